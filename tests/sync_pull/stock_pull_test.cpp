// What a till sees after its ordinary cycles, against the stand-in with the real tables: the sellable
// stock of products whose movements other tills made, rows pushed long after their stamp, a till
// switching from its old checkpoint, a cloud without the arrival stamp, rows that fail and are tried
// again at later cycles, and a local change that waits for its push.
#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/stock_totals.h"
#include "models/sync_record.h"
#include "platform/pg/pg.h"
#include "services/finance/statements.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_failures.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

const orm::Table& product_table() { return models::Product::orm_table(); }
const orm::Table& movement_table() { return models::StockMovement::orm_table(); }

class TillCycles : public PullStandIn {
 protected:
  // A movement another till made: `quantity` units of `product`, stamped `last_updated`.
  json movement(const std::string& product, double quantity, const std::string& last_updated,
                json extra = json::object()) {
    json fields = {{"product_uuid", product},
                   {"quantity", quantity},
                   {"movement_type", quantity >= 0 ? "restock" : "sale"},
                   {"previous_stock", 0},
                   {"current_stock", 0},
                   {"device_uuid", "till-b"}};
    fields.update(extra);
    return cloud::tenant_row(store, fields, last_updated);
  }
  PullResult cycle() { return pull_all(client(), session(), store, models::syncable_models()); }
  double stock_of(const json& product) { return till.stored("product", "stock", product["uuid"]).as_real(); }
  std::int64_t missing_stock_rows() { return till.count("SELECT COUNT(*) FROM missing_stock"); }
  std::vector<RememberedRow> remembered() { return remembered_pull_failures(session(), store); }
  // Makes the store's rows of `table` arrive an hour ago, and then a new product arrive now: the
  // checkpoints move past the window a cycle reads again, so only a remembered row brings them back.
  void arrived_an_hour_ago(const std::vector<std::string>& tables) {
    for (const auto& table : tables) arrived_an_hour_earlier(table);
    seed("product", json::array({product("NOW" + cloud::new_uuid().substr(0, 6), stamp(59, 59))}));
  }
};

TEST_F(TillCycles, AFreshTillSellsWhatTheStoreHolds) {
  json tea = product("TEA", stamp(1)), jam = product("JAM", stamp(2)), mugs = product("MUG", stamp(3));
  seed("product", json::array({tea, jam, mugs}));
  seed("stock_movement",
       json::array({movement(tea["uuid"], 10, stamp(4)), movement(tea["uuid"], -3, stamp(5)),
                    movement(tea["uuid"], 0.333, stamp(6)), movement(jam["uuid"], 2, stamp(7)),
                    movement(jam["uuid"], -5, stamp(8)),  // oversold by another till
                    movement(jam["uuid"], 40, stamp(9), {{"deleted", true}})}));

  const PullResult r = cycle();
  EXPECT_EQ(r.failed, 0);
  EXPECT_DOUBLE_EQ(stock_of(tea), 7.333);
  EXPECT_DOUBLE_EQ(stock_of(jam), 0.0);  // never below 0; a deleted movement counts for nothing
  EXPECT_DOUBLE_EQ(stock_of(mugs), 0.0);
  // A cache of the ledger, not a change: nothing for the push, no missing-stock row, stamps as pulled.
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(missing_stock_rows(), 0);
  EXPECT_EQ(till.stored("product", "last_synced", tea["uuid"]).as_text(), "2024-05-01 10:00:01.000000+00:00");
  EXPECT_EQ(till.stored("product", "last_updated", tea["uuid"]).as_text(),
            "2024-05-01 10:00:01.000000+00:00");
  // The oversold ledger is still there for the reconciliation to see.
  EXPECT_DOUBLE_EQ(
      session()
          .execute("SELECT SUM(quantity) FROM stock_movement WHERE product_uuid = :p AND deleted IS NOT 1",
                   {{"p", jam["uuid"].get<std::string>()}})
          .at(0)
          .at(0)
          .as_real(),
      -3.0);

  // A sale and an adjustment on another till lower this till's stock at its next cycle.
  seed("stock_movement",
       json::array({movement(tea["uuid"], -2, stamp(10)),
                    movement(tea["uuid"], -0.333, stamp(11), {{"movement_type", "adjustment"}})}));
  cycle();
  EXPECT_DOUBLE_EQ(stock_of(tea), 5.0);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TillCycles, MovementsInLaterPagesAndAMovementMovedToAnotherProduct) {
  json cups = product("CUP", stamp(1)), plates = product("PLT", stamp(2));
  seed("product", json::array({cups, plates}));
  ASSERT_EQ(pull_table(client(), session(), product_table(), store).failed, 0);
  EXPECT_DOUBLE_EQ(stock_of(cups), 0.0);

  // Five movements of one product over three pages of two.
  json moves = json::array();
  for (int i = 0; i < 5; ++i) moves.push_back(movement(cups["uuid"], i + 1, stamp(10 + i)));
  seed("stock_movement", moves);
  ASSERT_EQ(pull_table(client(), session(), movement_table(), store, 2).pulled, 5);
  EXPECT_DOUBLE_EQ(stock_of(cups), 15.0);

  // A till corrects the product of one movement: both products change.
  json moved = moves[4];
  moved["product_uuid"] = plates["uuid"];
  moved["last_updated"] = stamp(30);
  seed("stock_movement", json::array({moved}));
  cycle();
  EXPECT_DOUBLE_EQ(stock_of(cups), 10.0);
  EXPECT_DOUBLE_EQ(stock_of(plates), 5.0);
}

