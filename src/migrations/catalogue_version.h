// The till catalogue's version: a local counter that SQLite triggers raise in the same transaction as
// every write to what the till's product list shows, so that the list's tag is read, not recomputed.
#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "platform/orm/connection.h"
#include "platform/orm/session.h"

namespace kov::migrations {

// The table of the counter: one row, never synchronised, derived from nothing that must be kept.
inline constexpr const char* CATALOGUE_VERSION_TABLE = "catalogue_version";

// Creates the counter's table and row and its triggers on `product` and `bulk_price` where missing,
// and gives the counter a new epoch: a file brought back from a backup counts again from an older
// number, and no tag handed out before this start may match a later list. Never raises: a failure is
// logged at warning level, and the list then falls back to tagging what it sends.
void ensure_catalogue_version(orm::Connection& connection, spdlog::logger& log);

// "<epoch>-<counter>", read in the session's transaction; absent when the table is missing.
std::optional<std::string> catalogue_version(orm::Session& session);

}  // namespace kov::migrations
