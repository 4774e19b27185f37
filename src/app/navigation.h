// The page frame's values: the menu a signed-in user may open (by role, only pages that exist), and the
// store and branch the till works for, and the user's own account page, given to every template as
// `nav_links`, `nav_menu`, `nav_tenant` and `nav_profile`.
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
  // The drop-down the entry sits in (nullptr: on the bar itself), so the bar fits a till's screen.
  const char* group = nullptr;
  // The page's `active_page` name where it is not the endpoint (nullptr: the endpoint), which marks the
  // entry as the open page.
  const char* page = nullptr;
  // One query argument of the link, {name, value} (nullptr: none): one endpoint may show two lists.
  const char* query[2] = {nullptr, nullptr};
};

// Every menu entry, in menu order.
const std::vector<NavLink>& nav_entries();

// The entries the role may open whose endpoints are registered, as {endpoint, label, icon, url, group,
// page}.
web::Json nav_links(const web::App& app, const std::string& role);

// The links as the bar shows them, in menu order: a link of no group as it stands, the links of a group
// as one entry {label, icon, group: true, links, endpoints} at the place of the group's first link.
web::Json nav_menu(const web::Json& links);

// Installs the context processor of `nav_links`, `nav_menu`, `nav_tenant` ({store, branch} names or
// nulls) and `nav_profile` (the address of the signed-in user's own account page, or null).
void install_navigation(web::App& app);

}  // namespace kov::app
