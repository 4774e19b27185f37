// The stock ledger: guarded stock changes and their movements, ledger sums, reconciliation with oversell
// capture, selling units, missing-stock resolution, and two tills selling the last unit at once.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledger_support.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

// Drives the product, movement, sale-line and missing-stock models through a database session and
// compares the object in memory with the stored row. Many tests start from rice(), which gives a
// product with an opening stock, then change it through add_stock_movement or update_stock_atomic
// and check the stored stock against the sum of the movements. Refusals pass through refusal(), so
// the message text is part of what is tested. The reconciliation tests set ledger and stored stock
// apart with raw SQL and let reconcile_stock bring them together. The last test sells one unit
// from two threads, each with its own session.
class StockLedger : public LedgerTest {};

// Runs the call and returns the text of its std::invalid_argument. Any other exception type passes
// through and fails the test, so an error of another kind cannot be taken for the expected
// refusal.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // A call that was not refused yields this text, so the caller's string comparison fails and
  // shows what happened.
  return "(no refusal)";
}

TEST_F(StockLedger, StockOutIsGuardedByTheStoredStock) {
  auto p = rice(3.0);
  EXPECT_EQ(refusal([&] { p->add_stock_movement(session(), -5.0, "sale"); }),
            "Insufficient stock for 'Rice'. Requested: 5.0, Available: 3.000");
  // The smallest step over the limit at three decimals: 3.001 asked of 3.000. The message prints
  // the request in short form (5.0, 3.001) and the available stock with three decimals.
  EXPECT_EQ(refusal([&] { p->add_stock_movement(session(), -3.001, "sale"); }),
            "Insufficient stock for 'Rice'. Requested: 3.001, Available: 3.000");
  // Comparisons with NaN are false, so a plain "is there enough" test could not be relied on to
  // catch it. It has its own message.
  EXPECT_EQ(refusal([&] { p->add_stock_movement(session(), std::nan(""), "sale"); }),
            "Quantity must be a number.");
  EXPECT_EQ(stored_stock(p->uuid), 3.0);
  // The one movement is the opening stock that rice(3.0) recorded.
  EXPECT_EQ(movement_count(p->uuid), 1) << "a refused stock-out writes no movement";

  // Taking exactly what is there is allowed: 3.0 - 3.0 leaves 0.0, and the movement keeps both
  // figures as its snapshots.
  auto m = p->add_stock_movement(session(), -3.0, "sale");
  EXPECT_EQ(*m->previous_stock, 3.0);
  EXPECT_EQ(*m->current_stock, 0.0);
  EXPECT_EQ(p->stock, 0.0) << "the product shows the stored stock";
  session().commit();
  EXPECT_EQ(stored_stock(p->uuid), 0.0);
  // The ledger agrees with the stored stock: the opening 3.0 and the sale of -3.0 sum to 0.0.
  EXPECT_EQ(p->calculate_stock_from_movements(session()), 0.0);
}

TEST_F(StockLedger, ZeroAndStockInAreNeverRefused) {
  auto p = rice(2.0);
  // A count that changes nothing is still written as a movement, with the same stock of 2.0 before
  // and after.
  auto zero = p->add_stock_movement(session(), 0.0, "count");
  EXPECT_EQ(*zero->quantity, 0.0);
  EXPECT_EQ(*zero->previous_stock, 2.0);
  EXPECT_EQ(*zero->current_stock, 2.0);
  session().commit();

  // A stored stock below zero (an oversell pulled from another till) takes stock in but never out.
  session().execute("UPDATE product SET stock = -2 WHERE uuid = :u", {{"u", p->uuid}});
  // The raw UPDATE bypasses the loaded object, which would go on showing 2.0 without this refresh.
  session().refresh(*p);
  auto in = p->add_stock_movement(session(), 1.5, "restock");
  EXPECT_EQ(*in->previous_stock, -2.0);
  // Stock-in is not held back until the result is positive: -2.0 + 1.5 gives -0.5.
  EXPECT_EQ(*in->current_stock, -0.5);
  // With the stock at -0.5 even the smallest stock-out is refused. Only the start of the message
  // matters here, so the test searches for it.
  EXPECT_NE(refusal([&] { p->update_stock_atomic(session(), -0.001); }).find("Insufficient stock"),
            std::string::npos);
}

