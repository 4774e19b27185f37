/*
 * Checks purchases from the arithmetic of cost and price texts up to the stored effects of
 * creating, editing, paying, deleting and listing. The operation tests share one fixture: it adds
 * products straight to the database, sends orders through the session under test, and reads
 * results back through a second session, so that only committed data counts. A purchase ties
 * together its lines, the product stock with its movements, the product cost and a debt for the
 * unpaid part. The tests therefore look at several of these after one call, and after a refusal
 * they check that none has moved.
 */
#include "services/purchases/purchases.h"

#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "services/operation_test.h"

namespace kov::testing {
namespace {

namespace purchases = services::purchases;
using models::FinancialInstrument;
using models::Product;
using models::PurchaseExpense;
using models::StockMovement;
using purchases::LineInput;
using purchases::OrderInput;
using services::RefusalKind;

// ---- Weighted-average cost ---------------------------------------------------------------------

struct BlendCase {
  const char* name;
  // The four numbers are the stock after the line, the cost before it, the base units added and
  // the cost of one added unit.
  purchases::LineCost line;
  double cost;
};

TEST(BlendedCost, AveragesTheAddedUnitsWithTheStockHeldBefore) {
  // In the worked example 30 − 10 = 20 units were held at 1,000, so (20×1,000 + 10×1,300) / 30 =
  // 1,100. With 3 in stock after adding 10, the stock before was −7; a negative weight would
  // distort the average, so the line's own cost is taken.
  const BlendCase cases[] = {
      {"the worked example", {30, 1000, 10, 1300}, 1100.0},
      {"repeating decimals to 4 places", {12, 250.5, 5, 260}, 254.4583},
      {"no stock before the line", {10, 999, 10, 12.34567}, 12.3457},
      {"stock below the line (cache was negative)", {3, 500, 10, 80}, 80.0},
      {"a line that costs nothing keeps the cost", {30, 1000, 10, 0}, 1000.0},
      {"a kept line that did not grow keeps the cost", {30, 1000, 0, 1300}, 1000.0},
      {"a move of 0.0005 is stored", {1000, 100.0, 1, 100.5}, 100.0005},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(purchases::blended_cost(c.line), c.cost) << c.name;
}

TEST(PriceChangeText, NamesEachPriceThatMovedWithItsArrow) {
  using purchases::price_change_text;
  EXPECT_EQ(price_change_text("Rice", 1000, 1100, 1500, 1600),
            "Rice: cost/pc ₦1,000.00 → ₦1,100.00 ↑ (WAC); sell ₦1,500.00 → ₦1,600.00 ↑");
  // The selling price did not move, so its half of the text is left out.
  EXPECT_EQ(price_change_text("Oil", 10, 9.5, 12, 12), "Oil: cost/pc ₦10.00 → ₦9.50 ↓ (WAC)");
  EXPECT_EQ(price_change_text("Oil", 10, 10, 12, 11), "Oil: sell ₦12.00 → ₦11.00 ↓");
  // Moves of 0.0005 and 0.001 are too small to be worth naming, although the blend stores a cost
  // that moved by 0.0005. An empty result therefore does not mean that the cost is exactly the
  // same.
  EXPECT_EQ(price_change_text("Oil", 10, 10.0005, 12, 12.001), std::nullopt);
}

// ---- The operations ----------------------------------------------------------------------------

class PurchaseOps : public OperationTest {
 protected:
  // The actor's user row is needed beyond its uuid: the payment test expects the username "clerk"
  // in the notes of the debt.
  void SetUp() override {
    OperationTest::SetUp();
    auto clerk = std::make_shared<models::User>();
    clerk->uuid = kActorUser;
    clerk->username = "clerk";
    clerk->password_hash = "h";
    clerk->store_uuid = kStore;
    session().add(clerk);
    session().commit();
  }

  // Stock is set directly, without a movement, so movement counts in the tests start at zero. The
  // commit makes the product visible to the other sessions used for checking.
  std::string product(const std::string& name, double stock, double cost, const std::string& store = kStore) {
    auto p = std::make_shared<Product>();
    p->name = name;
    // The store is part of the sku, so products of the same name in two stores get different ones.
    p->sku = name + "-" + store;
    p->stock = stock;
    p->cost_price = cost;
    p->selling_price = cost * 1.5;
    p->active = true;
    p->store_uuid = store;
    session().add(p);
    session().commit();
    return p->uuid;
  }

  // Quantity and cost are per unit as bought, and per_unit says how many base units one holds. One
  // bag at 6,000 with 5 in it adds 5 to stock at 1,200 each.
  static LineInput line(const std::string& product, double quantity, double unit_cost, double per_unit = 1.0,
                        const std::string& unit = "Piece") {
    LineInput l;
    l.product_uuid = product;
    l.quantity = quantity;
    l.unit_cost = unit_cost;
    l.quantity_per_unit = per_unit;
    l.unit_name = unit;
    return l;
  }

  // Leaving out the payment means nothing was paid, so the whole total becomes debt.
  static OrderInput order(std::vector<LineInput> lines, std::optional<double> paid = std::nullopt) {
    OrderInput o;
    o.lines = std::move(lines);
    o.amount_paid = paid;
    return o;
  }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A refused order is
  // recorded as a failure and gives an empty uuid.
  std::string received(const OrderInput& o) {
    auto out = purchases::create_purchase(session(), actor(), o);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.refusal().message);
    return out.ok() ? out->purchase_uuid : "";
  }

  // What another till sees: a session of its own on the same file.
  template <class T>
  std::shared_ptr<T> stored_row(const std::string& uuid) {
    // The session under test may still hold objects it has loaded or changed, so reading through
    // it could show values that never reached the file.
    auto other = open_session();
    return other->get<T>(orm::Value(uuid));
  }
  // The row must exist, since the pointer is used unchecked.
  double stock_of(const std::string& uuid) { return stored_row<Product>(uuid)->stock; }
  std::shared_ptr<FinancialInstrument> debt_of(const std::string& purchase) {
    auto p = stored_row<PurchaseExpense>(purchase);
    // A purchase without a debt and a missing purchase both give null, so callers check the
    // pointer when the debt's existence is in question.
    if (!p || !p->financial_instrument_uuid) return nullptr;
    return stored_row<FinancialInstrument>(*p->financial_instrument_uuid);
  }
  std::int64_t count(const std::string& table) {
    auto other = open_session();
    // A table name cannot be bound as a parameter, so it is quoted into the statement.
    return other->execute("SELECT COUNT(*) FROM " + orm::quote_identifier(table)).at(0).at(0).as_integer();
  }
  std::int64_t movements_of(const std::string& product) {
    auto other = open_session();
    return other->query<StockMovement>().filter_by("product_uuid", orm::Value(product)).count();
  }
};

// One product through receipts, edits and a deletion, its cost price checked after every step by
// hand: 20 in stock at 1,000 before the ledger.
TEST_F(PurchaseOps, CostFollowsReceiptsAndEditsByWeightedAverage) {
  const std::string rice = product("Rice", 20, 1000);
  auto cost = [&] { return *stored_row<Product>(rice)->cost_price; };
  // Ten at 1,300 join twenty at 1,000: 33,000 / 30 = 1,100.
  const std::string first = received(order({line(rice, 10, 1300)}, 13000));
  EXPECT_DOUBLE_EQ(stock_of(rice), 30);
  EXPECT_DOUBLE_EQ(cost(), 1100.0);

  // One bag of 5 at 6,000: 1,200 a base unit.
  const std::string second = received(order({line(rice, 1, 6000, 5, "Bag")}));
  EXPECT_DOUBLE_EQ(stock_of(rice), 35);
  // (30×1,100 + 5×1,200) / 35 = 1,114.2857, rounded to four places.
  EXPECT_DOUBLE_EQ(cost(), 1114.2857);
  const auto bag = purchases::live_lines(session(), second).at(0);
  EXPECT_DOUBLE_EQ(*bag->quantity_base_units, 5);
  EXPECT_DOUBLE_EQ(*bag->unit_cost_per_base, 1200);
  // The line remembers the product's cost from just before it was received.
  EXPECT_DOUBLE_EQ(*bag->previous_unit_cost, 1100);

  // The bag line becomes two bags: only the five base units gained are averaged in.
  LineInput kept = line(rice, 2, 6000, 5, "Bag");
  // The uuid marks this as the stored line. Without it the edit would see a new line and treat the
  // old one as dropped.
  kept.item_uuid = bag->uuid;
  auto edited = purchases::edit_purchase(session(), actor(), second, order({kept}));
  ASSERT_TRUE(edited.ok()) << edited.refusal().message;
  EXPECT_DOUBLE_EQ(stock_of(rice), 40);
  // (35×1,114.2857 + 5×1,200) / 40 = 1,125. Averaging in all ten units of the line would count the
  // first bag twice.
  EXPECT_DOUBLE_EQ(cost(), 1125.0);

  // Sent again unchanged, the line leaves the average alone.
  edited = purchases::edit_purchase(session(), actor(), second, order({kept}));
  ASSERT_TRUE(edited.ok()) << edited.refusal().message;
  // The line gained no units, so there is nothing to blend and no change to report.
  EXPECT_TRUE(edited->price_changes.empty());
  EXPECT_DOUBLE_EQ(cost(), 1125.0);

  // Deleting the first purchase takes its stock back out; the cost it blended in stays.
  ASSERT_TRUE(purchases::delete_purchase(session(), actor(), first).ok());
  // The first purchase brought 10, so 40 falls to 30.
  EXPECT_DOUBLE_EQ(stock_of(rice), 30);
  EXPECT_DOUBLE_EQ(cost(), 1125.0);
}

TEST_F(PurchaseOps, ReceivingStampsTheActorOnEveryRecordAndOwesTheUnpaidRest) {
  const std::string rice = product("Rice", 10, 100);
  // The order comes to 10×120 = 1,200 and 200 is paid, which leaves the debt of 1,000 checked
  // below.
  auto out = purchases::create_purchase(session(), actor(), order({line(rice, 10, 120)}, 200));
  ASSERT_TRUE(out.ok()) << out.refusal().message;
  // The cost is (10×100 + 10×120) / 20 = 110. The line sets no selling price, so the text names
  // the cost alone.
  EXPECT_EQ(out->message, "Stock updated: +10 to Rice. Prices updated: Rice: cost/pc ₦100.00 → ₦110.00 ↑ (WAC)");

  auto p = stored_row<PurchaseExpense>(out->purchase_uuid);
  EXPECT_EQ(p->store_uuid, std::optional<std::string>(kStore));
  EXPECT_EQ(p->branch_uuid, std::optional<std::string>(kBranch));
  EXPECT_EQ(p->device_uuid, std::optional<std::string>(kDevice));
  EXPECT_EQ(p->recorded_by_user_uuid, std::optional<std::string>(kActorUser));
  EXPECT_EQ(p->payment_status, "partial");
  EXPECT_DOUBLE_EQ(stock_of(rice), 20);
  EXPECT_EQ(movements_of(rice), 1);
  auto debt = debt_of(out->purchase_uuid);
  ASSERT_TRUE(debt);
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 1000);
  EXPECT_EQ(debt->store_uuid, std::optional<std::string>(kStore));
  EXPECT_EQ(debt->recorded_by_user_uuid, std::optional<std::string>(kActorUser));
}

TEST_F(PurchaseOps, RefusedOrdersSayWhyAndWriteNothing) {
  add_tenant_rows("store-2", "branch-2");
  const std::string rice = product("Rice", 3, 100);
  const std::string foreign = product("Foreign", 3, 100, "store-2");
  // Starts from a valid line and lets the case alter it, so each case built this way breaks a
  // single rule.
  auto with = [&](auto change) {
    LineInput l = line(rice, 1, 10);
    change(l);
    return l;
  };
  // Where the faulty line comes second, the message must say "Item 2": items are counted from one
  // in the order they were sent.
  const struct {
    const char* name;
    OrderInput order;
    RefusalKind kind;
    const char* message;
  } cases[] = {
      {"no lines", order({}), RefusalKind::invalid, "At least one item is required."},
      {"negative payment", order({line(rice, 1, 10)}, -5), RefusalKind::invalid, "Amount paid cannot be negative."},
      {"second line without a product",
       order({line(rice, 1, 10), with([](LineInput& l) { l.product_uuid = ""; })}),
       RefusalKind::invalid, "Item 2: product is required."},
      {"no quantity", order({with([](LineInput& l) { l.quantity = 0; })}), RefusalKind::invalid,
       "Item 1: quantity must be positive."},
      {"negative cost", order({with([](LineInput& l) { l.unit_cost = -1; })}), RefusalKind::invalid,
       "Item 1: unit cost cannot be negative."},
      {"unit of no base units", order({with([](LineInput& l) { l.quantity_per_unit = 0; })}),
       RefusalKind::invalid, "Item 1: quantity per unit must be greater than 0"},
      {"another store's product", order({line(rice, 1, 10), line(foreign, 1, 10)}), RefusalKind::not_found,
       "Item 2: product not found."},
  };
  for (const auto& c : cases) {
    auto out = purchases::create_purchase(session(), actor(), c.order);
    // Stops the test on an unexpected success, because the lines after it read the refusal.
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.refusal().kind, c.kind) << c.name;
    EXPECT_EQ(out.refusal().message, c.message) << c.name;
  }
  EXPECT_EQ(count("purchase_expense"), 0);
  EXPECT_EQ(count("purchase_expense_item"), 0);
  EXPECT_EQ(count("financial_instrument"), 0);
  // The last case has a valid rice line ahead of the foreign one, so unchanged stock also shows
  // that a good line is not received before a later one fails.
  EXPECT_DOUBLE_EQ(stock_of(rice), 3);
  EXPECT_EQ(movements_of(rice), 0);
}

