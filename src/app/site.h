// The web application as the till serves it: settings copied in, blueprints, first page, icon files.
// The main program serves it; tests drive it through the in-process test client.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/app.h"

namespace kov::app {

// `bundle` holds the `static` and `templates` folders; `settings` become the app's settings.
std::unique_ptr<web::App> create_site(const std::filesystem::path& bundle,
                                      const std::vector<std::pair<std::string, nlohmann::json>>& settings);

}  // namespace kov::app
