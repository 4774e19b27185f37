// Checkout as an operation: what a sale writes, its refusals and their kinds, store credit and the
// credit rules, the write lock two cashiers meet at the last unit, and the log checkpoint it defers.
#include "services/sales/checkout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "models/logs.h"
#include "services/sales/till_fixture.h"
#include "services/transaction.h"

namespace kov::testing {
namespace {

namespace sales = services::sales;
using services::RefusalKind;

// Adds a short way to state a checkout to the till fixture. Tests take the input that paid()
// builds, set a customer or a sale date on it where needed, and pass it to sales::checkout.
class CheckoutOperation : public TillOperationTest {
 protected:
  // The amount stays text, as the operation takes it. No customer is set, so without further
  // changes the sale is a walk-in's.
  sales::CheckoutInput paid(Json lines, const std::string& amount, const std::string& mode = "Cash") {
    sales::CheckoutInput in;
    in.payment_mode = mode;
    in.amount_paid = amount;
    in.lines = std::move(lines);
    return in;
  }
};

// The sums to follow: three pieces at 100 less 10% make 270, two bags at 190 make 380, together
// 650. The cash of 700 leaves 50 in change. In pieces the sale takes 3 + 2 × 2 = 7 from a stock of
// 10.
TEST_F(CheckoutOperation, ASaleWritesItsItemsStockMovementsAndLogTogether) {
  const std::string rice = product({.stock = 10});
  bulk(rice, "Bag", 2, 190);
  Json lines = Json::array({line(rice, 3), line(rice, 2, "Bag")});
  lines[0]["discount"] = 10;
  lines[1]["unit_price"] = 190;
  auto in = paid(lines, "700");
  in.sale_date = "2024-05-01T10:30";
  auto sold = sales::checkout(session(), actor(), in);
  ASSERT_TRUE(sold) << sold.refusal().message;
  EXPECT_EQ(sold->tendered, 700.0);
  EXPECT_EQ(sold->change, 50.0) << "a walk-in's cash above the total goes back";
  EXPECT_EQ(sold->kept_as_store_credit, 0.0);
  EXPECT_FALSE(sold->customer_name);
  ASSERT_EQ(sold->items.size(), 2u);
  EXPECT_EQ(sold->items[1]["line_total"], 380.0);

  // The rows are read through a session of its own, so the checks see what was committed and not
  // objects the selling session still holds.
  auto db = open_session();
  auto sale = db->get<models::Sale>(orm::Value(sold->sale_uuid));
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->total, 650.0);
  // The sale stores the 650 it kept, not the 700 handed over; the change appears only in the
  // receipt.
  EXPECT_EQ(sale->amount_paid, 650.0);
  EXPECT_EQ(sale->user_uuid, kActorUser);
  // The date was given without a zone or seconds and is stored unshifted as UTC.
  EXPECT_EQ(orm::format_timestamp(*sale->sale_date), "2024-05-01 10:30:00.000000+00:00");
  // Ordering by line total fixes the positions used below: the pieces at 270 come first, the bags
  // at 380 second.
  auto items =
      db->query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale->uuid}}).order_by("line_total").all();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->base_unit_quantity, 3.0);
  EXPECT_EQ(items[1]->base_unit_quantity, 4.0);
  EXPECT_EQ(items[1]->unit_cost_price, 100.0) << "the cost of a bag is that of its pieces";
  // Each line writes its own movement, even though both take from the same product.
  EXPECT_EQ(db->query<models::StockMovement>().where("reference_uuid = :s", {{"s", sale->uuid}}).count(), 2);
  EXPECT_EQ(db->get<models::Product>(orm::Value(rice))->stock, 3.0);
  // The message carries the new sale's id, so a log entry of another sale could not satisfy the
  // count.
  EXPECT_EQ(db->query<models::Log>()
                .where("message = :m", {{"m", "Sale " + sale->uuid + " completed by cashier"}})
                .count(),
            1);
}