TEST_F(PurchaseOps, EditMovesStockByEachLinesDifferenceAndDebtFollowsTheBalance) {
  const std::string rice = product("Rice", 0, 100);
  const std::string soap = product("Soap", 0, 50);
  const std::string oil = product("Oil", 0, 300);
  // The total is 2×100 + 4×50 = 400 with 100 paid.
  const std::string uuid = received(order({line(rice, 2, 100), line(soap, 4, 50)}, 100));
  const auto lines = purchases::live_lines(session(), uuid);
  ASSERT_EQ(lines.size(), 2u);

  // Rice grows by one, soap is dropped, oil is new; a lower payment does not lower what was paid.
  LineInput kept = line(rice, 3, 100);
  // Lines come back in the order they were sent, so the first one is rice.
  kept.item_uuid = lines[0]->uuid;
  // The new total is 3×100 + 300 = 600. The 50 sent is below the 100 already paid, so 100 stands
  // and 500 is owed.
  auto out = purchases::edit_purchase(session(), actor(), uuid, order({kept, line(oil, 1, 300)}, 50));
  ASSERT_TRUE(out.ok()) << out.refusal().message;
  EXPECT_DOUBLE_EQ(stock_of(rice), 3);
  EXPECT_DOUBLE_EQ(stock_of(soap), 0);
  EXPECT_DOUBLE_EQ(stock_of(oil), 1);
  // One movement for the receipt and one for taking the four back out: dropping a line adds to the
  // history instead of erasing it.
  EXPECT_EQ(movements_of(soap), 2);
  auto p = stored_row<PurchaseExpense>(uuid);
  EXPECT_DOUBLE_EQ(p->total_amount, 600);
  EXPECT_DOUBLE_EQ(p->amount_paid, 100);
  EXPECT_DOUBLE_EQ(*debt_of(uuid)->outstanding_balance, 500);
  EXPECT_EQ(purchases::live_lines(session(), uuid).size(), 2u);

  // Paid in full by the edit: the debt is settled.
  out = purchases::edit_purchase(session(), actor(), uuid, order({kept}, 300));
  ASSERT_TRUE(out.ok()) << out.refusal().message;
  // Dropping the oil brings the total to 300, which the payment covers. An edit leaves the debt
  // "Settled", while paying it off through a payment leaves "Paid Off".
  EXPECT_EQ(debt_of(uuid)->status, std::optional<std::string>("Settled"));
  EXPECT_EQ(stored_row<PurchaseExpense>(uuid)->payment_status, "paid");
}

