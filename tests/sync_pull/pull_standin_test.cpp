// The pull against the cloud stand-in holding the real tables: keyset pages on the cloud's arrival
// stamp over more rows than a page, checkpoints and forced full pulls, remote wins, rows that fail, the
// window read again behind the checkpoint, and the faults a cloud can show (a page failing part-way, a
// time-out, an answer that is no list).
// Each test works in a store of its own and a till database of its own.
#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include "cloud/support.h"
#include "cloud_client/fakes.h"
#include "models/logs.h"
#include "platform/http/client.h"
#include "support/log_capture.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_progress.h"
#include "sync_pull/standin.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {
namespace {

namespace cloud = kov::cloud::testing;
using nlohmann::json;

const orm::Table& product_table() { return models::Product::orm_table(); }

TEST_F(PullStandIn, PagesThroughMoreRowsThanAPage) {
  // Rows 3 to 7 share one stamp: the till's stamps play no part in the paging.
  json rows = json::array();
  for (int i = 0; i < 12; ++i)
    rows.push_back(product(fmt::format("P{:02}", i), stamp(i >= 3 && i <= 7 ? 3 : i)));
  seed("product", rows);
  forget("product");

  PullResult r = pull_table(client(), session(), product_table(), store, 5);
  EXPECT_EQ(r.pulled, 12);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.conflicts, 0);
  EXPECT_EQ(page_requests("product"), 3);  // 5, 5, 2
  EXPECT_EQ(local_products(), 12);
  EXPECT_EQ(outbox_rows(), 0);  // pulled rows are not queued back
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product WHERE last_synced = last_updated"), 12);

  auto [ts, uuid] = arrival("product");
  ASSERT_TRUE(ts && uuid);
  EXPECT_EQ(*uuid, arrival_order(rows).back());
  EXPECT_FALSE(cursor("product").first);  // the last_updated checkpoint is not this rule's

  // Nothing new: the rows that arrived in the two minutes before the checkpoint are read again and
  // kept as held, and the checkpoint stays.
  forget("product");
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 0);
  EXPECT_EQ(page_requests("product"), 3);
  EXPECT_EQ(*arrival("product").first, *ts);
  // After a quiet spell, one empty page.
  arrived_an_hour_earlier("product");
  forget("product");
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 0);
  EXPECT_EQ(page_requests("product"), 1);

  // A row changed in the cloud later comes alone, even with a stamp older than every other.
  json later = rows[4];
  later["last_updated"] = stamp(30);
  later["name"] = "Renamed";
  seed("product", json::array({later}));
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 1);
  EXPECT_EQ(*arrival("product").second, later["uuid"]);
  EXPECT_EQ(till.stored("product", "name", later["uuid"]).as_text(), "Renamed");
}

TEST_F(PullStandIn, ExactlyOnePageEndsWithAnEmptyPageAndOneMoreWithAShortOne) {
  json rows = json::array();
  for (int i = 0; i < 5; ++i) rows.push_back(product(fmt::format("E{}", i), stamp(i)));
  seed("product", rows);
  forget("product");
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 5);
  EXPECT_EQ(page_requests("product"), 2);

  arrived_an_hour_earlier("product");
  seed("product", json::array({product("E5", stamp(10)), product("E6", stamp(11))}));
  forget("product");
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 2);
  EXPECT_EQ(page_requests("product"), 1);
}

TEST_F(PullStandIn, AnEmptyTableLeavesAVerifiedRowWithoutCheckpoint) {
  EXPECT_EQ(pull_table(client(), session(), models::Supplier::orm_table(), store).pulled, 0);
  auto row = session().query<models::SyncMeta>().where("table_name = 'supplier'").first();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->last_verified_at);
  EXPECT_FALSE(row->checkpoint);
}

