// The checkout page: its answers and statuses in the order the checks run, the cart it empties or
// keeps, the change and store credit the receipt shows, and the receipt itself. The operation's own
// rules (credit, the write lock, the log checkpoint) are tested on the operation.
#include <cstdlib>
#include <regex>
#include <set>

#include "app/nul_text.h"
#include "models/outbox.h"
#include "models/sync_record.h"
#include "platform/tz/tz.h"
#include "pos/pos_fixture.h"

namespace kov::pos_testing {
namespace {

using Checkout = PosTill;

// The table is read from top to bottom. The first cases send an empty cart as well as their own
// fault, so an answer other than "Cart is empty." shows which check ran first: the payment mode,
// then the date, the customer, the amount, and after them the cart and its lines.
TEST_F(Checkout, RefusalsComeInOrderAndWriteNothing) {
  // With no arguments the fixture's product is "Rice" with 5 pieces in stock. The refusals below
  // quote that stock as "Available: 5.0".
  const std::string rice = add_product();
  // One bag stands for 12 pieces, so a single bag already asks for more than the 5 in stock. The
  // cart lines name the unit as "Bag", so the returned identity is not needed.
  const std::string bag = add_bulk(rice, "Bag", 12, 1100);
  // The stock of 100 rules out a stock refusal, which leaves the deletion made further down as the
  // reason for this product's 404.
  const std::string ghost = add_product({.name = "Ghost", .stock = 100});
  const struct {
    const char* name;
    Json lines;  // the active cart, as stored in the session
    web::MultiDict form;
    int status;
    std::string message;
  } cases[] = {
      {"payment mode in lower case", Json::array(), {{"payment_mode", "cash"}}, 400, "Invalid payment mode."},
      {"unknown payment mode", Json::array(), {{"payment_mode", "Card"}}, 400, "Invalid payment mode."},
      {"day and month",
       Json::array(),
       {{"payment_mode", "Cash"}, {"sale_date", "01/05/2024"}},
       400,
       "Invalid sale date format."},
      {"date with Z",
       Json::array(),
       {{"payment_mode", "Cash"}, {"sale_date", "2024-05-01T10:30:00Z"}},
       400,
       "Invalid sale date format."},
      {"date with offset",
       Json::array(),
       {{"payment_mode", "Cash"}, {"sale_date", "2024-05-01T10:30+01:00"}},
       400,
       "Invalid sale date format."},
      {"future date",
       Json::array(),
       {{"payment_mode", "Cash"}, {"sale_date", "2999-01-01"}},
       400,
       "Sale date cannot be in the future."},
      {"unknown customer before the cart",
       Json::array(),
       {{"payment_mode", "Cash"}, {"customer_uuid", "nobody"}},
       404,
       "Customer not found."},
      {"empty amount",
       Json::array(),
       {{"payment_mode", "Cash"}, {"amount_paid", ""}},
       400,
       "Invalid amount paid."},
      {"text amount",
       Json::array(),
       {{"payment_mode", "Cash"}, {"amount_paid", "abc"}},
       400,
       "Invalid amount paid."},
      {"NaN amount",
       Json::array(),
       {{"payment_mode", "Cash"}, {"amount_paid", "nan"}},
       400,
       "Invalid amount paid."},
      {"negative amount",
       Json::array(),
       {{"payment_mode", "Cash"}, {"amount_paid", "-1"}},
       400,
       "Amount paid cannot be negative."},
      {"empty cart", Json::array(), {{"payment_mode", "Cash"}}, 400, "Cart is empty."},
      {"six of five",
       Json::array({{{"product_uuid", rice}, {"quantity", 6}, {"unit_name", "Piece"}}}),
       {{"payment_mode", "Cash"}, {"amount_paid", "600"}},
       400,
       "Insufficient stock for Rice. Available: 5.0, Needed: 6.0"},
      {"a bag of twelve",
       Json::array({{{"product_uuid", rice}, {"quantity", 1}, {"unit_name", "Bag"}}}),
       {{"payment_mode", "Cash"}, {"amount_paid", "1100"}},
       400,
       "Insufficient stock for Rice. Available: 5.0, Needed: 12.0"},
      {"a unit the product lacks",
       Json::array({{{"product_uuid", rice}, {"quantity", 1}, {"unit_name", "Crate"}}}),
       {{"payment_mode", "Cash"}, {"amount_paid", "100"}},
       400,
       "Unit 'Crate' is not available for Rice."},
      {"zero quantity",
       Json::array({{{"product_uuid", rice}, {"quantity", 0}}}),
       {{"payment_mode", "Cash"}},
       400,
       "Invalid quantity for Rice."},
      {"negative quantity",
       Json::array({{{"product_uuid", rice}, {"quantity", -2}}}),
       {{"payment_mode", "Cash"}},
       400,
       "Invalid quantity for Rice."},
      {"second product gone",
       Json::array(
           {{{"product_uuid", rice}, {"quantity", 1}}, {{"product_uuid", "vanished"}, {"quantity", 1}}}),
       {{"payment_mode", "Cash"}, {"amount_paid", "200"}},
       404,
       "Product not found in inventory."},
      {"deleted product",
       Json::array({{{"product_uuid", ghost}, {"quantity", 1}}}),
       {{"payment_mode", "Cash"}, {"amount_paid", "100"}},
       404,
       "Product not found in inventory."},
      {"walk-in leaving money owed",
       Json::array({{{"product_uuid", rice}, {"quantity", 1}, {"unit_price", 100}}}),
       {{"payment_mode", "Cash"}, {"amount_paid", "50"}},
       400,
       "Customer is required for credit sales. Please select a customer or pay the full amount."},
  };
  {
    // Deleting a product sets a flag and leaves the row in place. The checkout has to answer for
    // it just as it does for a product with no row, and the change must be committed before the
    // cases run.
    orm::Session s = db();
    auto g = s.get<models::Product>(orm::Value(ghost));
    g->deleted = true;
    s.commit();
  }
  (void)bag;
  // The cases share one database with no reset in between. That works because a refusal changes
  // nothing: rice still has 5 pieces for the stock cases, whatever ran before them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines go straight into the session, so a case can hold a zero quantity or a product that
    // does not exist.
    set_cart(c.lines);
    auto r = checkout(c.form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["message"], c.message);
    EXPECT_EQ(r.json()["success"], false);
    // The stored JSON is compared whole. A line sent without a unit name must still lack one after
    // the refusal, so filling in defaults in the session would fail here as surely as dropping a
    // line.
    EXPECT_EQ(active_session_lines(), c.lines) << "the cart keeps its lines";
  }
  // Checked once after the loop, these counts cover all the cases together: one sale or movement
  // left by any of them would show.
  EXPECT_EQ(count<models::Sale>(), 0);
  EXPECT_EQ(count<models::StockMovement>(), 0);
  EXPECT_EQ(stock_of(rice), 5.0);
}

// The checkout answers the till's script, and is refused in JSON however the request was sent: a NUL
// in one of its fields, and another store's customer (refused as one that does not exist). Nothing is
// sold and the cart keeps its line.
TEST_F(Checkout, ItsRefusalsOfTextAndOfAnotherStoresCustomerAreJson) {
  using namespace std::string_literals;
  // The cart needs a real line here; otherwise the check at the end that it keeps its line would
  // prove nothing.
  const std::string rice = add_product();
  ASSERT_EQ(add(rice).json()["success"], true);
  std::string far;
  {
    // The customer does exist, but in "store-2", so the 404 below comes from the store it belongs
    // to and not from a missing row. Its identity is copied out before the session closes.
    auto c = new_customer("0809", true, 1000, 0, "store-2");
    orm::Session s = db();
    s.add(c);
    s.commit();
    far = c->uuid;
  }
  // A refusal of NUL text carries its message under both "error" and "message", while the missing
  // customer has "message" alone. The answers are compared whole, so an added or absent key fails.
  const Json nul_refusal = {{"success", false}, {"error", app::NUL_TEXT_ERROR}, {"message", app::NUL_TEXT_ERROR}};
  const Json no_customer = {{"success", false}, {"message", "Customer not found."}};
  const struct {
    const char* name;
    // The values with a NUL need the s suffix. Without it the text would end at the NUL, "Cash\0"
    // would arrive as a plain "Cash", and the case would test a valid field.
    web::MultiDict form;
    int status;
    Json answer;
  } cases[] = {
      {"a NUL in the payment mode", {{"payment_mode", "Cash\0"s}}, 400, nul_refusal},
      {"a NUL in the customer", {{"payment_mode", "Cash"}, {"customer_uuid", "a'\0"s}}, 400, nul_refusal},
      {"a NUL in the amount", {{"payment_mode", "Cash"}, {"amount_paid", "1\0"s}}, 400, nul_refusal},
      {"another store's customer", {{"payment_mode", "Cash"}, {"customer_uuid", far}}, 404, no_customer},
      {"a customer that is not there", {{"payment_mode", "Cash"}, {"customer_uuid", models::new_uuid()}}, 404,
       no_customer},
  };
  for (const auto& c : cases) {
    // Each form is sent twice, with and without the header that marks a script's request, and both
    // must get the same status and the same JSON.
    for (const bool script : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (script ? " from the script" : " as a plain form"));
      web::RequestOptions o;
      o.form = c.form;
      if (script) o.headers.set("X-Requested-With", "XMLHttpRequest");
      const auto r = client().post("/pos/checkout", o);
      EXPECT_EQ(r.status, c.status) << r.body;
      // A result of 0 from rfind with start 0 means the type begins with this text, so a charset
      // after it is accepted.
      EXPECT_EQ(r.content_type().rfind("application/json", 0), 0u) << r.content_type();
      EXPECT_EQ(r.json(), c.answer);
    }
  }
  EXPECT_EQ(count<models::Sale>(), 0);
  // The one line added before the loop must still be there after ten refused requests, five forms
  // sent two ways.
  EXPECT_EQ(cart()["cart_items"].size(), 1u);
}

