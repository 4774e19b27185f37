// The root route's choice of start page and the browser's icon files: the two kinds of route the
// application adds itself, after every blueprint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/settings.h"

namespace kov::app {

// A till is in device mode once it is enrolled into a store: STORE_UUID holds non-empty text.
// Otherwise (absent, null, empty) it is in web mode.
bool is_device_mode(const web::Settings& settings);

// The endpoint the root route sends a visitor to: on an enrolled till everyone signed in goes to the
// point of sale and everyone else to the sign-in page; without a store only owners and admins have
// somewhere to go (the portal), and everybody else lands on the landing page.
std::string root_endpoint(bool signed_in, bool device_mode, std::string_view role);

// The handler of "/": a redirect to root_endpoint's choice, with no query. While the blueprint of that
// endpoint has no such page yet, the welcome page "index.html" is shown instead.
web::Response index(web::Request& req);

struct IconFile {
  std::string_view url;
  std::string_view file;  // relative to the static folder
  std::string_view content_type;
};
const std::vector<IconFile>& icon_files();

// The handler of every icon URL: the file from the static folder with its content type, or 404 when
// the file is missing.
web::Response serve_icon_files(web::Request& req);

}  // namespace kov::app
