// Figures summed from other tills' rows, and what may be done once, after this till's ordinary pulls
// from the stand-in with the real tables: another till's rows are pushed to the cloud as that till would
// push them, this till's own are made by its operations, and each figure must equal the sum of its parts
// whatever order the rows arrive in, without a copy's change ever reaching the outbox.
#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "models/conflict_notes.h"
#include "models/finance.h"
#include "models/product_figures.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "services/finance/records.h"
#include "services/purchases/purchases.h"
#include "services/sales/shifts.h"
#include "services/stock/missing.h"
#include "sync/engine/pull.h"
#include "sync/engine/push.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

constexpr const char* kOtherTill = "till-b";

// A stamp `seconds` after now: an edit the other till made after this till's latest.
std::string moments_from_now(int seconds) {
  return orm::format_timestamp(models::utcnow() + std::chrono::seconds(seconds));
}

class FiguresAfterPull : public PullStandIn {
 protected:
  FiguresAfterPull() {
    seed("branch", json::array({cloud::tenant_row(
                       store, {{"uuid", till.settings().get("BRANCH_UUID").value()}, {"name", "Main"}}, stamp(0))}));
    seed("user", json::array({cloud::tenant_row(store, {{"uuid", clerk},
                                                        {"username", "clerk-" + clerk.substr(0, 8)},
                                                        {"password_hash", "x"},
                                                        {"role", "admin"}},
                                                stamp(0))}));
    seed("product", json::array({rice}));
    seed("stock_movement", json::array({theirs("stock_movement", {{"product_uuid", rice["uuid"]},
                                                                    {"quantity", 10},
                                                                    {"movement_type", "restock"},
                                                                    {"previous_stock", 0},
                                                                    {"current_stock", 10}})}));
    cycle();
  }

  PullResult cycle() { return pull_all(client(), session(), store, models::syncable_models()); }
  // This till's outbox to the cloud, as its sync cycle sends it before it pulls.
  void push() {
    PushContext context{client(), {}, {}};
    PushAllResult pushed;
    for (int round = 0; round < 3 && (round == 0 || pushed.has_more); ++round) pushed = push_all(session(), context, store);
    ASSERT_EQ(pushed.remaining, 0) << "the outbox did not empty";
  }

  // A row another till made at `at` (its creation and stamp).
  json theirs(const std::string&, json fields, const std::string& at = stamp(1)) {
    fields["device_uuid"] = kOtherTill;
    return cloud::tenant_row(store, fields, at);
  }
  json stocked_product(double cost, bool set_by_a_person = true);
  json missing_record(double quantity, const std::string& at, json extra = json::object()) {
    json fields = {{"product_uuid", rice["uuid"]}, {"missing_quantity", quantity},
                   {"remaining_quantity", quantity}, {"status", "missing"},
                   {"source_type", "manual"},        {"shrinkage_category", "manual_adjustment"},
                   {"resolution_status", "pending"}};
    fields.update(extra);
    return theirs("missing_stock", fields, at);
  }

  services::Actor actor() {
    services::Actor a;
    a.user_uuid = clerk;
    a.store_uuid = store;
    a.till_store_uuid = store;
    return a;
  }
  std::string rice_uuid() const { return rice["uuid"].get<std::string>(); }
  double product_figure(const std::string& column) { return till.stored("product", column, rice_uuid()).as_real(); }
  double ledger() {
    return session()
        .execute("SELECT SUM(quantity) FROM stock_movement WHERE product_uuid = :p AND deleted IS NOT 1",
                 {{"p", rice_uuid()}})
        .at(0)
        .at(0)
        .as_real();
  }
  std::int64_t queued(const std::string& table) {
    return till.count("SELECT COUNT(*) FROM operation_log WHERE table_name = :t", {{"t", table}});
  }
  std::int64_t notes(const char* resolution) {
    return till.count("SELECT COUNT(*) FROM conflict_log WHERE resolution = :r", {{"r", std::string(resolution)}});
  }
  // The local missing record this till makes (as the stock operations do), committed.
  std::string record_here(double quantity) {
    auto m = std::make_shared<models::MissingStock>();
    m->product_uuid = rice_uuid();
    m->missing_quantity = quantity;
    m->remaining_quantity = quantity;
    m->source_type = "manual";
    session().add(m);
    session().flush();
    session().get<models::Product>(orm::Value(rice_uuid()))->recalculate_missing_quantity(session());
    session().commit();
    return m->uuid;
  }
  void set_created_at(const std::string& table, const std::string& uuid, const std::string& at) {
    session().execute("UPDATE " + table + " SET created_at = :at WHERE uuid = :u", {{"at", at}, {"u", uuid}});
    session().commit();
  }

