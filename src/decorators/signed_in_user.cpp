// The signed-in user's template form, the look-up of the request's User and the request's database
// session.
#include "decorators/signed_in_user.h"

#include <stdexcept>

#include "platform/web/app.h"

namespace kov::decorators {
namespace {

// The slot in the request's `g` store where request_session keeps the session it opened.
constexpr const char* kSessionKey = "kov.db_session";

// An absent column becomes JSON null, so its key is still present in the template form.
web::Json optional_text(const std::optional<std::string>& value) {
  return value ? web::Json(*value) : web::Json(nullptr);
}

}  // namespace

// The form is an explicit list, so a new User column stays out of templates until it is added
// here. The three can_ entries are worked out at each call by the User's own methods.
web::Json user_template_json(const models::User& user) {
  return web::Json{{"id", user.get_id()},
                   {"uuid", user.uuid},
                   {"username", optional_text(user.username)},
                   {"name", optional_text(user.name)},
                   {"email", optional_text(user.email)},
                   {"role", optional_text(user.role)},
                   {"active", user.active},
                   {"blocked", user.blocked},
                   {"store_uuid", optional_text(user.store_uuid)},
                   {"branch_uuid", optional_text(user.branch_uuid)},
                   {"can_manage_users", user.can_manage_users()},
                   {"can_create_admins", user.can_create_admins()},
                   {"can_approve_users", user.can_approve_users()}};
}

web::Json SignedInUser::to_template_json() const { return user_template_json(*user_); }

std::shared_ptr<models::User> current_user_record(web::Request& req) {
  // The cast gives null both for a null pointer and for a user of another class, so one test
  // covers both.
  auto signed_in = std::dynamic_pointer_cast<SignedInUser>(web::current_user(req));
  return signed_in ? signed_in->record() : nullptr;
}

orm::Session& request_session(web::Request& req) {
  using Held = std::shared_ptr<orm::Session>;
  // Later calls in the same request end here and share one session, and with it one open
  // transaction. The reference stays good only while `g` holds the pointer.
  if (Held* held = req.g().get_if<Held>(kSessionKey)) return **held;
  auto db = req.app().extension<orm::Database>(kDatabaseExtension);
  if (!db) throw std::runtime_error("the application has no database");
  Held session(new orm::Session(db->session()));  // a Session does not move: built in place
  req.g().set(kSessionKey, session);
  return *session;
}

}  // namespace kov::decorators
