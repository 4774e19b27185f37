/*
 * Drives the inventory routes over HTTP as a signed-in till user and checks the rows, flashes and
 * template values they leave. Two figures run through the tests: the stock cached on the product
 * and the ledger of movements per branch. The fixture seeds them separately, so a test can make
 * them agree, drift apart or leave the ledger empty before it sends a request. Results are mostly
 * read back through new database sessions, so what is checked is what was committed. Automatic
 * reconciliation takes its time and interval from the fixture's now_ and interval_, and the gate
 * tests compare the count of active writers before, during and after a request.
 */
#include "models/logs.h"
#include "models/sync_record.h"
#include "stock_fixture.h"
#include "sync/pos_lock.h"

namespace kov::inventory_testing {
namespace {

std::string adjust_url(const std::string& p) { return "/inventory/adjust-stock/" + p; }
std::string transfer_url(const std::string& p) { return "/inventory/transfer-stock/" + p; }
// Also the page that a successful adjustment or transfer redirects to, so tests compare it with
// the answer's location.
std::string history_url(const std::string& p) { return "/inventory/stock-movements/" + p; }

// ---- Adjustment --------------------------------------------------------------------------------

struct AdjustCase {
  // Becomes the test's name through the generator at the end of the table, so it must be unique
  // and hold only letters, digits or underscores.
  const char* name;
  double stock;   // cached stock
  double ledger;  // 0: no movement yet
  const char* adjustment;
  const char* deduction_type;
  const char* category;
  double stock_after;
  // Empty when the deduction finds nothing to take: the ledger then gets no row at all, not a row
  // of 0.
  std::vector<double> new_movements;  // quantities written by the adjustment, baseline first
  // For a missing deduction this is the full amount asked for, not just the part the stock could
  // cover: 15 asked of 10 held records 15.
  double missing;                     // 0: no record
  const char* message;
};

class AdjustStock : public StockTill, public ::testing::WithParamInterface<AdjustCase> {};

// Counts the live movements before the request and takes those after that index as the
// adjustment's own. This works because movements() returns the oldest first, with rowid deciding
// between equal times.
TEST_P(AdjustStock, WritesLedgerMissingStockAndFlash) {
  const AdjustCase& c = GetParam();
  const std::string p = add_product("Rice", c.stock);
  // With 0 the ledger stays empty, which is a different case from a ledger that sums to 0: it
  // marks stock from before the ledger.
  if (c.ledger != 0) add_movement(p, c.ledger);
  const std::size_t before = movements(p).size();
  // The reason is sent with spaces around it on purpose; the record must hold it trimmed.
  auto r = post_form(adjust_url(p), {{"adjustment", c.adjustment},
                                     {"reason", "  counted  "},
                                     {"stock_deduction_type", c.deduction_type},
                                     {"shrinkage_category", c.category}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), history_url(p));
  EXPECT_EQ(last_flash(r), c.message);
  EXPECT_DOUBLE_EQ(product(p)->stock, c.stock_after);
  auto ms = movements(p);
  // Must be an ASSERT: the loop below indexes ms by the expected count and would read past its end
  // if fewer rows had been written.
  ASSERT_EQ(ms.size() - before, c.new_movements.size());
  for (std::size_t i = 0; i < c.new_movements.size(); ++i) {
    EXPECT_DOUBLE_EQ(*ms[before + i]->quantity, c.new_movements[i]);
    // The form names no branch; the movement belongs to the branch of the signed-in admin.
    EXPECT_EQ(ms[before + i]->branch_uuid, std::optional<std::string>(kMain));
  }
  auto records = missing(p);
  if (c.missing == 0) {
    EXPECT_TRUE(records.empty());
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(*records[0]->missing_quantity, c.missing);
    // Nothing has been resolved yet, so the remaining quantity starts equal to the missing one.
    EXPECT_DOUBLE_EQ(*records[0]->remaining_quantity, c.missing);
    EXPECT_EQ(records[0]->status, "missing");
    EXPECT_EQ(records[0]->reason, std::optional<std::string>("Manual adjustment: counted"));
    // add_product gives a cost of 100 by default, so 15 missing pieces are valued at 1500.
    EXPECT_DOUBLE_EQ(records[0]->total_cost_value, c.missing * 100.0);
    // The product carries its own running total beside the record, and both have to be written.
    EXPECT_DOUBLE_EQ(product(p)->missing_quantity, c.missing);
    // A deduction sent without a category is filed as manual_adjustment.
    EXPECT_EQ(records[0]->shrinkage_category,
              std::string(c.category).empty() ? "manual_adjustment" : c.category);
  }
}

// A deduction takes at most what the branch ledger holds. In DeductionLimitedByBranchLedger the
// cache says 10 and the ledger 4, so asking for -6 writes -4, leaves the cache at 6 and records 6
// missing. In BaselineForPreLedgerStock the cache of 12 has no movement behind it, so a baseline
// of 12 is written first and -2 after it, leaving 10. A correction moves stock by the same rule
// but records nothing missing, and the type has no effect on an addition.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdjustStock,
    ::testing::Values(
        AdjustCase{"AddWithLedger",
                   10,
                   10,
                   "5",
                   "missing",
                   "damage",
                   15,
                   {5},
                   0,
                   "Stock adjusted by +5. New stock level: 15 Piece."},
        AdjustCase{"DeductMissingDamage",
                   10,
                   10,
                   "-3",
                   "missing",
                   "damage",
                   7,
                   {-3},
                   3,
                   "Stock adjusted by -3. 3 Piece recorded as missing inventory."},
        AdjustCase{"DeductMoreThanHeld",
                   10,
                   10,
                   "-15",
                   "missing",
                   "",
                   0,
                   {-10},
                   15,
                   "Stock adjusted by -10. 15 Piece recorded as missing inventory."},
        AdjustCase{
            "CorrectionMoreThanHeld",
            10,
            10,
            "-15",
            "correction",
            "theft",
            0,
            {-10},
            0,
            "Stock corrected by -10. No missing inventory record was created. New stock level: 0 Piece."},
        AdjustCase{"DeductFromNothing",
                   0,
                   0,
                   "-5",
                   "missing",
                   "theft",
                   0,
                   {},
                   5,
                   "Stock adjusted by 0. 5 Piece recorded as missing inventory."},
        AdjustCase{
            "CorrectionOfNothing",
            0,
            0,
            "-5",
            "correction",
            "theft",
            0,
            {},
            0,
            "Stock corrected by +0. No missing inventory record was created. New stock level: 0 Piece."},
        AdjustCase{"BaselineForPreLedgerStock",
                   12,
                   0,
                   "-2",
                   "missing",
                   "theft",
                   10,
                   {12, -2},
                   2,
                   "Stock adjusted by -2. 2 Piece recorded as missing inventory."},
        AdjustCase{"DeductionLimitedByBranchLedger",
                   10,
                   4,
                   "-6",
                   "missing",
                   "theft",
                   6,
                   {-4},
                   6,
                   "Stock adjusted by -4. 6 Piece recorded as missing inventory."},
        AdjustCase{"CorrectionIgnoredOnAddition",
                   4,
                   4,
                   "2.5",
                   "correction",
                   "theft",
                   6.5,
                   {2.5},
                   0,
                   "Stock adjusted by +2.5. New stock level: 6.5 Piece."}),
    [](const auto& info) { return std::string(info.param.name); });

// One ledger row is seeded up front, so an adjustment that slipped through would show as a second
// movement, a missing record or a stock other than 10.
TEST_F(StockTill, AdjustmentRefusalsWriteNothing) {
  const std::string p = add_product("Rice", 10);
  add_movement(p, 10);
  struct Refusal {
    const char* adjustment;
    const char* reason;
    const char* message;
  };
  // The first case has neither a usable amount nor a reason and expects the message about zero,
  // which fixes the order of those two checks. The words nan and -inf parse as floating-point
  // values in C++, so they need a refusal of their own; once in a sum, NaN would spoil every later
  // stock figure.
  for (const Refusal& c : {Refusal{"0", "", "Adjustment cannot be zero."},
                           Refusal{"5", "   ", "Reason is required for stock adjustments."},
                           Refusal{"abc", "x", "Invalid adjustment value: Adjustment must be a number."},
                           Refusal{"", "x", "Invalid adjustment value: Adjustment is required."},
                           Refusal{"nan", "x", "Invalid adjustment value: Adjustment must be a number."},
                           Refusal{"-inf", "x", "Invalid adjustment value: Adjustment must be a number."}}) {
    auto r = post_form(adjust_url(p), {{"adjustment", c.adjustment}, {"reason", c.reason}});
    ASSERT_EQ(r.status, 302) << c.adjustment;
    // A refusal leads back to the form, while a success leads to the movement history.
    EXPECT_EQ(r.location(), adjust_url(p));
    EXPECT_EQ(last_flash(r), c.message);
  }
  EXPECT_EQ(movements(p).size(), 1u);
  EXPECT_TRUE(missing(p).empty());
  EXPECT_DOUBLE_EQ(product(p)->stock, 10);
}

TEST_F(StockTill, AdjustmentPagesAndAccess) {
  const std::string p = add_product("Rice", 7.5);
  auto page = client().get(adjust_url(p));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.last_template().name, "inventory/adjust_stock.html");
  // The product has no movement, so the page falls back on the cached 7.5 rather than showing an
  // empty ledger's 0.
  EXPECT_DOUBLE_EQ(page.last_template().values["current_stock"].get<double>(), 7.5);
  EXPECT_EQ(page.last_template().values["shrinkage_categories"].size(), 5u);
  EXPECT_EQ(client().get(adjust_url("no-such-product")).status, 404);
  // A product of another store is answered like an unknown one, with 404 on both reading and
  // posting, so the answer does not reveal that it exists.
  const std::string foreign = add_product("Foreign", 3, 1.0, "store-2");
  EXPECT_EQ(client().get(adjust_url(foreign)).status, 404);
  EXPECT_EQ(post_form(adjust_url(foreign), {{"adjustment", "-1"}, {"reason", "x"}}).status, 404);
  EXPECT_DOUBLE_EQ(product(foreign)->stock, 3);