TEST_F(StockLedger, StockChangeKeepsTheProductsOtherUnsavedChanges) {
  auto p = rice(1.0);
  // Both fields are changed in memory only. A stock change that reloaded the whole product from
  // its row would lose them.
  p->cost_price = 92.5;
  p->location = "Shelf 4";
  // The return value is the new stock, 1.0 + 4.0.
  EXPECT_EQ(p->update_stock_atomic(session(), 4.0), 5.0);
  EXPECT_EQ(*p->cost_price, 92.5);
  session().commit();
  // Read from the database after the commit, which shows that the two edits were saved along with
  // the stock change and not merely left on the object.
  EXPECT_EQ(stored("product", "cost_price", p->uuid).as_real(), 92.5);
  EXPECT_EQ(stored("product", "location", p->uuid).as_text(), "Shelf 4");
}

TEST_F(StockLedger, ProductWithoutStoredRowIsRefused) {
  // This product is never added to the session, so no row carries its uuid and the stock change
  // has nothing to update.
  models::Product ghost;
  ghost.uuid = "99999999-9999-4999-8999-999999999999";
  ghost.name = "Ghost";
  ghost.stock = 4.0;
  // The object claims 4.0, which would cover 1.0, yet the stock-out is refused because no stored
  // row backs it. The available figure in the message is the one held in memory.
  EXPECT_EQ(refusal([&] { ghost.update_stock_atomic(session(), -1.0); }),
            "Insufficient stock for 'Ghost'. Requested: 1.0, Available: 4.000");
  // For stock-in, shortage cannot be the reason, so the missing row is a std::runtime_error.
  // refusal() does not catch that type, hence the direct check.
  EXPECT_THROW(ghost.update_stock_atomic(session(), 1.0), std::runtime_error);
  // Neither failed call touched the figure in memory.
  EXPECT_EQ(ghost.stock, 4.0);
}

TEST_F(StockLedger, MovementCarriesItsReferenceAndBranch) {
  auto p = rice(10.0);
  models::MovementRef ref;
  ref.reference_uuid = "ref-1";
  ref.reference_type = "restock";
  ref.notes = "delivery";
  ref.created_by = cashier_;
  // Empty text, as opposed to an unset value, must also fall back to the product's branch.
  ref.branch_uuid = "";
  auto m = p->add_stock_movement(session(), 2.0, "restock", ref);
  session().commit();
  EXPECT_EQ(m->branch_uuid, p->branch_uuid) << "an empty branch means the product's own";
  EXPECT_EQ(*m->branch_uuid, kBranch);
  EXPECT_EQ(*m->reference_uuid, "ref-1");
  EXPECT_EQ(*m->created_by, cashier_);
  EXPECT_EQ(*m->previous_stock, 10.0);
  EXPECT_EQ(*m->current_stock, 12.0);
  EXPECT_EQ(m->repr(), "<StockMovement restock: 2.000 of Product " + p->uuid + ">");
}

TEST_F(StockLedger, LedgerSumsCountLiveMovementsOnly) {
  auto p = rice(10.0);
  auto gone = p->add_stock_movement(session(), 5.0, "restock");
  auto unset = p->add_stock_movement(session(), -2.0, "sale");
  session().commit();
  // The movement of +5.0 was already committed. Marking it deleted takes it out of the sums
  // without removing the row.
  gone->deleted = true;
  session().commit();
  // A row pulled without a deleted flag is live.
  session().execute("UPDATE stock_movement SET deleted = NULL WHERE uuid = :u", {{"u", unset->uuid}});

  // 10.0 opening stock minus 2.0 sold gives 8.0; the deleted 5.0 is left out. The movement with a
  // NULL flag must count, and a plain SQL test for deleted = 0 would miss it because NULL equals
  // nothing.
  EXPECT_EQ(p->calculate_stock_from_movements(session()), 8.0);
  EXPECT_EQ(p->get_branch_stock(session(), std::string(kBranch)), 8.0);
  // An empty or unset branch gives 0.0. It does not mean "all branches", which is what
  // calculate_stock_from_movements is for.
  EXPECT_EQ(p->get_branch_stock(session(), std::string("")), 0.0);
  EXPECT_EQ(p->get_branch_stock(session(), std::nullopt), 0.0);
  const auto history = p->stock_history(session());
  // The opening stock and the sale. The deleted restock is absent from the history as well as from
  // the sums.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->uuid, unset->uuid) << "newest first";

  auto empty = rice(0.0, "EMPTY");
  EXPECT_EQ(empty->calculate_stock_from_movements(session()), 0.0);
}

