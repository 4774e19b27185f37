// The stock-ledger rebuild: replayed snapshots, signatures and cached stock, its tolerances, the
// per-product and fatal failures, and a repeat that finds nothing to do; and the movement signature.
#include <cmath>

#include "maintenance_fixture.h"
#include "migrations/recover_and_rebuild_ledger.h"
#include "migrations/stock_security.h"
#include "platform/orm/session.h"

namespace kov::maintenance_testing {
namespace {

using migrations::LedgerRebuildStats;
using migrations::rebuild_ledger;

// Works on two small tables. The movement table starts without a signature column, which the
// rebuild has to add for itself.
class Ledger : public ::testing::Test {
 protected:
  Ledger() {
    db.exec(R"sql(
      CREATE TABLE product (uuid VARCHAR(36) PRIMARY KEY, stock NUMERIC(10,3), deleted BOOLEAN DEFAULT 0);
      CREATE TABLE stock_movement (uuid VARCHAR(36) PRIMARY KEY, product_uuid VARCHAR(36), quantity NUMERIC(10,3),
        movement_type VARCHAR(20), previous_stock NUMERIC(10,3), current_stock NUMERIC(10,3), created_at DATETIME,
        deleted BOOLEAN DEFAULT 0);
    )sql");
  }
  void product(const std::string& uuid, double stock) {
    db.query("INSERT INTO product (uuid, stock) VALUES (:u, :s)", {{"u", uuid}, {"s", stock}});
  }
  // Product, quantity and snapshots are passed as database values, so a test can also store a null
  // in them.
  void movement(const std::string& uuid, const orm::Value& product, const orm::Value& quantity,
                const orm::Value& prev, const orm::Value& curr, const std::string& at, bool deleted = false) {
    db.query(
        "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
        "current_stock, "
        "created_at, deleted) VALUES (:u, :p, :q, 'adjustment', :a, :b, :t, :d)",
        {{"u", uuid}, {"p", product}, {"q", quantity}, {"a", prev}, {"b", curr}, {"t", at}, {"d", deleted}});
  }
  // Runs on a connection of its own, so the checks made through db see only what the rebuild has
  // committed.
  LedgerRebuildStats rebuild() {
    orm::Session s(config::create_encrypted_connection(dir / "pos.db", enc.facts, enc.random));
    return rebuild_ledger(s, sign);
  }
  // Returns the stock before and after the movement, in that order. The row must exist and neither
  // value should be null.
  std::pair<double, double> snapshot(const std::string& uuid) {
    auto r =
        db.query("SELECT previous_stock, current_stock FROM stock_movement WHERE uuid = :u", {{"u", uuid}});
    return {r[0][0].as_real(), r[0][1].as_real()};
  }
  double stock(const std::string& uuid) {
    return db.query("SELECT stock FROM product WHERE uuid = :u", {{"u", uuid}})[0][0].as_real();
  }

