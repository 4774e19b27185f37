// The pull writing several pages per transaction, against the stand-in with the real tables: a page
// that fails inside an open transaction keeps the pages before it, and a till that dies between two
// commits restarts from its last committed checkpoint and ends with what a clean pull gives.
#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "config/utils.h"
#include "models/catalogue.h"
#include "models/registry.h"
#include "models/stock_sales.h"
#include "support/temp_dir.h"
#include "sync/engine/pull.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

const orm::Table& product_table() { return models::Product::orm_table(); }
const orm::Table& movement_table() { return models::StockMovement::orm_table(); }

// One commit per `rows` rows written, never by time.
PullBatching every(std::int64_t rows) {
  PullBatching b;
  b.rows = rows;
  b.open_for = std::chrono::hours(1);
  return b;
}

// How the third of three pages of five rows fails, while the first two wait uncommitted.
enum class ThirdPage { kRowClashes, kNeverComes, kRefusedWhole };

class PageFailingInOpenTransaction : public PullStandIn, public ::testing::WithParamInterface<ThirdPage> {};

TEST_P(PageFailingInOpenTransaction, KeepsThePagesBeforeItWithTheirCheckpoint) {
  json rows = json::array();
  for (int i = 0; i < 13; ++i) rows.push_back(product(fmt::format("B{:02}", i), stamp(i)));
  seed("product", rows);
  const std::vector<std::string> order = arrival_order(rows);
  auto uuid_at = [&](std::size_t i) { return order.at(i); };
  // The row the cloud sends eleventh, as the cloud holds it.
  json eleventh;
  for (const auto& r : rows)
    if (r["uuid"] == uuid_at(10)) eleventh = r;

  switch (GetParam()) {
    case ThirdPage::kRowClashes: {
      // A product of another store holds the sku: no merge of this store's records reaches it.
      auto clash = std::make_shared<models::Product>();
      clash->store_uuid = till.another_store();
      clash->name = "Local";
      clash->sku = eleventh["sku"].get<std::string>();
      clash->cost_price = 1.0;
      clash->selling_price = 1.0;
      session().add(clash);
      session().commit();
      session().execute("DELETE FROM operation_log");
      session().commit();
      break;
    }
    case ThirdPage::kNeverComes: {
      json answers = json::array({{{"status", 0}}, {{"status", 0}}});
      for (int i = 0; i < 20; ++i) answers.push_back({{"status", 503}});  // more than the client tries
      script("product", answers);
      break;
    }
    case ThirdPage::kRefusedWhole: {
      json broken = eleventh;
      broken["arrived_at"] = "not a time";
      script("product", json::array({{{"status", 0}},
                                     {{"status", 0}},
                                     {{"status", 200}, {"body", json::array({eleventh, broken})}}}));
      break;
    }
  }

  // All three pages in one transaction.
  auto pull = [&] {
    return pull_table(client(), session(), product_table(), store, 5, false, {}, every(100));
  };
  if (GetParam() == ThirdPage::kRowClashes) {
    const PullResult r = pull();
    EXPECT_EQ(r.pulled, 12);
    EXPECT_EQ(r.failed, 1);
    const std::unique_ptr<orm::Session> other = till.open_session();
    std::set<std::string> held;
    for (const auto& r : other->execute("SELECT uuid FROM product WHERE last_synced IS NOT NULL"))
      held.insert(r.at(0).as_text());
    std::set<std::string> all_but_the_clash(order.begin(), order.end());
    all_but_the_clash.erase(uuid_at(10));
    EXPECT_EQ(held, all_but_the_clash);
    EXPECT_EQ(models::SyncMeta::get_cursor(*other, store, arrival_checkpoint_key("product")).second,
              uuid_at(12));
    return;
  }
  EXPECT_ANY_THROW(pull());
  // Committed, as another connection sees it: the two whole pages and the checkpoint of the second.
  {
    const std::unique_ptr<orm::Session> other = till.open_session();
    std::set<std::string> held;
    for (const auto& r : other->execute("SELECT uuid FROM product")) held.insert(r.at(0).as_text());
    EXPECT_EQ(held, std::set<std::string>(order.begin(), order.begin() + 10));
    EXPECT_EQ(models::SyncMeta::get_cursor(*other, store, arrival_checkpoint_key("product")).second,
              uuid_at(9));
  }
  // The next pull goes on from there.
  unscript();
  EXPECT_EQ(pull().pulled, 3);
  EXPECT_EQ(local_products(), 13);
}

INSTANTIATE_TEST_SUITE_P(Pull, PageFailingInOpenTransaction,
                         ::testing::Values(ThirdPage::kRowClashes, ThirdPage::kNeverComes,
                                           ThirdPage::kRefusedWhole),
                         [](const ::testing::TestParamInfo<ThirdPage>& info) {
                           switch (info.param) {
                             case ThirdPage::kRowClashes:
                               return "ARowClashes";
                             case ThirdPage::kNeverComes:
                               return "ThePageNeverComes";
                             default:
                               return "ThePageIsRefusedWhole";
                           }
                         });