// Pulled movements are written outside the session, which folds what it writes into the stock's
// monthly sums: the pull folds them once it has pulled every table, so that a past balance sheet does
// not count the whole pulled ledger one by one.
TEST_F(TillCycles, PulledMovementsJoinTheStockSumsAfterThePull) {
  ASSERT_TRUE(models::stock_totals::install(session().connection()));  // as the till's start-up does
  session().commit();
  json cups = product("CUP", stamp(1)), bowls = product("BWL", stamp(2));
  seed("product", json::array({cups, bowls}));
  ASSERT_EQ(pull_table(client(), session(), product_table(), store).failed, 0);
  const char* const months[] = {"2024-01-10", "2024-02-29", "2024-03-01", "2024-05-20"};
  json moves = json::array();
  for (int i = 0; i < 4; ++i) {
    const json extra = {{"created_at", std::string(months[i]) + "T12:00:00+00:00"}};
    moves.push_back(movement(cups["uuid"], 10 + i, stamp(10 + i), extra));
    moves.push_back(movement(bowls["uuid"], 2.5 * i, stamp(20 + i), extra));
  }
  seed("stock_movement", moves);
  ASSERT_EQ(cycle().failed, 0);

  const auto mark = models::stock_totals::mark(session().connection());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->covered, till.count("SELECT MAX(rowid) FROM stock_movement")) << "nothing left in the tail";
  EXPECT_EQ(mark->latest, "2024-05");
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM stock_month_end"), 10);  // both products, 2024-01 to 2024-05
  namespace fs = services::finance::statements;
  const fs::Scope scope{store, std::chrono::seconds(0)};
  for (const char* day : {"2023-12-31", "2024-01-10", "2024-02-29", "2024-04-15", "2024-05-20"}) {
    const auto as_of = *orm::parse_date(day);
    EXPECT_DOUBLE_EQ(fs::stock_value_as_of(session(), scope, as_of, fs::StockRead::sums),
                     fs::stock_value_as_of(session(), scope, as_of, fs::StockRead::one_by_one))
        << day;
  }
}

TEST_F(TillCycles, AProductWithoutMovementsKeepsTheStockItHad) {
  // Stock from before the ledger: the till's figure stays when its product row is pulled again.
  json old = product("OLD", stamp(1));
  seed("product", json::array({old}));
  cycle();
  session().execute("UPDATE product SET stock = 12 WHERE uuid = :u", {{"u", old["uuid"].get<std::string>()}});
  session().commit();
  json renamed = old;
  renamed["name"] = "Old stock";
  renamed["last_updated"] = stamp(20);
  seed("product", json::array({renamed}));
  cycle();
  EXPECT_EQ(till.stored("product", "name", old["uuid"]).as_text(), "Old stock");
  EXPECT_DOUBLE_EQ(stock_of(old), 12.0);
}

