/*
 * Checks the store seeding tool by running it on a small scale and then querying the database it
 * leaves behind. Each test gets a new till with one admin user, calls the fixture's seed() once,
 * and reads back through a separate session, so the expectations rest on stored rows and not only
 * on the returned report. The tests cover row counts, the stock ledger, sales with their dates and
 * customers, and the two sync states a store can be seeded in: already pushed, or waiting with a
 * filled outbox.
 */
#include "seed/seed_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "models/catalogue.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "support/bench_till.h"

namespace kov::bench {
namespace {

// Slack for stock figures, which are sums of doubles and may differ in the last digits.
constexpr double kTolerance = 1e-6;

// A tiny store (20 products, 5 customers, 50 sales) seeded into a fresh enrolled till.
class SeedStore : public ::testing::Test {
 protected:
  // The flag picks the sync state: true leaves rows marked as pushed, false leaves them queued in
  // operation_log.
  SeedReport seed(bool synchronised) {
    SeedCounts counts;
    counts.products = 20;
    counts.customers = 5;
    counts.sales = 50;
    counts.purchases = 30;
    counts.expenses = 10;
    counts.synchronised = synchronised;
    return seed_store([this] { return till.db().session(); }, counts, admin);
  }

  // Reads the first column of the first row, so the query must return a row, as a COUNT without
  // GROUP BY does.
  std::int64_t count(const std::string& sql, const orm::Params& params = {}) {
    return s.execute(sql, params).at(0).at(0).as_integer();
  }
  // SUM over no rows gives NULL, which becomes 0.0 here.
  double number(const std::string& sql, const orm::Params& params = {}) {
    const orm::Value v = s.execute(sql, params).at(0).at(0);
    return v.is_null() ? 0.0 : v.as_real();
  }

  // Order matters: members are built top to bottom, and both the admin user and the session need
  // the till. They are destroyed in reverse, so the session goes before the till.
  BenchTill till;
  std::string admin = till.add_user("boss", "admin", "not-a-hash", till.store_uuid);
  orm::Session s = till.db().session();
};

TEST_F(SeedStore, WritesTheCountsAsked) {
  const SeedReport report = seed(true);
  // seed() sets no number for categories or suppliers; the 20 and 15 come from the seeding itself.
  for (const auto& [table, n] : {std::pair<std::string, std::int64_t>{"product", 20},
                                 {"bulk_price", 20},
                                 {"customer", 5},
                                 {"sale", 50},
                                 {"expense", 10},
                                 {"category", 20},
                                 {"supplier", 15}})
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), n) << table;
  // The report counts what is in the database, table by table.
  for (const auto& [table, n] : report.rows) EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), n) << table;
  // Only a lower bound, because the number of items per purchase is not among the counts asked
  // for.
  EXPECT_GT(count("SELECT COUNT(*) FROM purchase_expense_item"), 0);
  EXPECT_EQ(report.phase_seconds.size(), 5u);
}

TEST_F(SeedStore, EveryProductsStockIsItsLedgerAndEachMovementFollowsTheOneBefore) {
  seed(true);
  auto products = s.query<models::Product>().all();
  ASSERT_EQ(products.size(), 20u);
  for (const auto& p : products) {
    EXPECT_NEAR(p->stock, p->calculate_stock_from_movements(s), kTolerance) << *p->name;
    EXPECT_GE(p->stock, 0.0) << *p->name;
    double running = 0;
    // Rows with the same created_at fall back to rowid, since the running balance below depends on
    // a fixed order.
    const auto movements = s.query<models::StockMovement>()
                               .where("product_uuid = :p", {{"p", p->uuid}})
                               .order_by("created_at, rowid")
                               .all();
    ASSERT_FALSE(movements.empty());
    EXPECT_EQ(movements.front()->movement_type, std::optional<std::string>("initial"));
    for (const auto& m : movements) {
      // Replays the ledger from zero. An opening of 10 followed by a sale of 3 must read 0 to 10,
      // then 10 to 7; a gap or a swapped pair breaks the chain.
      EXPECT_NEAR(*m->previous_stock, running, kTolerance) << m->repr();
      running += *m->quantity;
      EXPECT_NEAR(*m->current_stock, running, kTolerance) << m->repr();
      EXPECT_GE(running, 0.0) << m->repr();
    }
    EXPECT_NEAR(running, p->stock, kTolerance);
    EXPECT_TRUE(p->reconcile_stock(s).matched) << *p->name;
  }
}