// The sums the database makes: of the product asked (not of another), of every branch or of the one
// asked, with the movement still waiting in the session counted and a deleted one left out.
TEST_F(StockLedger, LedgerSumsAreOfTheProductAndBranchAsked) {
  const std::string annex = "44444444-4444-4444-8444-444444444444";
  auto branch = std::make_shared<models::Branch>();
  branch->uuid = annex;
  branch->store_uuid = kStore;
  branch->name = "Annex";
  session().add(branch);
  session().commit();
  auto p = rice(10.0);
  auto other = rice(7.0, "OTHER");
  // Builds the movement by hand instead of calling add_stock_movement, so the caller decides on
  // branch and deleted flag, and the snapshots have to be filled in here.
  const auto at_annex = [&](double quantity, bool deleted) {
    auto m = std::make_shared<models::StockMovement>();
    m->product_uuid = p->uuid;
    m->quantity = quantity;
    m->movement_type = "transfer_in";
    m->branch_uuid = annex;
    m->previous_stock = 0.0;
    m->current_stock = quantity;
    m->deleted = deleted;
    session().add(m);
  };
  at_annex(4.0, false);
  at_annex(-1.0, true);
  session().commit();
  // Written by the stock change, not yet flushed: the sums see it.
  p->add_stock_movement(session(), -3.0, "sale");

  struct Case {
    std::optional<std::string> branch;
    double stock;
  };
  // At the home branch 10.0 - 3.0 = 7.0; at the annex 4.0, without the deleted -1.0. An unknown
  // branch and no branch both give 0.0.
  const std::vector<Case> cases = {
      {std::string(kBranch), 7.0}, {annex, 4.0}, {std::string("no-such-branch"), 0.0}, {std::nullopt, 0.0}};
  for (const Case& c : cases)
    EXPECT_EQ(p->get_branch_stock(session(), c.branch), c.stock) << c.branch.value_or("(none)");
  // Over both branches: 7.0 + 4.0 = 11.0.
  EXPECT_EQ(p->calculate_stock_from_movements(session()), 11.0);
  EXPECT_EQ(other->calculate_stock_from_movements(session()), 7.0);
  // The annex has movements of the first product only, so a sum that forgot the product filter
  // would give 4.0 here.
  EXPECT_EQ(other->get_branch_stock(session(), annex), 0.0);
}

TEST_F(StockLedger, MovementRulesAtInsertAndUpdate) {
  auto p = rice(1.0);
  // Quantity and both snapshots are zero but set. The rule asks whether a snapshot is present, so
  // a check that treats 0 as absent would wrongly refuse this row.
  auto zero = std::make_shared<models::StockMovement>();
  zero->product_uuid = p->uuid;
  zero->quantity = 0;
  zero->movement_type = "count";
  zero->previous_stock = 0;
  zero->current_stock = 0;
  session().add(zero);
  EXPECT_NO_THROW(session().commit()) << "a snapshot of 0 is a snapshot";

  // History is newest first, so back() is the oldest movement, which was stored long before this
  // edit.
  auto m = p->stock_history(session()).back();
  m->quantity = 9;
  m->notes = "typo";
  // A stored movement may not have its quantity or notes rewritten; the commit is where this is
  // refused. The order in which the two fields are named is not fixed, so either is accepted.
  const std::string message = refusal([&] { session().commit(); });
  EXPECT_TRUE(message.find("forbidden fields: quantity, notes.") != std::string::npos ||
              message.find("forbidden fields: notes, quantity.") != std::string::npos)
      << message;

  // Movements from the cloud are checked at insert too.
  session().info()[models::kIsSyncOperation] = true;
  // Only current_stock is set. The missing previous_stock is what gets the row rejected, even with
  // the sync flag on.
  auto pulled = std::make_shared<models::StockMovement>();
  pulled->product_uuid = p->uuid;
  pulled->quantity = 1;
  pulled->movement_type = "sale";
  pulled->current_stock = 1;
  session().add(pulled);
  const std::string pulled_message = refusal([&] { session().commit(); });
  EXPECT_EQ(pulled_message, "StockMovement " + pulled->uuid + " rejected: snapshots must be calculated.");
  // The test gave no uuid. 36 characters is the hyphenated form (32 digits and 4 hyphens), so the
  // row had one by the time it was refused.
  EXPECT_EQ(pulled->uuid.size(), 36u);
}

// One row of inputs followed by the expected results. Rows are filled by position, so a field
// added in the middle shifts every table row below. An empty optional is a column without a value.
struct FigureCase {
  std::optional<double> selling, cost;
  double stock;
  std::optional<int> min, max;
  std::optional<double> msrp;
  double margin, value;
  bool low, over;
};

