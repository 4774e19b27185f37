#include "migrations/catalogue_version.h"

#include <exception>
#include <vector>

#include "platform/orm/errors.h"

namespace kov::migrations {

namespace {

struct Watched {
  const char* table;
  // The columns the product list shows or selects by. Writes of anything else (sync stamps, vector
  // clocks) leave the list as it was, so they leave the counter alone too.
  const char* columns;
};

const Watched kWatched[] = {
    {"product", "uuid, name, sku, barcode, selling_price, cost_price, stock, active, base_unit, store_uuid, deleted"},
    {"bulk_price", "uuid, product_uuid, unit_name, quantity_per_unit, selling_price, cost_price, active, deleted"},
};

const char* const kRaise = "BEGIN UPDATE catalogue_version SET version = version + 1 WHERE id = 1; END";

std::vector<std::string> statements() {
  std::vector<std::string> out = {
      "CREATE TABLE IF NOT EXISTS catalogue_version (id INTEGER PRIMARY KEY CHECK (id = 1), epoch TEXT NOT "
      "NULL, version INTEGER NOT NULL DEFAULT 0)",
      "INSERT OR IGNORE INTO catalogue_version (id, epoch, version) VALUES (1, lower(hex(randomblob(8))), 0)",
      "UPDATE catalogue_version SET epoch = lower(hex(randomblob(8))) WHERE id = 1",
  };
  for (const Watched& w : kWatched) {
    const std::string t = w.table;
    // The names carry a generation: when the list shows other columns, new triggers take new names.
    out.push_back("CREATE TRIGGER IF NOT EXISTS catalogue_version_v1_" + t + "_insert AFTER INSERT ON " + t +
                  " " + kRaise);
    out.push_back("CREATE TRIGGER IF NOT EXISTS catalogue_version_v1_" + t + "_delete AFTER DELETE ON " + t +
                  " " + kRaise);
    out.push_back("CREATE TRIGGER IF NOT EXISTS catalogue_version_v1_" + t + "_update AFTER UPDATE OF " +
                  w.columns + " ON " + t + " " + kRaise);
  }
  return out;
}

}  // namespace

void ensure_catalogue_version(orm::Connection& connection, spdlog::logger& log) {
  try {
    connection.exec("SAVEPOINT catalogue_version");
    try {
      bool watched = true;
      for (const Watched& w : kWatched)
        watched = watched && !connection
                                   .query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :t",
                                          {{"t", std::string(w.table)}})
                                   .empty();
      if (watched) {
        for (const auto& sql : statements()) connection.exec(sql);
      } else {
        // A counter that some write could pass by would keep a stale tag: the list tags its content.
        // Its triggers go first, or every write to a table they watch would fail on the missing table.
        for (const auto& row : connection.query(
                 "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'catalogue_version%'"))
          connection.exec("DROP TRIGGER IF EXISTS " + orm::quote_identifier(row.at(0).as_text()));
        connection.exec("DROP TABLE IF EXISTS catalogue_version");
        log.debug("SCHEMA: catalogue version skipped: a table the till's product list reads is missing");
      }
      connection.exec("RELEASE catalogue_version");
    } catch (...) {
      connection.exec("ROLLBACK TO catalogue_version");
      connection.exec("RELEASE catalogue_version");
      throw;
    }
  } catch (const std::exception& e) {
    log.warn("SCHEMA: catalogue version not set up: {}", e.what());
  }
}

std::optional<std::string> catalogue_version(orm::Session& session) {
  try {
    const auto rows = session.execute("SELECT epoch, version FROM catalogue_version WHERE id = 1");
    if (rows.empty()) return std::nullopt;
    return rows.front().at(0).as_text() + "-" + std::to_string(rows.front().at(1).as_integer());
  } catch (const orm::Error&) {
    return std::nullopt;  // a database without the table: the caller tags what it sends
  }
}

}  // namespace kov::migrations
