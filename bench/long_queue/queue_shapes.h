// The queues a till piles up while the cloud is out of reach, grown in its own database in SQL: one
// scoring run's updates of every customer, and a mix of a shop's trading (sales with their lines and
// stock movements, new products and customers), a tenth of the records holding both their INSERT and a
// later UPDATE. Every record the queue names exists, unsynchronised, as the till wrote it.
#pragma once

#include <string>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "support/grow_history.h"

namespace kov::bench::queue {

// The tags of the copies' uuids, per table.
inline constexpr const char* kScoredCustomer = "6600";
inline constexpr const char* kSale = "6100";
inline constexpr const char* kLine = "6200";
inline constexpr const char* kMovement = "6300";
inline constexpr const char* kProduct = "6400";
inline constexpr const char* kCustomer = "6500";

// The marks of one scoring run's change of a customer.
inline std::string scoring_marks() {
  std::string out = "'{";
  const char* columns[] = {"recency_score", "frequency_score", "monetary_score", "rfm_segment",
                           "last_purchase_date", "purchase_count", "total_spent"};
  for (const char* c : columns)
    out += std::string(out.size() > 2 ? "," : "") + "\"" + c + "\":{\"at\":\"2026-01-01T10:00:00+00:00\",\"from\":null}";
  return out + "}'";
}

// `n` waiting changes (`operation`) of the copies 1..n of `table` tagged `tag`, those of copies whose
// number is a multiple of `every` only, stamped `age` minutes (an SQL expression of k.i) back.
inline void queue_rows(orm::Database& db, const std::string& table, long n, const char* tag,
                       const std::string& operation, const std::string& marks, const std::string& store,
                       const std::string& device, const std::string& age, long every = 1) {
  exec_and_commit(db, numbers(n) +
                          "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, "
                          "device_uuid, store_uuid, retry_count, changed_fields) SELECT " +
                          "lower(hex(randomblob(16))), '" + table + "', " + uuid_of("k.i", tag) + ", '" +
                          operation + "', " + minutes_ago(age) + ", 'PENDING', '" + device + "', '" + store +
                          "', 0, " + marks + " FROM k WHERE k.i % " + std::to_string(every) + " = 0");
}

// Unsynchronised copies, as records written on this till and not yet pushed.
inline void copy_unsynced(orm::Database& db, const orm::Table& table, long n, const char* tag,
                          std::map<std::string, std::string> set) {
  set.emplace("last_synced", "NULL");
  set.emplace("last_updated", minutes_ago("k.i % 1000"));
  copy_first_row(db, table, n, tag, set);
}

// One scoring run's queue: `n` customers, each with a waiting UPDATE marking the scoring's columns.
inline void grow_scoring_queue(orm::Database& db, long n, const std::string& store, const std::string& device) {
  copy_unsynced(db, models::Customer::orm_table(), n, kScoredCustomer,
                {{"phone", "'S' || k.i"}, {"email", "NULL"}, {"name", "'Scored ' || k.i"}});
  queue_rows(db, "customer", n, kScoredCustomer, "UPDATE", scoring_marks(), store, device, "k.i % 60");
}

// A mix of about `changes` waiting changes: per ten records two sales, four lines, two stock movements,
// one product and one customer, each record's INSERT waiting, and every tenth record's UPDATE after it.
// `series` (one hex digit) keeps the copies of one mix apart from another's. Answers the rows queued.
inline long grow_mixed_queue(orm::Database& db, long changes, const std::string& store, const std::string& device,
                             char series = '6') {
  const std::string s(1, series);
  const std::string product_tag = s + (queue::kProduct + 1), customer_tag = s + (queue::kCustomer + 1),
                    sale_tag = s + (queue::kSale + 1), line_tag = s + (queue::kLine + 1),
                    movement_tag = s + (queue::kMovement + 1);
  const char* kProduct = product_tag.c_str();
  const char* kCustomer = customer_tag.c_str();
  const char* kSale = sale_tag.c_str();
  const char* kLine = line_tag.c_str();
  const char* kMovement = movement_tag.c_str();
  const long records = changes * 10 / 11;
  const long sales = records / 5, lines = 2 * sales, movements = sales, products = records / 10,
             customers = records - sales - lines - movements - products;
  copy_unsynced(db, models::Product::orm_table(), products, kProduct,
                {{"name", "'Queued product ' || k.i"}, {"sku", "'QP" + s + "-' || k.i"}, {"barcode", "'QB" + s + "' || k.i"}});
  copy_unsynced(db, models::Customer::orm_table(), customers, kCustomer,
                {{"phone", "'Q" + s + "' || k.i"}, {"email", "NULL"}, {"name", "'Queued customer ' || k.i"}});
  copy_unsynced(db, models::Sale::orm_table(), sales, kSale, {});
  copy_unsynced(db, models::SaleItem::orm_table(), lines, kLine,
                {{"sale_uuid", uuid_of("1 + (k.i - 1) / 2", kSale)},
                 {"product_uuid", uuid_of("1 + k.i % " + std::to_string(products), kProduct)}});
  copy_unsynced(db, models::StockMovement::orm_table(), movements, kMovement,
                {{"product_uuid", uuid_of("1 + k.i % " + std::to_string(products), kProduct)},
                 {"quantity", "0"}});
  const std::string sale_marks = "'{\"payment_mode\":{\"at\":\"2026-01-01T10:00:00+00:00\",\"from\":null}}'";
  const std::string movement_marks = "'{\"notes\":{\"at\":\"2026-01-01T10:00:00+00:00\",\"from\":null}}'";
  const std::string customer_marks = "'{\"name\":{\"at\":\"2026-01-01T10:00:00+00:00\",\"from\":null}}'";
  const std::string product_marks = "'{\"selling_price\":{\"at\":\"2026-01-01T10:00:00+00:00\",\"from\":15}}'";
  struct Kind {
    const char* table;
    long n;
    const char* tag;
    std::string marks;
  };
  const Kind kinds[] = {{"product", products, kProduct, product_marks},
                        {"customer", customers, kCustomer, customer_marks},
                        {"sale", sales, kSale, sale_marks},
                        {"sale_item", lines, kLine, "NULL"},
                        {"stock_movement", movements, kMovement, movement_marks}};
  long queued = 0;
  for (const Kind& k : kinds) {
    queue_rows(db, k.table, k.n, k.tag, "INSERT", "NULL", store, device, "2000 + k.i % 1000");
    // The later change of every tenth record: newer than its INSERT.
    queue_rows(db, k.table, k.n, k.tag, "UPDATE", k.marks, store, device, "k.i % 1000", 10);
    queued += k.n + k.n / 10;
  }
  return queued;
}

}  // namespace kov::bench::queue