TEST_F(PullStandIn, ATableTheTillLacksIsSkippedWithoutARequest) {
  session().execute("DROP TABLE expense");
  session().commit();
  forget("expense");
  PullResult r = pull_table(client(), session(), models::Expense::orm_table(), store);
  EXPECT_EQ(r.pulled + r.failed, 0);
  EXPECT_EQ(page_requests("expense"), 0);
  EXPECT_FALSE(session().query<models::SyncMeta>().where("table_name = 'expense'").first());
}

// A store names its owner, a user of the store: the two rows refer to each other, so whichever table is
// pulled first meets a reference the till cannot resolve yet. A till enrolled into an existing store
// holds the store without its owner and must still end with the owner the cloud holds.
TEST_F(PullStandIn, AStoreAndItsOwnerArriveTogetherThoughEachNamesTheOther) {
  const std::string owner = cloud::new_uuid();
  seed("user", json::array({cloud::tenant_row(store,
                                              {{"uuid", owner},
                                               {"username", "own-" + owner.substr(0, 8)},
                                               {"name", "Ada"},
                                               {"password_hash", "x"},
                                               {"role", "owner"}},
                                              stamp(1))}));
  json row = cloud::store_row(store, stamp(2));
  row["owner_id"] = owner;
  seed("store", json::array({row}));

  const PullResult r = pull_all(client(), session(), store, models::syncable_models());
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM store WHERE uuid = :s AND owner_id = :o",
                       {{"s", store}, {"o", owner}}),
            1);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM user WHERE uuid = :o", {{"o", owner}}), 1);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(PullStandIn, RemoteWinsOverALocalChangeAndAForcedPullReadsEverythingAgain) {
  json rows = json::array({product("R1", stamp(1)), product("R2", stamp(2)), product("R3", stamp(3))});
  seed("product", rows);
  ASSERT_EQ(pull_table(client(), session(), product_table(), store, 2).pulled, 3);

  // A local edit, newer than the cloud's copy, whose outbox row is gone (as after a push the cloud
  // did not keep). A change still waiting for its push is never overwritten (TillCycles).
  auto local = session().get<models::Product>(orm::Value(rows[1]["uuid"].get<std::string>()));
  ASSERT_TRUE(local);
  local->name = "Local name";
  local->cost_price = 9.0;
  session().commit();
  ASSERT_GT(*local->last_updated, *orm::parse_timestamp(stamp(2)));
  session().execute("DELETE FROM operation_log");
  session().commit();

  forget("product");
  PullResult r = pull_table(client(), session(), product_table(), store, 2, /*force_full=*/true);
  EXPECT_EQ(r.pulled, 3);
  EXPECT_EQ(page_requests("product"), 2);
  EXPECT_EQ(till.stored("product", "name", rows[1]["uuid"]).as_text(), "Item R2");
  EXPECT_DOUBLE_EQ(till.stored("product", "cost_price", rows[1]["uuid"]).as_real(), 1.5);
  EXPECT_EQ(till.stored("product", "last_updated", rows[1]["uuid"]).as_text(),
            "2024-05-01 10:00:02.000000+00:00");
  EXPECT_EQ(till.stored("product", "last_synced", rows[1]["uuid"]).as_text(),
            "2024-05-01 10:00:02.000000+00:00");
  EXPECT_EQ(*arrival("product").second, arrival_order(rows).back());
}

