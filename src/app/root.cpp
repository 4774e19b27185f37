/*
 * Picks the page a visitor to the root address starts on and serves the icon files. index gathers
 * the sign-in state, the device mode and the role, hands them to root_endpoint, which returns an
 * endpoint name without seeing the request, and turns that name into a URL. serve_icon_files looks
 * the request path up in icon_files.
 */
#include "app/root.h"

#include <filesystem>
#include <memory>

#include "models/tenancy.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/routing.h"

namespace kov::app {

bool is_device_mode(const web::Settings& settings) {
  const auto store = settings.get("STORE_UUID");
  // The type test must come first: reading a null or a number as a string would throw.
  return store.is_string() && !store.get<std::string>().empty();
}

std::string root_endpoint(bool signed_in, bool device_mode, std::string_view role) {
  if (signed_in) {
    if (device_mode) return "pos.pos_page";
    // Reached only in web mode, so the role plays no part on an enrolled till: "admin" gives
    // portal.index here but pos.pos_page there.
    const auto named = models::state_named<models::Role>(role);
    return named == models::Role::owner || named == models::Role::admin ? "portal.index" : "auth.landing";
  }
  return device_mode ? "auth.login" : "auth.landing";
}

web::Response index(web::Request& req) {
  std::shared_ptr<web::UserMixin> user = web::current_user(req);
  const bool signed_in = user && user->is_authenticated();
  // Stays empty when the user's JSON has no role or one that is not text.
  std::string role;
  if (signed_in) {
    const web::Json json = user->to_template_json();
    if (auto it = json.find("role"); it != json.end() && it->is_string()) role = it->get<std::string>();
  }
  const std::string endpoint = root_endpoint(signed_in, is_device_mode(req.app().settings()), role);
  std::string url;
  try {
    url = req.app().url_for(endpoint);
  } catch (const web::BuildError&) {
    return web::render("index.html");
  }
  return web::redirect(url);
}

const std::vector<IconFile>& icon_files() {
  static const std::vector<IconFile> files = {
      {"/favicon.ico", "favicon.ico", "image/x-icon"},
      {"/favicon.svg", "icons/favicon.svg", "image/svg+xml"},
      {"/apple-touch-icon.png", "icons/apple-touch-icon.png", "image/png"},
      {"/manifest.json", "manifest.json", "application/json"},
  };
  return files;
}

web::Response serve_icon_files(web::Request& req) {
  for (const auto& icon : icon_files()) {
    if (req.path() == icon.url) {
      const auto path = req.app().static_folder() / icon.file;
      // Looked up on each request, so a file removed while the application runs gives 404.
      if (!std::filesystem::is_regular_file(path)) web::abort(404);
      return web::send_file(path, std::string(icon.content_type));
    }
  }
  web::abort(404);
}

}  // namespace kov::app
