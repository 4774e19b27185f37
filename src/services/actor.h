// Who a shop operation acts for and where: the signed-in user, the store and branch the operation's
// records belong to, and the till that writes them. Operations take it as a plain value, so a page, a
// command or a test can call them without a request.
#pragma once

#include <optional>
#include <string>

namespace kov::services {

struct Actor {
  std::optional<std::string> user_uuid;
  // The user's store and branch when they hold one, else the till's own (STORE_UUID, BRANCH_UUID).
  std::optional<std::string> store_uuid;
  std::optional<std::string> branch_uuid;
  // This till (DEVICE_UUID), stamped on the records it writes.
  std::optional<std::string> device_uuid;
  // This till's store (STORE_UUID), stamped on the records it writes. store_uuid above is what the
  // user may see; the two agree on an enrolled till, where only the store's own users sign in.
  std::optional<std::string> till_store_uuid;
};

}  // namespace kov::services
