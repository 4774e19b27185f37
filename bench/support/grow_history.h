// Growing a till's own tables to a shop's size in SQL, for the benchmarks of a grown shop: copies of a
// table's first row under new keys, and the history a shop piles up (stock movements, events, sync
// cycles), every row as a till that has synchronised it keeps it.
#pragma once

#include <map>
#include <string>

#include "models/stock_sales.h"
#include "platform/orm/orm.h"

namespace kov::bench {

// A uuid of the copy numbered by the SQL expression `i`, tagged by `tag` (four hex digits) per table.
inline std::string uuid_of(const std::string& i, const std::string& tag) {
  return "printf('%08x-" + tag + "-4000-8000-000000000000', " + i + ")";
}

// A timestamp `minutes` (an SQL expression) before now, as the data layer writes one.
inline std::string minutes_ago(const std::string& minutes) {
  return "strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || (" + minutes + ") || ' minutes') || '.000000+00:00'";
}

// The recursive numbering 1..n the growing statements select from, as `k(i)`.
inline std::string numbers(long n) {
  return "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) + ") ";
}

inline void exec_and_commit(orm::Database& db, const std::string& sql) {
  orm::Session s = db.session();
  s.execute(sql);
  s.commit();
}

// Copies the table's first row `n` times under new keys (tagged `tag`), the columns in `set` given by
// SQL of the copy's number `k.i`; the rest as the first row holds them.
inline void copy_first_row(orm::Database& db, const orm::Table& table, long n, const std::string& tag,
                           const std::map<std::string, std::string>& set) {
  std::string columns, values;
  for (const auto& c : table.columns()) {
    const std::string& name = c.name();
    columns += (columns.empty() ? "" : ", ") + orm::quote_identifier(name);
    std::string value = "src." + orm::quote_identifier(name);
    if (auto s = set.find(name); s != set.end())
      value = s->second;
    else if (&c == &table.primary_key())
      value = uuid_of("k.i", tag);
    values += (values.empty() ? "" : ", ") + value;
  }
  exec_and_commit(db, numbers(n) + "INSERT INTO " + orm::quote_identifier(table.name()) + " (" + columns +
                          ") SELECT " + values + " FROM k, (SELECT * FROM " + orm::quote_identifier(table.name()) +
                          " ORDER BY rowid LIMIT 1) AS src");
}

// History: `n` stock movements of no quantity spread over the products (so that stock stays the sum
// of them; the table needs a first movement to copy), `n` events of the store and `n` finished sync
// cycles of this till, one a minute back from now.
inline void grow_history(orm::Database& db, long n, const std::string& store, const std::string& device) {
  copy_first_row(db, models::StockMovement::orm_table(), n, "5400",
                 {{"quantity", "0"},
                  {"product_uuid", "(SELECT uuid FROM product WHERE rowid = 1 + k.i % (SELECT MAX(rowid) FROM product))"}});
  exec_and_commit(db, numbers(n) +
                          "INSERT INTO log (uuid, timestamp, message, store_uuid, last_updated, last_synced, "
                          "deleted, vector_clock) SELECT " +
                          uuid_of("k.i", "5500") + ", " + minutes_ago("k.i") + ", 'Event ' || k.i, '" + store +
                          "', " + minutes_ago("k.i") + ", " + minutes_ago("k.i") + ", 0, '{}' FROM k");
  // The application's table of cycles carries a `deleted` column that the data model alone does not.
  bool has_deleted = false;
  {
    orm::Session s = db.session();
    for (const auto& row : s.execute("PRAGMA table_info(sync_log)")) has_deleted |= row[1].as_text() == "deleted";
  }
  exec_and_commit(db, numbers(n) +
                          "INSERT INTO sync_log (uuid, device_uuid, start_time, end_time, status, direction, "
                          "records_pushed, records_pulled, store_uuid, sync_type" +
                          (has_deleted ? ", deleted" : "") + ") SELECT " + uuid_of("k.i", "5600") + ", '" + device +
                          "', " + minutes_ago("k.i * 2") + ", " + minutes_ago("k.i * 2 - 1") +
                          ", 'success', 'bidirectional', k.i % 3, k.i % 5, '" + store + "', 'scheduled'" +
                          (has_deleted ? ", 0" : "") + " FROM k");
}

}  // namespace kov::bench
