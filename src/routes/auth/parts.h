// What the auth blueprint's files share: the options as the handlers hold them, the request's session
// and user, redirects that survive a blueprint without pages, text helpers, and the handlers each file
// defines for the route table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/logging_config.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/auth/blueprint.h"
#include "services/auth/cloud_rows.h"

namespace kov::routes::auth::parts {

using web::Request;
using web::Response;
using Options = std::shared_ptr<const AuthOptions>;
using services::auth::json_text;

inline std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

// Characters, not bytes: a password of eight two-byte letters is eight characters long.
std::size_t utf8_length(std::string_view text);

std::optional<std::string> setting_text(const web::Settings& settings, const std::string& name);
bool is_cloud_service(const web::Settings& settings);

// A redirect to an endpoint; an endpoint whose blueprint has no pages yet falls back to the root page.
Response redirect_to(Request& req, const std::string& endpoint, const Json& values = Json::object());
std::string url_or_root(Request& req, const std::string& endpoint);

orm::Session& db_session(Request& req);
std::shared_ptr<models::User> signed_in(Request& req);
// The user's role as the sign-in pages read it, letter case and surrounding spaces aside.
std::optional<models::Role> role_of(const models::User& user);

// The event line `_log` of the signed-in user's store; never fails the page.
void write_log(Request& req, const std::string& msg);
// One manual sync through the options; a failure never fails the page that asked for it. Sign-in and
// sign-out (`signing_in_or_out`) run the bounded one when the options give it.
std::optional<bool> run_sync(Request& req, const Options& options, bool signing_in_or_out = false);
// The cloud client through the options; null when there is none or it fails.
std::shared_ptr<cloud_client::SupabaseClient> supabase(Request& req, const Options& options);
// "Now" of the options, else the real clock.
orm::Timestamp now_of(const Options& options);
// On the cloud service, the cloud's own account rows through the options; null elsewhere or without.
std::shared_ptr<const services::auth::CloudAccounts> cloud_accounts(Request& req, const Options& options);

// ---- Handlers, by file ----------------------------------------------------------------------------
// signin.cpp
Response landing(Request& req);
Response login(Request& req, const Options& options);
Response logout(Request& req, const Options& options);
// enrolment.cpp
Response activate(Request& req, const Options& options);
Response api_activate(Request& req, const Options& options);
Response initial_sync(Request& req);
Response api_initial_sync(Request& req, const Options& options);
Response api_initial_sync_progress(Request& req);
Response deactivate_device(Request& req, const Options& options);
// registration.cpp
Response register_owner(Request& req, const Options& options);
// recovery.cpp
Response forgot_password(Request& req, const Options& options);
Response reset_password(Request& req, const Options& options);
Response recover_totp(Request& req, const Options& options);
Response api_test_email(Request& req, const Options& options);

}  // namespace kov::routes::auth::parts