// The figures: 3 pieces at 100 less 10% make 270, and 2 bags at 190 make 380, so the total is 650.
// The stock taken is 3 pieces plus 2 bags of 2, which is 7 of the 10.
TEST_F(Checkout, ASaleWritesEverythingInOneTransactionAndEmptiesTheCart) {
  const std::string rice = add_product();
  const std::string bag = add_bulk(rice, "Bag", 2, 190);
  {
    // The fixture's 5 pieces would not cover the 7 this sale takes, so the stock is raised first.
    orm::Session s = db();
    s.get<models::Product>(orm::Value(rice))->stock = 10;
    s.commit();
  }
  add(rice, {{"quantity", "3"}, {"discount", "10"}});
  add(rice, {{"unit_selection", bag}, {"quantity", "2"}});
  app().settings().set("TESTING", false);  // testing mode keeps the outbox quiet
  auto r = checkout({{"payment_mode", "Cash"}, {"amount_paid", "650"}, {"sale_date", "2024-05-01T10:30"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  EXPECT_EQ(answer["message"], "Sale completed successfully.");
  EXPECT_TRUE(answer["customer_name"].is_null());
  const std::string sale_uuid = answer["sale_uuid"];
  EXPECT_EQ(answer["receipt_url"], "http://localhost/pos/print_receipt/" + sale_uuid);
  // The answer lists lines in the order they were added, so index 1 is the bags. Quantity and
  // price are those of the unit sold, 2 bags at 190, and not the 4 pieces they hold.
  EXPECT_EQ(answer["items"][1], (Json{{"name", "Rice"},
                                      {"product_name", "Rice"},
                                      {"quantity", 2.0},
                                      {"unit_price", 190.0},
                                      {"discount", 0.0},
                                      {"unit_name", "Bag"},
                                      {"line_total", 380.0}}));
  // The cart is empty but its name is still the active one, so the next product added goes to
  // "Cart 1" again.
  EXPECT_TRUE(cart()["cart_items"].empty());
  EXPECT_EQ(session_of_page()["active_cart_uuid"], "Cart 1") << "the emptied cart stays active";

  orm::Session s = db();
  auto sale = s.get<models::Sale>(orm::Value(sale_uuid));
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->total, 650.0);
  EXPECT_EQ(sale->balance, 0.0);
  EXPECT_EQ(sale->payment_mode, "Cash");
  EXPECT_EQ(orm::format_timestamp(*sale->sale_date), "2024-05-01 10:30:00.000000+00:00")
      << "a typed date is kept as typed, without zone";
  // Sorting by line total puts the pieces (270) before the bags (380), so the indexes below do not
  // depend on the order the rows were written in.
  auto items =
      s.query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale_uuid}}).order_by("line_total").all();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->base_unit_quantity, 3.0);
  EXPECT_EQ(items[0]->unit_cost_price, 50.0);
  // 2 bags of 2 pieces are stored as 4 base units, the figure that stock is counted in.
  EXPECT_EQ(items[1]->base_unit_quantity, 4.0);
  // The cost is kept per unit sold: a piece costs 50, so a bag of 2 costs 100.
  EXPECT_EQ(items[1]->unit_cost_price, 100.0);
  // Each sale line has its own stock movement, tied to the sale by its reference. The notes go
  // into a set because the query sets no order.
  auto moves = s.query<models::StockMovement>().where("reference_uuid = :s", {{"s", sale_uuid}}).all();
  ASSERT_EQ(moves.size(), 2u);
  std::set<std::string> notes;
  for (const auto& m : moves) notes.insert(*m->notes);
  EXPECT_TRUE(notes.count("Sale of 2.0 Bag - Sale #" + sale_uuid));
  // 10 less 3 pieces less 4 from the bags leaves 3.
  EXPECT_EQ(s.get<models::Product>(orm::Value(rice))->stock, 3.0);
  EXPECT_EQ(s.query<models::Log>()
                .where("message = :m", {{"m", "Sale " + sale_uuid + " completed by cashier"}})
                .count(),
            1);
  // At least one change must be recorded for each table; the exact number is left open.
  for (const char* table : {"sale", "sale_item", "stock_movement"})
    EXPECT_GE(s.query<models::OperationLog>().where("table_name = :t", {{"t", table}}).count(), 1) << table;
  // The sale is paid in full, so there is neither a debt nor a credit to record.
  EXPECT_EQ(count<models::FinancialInstrument>(), 0);

  // This form names no cart, so it applies to the session's active cart, now empty. It is refused
  // and does not repeat the answer to the sale above.
  auto again = checkout({{"payment_mode", "Cash"}, {"amount_paid", "650"}});
  EXPECT_EQ(again.json()["message"], "Cart is empty.");
}