TEST_F(PullStandIn, ConvertsTheCloudsValuesIntoTheTillsColumns) {
  seed("category",
       json::array({cloud::tenant_row(store, {{"uuid", cloud::new_uuid()}, {"name", "Drinks"}})}));
  json row = product("C1", stamp(5),
                     {{"expiry_date", "2025-01-31"},
                      {"last_restock_date", "2024-04-30T09:15:00.250000+01:00"},
                      {"active", false},
                      {"missing_quantity", "1.250"},
                      {"min_stock_level", 7},
                      {"description", nullptr},
                      {"vector_clock", {{"till-a", 4}, {"till-b", 2}}}});
  seed("product", json::array({row}));
  // The product's missing quantity is its records' sum, in the cloud and on the till alike.
  seed("missing_stock", json::array({cloud::tenant_row(store, {{"product_uuid", row["uuid"]},
                                                               {"missing_quantity", "1.250"},
                                                               {"remaining_quantity", "1.250"},
                                                               {"status", "missing"},
                                                               {"source_type", "manual"},
                                                               {"shrinkage_category", "manual_adjustment"},
                                                               {"resolution_status", "pending"}},
                                                        stamp(6))}));
  ASSERT_EQ(pull_all(client(), session(), store, models::syncable_models()).failed, 0);

  auto p = session().get<models::Product>(orm::Value(row["uuid"].get<std::string>()));
  ASSERT_TRUE(p);
  EXPECT_EQ(orm::format_date(*p->expiry_date), "2025-01-31");
  EXPECT_EQ(orm::format_timestamp(*p->last_restock_date), "2024-04-30 08:15:00.250000+00:00");
  EXPECT_EQ(p->active, false);
  EXPECT_DOUBLE_EQ(p->missing_quantity, 1.25);
  EXPECT_EQ(p->min_stock_level, 7);
  EXPECT_FALSE(p->description);
  EXPECT_EQ(p->vector_clock.json(), json({{"till-a", 4}, {"till-b", 2}}));
  EXPECT_DOUBLE_EQ(p->stock, 0.0);  // never taken from the cloud
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM category"), 1);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM store WHERE uuid = :s", {{"s", store}}), 1);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(PullStandIn, ARowThatCannotBeAppliedIsCountedLoggedAndPassed) {
  // A local product of another store already holds the sku of the fourth cloud row: that insert breaks
  // a unique key, and no merge of this store's records reaches another store's.
  auto clash = std::make_shared<models::Product>();
  clash->store_uuid = till.another_store();
  clash->name = "Local";
  clash->sku = "F3";
  clash->cost_price = 1.0;
  clash->selling_price = 1.0;
  session().add(clash);
  session().commit();

  json rows = json::array();
  for (int i = 0; i < 6; ++i) rows.push_back(product(fmt::format("F{}", i), stamp(i)));
  seed("product", rows);
  kov::testing::LogCapture logs("sync");
  PullResult r = pull_table(client(), session(), product_table(), store, 5);
  EXPECT_EQ(r.pulled, 5);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(local_products(), 6);  // five pulled and the local one
  EXPECT_TRUE(till.stored("product", "uuid", rows[3]["uuid"]).is_null());
  EXPECT_EQ(*arrival("product").second, arrival_order(rows).back());  // passed, and counted as failed
  bool logged = false;
  for (const auto& line : logs.lines())
    logged |= line.level == spdlog::level::warn &&
              line.text.find(rows[3]["uuid"].get<std::string>()) != std::string::npos &&
              line.text.find("product") != std::string::npos;
  EXPECT_TRUE(logged);
  // A forced full pull tries it again once the clash is gone.
  session().execute("DELETE FROM product WHERE uuid = :u", {{"u", clash->uuid}});
  session().commit();
  PullResult again = pull_table(client(), session(), product_table(), store, 5, true);
  EXPECT_EQ(again.failed, 0);
  EXPECT_FALSE(till.stored("product", "uuid", rows[3]["uuid"]).is_null());
}

TEST_F(PullStandIn, APageThatFailsKeepsTheCheckpointAtTheLastCommittedPage) {
  json rows = json::array();
  for (int i = 0; i < 12; ++i) rows.push_back(product(fmt::format("X{:02}", i), stamp(i)));
  seed("product", rows);
  // The first two pages pass, then every attempt at the third fails.
  json answers = json::array({{{"status", 0}}, {{"status", 0}}});
  for (int i = 0; i < 20; ++i) answers.push_back({{"status", 503}});  // more than the client's 16 attempts
  script("product", answers);
  session().info()[models::kIsSyncOperation] = false;
  EXPECT_THROW(pull_table(client(), session(), product_table(), store, 5), cloud_client::CloudError);
  EXPECT_EQ(std::any_cast<bool>(session().info()[models::kIsSyncOperation]), false);
  EXPECT_EQ(local_products(), 10);
  EXPECT_EQ(*arrival("product").second, arrival_order(rows)[9]);

  // The next pull resumes after the last committed page.
  unscript();
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 2);
  EXPECT_EQ(local_products(), 12);
}