TEST_F(PurchaseOps, EditsAndDeletionsThatNeedSoldStockChangeNothing) {
  const std::string rice = product("Rice", 0, 100);
  const std::string uuid = received(order({line(rice, 10, 100)}));
  // Seven were sold since, by a till whose request is this one.
  auto till = open_session();
  till->execute("UPDATE product SET stock = 3 WHERE uuid = :u", {{"u", rice}});
  // Committed so that the separate sessions used for the checks see the stock of 3 as well.
  till->commit();
  const std::string refusal = "Invalid value: Insufficient stock for 'Rice'. Requested: 8.0, Available: 3.000";

  LineInput kept = line(rice, 2, 100);
  kept.item_uuid = purchases::live_lines(*till, uuid).at(0)->uuid;
  // Going from 10 to 2 needs 8 units back and only 3 are left. The difference is what counts, not
  // the new quantity.
  auto edited = purchases::edit_purchase(*till, actor(), uuid, order({kept}));
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.refusal().message, refusal);

  // Runs on the same session straight after the refused edit, so that refusal must leave the
  // session usable. Deletion needs all 10 units back.
  auto deleted = purchases::delete_purchase(*till, actor(), uuid);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.refusal().message,
            "Invalid value: Insufficient stock for 'Rice'. Requested: 10.0, Available: 3.000");

  EXPECT_DOUBLE_EQ(stock_of(rice), 3);
  // The one movement is the original receipt; neither refused attempt left its own.
  EXPECT_EQ(movements_of(rice), 1);
  auto p = stored_row<PurchaseExpense>(uuid);
  EXPECT_DOUBLE_EQ(p->total_amount, 1000);
  EXPECT_FALSE(p->deleted.value_or(false));
  EXPECT_EQ(debt_of(uuid)->status, std::optional<std::string>("Outstanding"));
}

