// Resolving missing stock and the missing-stock figures, called without a server.
#include "services/stock/missing.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "services/stock/ledger.h"
#include "stock_operation_test.h"

namespace kov::testing {
namespace {

namespace stock = services::stock;
using Json = nlohmann::json;
using services::RefusalKind;

// Checks the life of a missing-stock record and the figures drawn from such records. A test seeds
// products with stocked() and records with missing_record(), settles part or all of a record
// through resolve_missing_stock(), and then reads the register or the history, whose sums depend
// on what was found, written off or left pending. Stored state is read through separate sessions,
// so it shows what was committed. The last test needs no database, as it feeds numbers straight
// into the health calculation.
class MissingOperation : public StockOperationTest {
 protected:
  std::shared_ptr<models::MissingStock> stored_record(const std::string& uuid) {
    auto s = open_session();
    return s->get<models::MissingStock>(orm::Value(uuid));
  }
  // The quantities are optional so that a test can pass a missing number, which the operation must
  // refuse. The last member stays unset here; the second resolution below fills it.
  stock::Resolution resolution(const std::string& uuid, std::optional<double> found,
                               std::optional<double> written_off) {
    return stock::Resolution{uuid, found, written_off, std::nullopt};
  }
};

TEST_F(MissingOperation, FoundStockReturnsThroughTheLedgerAndTheRestIsWrittenOff) {
  const std::string rice = stocked("Rice", 5);
  const std::string uuid = missing_record(rice, 10, actor());
  // Finding 4 of the 10 missing raises the stock from 5 to 9 and leaves 6 outstanding, both on the
  // record and in the product's own missing quantity.
  auto first = stock::resolve_missing_stock(session(), actor(), resolution(uuid, 4, 0));
  ASSERT_TRUE(first) << first.refusal().message;
  EXPECT_EQ(first->product_name, "Rice");
  EXPECT_DOUBLE_EQ(first->remaining, 6);
  EXPECT_DOUBLE_EQ(product(rice)->stock, 9);
  EXPECT_DOUBLE_EQ(product(rice)->missing_quantity, 6);
  // Seeding the product and the record wrote no movement, so the single entry comes from the found
  // stock and points back to the record.
  const auto ms = movements(rice);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]->movement_type, "missing_found");
  EXPECT_EQ(ms[0]->reference_uuid, std::optional<std::string>(uuid));
  EXPECT_EQ(ms[0]->branch_uuid, std::optional<std::string>(kBranch));
  EXPECT_EQ(ms[0]->notes, std::optional<std::string>("Missing stock found: 4 Piece"));
  EXPECT_EQ(stored_record(uuid)->resolution_status, "partial");

  // Writing off the last 6 brings the remainder to 0, which turns the record from partial to
  // complete and sets who resolved it.
  auto second = stock::resolve_missing_stock(session(), actor(), stock::Resolution{uuid, 0, 6, "shelf"});
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->remaining, 0);
  EXPECT_EQ(movements(rice).size(), 1u);  // a write-off moves no stock
  const auto done = stored_record(uuid);
  EXPECT_EQ(done->resolution_status, "complete");
  EXPECT_EQ(done->resolved_by, std::optional<std::string>(kActorUser));
  EXPECT_DOUBLE_EQ(product(rice)->missing_quantity, 0);

  // Once complete, a record takes no more resolutions; accepting this one would add stock for a
  // loss that is already settled.
  const auto third = stock::resolve_missing_stock(session(), actor(), resolution(uuid, 1, 0));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(third.refusal().message, "This missing stock record is already fully resolved.");
}