  std::string clerk = cloud::new_uuid();
  json rice = product("RICE", stamp(0));
};

// ---- A product's missing quantity ----------------------------------------------------------------

// The product's figure is the remaining quantity of its live unresolved records, this till's and the
// other's, whichever pull brings which part, and the product row the other till pushed (with its own,
// smaller copy) never takes it over.
TEST_F(FiguresAfterPull, MissingQuantityIsTheSumOfEveryTillsRecordsInAnyOrder) {
  struct Case {
    const char* name;
    bool product_row_first;  // the other till's product row arrives before its records
  };
  for (const Case& c : {Case{"records, then the product row", false}, Case{"the product row, then records", true}}) {
    SCOPED_TRACE(c.name);
    json product_row = rice;
    product_row["last_updated"] = stamp(30 + (c.product_row_first ? 0 : 10));
    product_row["missing_quantity"] = 2;  // the other till's copy: its own record alone
    product_row["selling_price"] = 2.5;   // a person's edit there, which wins here
    const json records = json::array({missing_record(2, stamp(31)),
                                      missing_record(7, stamp(32), {{"status", "resolve:found"},
                                                                    {"resolution_status", "complete"},
                                                                    {"remaining_quantity", 0}}),
                                      missing_record(4, stamp(33), {{"deleted", true}})});
    const std::string mine = record_here(3);
    ASSERT_DOUBLE_EQ(product_figure("missing_quantity"), 3.0);
    const auto queued_products = queued("product");

    if (c.product_row_first) seed("product", json::array({product_row}));
    seed("missing_stock", records);
    cycle();
    if (!c.product_row_first) {
      seed("product", json::array({product_row}));
      cycle();
    }

    EXPECT_DOUBLE_EQ(product_figure("missing_quantity"), 5.0);
    EXPECT_DOUBLE_EQ(product_figure("selling_price"), 2.5);
    EXPECT_EQ(queued("product"), queued_products);  // a copy changing is no change of the product

    // Resolved on the other till later: only that record's part leaves the figure.
    json resolved = records[0];
    resolved.update({{"remaining_quantity", 0}, {"status", "resolve:lost"}, {"resolution_status", "complete"},
                     {"last_updated", stamp(50)}});
    seed("missing_stock", json::array({resolved}));
    cycle();
    EXPECT_DOUBLE_EQ(product_figure("missing_quantity"), 3.0);
    EXPECT_EQ(queued("product"), queued_products);

    // Ready for the next case: this till's record resolved too.
    session().execute("UPDATE missing_stock SET status = 'resolve:lost', remaining_quantity = 0 WHERE uuid = :u",
                      {{"u", mine}});
    session().get<models::Product>(orm::Value(rice_uuid()))->recalculate_missing_quantity(session());
    session().commit();
    ASSERT_DOUBLE_EQ(product_figure("missing_quantity"), 0.0);
  }
}