TEST_F(TillCycles, ARowStampedLongBeforeItsPushStillArrives) {
  json noon = product("N1", "2024-05-01T11:00:00+00:00");
  seed("product", json::array({noon}));
  cycle();
  ASSERT_TRUE(arrival("product").first);
  ASSERT_GT(*arrival("product").first, *orm::parse_timestamp("2024-05-01T11:00:00+00:00"))
      << "this till has read past 10:00";

  // Sold offline at 9:00 on another till, pushed only now.
  json early = product("E1", "2024-05-01T09:00:00+00:00");
  json sale = movement(noon["uuid"], -1, "2024-05-01T09:00:00+00:00");
  seed("product", json::array({early}));
  seed("stock_movement", json::array({movement(noon["uuid"], 4, stamp(0, 30)), sale}));
  const PullResult r = cycle();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(till.stored("product", "name", early["uuid"]).as_text(), "Item E1");
  EXPECT_FALSE(till.stored("stock_movement", "uuid", sale["uuid"]).is_null());
  EXPECT_DOUBLE_EQ(stock_of(noon), 3.0);
}

TEST_F(TillCycles, ATillSwitchingFromItsOldCheckpointLosesNothing) {
  // Rows the cloud held before it had arrival stamps: the backfill gave them their last_updated.
  json before = product("B1", "2024-05-01T09:00:00+00:00"),
       inside = product("B2", "2024-05-01T09:50:00+00:00"),
       after = product("B3", "2024-05-01T10:20:00+00:00");
  seed("product", json::array({before, inside, after}));
  cloud_untriggered("UPDATE public.product SET arrived_at = last_updated WHERE store_uuid = $1");

  // The till pulled on last_updated up to 10:00 and then missed B2 (pushed late, within the look-back).
  models::SyncMeta::set_checkpoint(session(), store, "product",
                                   *orm::parse_timestamp("2024-05-01T10:00:00+00:00"), cloud::new_uuid());
  session().commit();
  const PullResult r = pull_all(client(), session(), store, {&product_table()});
  EXPECT_EQ(r.pulled, 2);
  EXPECT_TRUE(
      till.stored("product", "uuid", before["uuid"]).is_null());  // read before, as the old rule had it
  EXPECT_FALSE(till.stored("product", "uuid", inside["uuid"]).is_null());
  EXPECT_FALSE(till.stored("product", "uuid", after["uuid"]).is_null());
  ASSERT_TRUE(arrival("product").first);
  EXPECT_EQ(*arrival("product").second, after["uuid"]);

  // From now on the arrival stamp leads: a row stamped long ago and pushed now arrives.
  json late = product("B4", "2024-05-01T08:00:00+00:00");
  seed("product", json::array({late}));
  EXPECT_EQ(pull_all(client(), session(), store, {&product_table()}).pulled, 1);
}

TEST_F(TillCycles, AFailedRowIsRememberedListedAndAppliedOnceItsReferenceExists) {
  // A local product of another store holds the sku of the cloud's product: that row cannot be
  // written (no merge reaches another store's records), and the movement of it then has no product to
  // name.
  auto clash = std::make_shared<models::Product>();
  clash->store_uuid = till.another_store();
  clash->name = "Local";
  clash->sku = "DUP";
  clash->cost_price = 1.0;
  clash->selling_price = 1.0;
  session().add(clash);
  session().commit();
  const std::int64_t queued = outbox_rows();
  json wanted = product("DUP", stamp(1));
  seed("product", json::array({wanted}));
  json restock = movement(wanted["uuid"], 6, stamp(2));
  seed("stock_movement", json::array({restock}));
  arrived_an_hour_ago({"product", "stock_movement"});

  PullResult r = cycle();
  EXPECT_EQ(r.failed, 2);
  auto rows = remembered();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].table_name, "product");
  EXPECT_EQ(rows[0].record_uuid, wanted["uuid"]);
  EXPECT_NE(rows[0].error.find("UNIQUE"), std::string::npos) << rows[0].error;
  EXPECT_EQ(rows[0].error.find("INSERT"), std::string::npos) << "no statement on the page: " << rows[0].error;
  EXPECT_EQ(rows[0].tries, 1);
  EXPECT_EQ(rows[1].table_name, "stock_movement");

  // Still failing: one more try each, nothing lost.
  cycle();
  rows = remembered();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tries, 2);

  // The clash resolved: the next cycle applies both (parents first) and forgets them.
  session().execute("DELETE FROM product WHERE uuid = :u", {{"u", clash->uuid}});
  session().commit();
  r = cycle();
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(remembered().empty());
  EXPECT_DOUBLE_EQ(stock_of(wanted), 6.0);
  EXPECT_EQ(outbox_rows(), queued);
}

