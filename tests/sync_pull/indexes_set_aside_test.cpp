// A table the pull fills from nothing, page after page, is written without the indexes only reads use,
// and ends with every index it had, as it had it: after a pull that ends, one that fails part-way, and
// (the next pull making them) one whose indexes could not be made again. Unique indexes and the one the
// stock refresh reads by stay throughout; a table holding rows, or a single short page, keeps them all.
// Every index a pull may set aside is one the start-up makes again, so a till that stops while they are
// away has them back when it starts.
#include "sync/engine/indexes_set_aside.h"

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "migrations/read_indexes.h"
#include "models/catalogue.h"
#include "models/registry.h"
#include "models/stock_sales.h"
#include "services/transaction.h"
#include "sync/engine/pull.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

const orm::Table& product_table() { return models::Product::orm_table(); }

// Every named index of a table, name to its SQL.
std::map<std::string, std::string> indexes_of(orm::Session& session, const std::string& table) {
  std::map<std::string, std::string> out;
  for (const auto& r : session.execute(
           "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = :t AND sql IS NOT NULL",
           {{"t", table}}))
    out[r.at(0).as_text()] = r.at(1).as_text();
  return out;
}

std::set<std::string> names_of(const std::vector<StoredIndex>& indexes) {
  std::set<std::string> out;
  for (const auto& i : indexes) out.insert(i.name);
  return out;
}

// One commit per hundred rows, never by time.
PullBatching every_hundred() {
  PullBatching b;
  b.rows = 100;
  b.open_for = std::chrono::hours(1);
  return b;
}

class IndexesSetAside : public PullStandIn {
 protected:
  void seed_products(int n) {
    json rows = json::array();
    for (int i = 0; i < n; ++i) {
      rows.push_back(product(fmt::format("X{:04}", i), stamp(i % 60, i / 60)));
      if (rows.size() == 500 || i + 1 == n) {
        seed("product", rows);
        rows = json::array();
      }
    }
  }
  // The product indexes present as each page is written, before its commit.
  PullBatching watching(std::vector<std::map<std::string, std::string>>& seen) {
    PullBatching b = every_hundred();
    b.on_page_written = [this, &seen] { seen.push_back(indexes_of(session(), "product")); };
    return b;
  }
};

TEST_F(IndexesSetAside, AFirstPullFillsATableWithoutThemAndEndsWithEveryIndexAsItWas) {
  seed_products(13);
  const auto before = indexes_of(session(), "product");
  const std::set<std::string> aside = names_of(indexes_to_set_aside(session().connection(), product_table()));
  ASSERT_TRUE(aside.count("ix_product_uuid"));
  ASSERT_TRUE(aside.count("idx_product_store_lastupdated"));
  ASSERT_FALSE(aside.count("ix_product_sku")) << "unique: it keeps two products from one sku";

  std::vector<std::map<std::string, std::string>> seen;
  const PullResult r = pull_table(client(), session(), product_table(), store, 5, false, {}, watching(seen));
  EXPECT_EQ(r.pulled, 13);
  EXPECT_EQ(r.failed, 0);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& present : seen) {
    for (const auto& name : aside) EXPECT_FALSE(present.count(name)) << name;
    EXPECT_TRUE(present.count("ix_product_sku"));
    EXPECT_TRUE(present.count("ix_product_barcode"));
  }
  EXPECT_EQ(indexes_of(session(), "product"), before);
  // Made where another connection reads them, and the rows are found through them.
  EXPECT_EQ(indexes_of(*till.open_session(), "product"), before);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product INDEXED BY ix_product_uuid WHERE uuid > ''"), 13);
}

// A table that holds rows, and a first page that is the table's only one, keep every index.
class IndexesKept : public IndexesSetAside {
 protected:
  void expect_kept(int cloud_rows) {
    const auto before = indexes_of(session(), "product");
    std::vector<std::map<std::string, std::string>> seen;
    const PullResult r =
        pull_table(client(), session(), product_table(), store, 5, false, {}, watching(seen));
    EXPECT_EQ(r.pulled, cloud_rows);
    ASSERT_FALSE(seen.empty());
    for (const auto& present : seen) EXPECT_EQ(present, before);
    EXPECT_EQ(indexes_of(session(), "product"), before);
  }
};

TEST_F(IndexesKept, ByATableHoldingARow) {
  apply_one(session(), product_table(), product("HELD", stamp(59, 1)), store);
  seed_products(13);
  expect_kept(13);
}

TEST_F(IndexesKept, ByASingleShortPage) {
  seed_products(3);
  expect_kept(3);
}

TEST_F(IndexesSetAside, APullThatFailsPartWayHasThemBackAndKeepsItsWholePages) {
  seed_products(13);
  const auto before = indexes_of(session(), "product");
  // The third page never comes: more failures than the client tries.
  json answers = json::array({{{"status", 0}}, {{"status", 0}}});
  for (int i = 0; i < 20; ++i) answers.push_back({{"status", 503}});
  script("product", answers);
  EXPECT_ANY_THROW(pull_table(client(), session(), product_table(), store, 5, false, {}, every_hundred()));
  EXPECT_EQ(indexes_of(*till.open_session(), "product"), before);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product WHERE last_synced IS NOT NULL"), 10);
  unscript();
  EXPECT_EQ(pull_table(client(), session(), product_table(), store, 5, false, {}, every_hundred()).pulled, 3);
  EXPECT_EQ(indexes_of(session(), "product"), before);
}