TEST_F(StockLedger, DerivedFigures) {
  // The first row: 80 * 1.5 = 120 for msrp, (100 - 80) / 100 = 20 percent margin, 3 * 80 = 240
  // stock value. Both limits are inclusive: stock 10 at maximum 10 is over, stock 5 at minimum 5
  // is low. In the last row the value is 2.67, not 2.68, because 2.675 is held in binary as
  // slightly less.
  const std::vector<FigureCase> cases = {
      {100.0, 80.0, 3.0, 5, 10, 120.0, 20.0, 240.0, true, false},
      {0.0, 10.0, 10.0, 5, 10, 15.0, 0.0, 100.0, false, true},
      {std::nullopt, 10.0, 5.0, 5, std::nullopt, std::nullopt, 0.0, 50.0, true, false},
      {100.0, std::nullopt, 0.0, std::nullopt, std::nullopt, 0.0, 100.0, 0.0, true, false},
      {3.0, 1.0, 2.675, 1, 3, 1.5, 66.67, 2.67, false, false},
  };
  for (const auto& c : cases) {
    // The product stays outside the session: these figures come from its own fields alone.
    models::Product p;
    p.selling_price = c.selling;
    p.cost_price = c.cost;
    p.stock = c.stock;
    p.min_stock_level = c.min;
    p.max_stock_level = c.max;
    SCOPED_TRACE(c.stock);
    EXPECT_EQ(p.msrp(), c.msrp);
    EXPECT_DOUBLE_EQ(p.profit_margin(), c.margin);
    EXPECT_DOUBLE_EQ(p.stock_value(), c.value);
    EXPECT_EQ(p.is_low_stock(), c.low);
    EXPECT_EQ(p.is_overstock(), c.over);
  }
}

TEST_F(StockLedger, RowListsEveryBulkUnit) {
  auto p = rice(7.0);
  const auto row = p->to_dict(session());
  EXPECT_EQ(row["stock"], "7.000") << "fixed point as decimal text";
  ASSERT_EQ(row["bulk_prices"].size(), 2u);
  EXPECT_EQ(row["bulk_prices"][0]["unit_name"], "Bag");
  EXPECT_EQ(row["bulk_prices"][0]["quantity_per_unit"], 50.0);
  // The inactive unit is listed too, with its flag, unlike in get_available_units, which leaves it
  // out.
  EXPECT_EQ(row["bulk_prices"][1]["active"], false);
  // The second argument names the fields to leave out of the row.
  EXPECT_FALSE(p->to_dict(session(), {"stock"}).contains("stock"));
  EXPECT_EQ(p->repr(), "<Product Rice>");
  EXPECT_EQ(p->bulk_units(session())[0]->repr(*p->name), "<BulkPrice Bag - Rice>");
}

// ---- Reconciliation ------------------------------------------------------------------------------

class Reconciliation : public LedgerTest {
 protected:
  // A product whose ledger sums to `ledger` and whose cache holds `cache`, both set behind the rules.
  std::shared_ptr<models::Product> drifted(double ledger, double cache, const std::string& sku = "DRIFT") {
    // Opened at zero so that the opening stock adds nothing and the ledger sum is exactly the
    // quantity of the movement below.
    auto p = rice(0.0, sku);
    auto m = std::make_shared<models::StockMovement>();
    m->product_uuid = p->uuid;
    m->quantity = ledger;
    m->movement_type = "sync";
    m->previous_stock = 0;
    m->current_stock = ledger;
    session().add(m);
    session().commit();
    session().execute("UPDATE stock_movement SET quantity = :q WHERE uuid = :u",
                      {{"q", ledger}, {"u", m->uuid}});
    session().execute("UPDATE product SET stock = :s WHERE uuid = :u", {{"s", cache}, {"u", p->uuid}});
    // Both UPDATE statements went past the loaded product; without the refresh reconcile_stock
    // would start from an old stock figure.
    session().refresh(*p);
    return p;
  }
  // Selects by product alone, with no condition on status, so a test sees each record that
  // reconciliation added.
  std::vector<std::shared_ptr<models::MissingStock>> oversells(const std::string& product_uuid) {
    return session().query<models::MissingStock>().where("product_uuid = :p", {{"p", product_uuid}}).all();
  }
};

// The ledger sum and stored stock to start from, then the expected report and the number of
// missing-stock records left behind.
struct ReconcileCase {
  double ledger, cache;
  bool matched;
  double before, after;
  std::size_t records;
};