TEST_F(PurchaseOps, DeletionGivesStockBackSettlesTheDebtAndHappensOnce) {
  const std::string rice = product("Rice", 0, 100);
  const std::string uuid = received(order({line(rice, 5, 100)}));
  auto out = purchases::delete_purchase(session(), actor(), uuid);
  ASSERT_TRUE(out.ok()) << out.refusal().message;
  EXPECT_EQ(out->reversals, std::vector<std::string>{"Rice: -5 Piece"});
  EXPECT_DOUBLE_EQ(stock_of(rice), 0);
  // Nothing was ever paid: the debt is closed because the purchase behind it is gone.
  EXPECT_EQ(debt_of(uuid)->status, std::optional<std::string>("Settled"));
  EXPECT_TRUE(stored_row<PurchaseExpense>(uuid)->deleted.value_or(false));

  auto again = purchases::delete_purchase(session(), actor(), uuid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.refusal().kind, RefusalKind::not_found);
  // A repeated deletion must not take the five units out a second time.
  EXPECT_DOUBLE_EQ(stock_of(rice), 0);
}

TEST_F(PurchaseOps, OperationsOnAnotherStoresPurchaseFindNothing) {
  const std::string rice = product("Rice", 5, 100);
  const std::string uuid = received(order({line(rice, 1, 100)}));
  // Only the store differs, so the refusals below come from the store check and not from an
  // unknown uuid.
  services::Actor elsewhere = actor();
  elsewhere.store_uuid = "store-2";
  EXPECT_EQ(purchases::pay_purchase(session(), elsewhere, uuid, 10).refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(purchases::delete_purchase(session(), elsewhere, uuid).refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(purchases::edit_purchase(session(), elsewhere, uuid, order({line(rice, 1, 1)})).refusal().kind,
            RefusalKind::not_found);
  EXPECT_DOUBLE_EQ(stored_row<PurchaseExpense>(uuid)->balance, 100);
  // 5 units at the start and 1 received; the refused edit and deletion took nothing away.
  EXPECT_DOUBLE_EQ(stock_of(rice), 6);
}

TEST_F(PurchaseOps, PaymentsLowerBalanceAndDebtAndRefuseWhatCannotBePaid) {
  const std::string rice = product("Rice", 0, 100);
  const std::string uuid = received(order({line(rice, 5, 100)}, 100));
  // The balance is 500 − 100 = 400, so 400.01 is just over the limit, while the later payments
  // show that the exact remainder is accepted.
  const struct {
    double amount;
    const char* message;
  } refused[] = {{0, "Payment amount must be positive."},
                 {-3, "Payment amount must be positive."},
                 {400.01, "Payment exceeds balance of ₦400.00."}};
  for (const auto& c : refused) {
    auto out = purchases::pay_purchase(session(), actor(), uuid, c.amount);
    ASSERT_FALSE(out.ok()) << c.amount;
    EXPECT_EQ(out.refusal().message, c.message);
  }
  EXPECT_DOUBLE_EQ(stored_row<PurchaseExpense>(uuid)->balance, 400);

  auto out = purchases::pay_purchase(session(), actor(), uuid, 150);
  ASSERT_TRUE(out.ok()) << out.refusal().message;
  EXPECT_EQ(out->message, "Payment of ₦150.00 recorded.");
  EXPECT_DOUBLE_EQ(out->new_balance, 250);
  auto debt = debt_of(uuid);
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 250);
  // The notes carry the username of the user row added in SetUp, not just the actor's uuid.
  EXPECT_NE(debt->notes->find("| By: clerk"), std::string::npos) << *debt->notes;

  ASSERT_TRUE(purchases::pay_purchase(session(), actor(), uuid, 250).ok());
  auto paid = purchases::pay_purchase(session(), actor(), uuid, 1);
  ASSERT_FALSE(paid.ok());
  // With a balance of zero any payment would also exceed it; the fully paid message takes
  // precedence.
  EXPECT_EQ(paid.refusal().message, "This purchase is already fully paid.");
  EXPECT_EQ(debt_of(uuid)->status, std::optional<std::string>("Paid Off"));
}

// A page reads the purchase before it pays; another till pays in between. The check runs on the
// balance stored when the payment takes the write lock, not on the one the page read.
TEST_F(PurchaseOps, PaymentChecksTheBalanceStoredWhenItTakesTheLock) {
  const std::string rice = product("Rice", 0, 100);
  const std::string uuid = received(order({line(rice, 5, 100)}));
  // Loads the purchase into the session while its balance is still 500, which sets up the stale
  // copy.
  ASSERT_TRUE(purchases::find_purchase(session(), std::string(kStore), uuid));
  {
    // The inner block ends this session before the next payment begins.
    auto till = open_session();
    ASSERT_TRUE(purchases::pay_purchase(*till, actor(), uuid, 400).ok());
  }
  // 450 fits the 500 read earlier but not the 100 now stored, so a check on the loaded copy would
  // let it through.
  auto out = purchases::pay_purchase(session(), actor(), uuid, 450);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.refusal().message, "Payment exceeds balance of ₦100.00.");
  EXPECT_DOUBLE_EQ(stored_row<PurchaseExpense>(uuid)->balance, 100);
}

