// The page writers: a page of the cloud's rows written into the open transaction with its checkpoint,
// by the cheapest way its rows allow (all new, all at once, or row by row to isolate a failing row).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_position.h"
#include "sync/engine/pull_rows.h"
#include "sync/engine/stock_cache.h"

namespace kov::sync::engine::pulling {

// How a page fared in apply_new_page.
enum class NewPage {
  kWritten,    // every row written, with the page's bookkeeping
  kNotAllNew,  // the till holds or waits to push one of its rows (or one cannot be told apart): nothing
               // written
  kRowFailed,  // a row failed: the rows written before it are gone again, nothing of the page stays
};

// Writes a page whose every row is new to the till (every page of a first pull), each row by the
// table's one prepared INSERT, without a savepoint: while one is open, every database page the rows
// touch that existed before it is first copied, encrypted, into the sub-journal, which costs a row
// half as much again as its own write. A single row's INSERT that fails changes nothing, so a page
// whose row fails is undone by deleting the rows it inserted before, and then goes the way of any
// page that fails at once (row by row, in savepoints). What the page also writes (the failures it
// forgets and `bookkeeping`, its checkpoint) goes in a savepoint of its own after the rows; should that
// fail, the rows are taken away too and the error propagates.
//
// `from_nothing`: the pull is filling the table from nothing, so the till holds one of the page's rows
// only in the rare case that the cloud gave it again (changed since it came); instead of reading
// every row's key first, the insert that meets the key the row already has undoes the page, which
// then goes as a page of rows the till holds.
NewPage apply_new_page(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                       const nlohmann::json& page, Records& built,
                       const std::optional<std::vector<std::string>>& read_uuids, bool from_nothing,
                       std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out,
                       Records& written, const std::function<void()>& bookkeeping);

// Applies the rows of one page in the open transaction as one write, in one savepoint instead of one
// per row: each savepoint copies every database page its rows touch into the encrypted sub-journal,
// which for a single row costs more than the row's own write. Rows the till has no copy of (a page of
// them only goes by apply_new_page) are written at once, each by the table's one prepared INSERT, without
// entering the session: staging, tracking and flushing them would cost more than their write. The session's
// flush listeners, the outbox hooks, have nothing to do for them under the sync flag; their before-insert
// listeners (the tenant fill, the movement check) run as in a flush. Rows the till holds are overwritten
// through the session and flushed together, after the new ones, as one flush would write them.
// Answers false, with the page's savepoint rolled back (the earlier pages of the open transaction stay)
// and `out` and `remembered` untouched, when any row raises or the flush fails: the caller then applies
// the page again row by row, which finds and isolates the failing row. `written` gets the records of
// the page, for the caller to let go of off the writing thread.
bool apply_page_at_once(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                        const nlohmann::json& page, Records& built, const Position& position,
                        std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out,
                        Records& written);

// Applies the rows of one page in the open transaction; the caller commits. Rows refused for a
// foreign key go to `deferred` when given; rows that fail otherwise, and rows held back for a pending
// local change, are remembered. The products whose cached stock the page moved join `stock_due`.
void apply_page(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                const nlohmann::json& page, const Position& position, Deferred* deferred,
                std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out);

}  // namespace kov::sync::engine::pulling