TEST_F(Reconciliation, CacheFollowsTheLedger) {
  // A difference of 0.001 is tolerated and the stored 12.001 stays; 0.002 is corrected to 12.0. A
  // negative ledger is compared as 0, so -5.0 against 0.0 counts as matched yet still leaves an
  // oversell record. A ledger of -0.0005 is too small to be an oversell.
  const std::vector<ReconcileCase> cases = {
      {12.0, 12.001, true, 12.001, 12.001, 0}, {12.0, 12.002, false, 12.002, 12.0, 0},
      {-0.0005, 0.0, true, 0.0, 0.0, 0},       {-5.0, 3.0, false, 3.0, 0.0, 1},
      {-5.0, 0.0, true, 0.0, 0.0, 1},          {0.0, 0.0, true, 0.0, 0.0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ledger << " / " << c.cache);
    // Each case gets its own SKU because the products share one database within the test.
    auto p = drifted(c.ledger, c.cache, "R" + std::to_string(n++));
    const auto r = p->reconcile_stock(session());
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.fixed, !c.matched);
    EXPECT_DOUBLE_EQ(r.before, c.before);
    EXPECT_DOUBLE_EQ(r.after, c.after);
    session().commit();
    EXPECT_DOUBLE_EQ(stored_stock(p->uuid), c.after);
    EXPECT_EQ(oversells(p->uuid).size(), c.records);
  }
}

TEST_F(Reconciliation, OversellIsRecordedOnceWithItsValuation) {
  LogCapture log("app");
  auto p = drifted(-5.0, 3.0);
  p->reconcile_stock(session());
  session().commit();
  auto records = oversells(p->uuid);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = *records[0];
  EXPECT_EQ(*r.missing_quantity, 5.0);
  EXPECT_EQ(*r.remaining_quantity, 5.0);
  EXPECT_EQ(*r.source_type, "sync_oversell");
  EXPECT_EQ(r.shrinkage_category, "data_error");
  EXPECT_EQ(*r.reason, "Cross-device oversell detected. Ledger sum was -5.000.");
  // Five missing units at a cost of 80 give 400, and at a selling price of 100 give 500.
  EXPECT_EQ(r.total_cost_value, 400.0);
  EXPECT_EQ(r.total_retail_value, 500.0);
  EXPECT_EQ(*r.branch_uuid, *p->branch_uuid);
  EXPECT_EQ(p->missing_quantity, 5.0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "🚨 CROSS-DEVICE OVERSELL: Rice (" + p->uuid + ") oversold by 5.000 units. MissingStock created.");

  // The next runs see the same short ledger: already covered, nothing new.
  p->reconcile_stock(session());
  session().commit();
  EXPECT_EQ(oversells(p->uuid).size(), 1u);

  // A deeper oversell adds only the uncovered part.
  auto more = std::make_shared<models::StockMovement>();
  // The ledger now sums to -5 - 3 = -8. Five units are covered by the first record, so the second
  // must hold 3, not 8.
  more->product_uuid = p->uuid;
  more->quantity = -3;
  more->movement_type = "sync";
  more->previous_stock = 0;
  more->current_stock = -3;
  session().add(more);
  p->reconcile_stock(session());
  session().commit();
  records = oversells(p->uuid);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(*records[1]->missing_quantity, 3.0);
  // The product's figure spans both records: 5.0 + 3.0.
  EXPECT_EQ(p->missing_quantity, 8.0);
}

TEST_F(Reconciliation, MissingQuantityCountsLiveUnresolvedRecords) {
  auto p = rice(0.0);
  // Each record starts with 10 missing and differs in what remains, so a sum over the wrong column
  // would show at once.
  auto record = [&](double remaining, const std::string& status, bool deleted, const std::string& branch) {
    auto r = std::make_shared<models::MissingStock>();
    r->product_uuid = p->uuid;
    r->missing_quantity = 10;
    r->remaining_quantity = remaining;
    r->status = status;
    r->source_type = "adjustment";
    r->deleted = deleted;
    r->branch_uuid = branch;
    session().add(r);
  };
  record(4.0, "missing", false, kBranch);  // part resolved
  record(2.0, "partial", false, "other-branch");
  record(9.0, "resolve:found", false, kBranch);
  record(6.0, "missing", true, kBranch);
  // 4.0 + 2.0 = 6.0: the resolved 9.0 and the deleted 6.0 do not count, whereas a partly resolved
  // record does.
  EXPECT_EQ(p->recalculate_missing_quantity(session()), 6.0);
  EXPECT_EQ(p->recalculate_missing_quantity(session(), std::string(kBranch)), 4.0);
  // The product keeps the result of the latest call, even when that call was limited to one
  // branch.
  EXPECT_EQ(p->missing_quantity, 4.0);
  auto none = rice(0.0, "NONE");
  EXPECT_EQ(none->recalculate_missing_quantity(session()), 0.0);
}

// ---- Selling units -----------------------------------------------------------------------------------