// Each refusal says why in its own kind (the page's status follows it), writes nothing and leaves the
// database free for the next writer.
TEST_F(CheckoutOperation, RefusalsNameTheirKindWriteNothingAndReleaseTheLock) {
  const std::string rice = product();
  add_tenant_rows("store-2", "branch-2");
  const std::string theirs = product({.name = "Theirs", .store = "store-2"});
  // The arguments are credit allowed, limit, balance and store. Only the store sets this customer
  // apart, so it must be the reason for the refusal.
  const std::string their_customer = customer(true, 0, 0, "store-2");
  // The actor is part of each row because one of them needs an empty actor, while the others use
  // the signed-in cashier.
  struct Case {
    const char* name;
    sales::CheckoutInput input;
    services::Actor actor;
    RefusalKind kind;
    std::string message;
  };
  // Apart from the customer this sale would go through: one Rice, paid exactly.
  auto with_customer = [&](std::string uuid) {
    auto in = paid(Json::array({line(rice, 1)}), "100");
    in.customer_uuid = std::move(uuid);
    return in;
  };
  // Each row breaks one rule. The line without its product is the one answered as failed, with the
  // error's text behind a general prefix: an error met during checkout still comes back as a
  // refusal and does not escape as an exception.
  const Case cases[] = {
      {"nobody signed in", paid(Json::array({line(rice, 1)}), "100"), services::Actor{},
       RefusalKind::forbidden, "Not logged in"},
      {"unknown payment mode", paid(Json::array({line(rice, 1)}), "100", "Card"), actor(),
       RefusalKind::invalid, "Invalid payment mode."},
      {"unknown customer", with_customer("nobody"), actor(), RefusalKind::not_found, "Customer not found."},
      {"another store's customer", with_customer(their_customer), actor(), RefusalKind::not_found,
       "Customer not found."},
      {"another store's product", paid(Json::array({line(theirs, 1)}), "100"), actor(),
       RefusalKind::not_found, "Product not found in inventory."},
      {"empty cart", paid(Json::array(), "100"), actor(), RefusalKind::invalid, "Cart is empty."},
      {"a line without its product", paid(Json::array({Json{{"quantity", 1}}}), "100"), actor(),
       RefusalKind::failed, "An error occurred during checkout: a cart line names no product"},
      // Two lines of one product are checked together, like one line of six.
      {"one line too many", paid(Json::array({line(rice, 3), line(rice, 3)}), "600"), actor(),
       RefusalKind::invalid, "Insufficient stock for Rice. Available: 5.0, Needed: 6.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sold = sales::checkout(session(), c.actor, c.input);
    ASSERT_FALSE(sold);
    EXPECT_EQ(sold.refusal().kind, c.kind);
    EXPECT_EQ(sold.refusal().message, c.message);
    // The lock is tried after every row, not once at the end, so the trace names the refusal that
    // left it behind.
    auto other = open_session();
    services::WriteTurn{*other};  // waits out a lock left behind, and fails the test after the timeout
  }
  // Nothing was sold before the loop, so totals of zero cover all rows at once. Refusals, the
  // failed one included, leave no log entry either.
  EXPECT_EQ(stored_count<models::Sale>(), 0);
  EXPECT_EQ(stored_count<models::StockMovement>(), 0);
  EXPECT_EQ(stored_count<models::Log>(), 0);
  EXPECT_EQ(stored_stock(rice), 5.0);
}

// Store credit and the credit rules, one table over a customer with credit allowed up to 500.
TEST_F(CheckoutOperation, StoreCreditAndCreditLimit) {
  // The defaults describe a customer with credit up to 500, no instruments and a sale of 100 in
  // cash. A row names only what differs.
  struct Case {
    const char* name;
    bool allow_credit = true;
    // A limit of 0 means no limit, not that no credit is given; allow_credit decides that.
    double limit = 500;
    std::vector<std::pair<std::string, double>> instruments = {};  // type, outstanding (oldest first)
    // Negative means the shop owes the customer, held as Debt instruments; positive means the
    // customer owes the shop, held as Receivable ones.
    double balance_before = 0;
    double total = 100;
    std::string paid = "";
    std::string message = "";  // empty: stored
    std::string mode = "Cash";
    double applied = 0;
    // What the sale leaves open: total less cash less applied credit. It is negative when the
    // customer paid too much, as with 100 - 150 = -50.
    double balance = 0;
    std::vector<double> outstanding_after = {};  // of the instruments, in order
    std::string receivable_or_debt = "";         // the sale's own instrument type, empty for none
    // This is the balance before plus applied plus balance, as in -70 + 50 + 0 = -20. The
    // half-cent row is the exception: its 0.005 stays on the sale and does not reach the customer.
    double credit_balance_after = 0;
  };
  // In "oldest debt first" the open 50 takes all 20 of the first debt and 30 of the second,
  // leaving 20. For the limit, 450 + 50 = 500 still passes and 450 + 60 = 510 does not. In "store
  // credit is not counted twice" the credit brings 560 down to 530, which is over 500; adding the
  // balance of -30 once more would give 500 and let the sale through.
  const Case cases[] = {
      {.name = "paid in full", .paid = "100"},
      {.name = "half a cent short counts as paid", .allow_credit = false, .paid = "99.995", .balance = 0.005},
      {.name = "one debt settles the rest",
       .instruments = {{"Debt", 30}},
       .balance_before = -30,
       .paid = "70",
       .mode = "Cash + Credit Use",
       .applied = 30,
       .outstanding_after = {0}},
      {.name = "oldest debt first",
       .instruments = {{"Debt", 20}, {"Debt", 50}},
       .balance_before = -70,
       .paid = "50",
       .mode = "Cash + Credit Use",
       .applied = 50,
       .outstanding_after = {0, 20},
       .credit_balance_after = -20},
      {.name = "no credit used when paid",
       .instruments = {{"Debt", 30}},
       .balance_before = -30,
       .paid = "100",
       .outstanding_after = {30},
       .credit_balance_after = -30},
      {.name = "credit not enabled",
       .allow_credit = false,
       .instruments = {{"Debt", 30}},
       .balance_before = -30,
       .paid = "0",
       .message = "Credit is not enabled for customer \"Ada\". Please enable credit in customer settings or "
                  "pay in full.",
       .outstanding_after = {30}},
      {.name = "over the limit",
       .instruments = {{"Receivable", 450}},
       .balance_before = 450,
       .total = 60,
       .paid = "0",
       .message =
           "Credit limit exceeded. Customer limit: ₦500.00, Current debt: ₦450.00, New balance: ₦60.00",
       .outstanding_after = {450}},
      {.name = "up to the limit",
       .instruments = {{"Receivable", 450}},
       .balance_before = 450,
       .total = 50,
       .paid = "0",
       .balance = 50,
       .outstanding_after = {450},
       .receivable_or_debt = "Receivable",
       .credit_balance_after = 500},
      {.name = "store credit is not counted twice",
       .instruments = {{"Debt", 30}},
       .balance_before = -30,
       .total = 560,
       .paid = "0",
       .message =
           "Credit limit exceeded. Customer limit: ₦500.00, Current debt: ₦-30.00, New balance: ₦530.00",
       .outstanding_after = {30}},
      {.name = "no limit",
       .limit = 0,
       .instruments = {{"Receivable", 10000}},
       .balance_before = 10000,
       .total = 80,
       .paid = "0",
       .balance = 80,
       .outstanding_after = {10000},
       .receivable_or_debt = "Receivable",
       .credit_balance_after = 10080},
      {.name = "overpayment becomes store credit",
       .paid = "150",
       .balance = -50,
       .receivable_or_debt = "Debt",
       .credit_balance_after = -50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets its own customer and product, since all rows share one database and earlier
    // balances would otherwise carry over.
    const std::string buyer = customer(c.allow_credit, c.limit, c.balance_before);
    std::vector<std::string> instruments;
    int minute = 0;
    // Rising minutes make the listed order the order of age. The single digit after "10:0" allows
    // at most ten instruments in a row.
    for (const auto& [type, amount] : c.instruments)
      instruments.push_back(
          instrument(buyer, type, amount, "2024-01-01 10:0" + std::to_string(minute++) + ":00.000000+00:00"));
    const std::string item = product({.name = "Item", .price = c.total, .cost = 1, .stock = 1});
    // Earlier rows have stored sales, so a refusal is checked against the count just before it and
    // not against zero.
    const std::int64_t sales_before = stored_count<models::Sale>();
    auto in = paid(Json::array({line(item, 1)}), c.paid);
    in.customer_uuid = buyer;
    auto sold = sales::checkout(session(), actor(), in);
    // Opened only after the checkout, so it reads the state the checkout left.
    auto s = open_session();
    if (!c.message.empty()) {
      ASSERT_FALSE(sold);
      EXPECT_EQ(sold.refusal().kind, RefusalKind::invalid);
      EXPECT_EQ(sold.refusal().message, c.message);
      EXPECT_EQ(stored_count<models::Sale>(), sales_before);
      EXPECT_EQ(stored_stock(item), 1.0);
    } else {
      ASSERT_TRUE(sold) << sold.refusal().message;
      EXPECT_EQ(sold->customer_name, "Ada");
      auto sale = s->get<models::Sale>(orm::Value(sold->sale_uuid));
      EXPECT_EQ(sale->payment_mode, c.mode);
      EXPECT_NEAR(*sale->applied_credit, c.applied, 1e-9);
      EXPECT_NEAR(*sale->balance, c.balance, 1e-9);
      // Applied credit counts as paid: 70 in cash and 30 in credit store 100. An overpaying
      // customer's 150 is stored whole, unlike a walk-in's cash, because the extra 50 is kept as
      // store credit and not handed back.
      EXPECT_NEAR(*sale->amount_paid, std::stod(c.paid) + c.applied, 1e-9);
      auto own =
          s->query<models::FinancialInstrument>().where("related_sale_uuid = :s", {{"s", sale->uuid}}).all();
      // A sale that is settled, even with half a cent missing, must not leave an instrument of its
      // own.
      if (c.receivable_or_debt.empty()) {
        EXPECT_TRUE(own.empty());
      } else {
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0]->type, c.receivable_or_debt);
        // The outstanding amount is positive in both directions; the type alone says who owes
        // whom.
        EXPECT_NEAR(*own[0]->outstanding_balance, std::abs(c.balance), 1e-9);
      }
      EXPECT_NEAR(s->get<models::Customer>(orm::Value(buyer))->current_credit_balance, c.credit_balance_after,
                  1e-9);
    }
    // This runs for refused rows too, where the older instruments must be untouched.
    for (std::size_t i = 0; i < c.outstanding_after.size(); ++i) {
      auto f = s->get<models::FinancialInstrument>(orm::Value(instruments[i]));
      EXPECT_NEAR(*f->outstanding_balance, c.outstanding_after[i], 1e-9) << i;
      // Zero appears only in rows whose sale is stored. The check of the notes relies on that,
      // since it reads the sale's id from the receipt.
      if (c.outstanding_after[i] == 0) {
        EXPECT_EQ(f->status, "Settled");
        EXPECT_NE(f->notes->find("Remaining: ₦0.00."), std::string::npos);
        EXPECT_NE(f->notes->find("for Sale #" + sold->sale_uuid.substr(0, 8) + " on"), std::string::npos)
            << *f->notes;
      } else if (c.message.empty() && c.applied > 0) {
        // The amount is fixed to the one row that uses a debt in part, 50 - 30 = 20. Another such
        // row with a different remainder needs its own expected text.
        EXPECT_NE(f->notes->find("Remaining: ₦20.00."), std::string::npos) << *f->notes;
      }
    }
  }
}

