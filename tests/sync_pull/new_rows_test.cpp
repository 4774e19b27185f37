// A page of rows the till has no copy of is written by one prepared INSERT per row outside the session;
// rows the till holds go through the session. Against the stand-in: a page mixing a row the till holds,
// rows it has not, and a row held back for its own pending change, and a page whose new rows meet a
// unique clash part-way, end with exactly the rows that applying each cloud row on its own writes. A page
// of new rows is written without a savepoint: one whose checkpoint cannot be written, one the database
// ends part-way (its file may grow no more) and one whose answer comes cut short leave no row of it
// behind and the pages before it committed, and the next pull ends with every row once. A row written
// on an earlier page that comes again, changed, is held once.
#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "sync/engine/pull.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

const orm::Table& product_table() { return models::Product::orm_table(); }

// Every column of the products that came from the cloud, by uuid, as stored; but `updated_at`, which
// the cloud rows leave to its default, the time of the insert.
std::map<std::string, std::map<std::string, std::string>> cloud_products(orm::Session& session) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& row : session.execute("SELECT * FROM product WHERE last_synced IS NOT NULL")) {
    std::map<std::string, std::string> values;
    for (const auto& column : product_table().columns())
      if (column.name() != "updated_at") values[column.name()] = row[column.name()].debug_string();
    out[row["uuid"].as_text()] = std::move(values);
  }
  return out;
}

// The rows remembered as not applied, with why.
std::map<std::string, std::string> remembered(orm::Session& session) {
  std::map<std::string, std::string> out;
  for (const auto& row : session.execute("SELECT record_uuid, error FROM pull_failure"))
    out[row.at(0).as_text()] = row.at(1).is_null() ? "" : row.at(1).as_text();
  return out;
}

class NewRowsOfAPage : public PullStandIn {
 protected:
  // What both tills hold before the pull: an older copy of `held`, an older copy of `held_back`
  // changed here since (its outbox row pending), and a product of another store whose sku a cloud row
  // will claim.
  void prepare(TillDatabase& db, const json& held_old, const json& held_back_old) {
    orm::Session& s = db.session();
    apply_one(s, product_table(), held_old, store);
    apply_one(s, product_table(), held_back_old, store);
    // A product of another store that this till still holds: no merge of this store's records
    // reaches it, so the cloud's row of its sku cannot be written.
    auto own = std::make_shared<models::Product>();
    own->store_uuid = db.another_store();
    own->name = "Own";
    own->sku = "CLASH";
    own->cost_price = 1.0;
    own->selling_price = 1.0;
    s.add(own);
    s.commit();
    s.execute("DELETE FROM operation_log");
    s.commit();
    s.expunge(*own);
    auto mine = s.get<models::Product>(orm::Value(held_back_old["uuid"].get<std::string>()));
    ASSERT_TRUE(mine);
    mine->name = "Changed here";
    s.commit();
    ASSERT_EQ(db.count("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING'"), 1);
  }
};

