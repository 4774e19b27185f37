// The data model's User as the web layer's signed-in user, and the request's database session that the
// user loader, the access decorators and the template values read through.
#pragma once

#include <memory>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/login.h"
#include "platform/web/request.h"

namespace kov::decorators {

// The application extension that holds the orm::Database (the factory's DB_EXTENSION).
inline constexpr const char* kDatabaseExtension = "db";

// A User record given to the login manager. Its template form names the user and the role; it never
// carries the password hash, the TOTP secret or the reset token.
class SignedInUser : public web::UserMixin {
 public:
  explicit SignedInUser(std::shared_ptr<models::User> user) : user_(std::move(user)) {}

  std::string get_id() const override { return user_->get_id(); }
  bool is_active() const override { return user_->active; }
  web::Json to_template_json() const override;

  const std::shared_ptr<models::User>& record() const { return user_; }

 private:
  std::shared_ptr<models::User> user_;
};

// The template form of a user (see SignedInUser).
web::Json user_template_json(const models::User& user);

// The signed-in User of the request, or null for an anonymous request (or a signed-in user of
// another kind).
std::shared_ptr<models::User> current_user_record(web::Request& req);

// The one database session of this request, opened on first use from the application's database and
// closed (its open transaction rolled back) when the request ends. Throws std::runtime_error when the
// application has no database.
orm::Session& request_session(web::Request& req);

}  // namespace kov::decorators