// A till stopped between a pull's rows and their figures (killed, the power gone) keeps the rows and
// loses which they were: the database says the figures are due, and the next cycle's pull, which brings
// nothing and knows nothing of those rows, works every figure out again.
TEST_F(FiguresAfterPull, FiguresAPullLeftUnworkedAreWorkedOutByTheNext) {
  auto m = std::make_shared<models::MissingStock>();
  m->product_uuid = rice_uuid();
  m->missing_quantity = 2;
  m->remaining_quantity = 2;
  m->source_type = "manual";
  m->device_uuid = kOtherTill;
  session().add(m);
  session().commit();  // written as a pulled page is, its product's copy not yet worked out
  session().execute("INSERT OR IGNORE INTO pulled_figures_due (due) VALUES (1)");
  session().commit();
  ASSERT_DOUBLE_EQ(product_figure("missing_quantity"), 0.0);

  const PullResult next = cycle();
  EXPECT_EQ(next.pulled, 0);
  EXPECT_DOUBLE_EQ(product_figure("missing_quantity"), 2.0);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM pulled_figures_due"), 0) << "nothing is due any more";
}

// The cloud keeps its own copy from every till's records: a product row pushed with a till's copy never
// overwrites it, and a record resolved later takes its part out.
TEST_F(FiguresAfterPull, TheCloudsMissingQuantityFollowsBothTillsPushes) {
  const auto cloud_figure = [&] {
    return std::stod(
        cloud_db().exec("SELECT missing_quantity::text FROM public.product WHERE uuid = $1", {rice_uuid()}).value(0, 0));
  };
  json a = missing_record(3, stamp(40)), b = missing_record(2, stamp(41));
  a["device_uuid"] = "till-a";
  seed("missing_stock", json::array({a}));
  seed("missing_stock", json::array({b}));
  EXPECT_DOUBLE_EQ(cloud_figure(), 5.0);

  json pushed = rice;
  pushed.update({{"last_updated", stamp(42)}, {"missing_quantity", 3}, {"name", "Long rice"}});
  seed("product", json::array({pushed}));
  EXPECT_DOUBLE_EQ(cloud_figure(), 5.0);
  EXPECT_EQ(cloud_db().exec("SELECT name FROM public.product WHERE uuid = $1", {rice_uuid()}).value(0, 0),
            "Long rice");

  b.update({{"remaining_quantity", 0}, {"status", "resolve:found"}, {"last_updated", stamp(43)}});
  seed("missing_stock", json::array({b}));
  EXPECT_DOUBLE_EQ(cloud_figure(), 3.0);
}

// ---- A product's average cost ----------------------------------------------------------------------

// A product of another till at `cost` (a cost a person set, or one of an earlier version that keeps no
// basis) with 10 in stock, pulled here.
json FiguresAfterPull::stocked_product(double cost, bool set_by_a_person) {
  json made = product("TEA" + cloud::new_uuid().substr(0, 6), stamp(3),
                      set_by_a_person
                          ? json{{"cost_price", cost}, {"cost_price_set", cost}, {"cost_price_set_at", stamp(3)}}
                          : json{{"cost_price", cost}});
  seed("product", json::array({made}));
  seed("stock_movement", json::array({theirs("stock_movement", {{"product_uuid", made["uuid"]},
                                                                  {"quantity", 10},
                                                                  {"movement_type", "restock"},
                                                                  {"previous_stock", 0},
                                                                  {"current_stock", 10}},
                                               stamp(4))}));
  cycle();
  return made;
}

