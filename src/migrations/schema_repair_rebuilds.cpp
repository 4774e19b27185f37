// The two legacy table rebuilds of the start-up schema repair: each creates the current shape under
// a temporary name, copies every row it can carry (saying which it cannot), drops the legacy table
// and renames the new one, in one transaction with foreign keys off, checked before the commit.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "migrations/schema_repair.h"

namespace kov::migrations {

const char* const SQL_NEW_UUID =
    "(lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
    "substr(lower(hex(randomblob(2))), 2) "
    "|| '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || "
    "lower(hex(randomblob(6))))";

namespace {

const char* const PURCHASE_COLUMNS[][2] = {
    {"uuid", "TEXT PRIMARY KEY"},
    {"date", "DATE NOT NULL"},
    {"supplier_uuid", "TEXT REFERENCES supplier(uuid)"},
    {"recorded_by_user_uuid", "TEXT REFERENCES user(uuid)"},
    {"total_amount", "FLOAT NOT NULL DEFAULT 0.0"},
    {"amount_paid", "FLOAT NOT NULL DEFAULT 0.0"},
    {"balance", "FLOAT NOT NULL DEFAULT 0.0"},
    {"payment_status", "TEXT NOT NULL DEFAULT 'unpaid'"},
    {"notes", "TEXT"},
    {"financial_instrument_uuid", "TEXT REFERENCES financial_instrument(uuid)"},
    {"store_uuid", "TEXT"},
    {"branch_uuid", "TEXT"},
    {"device_uuid", "TEXT"},
    {"deleted", "BOOLEAN DEFAULT 0"},
    {"deleted_at", "DATETIME"},
    {"last_updated", "DATETIME"},
    {"last_synced", "DATETIME"},
    {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
    {"updated_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
    {"vector_clock", "TEXT DEFAULT '{}'"},
};

const char* const OUTBOX_COLUMNS[][2] = {
    {"uuid", "VARCHAR(36) PRIMARY KEY"},
    {"id", "INTEGER"},
    {"table_name", "VARCHAR(120) NOT NULL"},
    {"record_uuid", "VARCHAR(36) NOT NULL"},
    {"store_uuid", "VARCHAR(36)"},
    {"device_uuid", "VARCHAR(36)"},
    {"operation", "VARCHAR(10) NOT NULL"},
    {"payload", "TEXT"},
    {"timestamp", "DATETIME"},
    {"status", "VARCHAR(20) NOT NULL DEFAULT 'PENDING'"},
    {"attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"retry_count", "INTEGER NOT NULL DEFAULT 0"},
    {"error_message", "TEXT"},
    {"last_error", "TEXT"},
    {"error_kind", "VARCHAR(120)"},
    {"last_attempt", "DATETIME"},
    {"attempted_at", "DATETIME"},
    {"next_retry_at", "DATETIME"},
    {"branch_uuid", "VARCHAR(36)"},
    {"last_updated", "DATETIME"},
    {"last_synced", "DATETIME"},
    {"deleted", "BOOLEAN DEFAULT 0"},
    {"deleted_at", "DATETIME"},
    {"vector_clock", "TEXT DEFAULT '{}'"},
};

template <std::size_t N>
std::string create_sql(const std::string& table, const char* const (&columns)[N][2]) {
  std::string sql = "CREATE TABLE " + table + " (";
  for (std::size_t i = 0; i < N; ++i) sql += std::string(i ? ", " : "") + columns[i][0] + " " + columns[i][1];
  return sql + ")";
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::int64_t count(orm::Connection& c, const std::string& sql) { return c.query(sql)[0][0].as_integer(); }

// Runs body as one transaction with foreign keys off (dropping the legacy table must neither cascade
// into nor be refused by the rows that refer to it); the commit happens only when the rebuild left no
// foreign key broken that was whole before it.
template <class Body>
void rebuild_transaction(orm::Connection& c, const std::string& table, spdlog::logger& log, const char* done,
                         Body&& body) {
  const bool fk_on = c.query("PRAGMA foreign_keys")[0][0].as_integer() != 0;
  c.exec("PRAGMA foreign_keys=OFF");
  try {
    c.exec("BEGIN IMMEDIATE");
    try {
      const auto broken_before = c.query("PRAGMA foreign_key_check").size();
      body();
      const auto broken_after = c.query("PRAGMA foreign_key_check").size();
      if (broken_after > broken_before)
        throw std::runtime_error("the copy would leave " + std::to_string(broken_after - broken_before) +
                                 " row(s) with a broken foreign key");
      c.exec("COMMIT");
      log.info("{}", done);
    } catch (...) {
      try {
        c.exec("ROLLBACK");
      } catch (const std::exception& e) {
        log.warn("SCHEMA: rollback of the {} rebuild failed: {}", table, e.what());
      }
      throw;
    }
  } catch (const std::exception& e) {
    log.warn("SCHEMA: {} rebuild failed: {}", table, e.what());
  }
  try {
    c.exec(fk_on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  } catch (const std::exception& e) {
    log.warn("SCHEMA: could not switch foreign keys back on: {}", e.what());
  }
}

}  // namespace

void rebuild_purchase_expense(RepairContext& ctx) {
  orm::Connection& c = ctx.connection;
  std::vector<std::string> legacy;
  try {
    legacy = ctx.inspector.column_names("purchase_expense");
  } catch (const std::exception& e) {
    ctx.log.warn("SCHEMA: purchase_expense rebuild failed: {}", e.what());
    return;
  }
  if (!has(legacy, "amount")) return;
  rebuild_transaction(
      c, "purchase_expense", ctx.log, "SCHEMA: purchase_expense rebuilt without legacy columns.", [&] {
        c.exec(create_sql("purchase_expense_new", PURCHASE_COLUMNS));
        std::vector<std::string> targets, sources;
        for (const auto& column : PURCHASE_COLUMNS) {
          const std::string name = column[0];
          std::string source;
          if (name == "date") {
            // A legacy purchase without a date keeps the day it was recorded.
            std::vector<std::string> choices;
            if (has(legacy, "date")) choices.push_back("date");
            if (has(legacy, "created_at")) choices.push_back("date(created_at)");
            choices.push_back("date('now')");
            source = choices.size() == 1 ? choices[0] : "COALESCE(" + join(choices) + ")";
          } else if (name == "total_amount") {
            // The legacy amount is the purchase's total; a total the catalogue added empty takes it.
            source = has(legacy, "total_amount") ? "CASE WHEN total_amount IS NULL OR total_amount = 0 THEN "
                                                   "COALESCE(amount, total_amount, 0.0) "
                                                   "ELSE total_amount END"
                                                 : "COALESCE(amount, 0.0)";
          } else if (has(legacy, name)) {
            source = name;
          } else if (name == "uuid") {
            source = "uuid";  // a legacy table without keys cannot be carried over: the copy fails whole
          }
          if (source.empty()) continue;
          targets.push_back(name);
          sources.push_back(source);
        }
        const std::int64_t before = count(c, "SELECT count(*) FROM purchase_expense");
        c.exec("INSERT OR IGNORE INTO purchase_expense_new (" + join(targets) + ") SELECT " + join(sources) +
               " FROM purchase_expense");
        const std::int64_t copied = count(c, "SELECT count(*) FROM purchase_expense_new");
        if (copied < before) {
          for (const auto& row :
               c.query("SELECT rowid, uuid FROM purchase_expense WHERE uuid IS NULL OR uuid NOT IN "
                       "(SELECT uuid FROM purchase_expense_new WHERE uuid IS NOT NULL) OR rowid NOT IN "
                       "(SELECT min(rowid) FROM purchase_expense GROUP BY uuid)"))
            ctx.log.warn(
                "SCHEMA: purchase_expense row {} (uuid {}) was not carried over: its key is missing or "
                "repeated",
                row[0].as_integer(), row[1].is_null() ? "NULL" : row[1].as_text());
        }
        c.exec("DROP TABLE purchase_expense");
        c.exec("ALTER TABLE purchase_expense_new RENAME TO purchase_expense");
      });
}

void rebuild_operation_log(RepairContext& ctx) {
  orm::Connection& c = ctx.connection;
  std::vector<std::string> legacy;
  try {
    legacy = ctx.inspector.column_names("operation_log");
  } catch (const std::exception& e) {
    ctx.log.warn("SCHEMA: operation_log rebuild failed: {}", e.what());
    return;
  }
  if (has(legacy, "uuid") && has(legacy, "operation")) return;

  static const std::pair<const char*, const char*> legacy_map[] = {
      {"record_uuid", "record_id"}, {"operation", "op_type"}, {"timestamp", "created_at"}};
  static const char* const preserve_cols[] = {"table_name",    "payload",       "status",     "attempts",
                                              "branch_uuid",   "retry_count",   "last_error", "error_kind",
                                              "attempted_at",  "next_retry_at", "store_uuid", "device_uuid",
                                              "error_message", "last_attempt",  "id"};
  // Legacy statuses in the outbox's vocabulary; an error is tried again (its retry count kept), and
  // rows already sent or skipped have nothing left to do.
  const std::string status_expr =
      "CASE status WHEN 'pending' THEN 'PENDING' WHEN 'synced' THEN 'SENT' WHEN 'dead_letter' THEN "
      "'DEAD_LETTER' "
      "WHEN 'skipped' THEN 'SKIPPED' WHEN 'error' THEN 'PENDING' WHEN 'ERROR' THEN 'PENDING' ELSE "
      "UPPER(status) END";

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("uuid", has(legacy, "uuid") ? "uuid" : SQL_NEW_UUID);
  const auto source_of = [&](const std::string& target) -> std::string {
    if (has(legacy, target)) return target;
    for (const auto& [to, from] : legacy_map)
      if (target == to && has(legacy, from)) return from;
    return {};
  };
  for (const char* t : {"record_uuid", "operation", "timestamp"})
    if (auto s = source_of(t); !s.empty()) pairs.emplace_back(t, s);
  for (const char* t : preserve_cols)
    if (auto s = source_of(t); !s.empty()) pairs.emplace_back(t, s);
  for (auto& [target, source] : pairs)
    if (target == "status") source = status_expr;

  rebuild_transaction(
      c, "operation_log", ctx.log, "SCHEMA: operation_log rebuilt with current model schema.", [&] {
        c.exec(create_sql("operation_log_new", OUTBOX_COLUMNS));
        // Rows the new table cannot hold are named in the log before the copy passes over them.
        std::string missing;
        for (const auto& [target, source] : pairs) {
          if (target == "table_name" || target == "record_uuid" || target == "operation" ||
              target == "status")
            missing += (missing.empty() ? "" : " OR ") + ("(" + source + ") IS NULL");
        }
        for (const char* required : {"table_name", "record_uuid", "operation"}) {
          if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == required; }))
            missing = "1";  // a required column with no source: no row can be carried
        }
        if (!missing.empty()) {
          const std::string table = has(legacy, "table_name") ? "table_name" : "NULL";
          const std::string record = source_of("record_uuid").empty() ? "NULL" : source_of("record_uuid");
          for (const auto& row :
               c.query("SELECT rowid, " + table + ", " + record + " FROM operation_log WHERE " + missing))
            ctx.log.warn(
                "SCHEMA: operation_log row {} (table {}, record {}) skipped: a required field is empty",
                row[0].as_integer(), row[1].is_null() ? "NULL" : row[1].as_text(),
                row[2].is_null() ? "NULL" : row[2].as_text());
        }
        if (has(legacy, "uuid")) {
          for (const auto& row :
               c.query("SELECT uuid, count(*) FROM operation_log WHERE uuid IS NOT NULL GROUP BY uuid "
                       "HAVING count(*) > 1"))
            ctx.log.warn("SCHEMA: operation_log uuid {} appears {} times; only its first row is kept",
                         row[0].as_text(), row[1].as_integer());
        }
        std::vector<std::string> targets, sources;
        for (const auto& [t, s] : pairs) targets.push_back(t), sources.push_back(s);
        c.exec("INSERT OR IGNORE INTO operation_log_new (" + join(targets) + ") SELECT " + join(sources) +
               " FROM operation_log ORDER BY rowid");
        c.exec("DELETE FROM operation_log_new WHERE status IN ('SENT', 'SKIPPED')");
        c.exec("DROP TABLE operation_log");
        c.exec("ALTER TABLE operation_log_new RENAME TO operation_log");
      });
}

}  // namespace kov::migrations
