// The user blueprint's pieces in their own source files: the profile and authenticator pages, and the
// user management pages.
#pragma once

#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/user/admin.h"
#include "routes/user/blueprint.h"
#include "services/users/accounts.h"

namespace kov::routes::user {

using web::Json;
using web::Request;
using web::Response;
using namespace user::admin;
namespace users = services::users;

web::Response to(web::Request& req, const char* endpoint);
// The 404 page's sentence for an account the store does not have.
inline constexpr const char* USER_NOT_FOUND = "User not found.";
// Where this till places the accounts it creates, and the zone of the event lines' time.
services::users::Till till_of(web::Request& req);

// profile.cpp
web::Response profile(const Options&, web::Request& req);
web::Response update_profile(const Options&, web::Request& req);
web::Response preferences(const Options&, web::Request& req);
web::Response update_preferences(const Options&, web::Request& req);
web::Response setup_2fa(const Options&, web::Request& req);
web::Response verify_2fa(const Options&, web::Request& req);
web::Response disable_2fa(const Options&, web::Request& req);
// accounts.cpp
web::Response manage_users(const Options&, web::Request& req);
web::Response create_user(const Options&, web::Request& req);
web::Response edit_user(const Options&, web::Request& req);

}  // namespace kov::routes::user
