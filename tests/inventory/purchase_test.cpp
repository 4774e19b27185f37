/*
 * Drives purchases through their web routes: receiving, paying, editing, deleting, listing and the
 * form's product search. Tests usually receive an order first, then post to the address built from
 * its uuid and compare the JSON answer with the stored purchase, lines, stock movements and
 * supplier debt. Those records have to agree: stock follows the movements, and the debt's
 * outstanding balance follows the purchase's balance. Refusals are checked from both ends, the
 * sentence answered and the rows left as they were. Where a state cannot be reached by a request,
 * a short session writes it directly.
 */
#include "purchase_fixture.h"

namespace kov::inventory_testing {
namespace {

// Without an action this is the detail page; with "pay" it is "/inventory/purchases/<uuid>/pay".
std::string url(const std::string& purchase, const std::string& action = "") {
  return "/inventory/purchases/" + purchase + (action.empty() ? "" : "/" + action);
}

class Purchases : public PurchaseTill {};

// Rice shows the weighted average cost: 10 in stock at 100 and 10 received at 120 make (1,000 +
// 1,200) / 20 = 110. Milk starts at zero stock, so its cost becomes that of the delivery: 240 / 24
// = 10 per piece.
TEST_F(Purchases, ReceivingWritesLinesMovementsPricesAndDebt) {
  const std::string rice = add_product("Rice", 10, 100.0);
  const std::string milk = add_product("Milk", 0, 0.0);
  const std::string supplier = add_supplier("Dairy Co");
  Json carton = line(milk, 2, 240, 24, "Carton");
  // A selling price on a line is optional. Milk sends one and its price changes; rice sends none,
  // and the message reports its cost alone.
  carton["selling_price"] = 12.5;
  auto r = receive(
      {{"supplier_uuid", supplier}, {"items", {line(rice, 10, 120), carton}}, {"notes", "  dock 2 "}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["message"],
            "Stock updated: +10 to Rice, +2 Carton (48 pcs) to Milk. Prices updated: Rice: cost/pc ₦100.00 → "
            "₦110.00 ↑ (WAC); Milk: cost/pc ₦0.00 → ₦10.00 ↑ (WAC); sell ₦150.00 → ₦12.50 ↓");
  EXPECT_EQ(r.json()["price_changes"].size(), 2u);
  const std::string uuid = r.json()["purchase_uuid"];
  auto p = purchase(uuid);
  // 10 × 120 for the rice plus 2 × 240 for the cartons. Nothing was paid, so the whole 1,680 is
  // owed.
  EXPECT_DOUBLE_EQ(p->total_amount, 1680);
  EXPECT_DOUBLE_EQ(p->balance, 1680);
  EXPECT_EQ(p->payment_status, "unpaid");
  // Notes were sent with blanks around them and are stored trimmed.
  EXPECT_EQ(p->notes, std::optional<std::string>("dock 2"));
  EXPECT_EQ(p->recorded_by_user_uuid, std::optional<std::string>(admin_->uuid));

  EXPECT_DOUBLE_EQ(product(milk)->stock, 48);
  EXPECT_DOUBLE_EQ(*product(milk)->selling_price, 12.5);
  ASSERT_TRUE(product(milk)->last_restock_date.has_value());
  auto ms = movements(milk);
  ASSERT_EQ(ms.size(), 1u);
  // Movements count base units, so two cartons of 24 are recorded as 48, and the stock before and
  // after differ by the same 48.
  EXPECT_DOUBLE_EQ(*ms[0]->quantity, 48);
  EXPECT_EQ(ms[0]->movement_type, std::optional<std::string>("purchase"));
  EXPECT_EQ(ms[0]->reference_type, std::optional<std::string>("purchase_order"));
  EXPECT_EQ(ms[0]->reference_uuid, std::optional<std::string>(uuid));
  EXPECT_DOUBLE_EQ(*ms[0]->previous_stock, 0);
  EXPECT_DOUBLE_EQ(*ms[0]->current_stock, 48);

  auto debt = debt_of(uuid);
  ASSERT_TRUE(debt);
  EXPECT_EQ(debt->type, std::optional<std::string>("Debt"));
  EXPECT_DOUBLE_EQ(*debt->amount, 1680);
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 1680);
  EXPECT_EQ(debt->status, std::optional<std::string>("Outstanding"));
  EXPECT_EQ(debt->lender_or_debtor_name, std::optional<std::string>("Dairy Co"));
  // The note is made of the purchase's own short reference and stored date, so the expected text
  // is built from those instead of being fixed.
  EXPECT_EQ(debt->notes,
            "Auto-generated from Purchase Order #" + ref(uuid) + " on " + orm::format_date(*p->date));
}

// Each order totals 500, and the payment sent with it decides the rest. A debt is made just when
// something stays owed, and for the unpaid balance instead of the total: paying 200 leaves a debt
// of 300.
TEST_F(Purchases, PaymentAtReceiptDecidesStatusAndDebt) {
  const std::string rice = add_product("Rice", 0, 100.0);
  struct Case {
    Json paid;
    const char* status;
    double balance;
    std::optional<double> debt;
  };
  // A null payment leaves amount_paid out of the order. Text is read as a number, and a payment
  // above the total is cut to it: 900 is stored as 500 paid with balance 0.
  const Case cases[] = {{Json(), "unpaid", 500, 500.0},
                        {200, "partial", 300, 300.0},
                        {"999.996", "paid", 0, std::nullopt},
                        {900, "paid", 0, std::nullopt}};
  for (const auto& c : cases) {
    Json order = {{"items", {line(rice, 5, 100)}}};
    if (!c.paid.is_null()) order["amount_paid"] = c.paid;
    const std::string uuid = received(order);
    auto p = purchase(uuid);
    EXPECT_EQ(p->payment_status, c.status) << c.paid;
    EXPECT_DOUBLE_EQ(p->balance, c.balance) << c.paid;
    EXPECT_DOUBLE_EQ(p->amount_paid, 500 - c.balance) << c.paid;
    auto debt = debt_of(uuid);
    // Asserts that a debt exists exactly when one is expected, before its amount is read below.
    ASSERT_EQ(debt != nullptr, c.debt.has_value()) << c.paid;
    if (debt) {
      EXPECT_DOUBLE_EQ(*debt->amount, *c.debt);
    }
  }
}

struct Refused {
  // Also the suffix of the generated test's name, so it must be unique and hold just letters,
  // digits and underscores.
  const char* name;
  // Built before any product exists, which is why it carries placeholder letters that the test
  // swaps for real uuids.
  Json body;
  int status;
  const char* error;  // the answer's error, or its beginning when it ends in "…"
};

class RefusedOrders : public PurchaseTill, public ::testing::WithParamInterface<Refused> {};

// Each body names its products as "P" (of the store) and "X" (of another store).
TEST_P(RefusedOrders, AnswerThePartsTextAndWriteNothing) {
  // The product starts with 3 in stock and no movements, so the checks at the end would show any
  // stock that a refused order had added.
  const std::string p = add_product("Rice", 3, 100.0);
  const std::string x = add_product("Foreign", 3, 100.0, "store-2");
  std::string text = GetParam().body.dump();
  // Searches for the letter with its quotes, so a P inside another word is not touched; 3 is the
  // length of that quoted letter. The loop ends because the uuid put in its place does not match
  // the search.
  for (auto [from, to] : {std::pair{std::string("\"P\""), "\"" + p + "\""}, {"\"X\"", "\"" + x + "\""}})
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, 3, to);
  web::RequestOptions o;
  o.body = text;
  o.content_type = "application/json";
  auto r = client().post("/inventory/purchases/new", o);
  EXPECT_EQ(r.status, GetParam().status) << r.body;
  const std::string error = r.json().value("error", "");
  std::string expected = GetParam().error;
  if (expected.ends_with("…")) {
    expected.resize(expected.size() - std::string("…").size());
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  } else {
    EXPECT_EQ(error, expected);
  }
  EXPECT_FALSE(r.json().contains("success"));
  // The fixture starts without purchases or debts, so zero here means the refusal came before
  // anything was committed.
  EXPECT_EQ(count_purchases(), 0);
  EXPECT_EQ(count_debts(), 0);
  EXPECT_DOUBLE_EQ(product(p)->stock, 3);
  EXPECT_TRUE(movements(p).empty());
}

// A line that is valid by itself, with the given fields replacing or joining the defaults.
// item({}) is the unchanged line, so each case shows just the field that makes it fail.
Json item(Json fields) {
  Json out = {{"product_uuid", "P"}, {"quantity", 1}, {"unit_cost", 10}};
  for (auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

// Two kinds of answer are told apart. A value that cannot be read, such as "abc", "nan", "inf" or
// a date with slashes, is answered with "Invalid value:" in front. A value that reads but breaks a
// rule, such as quantity 0 or cost -1, gets the plain sentence. Lines are numbered from 1, so a
// fault in the second one says "Item 2". Another store's product is answered 404, as if it did not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOrders,
    ::testing::Values(Refused{"Empty", Json::object(), 400, "No data provided."},
                      Refused{"NoItems", {{"items", Json::array()}}, 400, "At least one item is required."},
                      Refused{"SecondWithoutProduct",
                              {{"items", {item({}), item({{"product_uuid", ""}})}}},
                              400,
                              "Item 2: product is required."},
                      Refused{"ZeroQuantity",
                              {{"items", {item({{"quantity", 0}})}}},
                              400,
                              "Item 1: quantity must be positive."},
                      Refused{"NegativeCost",
                              {{"items", {item({{"unit_cost", -1}})}}},
                              400,
                              "Item 1: unit cost cannot be negative."},
                      Refused{"ZeroPerUnit",
                              {{"items", {item({{"quantity_per_unit", 0}})}}},
                              400,
                              "Item 1: quantity per unit must be greater than 0"},
                      Refused{"AnotherStoresProduct",
                              {{"items", {item({{"product_uuid", "X"}})}}},
                              404,
                              "Item 1: product not found."},
                      Refused{"QuantityNotANumber",
                              {{"items", {item({{"quantity", "abc"}})}}},
                              400,
                              "Invalid value: Item 1: quantity must be a number."},
                      Refused{"QuantityEmpty",
                              {{"items", {item({{"quantity", " "}})}}},
                              400,
                              "Invalid value: Item 1: quantity is required."},
                      Refused{"QuantityNaN",
                              {{"items", {item({{"quantity", "nan"}})}}},
                              400,
                              "Invalid value: Item 1: quantity must be a number."},
                      Refused{"CostInfinite",
                              {{"items", {item({{"unit_cost", "inf"}})}}},
                              400,
                              "Invalid value: Item 1: unit cost must be a number."},
                      Refused{"QuantityNull",
                              {{"items", {item({{"quantity", nullptr}})}}},
                              400,
                              "Invalid value: Item 1: quantity must be a number."},
                      Refused{"PaidNotANumber",
                              {{"amount_paid", "half"}, {"items", {item({})}}},
                              400,
                              "Invalid value: Amount paid must be a number."},
                      Refused{"DateWithSlashes",
                              {{"date", "2024/05/01"}, {"items", {item({})}}},
                              400,
                              "Invalid value: Date must be a date written as YYYY-MM-DD."},
                      Refused{"NegativePayment",
                              {{"amount_paid", -5}, {"items", {item({})}}},
                              400,
                              "Amount paid cannot be negative."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Paying ------------------------------------------------------------------------------------

TEST_F(Purchases, PaymentsLowerBalanceAndSupplierDebt) {
  // An order of 1,000 with 90 paid leaves 910. Paying 410.50, sent as text, brings the balance to
  // 499.50 on the purchase and on its debt alike.
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string uuid = received({{"items", {line(rice, 10, 100)}}, {"amount_paid", 90}});
  const std::string pay = url(uuid, "pay");

  auto r = post_json(pay, {{"amount", "410.50"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "Payment of ₦410.50 recorded.");
  EXPECT_EQ(r.json()["payment_status"], "partial");
  EXPECT_DOUBLE_EQ(r.json()["new_balance"].get<double>(), 499.5);
  auto debt = debt_of(uuid);
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 499.5);
  EXPECT_EQ(debt->status, std::optional<std::string>("Outstanding"));
  // The payment is added to the debt's notes as a log entry. The search starts at the closing
  // bracket, so what stands inside the brackets is not compared.
  EXPECT_NE(debt->notes->find("] Paid ₦410.50 | Balance: ₦499.50 | By: admin1"), std::string::npos)
      << *debt->notes;

  // 499.51 is one hundredth above the balance, the smallest overpayment in money terms. A body
  // without an amount is answered like an amount of 0, while text that is no number has its own
  // sentence.
  const struct {
    Json body;
    const char* error;
  } refused[] = {{{{"amount", 499.51}}, "Payment exceeds balance of ₦499.50."},
                 {{{"amount", 0}}, "Payment amount must be positive."},
                 {Json::object(), "Payment amount must be positive."},
                 {{{"amount", "nan"}}, "Amount must be a number."},
                 {{{"amount", "lots"}}, "Amount must be a number."}};
  for (const auto& c : refused) {
    r = post_json(pay, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.body;
  }
  // None of the refused payments moved the balance.
  EXPECT_DOUBLE_EQ(purchase(uuid)->balance, 499.5);

  r = post_json(pay, {{"amount", 499.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["payment_status"], "paid");
  // Read again because the object fetched earlier holds the figures from before this payment. A
  // debt cleared by payments ends as "Paid Off", while one closed by an edit or a deletion ends as
  // "Settled".
  debt = debt_of(uuid);
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 0);
  EXPECT_EQ(debt->status, std::optional<std::string>("Paid Off"));
  // With nothing left to pay, the answer names that state instead of saying that 1 exceeds a
  // balance of 0.
  r = post_json(pay, {{"amount", 1}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "This purchase is already fully paid.");
}

// ---- Editing -----------------------------------------------------------------------------------

TEST_F(Purchases, EditReconcilesLinesThroughCorrectiveMovements) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string soap = add_product("Soap", 0, 50.0);
  const std::string oil = add_product("Oil", 0, 300.0);
  // 2.5 cartons of 5: 12.5 base units of rice, and 4 soaps; 200 paid of 1,450.
  const std::string uuid =
      received({{"items", {line(rice, 2.5, 500, 5, "Carton"), line(soap, 4, 50)}}, {"amount_paid", 200}});
  // Read before the edit, since the posted order needs the stored line's uuid.
  const auto stored = lines(uuid);
  const std::string po = ref(uuid);

  Json kept = line(rice, 3, 500, 5, "Carton");
  // The uuid ties the posted line to the stored one, so the edit moves just the difference. The
  // oil line carries none and is taken as new; the soap line is not sent at all and is taken as
  // removed.
  kept["item_uuid"] = stored[0]->uuid;
  auto r = post_json(url(uuid, "edit"),
                     {{"items", {kept, line(oil, 2, 300)}}, {"amount_paid", 100}, {"notes", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Just the beginning is compared; what may follow it in the message is left open.
  EXPECT_TRUE(r.json()["message"].get<std::string>().starts_with("Purchase Order #" + po +
                                                                 " updated. Stock ledger adjusted."))
      << r.json()["message"];

  auto rice_moves = movements(rice);
  ASSERT_EQ(rice_moves.size(), 2u);
  // Three cartons of 5 are 15 base units against the 12.5 received, so a movement of 2.5 is added
  // and the first one stays as it was. Corrections are written as further movements, never by
  // changing the old ones.
  EXPECT_DOUBLE_EQ(*rice_moves[1]->quantity, 2.5);
  EXPECT_EQ(rice_moves[1]->movement_type, std::optional<std::string>("purchase_adjustment"));
  EXPECT_EQ(rice_moves[1]->reference_type, std::optional<std::string>("purchase_edit"));
  EXPECT_EQ(rice_moves[1]->notes, "Edit PO #" + po + ": qty increased by 2.500 base units (Carton)");
  auto soap_moves = movements(soap);
  ASSERT_EQ(soap_moves.size(), 2u);
  // Removing a line takes back all it brought in: 4 soaps, leaving stock 0.
  EXPECT_DOUBLE_EQ(*soap_moves[1]->quantity, -4);
  EXPECT_EQ(soap_moves[1]->notes, "Edit PO #" + po + ": item removed (Piece)");
  auto oil_moves = movements(oil);
  ASSERT_EQ(oil_moves.size(), 1u);
  EXPECT_EQ(oil_moves[0]->movement_type, std::optional<std::string>("purchase"));
  EXPECT_EQ(oil_moves[0]->notes, "Edit PO #" + po + ": new item added (Piece)");
  EXPECT_DOUBLE_EQ(product(rice)->stock, 15);
  EXPECT_DOUBLE_EQ(product(soap)->stock, 0);
  EXPECT_DOUBLE_EQ(product(oil)->stock, 2);

  const auto after = lines(uuid);
  // The removed soap line stays as a deleted row in its old place, and the new oil line comes
  // after it.
  ASSERT_EQ(after.size(), 3u);
  // The kept line is updated in place and keeps its uuid.
  EXPECT_EQ(after[0]->uuid, stored[0]->uuid);
  EXPECT_DOUBLE_EQ(*after[0]->quantity_base_units, 15);
  EXPECT_TRUE(after[1]->deleted.value_or(false));
  EXPECT_FALSE(after[2]->deleted.value_or(false));

  // 1,500 + 600; the lower payment asked for is ignored; blank notes are cleared.
  auto p = purchase(uuid);
  EXPECT_DOUBLE_EQ(p->total_amount, 2100);
  EXPECT_DOUBLE_EQ(p->amount_paid, 200);
  EXPECT_DOUBLE_EQ(p->balance, 1900);
  EXPECT_EQ(p->payment_status, "partial");
  EXPECT_EQ(p->notes, std::nullopt);
  auto debt = debt_of(uuid);
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 1900);
  // The debt was opened at 1,450 - 200 = 1,250. The edit raises its amount along with its
  // outstanding balance to 2,100 - 200 = 1,900.
  EXPECT_DOUBLE_EQ(*debt->amount, 1900);

  // Cut to one oil (300) below the 200 paid... then to a total below what was paid.
  Json oil_line = line(oil, 1, 150);
  // From here the order is a single oil at 150, so the rice line is dropped and its 15 base units
  // leave the stock again.
  oil_line["item_uuid"] = after[2]->uuid;
  r = post_json(url(uuid, "edit"), {{"items", {oil_line}}});
  ASSERT_EQ(r.status, 200) << r.body;
  p = purchase(uuid);
  // The 200 already paid is more than the new total, so the paid amount is cut to 150 and the
  // balance stops at 0 instead of going negative.
  EXPECT_DOUBLE_EQ(p->amount_paid, 150);
  EXPECT_DOUBLE_EQ(p->balance, 0);
  EXPECT_EQ(p->payment_status, "paid");
  debt = debt_of(uuid);
  EXPECT_EQ(debt->status, std::optional<std::string>("Settled"));
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 0);
  // Settling clears the outstanding balance but leaves the amount at what was last owed.
  EXPECT_DOUBLE_EQ(*debt->amount, 1900);
  EXPECT_DOUBLE_EQ(product(rice)->stock, 0);
  EXPECT_DOUBLE_EQ(product(oil)->stock, 1);
}

TEST_F(Purchases, EditThatNeedsSoldStockChangesNothing) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string uuid = received({{"items", {line(rice, 10, 100)}}});
  // Seven of the ten were sold since.
  {
    // The block closes this session before the next request. Writing the stock directly adds no
    // movement, so the count of 1 checked further down is the receipt alone.
    orm::Session s = db();
    s.execute("UPDATE product SET stock = 3 WHERE uuid = :u", {{"u", rice}});
    s.commit();
  }
  // Going from 10 to 2 would take 8 out of stock, and 3 are left.
  Json kept = line(rice, 2, 100);
  kept["item_uuid"] = lines(uuid)[0]->uuid;
  auto r = post_json(url(uuid, "edit"), {{"items", {kept}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"],
            "Invalid value: Insufficient stock for 'Rice'. Requested: 8.0, Available: 3.000");
  // Stock, movements, line and total all keep their values from before the edit: it is applied
  // whole or not at all.
  EXPECT_DOUBLE_EQ(product(rice)->stock, 3);
  EXPECT_EQ(movements(rice).size(), 1u);
  EXPECT_DOUBLE_EQ(*lines(uuid)[0]->quantity, 10);
  EXPECT_DOUBLE_EQ(purchase(uuid)->total_amount, 1000);
}

TEST_F(Purchases, EditCreatesADebtWhenMoneyBecomesOwed) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string uuid = received({{"items", {line(rice, 1, 100)}}, {"amount_paid", 100}});
  // Paid in full at receipt, so there is no debt for the edit to update and it has to make one.
  ASSERT_FALSE(debt_of(uuid));
  Json kept = line(rice, 3.5, 100);
  kept["item_uuid"] = lines(uuid)[0]->uuid;
  auto r = post_json(url(uuid, "edit"), {{"items", {kept}}, {"date", "2024-05-01"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto debt = debt_of(uuid);
  ASSERT_TRUE(debt);
  // 3.5 × 100 is 350; the order sends no amount_paid, so the 100 paid before stands and 250 is
  // owed.
  EXPECT_DOUBLE_EQ(*debt->amount, 250);
  // With no supplier on the purchase, the debt is made out to the word "Supplier".
  EXPECT_EQ(debt->lender_or_debtor_name, std::optional<std::string>("Supplier"));
  // The note carries the new date sent with this edit, not the day the order was received.
  EXPECT_EQ(debt->notes, "Auto-generated from edited Purchase Order #" + ref(uuid) + " on 2024-05-01");
  EXPECT_EQ(orm::format_date(*purchase(uuid)->date), "2024-05-01");
}

// ---- Deleting ----------------------------------------------------------------------------------

TEST_F(Purchases, DeleteReversesLiveLinesAndSettlesTheDebt) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string soap = add_product("Soap", 0, 50.0);
  {
    orm::Session s = db();
    // One product gets a unit of its own and the other an empty one, to show that the message
    // falls back to "pcs" when the base unit is blank.
    s.execute("UPDATE product SET base_unit = 'kg' WHERE uuid = :u", {{"u", rice}});
    s.execute("UPDATE product SET base_unit = '' WHERE uuid = :u", {{"u", soap}});
    s.commit();
  }
  // 50 × 200 plus 10 × 250 is 12,500; less the 100 paid, 12,400 is owed when the order is deleted.
  const std::string uuid =
      received({{"items", {line(rice, 50, 200), line(soap, 10, 250)}}, {"amount_paid", 100}});
  auto r = client().post(url(uuid, "delete"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"],
            "Purchase Order #" + ref(uuid) +
                " deleted. Stock reversed: Rice: -50 kg, Soap: -10 pcs. Supplier debt of "
                "₦12,400.00 marked Settled.");
  // The newest movement of the product. The receipt's own movement is kept, and the two cancel out
  // to stock 0.
  auto reversal = movements(rice).back();
  EXPECT_DOUBLE_EQ(*reversal->quantity, -50);
  EXPECT_EQ(reversal->movement_type, std::optional<std::string>("purchase_reversal"));
  EXPECT_EQ(reversal->reference_type, std::optional<std::string>("purchase_deleted"));
  EXPECT_EQ(reversal->notes, "PO #" + ref(uuid) + " deleted — stock reversed");
  EXPECT_DOUBLE_EQ(product(rice)->stock, 0);
  EXPECT_DOUBLE_EQ(product(soap)->stock, 0);
  // Soft deletes carry their time, so the tombstones can be purged later.
  EXPECT_TRUE(purchase(uuid)->deleted.value_or(false));
  EXPECT_TRUE(purchase(uuid)->deleted_at.has_value());
  for (const auto& l : lines(uuid)) {
    EXPECT_TRUE(l->deleted.value_or(false));
    EXPECT_TRUE(l->deleted_at.has_value());
  }
  auto debt = debt_of(uuid);
  EXPECT_EQ(debt->status, std::optional<std::string>("Settled"));
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 0);
  // The line break in front shows that the settlement is added to the debt's earlier notes and
  // does not replace them.
  EXPECT_NE(debt->notes->find("\nAuto-settled: PO #" + ref(uuid) + " deleted on "), std::string::npos);

  // A deleted purchase is no longer found by the routes, so deleting it twice cannot take the
  // stock out a second time.
  EXPECT_EQ(client().post(url(uuid, "delete")).status, 404);
  EXPECT_EQ(client().get(url(uuid)).status, 404);
}

TEST_F(Purchases, DeleteOfSoldStockIsRefusedWhole) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string soap = add_product("Soap", 0, 50.0);
  // Rice comes first and could be reversed without trouble; soap is the line that fails. Rice
  // keeping its stock of 2 and its single movement shows that no part of the deletion stays
  // behind.
  const std::string uuid = received({{"items", {line(rice, 2, 10), line(soap, 5, 10)}}});
  {
    orm::Session s = db();
    s.execute("UPDATE product SET stock = 3 WHERE uuid = :u", {{"u", soap}});
    s.commit();
  }
  auto r = client().post(url(uuid, "delete"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"],
            "Invalid value: Insufficient stock for 'Soap'. Requested: 5.0, Available: 3.000");
  EXPECT_DOUBLE_EQ(product(rice)->stock, 2);
  EXPECT_EQ(movements(rice).size(), 1u);
  EXPECT_FALSE(purchase(uuid)->deleted.value_or(false));
  EXPECT_EQ(debt_of(uuid)->status, std::optional<std::string>("Outstanding"));
}

// ---- List, detail and the store boundary ---------------------------------------------------------

TEST_F(Purchases, ListFiltersAndSumsTheStoresPurchases) {
  // The three live orders come to 100 + 300 + 200 = 600, with 100 + 50 paid and 450 owed. The
  // deleted order of 1,000 and the other store's 9,999 would show up in these sums at once.
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string dairy = add_supplier("Dairy Co");
  received({{"items", {line(rice, 1, 100)}}, {"amount_paid", 100}});                                // paid
  received({{"items", {line(rice, 1, 300)}}, {"amount_paid", 50}, {"supplier_uuid", dairy}});       // partial
  const std::string gone = received({{"items", {line(rice, 1, 1000)}}, {"supplier_uuid", dairy}});  // deleted
  ASSERT_EQ(client().post(url(gone, "delete")).status, 200);
  received({{"items", {line(rice, 2, 100)}}});  // unpaid
  // A purchase of another store never shows.
  {
    orm::Session s = db();
    auto other = std::make_shared<models::PurchaseExpense>();
    other->date = std::chrono::year{2024} / 1 / 1;
    other->total_amount = 9999;
    other->store_uuid = "store-2";
    s.add(other);
    s.commit();
    // By its uuid, too, the other store's purchase is answered as not found, for reading and for
    // paying.
    EXPECT_EQ(client().get(url(other->uuid)).status, 404);
    EXPECT_EQ(post_json(url(other->uuid, "pay"), {{"amount", 1}}).status, 404);
  }
  // The sums follow the filter and not the whole store. An empty status means no filter, an
  // unknown one matches nothing, and unpaid counts partly paid orders as well, hence 2 in the
  // first row.
  const struct {
    std::string query;
    std::size_t count;
    double value, paid, balance;
    int unpaid;
  } cases[] = {{"", 3, 600, 150, 450, 2},
               {"?status=paid", 1, 100, 100, 0, 0},
               {"?status=partial", 1, 300, 50, 250, 1},
               {"?status=", 3, 600, 150, 450, 2},
               {"?supplier_uuid=" + dairy, 1, 300, 50, 250, 1},
               {"?status=lost", 0, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    auto r = client().get("/inventory/purchases" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    const Json& v = r.last_template().values;
    EXPECT_EQ(v["purchases"].size(), c.count) << c.query;
    EXPECT_DOUBLE_EQ(v["total_value"].get<double>(), c.value) << c.query;
    EXPECT_DOUBLE_EQ(v["total_paid"].get<double>(), c.paid) << c.query;
    EXPECT_DOUBLE_EQ(v["total_balance"].get<double>(), c.balance) << c.query;
    EXPECT_EQ(v["unpaid_count"], c.unpaid) << c.query;
    // The supplier choices do not shrink with the filter: the one supplier is offered even when no
    // purchase matches.
    EXPECT_EQ(v["suppliers"].size(), 1u);
  }
}

TEST_F(Purchases, ListAndDetailNameEachOrdersSupplierDeletedOrNot) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string dairy = add_supplier("Dairy Co");
  const std::string closed = add_supplier("Closed Mill");
  const std::string elsewhere = add_supplier("Far Farm", "store-2");
  {
    orm::Session s = db();
    auto gone = s.get<models::Supplier>(orm::Value(closed));
    gone->deleted = true;
    s.commit();
  }
  struct Case {
    std::optional<std::string> supplier;
    const char* name;
  };
  const std::vector<Case> cases = {{dairy, "Dairy Co"},
                                   {closed, "Closed Mill"},  // a deleted supplier is still who delivered
                                   {elsewhere, "Far Farm"},
                                   {std::nullopt, ""}};
  // Expected supplier name by purchase uuid, filled as orders are made, so the rows of the list
  // can be checked in whatever order they come.
  std::map<std::string, std::string> named;
  for (const Case& c : cases) {
    Json order = {{"items", {line(rice, 1, 100)}}};
    // An order cannot name another store's supplier; one written so (before suppliers were checked
    // against the store) still names it.
    if (c.supplier && *c.supplier != elsewhere) order["supplier_uuid"] = *c.supplier;
    const std::string uuid = received(order);
    if (c.supplier && *c.supplier == elsewhere) {
      orm::Session s = db();
      // The object is changed inside the session that loaded it, and the commit writes the change.
      s.get<models::PurchaseExpense>(orm::Value(uuid))->supplier_uuid = elsewhere;
      s.commit();
    }
    named[uuid] = c.name;
    EXPECT_EQ(client().get(url(uuid)).last_template().values["purchase"]["supplier_name"], c.name) << uuid;
  }
  // More orders than one statement binds keys for: each still names its own supplier.
  {
    orm::Session s = db();
    for (int i = 0; i < 1000; ++i) {
      auto supplier = std::make_shared<models::Supplier>();
      supplier->uuid = "wholesaler-" + std::to_string(i);
      supplier->name = "Wholesaler " + std::to_string(i);
      supplier->store_uuid = kStore;
      // Every second supplier is deleted, so the large list also covers names of deleted
      // suppliers.
      supplier->deleted = i % 2 == 0;
      s.add(supplier);
      auto order = std::make_shared<models::PurchaseExpense>();
      order->uuid = "order-" + std::to_string(i);
      // These orders skip the form, so the date it would have set is given here.
      order->date = std::chrono::year{2024} / 1 / 1;
      order->supplier_uuid = supplier->uuid;
      order->store_uuid = kStore;
      s.add(order);
      named[order->uuid] = *supplier->name;
    }
    s.commit();
  }
  auto r = client().get("/inventory/purchases");
  ASSERT_EQ(r.status, 200);
  const Json& rows = r.last_template().values["purchases"];
  // The four orders received above and the 1,000 written directly; comparing sizes first shows
  // that none is left out.
  ASSERT_EQ(rows.size(), named.size());
  // at() throws for a uuid that was not recorded, where operator[] would quietly add an empty
  // name.
  for (const Json& row : rows) EXPECT_EQ(row["supplier_name"], named.at(row["uuid"].get<std::string>()));
}

TEST_F(Purchases, PagesRenderForTheOwnerAndRefuseTheCashier) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string uuid = received({{"items", {line(rice, 1, 100)}}});
  for (const std::string& page : {std::string("/inventory/purchases"),
                                  std::string("/inventory/purchases/new"), url(uuid), url(uuid, "edit")}) {
    auto r = client().get(page);
    EXPECT_EQ(r.status, 200) << page << r.body.substr(0, 300);
  }
  EXPECT_EQ(client().get(url(uuid, "edit")).last_template().values["purchase"]["items"].size(), 1u);
  EXPECT_EQ(client().get("/inventory/purchases/new").last_template().name,
            "inventory/purchase_order_form.html");

  // A second client signs in as the cashier, leaving the first one signed in as the owner.
  web::TestClient cashier(app());
  sign_in("cashier1", &cashier);
  // A refused page sends the browser elsewhere with a redirect, while a refused JSON request is
  // answered 403.
  EXPECT_EQ(cashier.get("/inventory/purchases").status, 302);
  web::RequestOptions o;
  o.json = Json{{"amount", 1}};
  EXPECT_EQ(cashier.post(url(uuid, "pay"), o).status, 403);
}

// ---- Product search of the form ------------------------------------------------------------------

TEST_F(Purchases, SearchOffersActiveBulkUnitsOrTheBaseUnit) {
  const std::string rice = add_product("Rice", 4, 100.0);
  const std::string beans = add_product("Brown Beans", 0, 80.0);
  add_product("Rice Flour", 0, 10.0);
  {
    orm::Session s = db();
    // One unit for each rule: Bag is offered as it is, Sack has no quantity per unit, and Old is
    // inactive and must not appear.
    for (const auto& [unit, per, active] :
         {std::tuple{"Bag", 50.0, true}, {"Sack", 0.0, true}, {"Old", 20.0, false}}) {
      auto b = std::make_shared<models::BulkPrice>();
      b->product_uuid = rice;
      b->unit_name = unit;
      b->quantity_per_unit = per;
      b->cost_price = 4000;
      b->selling_price = 5000;
      b->active = active;
      b->store_uuid = kStore;
      s.add(b);
    }
    s.execute("UPDATE product SET active = 0 WHERE name = 'Rice Flour'");
    s.commit();
  }
  // The query is "ri" with blanks around it: it is trimmed and matches "Rice" without regard to
  // case. "Rice Flour" would match as well but is inactive.
  auto r = client().get("/inventory/api/product_search_for_purchase?q=%20ri%20");
  ASSERT_EQ(r.status, 200);
  const Json products = r.json()["products"];
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0]["uuid"], rice);
  EXPECT_DOUBLE_EQ(products[0]["stock"].get<double>(), 4);
  const Json units = products[0]["bulk_units"];
  ASSERT_EQ(units.size(), 2u);
  // Bag counts 50 and Sack's 0 is offered as 1, which makes 51. Adding them up keeps the test
  // independent of the order in which the units are listed.
  EXPECT_DOUBLE_EQ(units[0]["quantity_per_unit"].get<double>() + units[1]["quantity_per_unit"].get<double>(),
                   51);

  r = client().get("/inventory/api/product_search_for_purchase?q=BEANS");
  const Json base = r.json()["products"][0]["bulk_units"];
  // A product without bulk units is offered in its base unit, one piece at its own cost price.
  EXPECT_EQ(base, Json::parse(R"([{"name":"Piece","quantity_per_unit":1,"cost_price":80.0}])"));
  EXPECT_EQ(r.json()["products"][0]["uuid"], beans);

  // A blank query offers nothing instead of the whole catalogue.
  EXPECT_EQ(client().get("/inventory/api/product_search_for_purchase?q=%20").json()["products"],
            Json::array());
  // %25 decodes to a percent sign, and the limit is no number. The answer still lists the two
  // active products, Rice and Brown Beans.
  EXPECT_EQ(
      client().get("/inventory/api/product_search_for_purchase?q=%25&limit=x").json()["products"].size(), 2u);
}

}  // namespace
}  // namespace kov::inventory_testing