  auto all = client().get("/inventory/adjust-stock-all/");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.last_template().values["products"].size(), 1u);  // the other store's product is not listed

  // The client keeps its session between requests, so the admin has to be logged out before the
  // cashier signs in on it.
  client().get("/auth/logout?force=1");
  sign_in("cashier1");
  auto refused = post_form(adjust_url(p), {{"adjustment", "-1"}, {"reason", "x"}});
  EXPECT_EQ(refused.status, 302);
  // The product never had a movement, so an empty list also shows that no baseline was written
  // before the refusal.
  EXPECT_TRUE(movements(p).empty());
  EXPECT_EQ(client().get(transfer_url(p)).status, 302);  // transfers need an owner or admin too
}

// ---- Restock -----------------------------------------------------------------------------------

TEST_F(StockTill, RestockKeepsPreLedgerStockWithABaseline) {
  // Stock of 10 without a movement: restocking by 5 must first write the 10 as a baseline, or the
  // ledger would hold 5 against a cache of 15.
  const std::string p = add_product("Beans", 10);
  auto r = post_form("/inventory/restock/" + p, {{"quantity", "5"}, {"supplier_reference", "  INV-77 "}},
                     {{"Referer", "http://localhost/inventory/stock-movements/" + p + "?tab=1"}});
  ASSERT_EQ(r.status, 302);
  // The referrer is on the till's own host, so the redirect keeps its path and query and drops
  // scheme and host.
  EXPECT_EQ(r.location(), "/inventory/stock-movements/" + p + "?tab=1");
  EXPECT_EQ(last_flash(r), "Restocked 5.0 units of Beans. New stock: 15.0");
  auto ms = movements(p);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0]->movement_type, std::optional<std::string>("baseline"));
  EXPECT_DOUBLE_EQ(*ms[0]->quantity, 10);
  EXPECT_EQ(ms[1]->movement_type, std::optional<std::string>("purchase"));
  EXPECT_EQ(ms[1]->reference_type, std::optional<std::string>("restock"));
  // The supplier reference is trimmed before it goes into the note.
  EXPECT_EQ(ms[1]->notes, std::optional<std::string>("Restock - 5.0 units (Ref: INV-77)"));
  // The purchase row starts from the baseline: 10 before, 15 after.
  EXPECT_DOUBLE_EQ(*ms[1]->previous_stock, 10);
  EXPECT_DOUBLE_EQ(*ms[1]->current_stock, 15);
  EXPECT_DOUBLE_EQ(product(p)->stock, 15);
  // The form carried no cost, so the product keeps the one it had.
  EXPECT_DOUBLE_EQ(*product(p)->cost_price, 100.0);

  // Reconcile-all afterwards finds cache and ledger in agreement: the pre-ledger 10 is kept.
  auto rec = client().post("/inventory/reconcile_all");
  ASSERT_EQ(rec.status, 200);
  // The ledger now sums to 10 + 5 = 15, equal to the cache; without the baseline this run would
  // have cut the stock to 5.
  EXPECT_EQ(rec.json()["total_fixed"], 0);
  EXPECT_DOUBLE_EQ(product(p)->stock, 15);
}

