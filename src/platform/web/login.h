// Sign-in state of a request: the signed-in user loaded once per request from the id the session
// keeps, sign-in and sign-out, and the login_required decorator. No remember-me cookie.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web/hooks.h"
#include "platform/web/routing.h"

namespace kov::web {

class Request;

// What the login manager needs of a user record.
class UserMixin {
 public:
  virtual ~UserMixin() = default;
  virtual std::string get_id() const = 0;
  virtual bool is_authenticated() const { return true; }
  virtual bool is_active() const { return true; }
  virtual bool is_anonymous() const { return false; }
  // The `current_user` value of templates; is_authenticated/is_active/is_anonymous are added
  // when missing.
  virtual Json to_template_json() const { return Json{{"id", get_id()}}; }
};

class LoginManager {
 public:
  using UserLoader = std::function<std::shared_ptr<UserMixin>(const std::string& id)>;

  void user_loader(UserLoader loader) { loader_ = std::move(loader); }
  // The endpoint anonymous users are sent to; without one they get a 401.
  void set_login_view(std::string endpoint) { login_view_ = std::move(endpoint); }
  void set_login_message(std::string message, std::string category = "message") {
    login_message_ = std::move(message);
    login_message_category_ = std::move(category);
  }
  // Replaces the redirect for anonymous users of login_required handlers.
  void unauthorized_handler(Handler handler) { unauthorized_ = std::move(handler); }

  const UserLoader& loader() const { return loader_; }
  Response unauthorized(Request& req) const;

 private:
  UserLoader loader_;
  std::string login_view_;
  std::string login_message_ = "Please log in to access this page.";
  std::string login_message_category_ = "message";
  Handler unauthorized_;
};

inline constexpr const char* kUserIdKey = "_user_id";

// The signed-in user, loaded at most once per request; null for an anonymous request.
std::shared_ptr<UserMixin> current_user(Request& req);
bool is_authenticated(Request& req);
Json current_user_template_json(Request& req);
// Keeps the user's id in the session (under a new session id). Refuses an inactive user unless
// forced; returns whether the user is now signed in.
bool login_user(Request& req, std::shared_ptr<UserMixin> user, bool force = false);
// Forgets the signed-in user; a signed-in session also gets a new id, so the old one is worth nothing.
void logout_user(Request& req);
Handler login_required(Handler handler);

}  // namespace kov::web
