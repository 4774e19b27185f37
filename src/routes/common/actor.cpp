/*
 * Gathers who is acting, and where, from the signed-in user's record and the till's settings.
 */
#include "routes/common/actor.h"

#include <string>

#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/web/app.h"

namespace kov::routes::common {
namespace {

// An empty setting becomes nullopt, so callers meet one form of missing.
std::optional<std::string> setting(web::Request& req, const std::string& name) {
  std::string value = req.app().settings().get_string(name);
  if (value.empty()) return std::nullopt;
  return value;
}

bool holds_value(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

services::Actor actor_of(web::Request& req) {
  services::Actor actor;
  auto user = decorators::current_user_record(req);
  if (user) actor.user_uuid = user->uuid;
  // These two can differ: a user of store A on a till of store B gives store_uuid A and
  // till_store_uuid B.
  actor.store_uuid = user && holds_value(user->store_uuid) ? user->store_uuid : setting(req, "STORE_UUID");
  actor.branch_uuid =
      user && holds_value(user->branch_uuid) ? user->branch_uuid : setting(req, "BRANCH_UUID");
  actor.device_uuid = setting(req, "DEVICE_UUID");
  actor.till_store_uuid = setting(req, "STORE_UUID");
  return actor;
}

}  // namespace kov::routes::common
