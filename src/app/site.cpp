/*
 * Builds the whole web application in one call: create_site sets up the App over the bundle's two
 * folders, fills its settings, adds the routes, runs check_ready and hands ownership to the
 * caller. The kIconFiles table drives both the registration of the icon routes and the lookup in
 * their shared handler.
 */
#include "app/site.h"

#include <string_view>

#include "routes/network.h"

namespace kov::app {

namespace {

struct IconFile {
  std::string_view url;
  std::string_view file;  // relative to the static folder
  std::string_view content_type;
};

constexpr IconFile kIconFiles[] = {
    {"/favicon.ico", "favicon.ico", "image/x-icon"},
    {"/favicon.svg", "icons/favicon.svg", "image/svg+xml"},
    {"/apple-touch-icon.png", "icons/apple-touch-icon.png", "image/png"},
    {"/manifest.json", "manifest.json", "application/json"},
};

web::Response serve_icon_files(web::Request& req) {
  // A request for /favicon.svg matches the second entry and is answered with icons/favicon.svg
  // from the static folder as image/svg+xml.
  for (const auto& icon : kIconFiles) {
    if (req.path() == icon.url) {
      auto path = req.app().static_folder() / icon.file;
      if (!std::filesystem::is_regular_file(path)) web::abort(404);
      return web::send_file(path, std::string(icon.content_type));
    }
  }
  web::abort(404);
}

}  // namespace

std::unique_ptr<web::App> create_site(const std::filesystem::path& bundle,
                                      const std::vector<std::pair<std::string, nlohmann::json>>& settings) {
  auto app = std::make_unique<web::App>(bundle / "static", bundle / "templates");
  // The settings go in before any blueprint or route is added.
  for (const auto& [name, value] : settings) app->settings().set(name, value);
  // The blueprints, in their final registration order; the others join as they are built.
  app->register_blueprint(routes::network::bp());
  app->add_url_rule("/", "index", [](web::Request&) { return web::render("index.html"); });
  // Each table entry gets its own URL under one endpoint name, so a new icon needs only a new
  // entry.
  for (const auto& icon : kIconFiles) {
    app->add_url_rule(std::string(icon.url), "serve_icon_files", serve_icon_files);
  }
  app->check_ready();
  return app;
}

}  // namespace kov::app