TEST_F(NewRowsOfAPage, WritesWhatApplyingEachRowAloneWrites) {
  const json held_old = product("HELD", stamp(1), {{"name", "Old name"}});
  const json held_back_old = product("BACK", stamp(1), {{"name", "Old name"}});
  json held = held_old, held_back = held_back_old;
  held["name"] = "New name";
  held["last_updated"] = stamp(20);
  held_back["name"] = "Cloud name";
  held_back["last_updated"] = stamp(20);
  // First page: the held row, two new ones and the held-back one, in one upsert (one arrival batch).
  seed("product",
       json::array({held, product("NEW1", stamp(21), {{"expiry_date", "2026-03-01"}}),
                    product("NEW2", stamp(22), {{"active", false}, {"deleted", true}}), held_back}));
  // Second page: new rows, one of which takes the sku of the till's own product.
  seed("product",
       json::array({product("NEW3", stamp(23)), product("CLASH", stamp(24)), product("NEW4", stamp(25))}));

  // The reference: a second till of the same store, branch and device, with the same local state,
  // applying each row the cloud serves on its own (the held-back one left out, as the pull leaves it).
  TillDatabase reference(store, till.settings().get("BRANCH_UUID").value(),
                         till.settings().get("DEVICE_UUID").value());
  prepare(reference, held_old, held_back_old);
  const json served = client().get_arrivals_page("product", std::nullopt, std::nullopt, 100).value();
  ASSERT_EQ(served.size(), 7u);
  int applied = 0, failed = 0;
  {
    orm::Session& s = reference.session();
    for (const auto& row : served) {
      if (row["uuid"] == held_back["uuid"]) continue;
      try {
        apply_one(s, product_table(), row, store);
        ++applied;
      } catch (const std::exception&) {
        ++failed;
      }
    }
  }
  ASSERT_EQ(applied, 5);
  ASSERT_EQ(failed, 1);

  prepare(till, held_old, held_back_old);
  const PullResult r = pull_table(client(), session(), product_table(), store, 4);
  EXPECT_EQ(r.pulled, 5);
  EXPECT_EQ(r.failed, 1);

  const auto pulled = cloud_products(session());
  EXPECT_EQ(pulled, cloud_products(reference.session()));
  EXPECT_EQ(pulled.size(), 5u);  // held and four new
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product"), 7);
  EXPECT_EQ(till.stored("product", "name", held["uuid"]).as_text(), "New name");
  EXPECT_EQ(till.stored("product", "name", held_back["uuid"]).as_text(), "Changed here");
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product WHERE sku = 'CLASH'"), 1);
  // Written as the sync writes: nothing queued but the change of the held-back row.
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM operation_log"), 1);
  // Remembered: the held-back row, waiting for its own change, and the clashing row.
  const auto memory = remembered(session());
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory.count(held_back["uuid"].get<std::string>()), 1u);
}

// A table filled from nothing meets a row it wrote on an earlier page again when the row changed in the
// cloud while the pull ran: the till ends with the row once, as changed, and nothing failed.
TEST_F(NewRowsOfAPage, ARowThatComesAgainWhileTheTableIsFilledIsHeldOnceAsChanged) {
  json rows = json::array();
  for (int i = 0; i < 8; ++i) rows.push_back(product(fmt::format("A{:02}", i), stamp(i)));
  seed("product", rows);
  // The first page as the cloud served it before one of its rows changed, which moves the row last.
  const json first = client().get_arrivals_page("product", std::nullopt, std::nullopt, 4).value();
  ASSERT_EQ(first.size(), 4u);
  json changed = first[1];
  changed["name"] = "Changed in the cloud";
  changed["last_updated"] = stamp(30);
  seed("product", json::array({changed}));
  script("product", json::array({{{"status", 200}, {"body", first}}}));

  const PullResult r = pull_table(client(), session(), product_table(), store, 4);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product"), 8);
  EXPECT_EQ(till.stored("product", "name", changed["uuid"]).as_text(), "Changed in the cloud");
  EXPECT_TRUE(remembered(session()).empty());
  EXPECT_EQ(arrival("product").second.value_or(""), changed["uuid"].get<std::string>());
}

// The rules a new record meets before its insert hold for rows written outside the session too: a
// movement without its stock before and after is refused, and the rows around it are written.
TEST_F(NewRowsOfAPage, RefusesAMovementWithoutItsSnapshots) {
  const json tea = product("TEA", stamp(1));
  seed("product", json::array({tea}));
  auto movement = [&](double quantity, const std::string& at) {
    return cloud::tenant_row(store,
                             {{"product_uuid", tea["uuid"]},
                              {"quantity", quantity},
                              {"movement_type", "restock"},
                              {"previous_stock", 0},
                              {"current_stock", 0}},
                             at);
  };
  seed("stock_movement", json::array({movement(2, stamp(2)), movement(4, stamp(4))}));
  // The cloud keeps no such row, so the page that brings one is scripted: the two as the cloud serves
  // them, the third between them.
  const json served = client().get_arrivals_page("stock_movement", std::nullopt, std::nullopt, 10).value();
  ASSERT_EQ(served.size(), 2u);
  json unsnapped = served[0];
  unsnapped["uuid"] = cloud::new_uuid();
  unsnapped["quantity"] = 5;
  unsnapped["previous_stock"] = nullptr;
  unsnapped["current_stock"] = nullptr;
  script("stock_movement",
         json::array({{{"status", 200}, {"body", json::array({served[0], unsnapped, served[1]})}}}));

  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5).pulled, 1);
  const PullResult r = pull_table(client(), session(), models::StockMovement::orm_table(), store, 5);
  EXPECT_EQ(r.pulled, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM stock_movement"), 2);
  EXPECT_TRUE(till.stored("stock_movement", "uuid", unsnapped["uuid"]).is_null());
  EXPECT_EQ(remembered(session()).count(unsnapped["uuid"].get<std::string>()), 1u);
  EXPECT_DOUBLE_EQ(till.stored("product", "stock", tea["uuid"]).as_real(), 6.0);
}