  kov::testing::TempDir dir;
  Encrypted enc;
  orm::Connection db = enc.open(dir / "pos.db");
  // A fixed key makes the signatures repeatable, so a test can compute the expected one itself.
  migrations::MovementSigner sign = [](const nlohmann::json& p) {
    return kov::migrations::generate_movement_signature(p, "k");
  };
};

TEST_F(Ledger, AnEmptyLedgerCountsNothing) {
  kov::testing::LogCapture logs("migrations.recover_and_rebuild_ledger");
  const auto st = rebuild();
  // The whole object is compared, so a counter added to or removed from the JSON shows up here.
  EXPECT_EQ(st.to_json(), (nlohmann::json{{"products_processed", 0},
                                          {"movements_replayed", 0},
                                          {"movements_signed", 0},
                                          {"products_cache_fixed", 0},
                                          {"errors", nlohmann::json::array()}}));
  ASSERT_FALSE(logs.lines().empty());
  // The opening line is logged even when there is nothing to process.
  EXPECT_EQ(logs.lines()[0].text, "Ledger rebuild: processing 0 products...");
}

TEST_F(Ledger, ReplaysEachProductInTimeOrderAndRepeatsToNothing) {
  // The cached 99 and the stored snapshots of p1 are wrong on purpose. From zero the replay gives
  // 0 + 10 = 10, 10 - 3 = 7 and 7 + 5 = 12.
  product("p1", 99);
  movement("a", "p1", 10, 5, 5, "2026-01-01 10:00:00");
  movement("b", "p1", -3, 0, 0, "2026-01-02 10:00:00");
  // The missing earlier stock is treated as a wrong snapshot and filled in from the replay.
  movement("c", "p1", 5, nullptr, 1, "2026-01-03 10:00:00");
  product("p2", 2);
  // The snapshots of p2 are already right, so its movements need signatures but no correction.
  movement("d", "p2", 2, 0, 2, "2026-01-01 10:00:00");
  movement("e", "p2", -5, 2, -3, "2026-01-02 10:00:00");
  movement("x", "p2", 100, 0, 100, "2026-01-01 11:00:00", true);  // soft-deleted: no part in the replay
  const auto st = rebuild();
  EXPECT_EQ(snapshot("a"), std::make_pair(0.0, 10.0));
  EXPECT_EQ(snapshot("b"), std::make_pair(10.0, 7.0));
  EXPECT_EQ(snapshot("c"), std::make_pair(7.0, 12.0));
  EXPECT_EQ(snapshot("e"), std::make_pair(2.0, -3.0)) << "the ledger may show negative stock";
  EXPECT_EQ(snapshot("x"), std::make_pair(0.0, 100.0));
  EXPECT_EQ(stock("p1"), 12.0);
  // The replay ends at 2 - 5 = -3, which stays in the snapshot, while the cached stock is held at
  // 0.
  EXPECT_EQ(stock("p2"), 0.0) << "the cache never goes below zero";
  EXPECT_EQ(st.products_processed, 2);
  // Three snapshots corrected, all of them p1's, but five movements signed, because d and e lacked
  // signatures too. Both caches change: p1 from 99 to 12 and p2 from 2 to 0.
  EXPECT_EQ(st.movements_replayed, 3);
  EXPECT_EQ(st.movements_signed, 5);
  EXPECT_EQ(st.products_cache_fixed, 2);
  EXPECT_TRUE(st.errors.empty());
  // The query also shows that the rebuild added the column. The soft-deleted movement stays
  // unsigned.
  EXPECT_TRUE(db.query("SELECT signature FROM stock_movement WHERE uuid = 'x'")[0][0].is_null());

  // Products are still counted on a repeat, but nothing is written. In particular, the cached 0 of
  // p2 against a ledger at -3 is not taken for a difference.
  const auto again = rebuild();
  EXPECT_EQ(again.products_processed, 2);
  EXPECT_EQ(again.movements_replayed + again.movements_signed + again.products_cache_fixed, 0);
}

TEST_F(Ledger, SmallDifferencesAreWithinTolerance) {
  const struct {
    double stored_curr, cache;
    int replayed, cache_fixed;
  } cases[] = {{10.00005, 10.0005, 0, 0}, {10.0002, 10.0, 1, 0}, {10.0, 10.002, 0, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The number is raised only after both names are built, so product and movement share it.
    const std::string p = "p" + std::to_string(n), m = "m" + std::to_string(n++);
    // Emptied for each case, so that the counters concern a single product and a single movement.
    db.exec("DELETE FROM product; DELETE FROM stock_movement");
    product(p, c.cache);
    movement(m, p, 10, 0, c.stored_curr, "2026-01-01");
    const auto st = rebuild();
    EXPECT_EQ(st.movements_replayed, c.replayed);
    EXPECT_EQ(st.products_cache_fixed, c.cache_fixed);
  }
}

TEST_F(Ledger, ASignatureOnlyFixWritesOnlyTheSignature) {
  product("p1", 4);
  movement("a", "p1", 4, 0, 4, "2026-01-01");
  // The column exists beforehand here, so the rebuild must also cope with a table that already has
  // it.
  db.exec(
      "ALTER TABLE stock_movement ADD COLUMN signature VARCHAR(128); UPDATE stock_movement SET signature = "
      "''");
  const auto st = rebuild();
  EXPECT_EQ(st.movements_signed, 1);
  EXPECT_EQ(st.movements_replayed, 0);
  // The signature covers these six fields, with the amounts as numbers. The time of the movement
  // is not among them.
  const nlohmann::json payload = {{"uuid", "a"},           {"product_uuid", "p1"},
                                  {"quantity", 4.0},       {"movement_type", "adjustment"},
                                  {"previous_stock", 0.0}, {"current_stock", 4.0}};
  EXPECT_EQ(db.query("SELECT signature FROM stock_movement")[0][0].as_text(), sign(payload));
}

TEST_F(Ledger, TiesInTimeGoByUuidAndMovementsWithoutAProductRowAreRepaired) {
  // Stored in the opposite order to their uuids and with the same time. Replaying a first gives 0
  // + 3 = 3 and then 3 - 1 = 2; b first would start at -1.
  movement("b", "ghost", -1, 0, 0, "2026-01-01");
  movement("a", "ghost", 3, 0, 0, "2026-01-01");
  movement("n", nullptr, 1, 0, 0, "2026-01-01");
  kov::testing::LogCapture logs("migrations.recover_and_rebuild_ledger");
  const auto st = rebuild();
  EXPECT_EQ(snapshot("a"), std::make_pair(0.0, 3.0));
  EXPECT_EQ(snapshot("b"), std::make_pair(3.0, 2.0));
  EXPECT_EQ(st.products_processed, 1) << "the null key finds no row and is not counted";
  // "ghost" has no product row, so there is no cached stock to correct, though its movements are
  // repaired and it counts as processed.
  EXPECT_EQ(st.products_cache_fixed, 0);
  EXPECT_TRUE(st.errors.empty());
  // The announced number includes the null key, hence 2 here against 1 processed.
  EXPECT_EQ(logs.lines()[0].text, "Ledger rebuild: processing 2 products...");
}

TEST_F(Ledger, AProductThatFailsKeepsItsEarlierFixesAndTheRunGoesOn) {
  product("p1", 0);
  movement("a", "p1", 2, 9, 9, "2026-01-01");
  movement("b", "p1", 2, 9, 9, "2026-01-02");
  // The third movement has no quantity and stops the replay of p1 after a (0 to 2) and b (2 to 4)
  // have been corrected.
  movement("c", "p1", nullptr, 9, 9, "2026-01-03");
  product("p2", 0);
  movement("d", "p2", 1, 0, 1, "2026-01-01");
  const auto st = rebuild();
  ASSERT_EQ(st.errors.size(), 1u);
  // rfind with position 0 can match only at the start of the text, so this tests the prefix and
  // leaves the wording of the error open.
  EXPECT_EQ(st.errors[0].rfind("Product p1: ", 0), 0u) << st.errors[0];
  EXPECT_EQ(snapshot("b"), std::make_pair(2.0, 4.0));
  EXPECT_EQ(stock("p1"), 0.0) << "the failed product's cache is untouched";
  EXPECT_EQ(stock("p2"), 1.0);
  // Only p2 counts: a product that failed is reported in the errors and not among the processed
  // ones.
  EXPECT_EQ(st.products_processed, 1);
}

TEST_F(Ledger, AFatalErrorRollsEverythingBackAndIsReported) {
  // Without the movement table the run can't even begin, so the failure belongs to no single
  // product.
  db.exec("DROP TABLE stock_movement");
  // The error comes back in the statistics rather than as an exception.
  const auto st = rebuild();
  ASSERT_EQ(st.errors.size(), 1u);
  EXPECT_EQ(st.errors[0].rfind("FATAL: ", 0), 0u);
  EXPECT_EQ(st.products_processed, 0);
}

TEST(MovementSignature, EqualPayloadsSignAlikeAndAnyChangeShows) {
  const nlohmann::json base = {{"uuid", "m"},           {"product_uuid", "p"},
                               {"quantity", 2.0},       {"movement_type", "sale"},
                               {"previous_stock", 5.0}, {"current_stock", 3.0}};
  const std::string sig = kov::migrations::generate_movement_signature(base, "key");
  EXPECT_EQ(sig.size(), 64u);
  // The same payload and key give the same signature again, so a stored one can be checked by
  // computing it anew.
  EXPECT_EQ(kov::migrations::generate_movement_signature(base, "key"), sig);
  nlohmann::json rounded = base;
  rounded["quantity"] = 2.0000001;  // stock counts to three decimals
  EXPECT_EQ(kov::migrations::generate_movement_signature(rounded, "key"), sig);
  // Each pass starts from a fresh copy of the payload, so a differing signature comes from that
  // one field.
  for (const char* field : {"uuid", "product_uuid", "movement_type"}) {
    nlohmann::json changed = base;
    changed[field] = "other";
    EXPECT_NE(kov::migrations::generate_movement_signature(changed, "key"), sig) << field;
  }
  nlohmann::json more = base;
  // Unlike the tiny change above, 3.0 to 3.5 survives rounding to three decimals and must alter
  // the signature.
  more["current_stock"] = 3.5;
  EXPECT_NE(kov::migrations::generate_movement_signature(more, "key"), sig);
  EXPECT_NE(kov::migrations::generate_movement_signature(base, "another"), sig);
  EXPECT_THROW(kov::migrations::generate_movement_signature(base, ""), std::invalid_argument);
}

}  // namespace
}  // namespace kov::maintenance_testing