TEST_F(StockTill, RestockRefusalsAndForeignReferer) {
  const std::string p = add_product("Beans", 10);
  struct Case {
    const char* quantity;
    const char* message;
  };
  // Zero and negative numbers parse but are refused for their sign; abc, nan and inf are all
  // refused as not being numbers.
  for (const Case& c :
       {Case{"0", "Restock quantity must be positive."}, Case{"-3", "Restock quantity must be positive."},
        Case{"abc", "Invalid quantity. Please enter a number."},
        Case{"nan", "Invalid quantity. Please enter a number."},
        Case{"inf", "Invalid quantity. Please enter a number."}}) {
    // From the till's own page (its Origin), with a Referer of another site: a request whose only
    // header names another site is refused before the handler (same_origin_test).
    auto r = post_form("/inventory/restock/" + p, {{"quantity", c.quantity}},
                       {{"Origin", "http://localhost"}, {"Referer", "http://evil.example/steal"}});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/inventory/") << "a foreign referrer is never followed";
    EXPECT_EQ(last_flash(r), c.message) << c.quantity;
  }
  // Not even a baseline may be left behind by a refused restock.
  EXPECT_TRUE(movements(p).empty());
  EXPECT_DOUBLE_EQ(product(p)->stock, 10);
  // A location starting with two slashes begins like a local path, but browsers read what follows
  // as a host, so it has to be rejected as well. The restock itself is valid and goes through;
  // only the redirect falls back to the product list.
  auto r = post_form("/inventory/restock/" + p, {{"quantity", "2.5"}},
                     {{"Origin", "http://localhost"}, {"Referer", "//evil.example/x"}});
  EXPECT_EQ(r.location(), "/inventory/");
  EXPECT_DOUBLE_EQ(product(p)->stock, 12.5);
}

// ---- Reconcile all -----------------------------------------------------------------------------

TEST_F(StockTill, ReconcileAllFixesDriftAndKeepsPreLedgerStock) {
  // Four products, one for each outcome. Legacy has no movement and keeps its 4; Drift is set from
  // 9 to the ledger's 7; Matching agrees at 5; Oversold has a ledger of -2, so its cache drops
  // from 3 to 0 and the 2 below zero become a missing-stock record.
  const std::string legacy = add_product("Legacy", 4);
  const std::string drift = add_product("Drift", 9);
  add_movement(drift, 7);
  const std::string matching = add_product("Matching", 5);
  add_movement(matching, 5);
  const std::string oversold = add_product("Oversold", 3);
  add_movement(oversold, -2);
  auto r = client().post("/inventory/reconcile_all");
  ASSERT_EQ(r.status, 200);
  Json body = r.json();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["total_products"], 4);
  // Only a changed cache counts as fixed: Drift and Oversold. Legacy counts as matched, as there
  // is no ledger to compare it with.
  EXPECT_EQ(body["total_fixed"], 2);
  EXPECT_EQ(body["message"], "Reconciliation complete: 2 products fixed, 2 matched");
  // Keyed by product name, so these checks do not depend on the order of the details.
  std::map<std::string, Json> by_name;
  for (const Json& d : body["details"]) by_name[d["product_name"]] = d;
  EXPECT_EQ(by_name["Legacy"]["matched"], true);
  EXPECT_EQ(by_name["Legacy"]["fixed"], false);
  EXPECT_EQ(by_name["Drift"]["fixed"], true);
  EXPECT_EQ(by_name["Matching"]["fixed"], false);
  EXPECT_EQ(by_name["Oversold"]["after"], 0.0);
  EXPECT_DOUBLE_EQ(product(legacy)->stock, 4);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 7);
  EXPECT_DOUBLE_EQ(product(oversold)->stock, 0);
  ASSERT_EQ(missing(oversold).size(), 1u);
  EXPECT_DOUBLE_EQ(*missing(oversold)[0]->missing_quantity, 2);
  orm::Session s = db();
  // The run is logged once as a whole, with wording slightly different from the message in the
  // answer, so the two texts have to be kept apart.
  EXPECT_EQ(
      s.query<models::Log>()
          .where("message = :m", {{"m", "Stock reconciliation completed: 2 product(s) fixed, 2 matched"}})
          .count(),
      1);
}

