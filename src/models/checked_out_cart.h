// `checked_out_cart`: the till's carts that became sales, by the identity each cart carries in the
// browser session. Written in the sale's own transaction, so that it stands whatever happens to the
// session afterwards: a cart found here is sold, reads as empty, and a second checkout of it answers the
// first sale instead of making another. Local to this till, never synchronised; made at start-up.
#pragma once

#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::models::checked_out_carts {

inline constexpr const char* TABLE = "checked_out_cart";

// What a repeated checkout answers again: the sale, and the money of its tender as the cashier saw it.
struct CheckedOutCart {
  std::string sale_uuid;
  double tendered = 0;
  double change = 0;
  double kept_as_store_credit = 0;
};

// Creates the table when it is missing.
void install(orm::Connection& connection);

std::optional<CheckedOutCart> find(orm::Session& session, const std::string& cart_id);
bool is_checked_out(orm::Session& session, const std::string& cart_id);

// Records the cart as sold, in the session's open transaction, and drops rows older than any session
// can be (a cart identity lives only as long as its session).
void record(orm::Session& session, const std::string& cart_id, const CheckedOutCart& sale);

}  // namespace kov::models::checked_out_carts
