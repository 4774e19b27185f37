// What a test of an operation starts from: a fresh encrypted database with the data model, the till's
// store, branch and device, and a signed-in actor of that store.
#pragma once

#include <string>

#include "models/model_test_support.h"
#include "services/actor.h"

namespace kov::testing {

inline constexpr const char* kActorUser = "44444444-4444-4444-8444-444444444444";

class OperationTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
  }

  services::Actor actor() const {
    return services::Actor{kActorUser, std::string(kStore), std::string(kBranch), std::string(kDevice),
                           std::string(kStore)};
  }
};

}  // namespace kov::testing
