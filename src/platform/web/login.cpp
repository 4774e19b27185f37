/*
 * Links the user id in the session to a user object cached in the request's g. The first question
 * about the user fills the cache through the application's loader. Sign-in and sign-out change
 * both places, so later calls in the same request see the new state.
 */
#include "platform/web/login.h"

#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"

namespace kov::web {
namespace {

constexpr const char* kLoadedUserKey = "_kov_login_user";

}  // namespace

Response LoginManager::unauthorized(Request& req) const {
  // A custom handler wins over everything else; without one, a missing login view means 401, and
  // otherwise the visitor is redirected.
  if (unauthorized_) return unauthorized_(req);
  if (login_view_.empty()) throw HTTPException(401);
  if (!login_message_.empty()) flash(req, login_message_, login_message_category_);
  return redirect(req.app().url_for(login_view_, Json{{"next", req.full_path()}}));
}

std::shared_ptr<UserMixin> current_user(Request& req) {
  using Slot = std::shared_ptr<UserMixin>;
  // A cached null counts as loaded too, so an anonymous request does not run the lookup again.
  if (Slot* loaded = req.g().get_if<Slot>(kLoadedUserKey)) return *loaded;
  Slot user;
  LoginManager* manager = req.app().find_login_manager();
  Json id = req.session().get(kUserIdKey);
  if (manager && manager->loader() && id.is_string()) user = manager->loader()(id.get<std::string>());
  req.g().set(kLoadedUserKey, user);
  return user;
}

bool is_authenticated(Request& req) {
  auto user = current_user(req);
  return user && user->is_authenticated();
}

Json current_user_template_json(Request& req) {
  auto user = current_user(req);
  if (!user) return Json{{"is_authenticated", false}, {"is_active", false}, {"is_anonymous", true}};
  Json out = user->to_template_json();
  if (!out.is_object()) out = Json::object();
  if (!out.contains("is_authenticated")) out["is_authenticated"] = user->is_authenticated();
  if (!out.contains("is_active")) out["is_active"] = user->is_active();
  if (!out.contains("is_anonymous")) out["is_anonymous"] = user->is_anonymous();
  return out;
}

bool login_user(Request& req, std::shared_ptr<UserMixin> user, bool force) {
  if (!user || (!force && !user->is_active())) return false;
  Session& s = req.session();
  s.set(kUserIdKey, user->get_id());
  // The session changes its id on sign-in, so an id handed out before does not become a signed-in
  // one.
  s.regenerate();
  // Stored as exactly the pointer type that current_user asks g for.
  req.g().set(kLoadedUserKey, std::shared_ptr<UserMixin>(std::move(user)));
  return true;
}

void logout_user(Request& req) {
  Session& s = req.session();
  if (s.contains(kUserIdKey)) {
    s.erase(kUserIdKey);
    // The signed-in session ends here: its id is dropped from the store, and what is left (a notice, a
    // cart) moves to a new one.
    s.regenerate();
  }
  // A null is stored instead of clearing the slot, so current_user answers from it without a new
  // lookup.
  req.g().set(kLoadedUserKey, std::shared_ptr<UserMixin>());
}

Handler login_required(Handler handler) {
  return [handler = std::move(handler)](Request& req) -> Response {
    // OPTIONS passes without a user, since browsers send CORS preflight requests without
    // credentials.
    if (req.method() == "OPTIONS" || is_authenticated(req)) return handler(req);
    LoginManager* manager = req.app().find_login_manager();
    if (!manager) throw HTTPException(401);
    return manager->unauthorized(req);
  };
}

}  // namespace kov::web