// Two tills' checkouts of the last unit, each on its own connection: the second waits for the first and
// then reads the stock it left.
TEST_F(CheckoutOperation, TwoCashiersTakingTheLastUnitSellItOnce) {
  const std::string rice = product({.stock = 1});
  std::unique_ptr<orm::Session> sessions[] = {open_session(), open_session()};
  // Each thread fills its own slot, so the answers need no lock; they are read only after both
  // joins.
  std::optional<services::Outcome<sales::CheckoutReceipt>> answers[2];
  std::thread tills[2];
  // The index is captured by value because the loop changes it while the first thread may already
  // be running.
  for (int i = 0; i < 2; ++i)
    tills[i] = std::thread([&, i] {
      answers[i].emplace(sales::checkout(*sessions[i], actor(), paid(Json::array({line(rice, 1)}), "100")));
    });
  for (auto& t : tills) t.join();
  int sold = 0;
  // Either till may win, so the test counts the sales instead of naming the winner. The loser must
  // see 0.0 available: a stock read before its turn would still show 1.0.
  for (const auto& a : answers) {
    if (a->ok()) {
      ++sold;
    } else {
      EXPECT_EQ(a->refusal().kind, RefusalKind::invalid);
      EXPECT_EQ(a->refusal().message, "Insufficient stock for Rice. Available: 0.0, Needed: 1.0");
    }
  }
  EXPECT_EQ(sold, 1);
  EXPECT_EQ(stored_count<models::Sale>(), 1);
  EXPECT_EQ(stored_count<models::SaleItem>(), 1);
  EXPECT_EQ(stored_stock(rice), 0.0);
}

