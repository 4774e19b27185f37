// The catalogue's versions: local counters that SQLite triggers raise in the same transaction as every
// write to what a product list shows, so that the list's tag is read, not recomputed.
#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "platform/orm/connection.h"
#include "platform/orm/session.h"

namespace kov::migrations {

// The tables of the counters: one row each, never synchronised, derived from nothing that must be kept.
// The till's product list shows a few columns of products and their bulk units; the dashboard's stock
// table shows nearly every column of a product (description, location, dates…), which changes far more
// often, so each list has its own counter and neither sends its list again for the other's changes.
inline constexpr const char* CATALOGUE_VERSION_TABLE = "catalogue_version";
inline constexpr const char* DASHBOARD_CATALOGUE_VERSION_TABLE = "dashboard_catalogue_version";

enum class ProductList { till, dashboard };

// Creates each counter's table and row and its triggers where missing, and gives every counter a new
// epoch: a file brought back from a backup counts again from an older number, and no tag handed out
// before this call may match a later list. A counter whose watched tables are not all there is
// removed with its triggers. Never raises: a failure is logged at warning level, and the lists then
// fall back to tagging what they send.
void ensure_catalogue_version(orm::Connection& connection, spdlog::logger& log);

// "<epoch>-<counter>" of a list, read in the session's transaction; absent when its table is missing.
std::optional<std::string> catalogue_version(orm::Session& session, ProductList list = ProductList::till);

}  // namespace kov::migrations