// Stock 10 at a cost a person set of 100; this till receives 10 at 120 and the other till 10 at 140,
// apart: whichever receipt was made first, both tills and the cloud end with the average of all three
// lots, 120, and the copy never reaches the outbox.
TEST_F(FiguresAfterPull, AverageCostIsReplayedOverBothTillsReceipts) {
  struct Case {
    const char* name;
    const char* theirs_made;
  };
  for (const Case& c : {Case{"the other till received first", "2024-05-01T11:00:00+00:00"},
                        Case{"this till received first", "2099-01-01T00:00:00+00:00"}}) {
    SCOPED_TRACE(c.name);
    const json tea = stocked_product(100);
    const std::string uuid = tea["uuid"];
    const auto cost_here = [&] { return till.stored("product", "cost_price", uuid).as_real(); };
    const auto cost_in_cloud = [&] {
      return std::stod(cloud_db().exec("SELECT cost_price FROM public.product WHERE uuid = $1", {uuid}).value(0, 0));
    };
    const auto queued_products = queued("product");

    services::purchases::OrderInput order;
    order.amount_paid = 1200;
    services::purchases::LineInput line;
    line.product_uuid = uuid;
    line.quantity = 10;
    line.unit_cost = 120;
    order.lines = {line};
    ASSERT_TRUE(services::purchases::create_purchase(session(), actor(), order).ok());
    EXPECT_DOUBLE_EQ(cost_here(), 110);
    EXPECT_EQ(queued("product"), queued_products);  // receiving's average is a copy, not a person's price
    push();

    const json purchase = theirs("purchase_expense", {{"date", "2024-05-01"}, {"payment_status", "paid"},
                                                      {"total_amount", 1400}, {"amount_paid", 1400},
                                                      {"created_at", c.theirs_made}},
                                 stamp(5));
    const json item = theirs("purchase_expense_item",
                             {{"purchase_uuid", purchase["uuid"]}, {"product_uuid", uuid}, {"quantity", 10},
                              {"quantity_base_units", 10}, {"unit_cost", 140}, {"unit_cost_per_base", 140},
                              {"line_total", 1400}, {"created_at", c.theirs_made}},
                             stamp(5));
    const json received = theirs("stock_movement",
                                 {{"product_uuid", uuid}, {"quantity", 10}, {"movement_type", "purchase"},
                                  {"reference_type", "purchase_order"}, {"reference_uuid", purchase["uuid"]},
                                  {"previous_stock", 10}, {"current_stock", 20}, {"created_at", c.theirs_made}},
                                 stamp(5));
    seed("purchase_expense", json::array({purchase}));
    seed("purchase_expense_item", json::array({item}));
    seed("stock_movement", json::array({received}));
    cycle();

    EXPECT_NEAR(cost_here(), 120, 1e-9);
    EXPECT_NEAR(cost_in_cloud(), 120, 1e-9);
    EXPECT_EQ(queued("product"), queued_products);
  }
}

// A person's new cost after the receipts is where the replay starts again: it reaches the other tills
// and the cloud as a person's edit, and a later receipt averages from it.
TEST_F(FiguresAfterPull, APersonsCostIsWhereTheAverageStartsAgain) {
  json tea = product("TEA" + cloud::new_uuid().substr(0, 6), stamp(3),
                     {{"cost_price", 100}, {"cost_price_set", 100}, {"cost_price_set_at", stamp(3)}});
  seed("product", json::array({tea}));
  cycle();
  const std::string uuid = tea["uuid"];
  auto product = session().get<models::Product>(orm::Value(uuid));
  product->cost_price = 90;
  session().commit();
  EXPECT_EQ(queued("product"), 1);
  EXPECT_DOUBLE_EQ(till.stored("product", "cost_price_set", uuid).as_real(), 90);
  push();
  EXPECT_EQ(cloud_db().exec("SELECT cost_price FROM public.product WHERE uuid = $1", {uuid}).value(0, 0), "90");

  const json purchase = theirs("purchase_expense", {{"date", "2024-05-01"}, {"payment_status", "paid"}},
                               moments_from_now(1));
  const json item = theirs("purchase_expense_item",
                           {{"purchase_uuid", purchase["uuid"]}, {"product_uuid", uuid}, {"quantity", 5},
                            {"quantity_base_units", 5}, {"unit_cost", 150}, {"unit_cost_per_base", 150},
                            {"line_total", 750}},
                           moments_from_now(1));
  // Its goods as a till of an earlier version received them: a movement that keeps no cost, whose
  // purchase line's cost then counts.
  const json received = theirs("stock_movement",
                               {{"product_uuid", uuid}, {"quantity", 5}, {"movement_type", "purchase"},
                                {"reference_type", "purchase_order"}, {"reference_uuid", purchase["uuid"]},
                                {"previous_stock", 0}, {"current_stock", 5}},
                               moments_from_now(1));
  seed("purchase_expense", json::array({purchase}));
  seed("purchase_expense_item", json::array({item}));
  seed("stock_movement", json::array({received}));
  cycle();
  // Nothing in stock before it: the receipt's own cost.
  EXPECT_NEAR(till.stored("product", "cost_price", uuid).as_real(), 150, 1e-9);
  EXPECT_NEAR(std::stod(cloud_db().exec("SELECT cost_price FROM public.product WHERE uuid = $1", {uuid}).value(0, 0)),
              150, 1e-9);
}