// An oversold product whose cache is already 0 is not corrected, yet its missing-stock record (and its
// missing quantity) must reach the file, whether a later correction's commit or the closing one takes
// it along; a second run finds every product in agreement and records the deficit no second time.
TEST_F(StockTill, ReconcileAllKeepsEveryOversellAndCorrection) {
  // The two short products stand on either side of the drifting one, so one deficit is recorded
  // before a correction and the other after the last one.
  const std::string first_short = add_product("First short", 0);
  add_movement(first_short, -2);
  const std::string drift = add_product("Drift", 9);
  add_movement(drift, 7);
  const std::string last_short = add_product("Last short", 0);
  add_movement(last_short, -1.5);
  auto r = client().post("/inventory/reconcile_all");
  ASSERT_EQ(r.status, 200);
  const Json body = r.json();
  // Only Drift counts: a cache of 0 is already right for a ledger below zero, so recording a
  // deficit is not a fix.
  EXPECT_EQ(body["total_fixed"], 1);
  std::vector<std::string> order;
  for (const Json& d : body["details"]) order.push_back(d["product_uuid"]);
  EXPECT_EQ(order, (std::vector<std::string>{first_short, drift, last_short})) << "the table's own order";
  EXPECT_EQ(body["details"][1]["product_name"], "Drift");
  EXPECT_EQ(body["details"][1]["before"], 9.0);
  EXPECT_EQ(body["details"][1]["after"], 7.0);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 7);
  // Holds a reference, which is fine here because the uuid strings live to the end of the test.
  struct Short {
    const std::string& uuid;
    double deficit;
  };
  for (const Short& s : {Short{first_short, 2}, Short{last_short, 1.5}}) {
    // Stops before the next line reads element 0 of what could be an empty list.
    ASSERT_EQ(missing(s.uuid).size(), 1u) << s.uuid;
    EXPECT_DOUBLE_EQ(*missing(s.uuid)[0]->missing_quantity, s.deficit);
    EXPECT_DOUBLE_EQ(product(s.uuid)->missing_quantity, s.deficit);
  }
  // The ledgers are still at -2 and -1.5 on this second run, so the deficits already on record
  // have to be recognised; otherwise each run would add them again.
  const Json again = client().post("/inventory/reconcile_all").json();
  EXPECT_EQ(again["total_fixed"], 0);
  EXPECT_EQ(missing(first_short).size(), 1u);
  EXPECT_EQ(missing(last_short).size(), 1u);
}

// ---- Automatic reconciliation ------------------------------------------------------------------

TEST_F(StockTill, AutoReconcileRunsOncePerInterval) {
  // The gap is only 0.002, yet it has to count as drift and be corrected.
  const std::string drift = add_product("Drift", 5.002);
  add_movement(drift, 5);
  const std::string legacy = add_product("Legacy", 8);
  auto first = client().get("/inventory/api/auto_reconcile");
  ASSERT_EQ(first.status, 200);
  Json body = first.json();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["fixed"], 1);
  // Legacy has no movement and is left out of the total, which covers Drift alone.
  EXPECT_EQ(body["total"], 1);
  EXPECT_EQ(body["details"][0]["reason"], "cache_drift");
  EXPECT_DOUBLE_EQ(product(drift)->stock, 5);
  EXPECT_DOUBLE_EQ(product(legacy)->stock, 8);
  orm::Session s = db();
  auto stamp = models::Settings::get_settings(s)->last_stock_reconciliation_time;
  ASSERT_TRUE(stamp);
  // The stamp comes from the fixture's clock, not from the system's, which is what lets the test
  // move time forward below.
  EXPECT_EQ(*stamp, now_);

  // Within the interval nothing runs, even though the cache drifted again.
  {
    // Writes the cache directly and leaves the ledger at 5, so there is drift waiting to be fixed
    // when the next call comes.
    auto p = s.get<models::Product>(orm::Value(drift));
    p->stock = 9;
    s.commit();
  }
  // interval_ is still unset, so the default applies, and 59 minutes must fall inside it.
  now_ += std::chrono::minutes(59);
  auto second = client().get("/inventory/api/auto_reconcile").json();
  EXPECT_EQ(second["fixed"], 0);
  // A skipped call still succeeds, but with zero counts.
  EXPECT_EQ(second["total"], 0);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 9);

  // The clock stays where it is; only the interval shrinks, with spaces around it that must be
  // tolerated. The call runs now because the skipped one left the earlier stamp in place. Had it
  // stamped the new time, no time would have passed and the cache would still read 9.
  interval_ = " 15 ";
  auto third = client().get("/inventory/api/auto_reconcile").json();
  EXPECT_EQ(third["fixed"], 1);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 5);
}

// An interval that cannot be read as a whole number makes the call fail instead of falling back on
// the default. Only an unset interval means the default.
TEST_F(StockTill, AutoReconcileFailureAnswersErrorAndLeavesNoStamp) {
  const std::string drift = add_product("Drift", 6);
  add_movement(drift, 5);
  for (const char* bad : {"abc", "1.5", ""}) {
    interval_ = bad;
    auto r = client().get("/inventory/api/auto_reconcile");
    ASSERT_EQ(r.status, 500) << bad;
    EXPECT_EQ(r.json()["success"], false);
    EXPECT_NE(r.json()["error"].get<std::string>().find("Auto-reconcile failed"), std::string::npos);
  }
  EXPECT_DOUBLE_EQ(product(drift)->stock, 6);
  orm::Session s = db();
  // A stamp left by a failed call would hold back the next run for a whole interval.
  EXPECT_FALSE(models::Settings::get_settings(s)->last_stock_reconciliation_time);
  interval_.reset();
  // Runs at once, although the clock has not moved since the failures, and brings the cache from 6
  // to the ledger's 5.
  EXPECT_EQ(client().get("/inventory/api/auto_reconcile").json()["fixed"], 1);
}

// ---- Transfers ---------------------------------------------------------------------------------

