// The cash drawers of the finance pages: the closed shifts an owner lists by cashier, status and day,
// and their settlement, which documents what was found with a signed note and never corrects the
// recorded cash.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/outcome.h"

namespace kov::services::finance {

// The store whose drawers a page shows; none shows only the drawers without a store.
using DrawerStore = std::optional<std::string>;

struct DrawerFilter {
  std::optional<std::string> user_uuid = std::nullopt;  // empty: every cashier
  std::optional<std::string> status = std::nullopt;     // empty: every status
  // The shop's days the drawers started on, both included; each bound is the shop's midnight.
  std::optional<orm::Date> first_day = std::nullopt, last_day = std::nullopt;
  std::chrono::seconds shop_offset{0};
};
// The store's live drawers that pass the filter, latest start first.
std::vector<std::shared_ptr<models::POSShift>> list_cash_drawers(orm::Session& session, const DrawerStore& store,
                                                                 const DrawerFilter& filter);
// The store's active users, the cashiers the list filters by, in the order of the names the pages show.
std::vector<std::shared_ptr<models::User>> drawer_users(orm::Session& session, const DrawerStore& store);

struct SettlementInput {
  std::optional<std::string> reason;
  // A final settlement closes the drawer's account ("Settled"); otherwise it adds a note and a closed
  // drawer becomes "Partially Settled".
  bool is_final = false;
  // Who signs the note.
  std::string username;
};
// Appends "[Settled on <local time> by <username>]\nNote: <reason>" (or "Note Added / Partially Settled")
// to the drawer's notes and moves its status. Refusals, in this order: not a live drawer of the store
// (not_found), a drawer neither Closed nor Partially Settled, no reason; a failing commit is logged and
// refused as failed ("Database error occurred.").
Outcome<Done> settle_cash_drawer(orm::Session& session, const DrawerStore& store, const std::string& shift_uuid,
                                 const SettlementInput& input);

}  // namespace kov::services::finance
