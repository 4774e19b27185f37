#include "routes/auth/blueprint.h"

#include <unistd.h>

#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/auth/parts.h"
#include "routes/common/named_records.h"

namespace kov::routes::auth {
namespace {

using namespace parts;

std::shared_ptr<cloud_client::SupabaseClient> default_supabase(web::App& app) {
  cloud_client::SupabaseClientOptions o;
  o.settings = &app.settings();
  auto client = std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt, std::move(o));
  return client->validate_connection() ? client : nullptr;
}

std::string system_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

web::Blueprint bp(AuthOptions given) {
  if (!given.supabase) given.supabase = default_supabase;
  if (!given.host_name) given.host_name = system_host_name;
  if (!given.local_ip) given.local_ip = [] { return network::get_local_ip(); };
  const Options options = std::make_shared<const AuthOptions>(std::move(given));
  web::Blueprint b("auth", "/auth");
  // The helpers shared with other modules (the cloud look-up) find the options through the request.
  b.before_request([options](Request& req) -> std::optional<Response> {
    req.g().set("auth_options", options);
    return std::nullopt;
  });
  const auto with = [options](Response (*handler)(Request&, const Options&)) {
    return [options, handler](Request& req) { return handler(req, options); };
  };
  b.route("/landing", {"GET"}, landing, "landing");
  b.route("/", {"GET"}, landing, "landing");
  b.route("/register", {"GET", "POST"}, with(register_owner), "register");
  b.route("/login", {"GET", "POST"}, with(login), "login");
  b.route("/logout", {"GET"}, web::login_required(with(logout)), "logout");
  b.route("/activate", {"GET", "POST"}, with(activate), "activate");
  b.route("/api/activate", {"POST"}, with(api_activate), "api_activate");
  b.answers_json("api_activate");
  // The store just enrolled may not be on this till until its first pull has run: the pages show and
  // count what there is (nothing, for a store this till has none of) rather than refusing it.
  b.route("/initial_sync", {"GET"}, initial_sync, "initial_sync");
  b.names("initial_sync", web::Place::query, "store_uuid", common::kinds::store);
  b.route("/api/initial_sync", {"POST"}, with(api_initial_sync), "api_initial_sync");
  b.names("api_initial_sync", web::Place::json, "store_uuid", common::kinds::store);
  b.answers_json("api_initial_sync");
  b.route("/api/initial_sync/progress", {"GET"}, api_initial_sync_progress, "api_initial_sync_progress");
  b.names("api_initial_sync_progress", web::Place::query, "store_uuid", common::kinds::store);
  b.answers_json("api_initial_sync_progress");
  b.route("/forgot_password", {"GET", "POST"}, with(forgot_password), "forgot_password");
  // The link's token is checked by the page itself, which sends an unknown or spent one back to ask again.
  b.route("/reset_password/<token>", {"GET", "POST"}, with(reset_password), "reset_password");
  b.names("reset_password", web::Place::path, "token", common::kinds::reset_token);
  b.route("/deactivate", {"POST"}, web::login_required(with(deactivate_device)), "deactivate_device");
  b.route("/api/test_email", {"POST"}, web::login_required(with(api_test_email)), "api_test_email");
  b.answers_json("api_test_email");
  b.route("/recover_totp", {"POST"}, with(recover_totp), "recover_totp");
  return b;
}

}  // namespace kov::routes::auth