TEST_F(PurchaseOps, ListCountsOnlyTheStoresLivePurchasesByFilter) {
  const std::string rice = product("Rice", 0, 100);
  received(order({line(rice, 1, 100)}, 100));
  received(order({line(rice, 3, 100)}, 50));
  // Received and deleted at once, so its value of 10 must not appear in any total.
  ASSERT_TRUE(purchases::delete_purchase(session(), actor(), received(order({line(rice, 1, 10)}))).ok());
  const std::string store = kStore;
  const struct {
    std::optional<std::string> status;
    std::size_t count;
    double value, balance;
    std::int64_t unpaid;
  } cases[] = {{std::nullopt, 2, 400, 250, 1}, {"", 2, 400, 250, 1}, {"paid", 1, 100, 0, 0}, {"lost", 0, 0, 0, 0}};
  // The two live purchases are 100 fully paid and 300 with 50 paid, giving 400 in value and 250
  // owed. No status and an empty one both mean no filter, and the totals cover only what the
  // filter lets through.
  for (const auto& c : cases) {
    const auto list = purchases::list_purchases(session(), store, c.status, std::nullopt);
    EXPECT_EQ(list.purchases.size(), c.count) << c.status.value_or("none");
    EXPECT_DOUBLE_EQ(list.total_value, c.value);
    EXPECT_DOUBLE_EQ(list.total_balance, c.balance);
    EXPECT_EQ(list.unpaid_count, c.unpaid);
  }
  // Without a store the list is empty; it does not fall back to the purchases of every store.
  EXPECT_TRUE(purchases::list_purchases(session(), std::nullopt, std::nullopt, std::nullopt).purchases.empty());
}

}  // namespace
}  // namespace kov::testing