TEST_F(SeedStore, SalesHaveTheirItemsAndMovementsAndSpanTwoYears) {
  seed(true);
  for (const auto& sale : s.query<models::Sale>().all()) {
    const orm::Params ref{{"s", sale.get()->uuid}};
    const auto items = count("SELECT COUNT(*) FROM sale_item WHERE sale_uuid = :s", ref);
    EXPECT_GE(items, 1);
    EXPECT_LE(items, 4);
    EXPECT_NEAR(number("SELECT SUM(line_total) FROM sale_item WHERE sale_uuid = :s", ref), *sale->total,
                0.01);
    EXPECT_NEAR(*sale->amount_paid, *sale->total, 0.01);
    // One sale movement per line, taking out the line's base units of its product.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM stock_movement m JOIN sale_item i ON i.product_uuid = m.product_uuid "
              "AND i.sale_uuid = m.reference_uuid WHERE m.reference_uuid = :s AND m.movement_type = 'sale' "
              "AND ABS(m.quantity + i.base_unit_quantity) < 0.001 AND m.created_at = :at",
              {{"s", sale->uuid}, {"at", orm::format_timestamp(*sale->created_at)}}),
        items);
    // The count above proves that lines have matching movements; this one rules out extra
    // movements that refer to the sale but match no line.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movement WHERE reference_uuid = :s", ref), items);
  }
  const auto first =
      *orm::parse_timestamp(s.execute("SELECT MIN(created_at) FROM sale").at(0).at(0).as_text());
  const auto last =
      *orm::parse_timestamp(s.execute("SELECT MAX(created_at) FROM sale").at(0).at(0).as_text());
  // 700 days leaves some room below two full years, as the first and last sales need not fall on
  // the very ends.
  EXPECT_GT(last - first, std::chrono::days(700));
  EXPECT_LE(last, models::utcnow());
  // Every customer of a sale had joined before it; the customers' figures add up their sales.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale s JOIN customer c ON c.uuid = s.customer_uuid "
                  "WHERE c.created_at > s.created_at"),
            0);
  EXPECT_EQ(count("SELECT COALESCE(SUM(purchase_count), 0) FROM customer"),
            count("SELECT COUNT(*) FROM sale WHERE customer_uuid IS NOT NULL"));
}

TEST_F(SeedStore, SynchronisedStoreHasEveryRowPushedAndAnEmptyOutbox) {
  const SeedReport report = seed(true);
  // Compared as text below, so spacing and quotes must match the stored form exactly.
  const std::string clock = "{\"" + till.device_uuid + "\":1}";
  for (const auto& [table, n] : report.rows) {
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM " + table + " WHERE last_synced IS NULL OR last_synced <> last_updated"),
        0)
        << table;
    // IS NOT treats NULL as a different value, so a row lacking its store or device is counted
    // too, where <> would pass over it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE store_uuid IS NOT :s OR device_uuid IS NOT :d",
                    {{"s", till.store_uuid}, {"d", till.device_uuid}}),
              0)
        << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE vector_clock <> :c", {{"c", clock}}), 0)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log"), 0);
}

TEST_F(SeedStore, PendingStoreWaitsForItsFirstPushWithOneOutboxRowPerRecord) {
  const SeedReport report = seed(false);
  std::int64_t rows = 0;
  for (const auto& [table, n] : report.rows) {
    // The outbox is itself a table in the report, but its rows are not records to push; adding
    // them would double the expected total.
    if (table == "operation_log") continue;
    rows += n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + " WHERE last_synced IS NOT NULL"), 0) << table;
    // DISTINCT hides a record queued twice: 20 products with 21 outbox rows would still give 20.
    // The total after the loop catches that, and together they prove one row per record.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT o.record_uuid) FROM operation_log o JOIN " + table +
                        " r ON r.uuid = o.record_uuid WHERE o.table_name = :t AND o.operation = 'INSERT' AND "
                        "o.status = 'PENDING' AND o.store_uuid = :s AND o.device_uuid = :d",
                    {{"t", table}, {"s", till.store_uuid}, {"d", till.device_uuid}}),
              n)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log"), rows);
  EXPECT_EQ(report.rows.at("operation_log"), rows);
  EXPECT_EQ(models::OperationLog::get_pending_operations_count(s, till.store_uuid), rows);
}

}  // namespace
}  // namespace kov::bench