TEST_F(StockTill, TransferWritesPairedMovementsAndLeavesCachedStock) {
  const std::string p = add_product("Oil", 10);
  add_movement(p, 8, kMain);
  add_movement(p, 2, kAnnex);
  auto page = client().get(transfer_url(p));
  ASSERT_EQ(page.status, 200);
  Json branches = page.last_template().values["available_branches"];
  // Only Annex is offered: Main is the branch being sent from and Elsewhere belongs to another
  // store.
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0]["name"], "Annex");

  // A custom reason is sent along with a ready-made type; the note must hold the type and drop the
  // custom text.
  auto r = post_form(transfer_url(p), {{"to_branch_uuid", kAnnex},
                                       {"quantity", "5"},
                                       {"reason_type", "Weekly Supply"},
                                       {"custom_reason", "ignored"}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), history_url(p));
  EXPECT_EQ(last_flash(r), "Successfully transferred 5.0 units of Oil to Annex");
  // Two seeded rows, then the pair. The indexes below rely on the outgoing row being written
  // before the incoming one.
  auto ms = movements(p);
  ASSERT_EQ(ms.size(), 4u);
  const auto& out = ms[2];
  const auto& in = ms[3];
  EXPECT_EQ(out->movement_type, std::optional<std::string>("transfer_out"));
  EXPECT_EQ(out->branch_uuid, std::optional<std::string>(kMain));
  EXPECT_DOUBLE_EQ(*out->quantity, -5);
  // Before and after figures are those of the row's own branch, not of the product: Main goes from
  // 8 to 3 and Annex from 2 to 7.
  EXPECT_DOUBLE_EQ(*out->previous_stock, 8);
  EXPECT_DOUBLE_EQ(*out->current_stock, 3);
  EXPECT_EQ(in->movement_type, std::optional<std::string>("transfer_in"));
  EXPECT_EQ(in->branch_uuid, std::optional<std::string>(kAnnex));
  EXPECT_DOUBLE_EQ(*in->previous_stock, 2);
  EXPECT_DOUBLE_EQ(*in->current_stock, 7);
  // Both rows name both branches, so either one alone tells the whole transfer.
  for (const auto& m : {out, in}) {
    EXPECT_EQ(m->reference_type, std::optional<std::string>("branch_transfer"));
    EXPECT_EQ(m->notes, std::optional<std::string>("Weekly Supply"));
    EXPECT_EQ(m->from_branch_uuid, std::optional<std::string>(kMain));
    EXPECT_EQ(m->to_branch_uuid, std::optional<std::string>(kAnnex));
  }
  // The pair adds up to -5 + 5 = 0, so the store's total does not change and the cache must not be
  // touched.
  EXPECT_DOUBLE_EQ(product(p)->stock, 10);
  orm::Session s = db();
  auto fresh = s.get<models::Product>(orm::Value(p));
  // The same figures, now summed from the ledger by branch.
  EXPECT_DOUBLE_EQ(fresh->get_branch_stock(s, std::string(kMain)), 3);
  EXPECT_DOUBLE_EQ(fresh->get_branch_stock(s, std::string(kAnnex)), 7);
  EXPECT_TRUE(missing(p).empty());
}

TEST_F(StockTill, TransferRefusalsWriteNothing) {
  const std::string p = add_product("Oil", 10);
  add_movement(p, 8, kMain);
  {
    // Two more destinations: a deleted branch, which must be refused, and an inactive one, which
    // is used further down. Both are stored by the one commit.
    orm::Session s = db();
    auto gone = add_branch(s, "branch-gone", kStore, "Gone");
    gone->deleted = true;
    add_branch(s, "branch-closed", kStore, "Closed", false);
    s.commit();
  }
  struct Case {
    const char* to;
    const char* quantity;
    const char* reason_type;
    const char* custom;
    const char* message;
  };
  // One character under the minimum of 30, to pin the limit from below; the accepted transfer at
  // the end uses exactly 30. The string has to outlive the table, which keeps only its c_str().
  const std::string long_reason(29, 'x');
  // Several rows break more than one rule and so fix the order of the checks. A quantity of abc is
  // reported before a bad reason and an empty destination, and a short explanation is reported
  // before an empty destination. The first row asks for 9 where Main's ledger holds 8, although
  // the cached stock is 10.
  for (const Case& c : {
           Case{kAnnex, "9", "Inter-branch transfer", "",
                "Insufficient stock. Available: 8.0, Required: 9.0"},
           Case{"", "1", "Other", "short",
                "For \"Other\" reasons, please provide a detailed explanation (min 30 characters)."},
           Case{kAnnex, "1", "Other", long_reason.c_str(),
                "For \"Other\" reasons, please provide a detailed explanation (min 30 characters)."},
           Case{"", "1", "Inter-branch transfer", "", "Please select a destination branch."},
           Case{kAnnex, "0", "Inter-branch transfer", "", "Transfer quantity must be greater than 0."},
           Case{kAnnex, "-1", "Inter-branch transfer", "", "Transfer quantity must be greater than 0."},
           Case{kMain, "1", "Inter-branch transfer", "", "Cannot transfer to the same branch."},
           Case{"branch-other", "1", "Inter-branch transfer", "", "Invalid destination branch."},
           Case{"branch-gone", "1", "Inter-branch transfer", "", "Invalid destination branch."},
           Case{"no-such-branch", "1", "Inter-branch transfer", "", "Invalid destination branch."},
           Case{"", "abc", "Other", "", "Invalid quantity. Please enter a valid number."},
           Case{kAnnex, "nan", "Inter-branch transfer", "", "Invalid quantity. Please enter a valid number."},
       }) {
    auto r = post_form(transfer_url(p), {{"to_branch_uuid", c.to},
                                         {"quantity", c.quantity},
                                         {"reason_type", c.reason_type},
                                         {"custom_reason", c.custom}});
    // A refused transfer renders the form again instead of redirecting, so the message is read
    // from the page itself.
    ASSERT_EQ(r.status, 200) << c.message;
    EXPECT_EQ(last_flash(r), c.message) << c.to << " " << c.quantity;
  }
  // Just the seeded movement; neither half of a pair was written.
  EXPECT_EQ(movements(p).size(), 1u);

  // An inactive branch of the store may receive stock; a 30-character explanation is the note.
  const std::string reason(30, 'y');
  // Asks for all 8 that Main holds, so a transfer may empty the branch.
  auto ok = post_form(transfer_url(p), {{"to_branch_uuid", "branch-closed"},
                                        {"quantity", "8"},
                                        {"reason_type", "Other"},
                                        {"custom_reason", reason}});
  ASSERT_EQ(ok.status, 302);
  EXPECT_EQ(movements(p).back()->notes, std::optional<std::string>(reason));
}