TEST_F(StockLedger, SellingUnits) {
  auto p = rice(0.0);
  struct PriceCase {
    std::string unit;
    std::optional<double> price;
  };
  // Unit names are matched with their case, so "bag" finds nothing. The inactive sack and the
  // unknown crate have no price either, and no base price is put in their place.
  for (const auto& c : std::vector<PriceCase>{{"Piece", 100.0},
                                              {"Bag", 4500.0},
                                              {"Sack", std::nullopt},
                                              {"bag", std::nullopt},
                                              {"Crate", std::nullopt}})
    EXPECT_EQ(p->get_price_for_unit(session(), c.unit), c.price) << c.unit;
  EXPECT_EQ(p->get_price_for_unit(session()), 100.0);

  struct ConvertCase {
    std::string unit;
    double quantity, base;
  };
  // Conversion is more lenient than pricing: the inactive sack still converts, 2 * 100 = 200, and
  // an unknown unit counts one to one.
  for (const auto& c : std::vector<ConvertCase>{
           {"Piece", 2.0, 2.0}, {"Bag", 2.0, 100.0}, {"Sack", 2.0, 200.0}, {"Crate", 2.0, 2.0}})
    EXPECT_EQ(p->convert_to_base_units(session(), c.quantity, c.unit), c.base) << c.unit;

  const auto units = p->get_available_units(session());
  ASSERT_EQ(units.size(), 2u) << "the inactive sack is not offered";
  // The base unit comes first, standing for 1.0 of itself, followed by the active bulk units.
  EXPECT_EQ(units[0].name, "Piece");
  EXPECT_EQ(units[0].quantity, 1.0);
  EXPECT_EQ(units[0].price, 100.0);
  EXPECT_EQ(units[1].name, "Bag");
  EXPECT_EQ(units[1].quantity, 50.0);

  p->base_unit = "Kg";
  EXPECT_EQ(p->get_price_for_unit(session(), "Kg"), 100.0);
  // "Piece" still gets the base price after the base unit has been renamed to "Kg".
  EXPECT_EQ(p->get_price_for_unit(session(), "Piece"), 100.0);
  EXPECT_EQ(p->convert_to_base_units(session(), 3.0, "Piece"), 3.0);
}

class SaleLines : public LedgerTest {
 protected:
  // Returns an unsaved sale line. The tests here look at quantities and movements; price and total
  // are filled with 1 and enter no expected value.
  std::shared_ptr<models::SaleItem> line(const models::Product& p, const std::string& unit, double qty,
                                         const std::string& sale_uuid = "") {
    auto item = std::make_shared<models::SaleItem>();
    item->product_uuid = p.uuid;
    item->sale_uuid = sale_uuid;
    item->unit_name = unit;
    item->quantity = qty;
    item->unit_price = 1;
    item->line_total = 1;
    return item;
  }
};

TEST_F(SaleLines, BaseQuantityByUnit) {
  auto p = rice(0.0);
  struct Case {
    std::string unit;
    double qty, base;
  };
  // Quantity times unit size: 2 bags of 50 make 100, 1.5 sacks of 100 make 150. The unknown crate
  // stays at 5.0.
  for (const auto& c :
       std::vector<Case>{{"Piece", 2.0, 2.0}, {"Bag", 2.0, 100.0}, {"Sack", 1.5, 150.0}, {"Crate", 5.0, 5.0}})
    EXPECT_EQ(line(*p, c.unit, c.qty)->calculate_base_unit_quantity(session()), c.base) << c.unit;

  p->base_unit = "";
  EXPECT_EQ(line(*p, "Piece", 4.0)->calculate_base_unit_quantity(session()), 4.0);
  p->base_unit = "Kg";
  EXPECT_EQ(line(*p, "Piece", 4.0)->calculate_base_unit_quantity(session()), 4.0) << "no unit named Piece";

  auto orphan = line(*p, "Bag", 3.0);
  // No product has this uuid. The quantity comes back unconverted, and no movement is made, which
  // the caller sees as a null pointer.
  orphan->product_uuid = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(orphan->calculate_base_unit_quantity(session()), 3.0);
  EXPECT_EQ(orphan->create_stock_movement(session()), nullptr);
}