TEST_F(TillCycles, ARememberedRowTheCloudNoLongerHoldsIsForgotten) {
  session().execute(
      "INSERT INTO pull_failure (store_uuid, table_name, record_uuid, error, first_failed_at, "
      "last_failed_at, "
      "tries) VALUES (:s, 'product', :u, 'gone', '2024-05-01 10:00:00.000000+00:00', "
      "'2024-05-01 10:00:00.000000+00:00', 3)",
      {{"s", store}, {"u", cloud::new_uuid()}});
  session().commit();
  EXPECT_EQ(cycle().failed, 0);
  EXPECT_TRUE(remembered().empty());
}

TEST_F(TillCycles, APendingLocalChangeIsNeverOverwrittenAndTheCloudCopyStillArrives) {
  json jar = product("JAR", stamp(1));
  seed("product", json::array({jar}));
  cycle();
  // A local edit, queued for the push.
  auto local = session().get<models::Product>(orm::Value(jar["uuid"].get<std::string>()));
  ASSERT_TRUE(local);
  local->name = "Local jar";
  session().commit();
  ASSERT_EQ(outbox_rows(), 1);

  // Another till's newer copy reaches the cloud before this till's push.
  json other = jar;
  other["name"] = "Cloud jar";
  other["last_updated"] =
      models::iso_timestamp(orm::format_timestamp(models::utcnow() + std::chrono::seconds(5)));
  seed("product", json::array({other}));
  PullResult r = cycle();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(till.stored("product", "name", jar["uuid"]).as_text(), "Local jar");
  auto rows = remembered();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, kWaitingForOwnChange);
  EXPECT_EQ(rows[0].tries, 0);

  // Still waiting at the next cycle, when only the remembered row brings it back.
  arrived_an_hour_ago({"product"});
  cycle();
  EXPECT_EQ(till.stored("product", "name", jar["uuid"]).as_text(), "Local jar");

  // The push gave up on the change: the cloud's copy is the store's, and the till takes it.
  session().execute("UPDATE operation_log SET status = 'DEAD_LETTER'");
  session().commit();
  cycle();
  EXPECT_EQ(till.stored("product", "name", jar["uuid"]).as_text(), "Cloud jar");
  EXPECT_TRUE(remembered().empty());
}

// The same till against a cloud whose tables have no arrival stamp (its own stand-in).
class CloudWithoutArrivalStamp : public TillCycles {};

TEST_F(CloudWithoutArrivalStamp, FallsBackToTheLookBackRuleForTheClientsLife) {
  json noon = product("F1", stamp(0, 30));
  seed("product", json::array({noon}));
  seed("stock_movement", json::array({movement(noon["uuid"], 5, stamp(0, 31))}));
  forget("product");
  EXPECT_EQ(cycle().failed, 0);
  EXPECT_DOUBLE_EQ(stock_of(noon), 5.0);
  EXPECT_FALSE(client().arrival_stamp_served("product"));
  EXPECT_EQ(orm::format_timestamp(*cursor("product").first), "2024-05-01 10:30:00.000000+00:00");
  EXPECT_FALSE(arrival("product").first);
  EXPECT_EQ(page_requests("product"), 2);  // the refused one, then the page on last_updated

  // Remembered: the next cycle asks on last_updated at once, and reads back 15 minutes.
  forget("product");
  json within = product("F2", stamp(0, 20));
  seed("product", json::array({within}));
  EXPECT_EQ(pull_all(client(), session(), store, {&product_table()}).pulled, 1);
  EXPECT_EQ(page_requests("product"), 1);
}

}  // namespace
}  // namespace kov::sync::engine::testing
