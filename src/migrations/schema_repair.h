// The start-up schema repair: brings a database made by any earlier release of the till to the shape
// the current data model needs, in place (missing log and ledger tables, sync and catalogue columns,
// back-fills, the legacy purchase and outbox rebuilds, the legacy tax tables), and never stops start-up.
#pragma once

#include <spdlog/spdlog.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/migrate/inspector.h"
#include "platform/orm/connection.h"
#include "platform/orm/session.h"

namespace kov::web {
class App;
}

namespace kov::migrations {

// The synchronisation columns every table gets (name, definition), in order.
extern const std::vector<std::pair<std::string, std::string>> SYNC_COLS;
// The tables that get no sync columns: the pull checkpoints and the migration tool's version table.
extern const std::set<std::string> SKIP_TABLES;

struct CatalogueColumn {
  std::string table, column, definition;
};
// The columns later releases added to particular tables, applied in this order to the tables that
// exist when the repair starts. A release that adds a column to an existing table adds one entry here.
extern const std::vector<CatalogueColumn> SPECIFIC_COLS;

// Runs at every start-up, after the data model has created its missing tables. Returns normally
// whatever happens; every message goes to the application's logger.
void repair_database_schema(web::App& app, orm::Database& db);
// The same on a connection of the caller's, with the logger given (the form the tests drive).
void repair_database_schema(orm::Connection& connection, spdlog::logger& log);

// The start's writes through the data model for records an earlier release left: the instruments'
// opening entries and the products' cost bases, each committed whole or logged and left for the next
// start. They run once the till's device is known (after the device bootstrap, on an enrolled till), so
// that what they write carries the till's store, device and clock and is queued for the cloud. Never
// raises.
void open_earlier_records(orm::Database& db);

// Instruments stored before their ledgers existed get their opening entries (pushed like any new row;
// their uuids come from the instrument's, so every till makes the same ones). Never raises.
void open_instrument_ledgers(orm::Session& session, spdlog::logger& log);

// Products whose cost nobody set since costs were replayed start their average from the cost they have
// (pushed, so every till and the cloud replay from it). Never raises.
void open_cost_bases(orm::Session& session, spdlog::logger& log);

// One guarded statement: runs it, and logs its failure at warning level instead of raising it.
void safe_exec(orm::Connection& connection, spdlog::logger& log, const std::string& sql,
               const std::string& label);
// As above for one statement whose parameters `params` binds (none: every statement of the text).
void safe_exec(orm::Connection& connection, spdlog::logger& log, const std::string& sql,
               const orm::Params& params, const std::string& label);

// What the repair hands its two table rebuilds.
struct RepairContext {
  orm::Connection& connection;
  spdlog::logger& log;
  migrate::Inspector& inspector;
  const std::set<std::string>& listing;  // table names read once when the repair starts
};

// The legacy purchase table (it still has `amount`) rebuilt in its current shape; the legacy outbox
// table (it lacks `uuid` or `operation`) rebuilt with the current vocabulary. Each is one transaction,
// never raises, and leaves the legacy table as it was when it fails.
void rebuild_purchase_expense(RepairContext& context);
void rebuild_operation_log(RepairContext& context);

// A new canonical 36-character random uuid, as an SQL expression evaluated once per row.
extern const char* const SQL_NEW_UUID;

}  // namespace kov::migrations