TEST_F(SaleLines, LineTakesItsBaseUnitsOutOfStock) {
  auto p = rice(120.0);
  auto bags = line(*p, "Bag", 2.0);
  auto m = bags->create_stock_movement(session());
  ASSERT_TRUE(m);
  // Two bags of 50 leave as -100.0 base units, and 120.0 falls to 20.0.
  EXPECT_EQ(*m->quantity, -100.0);
  EXPECT_EQ(*m->movement_type, "sale");
  EXPECT_EQ(*m->reference_type, "sale");
  EXPECT_FALSE(m->reference_uuid) << "a line without a sale refers to none";
  EXPECT_FALSE(m->created_by);
  EXPECT_EQ(*m->current_stock, 20.0);

  // The message puts the line's own unit in front and the stock guard's text, in base units, after
  // it.
  EXPECT_EQ(
      refusal([&] { line(*p, "Piece", 30.0)->create_stock_movement(session()); }),
      "Cannot sell 30.000 Piece of Rice: Insufficient stock for 'Rice'. Requested: 30.0, Available: 20.000");
  // An unknown unit would take 5 pieces where the cashier meant 5 crates.
  EXPECT_EQ(refusal([&] { line(*p, "Crate", 5.0)->create_stock_movement(session()); }),
            "Unit 'Crate' is not available for Rice.");
  // Neither refused line took anything from the 20.0 left by the bags.
  EXPECT_EQ(stored_stock(p->uuid), 20.0);
  EXPECT_EQ(line(*p, "Bag", 2.0)->repr("Rice"), "<SaleItem 2.000 Bag of Rice>");
}

// ---- Missing-stock resolution ----------------------------------------------------------------------

struct ResolutionStep {
  enum Kind { kFound, kWriteoff } kind;
  // An empty optional is passed on as "not given", which differs from 0.0. The found value is read
  // for kFound steps only.
  std::optional<double> found, writeoff;
  std::string status, resolution;
  // Expected figures after the step. The two totals run over all steps of a run so far.
  double remaining, found_total, writeoff_total;
};

TEST_F(StockLedger, MissingStockResolution) {
  using S = ResolutionStep;
  // Every run starts with 10.0 remaining. First run: 4 found leaves 6, then 2 found and 4 written
  // off leave 0, with totals of 6 and 4. Being off by 0.0005 either way still completes the
  // record, and a find that small does not stop it from counting as lost. A write-off without a
  // quantity takes all that remains; an explicit 0.0 takes nothing.
  const std::vector<std::vector<ResolutionStep>> runs = {
      {{S::kFound, 4.0, std::nullopt, "missing", "partial", 6.0, 4.0, 0.0},
       {S::kFound, 2.0, 4.0, "resolve:partial", "complete", 0.0, 6.0, 4.0}},
      {{S::kFound, 10.0005, std::nullopt, "resolve:found", "complete", 0.0, 10.0005, 0.0}},
      {{S::kFound, 9.9995, std::nullopt, "resolve:found", "complete", 0.0, 9.9995, 0.0}},
      {{S::kFound, 0.0005, 9.9995, "resolve:lost", "complete", 0.0, 0.0005, 9.9995}},
      {{S::kFound, std::nullopt, std::nullopt, "missing", "partial", 10.0, 0.0, 0.0}},
      {{S::kWriteoff, std::nullopt, std::nullopt, "resolve:lost", "complete", 0.0, 0.0, 10.0}},
      {{S::kWriteoff, std::nullopt, 0.0, "missing", "partial", 10.0, 0.0, 0.0}},
      {{S::kWriteoff, std::nullopt, 3.0, "missing", "partial", 7.0, 0.0, 3.0}},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // One record per run, shared by its steps, so that the second step builds on what the first
    // one left.
    models::MissingStock r;
    r.remaining_quantity = 10.0;
    for (const auto& s : runs[i]) {
      SCOPED_TRACE(i);
      if (s.kind == S::kFound)
        r.mark_found("user-1", "counted", s.found, s.writeoff);
      else
        r.mark_writeoff("user-1", std::nullopt, s.writeoff);
      EXPECT_EQ(r.status, s.status);
      EXPECT_EQ(r.resolution_status, s.resolution);
      EXPECT_NEAR(*r.remaining_quantity, s.remaining, 1e-9);
      EXPECT_NEAR(r.found_quantity, s.found_total, 1e-9);
      EXPECT_NEAR(r.writeoff_quantity, s.writeoff_total, 1e-9);
      // Who and when are recorded on partial steps too, not just on the one that completes the
      // record.
      EXPECT_EQ(*r.resolved_by, "user-1");
      EXPECT_TRUE(r.resolved_at);
      EXPECT_EQ(r.resolution_notes,
                s.kind == S::kFound ? std::optional<std::string>("counted") : std::nullopt);
    }
  }
}

