// Adjusting and restocking one product, called without a server.
#include "services/stock/adjust.h"

#include <gtest/gtest.h>

#include "stock_operation_test.h"

namespace kov::testing {
namespace {

namespace stock = services::stock;
using services::RefusalKind;

// Checks how adjusting and restocking change a product's cached stock, its movement ledger and its
// missing-stock records together. Tests seed a product with stocked(), usually add a movement so
// that the ledger agrees with it, run the operation on session(), and then compare all three
// places. The adjustment() helper supplies a complete request, so each test varies the change, the
// correction flag or one field it wants to break.
class AdjustOperation : public StockOperationTest {
 protected:
  stock::Adjustment adjustment(const std::string& product, double change, bool correction = false) {
    stock::Adjustment a;
    a.product_uuid = product;
    a.change = change;
    a.reason = "counted";
    a.correction = correction;
    a.shrinkage_category = "damage";
    return a;
  }
};

TEST_F(AdjustOperation, DeductionTakesWhatIsHeldAndRecordsTheWholeDeductionAsMissing) {
  const std::string p = stocked("Rice", 4);
  // Puts the 4 held into the ledger too, so the adjustment will be the second movement.
  movement(p, 4);
  // Six are taken from four: the applied change stops at -4 and stock ends at 0, but the missing
  // record carries all 6, not the 4 removed or the 2 that were short.
  const auto out = stock::adjust_stock(session(), actor(), adjustment(p, -6));
  ASSERT_TRUE(out) << out.refusal().message;
  EXPECT_DOUBLE_EQ(out->change.applied_change, -4);
  EXPECT_DOUBLE_EQ(out->change.new_stock, 0);
  EXPECT_DOUBLE_EQ(out->change.missing_quantity, 6);
  EXPECT_EQ(out->unit, "Piece");
  EXPECT_DOUBLE_EQ(product(p)->stock, 0);
  const auto ms = movements(p);
  ASSERT_EQ(ms.size(), 2u);
  // Index 0 is the seeded movement, index 1 the adjustment. The ledger records what really left,
  // -4, so its sum stays equal to the stock of 0.
  EXPECT_DOUBLE_EQ(*ms[1]->quantity, -4);
  EXPECT_EQ(ms[1]->branch_uuid, std::optional<std::string>(kBranch));
  EXPECT_EQ(ms[1]->created_by, std::optional<std::string>(kActorUser));
  const auto records = missing(p);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_DOUBLE_EQ(*records[0]->missing_quantity, 6);
  EXPECT_EQ(records[0]->shrinkage_category, "damage");
  EXPECT_EQ(records[0]->source_type, "manual_adjustment");
}

TEST_F(AdjustOperation, CorrectionsAndAdditionsRecordNothingMissing) {
  // From a stock of 10, a change of -3 gives 7 and +5 gives 15. The second case sets the
  // correction flag on an addition, and the answer must drop it.
  const struct {
    double change;
    bool correction;
    double stock_after;
  } cases[] = {{-3, true, 7}, {5, true, 15}, {5, false, 15}};
  int n = 0;
  for (const auto& c : cases) {
    // A new product for each case, so stock and records do not carry over from the one before.
    const std::string p = stocked("Rice" + std::to_string(++n), 10);
    movement(p, 10);
    const auto out = stock::adjust_stock(session(), actor(), adjustment(p, c.change, c.correction));
    ASSERT_TRUE(out) << c.change;
    // A correction is a deduction's kind: an addition is never one.
    EXPECT_EQ(out->correction, c.correction && c.change < 0) << c.change;
    EXPECT_DOUBLE_EQ(product(p)->stock, c.stock_after) << c.change;
    EXPECT_TRUE(missing(p).empty()) << c.change;
  }
}

TEST_F(AdjustOperation, RefusalsWriteNothing) {
  const std::string p = stocked("Rice", 10);
  // A valid deduction apart from its reason, so nothing else can cause the refusal.
  auto blank = adjustment(p, -2);
  blank.reason = "";
  const struct {
    stock::Adjustment input;
    RefusalKind kind;
    const char* message;
  } cases[] = {{adjustment(p, 0), RefusalKind::invalid, "Adjustment cannot be zero."},
               {blank, RefusalKind::invalid, "Reason is required for stock adjustments."},
               {adjustment("no-such-product", -2), RefusalKind::not_found, "Product not found."}};
  for (const auto& c : cases) {
    const auto out = stock::adjust_stock(session(), actor(), c.input);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.refusal().kind, c.kind);
    EXPECT_EQ(out.refusal().message, c.message);
  }
  // The product was seeded without a movement, so an empty ledger proves that the refused calls
  // added none.
  EXPECT_TRUE(movements(p).empty());
  EXPECT_TRUE(missing(p).empty());
  EXPECT_DOUBLE_EQ(product(p)->stock, 10);
}

TEST_F(AdjustOperation, ReadsTheStockUnderTheWriteLockNotTheCopyItHeld) {
  const std::string p = stocked("Rice", 10);
  movement(p, 10);
  // The operation's session holds the product as it was before another till sold seven from the
  // annex.
  ASSERT_DOUBLE_EQ(session().get<models::Product>(orm::Value(p))->stock, 10);
  {
    // The sale goes through a second session and is committed before the adjustment starts,
    // leaving 3 in the database while session() has already loaded 10.
    auto other = open_session();
    auto held = other->get<models::Product>(orm::Value(p));
    models::MovementRef ref;
    ref.branch_uuid = std::string(kAnnex);
    held->add_stock_movement(*other, -7, "sale", ref);
    other->commit();
  }
  const auto out = stock::adjust_stock(session(), actor(), adjustment(p, -5));
  ASSERT_TRUE(out);
  // Of the 5 asked for only 3 were left, so -3 is applied and 5 is recorded as missing. Working
  // from the loaded 10 would have applied -5 and left 5.
  EXPECT_DOUBLE_EQ(out->change.applied_change, -3);
  EXPECT_DOUBLE_EQ(product(p)->stock, 0);
  EXPECT_DOUBLE_EQ(*missing(p).at(0)->missing_quantity, 5);
}

TEST_F(AdjustOperation, RestockKeepsStockFromBeforeTheLedgerWithABaseline) {
  // Stock of 8 with no movement behind it stands for stock older than the ledger.
  const std::string p = stocked("Rice", 8);
  stock::Restock input{p, 5, "INV-9"};
  const auto out = stock::restock_product(session(), actor(), input);
  ASSERT_TRUE(out);
  EXPECT_DOUBLE_EQ(out->new_stock, 13);
  EXPECT_EQ(out->product_name, "Rice");
  const auto ms = movements(p);
  // Without the baseline of 8 the ledger would sum to 5 while the product holds 13, and
  // reconciling would then cut the stock to 5.
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0]->movement_type, "baseline");
  EXPECT_DOUBLE_EQ(*ms[0]->quantity, 8);
  EXPECT_EQ(ms[1]->movement_type, "purchase");
  EXPECT_EQ(ms[1]->notes, std::optional<std::string>("Restock - 5.0 units (Ref: INV-9)"));
  EXPECT_DOUBLE_EQ(*ms[1]->previous_stock, 8);
  EXPECT_DOUBLE_EQ(*ms[1]->current_stock, 13);
  EXPECT_EQ(ms[1]->created_by, std::optional<std::string>(kActorUser));

  // A second restock adds no baseline, and a refused one adds nothing.
  ASSERT_TRUE(stock::restock_product(session(), actor(), stock::Restock{p, 2, ""}));
  // Zero is refused as well as negative quantities.
  for (const double q : {0.0, -1.0}) {
    const auto refused = stock::restock_product(session(), actor(), stock::Restock{p, q, ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.refusal().message, "Restock quantity must be positive.");
  }
  // The three movements are the baseline of 8 and the purchases of 5 and 2, which together make
  // the stock of 15.
  EXPECT_EQ(movements(p).size(), 3u);
  EXPECT_DOUBLE_EQ(product(p)->stock, 15);
}

}  // namespace
}  // namespace kov::testing