// The third page gets no answer in time and is asked for again: meanwhile the pages before it are
// committed once the time bound passes, so the till's own writes do not wait on the cloud.
TEST_F(PullStandIn, ACloudSlowToAnswerDoesNotKeepPagesUncommitted) {
  json rows = json::array();
  for (int i = 0; i < 13; ++i) rows.push_back(product(fmt::format("S{:02}", i), stamp(i)));
  seed("product", rows);
  // Three tries of the third page time out (150 ms each) before the fourth is answered.
  script(
      "product",
      json::array(
          {{{"status", 0}}, {{"status", 0}}, {{"delay_ms", 500}}, {{"delay_ms", 500}}, {{"delay_ms", 500}}}));
  // However slowly the till writes, the third page cannot come before the first two are durable: its
  // first try is held back until another connection sees them (or, should the pull keep them open while
  // it waits, for ten seconds, and the pages are found uncommitted).
  std::atomic<int> product_reads = 0;
  before_send = [&](const http::Request& request) {
    if (request.url.find("/rest/v1/product?") == std::string::npos || ++product_reads != 3) return;
    const std::unique_ptr<orm::Session> other = till.open_session();
    const auto committed = [&] {
      const std::int64_t n = other->execute("SELECT COUNT(*) FROM product").at(0).at(0).as_integer();
      other->rollback();  // the next look reads afresh
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (committed() < 10 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  PullBatching batching = every(100);
  batching.open_for = std::chrono::milliseconds(300);
  std::vector<std::int64_t> committed_at_page;
  batching.on_page_written = [&] {
    committed_at_page.push_back(
        till.open_session()->execute("SELECT COUNT(*) FROM product").at(0).at(0).as_integer());
  };
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5, false, {}, batching).pulled, 13);
  ASSERT_EQ(committed_at_page.size(), 3u);
  EXPECT_EQ(committed_at_page[2], 10);  // while the third page was written, the first two were durable
  EXPECT_EQ(local_products(), 13);
}

class TillDyingBetweenCommits : public PullStandIn {
 protected:
  json movement(const std::string& product, double quantity, const std::string& last_updated) {
    return cloud::tenant_row(store,
                             {{"product_uuid", product},
                              {"quantity", quantity},
                              {"movement_type", quantity >= 0 ? "restock" : "sale"},
                              {"previous_stock", 0},
                              {"current_stock", 0},
                              {"device_uuid", "till-b"}},
                             last_updated);
  }
  // What the till shows of the store's products: name and sellable stock by uuid.
  std::map<std::string, std::pair<std::string, double>> shown(orm::Session& s) {
    std::map<std::string, std::pair<std::string, double>> out;
    for (const auto& r :
         s.execute("SELECT uuid, name, stock FROM product WHERE store_uuid = :s", {{"s", store}}))
      out[r.at(0).as_text()] = {r.at(1).as_text(), r.at(2).as_real()};
    return out;
  }
  static std::int64_t count(orm::Session& s, const std::string& sql) {
    return s.execute(sql).at(0).at(0).as_integer();
  }
};

// The database files as a crash leaves them at this moment: the committed transactions are in the
// file and its log, the open one is not (its frames, if any were written, carry no commit).
void copy_as_a_crash_leaves_it(const std::string& from_db, const std::string& to_dir) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(fs::path(from_db).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pos.db", 0) != 0 || (name.size() >= 4 && name.substr(name.size() - 4) == "-shm"))
      continue;
    fs::copy_file(entry.path(), fs::path(to_dir) / name);
  }
}

TEST_F(TillDyingBetweenCommits, RestartsFromTheCommittedCheckpointAndEndsAsACleanPull) {
  json products = json::array();
  for (int i = 0; i < 6; ++i) products.push_back(product(fmt::format("D{}", i), stamp(i)));
  seed("product", products);
  // Fourteen movements over the six products, four to a page: pages of 4, 4, 4 and 2.
  json moves = json::array();
  for (int i = 0; i < 14; ++i)
    moves.push_back(movement(products[i % 6]["uuid"], i % 5 == 4 ? -1.5 : 2.0 + i, stamp(10 + i)));
  seed("stock_movement", moves);
  ASSERT_EQ(pull_table(client(), session(), product_table(), store).failed, 0);

  // The till commits every eight rows; it dies once the third page is written but not committed.
  kov::testing::TempDir crashed;
  PullBatching batching = every(8);
  int pages = 0;
  batching.on_page_written = [&] {
    if (++pages == 3) copy_as_a_crash_leaves_it(till.path(), crashed.str());
  };
  const PullResult clean = pull_table(client(), session(), movement_table(), store, 4, false, {}, batching);
  ASSERT_EQ(clean.pulled, 14);
  ASSERT_EQ(pages, 4);
  const auto clean_shown = shown(session());

  orm::Session restarted(config::create_encrypted_connection(crashed / "pos.db"), models::make_events());
  // What survived: the two committed pages, their checkpoint, and stock that matches those movements.
  EXPECT_EQ(count(restarted, "SELECT COUNT(*) FROM stock_movement"), 8);
  const std::vector<std::string> order = arrival_order(moves);
  EXPECT_EQ(models::SyncMeta::get_cursor(restarted, store, arrival_checkpoint_key("stock_movement")).second,
            order.at(7));
  std::map<std::string, double> ledger;
  for (const auto& m : moves)
    if (m["uuid"].get<std::string>() <= order.at(7))
      ledger[m["product_uuid"].get<std::string>()] += m["quantity"].get<double>();
  for (const auto& [uuid, what] : shown(restarted))
    EXPECT_DOUBLE_EQ(what.second, std::max(0.0, ledger[uuid])) << uuid;

  // The restarted pull reads on from there, and the till shows what the clean one shows.
  const PullResult resumed = pull_table(client(), restarted, movement_table(), store, 4, false, {}, every(8));
  EXPECT_EQ(resumed.failed, 0);
  EXPECT_EQ(resumed.pulled, 6);
  EXPECT_EQ(count(restarted, "SELECT COUNT(*) FROM stock_movement"), 14);
  EXPECT_EQ(shown(restarted), clean_shown);
  EXPECT_EQ(count(restarted, "SELECT COUNT(*) FROM operation_log"), 0);
  EXPECT_EQ(count(restarted, "SELECT COUNT(*) FROM missing_stock"), 0);
}

}  // namespace
}  // namespace kov::sync::engine::testing
