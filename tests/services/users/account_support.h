// An owner of the test store, the accounts operations act on, and the event lines written so far.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/logs.h"
#include "models/tenancy.h"
#include "services/operation_test.h"

namespace kov::testing {

// Starts each test with one committed owner, "boss". Tests add more accounts with add_account(),
// and all of them share the password "password1".
class AccountTest : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    owner_ = add_account("boss", "owner");
  }

  std::shared_ptr<models::User> add_account(const std::string& username, const std::string& role,
                                            const std::optional<std::string>& store = std::string(kStore)) {
    auto user = std::make_shared<models::User>();
    user->username = username;
    // The username "nameless" gives an account with no name at all; any other username doubles as
    // the name.
    user->name = username == "nameless" ? std::optional<std::string>() : std::optional<std::string>(username);
    user->role = role;
    user->store_uuid = store;
    // Only an owner starts active, so an admin or user added here acts while still inactive.
    user->active = role == "owner";
    user->set_password("password1");
    session().add(user);
    session().commit();
    return user;
  }

  // Ordered by rowid, so lines written in one second keep their order; a missing message reads as
  // "".
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& line : session().query<models::Log>().order_by("rowid").all())
      out.push_back(line->message.value_or(""));
    return out;
  }

  std::shared_ptr<models::User> owner_;
};

}  // namespace kov::testing