TEST_F(MissingOperation, RefusalsChangeNothing) {
  const std::string rice = stocked("Rice", 5);
  const std::string uuid = missing_record(rice, 10, actor());
  // Same user, different store. The answer must match the one for an unknown record, so it does
  // not reveal that the record exists elsewhere.
  auto other_store = actor();
  other_store.store_uuid = kOtherStore;
  // Two cases sit at the limits: 0.0005 is too small to count as a quantity, and 6 + 4.5 = 10.5 is
  // more than the 10 that remain, although each part alone would fit.
  const struct {
    services::Actor who;
    stock::Resolution input;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {actor(), resolution("no-such-record", 1, 0), RefusalKind::not_found,
       "Missing stock record not found."},
      {other_store, resolution(uuid, 1, 0), RefusalKind::not_found, "Missing stock record not found."},
      {actor(), resolution(uuid, std::nullopt, 0), RefusalKind::invalid, "Found quantity must be a number."},
      {actor(), resolution(uuid, 1, std::nullopt), RefusalKind::invalid,
       "Written-off quantity must be a number."},
      {actor(), resolution(uuid, 0, 0.0005), RefusalKind::invalid,
       "Enter at least some quantity to resolve."},
      {actor(), resolution(uuid, 6, 4.5), RefusalKind::invalid,
       "Resolution total (10.5) exceeds remaining quantity (10)."},
  };
  for (const auto& c : cases) {
    const auto out = stock::resolve_missing_stock(session(), c.who, c.input);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.refusal().kind, c.kind) << c.message;
    EXPECT_EQ(out.refusal().message, c.message);
  }
  // All cases but the first aim at this one record, so a partial write by any of them would show
  // in its stock, ledger or remaining quantity.
  EXPECT_DOUBLE_EQ(product(rice)->stock, 5);
  EXPECT_TRUE(movements(rice).empty());
  EXPECT_DOUBLE_EQ(*stored_record(uuid)->remaining_quantity, 10);
}

TEST_F(MissingOperation, RegisterFiltersTheListButNotTheOverview) {
  // The third argument is the unit cost, from which the money figures below follow.
  const std::string rice = stocked("Rice", 5, 2.0), tea = stocked("Tea", 5, 3.0);
  const std::string foreign = stocked("Salt", 5, 1.0, kOtherStore);
  auto elsewhere = actor();
  elsewhere.store_uuid = kOtherStore;
  missing_record(rice, 2, actor());
  const std::string lost = missing_record(tea, 3, actor());
  missing_record(foreign, 7, elsewhere);
  // Writes off all 3 of the tea, so the store now has one pending record and one written-off
  // record.
  ASSERT_TRUE(stock::resolve_missing_stock(session(), actor(), resolution(lost, 0, 3)));

  stock::RegisterFilters f;  // the default: still missing
  auto r = stock::missing_register(session(), actor(), f);
  // The list holds the pending rice alone, while the summary still counts the tea that the filter
  // left out.
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0]["product"]["name"], "Rice");
  EXPECT_EQ(r.summary["unresolved_count"], 1);
  EXPECT_EQ(r.summary["writeoff_count"], 1);
  // Pending value is 2 rice at 2.0 = 4, and the write-off is 3 tea at 3.0 = 9. The 7 of the other
  // store's product must appear in neither.
  EXPECT_DOUBLE_EQ(r.summary["unresolved_cost_value"].get<double>(), 4);
  EXPECT_DOUBLE_EQ(r.summary["writeoff_cost_value"].get<double>(), 9);
  EXPECT_EQ(r.product_writeoffs, Json::parse(R"([["Tea", 9.0]])"));

  f.status = "writeoff";  // any spelling of a write-off finds them all
  r = stock::missing_register(session(), actor(), f);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0]["product"]["name"], "Tea");
  f.status = "";
  // The search ignores case, so "RIC" finds "Rice".
  f.product_search = "RIC";
  EXPECT_EQ(stock::missing_register(session(), actor(), f).records.size(), 1u);
  f.product_search = "";
  // The records are created as the test runs, so an end date in 2000 excludes them all.
  f.date_to = orm::Date{std::chrono::year{2000}, std::chrono::month{1}, std::chrono::day{1}};
  EXPECT_TRUE(stock::missing_register(session(), actor(), f).records.empty());
}