TEST_F(StockLedger, MissingStockRefusals) {
  struct Case {
    std::function<void(models::MissingStock&)> call;
    std::string message;
  };
  // 10.002 lies beyond the tolerance that lets 10.0005 through. In the third case -5.0 and 10.0
  // sum to an acceptable 5.0, so the sign of each quantity must be checked on its own.
  const std::vector<Case> cases = {
      {[](auto& r) { r.mark_found(std::nullopt, std::nullopt, 10.002); },
       "Resolution total (10.002) exceeds remaining quantity (10.0)"},
      {[](auto& r) { r.mark_writeoff(std::nullopt, std::nullopt, 11.0); },
       "Writeoff quantity (11.0) exceeds remaining (10.0)"},
      {[](auto& r) { r.mark_found(std::nullopt, std::nullopt, -5.0, 10.0); },
       "Found quantity (-5.0) cannot be negative"},
      {[](auto& r) { r.mark_writeoff(std::nullopt, std::nullopt, -1.0); },
       "Writeoff quantity (-1.0) cannot be negative"},
  };
  for (const auto& c : cases) {
    models::MissingStock r;
    r.remaining_quantity = 10.0;
    r.resolution_notes = "before";
    EXPECT_EQ(refusal([&] { c.call(r); }), c.message);
    // A refusal leaves the record as it was: remaining quantity, totals, status and notes. The
    // checks must therefore come before the first assignment.
    EXPECT_EQ(*r.remaining_quantity, 10.0);
    EXPECT_EQ(r.found_quantity + r.writeoff_quantity, 0.0);
    EXPECT_EQ(r.status, "missing");
    EXPECT_EQ(*r.resolution_notes, "before");
  }
}

TEST_F(StockLedger, StoredMissingStockReadsBackWithItsText) {
  auto p = rice(0.0);
  auto r = std::make_shared<models::MissingStock>();
  r->product_uuid = p->uuid;
  r->missing_quantity = 10;
  r->remaining_quantity = 10;
  r->source_type = "adjustment";
  session().add(r);
  r->mark_found(std::nullopt, std::nullopt, 4.0);
  session().commit();
  auto back = session().query<models::MissingStock>().one();
  EXPECT_EQ(back->repr(), "<MissingStock missing: 6.000 of Product " + p->uuid + ">");
  EXPECT_FALSE(back->resolution_notes) << "a resolution without notes clears them";
}

// ---- Two tills, one last unit ----------------------------------------------------------------------

TEST_F(StockLedger, TwoTillsSellingTheLastUnitAtOnce) {
  // With the write lock taken at BEGIN (as check-then-write handlers do) and with a deferred
  // transaction whose first statement is the stock change: the guard decides either way.
  for (const bool immediate : {true, false}) {
    SCOPED_TRACE(immediate ? "BEGIN IMMEDIATE" : "deferred");
    auto p = rice(1.0, immediate ? "LAST-I" : "LAST-D");
    const std::string product_uuid = p->uuid;
    // The first latch waits until both tills have loaded the product, the second releases them
    // together. A latch cannot be reset, so each pass makes new ones.
    std::latch loaded(2), go(1);
    // Each thread writes its own element, and the elements are read after both joins, so no lock
    // is needed.
    std::vector<std::string> outcome(2);

    auto till = [&](int i) {
      // Session and connection are made inside the thread, so the tills meet only in the database
      // file.
      orm::Session s(config::create_encrypted_connection(db_path()), models::make_events(),
                     orm::SessionOptions{.begin_immediate = immediate});
      auto mine = s.get<models::Product>(product_uuid);
      s.commit();  // both tills now hold a product that shows one unit
      loaded.count_down();
      go.wait();
      try {
        // Both objects still show one unit, so a check in memory would let both sales through. The
        // stored row has to decide.
        mine->add_stock_movement(s, -1.0, "sale");
        s.commit();
        outcome[i] = "sold";
      } catch (const std::invalid_argument& e) {
        s.rollback();
        outcome[i] = e.what();
      }
    };
    std::thread a(till, 0), b(till, 1);
    loaded.wait();
    go.count_down();
    a.join();
    b.join();

    const int sold = (outcome[0] == "sold") + (outcome[1] == "sold");
    EXPECT_EQ(sold, 1) << outcome[0] << " | " << outcome[1];
    const std::string& refused = outcome[0] == "sold" ? outcome[1] : outcome[0];
    // The loser's message says 1.000 available although the unit is gone: the figure comes from
    // its own loaded product, as with the product that has no row.
    EXPECT_EQ(refused, "Insufficient stock for 'Rice'. Requested: 1.0, Available: 1.000");
    EXPECT_EQ(stored_stock(product_uuid), 0.0);
    EXPECT_EQ(movement_count(product_uuid), 2) << "the opening stock and the one sale";
    auto sale = session()
                    .query<models::StockMovement>()
                    .where("movement_type = 'sale' AND product_uuid = :p", {{"p", product_uuid}})
                    .one();
    // The snapshots belong to the winning sale, 1.0 to 0.0; the refused one left no movement of
    // its own.
    EXPECT_EQ(*sale->previous_stock, 1.0);
    EXPECT_EQ(*sale->current_stock, 0.0);
  }
}

}  // namespace
}  // namespace kov::testing