TEST_F(PullStandIn, ACloudThatTimesOutOrAnswersNoListMovesNothing) {
  seed("product", json::array({product("T1", stamp(1)), product("T2", stamp(2))}));
  script("product", json::array({{{"status", 200}, {"body", {{"rows", json::array()}}}}}));
  try {
    pull_table(client(), session(), product_table(), store);
    ADD_FAILURE() << "an answer that is no list must fail the pull";
  } catch (const cloud_client::APIClientError& e) {
    EXPECT_STREQ(e.what(), "Unexpected pull response for product");
  }
  EXPECT_EQ(local_products(), 0);
  EXPECT_FALSE(cursor("product").first);

  json silent = json::array();
  for (int i = 0; i < 20; ++i) silent.push_back({{"delay_ms", 500}});
  script("product", silent);
  EXPECT_THROW(pull_table(client(), session(), product_table(), store), cloud_client::APIConnectionError);
  EXPECT_EQ(local_products(), 0);
  EXPECT_FALSE(cursor("product").first);
  EXPECT_FALSE(session().info().contains(models::kIsSyncOperation));
}

// A long page is read row by row, in pieces on several threads: a row whose text does not read
// refuses the page as a whole list that does not read is refused, wherever the row lies.
TEST_F(PullStandIn, ALongPageWithARowThatDoesNotReadMovesNothing) {
  for (const int broken : {0, 999}) {
    SCOPED_TRACE(broken);
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) body += ",";
      body += i == broken ? std::string(R"({"uuid": tru})") : product(fmt::format("B{:04}", i), stamp(1)).dump();
    }
    // Sent as it stands: a long answer the stand-in compressed would take it longer than the test
    // client waits for a first byte.
    script("product", json::array({{{"status", 200}, {"body", body + "]"}, {"content_type", "application/octet-stream"}}}));
    try {
      pull_table(client(), session(), product_table(), store, 1000);
      ADD_FAILURE() << "a row that does not read must fail the pull";
    } catch (const cloud_client::APIClientError& e) {
      EXPECT_STREQ(e.what(), "Unexpected pull response for product");
    }
    EXPECT_EQ(local_products(), 0);
    EXPECT_FALSE(arrival("product").first);
  }
}

TEST_F(PullStandIn, APageWhoseLastRowHasNoReadableStampIsRolledBackWhole) {
  json good = product("G1", stamp(1), {{"arrived_at", stamp(1)}});
  json bad = product("G2", stamp(2), {{"arrived_at", "not a time"}});
  script("product", json::array({{{"status", 200}, {"body", json::array({good, "not a row", bad})}}}));
  EXPECT_THROW(pull_table(client(), session(), product_table(), store), std::invalid_argument);
  EXPECT_EQ(local_products(), 0);  // the row applied before the failure is not kept without its checkpoint
  EXPECT_FALSE(arrival("product").first);
  EXPECT_FALSE(session().info().contains(models::kIsSyncOperation));
}