// A checkout the till made while its answer never reached the page: the page, still showing the sold
// cart, sends it again under the identity the cart answers gave it. Only the cart this session sold
// last is answered again; any other identity is the session's new, empty cart.
TEST_F(Checkout, ACheckoutSentAgainNamingTheSoldCartAnswersThatSaleOnce) {
  const std::string rice = add_product({.stock = 10});
  // The order of the cases matters. "earlier" needs a cart sold in a previous round, so it cannot
  // come first: the identity would still be empty and the field would not be sent.
  const struct {
    const char* name;
    std::string sent;  // "sold": the identity of the cart just sold; "earlier": of the one sold before
                       // it; "active": the new cart's
    int status;
    std::string message;
  } cases[] = {
      {"the sold cart's identity", "sold", 200, "Sale completed successfully."},
      {"a cart sold before the last", "earlier", 400, "Cart is empty."},
      {"an identity this till never sold", models::new_uuid(), 400, "Cart is empty."},
      {"the new cart's own identity", "active", 400, "Cart is empty."},
      {"no identity", "", 400, "Cart is empty."},
  };
  // These are the totals expected so far. Each round sells one piece and adds one sale; the second
  // request of the round must move neither.
  double stock = 10;
  std::int64_t sales = 0;
  std::string earlier_cart;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(add(rice).status, 200);
    // The identity has to be read before the checkout, because afterwards the cart answer gives
    // that of the new cart.
    const std::string sold_cart = cart()["cart_id"];
    ASSERT_FALSE(sold_cart.empty()) << "a cart with a line has an identity";
    auto first = checkout({{"payment_mode", "Cash"}, {"amount_paid", "100"}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string active_cart = cart()["cart_id"];
    EXPECT_NE(active_cart, sold_cart) << "the sold cart is followed by a new one";
    stock -= 1;
    sales += 1;

    // The identities exist only once the round's sale is made, so the table holds words for them
    // that are replaced here. Any other text, such as the fresh identity, is sent as it stands.
    const std::string sent = c.sent == "sold"      ? sold_cart
                             : c.sent == "earlier" ? earlier_cart
                             : c.sent == "active"  ? active_cart
                                                   : c.sent;
    // This moves on only after the identity to send has been chosen. Done earlier, "earlier" would
    // mean the cart just sold, and that case would get 200 instead of 400.
    earlier_cart = sold_cart;
    web::MultiDict form = {{"payment_mode", "Cash"}, {"amount_paid", "100"}};
    // For "no identity" the field is left out altogether, not sent blank.
    if (!sent.empty()) form.add("cart_id", sent);
    auto again = checkout(form);
    EXPECT_EQ(again.status, c.status) << again.body;
    EXPECT_EQ(again.json()["message"], c.message);
    if (c.status == 200) {
      // The repeated answer must name the first sale. Together with the unchanged count below,
      // this shows that the sale was looked up and not made again.
      EXPECT_EQ(again.json()["sale_uuid"], first.json()["sale_uuid"]);
    }
    EXPECT_EQ(count<models::Sale>(), sales);
    EXPECT_EQ(stock_of(rice), stock);
    EXPECT_TRUE(cart()["cart_items"].empty());
  }
}

// Each line of 3 fits the stock of 5 when taken alone; only their sum of 6 does not. Checking line
// by line against the stock on hand would let both through.
TEST_F(Checkout, TwoLinesThatOverdrawRollBackEverything) {
  const std::string rice = add_product();
  set_cart(
      Json::array({{{"product_uuid", rice}, {"quantity", 3}, {"unit_name", "Piece"}, {"unit_price", 100}},
                   {{"product_uuid", rice}, {"quantity", 3}, {"unit_name", "Piece"}, {"unit_price", 100}}}));
  const Json lines = active_session_lines();
  // 600 pays for all 6 pieces, so the money cannot be the reason for the refusal.
  auto r = checkout({{"payment_mode", "Cash"}, {"amount_paid", "600"}});
  // Refused like one line of six would be: what is on hand, and what the lines need together.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["message"], "Insufficient stock for Rice. Available: 5.0, Needed: 6.0");
  EXPECT_EQ(stock_of(rice), 5.0);
  EXPECT_EQ(count<models::Sale>(), 0);
  EXPECT_EQ(count<models::SaleItem>(), 0);
  EXPECT_EQ(count<models::StockMovement>(), 0);
  orm::Session s = db();
  // The pattern matches the message a completed sale logs, "Sale <uuid> completed by cashier", so
  // a log row that outlived the rollback would be found.
  EXPECT_EQ(s.query<models::Log>().where("message LIKE 'Sale %'").count(), 0);
  EXPECT_EQ(s.query<models::OperationLog>().where("table_name = 'sale'").count(), 0);
  EXPECT_EQ(active_session_lines(), lines);
}

TEST_F(Checkout, AFailingCommitStoresNothingAndSaysSo) {
  const std::string rice = add_product();
  const std::string customer = add_customer(true, 0);
  // The price is 100 and 70 is paid, so the 30 left over equals this credit. The credit must still
  // stand at 30 afterwards, which shows that the failure also undid the customer's side.
  const std::string credit = add_instrument(customer, "Debt", 30, "2024-01-01 10:00:00.000000+00:00");
  add(rice);
  {
    orm::Session s = db();
    // The trigger makes each insert into the log fail, and a sale writes a log row. It must be
    // committed here to be in force when the checkout runs. The checkout then fails on a database
    // error, not on one of its own checks.
    s.execute(
        "CREATE TRIGGER refuse_log BEFORE INSERT ON log BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    s.commit();
  }
  auto r = checkout({{"payment_mode", "Cash"}, {"amount_paid", "70"}, {"customer_uuid", customer}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_NE(r.json()["message"].get<std::string>().find("An error occurred during checkout: "),
            std::string::npos);
  EXPECT_EQ(r.json()["message"].get<std::string>().find("INSERT"), std::string::npos)
      << "no SQL reaches the page";
  // The sale, its movements, the stock and the credit belong to one transaction with the log row,
  // so the failure of that row must leave them all as they were.
  EXPECT_EQ(count<models::Sale>(), 0);
  EXPECT_EQ(count<models::StockMovement>(), 0);
  EXPECT_EQ(stock_of(rice), 5.0);
  orm::Session s = db();
  EXPECT_EQ(s.get<models::FinancialInstrument>(orm::Value(credit))->outstanding_balance, 30.0);
  EXPECT_EQ(s.query<models::OperationLog>().count(), 0);
  // The cart is emptied only by a sale that was stored, so the cashier can try again with the same
  // line.
  EXPECT_EQ(cart()["cart_items"].size(), 1u);
}

TEST_F(Checkout, MoneyAboveTheTotalIsChangeOrStoreCredit) {
  // A total of 100 paid with 150.
  struct Case {
    const char* name;
    std::string mode = "Cash";
    bool customer = false;
    bool give_change = false;
    // "kept" is the amount paid that the sale stores, and the balance is the total less that: 100
    // - 150 = -50 when the money is kept, 100 - 100 = 0 when 50 is handed back.
    double kept, balance, change, store_credit;
    std::string instrument = "";  // the sale's own, empty for none
    std::string receipt_line;     // what the checkout's receipt says of the 50
  };
  // Cash from a walk-in gives change without being asked. A known customer's surplus becomes
  // credit unless change is requested, and with "ATM Card" the request has no effect: the sale
  // keeps all 150.
  const Case cases[] = {
      {.name = "walk-in cash",
       .kept = 100,
       .balance = 0,
       .change = 50,
       .store_credit = 0,
       .receipt_line = "Change"},
      {.name = "known customer keeps it",
       .customer = true,
       .kept = 150,
       .balance = -50,
       .change = 0,
       .store_credit = 50,
       .instrument = "Debt",
       .receipt_line = "Kept as store credit"},
      {.name = "known customer is given change",
       .customer = true,
       .give_change = true,
       .kept = 100,
       .balance = 0,
       .change = 50,
       .store_credit = 0,
       .receipt_line = "Change"},
      {.name = "a card gives no change",
       .mode = "ATM Card",
       .give_change = true,
       .kept = 150,
       .balance = -50,
       .change = 0,
       .store_credit = 0,
       .instrument = "Debt",
       .receipt_line = "Change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round sells the whole stock of its own product, so no case depends on what an earlier
    // one left.
    const std::string product = add_product({.name = "Item", .price = 100, .cost = 1, .stock = 1});
    client().post("/pos/new_cart");
    ASSERT_EQ(add(product).json()["success"], true);
    web::MultiDict form = {{"payment_mode", c.mode}, {"amount_paid", "150"}};
    std::string customer;
    // The assignment inside the call keeps the new customer's identity for the balance check below
    // while adding it to the form.
    if (c.customer) form.add("customer_uuid", customer = add_customer(false, 0));
    if (c.give_change) form.add("give_change", "1");
    auto r = checkout(form);
    ASSERT_EQ(r.status, 200) << r.body;
    // The tender is what was handed over, 150 in each case, even where the sale keeps only 100.
    EXPECT_EQ(r.json()["tendered"], 150.0);
    EXPECT_EQ(r.json()["change"], c.change);
    EXPECT_EQ(r.json()["kept_as_store_credit"], c.store_credit);
    const std::string sale_uuid = r.json()["sale_uuid"];
    {
      orm::Session s = db();
      auto sale = s.get<models::Sale>(orm::Value(sale_uuid));
      EXPECT_EQ(*sale->total, 100.0);
      EXPECT_EQ(*sale->amount_paid, c.kept);
      EXPECT_EQ(*sale->balance, c.balance);
      auto own =
          s.query<models::FinancialInstrument>().where("related_sale_uuid = :s", {{"s", sale_uuid}}).all();
      // This must stop the case on a mismatch, since the first element is read next. With no
      // instrument expected, the list has to be empty.
      ASSERT_EQ(own.size(), c.instrument.empty() ? 0u : 1u);
      if (!own.empty()) {
        EXPECT_EQ(own[0]->type, c.instrument);
      }
      if (c.customer) {
        // Credit the shop owes the customer is stored as a negative balance: 50 kept gives -50.
        // Where change was given, the expected -0.0 compares equal to 0.
        EXPECT_EQ(s.get<models::Customer>(orm::Value(customer))->current_credit_balance, -c.store_credit);
      }
    }
    // This request has no Referer, so it counts as the first print and shows the 50, and the
    // tender where change was given.
    auto receipt = client().get("/pos/print_receipt/" + sale_uuid);
    ASSERT_EQ(receipt.status, 200);
    EXPECT_NE(receipt.body.find(c.receipt_line), std::string::npos);
    EXPECT_NE(receipt.body.find("₦50.00"), std::string::npos);
    if (c.change > 0) {
      EXPECT_NE(receipt.body.find("Tendered"), std::string::npos);
      EXPECT_NE(receipt.body.find("₦150.00"), std::string::npos);
      // A reprint shows what the sale kept, without the tender of the day.
      web::RequestOptions from_sales;
      // Coming from the sales page is what makes the same address a reprint. Since the sale kept
      // 100, neither the 150 tendered nor the 50 of change may appear on it.
      from_sales.headers.set("Referer", "http://localhost/sales/");
      auto reprint = client().get("/pos/print_receipt/" + sale_uuid, from_sales);
      EXPECT_EQ(reprint.body.find("Tendered"), std::string::npos);
      EXPECT_EQ(reprint.body.find("₦50.00"), std::string::npos);
      EXPECT_NE(reprint.body.find("₦100.00"), std::string::npos);
    }
  }
}

// Money a kobo or less either side of the total, where floating point alone would say more: 100 less
// 99.99 is 0.0100000000000051 unrounded. What the sale keeps is read back from its rows, every money
// figure of them to no more than six decimals, and its receipt says what the rule made of it.
TEST_F(Checkout, AKoboEitherSideOfTheTotalIsWorkedOutToTheKobo) {
  // A total of 100.
  struct Case {
    const char* name;
    std::string mode = "Cash";
    bool customer = false;
    // The amount is text, sent just as typed. Parsing the same text again gives the number the
    // stored amount must equal.
    std::string paid;
    double balance;               // the sale's, stored
    std::string instrument = "";  // the sale's own, empty for none
    double entries = 0;           // the sum of its instrument's ledger entries
  };
  // A kobo short is accepted even from a walk-in, who is refused when more is owed, and it leaves
  // no instrument behind. On the other side half a kobo is ignored, while a full kobo becomes a
  // credit of 0.01.
  const Case cases[] = {
      {.name = "walk-in cash a kobo short", .paid = "99.99", .balance = 0.01},
      {.name = "walk-in card a kobo short", .mode = "ATM Card", .paid = "99.99", .balance = 0.01},
      {.name = "customer a kobo short", .customer = true, .paid = "99.99", .balance = 0.01},
      {.name = "half a kobo short", .paid = "99.995", .balance = 0.005},
      {.name = "customer half a kobo over", .customer = true, .paid = "100.005", .balance = -0.005},
      {.name = "customer a kobo over",
       .customer = true,
       .paid = "100.01",
       .balance = -0.01,
       .instrument = "Debt",
       .entries = 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string product = add_product({.name = "Item", .price = 100, .cost = 1, .stock = 1});
    client().post("/pos/new_cart");
    ASSERT_EQ(add(product).json()["success"], true);
    web::MultiDict form = {{"payment_mode", c.mode}, {"amount_paid", c.paid}};
    std::string customer;
    if (c.customer) form.add("customer_uuid", customer = add_customer(true, 0));
    auto r = checkout(form);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["change"], 0.0);
    const std::string sale_uuid = r.json()["sale_uuid"];

    orm::Session s = db();
    auto sale = s.get<models::Sale>(orm::Value(sale_uuid));
    EXPECT_EQ(*sale->total, 100.0);
    EXPECT_EQ(*sale->amount_paid, std::stod(c.paid));
    // The comparison is exact, with no tolerance: the unrounded 0.0100000000000051 is not 0.01 and
    // would fail here.
    EXPECT_EQ(*sale->balance, c.balance);
    auto own = s.query<models::FinancialInstrument>().where("related_sale_uuid = :s", {{"s", sale_uuid}}).all();
    ASSERT_EQ(own.size(), c.instrument.empty() ? 0u : 1u);
    // The money figures read back from the rows are collected here and checked together for
    // leftover decimals below.
    std::vector<double> figures = {*sale->balance, *sale->amount_paid};
    if (!own.empty()) {
      EXPECT_EQ(own[0]->type, c.instrument);
      EXPECT_EQ(*own[0]->outstanding_balance, c.entries);
      EXPECT_EQ(*own[0]->amount, c.entries);
      const auto entries = s.query<models::InstrumentLedgerEntry>()
                               .where("instrument_uuid = :i", {{"i", own[0]->uuid}})
                               .all();
      // The credit is recorded by a single ledger entry, so the sum in the table is also the
      // amount of that entry.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(*entries[0]->amount, c.entries);
      figures.insert(figures.end(), {*own[0]->outstanding_balance, *own[0]->amount, *entries[0]->amount});
    }
    // The customer's balance must be added last, because the next check reads it as the last
    // figure in the list.
    if (c.customer) figures.push_back(s.get<models::Customer>(orm::Value(customer))->current_credit_balance);
    if (c.customer && own.empty()) EXPECT_EQ(figures.back(), 0.0) << "the customer owes nothing, nor is owed";
    // Rounding to six decimals must change nothing. 0.01 becomes 10000 and back to 0.01, whereas
    // 0.0100000000000051 comes back as 0.01 and so differs from itself.
    for (double figure : figures) EXPECT_EQ(figure, std::round(figure * 1e6) / 1e6) << figure;

    const std::string receipt = client().get("/pos/print_receipt/" + sale_uuid).body;
    // Even the sales that are short by a kobo or less must not print a debt. The next line ties
    // the credit wording to the one case that has an instrument, in both directions.
    EXPECT_EQ(receipt.find("Balance owed"), std::string::npos);
    EXPECT_EQ(receipt.find("Kept as store credit") != std::string::npos, c.instrument == "Debt");
  }
}

TEST_F(Checkout, ReceiptShowsTheStoredSale) {
  const std::string rice = add_product();
  add(rice, {{"quantity", "2"}});
  const std::string sale_uuid =
      checkout({{"payment_mode", "Bank"}, {"amount_paid", "200"}}).json()["sale_uuid"];
  auto r = client().get("/pos/print_receipt/" + sale_uuid);
  ASSERT_EQ(r.status, 200);
  // The values handed to the template are checked here as well as the page, so the types show too:
  // the total is a number, the quantity a text.
  const Json v = r.last_template().values;
  EXPECT_EQ(r.last_template().name, "pos/receipt.html");
  EXPECT_EQ(v["sale"]["uuid"], sale_uuid);
  EXPECT_EQ(v["sale"]["payment_mode"], "Bank");
  EXPECT_EQ(v["sale"]["user"]["username"], "cashier");
  EXPECT_EQ(v["total"], 200.0);
  ASSERT_EQ(v["items"].size(), 1u);
  EXPECT_EQ(v["items"][0]["product"]["name"], "Rice");
  EXPECT_EQ(v["items"][0]["quantity"], "2.000") << "fixed-point quantities keep their three decimals";
  EXPECT_TRUE(v["customer"].is_null());
  EXPECT_EQ(v["is_reprint"], false);
  EXPECT_NE(r.body.find("₦200.00"), std::string::npos);

  web::RequestOptions from_sales;
  // The sale is the same; the Referer alone turns the reprint flag on.
  from_sales.headers.set("Referer", "http://localhost/sales/");
  EXPECT_EQ(client().get("/pos/print_receipt/" + sale_uuid, from_sales).last_template().values["is_reprint"],
            true);

  {
    orm::Session s = db();
    // Both the lines and the sale are marked deleted. The receipt must still open, with no lines,
    // and its total of 200 then cannot be a sum of the lines shown.
    for (auto& item : s.query<models::SaleItem>().all()) item->deleted = true;
    s.get<models::Sale>(orm::Value(sale_uuid))->deleted = true;
    s.commit();
  }
  const Json deleted = client().get("/pos/print_receipt/" + sale_uuid).last_template().values;
  EXPECT_TRUE(deleted["items"].empty());
  EXPECT_EQ(deleted["total"], 200.0);

  // An identity with no sale leads back to the till's page instead of printing an empty slip.
  auto missing = client().get("/pos/print_receipt/nothing");
  EXPECT_EQ(missing.location(), "/pos/");
}

// The slip heads with the shop that made the sale, never with the set-up placeholders, and prints
// what its lines say: a discount only when there is one, a unit only when it is not the base one.
TEST_F(Checkout, ReceiptNamesTheShopAndPrintsItsLinesPlainly) {
  struct Case {
    const char* name;
    Json settings;      // fields written on the till's settings row
    std::string store;  // the store's own name
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // "Tel:" is in the list because the label has to go when there is no number to print. The case
  // with the shop's own phone writes its own list, as there the label must appear.
  const std::vector<std::string> placeholders = {"My Business", "123 Main", "+234 800 000 0000",
                                                 "logo-placeholder", "Tel:"};
  const std::vector<Case> cases = {
      {"set-up defaults give way to the store and its branch",
       Json::object(),
       "Corner Shop",
       {"<strong data-testid=\"receipt-shop\">Corner Shop</strong>", "data-testid=\"receipt-branch\">Main<"},
       placeholders},
      {"the shop's own details are printed",
       {{"business_name", "Ada Mart"},
        {"business_address", "4 Broad St, Ikeja"},
        {"business_phone", "0801 234 5678"}},
       "Corner Shop",
       {"receipt-shop\">Ada Mart<", "4 Broad St, Ikeja", "Tel: 0801 234 5678", ">Main<"},
       {"My Business", "123 Main", "+234 800", "logo-placeholder", "Corner Shop"}},
      {"a blank name falls back to the store, blank contact lines are left out",
       {{"business_name", "  "}, {"business_address", ""}, {"business_phone", ""}, {"logo_url", ""}},
       "Corner Shop",
       {"receipt-shop\">Corner Shop<"},
       placeholders},
      {"a shop named nowhere gets a neutral line",
       Json::object(),
       "",
       {"receipt-shop\">Sales receipt<"},
       placeholders},
  };
  // Each case sells 2 + 1 + 1.5 x 2 = 6 pieces, so the four cases take 24 of the 100.
  const std::string rice = add_product({.stock = 100});
  const std::string bag = add_bulk(rice, "Bag", 2, 190);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      orm::Session s = db();
      s.get<models::Store>(orm::Value(STORE))->name = c.store;
      auto row = models::Settings::get_settings(s);
      // The settings row is shared by the cases, so each starts again from the defaults. Otherwise
      // "Ada Mart" would carry over into the cases after it.
      row->business_name = models::kDefaultBusinessName;
      row->business_address = models::kDefaultBusinessAddress;
      row->business_phone = models::kDefaultBusinessPhone;
      row->logo_url = models::kDefaultLogoUrl;
      // A field missing from the case keeps its default, while one given as blank overwrites it.
      // The two are different inputs, and neither may put a placeholder on the slip.
      for (const auto& [field, value] : c.settings.items()) {
        if (field == "business_name") row->business_name = value.get<std::string>();
        if (field == "business_address") row->business_address = value.get<std::string>();
        if (field == "business_phone") row->business_phone = value.get<std::string>();
        if (field == "logo_url") row->logo_url = value.get<std::string>();
      }
      s.commit();
    }
    // The three lines come to 200 + 90 + 285 = 575, so the 1000 paid covers the sale. They are a
    // plain line, one with a discount, and one in a unit other than the base one.
    add(rice, {{"quantity", "2"}});
    add(rice, {{"quantity", "1"}, {"discount", "10"}});
    add(rice, {{"unit_selection", bag}, {"quantity", "1.5"}});
    const std::string sale_uuid =
        checkout({{"payment_mode", "Cash"}, {"amount_paid", "1000"}}).json()["sale_uuid"];
    auto r = client().get("/pos/print_receipt/" + sale_uuid);
    ASSERT_EQ(r.status, 200);
    for (const auto& text : c.shown) EXPECT_NE(r.body.find(text), std::string::npos) << text;
    for (const auto& text : c.absent) EXPECT_EQ(r.body.find(text), std::string::npos) << text;
    // The spacing and the closing tag are part of the text searched for, so a unit or a "(-0%)"
    // printed on this line would break the match.
    EXPECT_NE(r.body.find("&nbsp; 2 x ₦100.00</td>"), std::string::npos) << "no unit or discount said";
    EXPECT_NE(r.body.find("&nbsp; 1 x ₦100.00 (-10%)</td>"), std::string::npos);
    EXPECT_NE(r.body.find("&nbsp; 1.5 Bag x ₦190.00</td>"), std::string::npos);
    EXPECT_EQ(r.body.find("(-0"), std::string::npos);
    // Money prints with two decimals, so ".000" could only come from a quantity printed with its
    // three stored decimals, such as "2.000".
    EXPECT_EQ(r.body.find(".000"), std::string::npos);
  }
}

// A time as the pages show it ("27 Dec 2026 07:48") right after `label` in `body`.
std::optional<tz::LocalTime> shown_time_after(const std::string& body, const std::string& label) {
  // The pattern is anchored at the start, so the time must follow the label directly. A later time
  // elsewhere on the slip is not picked up by mistake; the result is then empty, as it is when the
  // label is missing.
  static const std::regex shown(
      R"(^(\d{1,2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) (\d{2}):(\d{2}))");
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto at = body.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::smatch m;
  // Twenty characters are enough for the longest form, "27 Dec 2026 07:48", which has 17.
  const std::string rest = body.substr(at + label.size(), 20);
  if (!std::regex_search(rest, m, shown)) return std::nullopt;
  // Each name takes three letters, so its position gives the month: "Mar" is at 6, and 6 / 3 + 1 =
  // 3. The pattern has already limited the text to these twelve names.
  const auto month = static_cast<unsigned>(months.find(m[2].str()) / 3 + 1);
  const date::year_month_day ymd{date::year{std::stoi(m[3])}, date::month{month},
                                 date::day{static_cast<unsigned>(std::stoi(m[1]))}};
  return tz::LocalTime{date::local_days{ymd}.time_since_epoch()} + std::chrono::hours(std::stoi(m[4])) +
         std::chrono::minutes(std::stoi(m[5]));
}

// "Printed" and the sale's "Date" read one clock, the shop's: UTC moved by APP_TIMEZONE_OFFSET.
TEST_F(Checkout, ReceiptPrintedAndDateReadTheShopsClock) {
  // The offsets are in seconds: none, one hour ahead, five hours behind, and five and a half
  // ahead, so that a sign error or rounding to whole hours shows up.
  for (const long long offset : {0LL, 3600LL, -5LL * 3600, 5LL * 3600 + 1800}) {
    SCOPED_TRACE(offset);
    app().settings().set("APP_TIMEZONE_OFFSET", offset);
    add(add_product());
    const std::string sale_uuid =
        checkout({{"payment_mode", "Cash"}, {"amount_paid", "100"}}).json()["sale_uuid"];
    // This is read before the receipt is requested, so the printed time may be slightly later but
    // not earlier.
    const auto before = tz::utc_now();
    const std::string body = client().get("/pos/print_receipt/" + sale_uuid).body;
    const auto read = [&body](const std::string& label) { return shown_time_after(body, label); };
    const auto date = read("Date: ");
    const auto printed = read("Printed ");
    // Both times must have been found before they are read below; if not, the slip itself is
    // shown.
    ASSERT_TRUE(date && printed) << body;
    const tz::LocalTime shop_now{(before + std::chrono::seconds(offset)).time_since_epoch()};
    // The sale was made a moment ago, so both times should match. The minute allowed covers a
    // change of minute between the two, while reading one of them from another clock would put
    // them an hour or more apart for the offsets other than 0.
    EXPECT_LE(std::chrono::abs(*printed - *date), std::chrono::minutes(1));
    // The slip shows whole minutes, so the expected time is cut down to the minute before
    // comparing.
    EXPECT_LE(std::chrono::abs(*printed - std::chrono::floor<std::chrono::minutes>(shop_now)),
              std::chrono::minutes(1));
  }
}

// A typed sale date is a reading of the shop's clock (UTC plus APP_TIMEZONE_OFFSET): whether it lies in
// the future does not depend on the zone the computer itself is set to.
TEST_F(Checkout, ATypedSaleDateIsJudgedOnTheShopsClockWhateverTheComputersZone) {
  const char* old_zone = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved = old_zone ? std::optional<std::string>(old_zone) : std::nullopt;
  app().settings().set("APP_TIMEZONE_OFFSET", 3600);
  // This builds what a cashier would type, the shop's time moved by the given minutes. The first
  // 16 characters keep "2024-05-01T10:30" and drop the seconds. The hour added here must match the
  // 3600 set above.
  const auto typed = [](std::chrono::minutes from_shop_now) {
    const tz::LocalTime shop_now{(tz::utc_now() + std::chrono::hours(1) + from_shop_now).time_since_epoch()};
    return tz::format_iso(std::chrono::floor<std::chrono::minutes>(shop_now), std::nullopt).substr(0, 16);
  };
  // On a New York clock, two minutes before the shop's now would lie hours ahead and be refused;
  // on a Tokyo clock, 30 minutes after it would be long past and accepted. The expected statuses
  // are the opposite, so each catches a check made in the computer's zone.
  const struct {
    const char* zone;  // behind the shop by six hours, and ahead of it by eight
    std::chrono::minutes from_shop_now;
    int status;
  } cases[] = {{"America/New_York", std::chrono::minutes(-60), 200},
               {"America/New_York", std::chrono::minutes(-2), 200},
               {"Asia/Tokyo", std::chrono::minutes(-2), 200},
               {"Asia/Tokyo", std::chrono::minutes(30), 400},
               {"America/New_York", std::chrono::minutes(30), 400}};
  // The refused dates must stay last. A refusal leaves its line in the cart, so a sale after one
  // would hold two lines, and 100 would no longer pay for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.from_shop_now.count()));
    ::setenv("TZ", c.zone, 1);
    add(add_product());
    auto r =
        checkout({{"payment_mode", "Cash"}, {"amount_paid", "100"}, {"sale_date", typed(c.from_shop_now)}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json()["message"], "Sale date cannot be in the future.");
    }
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow. A variable
  // that was not set is removed again, which is not the same as setting it to blank.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace kov::pos_testing
