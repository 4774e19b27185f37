#include "migrations/schema_repair.h"

#include "models/money_ledger.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "database/turn.h"
#include "migrations/catalogue_version.h"
#include "migrations/read_indexes.h"
#include "models/checked_out_cart.h"
#include "models/logs.h"
#include "models/money_ledger.h"
#include "models/money_totals.h"
#include "models/product_figures.h"
#include "models/stock_totals.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/orm/errors.h"
#include "platform/orm/schema.h"

namespace kov::migrations {
namespace {

using orm::quote_identifier;

struct LogTable {
  const char* name;
  const char* create;
};

const LogTable LOG_TABLES[] = {
    {"log",
     "CREATE TABLE log (uuid VARCHAR(36) PRIMARY KEY, timestamp DATETIME, message VARCHAR(255), store_uuid "
     "VARCHAR(36), last_updated DATETIME DEFAULT CURRENT_TIMESTAMP, last_synced DATETIME, deleted BOOLEAN "
     "DEFAULT 0, deleted_at DATETIME, vector_clock TEXT DEFAULT '{}')"},
    {"audit_log",
     "CREATE TABLE audit_log (uuid VARCHAR(36) PRIMARY KEY, timestamp DATETIME, operation VARCHAR(20) NOT "
     "NULL, "
     "resource_type VARCHAR(50) NOT NULL, resource_id VARCHAR(36), store_uuid VARCHAR(36), device_uuid "
     "VARCHAR(36), user_id VARCHAR(36), ip_address VARCHAR(45), user_agent TEXT, before_data TEXT, "
     "after_data "
     "TEXT, details TEXT, success BOOLEAN DEFAULT 1, deleted BOOLEAN DEFAULT 0, deleted_at DATETIME)"},
    {"security_log",
     "CREATE TABLE security_log (uuid VARCHAR(36) PRIMARY KEY, timestamp DATETIME, event_type VARCHAR(50) "
     "NOT "
     "NULL, severity VARCHAR(20) DEFAULT 'INFO', store_uuid VARCHAR(36), device_uuid VARCHAR(36), user_id "
     "VARCHAR(36), ip_address VARCHAR(45), user_agent TEXT, details TEXT, deleted BOOLEAN DEFAULT 0, "
     "deleted_at "
     "DATETIME)"},
    {"tenant_violation_log",
     "CREATE TABLE tenant_violation_log (uuid VARCHAR(36) PRIMARY KEY, timestamp DATETIME, store_uuid "
     "VARCHAR(36), device_uuid VARCHAR(36), user_id VARCHAR(36), ip_address VARCHAR(45), violation_type "
     "VARCHAR(100) NOT NULL, record_uuid VARCHAR(36), expected_store VARCHAR(36), actual_store VARCHAR(36), "
     "details TEXT, deleted BOOLEAN DEFAULT 0, deleted_at DATETIME)"},
};

std::string ledger_table_sql(const std::string& table, const std::string& key, const std::string& parent) {
  return "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY AUTOINCREMENT, " + key +
         " VARCHAR(36) NOT NULL REFERENCES " + parent +
         "(uuid), delta NUMERIC(10,2) NOT NULL DEFAULT 0, reason VARCHAR(120) NOT NULL, reference_id "
         "VARCHAR(36), "
         "device_id VARCHAR(36) NOT NULL, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)";
}

// Executes and commits one statement of the repair (the connection runs in autocommit, so the
// statement is its own transaction).
void run_and_commit(orm::Connection& c, const std::string& sql) { c.exec(sql); }

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void add_sync_columns(orm::Connection& c, spdlog::logger& log, migrate::Inspector& in,
                      const std::set<std::string>& listing) {
  for (const auto& table : listing) {
    if (SKIP_TABLES.count(table)) continue;
    const auto present = in.column_names(table);
    for (const auto& [column, definition] : SYNC_COLS) {
      if (has(present, column)) continue;
      if (column == "last_synced" && has(present, "last_sync_time")) {
        try {
          run_and_commit(
              c, "ALTER TABLE " + quote_identifier(table) + " RENAME COLUMN last_sync_time TO last_synced");
          log.info("SCHEMA: renamed last_sync_time → last_synced on {}", table);
          continue;
        } catch (const std::exception&) {
          // The engine has no column renaming before 3.25: the column is added empty instead.
        }
      }
      try {
        run_and_commit(c,
                       "ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + column + " " + definition);
        log.debug("SCHEMA: added sync col [{}] to {}", column, table);
      } catch (const std::exception& e) {
        log.debug("SCHEMA: sync col [{}] on {}: {}", column, table, e.what());
      }
    }
  }
}

void add_catalogue_columns(orm::Connection& c, spdlog::logger& log, migrate::Inspector& in,
                           const std::set<std::string>& listing) {
  for (const auto& entry : SPECIFIC_COLS) {
    if (!listing.count(entry.table)) continue;
    if (in.has_column(entry.table, entry.column)) continue;
    try {
      run_and_commit(c, "ALTER TABLE " + quote_identifier(entry.table) + " ADD COLUMN " + entry.column + " " +
                            entry.definition);
      log.info("SCHEMA: added [{}] to {}", entry.column, entry.table);
    } catch (const std::exception& e) {
      log.error("SCHEMA: failed to add [{}] to {}: {}", entry.column, entry.table, e.what());
    }
  }
}

void run_repair(orm::Connection& c, spdlog::logger& log) {
  migrate::Inspector in(c);
  const auto names = in.table_names();
  const std::set<std::string> listing(names.begin(), names.end());
  const auto present = [&listing](const char* t) { return listing.count(t) > 0; };

  for (const auto& t : LOG_TABLES) {
    if (!present(t.name)) safe_exec(c, log, t.create, std::string("create ") + t.name + " table");
  }
  // The pull's list of rows it could not apply is kept on this till only, like the logs.
  if (!present("pull_failure"))
    safe_exec(c, log, orm::create_table_sql(models::PullFailure::orm_table()), "create pull_failure table");
  // So are the wrong authenticator codes that lock an account for a while.
  if (!present("totp_attempt"))
    safe_exec(c, log, orm::create_table_sql(models::TotpAttempt::orm_table()), "create totp_attempt table");
  // And the refunds a shift handed back, which its drawer's expected cash is counted with.
  if (!present("shift_refund"))
    safe_exec(c, log, orm::create_table_sql(models::ShiftRefund::orm_table()), "create shift_refund table");
  add_sync_columns(c, log, in, listing);
  add_catalogue_columns(c, log, in, listing);

  if (present("store"))
    safe_exec(c, log, "UPDATE store SET store_uuid = uuid WHERE store_uuid IS NULL OR store_uuid = ''",
              "store.store_uuid backfill");
  if (present("device_registry"))
    safe_exec(
        c, log,
        "UPDATE device_registry SET activation_status = :active, is_active = 1 WHERE store_uuid IS NOT NULL "
        "AND store_uuid != '' AND (activation_status IS NULL OR activation_status IN ('', :pending))",
        {{"active", orm::Value(models::text_of(models::Activation::active))},
         {"pending", orm::Value(models::text_of(models::Activation::pending))}},
        "device_registry activation backfill");
  if (present("store") && present("user"))
    safe_exec(c, log, models::kFillStoreOwnersSql, models::fill_store_owners_params(),
              "store.owner_id backfill");

  RepairContext context{c, log, in, listing};
  if (present("purchase_expense")) rebuild_purchase_expense(context);
  if (present("operation_log")) rebuild_operation_log(context);

  if (present("purchase_expense_item"))
    safe_exec(
        c, log,
        "UPDATE purchase_expense_item SET quantity_per_unit = COALESCE(quantity_per_unit, 1.0), "
        "quantity_base_units = COALESCE(quantity_base_units, quantity), unit_cost_per_base = "
        "COALESCE(unit_cost_per_base, unit_cost) WHERE quantity_per_unit IS NULL OR quantity_base_units IS "
        "NULL OR unit_cost_per_base IS NULL",
        "purchase_expense_item computed columns backfill");
  if (present("stock_movement")) {
    // One pass over the movements, the longest table of a grown shop, at every start.
    safe_exec(c, log,
              "UPDATE stock_movement SET previous_stock = COALESCE(previous_stock, 0.0), current_stock = "
              "COALESCE(current_stock, 0.0) WHERE previous_stock IS NULL OR current_stock IS NULL",
              "stock_movement previous_stock/current_stock NULL backfill");
  }

  if (!present("customer_credit_ledger"))
    safe_exec(c, log, ledger_table_sql("customer_credit_ledger", "customer_id", "customer"),
              "create customer_credit_ledger table");
  if (!present("financial_instrument_ledger"))
    safe_exec(c, log,
              ledger_table_sql("financial_instrument_ledger", "instrument_id", "financial_instrument"),
              "create financial_instrument_ledger table");

  // Tables made by this run get their sync columns now, so that the next start finds nothing to do.
  std::set<std::string> created;
  for (const auto& t : in.table_names())
    if (!listing.count(t)) created.insert(t);
  add_sync_columns(c, log, in, created);
  create_read_indexes(c, log);
  ensure_catalogue_version(c, log);
  // The carts that became sales, which keep a repeated checkout from selling a cart twice.
  try {
    models::checked_out_carts::install(c);
  } catch (const std::exception& e) {
    log.error("SCHEMA: checked-out carts table not made: {}", e.what());
  }
  // After the columns and the line index its triggers read: the money pages' day totals.
  try {
    const auto start = std::chrono::steady_clock::now();
    if (models::money_totals::install(c))
      log.info("SCHEMA: built the sales' day totals in {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count());
  } catch (const std::exception& e) {
    log.error("SCHEMA: sales' day totals not built: {}", e.what());
  }
  // The copies of money owed are worked out from the instruments' ledgers: the table of those due.
  try {
    models::money::install(c);
  } catch (const std::exception& e) {
    log.error("SCHEMA: money copies' due table not made: {}", e.what());
  }
  // The balance sheet's stock as of a past day; without them it counts the movements one by one.
  try {
    const auto start = std::chrono::steady_clock::now();
    if (models::stock_totals::install(c))
      log.info("SCHEMA: built the stock movements' monthly sums in {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count());
  } catch (const std::exception& e) {
    log.error("SCHEMA: stock movements' monthly sums not built: {}", e.what());
  }

  if (present("tax_record"))
    safe_exec(c, log, "DROP TABLE IF EXISTS tax_record", "drop legacy tax_record table");
  if (present("tax_type")) safe_exec(c, log, "DROP TABLE IF EXISTS tax_type", "drop legacy tax_type table");

  log.info("SCHEMA: repair complete.");
}

}  // namespace

void safe_exec(orm::Connection& connection, spdlog::logger& log, const std::string& sql,
               const std::string& label) {
  safe_exec(connection, log, sql, {}, label);
}

void safe_exec(orm::Connection& connection, spdlog::logger& log, const std::string& sql,
               const orm::Params& params, const std::string& label) {
  try {
    if (params.empty())
      connection.exec(sql);
    else
      connection.query(sql, params);
    log.debug("SCHEMA: data-fix OK — {}", label);
  } catch (const std::exception& e) {
    log.warn("SCHEMA: data-fix failed [{}]: {}", label, e.what());
  }
}

void repair_database_schema(orm::Connection& connection, spdlog::logger& log) {
  try {
    run_repair(connection, log);
  } catch (const std::exception& e) {
    log.warn("SCHEMA: repair error — {}", e.what());
  }
}

namespace {

// One step of the start that writes rows through the data model (stamped and queued like any change):
// committed whole, or rolled back and logged; `done` follows the count the step answers in the log.
// Answers whether it committed.
bool start_step(orm::Session& session, spdlog::logger& log, const std::function<int()>& step, const char* done,
                const char* failed) {
  try {
    database::WriteTurn turn(session);
    const int count = step();
    turn.commit();
    if (count > 0) log.info("SCHEMA: {} {}", count, done);
    return true;
  } catch (const std::exception& e) {
    log.warn("SCHEMA: {}: {}", failed, e.what());
    return false;
  }
}

}  // namespace

void open_instrument_ledgers(orm::Session& session, spdlog::logger& log) {
  // On failure each still opens its ledger at its first money event; the next start tries again.
  models::money::Openings openings;
  const bool done = start_step(
      session, log,
      [&] {
        openings = models::money::open_all_ledgers(session);
        return openings.opened;
      },
      "financial instruments got their opening ledger entries", "opening ledger entries not written");
  if (done && openings.left > 0)
    log.info(
        "SCHEMA: {} financial instruments without ledger entries left to the tills that wrote them ({} of "
        "them written on this till as well, opened at their next money event)",
        openings.left, openings.shared);
}

void open_cost_bases(orm::Session& session, spdlog::logger& log) {
  // On failure their cost stands as it is until a person sets one; the next start tries again.
  start_step(session, log, [&] { return models::product_figures::open_cost_bases(session); },
             "products took their cost as the basis of their average", "cost bases not written");
}

void repair_database_schema(web::App&, orm::Database& db) {
  auto log = logging::get_logger("app");
  try {
    // A session of its own: the repair speaks to its connection directly and leaves it in autocommit
    // with foreign keys on, so that it goes back to the pool clean.
    orm::Session session = db.session();
    repair_database_schema(session.connection(), *log);
  } catch (const std::exception& e) {
    log->warn("SCHEMA: repair error — {}", e.what());
  }
}

void open_earlier_records(orm::Database& db) {
  auto log = logging::get_logger("app");
  try {
    orm::Session session = db.session();
    open_instrument_ledgers(session, *log);
    open_cost_bases(session, *log);
  } catch (const std::exception& e) {
    log->warn("SCHEMA: earlier records not opened — {}", e.what());
  }
}

}  // namespace kov::migrations
