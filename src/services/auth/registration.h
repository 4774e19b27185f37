// An owner's registration on a till without a store: the owner, the store and its first branch,
// onboarded into the cloud when it can be reached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/auth/signin.h"

namespace kov::services::auth {

struct Registration {
  std::string name, username, email, password, confirm_password, business_name;
  std::string branch_name = "Main Branch",
              branch_code = "MAIN";  // trimmed; the code upper-cased, six at most
};

// Each rule the form breaks, in the order the page lists them; none when it may go ahead.
std::vector<std::string> registration_errors(orm::Session& session, const Registration& form);

// The rows a registration writes, as the cloud's onboarding takes them.
struct NewOwner {
  std::string user_uuid, store_uuid, branch_uuid, password_hash;
};
// What the cloud said to an onboarding.
struct Onboarding {
  bool online = false;     // the cloud holds the owner now
  bool refused = false;    // the cloud holds the username, e-mail address or store already
  std::string portal_key;  // the store's key for the owner portal, when the cloud gave one
};
using Onboard = std::function<Onboarding(const Registration&, const NewOwner&)>;

struct Registered {
  Account owner;
  std::string store_uuid;
  Onboarding onboarding;
};
// Writes the owner, the store and its default branch, and asks the cloud (`onboard`, none offline) to
// onboard them. Refused as invalid (the form's rules, a line each), conflict (the cloud holds them
// already) or failed (on the cloud service, whose rows are only a cache, when the cloud could not take
// them); nothing is kept then. An unexpected error rolls back and propagates.
Outcome<Registered> register_owner(orm::Session& session, const Registration& form, const Onboard& onboard,
                                   bool cloud_service);

}  // namespace kov::services::auth