// A whole pull of a table bigger than its first page: the log is copied beside the writing meanwhile,
// and the connection ends with its own checkpoint interval and every index back.
TEST_F(IndexesSetAside, AWholePullEndsWithTheConnectionAsItWas) {
  seed_products(kPullAllPageSize + 1);
  const auto before = indexes_of(session(), "product");
  const std::int64_t interval = session().execute("PRAGMA wal_autocheckpoint").at(0).at(0).as_integer();
  const PullResult r = pull_all(client(), session(), store, {&product_table()}, true);
  EXPECT_EQ(r.pulled, kPullAllPageSize + 1);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(session().execute("PRAGMA wal_autocheckpoint").at(0).at(0).as_integer(), interval);
  EXPECT_EQ(indexes_of(*till.open_session(), "product"), before);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product WHERE last_synced IS NOT NULL"), kPullAllPageSize + 1);
}

// Indexes set aside that could not be made again (the file full at the table's end) are made by the
// next pull, before it reads anything.
TEST_F(IndexesSetAside, OnesNotMadeAgainAreMadeByTheNextPull) {
  const auto before = indexes_of(session(), "product");
  {
    services::WriteTurn turn(session());
    ASSERT_GT(set_indexes_aside(session().connection(), product_table()), 0u);
    turn.commit();
  }
  ASSERT_NE(indexes_of(*till.open_session(), "product"), before);
  // The file may grow no more (what a full disk does to the writes): making them again fails, and they
  // stay away. The space the dropped ones left is given back first, or they would fit in it.
  session().commit();
  orm::Connection& file = session().connection();
  file.exec("VACUUM");
  file.exec("PRAGMA max_page_count = " +
            std::to_string(file.query("PRAGMA page_count").at(0).at(0).as_integer()));
  make_indexes_again(session());
  EXPECT_NE(indexes_of(*till.open_session(), "product"), before);
  file.exec("PRAGMA max_page_count = 1073741823");

  const PullResult r = pull_all(client(), session(), store, {&product_table()});
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(indexes_of(*till.open_session(), "product"), before);
}

// A till that stops while a pull has indexes set aside starts with them back: each one any table may
// lose is one the start-up's create-all or its read indexes make.
TEST_F(IndexesSetAside, EveryOneASetAsideCanTakeIsMadeByTheStartUp) {
  auto log = std::make_shared<spdlog::logger>("start-up", std::make_shared<spdlog::sinks::null_sink_mt>());
  migrations::create_read_indexes(session().connection(), *log);
  session().commit();
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const orm::Table* model : models::syncable_models())
    before[model->name()] = indexes_of(session(), model->name());
  ASSERT_TRUE(before["sale_item"].count("read_sale_item_sale_uuid"));

  // The stock refresh reads a product's movements by its index: that one stays.
  const auto movement_aside =
      names_of(indexes_to_set_aside(session().connection(), models::StockMovement::orm_table()));
  EXPECT_FALSE(movement_aside.count("read_stock_movement_product_created"));
  EXPECT_TRUE(movement_aside.count("ix_stock_movement_uuid"));

  std::size_t dropped = 0;
  {
    services::WriteTurn turn(session());
    for (const orm::Table* model : models::syncable_models())
      dropped += set_indexes_aside(session().connection(), *model);
    turn.commit();
  }
  ASSERT_GT(dropped, 0u);

  // The start-up, on another connection, as after a restart.
  {
    const std::unique_ptr<orm::Session> restarted = till.open_session();
    models::create_all(*restarted);
    restarted->commit();
    migrations::create_read_indexes(restarted->connection(), *log);
    restarted->commit();
    for (const orm::Table* model : models::syncable_models())
      EXPECT_EQ(indexes_of(*restarted, model->name()), before[model->name()]) << model->name();
  }
  // Nothing is left for a pull of this process to make (they exist), and it makes nothing twice.
  make_indexes_again(session());
  for (const orm::Table* model : models::syncable_models())
    EXPECT_EQ(indexes_of(session(), model->name()), before[model->name()]) << model->name();
}

// A read that names its index (INDEXED BY) fails while the index is away: no index the till's source
// reads so may be set aside.
TEST_F(IndexesSetAside, NoneIsOneAReadNames) {
  auto log = std::make_shared<spdlog::logger>("start-up", std::make_shared<spdlog::sinks::null_sink_mt>());
  migrations::create_read_indexes(session().connection(), *log);
  session().commit();
  std::set<std::string> aside;
  for (const orm::Table* model : models::syncable_models())
    for (const auto& index : indexes_to_set_aside(session().connection(), *model)) aside.insert(index.name);
  ASSERT_FALSE(aside.empty());

  const char* source = std::getenv("KOV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // The name may follow in the next string literal of a statement split over lines.
  const std::regex named(R"(INDEXED BY[\s"]*(\w+))");
  std::set<std::string> named_by_reads;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(source) / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
      named_by_reads.insert((*it)[1].str());
  }
  ASSERT_TRUE(named_by_reads.count("ix_sale_sale_date"));
  ASSERT_TRUE(named_by_reads.count("read_stock_movement_created"));
  for (const auto& name : named_by_reads) EXPECT_FALSE(aside.count(name)) << name;
}

}  // namespace
}  // namespace kov::sync::engine::testing