// Each listed record carries its own product, whichever order the records and products came in.
TEST_F(MissingOperation, RegisterRowsCarryTheirOwnProduct) {
  const std::string rice = stocked("Rice", 5, 2.0), tea = stocked("Tea", 5, 3.0), salt = stocked("Salt", 5, 1.0);
  // The records come in another order than the products, and tea comes twice, so pairing rows with
  // products by position would give wrong names. Inside the loop the name product hides the
  // fixture's method.
  for (const auto& [product, quantity] :
       std::vector<std::pair<std::string, double>>{{tea, 1}, {rice, 2}, {tea, 3}, {salt, 4}})
    missing_record(product, quantity, actor());
  const auto r = stock::missing_register(session(), actor(), stock::RegisterFilters{});
  // Maps each uuid to the name it was seeded with; at() throws on an unknown uuid, so a stray row
  // fails the test.
  const std::map<std::string, std::string> names = {{rice, "Rice"}, {tea, "Tea"}, {salt, "Salt"}};
  std::map<std::string, int> listed;
  for (const Json& row : r.records) {
    ASSERT_TRUE(row["product"].is_object());
    EXPECT_EQ(row["product"]["uuid"], row["product_uuid"]);
    EXPECT_EQ(row["product"]["name"], names.at(row["product_uuid"].get<std::string>()));
    ++listed[row["product"]["name"].get<std::string>()];
  }
  // The counts show that the two tea records were both listed and not merged into one row.
  EXPECT_EQ(listed, (std::map<std::string, int>{{"Rice", 1}, {"Salt", 1}, {"Tea", 2}}));
}

TEST_F(MissingOperation, HistorySumsOneProductsRecordsOfTheStore) {
  const std::string rice = stocked("Rice", 5, 2.0);
  const std::string uuid = missing_record(rice, 4, actor());
  missing_record(rice, 1, actor());
  // Of the first record's 4, 1 is found and 3 are written off, which completes it; the second
  // record of 1 stays pending.
  ASSERT_TRUE(stock::resolve_missing_stock(session(), actor(), resolution(uuid, 1, 3)));
  const auto h = stock::missing_history(session(), actor(), rice);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->records.size(), 2u);
  EXPECT_EQ(h->summary["total_records"], 2);
  // The totals cover both records: 4 + 1 = 5 missing, 1 found, 3 written off, and 5 - 1 - 3 = 1
  // still pending.
  EXPECT_DOUBLE_EQ(h->summary["total_missing_qty"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(h->summary["total_found_qty"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(h->summary["total_writeoff_qty"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(h->summary["active_pending_qty"].get<double>(), 1);
  EXPECT_EQ(h->summary["active_count"], 1);

  auto other_store = actor();
  other_store.store_uuid = kOtherStore;
  // The product belongs to kStore, so an actor of another store is refused, just like a request
  // for an unknown product.
  EXPECT_FALSE(stock::missing_history(session(), other_store, rice));
  EXPECT_FALSE(stock::missing_history(session(), actor(), "no-such-product"));
}

TEST(ShrinkageHealth, RateAndScoreFromStockAndPendingValue) {
  // The rate is pending / (stock + pending) in percent, so 100 of 1000 gives 10 and a score of 90.
  // For 1 of 3 the rate stays unrounded while the score is rounded to 66.7. With both at zero
  // there is nothing to divide by, and the result is a rate of 0 and a full score.
  const struct {
    double stock, pending, rate, score;
  } cases[] = {{900, 100, 10, 90}, {2, 1, 100.0 / 3, 66.7}, {0, 5, 100, 0}, {0, 0, 0, 100}};
  for (const auto& c : cases) {
    const auto h = stock::shrinkage_health(c.stock, c.pending);
    EXPECT_DOUBLE_EQ(h.missing_rate, c.rate) << c.stock << "/" << c.pending;
    EXPECT_DOUBLE_EQ(h.health_score, c.score) << c.stock << "/" << c.pending;
  }
}

}  // namespace
}  // namespace kov::testing
