// The auth blueprint's shared helpers (see parts.h).
#include <algorithm>
#include <cctype>

#include "decorators/signed_in_user.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "routes/auth/parts.h"
#include "services/auth/signin.h"

namespace kov::routes::auth::parts {

// Counts the bytes that are not continuation bytes (10xxxxxx), so a character counts once whatever
// its length: "é" is C3 A9 and gives 1. Malformed text is not detected.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::string> setting_text(const web::Settings& settings, const std::string& name) {
  const Json value = settings.get(name);
  // Empty text counts as unset, and so does a value of another JSON type, such as the nulls that
  // deactivation writes.
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  return std::nullopt;
}

bool is_cloud_service(const web::Settings& settings) {
  const Json flag = settings.get("IS_RENDER");
  // Only a JSON true counts as the flag; the text "true" does not. APP_ENV is compared without
  // regard to case.
  return (flag.is_boolean() && flag.get<bool>()) || text::lower(settings.get_string("APP_ENV")) == "render";
}

Response redirect_to(Request& req, const std::string& endpoint, const Json& values) {
  try {
    return web::redirect(req.app().url_for(endpoint, values));
  } catch (const web::BuildError&) {
    return web::redirect("/");
  }
}

std::string url_or_root(Request& req, const std::string& endpoint) {
  try {
    return req.app().url_for(endpoint);
  } catch (const web::BuildError&) {
    return "/";
  }
}

orm::Session& db_session(Request& req) { return decorators::request_session(req); }

std::shared_ptr<models::User> signed_in(Request& req) { return decorators::current_user_record(req); }

std::optional<models::Role> role_of(const models::User& user) {
  // A null role is looked up as empty text, and " Owner " as "owner".
  return models::state_named<models::Role>(text::lower(text::trimmed(user.role.value_or(""))));
}

void write_log(Request& req, const std::string& msg) {
  std::optional<std::string> store;
  try {
    // With nobody signed in the event is written without a store; when the look-up itself throws,
    // the event is dropped and only the application log tells of it.
    if (auto user = signed_in(req)) store = user->store_uuid;
  } catch (const std::exception& e) {
    app_log()->error("_log: {}", e.what());
    return;
  }
  services::auth::log_event(db_session(req), store, msg);
}

std::optional<bool> run_sync(Request& req, const Options& options, bool signing_in_or_out) {
  try {
    // No value can mean that no synchronisation is configured, that the callback gave none, or
    // that it threw; callers cannot tell these apart.
    if (signing_in_or_out && options->sign_in_sync) return options->sign_in_sync(req.app());
    if (options->sync) return options->sync(req.app());
  } catch (...) {
    // A failed synchronisation never fails the page that asked for it.
  }
  return std::nullopt;
}

std::shared_ptr<cloud_client::SupabaseClient> supabase(Request& req, const Options& options) {
  try {
    // A throw becomes null, so callers have a single "no client" case to handle.
    return options->supabase(req.app());
  } catch (...) {
    return nullptr;
  }
}

orm::Timestamp now_of(const Options& options) { return options->now ? options->now() : models::utcnow(); }

std::shared_ptr<const services::auth::CloudAccounts> cloud_accounts(Request& req, const Options& options) {
  // On a till this is null even when the option is set, which sends password_ok_with_cloud_refresh
  // down its other path.
  if (!options || !options->cloud_accounts || !is_cloud_service(req.app().settings())) return nullptr;
  return options->cloud_accounts(req.app());
}

}  // namespace kov::routes::auth::parts