// Stock 10 at 10; 10 received at 20 make 15. Raising that line's cost to 30 (its quantity unchanged)
// and deleting a later purchase leave what receiving made, on the till, after its syncs and in the
// cloud: what a receipt did is fixed when the goods came in, and nothing but the stock moves it.
TEST_F(FiguresAfterPull, ASyncAloneChangesNoAverageCost) {
  const json tea = stocked_product(10);
  const std::string uuid = tea["uuid"];
  const auto receive = [&](double quantity, double unit_cost) {
    services::purchases::OrderInput order;
    order.amount_paid = quantity * unit_cost;
    services::purchases::LineInput line;
    line.product_uuid = uuid;
    line.quantity = quantity;
    line.unit_cost = unit_cost;
    order.lines = {line};
    auto made = services::purchases::create_purchase(session(), actor(), order);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value().purchase_uuid : std::string();
  };
  const auto expect_cost = [&](double cost) {
    EXPECT_NEAR(till.stored("product", "cost_price", uuid).as_real(), cost, 1e-9);
    EXPECT_NEAR(
        std::stod(cloud_db().exec("SELECT cost_price FROM public.product WHERE uuid = $1", {uuid}).value(0, 0)),
        cost, 1e-9);
  };

  const std::string edited = receive(10, 20);
  push();
  cycle();
  expect_cost(15);

  services::purchases::OrderInput edit;
  services::purchases::LineInput kept;
  kept.product_uuid = uuid;
  kept.quantity = 10;
  kept.unit_cost = 30;
  kept.item_uuid = services::purchases::live_lines(session(), edited).at(0)->uuid;
  edit.lines = {kept};
  ASSERT_TRUE(services::purchases::edit_purchase(session(), actor(), edited, edit).ok());
  EXPECT_NEAR(till.stored("product", "cost_price", uuid).as_real(), 15, 1e-9);
  push();
  cycle();
  expect_cost(15);

  // A later receipt of 5 at 30 blends with the 20 in stock (18); deleting it leaves that blend.
  const std::string deleted = receive(5, 30);
  ASSERT_TRUE(services::purchases::delete_purchase(session(), actor(), deleted).ok());
  EXPECT_NEAR(till.stored("product", "cost_price", uuid).as_real(), 18, 1e-9);
  push();
  cycle();
  cycle();
  expect_cost(18);
}