// Unlike an adjustment or a restock, a transfer does not turn cached stock into a baseline. The 20
// in the cache count for nothing here: the branch ledger is empty, so 0 is available.
TEST_F(StockTill, TransferWithoutLedgerInBranchIsRefused) {
  const std::string p = add_product("Salt", 20);
  auto r = post_form(transfer_url(p), {{"to_branch_uuid", kAnnex}, {"quantity", "1"}});
  EXPECT_EQ(last_flash(r), "Insufficient stock. Available: 0, Required: 1.0");
  EXPECT_TRUE(movements(p).empty());
}

TEST_F(StockTill, BulkTransferAnswers) {
  // The cached 10 is above Main's ledger of 7, and Beta's above its 2, so the amounts in the
  // messages show that the ledger is what limits a transfer.
  const std::string a = add_product("Alpha", 10);
  add_movement(a, 7, kMain);
  const std::string b = add_product("Beta", 10);
  add_movement(b, 2, kMain);
  const std::string foreign = add_product("Foreign", 5, 1.0, "store-2");
  struct Case {
    Json body;
    int status;
    const char* message;
  };
  // Lines are checked against what earlier lines of the same batch have already taken. Alpha holds
  // 7 in Main: a line of 3 leaves 4, so a second line of 5 is refused with 4 available. A line
  // with quantity 0 or without a product is skipped, and a batch left with no line at all is
  // refused.
  for (const Case& c : {
           Case{Json(nullptr), 400, "No data provided"},
           Case{Json::object(), 400, "No data provided"},
           Case{{{"to_branch_uuid", kAnnex}}, 400, "Missing destination branch or products"},
           Case{{{"to_branch_uuid", kMain}, {"transfers", {{{"product_uuid", a}, {"quantity", 1}}}}},
                400,
                "Cannot transfer to the current branch"},
           Case{{{"to_branch_uuid", "branch-other"}, {"transfers", {{{"product_uuid", a}, {"quantity", 1}}}}},
                400,
                "Invalid destination branch."},
           Case{{{"to_branch_uuid", kAnnex},
                 {"transfers", {{{"product_uuid", a}, {"quantity", 0}}, {{"quantity", 1}}}}},
                400,
                "No valid items targeted for transfer"},
           // A batch naming a product the store does not have moves none of the others either.
           Case{{{"to_branch_uuid", kAnnex},
                 {"transfers",
                  {{{"product_uuid", a}, {"quantity", 1}}, {{"product_uuid", foreign}, {"quantity", 1}}}}},
                400,
                "Product not found."},
           Case{{{"to_branch_uuid", kAnnex},
                 {"transfers",
                  {{{"product_uuid", a}, {"quantity", 1}}, {{"product_uuid", "none"}, {"quantity", 1}}}}},
                400,
                "Product not found."},
           Case{{{"to_branch_uuid", kAnnex},
                 {"transfers",
                  {{{"product_uuid", a}, {"quantity", 3}}, {{"product_uuid", b}, {"quantity", 3}}}}},
                400,
                "Insufficient stock for Beta. Available: 2.0"},
           Case{{{"to_branch_uuid", kAnnex},
                 {"transfers",
                  {{{"product_uuid", a}, {"quantity", 3}}, {{"product_uuid", a}, {"quantity", 5}}}}},
                400,
                "Insufficient stock for Alpha. Available: 4.0"},
           Case{{{"to_branch_uuid", kAnnex}, {"transfers", {{{"product_uuid", a}, {"quantity", "abc"}}}}},
                400,
                "Transfer failed: Quantity must be a number."},
       }) {
    // Errors come back as JSON with a status and a message, not as a flash and a redirect.
    auto r = post_json("/inventory/transfer/bulk", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.json()["success"], false);
    EXPECT_EQ(r.json()["message"], c.message) << c.body.dump();
  }
  // Covers the batches whose first line was good: Alpha's 3 must be gone again once Beta's 3 fails
  // against 2.
  EXPECT_EQ(movements(a).size(), 1u);
  EXPECT_EQ(movements(b).size(), 1u);

  // One quantity is a string and the other a number; both forms are accepted.
  auto ok = post_json(
      "/inventory/transfer/bulk",
      {{"to_branch_uuid", kAnnex},
       {"transfers", {{{"product_uuid", a}, {"quantity", "2.5"}}, {{"product_uuid", b}, {"quantity", 2}}}}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["message"], "Successfully processed 2 product transfers to Annex");
  auto ms = movements(a);
  // The seeded row and the pair for Alpha; index 1 is the outgoing row, which brings Main from 7
  // to 4.5.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1]->notes, std::optional<std::string>("Bulk transfer of 2.5 Piece to Annex"));
  EXPECT_EQ(ms[1]->reference_type, std::optional<std::string>("bulk_transfer"));
  EXPECT_DOUBLE_EQ(*ms[1]->current_stock, 4.5);
  EXPECT_DOUBLE_EQ(product(a)->stock, 10);
  EXPECT_DOUBLE_EQ(product(b)->stock, 10);
}

TEST_F(StockTill, ProductSearchAndBulkPage) {
  add_product("Rice 50%", 3);
  add_product("Rice 5kg", 4);
  add_product("Foreign Rice", 5, 1.0, "store-2");
  // The %25 in the URL decodes to a percent sign, so the search text is 50% and finds Rice 50% but
  // not Rice 5kg.
  auto r = client().get("/inventory/api/product-search?q=50%25");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["unit"], "Piece");
  // Case is ignored, and the other store's Foreign Rice does not appear although its name matches.
  EXPECT_EQ(client().get("/inventory/api/product-search?q=rice").json().size(), 2u);
  // A query of spaces finds nothing; it does not list the whole catalogue.
  EXPECT_TRUE(client().get("/inventory/api/product-search?q=%20%20").json().empty());
  auto page = client().get("/inventory/transfer/bulk");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.last_template().values["available_branches"].size(), 1u);
}