// The fixture of the two failures below: twelve products the cloud serves in pages of four, every page
// committed on its own, and `after_first_page` run once the first page is written. Their long names
// take a database page or more each.
class ANewPageThatFails : public NewRowsOfAPage {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i)
      rows.push_back(product(fmt::format("F{:02}", i), stamp(i),
                             {{"name", fmt::format("{:02} {}", i, std::string(5000, 'n'))}}));
    seed("product", rows);
    batching.rows = 4;
  }
  // Pulls and expects the pull to fail on its second page: the first page stays committed with its
  // checkpoint, nothing of the second is written. Then the next pull, the fault gone, reads the rest.
  void expect_second_page_undone(const std::function<void()>& after_first_page,
                                 const std::function<void()>& mend) {
    int pages = 0;
    batching.on_page_written = [&] {
      if (++pages == 1) after_first_page();
    };
    EXPECT_ANY_THROW(
        pull_table(client(), session(), product_table(), store, 4, false, kPullLookBack, batching));
    EXPECT_EQ(local_products(), 4);
    EXPECT_EQ(arrival("product").second.value_or(""), arrival_order(rows)[3]);
    mend();
    batching.on_page_written = nullptr;
    const PullResult r =
        pull_table(client(), session(), product_table(), store, 4, false, kPullLookBack, batching);
    EXPECT_EQ(r.pulled, 8);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(local_products(), 12);
    EXPECT_EQ(till.count("SELECT COUNT(DISTINCT uuid) FROM product"), 12);
    EXPECT_EQ(arrival("product").second.value_or(""), arrival_order(rows).back());
  }

  json rows = json::array();
  PullBatching batching;
};

TEST_F(ANewPageThatFails, ForItsCheckpointLeavesNoneOfItsRows) {
  expect_second_page_undone(
      [&] {
        // Only the second page's checkpoint finds more than four products.
        for (const char* event : {"INSERT", "UPDATE"})
          session().execute(
              fmt::format("CREATE TEMP TRIGGER refuse_checkpoint_{0} BEFORE {0} ON sync_meta WHEN "
                          "(SELECT COUNT(*) FROM product) > 4 BEGIN SELECT RAISE(ABORT, "
                          "'checkpoint refused'); END",
                          event));
      },
      [&] {
        session().execute("DROP TRIGGER refuse_checkpoint_INSERT");
        session().execute("DROP TRIGGER refuse_checkpoint_UPDATE");
        session().commit();
      });
}

TEST_F(ANewPageThatFails, WhenTheDatabaseEndsItsTransactionPartWay) {
  // The file may grow by a page or two more: the second page's rows need more, and the database ends
  // the transaction in the middle of that page as it does when the disk is full.
  std::int64_t limit = 0;
  expect_second_page_undone(
      [&] {
        limit = till.count("PRAGMA page_count") + 3;
        session().connection().exec("PRAGMA max_page_count = " + std::to_string(limit));
      },
      [&] { session().connection().exec("PRAGMA max_page_count = 1073741823"); });
  EXPECT_GT(limit, 0);
}

TEST_F(ANewPageThatFails, WhenTheCloudsAnswerIsCutShort) {
  // The second page as the cloud serves it, cut off in the middle of a row on its way.
  const json served = client().get_arrivals_page("product", std::nullopt, std::nullopt, 8).value();
  ASSERT_EQ(served.size(), 8u);
  const std::string second = json(served.begin() + 4, served.end()).dump();
  script("product",
         json::array({{{"status", 0}}, {{"status", 200}, {"body", second.substr(0, second.size() / 2)}}}));
  expect_second_page_undone([] {}, [&] { unscript(); });
}

}  // namespace
}  // namespace kov::sync::engine::testing