// A product of an earlier version, whose cost nobody set (no basis), at 100 with 10 in stock: the
// start gives it its cost as the basis, pushed, so a receipt of another till (10 at 140) averages from
// it here and in the cloud alike, and a second start changes nothing.
TEST_F(FiguresAfterPull, AProductWhoseCostNobodySetStartsFromItsCostThen) {
  const json tea = stocked_product(100, false);
  const std::string uuid = tea["uuid"];
  ASSERT_TRUE(till.stored("product", "cost_price_set", uuid).is_null());
  const auto queued_products = queued("product");
  const int opened = models::product_figures::open_cost_bases(session());  // the fixture's rice too
  EXPECT_GE(opened, 1);
  session().commit();
  EXPECT_DOUBLE_EQ(till.stored("product", "cost_price_set", uuid).as_real(), 100);
  EXPECT_EQ(queued("product"), queued_products + opened);
  EXPECT_EQ(models::product_figures::open_cost_bases(session()), 0);
  session().commit();
  push();

  const json purchase = theirs("purchase_expense", {{"date", "2024-05-01"}, {"payment_status", "paid"}},
                               moments_from_now(1));
  const json received = theirs("stock_movement",
                               {{"product_uuid", uuid}, {"quantity", 10}, {"movement_type", "purchase"},
                                {"reference_type", "purchase_order"}, {"reference_uuid", purchase["uuid"]},
                                {"previous_stock", 10}, {"current_stock", 20}, {"unit_cost", 140}},
                               moments_from_now(1));
  seed("purchase_expense", json::array({purchase}));
  seed("stock_movement", json::array({received}));
  cycle();
  EXPECT_NEAR(till.stored("product", "cost_price", uuid).as_real(), 120, 1e-9);
  EXPECT_NEAR(std::stod(cloud_db().exec("SELECT cost_price FROM public.product WHERE uuid = $1", {uuid}).value(0, 0)),
              120, 1e-9);
}

// ---- One missing record found on two tills -------------------------------------------------------

// Both tills found the same 4: the find made later is taken back out of stock, by the till that made
// it and by no other, once; the record says so and the owner is told.
TEST_F(FiguresAfterPull, ARecordFoundOnTwoTillsIsFoundOnce) {
  struct Case {
    const char* name;
    const char* their_find_made;  // this till's find is made now
    bool reversed_here;
  };
  for (const Case& c : {Case{"this till found it later", "2024-05-01T11:00:00+00:00", true},
                        Case{"the other till found it later", "2099-01-01T00:00:00+00:00", false}}) {
    SCOPED_TRACE(c.name);
    const json record = missing_record(4, stamp(20));
    seed("missing_stock", json::array({record}));
    cycle();
    const double before = ledger();
    services::stock::Resolution found;
    found.missing_uuid = record["uuid"];
    found.found_quantity = 4.0;
    ASSERT_TRUE(services::stock::resolve_missing_stock(session(), actor(), found).ok());
    push();
    const auto reversed_before = notes(models::conflicts::kReversed);
    // Stamped as pushed a moment ago; made when the case says.
    const json their_find = theirs("stock_movement",
                                   {{"product_uuid", rice_uuid()}, {"quantity", 4},
                                    {"movement_type", "missing_found"}, {"reference_type", "missing_stock"},
                                    {"reference_uuid", record["uuid"]}, {"previous_stock", 10},
                                    {"current_stock", 14}, {"created_at", c.their_find_made}},
                                   stamp(21));
    seed("stock_movement", json::array({their_find}));
    cycle();
    cycle();  // a second look changes nothing

    EXPECT_NEAR(ledger(), c.reversed_here ? before + 4 : before + 8, 1e-9);
    EXPECT_EQ(notes(models::conflicts::kReversed) - reversed_before, c.reversed_here ? 1 : 0);
    const auto reversals = [&] {
      return till.count(
          "SELECT COUNT(*) FROM stock_movement WHERE movement_type = 'missing_found_reversal' AND device_uuid = :d "
          "AND reference_uuid = :r",
          {{"d", till.settings().get("DEVICE_UUID").value()}, {"r", record["uuid"].get<std::string>()}});
    };
    EXPECT_EQ(reversals(), c.reversed_here ? 1 : 0);
    if (c.reversed_here) {
      EXPECT_DOUBLE_EQ(product_figure("stock"), before + 4);
      // Queued for the push, so that the other till and the cloud count it too.
      EXPECT_EQ(till.count("SELECT COUNT(*) FROM operation_log o JOIN stock_movement m ON m.uuid = o.record_uuid "
                           "WHERE m.movement_type = 'missing_found_reversal'"),
                1);
    } else {
      // The other till takes its own find back: its reversal arriving leaves nothing more to do here.
      seed("stock_movement", json::array({theirs("stock_movement",
                                                 {{"product_uuid", rice_uuid()}, {"quantity", -4},
                                                  {"movement_type", "missing_found_reversal"},
                                                  {"reference_type", "missing_stock"},
                                                  {"reference_uuid", record["uuid"]}, {"previous_stock", 18},
                                                  {"current_stock", 14}, {"created_at", "2099-01-01T00:01:00+00:00"}},
                                                 stamp(22))}));
      cycle();
      EXPECT_NEAR(ledger(), before + 4, 1e-9);
      EXPECT_EQ(reversals(), 0);
    }
  }
}

