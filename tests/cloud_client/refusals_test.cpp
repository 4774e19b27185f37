// What each caller reads of a failed cloud call: one text, every reader, so that the order of a call's
// markers and the case each is matched in show side by side.
#include "cloud_client/refusals.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cloud_client/supabase_client.h"

namespace kov::cloud_client::testing {
namespace {

using A = ActivationFailure;
using O = OnboardingFailure;
using R = OwnerRegistrationFailure;
using S = StoreWriteFailure;
using P = ProbeFailure;

TEST(CloudRefusals, EachCallReadsItsOwnMarkersInItsOwnOrder) {
  struct Case {
    const char* text;
    A activation;
    O onboarding;
    R registration;
    S store_write;
    P probe;
  } cases[] = {
      {"Client error 400: INVALID_CODE", A::kInvalidCode, O::kOther, R::kOther, S::kOther, P::kOther},
      // The first marker of a call decides, whatever follows it.
      {"INVALID_CODE after a timeout", A::kInvalidCode, O::kOther, R::kOther, S::kOther, P::kNoConnection},
      {"BRANCH_NOT_FOUND", A::kStoreOrBranchNotFound, O::kOther, R::kOther, S::kOther, P::kOther},
      // Markers are upper case as written; the words of a missing service are matched in any case.
      {"branch_not_found", A::kOther, O::kOther, R::kOther, S::kOther, P::kOther},
      {"Store Not Found", A::kServiceUnavailable, O::kOther, R::kOther, S::kOther, P::kOther},
      {"RPC not found: rpc/activate_pos_device", A::kServiceUnavailable, O::kOther, R::kOther, S::kOther,
       P::kOther},
      {"Client error 404: {}", A::kServiceUnavailable, O::kOther, R::kOther, S::kOther, P::kOther},
      {"Request failed after 3 attempts: Connection refused", A::kNoConnection, O::kOther, R::kOther,
       S::kOther, P::kNoConnection},
      {"POST x: TIMEOUT", A::kNoConnection, O::kOther, R::kOther, S::kOther, P::kNoConnection},
      // "timed out" is the probe's word only.
      {"POST x: timed out", A::kOther, O::kOther, R::kOther, S::kOther, P::kNoConnection},
      {"Client error 400: username_taken", A::kOther, O::kDuplicate, R::kAlreadyRegistered, S::kOther,
       P::kOther},
      {"EMAIL_TAKEN", A::kOther, O::kDuplicate, R::kOther, S::kOther, P::kOther},
      {"DUPLICATE", A::kOther, O::kDuplicate, R::kOther, S::kDuplicate, P::kOther},
      {"duplicate key value violates unique constraint", A::kOther, O::kDuplicate, R::kOther, S::kDuplicate,
       P::kOther},
      {"Duplicate Key", A::kOther, O::kDuplicate, R::kOther, S::kOther, P::kOther},
      {"OWNER_NOT_FOUND", A::kOther, O::kOther, R::kOther, S::kOwnerNotFound, P::kOther},
      {"Server error 500: boom", A::kOther, O::kOther, R::kOther, S::kOther, P::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::runtime_error error(c.text);
    EXPECT_EQ(activation_failure(error), c.activation);
    EXPECT_EQ(onboarding_failure(error), c.onboarding);
    EXPECT_EQ(owner_registration_failure(error), c.registration);
    EXPECT_EQ(store_write_failure(error), c.store_write);
    EXPECT_EQ(probe_failure(error), c.probe);
  }
}

// The readers take the client's own errors as they come, whatever their type.
TEST(CloudRefusals, ReadTheClientsErrorsAsTheyArePassedOn) {
  EXPECT_EQ(activation_failure(APIClientError("RPC not found: rpc/x", CloudFailureKind::kNotOffered, 404)),
            A::kServiceUnavailable);
  EXPECT_EQ(activation_failure(APIConnectionError("Request failed after 3 attempts: Connection reset")),
            A::kNoConnection);
}

}  // namespace
}  // namespace kov::cloud_client::testing