// ---- Movement history and report ----------------------------------------------------------------

TEST_F(StockTill, MovementHistoryFigures) {
  // Seeds live rows in two branches and a deleted one of 99, which must not appear in the list.
  const std::string p = add_product("Tea", 10);
  add_movement(p, 10, kMain, "baseline");
  add_movement(p, 4, kAnnex, "transfer_in");
  add_movement(p, 99, kMain, "adjustment", true);
  {
    orm::Session s = db();
    // An inactive branch of the same store; the page must leave it out of the destinations it
    // offers.
    add_branch(s, "branch-closed", kStore, "Closed", false);
    s.commit();
  }
  // Main holds 10, so the -3 is covered in full: it adds a third movement and a pending missing
  // record of 3.
  post_form(adjust_url(p), {{"adjustment", "-3"}, {"reason", "broken"}, {"shrinkage_category", "damage"}});
  auto page = client().get(history_url(p));
  ASSERT_EQ(page.status, 200);
  const Json& v = page.last_template().values;
  EXPECT_EQ(page.last_template().name, "inventory/stock_movements.html");
  ASSERT_EQ(v["movements"].size(), 3u);
  EXPECT_EQ(v["movements"][0]["quantity"], -3.0);  // newest first
  EXPECT_EQ(v["movements"][2]["movement_type"], "baseline");
  // Each row the page shows holds what its record holds, newest first.
  const auto records = movements(p);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The page lists the newest first and movements() the oldest first, so row 0 pairs with the
    // last of the 3 records, index 2.
    const Json record = models::record_json(*records[records.size() - 1 - i]);
    const Json& row = v["movements"][i];
    for (const char* key : {"uuid", "branch_uuid", "movement_type", "reference_type", "notes", "created_at"})
      EXPECT_EQ(row[key], record[key]) << key << " of row " << i;
    // The record's JSON carries these figures as strings and the row as numbers, so they are
    // converted before being compared.
    for (const char* key : {"quantity", "previous_stock", "current_stock"})
      EXPECT_DOUBLE_EQ(row[key].get<double>(), std::stod(record[key].get<std::string>())) << key;
  }
  ASSERT_EQ(v["pending_missing_records"].size(), 1u);
  EXPECT_EQ(v["pending_missing_records"][0]["shrinkage_category"], "damage");
  EXPECT_DOUBLE_EQ(v["pending_missing"].get<double>(), 3.0);
  ASSERT_EQ(v["available_branches"].size(), 1u);
  EXPECT_EQ(v["available_branches"][0]["name"], "Annex");
  EXPECT_EQ(client().get(history_url("missing-product")).status, 404);

  // A product with neither stock nor movements still gets a page, with an empty list and a pending
  // figure of 0.
  const std::string empty = add_product("Empty", 0);
  const auto empty_page = client().get(history_url(empty));
  const Json& e = empty_page.last_template().values;
  EXPECT_TRUE(e["movements"].empty());
  EXPECT_DOUBLE_EQ(e["pending_missing"].get<double>(), 0.0);
}

TEST_F(StockTill, AllMovementsShowsTheHundredNewest) {
  const std::string p = add_product("Tea", 0);
  {
    orm::Session s = db();
    // Each quantity equals its index, and each row is one second newer than the last, so a
    // quantity on the page tells which row it is.
    for (int i = 0; i < 150; ++i) {
      auto m = std::make_shared<models::StockMovement>();
      m->product_uuid = p;
      m->quantity = i;
      m->movement_type = "adjustment";
      m->previous_stock = 0.0;
      m->current_stock = 0.0;
      m->store_uuid = kStore;
      m->created_at = now_ + std::chrono::seconds(i);
      s.add(m);
    }
    s.commit();
  }
  // Newer still: a deleted movement and another store's stay off the page; a legacy one without a
  // store is shown.
  {
    orm::Session s = db();
    // The deleted row and the other store's row are dated after the legacy one, so if either got
    // past the filter it would head the list. The legacy row has NULL for its deleted flag as well
    // as for its store, and both must be accepted.
    s.execute(
        "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, current_stock, "
        "store_uuid, created_at, last_updated, deleted, vector_clock) VALUES "
        "('m-deleted', :p, 900, 'adjustment', 0, 0, :s, '2099-01-03 00:00:00', '2099-01-03 00:00:00', 1, '{}'), "
        "('m-theirs', :p, 901, 'adjustment', 0, 0, 'store-2', '2099-01-02 00:00:00', '2099-01-02 00:00:00', 0, "
        "'{}'), "
        "('m-legacy', :p, 902, 'adjustment', 0, 0, NULL, '2099-01-01 00:00:00', '2099-01-01 00:00:00', NULL, "
        "'{}')",
        {{"p", p}, {"s", std::string(kStore)}});
    s.commit();
  }
  auto page = client().get("/inventory/stock-movements/");
  ASSERT_EQ(page.status, 200);
  const Json& v = page.last_template().values;
  ASSERT_EQ(v["movements"].size(), 100u);
  EXPECT_EQ(v["movements"][0]["quantity"], 902.0);
  EXPECT_EQ(v["movements"][1]["quantity"], 149.0);
  // The legacy row takes one of the 100 places, leaving 99 for the quantities 149 down to 51.
  EXPECT_EQ(v["movements"][99]["quantity"], 51.0);
}

