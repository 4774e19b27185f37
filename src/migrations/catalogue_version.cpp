#include "migrations/catalogue_version.h"

#include <exception>
#include <vector>

#include "platform/orm/errors.h"

namespace kov::migrations {

namespace {

struct Watched {
  const char* table;
  // The columns the list shows or selects by. Writes of anything else (sync stamps, vector clocks)
  // leave the list as it was, so they leave the counter alone too.
  const char* columns;
};

struct Counter {
  const char* table;  // also the prefix of its triggers' names
  std::vector<Watched> watched;
};

const Counter kCounters[] = {
    {CATALOGUE_VERSION_TABLE,
     {{"product",
       "uuid, name, sku, barcode, selling_price, cost_price, stock, active, base_unit, store_uuid, deleted"},
      {"bulk_price",
       "uuid, product_uuid, unit_name, quantity_per_unit, selling_price, cost_price, active, deleted"}}},
    {DASHBOARD_CATALOGUE_VERSION_TABLE,
     {{"product",
       "uuid, name, barcode, sku, description, cost_price, selling_price, stock, min_stock_level, "
       "max_stock_level, category_uuid, supplier_uuid, active, created_at, updated_at, expiry_date, "
       "location, "
       "image_url, last_restock_date, last_sold_date, store_uuid, deleted"}}},
};

const Counter& counter_of(ProductList list) { return kCounters[list == ProductList::till ? 0 : 1]; }

std::vector<std::string> statements(const Counter& counter) {
  const std::string name = counter.table;
  const std::string raise = "BEGIN UPDATE " + name + " SET version = version + 1 WHERE id = 1; END";
  std::vector<std::string> out = {
      "CREATE TABLE IF NOT EXISTS " + name +
          " (id INTEGER PRIMARY KEY CHECK (id = 1), epoch TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 0)",
      "INSERT OR IGNORE INTO " + name + " (id, epoch, version) VALUES (1, lower(hex(randomblob(8))), 0)",
      "UPDATE " + name + " SET epoch = lower(hex(randomblob(8))) WHERE id = 1",
  };
  for (const Watched& w : counter.watched) {
    const std::string t = w.table;
    // The names carry a generation: when the list shows other columns, new triggers take new names.
    const std::string prefix = name + "_v1_" + t;
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + prefix + "_insert AFTER INSERT ON " + t + " " + raise);
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + prefix + "_delete AFTER DELETE ON " + t + " " + raise);
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + prefix + "_update AFTER UPDATE OF " + w.columns + " ON " +
                  t + " " + raise);
  }
  return out;
}

void ensure_counter(orm::Connection& connection, spdlog::logger& log, const Counter& counter) {
  const std::string name = counter.table;
  try {
    connection.exec("SAVEPOINT catalogue_version");
    try {
      bool watched = true;
      for (const Watched& w : counter.watched)
        watched = watched && !connection
                                  .query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :t",
                                         {{"t", std::string(w.table)}})
                                  .empty();
      if (watched) {
        for (const auto& sql : statements(counter)) connection.exec(sql);
      } else {
        // A counter that some write could pass by would keep a stale tag: the list tags its content.
        // Its triggers go first, or every write to a table they watch would fail on the missing table.
        for (const auto& row : connection.query(
                 "SELECT name FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, :n) = :p",
                 {{"n", static_cast<std::int64_t>(name.size() + 1)}, {"p", name + "_"}}))
          connection.exec("DROP TRIGGER IF EXISTS " + orm::quote_identifier(row.at(0).as_text()));
        connection.exec("DROP TABLE IF EXISTS " + name);
        log.debug("SCHEMA: {} skipped: a table its product list reads is missing", name);
      }
      connection.exec("RELEASE catalogue_version");
    } catch (...) {
      connection.exec("ROLLBACK TO catalogue_version");
      connection.exec("RELEASE catalogue_version");
      throw;
    }
  } catch (const std::exception& e) {
    log.warn("SCHEMA: {} not set up: {}", name, e.what());
  }
}

}  // namespace

void ensure_catalogue_version(orm::Connection& connection, spdlog::logger& log) {
  for (const Counter& counter : kCounters) ensure_counter(connection, log, counter);
}

std::optional<std::string> catalogue_version(orm::Session& session, ProductList list) {
  try {
    const auto rows = session.execute("SELECT epoch, version FROM " + std::string(counter_of(list).table) +
                                      " WHERE id = 1");
    if (rows.empty()) return std::nullopt;
    return rows.front().at(0).as_text() + "-" + std::to_string(rows.front().at(1).as_integer());
  } catch (const orm::Error&) {
    return std::nullopt;  // a database without the table: the caller tags what it sends
  }
}

}  // namespace kov::migrations
