// The `owner` blueprint: the store owner's home page, the decisions on pending users, the owner's
// actions on the store's accounts, the store's identity and branding, its devices, a manual sync, the
// activity log and the recovery of deleted products.
#pragma once

#include <functional>
#include <optional>

#include "platform/web/blueprint.h"
#include "platform/web/datastructures.h"
#include "routes/network/blueprint.h"

namespace kov::routes::owner {

using web::Json;

// What the blueprint needs of the sync manager (each member answers none when the application holds
// no sync manager) and of the network.
struct Options {
  // One manual, forced cycle in the request's thread and its result. Default: none (no manager).
  std::function<std::optional<bool>(web::App&)> sync;
  // The clean-up state as JSON. Default: the application's sync manager.
  std::function<std::optional<Json>(web::App&)> cleanup_status;
  // Schedules a clean-up now; whether it was scheduled. Default: the application's sync manager.
  std::function<std::optional<bool>(web::App&)> force_cleanup;
  // The till's address on the shop's network, for the dashboard. Default: network::get_local_ip.
  network::LocalIp local_ip;
};

// The blueprint `owner`, prefix /owner, with its whole route table.
web::Blueprint bp(Options options = {});

}  // namespace kov::routes::owner