TEST_F(StockTill, StockReportPage) {
  add_product("Low", 1, 10.0);
  add_product("Neg", -2, 5.0);
  // Would add 10 to the total and a third row if deleted products were reported.
  const std::string gone = add_product("Gone", 1, 10.0);
  {
    orm::Session s = db();
    s.get<models::Product>(orm::Value(gone))->deleted = true;
    s.commit();
  }
  auto page = client().get("/inventory/stock-report/");
  ASSERT_EQ(page.status, 200);
  const Json& v = page.last_template().values;
  ASSERT_EQ(v["stock_data"].size(), 2u);
  // Lowest stock first: Neg at -2 comes before Low at 1, although it was added later and sorts
  // later by name.
  EXPECT_EQ(v["stock_data"][0]["product"]["name"], "Neg");
  // Negative stock is not raised to 0: 1 x 10 and -2 x 5 cancel out.
  EXPECT_DOUBLE_EQ(v["total_value"].get<double>(), 10 - 10);
  EXPECT_EQ(v["low_stock_count"], 2);
  // Each row offers a transfer only while there is another active branch to send to.
  EXPECT_EQ(v["can_transfer"], true);
  {
    orm::Session s = db();
    // Annex is the only other active branch of the store; Elsewhere belongs to store-2 and does
    // not keep transfers open.
    s.get<models::Branch>(orm::Value(kAnnex))->is_active = false;
    s.commit();
  }
  EXPECT_EQ(client().get("/inventory/stock-report/").last_template().values["can_transfer"], false);
}

TEST_F(StockTill, ReconciliationViewShowsTheNewestLiveMovement) {
  const std::string a = add_product("Alpha", 3);
  add_movement(a, 3);
  // Newer than the live row but deleted, so it may neither be shown as the last movement nor raise
  // the calculated stock from 3 to 10.
  add_movement(a, 7, kMain, "adjustment", true);
  const std::string b = add_product("Beta", 2);
  auto page = client().get("/inventory/stock-reconciliation/");
  ASSERT_EQ(page.status, 200);
  std::map<std::string, Json> by_name;
  for (const Json& row : page.last_template().values["reconciliation_data"])
    by_name[row["product"]["name"]] = row;
  EXPECT_EQ(by_name["Alpha"]["last_movement"]["quantity"], 3.0);
  EXPECT_DOUBLE_EQ(by_name["Alpha"]["calculated_stock"].get<double>(), 3.0);
  // A product without a live movement keeps its row, with null in place of the movement.
  EXPECT_TRUE(by_name["Beta"]["last_movement"].is_null());
}

// Each product shows its own newest live movement: the later written of two at the same moment, one
// pulled without a deleted flag, never another product's.
TEST_F(StockTill, ReconciliationViewPairsEachProductWithItsOwnNewestMovement) {
  const std::string tied = add_product("Tied", 11);
  add_movement(tied, 5);
  add_movement(tied, 6);
  const std::string unflagged = add_product("Unflagged", 4);
  add_movement(unflagged, 4);
  const std::string older = add_product("Older", 9);
  add_movement(older, 9);
  add_movement(older, 2, kMain, "adjustment", true);
  {
    orm::Session s = db();
    // Gives both rows the same moment, so only the order in which they were written can decide,
    // and 6 has to win over 5.
    s.execute("UPDATE stock_movement SET created_at = '2026-03-01 10:00:00.000000+00:00' WHERE product_uuid = :p",
              {{"p", tied}});
    s.execute("UPDATE stock_movement SET deleted = NULL WHERE product_uuid = :p", {{"p", unflagged}});
    // Moves both of this product's rows far into the past: its live 9 must still be found,
    // whatever newer rows other products have.
    s.execute("UPDATE stock_movement SET created_at = '2020-01-01 10:00:00.000000+00:00' WHERE product_uuid = :p",
              {{"p", older}});
    s.commit();
  }
  auto page = client().get("/inventory/stock-reconciliation/");
  ASSERT_EQ(page.status, 200);
  std::map<std::string, double> newest;
  // -1 stands for no movement; no expected figure is negative, so a lost pairing shows up as a
  // mismatch.
  for (const Json& row : page.last_template().values["reconciliation_data"])
    newest[row["product"]["name"]] = row["last_movement"].is_null() ? -1.0 : row["last_movement"]["quantity"].get<double>();
  EXPECT_EQ(newest, (std::map<std::string, double>{{"Older", 9.0}, {"Tied", 6.0}, {"Unflagged", 4.0}}));
}

// ---- Write gate --------------------------------------------------------------------------------

TEST_F(StockTill, TheGateIsRaisedForPostsOnlyAndLoweredWhateverTheOutcome) {
  // The counter is shared by the whole process, so the test compares with its starting value and
  // does not assume 0.
  const int before = sync::active_pos_writers();
  EXPECT_EQ(client().get("/inventory/gate-probe").json()["writers"], before);
  // The probe reports the count from inside its handler, so before + 1 shows that the gate is
  // raised before the handler runs.
  EXPECT_EQ(client().post("/inventory/gate-probe").json()["writers"], before + 1);
  EXPECT_EQ(sync::active_pos_writers(), before);
  // This handler throws. The gate has to come down on that path too, or the count would stay one
  // too high for the rest of the process.
  EXPECT_EQ(client().post("/inventory/gate-fail").status, 500);
  EXPECT_EQ(sync::active_pos_writers(), before);
}

// Does the same with real routes. The count is read after each answer, so what is checked is that
// every request leaves it as it was, whether it reads, writes or is refused.
TEST_F(StockTill, WritesHoldTheTillWriteGate) {
  const std::string p = add_product("Tea", 5);
  const int before = sync::active_pos_writers();
  client().get(history_url(p));
  EXPECT_EQ(sync::active_pos_writers(), before);
  post_form(adjust_url(p), {{"adjustment", "1"}, {"reason", "count"}});
  EXPECT_EQ(sync::active_pos_writers(), before);
  // A refused POST raised the gate too and lowered it at the end.
  client().get("/auth/logout?force=1");
  sign_in("cashier1");
  post_form(adjust_url(p), {{"adjustment", "1"}, {"reason", "count"}});
  EXPECT_EQ(sync::active_pos_writers(), before);
}

}  // namespace
}  // namespace kov::inventory_testing
