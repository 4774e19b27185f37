// The page frame's values: the menu a signed-in user may open (by role, only pages that exist), and the
// store and branch the till works for, given to every template as `nav_links` and `nav_tenant`.
#pragma once

#include <string>
#include <vector>

#include "platform/web/app.h"

namespace kov::app {

struct NavLink {
  const char* endpoint;
  const char* label;
  const char* icon;    // a Bootstrap icon name
  bool managers_only;  // owner and admin
};

// Every menu entry, in menu order.
const std::vector<NavLink>& nav_entries();

// The entries the role may open whose endpoints are registered, as {endpoint, label, icon, url}.
web::Json nav_links(const web::App& app, const std::string& role);

// Installs the context processor of `nav_links` and `nav_tenant` ({store, branch} names or nulls).
void install_navigation(web::App& app);

}  // namespace kov::app