// A checkout runs the database's log checkpoint after passing the turn on instead of inside it: the
// log is still copied back into the database as it grows (so its file stops growing), and the
// connection keeps its automatic checkpoint.
TEST_F(CheckoutOperation, SalesKeepTheLogCheckpointedAndTheConnectionAsItWas) {
  // The stock far exceeds the 300 pieces sold, so no sale fails for want of it. Ten lines a sale
  // make each one write more to the log.
  const std::string rice = product({.stock = 1e6});
  Json lines = Json::array();
  for (int i = 0; i < 10; ++i) lines.push_back(line(rice, 1));
  // SQLite keeps the write-ahead log beside the database file, under the same name with "-wal"
  // added.
  const std::string log_file =
      std::string(sqlite3_db_filename(session().connection().raw(), "main")) + "-wal";
  const std::int64_t page_size = session().connection().query("PRAGMA page_size").at(0).at(0).as_integer();
  constexpr int kSales = 30;
  for (int sale = 0; sale < kSales; ++sale) {
    ASSERT_TRUE(sales::checkout(session(), actor(), paid(lines, "1000")));
    // Read after every sale, so a checkout that changed the setting for its own run and did not
    // put it back is caught at once.
    ASSERT_EQ(session().connection().query("PRAGMA wal_autocheckpoint").at(0).at(0).as_integer(), 200)
        << "after sale " << sale;
  }
  EXPECT_EQ(stored_stock(rice), 1e6 - 10 * kSales);
  // Each frame in the log is one page plus a 24-byte header; the file's own short header vanishes
  // in the integer division. A checkpointed log is normally overwritten from its start and not
  // cut, so the file size shows the most it has held.
  const auto frames = static_cast<std::int64_t>(std::filesystem::file_size(log_file)) / (page_size + 24);
  // A sale here writes about a hundred pages: unchecked, the log would hold some three thousand.
  EXPECT_LT(frames, 1000) << "the log was not checkpointed as it grew";
}

}  // namespace
}  // namespace kov::testing
