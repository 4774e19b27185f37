// The values every page template receives besides its own: the time, the business settings, the
// active page, the till's network address, the update state and the users awaiting approval.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/sys/clock.h"
#include "platform/web/app.h"
#include "routes/network/blueprint.h"

namespace kov::app {

// Where the context processors take what they cannot compute themselves.
struct TemplateContextSources {
  sys::Clock* clock = nullptr;        // `now`; null: the real clock
  routes::network::LocalIp local_ip;  // `local_ip`; empty: get_local_ip()
  // `settings`: the business settings record, or null when there is none. Its errors reach the page.
  std::function<web::Json(web::Request&)> settings_record;
  // `pending_users`: the users the signed-in user may approve, as a list. Any error counts as none.
  std::function<web::Json(web::Request&)> pending_users;
};

// `active_page` of a request: its endpoint (null when no rule matched), except on the page of
// receivables and debts, where the `type` argument (default "receivable", any letter case) makes it
// "debts" for "debt" and "receivables" for anything else.
web::Json active_page(const std::string& endpoint, const std::optional<std::string>& type_arg);

// Installs, in this order, inject_now, inject_settings, inject_active_page, inject_network_info,
// inject_update_state and global_template_context.
void install_context_processors(web::App& app, TemplateContextSources sources);

}  // namespace kov::app