// ---- One asset revalued on two tills -------------------------------------------------------------

// Worth 1000, revalued to 900 here and to 800 on the other till, both from 1000: the revaluations in the
// order of their dates, then of their making, end at the last one's figure as entered; each equity entry
// is the change from the value before it (the till whose entry that changes puts it right and lists it),
// so the equity moves with the value; no revaluation's record changes.
TEST_F(FiguresAfterPull, RevaluationsOfOneAssetEndAtTheLastAsEntered) {
  struct Case {
    const char* name;
    const char* their_date;
    const char* theirs_made;
    double value;          // the asset's value at the end
    double my_entry;       // this till's equity entry at the end
    bool mine_put_right;   // whether this till changed its entry (and lists it)
  };
  for (const Case& c : {Case{"the other till revalued first", "2024-06-01", "2024-05-01T11:00:00+00:00", 900, 100, true},
                        Case{"this till revalued first", "2024-06-01", "2099-01-01T00:00:00+00:00", 800, -100, false},
                        Case{"the other till's is dated earlier though made later", "2024-05-15",
                             "2099-01-01T00:00:00+00:00", 900, 100, true}}) {
    SCOPED_TRACE(c.name);
    const json asset = theirs("asset", {{"name", "Van"}, {"purchase_date", "2024-01-01"},
                                        {"purchase_price", 1000}, {"current_value", 1000}, {"status", "Active"}},
                              stamp(5));
    seed("asset", json::array({asset}));
    cycle();
    const std::string asset_uuid = asset["uuid"];
    const auto equity = [&](const std::string& device_condition) {
      return session()
          .execute("SELECT COALESCE(SUM(amount), 0) FROM owner_equity_transaction WHERE related_asset_uuid = :a "
                   "AND deleted IS NOT 1 AND " + device_condition,
                   {{"a", asset_uuid}, {"d", till.settings().get("DEVICE_UUID").value()}})
          .at(0)
          .at(0)
          .as_real();
    };
    services::finance::RevaluationInput in;
    in.asset_uuid = asset_uuid;
    in.new_value = 900;
    in.date = [] { return orm::Date(std::chrono::year(2024) / 6 / 1); };
    in.reason = "Worn";
    ASSERT_TRUE(services::finance::revalue_asset(session(), store, clerk, in).ok());
    push();
    const auto revalued_before = notes(models::conflicts::kRevalued);

    json their_row = theirs("asset_revaluation_history", {{"asset_uuid", asset_uuid}, {"old_value", 1000},
                                                          {"new_value", 800}, {"revaluation_date", c.their_date},
                                                          {"reason", "Dented"}, {"created_at", c.theirs_made}},
                            stamp(6));
    json their_equity = theirs("owner_equity_transaction",
                               {{"transaction_type", "asset_revaluation"}, {"amount", -200}, {"date", c.their_date},
                                {"related_asset_uuid", asset_uuid}, {"created_at", c.theirs_made}},
                               stamp(6));
    seed("asset_revaluation_history", json::array({their_row}));
    seed("owner_equity_transaction", json::array({their_equity}));
    cycle();
    cycle();  // a second look changes nothing

    EXPECT_NEAR(equity("device_uuid = :d"), c.my_entry, 0.001);
    EXPECT_EQ(notes(models::conflicts::kRevalued) - revalued_before, c.mine_put_right ? 1 : 0);
    if (!c.mine_put_right) {
      // The other till puts its own entry right (800 after this till's 900: -100) and pushes it.
      json righted = their_equity;
      righted.update({{"amount", -100}, {"last_updated", stamp(7)}});
      seed("owner_equity_transaction", json::array({righted}));
      cycle();
      EXPECT_EQ(notes(models::conflicts::kRevalued) - revalued_before, 0);
    } else {
      // This till's entry says why, and is queued for the push.
      const std::string said =
          session()
              .execute("SELECT description FROM owner_equity_transaction WHERE related_asset_uuid = :a AND "
                       "device_uuid = :d",
                       {{"a", asset_uuid}, {"d", till.settings().get("DEVICE_UUID").value()}})
              .at(0)
              .at(0)
              .as_text();
      EXPECT_NE(said.find("Worth \u20a6800.00 before this revaluation"), std::string::npos) << said;
    }
    EXPECT_NEAR(till.stored("asset", "current_value", asset_uuid).as_real(), c.value, 0.001);
    EXPECT_EQ(till.stored("asset", "revaluation_reason", asset_uuid).as_text(), c.value == 900 ? "Worn" : "Dented");
    EXPECT_NEAR(c.value - 1000, equity("1 = 1"), 0.001);
    // Each revaluation's record is as its valuer entered it.
    const auto rows = session().execute(
        "SELECT old_value, new_value FROM asset_revaluation_history WHERE asset_uuid = :a ORDER BY new_value",
        {{"a", asset_uuid}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NEAR(rows.at(0).at(0).as_real(), 1000, 0.001);
    EXPECT_NEAR(rows.at(0).at(1).as_real(), 800, 0.001);
    EXPECT_NEAR(rows.at(1).at(0).as_real(), 1000, 0.001);
    EXPECT_NEAR(rows.at(1).at(1).as_real(), 900, 0.001);
    session().execute("DELETE FROM conflict_log");
    session().commit();
  }
}

// ---- A late sale into a shift closed here ---------------------------------------------------------

// The shift was opened here and pulled by the other till, which sold in it while this till closed it:
// the close's expected cash is counted again with the other till's cash sale, and the owner is told.
TEST_F(FiguresAfterPull, ALateSaleOfAClosedShiftIsCountedInItsClose) {
  auto shift = std::make_shared<models::POSShift>();
  shift->user_uuid = clerk;
  shift->starting_cash = 100;
  shift->start_time = models::utcnow();
  session().add(shift);
  session().commit();
  const auto sale_here = std::make_shared<models::Sale>();
  sale_here->user_uuid = clerk;
  sale_here->shift_uuid = shift->uuid;
  sale_here->total = 40;
  sale_here->amount_paid = 40;
  sale_here->payment_mode = "Cash";
  session().add(sale_here);
  session().commit();
  ASSERT_TRUE(services::sales::close_shift(session(), actor(), 150, "").ok());
  ASSERT_DOUBLE_EQ(till.stored("pos_shift", "expected_cash", shift->uuid).as_real(), 140);
  push();

  const auto sale_row = [&](double cash, const char* mode) {
    return theirs("sale", {{"user_uuid", clerk}, {"shift_uuid", shift->uuid}, {"total", cash},
                           {"amount_paid", cash}, {"payment_mode", mode}},
                  stamp(10));
  };
  seed("sale", json::array({sale_row(25, "Cash"), sale_row(60, "Card")}));
  cycle();
  cycle();

  EXPECT_DOUBLE_EQ(till.stored("pos_shift", "expected_cash", shift->uuid).as_real(), 165);
  EXPECT_DOUBLE_EQ(till.stored("pos_shift", "difference", shift->uuid).as_real(), -15);
  EXPECT_EQ(notes(models::conflicts::kRecounted), 1);
  EXPECT_GE(queued("pos_shift"), 1);  // the recount reaches the cloud and the other till
}

}  // namespace
}  // namespace kov::sync::engine::testing