TEST_F(PullStandIn, ReadsAgainWhatArrivedJustBeforeTheCheckpointAndKeepsTheCopiesItHolds) {
  json early = product("L1", stamp(10)), newest = product("L3", stamp(30));
  seed("product", json::array({early, newest}));
  ASSERT_EQ(pull_table(client(), session(), product_table(), store).pulled, 2);

  // Another till stamped L2 before both and pushed it after this till had read them: it arrives now.
  json late = product("L2", stamp(20));
  seed("product", json::array({late}));
  EXPECT_EQ(pull_table(client(), session(), product_table(), store).pulled, 1);  // L1, L3 held already
  EXPECT_EQ(till.stored("product", "name", late["uuid"]).as_text(), "Item L2");
  const auto reached = arrival("product");
  EXPECT_EQ(*reached.second, late["uuid"]);

  // Rows read again behind the checkpoint never move it back.
  EXPECT_EQ(pull_table(client(), session(), product_table(), store).pulled, 0);
  EXPECT_EQ(arrival("product"), reached);

  // A local copy newer than the one read again stays (its change has left the outbox).
  auto local = session().get<models::Product>(orm::Value(early["uuid"].get<std::string>()));
  ASSERT_TRUE(local);
  local->name = "Local name";
  session().commit();
  session().execute("DELETE FROM operation_log");
  session().commit();
  EXPECT_EQ(pull_table(client(), session(), product_table(), store).pulled, 0);
  EXPECT_EQ(till.stored("product", "name", early["uuid"]).as_text(), "Local name");

  // Past the checkpoint the cloud's copy wins, whatever its stamp.
  json renamed = early;
  renamed["name"] = "Cloud name";
  renamed["last_updated"] = stamp(40);
  seed("product", json::array({renamed}));
  EXPECT_EQ(pull_table(client(), session(), product_table(), store).pulled, 1);
  EXPECT_EQ(till.stored("product", "name", early["uuid"]).as_text(), "Cloud name");
}

TEST_F(PullStandIn, PullAllGoesThroughEveryTableAndStopsAtTheFirstThatFails) {
  json products = json::array();
  for (int i = 0; i < 1001; ++i)
    products.push_back(
        product(fmt::format("A{:04}", i), fmt::format("2024-05-01T{:02}:{:02}:{:02}+00:00", 10 + i / 3600,
                                                      i / 60 % 60, i % 60)));
  seed("product", products);
  seed("customer", json::array({cloud::tenant_row(store, {{"name", "Ada"}, {"phone", "0800 000 001"}})}));
  forget("product");
  PullResult r = pull_all(client(), session(), store, models::syncable_models());
  EXPECT_EQ(r.failed, 0);
  // the store, its enrolled till, 1,001 products, one customer
  EXPECT_EQ(r.pulled, 1 + 1 + 1001 + 1);
  EXPECT_EQ(page_requests("product"), 2);  // 1,000 then 1
  // What the loading page shows once the pull is over: every table read, every row received.
  EXPECT_EQ(pull_progress().to_json(store),
            (json{{"running", false}, {"failed", false}, {"tables_done", 27}, {"tables_total", 27},
                  {"rows", 1 + 1 + 1001 + 1}, {"table", ""}}));
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM sync_meta WHERE store_uuid = :s AND table_name NOT LIKE 'arrival:%'",
                       {{"s", store}}),
            27);

  // A failing table ends the pull: the tables before it stay committed, those after it are not read.
  seed("supplier", json::array({cloud::tenant_row(store, {{"name", "Acme"}}, stamp(40))}));
  seed("expense_category",
       json::array({cloud::tenant_row(store, {{"name", "Rent"}, {"color", "#336699"}}, stamp(40))}));
  script("customer", json::array({{{"status", 400}, {"body", {{"message", "refused"}}}}}));
  EXPECT_THROW(pull_all(client(), session(), store, models::syncable_models()), cloud_client::APIClientError);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM supplier"), 1);          // before customer
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM expense_category"), 0);  // after it
  // The pull reports its end as failed, at the table it stopped in.
  const PullProgress stopped = pull_progress();
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(stopped.failed);
  int customer_at = 0;
  while (models::syncable_models().at(customer_at)->name() != "customer") ++customer_at;
  EXPECT_EQ(stopped.tables_done, customer_at);
}

}  // namespace
}  // namespace kov::sync::engine::testing
