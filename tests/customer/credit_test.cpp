// Money between a customer and the store: store credit adjusted by hand (settling the opposite kind
// oldest first), payments taken on credit sales (with their receivable, overpayment debt and notes),
// and store credit given back when the sale that drew it is deleted. After each, the customer's balance
// is what the open instruments say.
#include "customer/customer_fixture.h"

namespace kov::customer_testing {
namespace {

using CreditAdjustment = CustomerTill;
using SalePayment = CustomerTill;
using SaleDeletion = CustomerTill;

// The length check comes first because the subtraction is unsigned: with a text shorter than the
// ending it would wrap to a huge position, and compare throws for a position past the end.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The search resumes one byte after the last hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Credit adjustments are sent by the owner unless a test passes another client. The tests read the
// results back through the base fixture, not from the answer alone.
class CreditTill : public CustomerTill {
 protected:
  CreditTill() : owner(client_of("owner")) {}
  // The client is borrowed and null stands for the owner. The customer's uuid goes into the path
  // as it is given, so a test can also name a customer that does not exist.
  web::TestResponse adjust(const std::string& customer, web::MultiDict fields, web::TestClient* c = nullptr) {
    return (c ? *c : *owner).post("/customer/" + customer + "/adjust_credit", script_form(std::move(fields)));
  }
  // A signed-in client, not to be confused with owner_ of the base fixture, whose uuid is compared
  // with recorded_by_user_uuid further down.
  std::unique_ptr<web::TestClient> owner;
};

using CreditRefusals = CreditTill;
using CreditSettlement = CreditTill;

// The receivable of 50 is the witness. A positive amount would be settled against it, so a refusal
// that still wrote something would show as a changed outstanding balance or as a second
// instrument.
TEST_F(CreditRefusals, CheckTheAmountBeforeTheNotesAndWriteNothing) {
  const std::string ada = new_customer();
  new_instrument(ada, {.type = "Receivable", .outstanding = 50});
  struct Case {
    // No value leaves the field out of the form, while "" sends it empty; both are answered as
    // missing. A single space counts as sent and fails as a number instead. "ten" with empty notes
    // breaks both rules and must get the amount's message, which pins the order of the checks.
    std::optional<std::string> amount;
    std::string notes;
    const char* message;
  } cases[] = {
      {std::nullopt, "why", "Amount is required."},
      {"", "why", "Amount is required."},
      {" ", "why", "Invalid amount format."},
      {"ten", "", "Invalid amount format."},
      {"inf", "why", "Invalid amount format."},
      {"-infinity", "why", "Invalid amount format."},
      {"nan", "why", "Invalid amount format."},
      {"1e999", "why", "Invalid amount format."},
      {"0", "why", "Amount cannot be zero."},
      {"-0.0", "why", "Amount cannot be zero."},
      {"25", "", "Notes are required for manual adjustments."},
      {"25", "   ", "Notes are required for manual adjustments."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount.value_or("(absent)") + " / '" + c.notes + "'");
    web::MultiDict fields = {{"notes", c.notes}};
    // Added only when present, so that the absent case really posts a form without the field.
    if (c.amount) fields.add("amount", *c.amount);
    auto r = adjust(ada, fields);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), Json({{"success", false}, {"message", c.message}}));
  }
  // An assertion that stops the test, because the next line indexes the first element.
  ASSERT_EQ(instruments_of(ada).size(), 1u);
  EXPECT_EQ(instruments_of(ada)[0]->outstanding_balance, 50.0);
}

// Two separate refusals: a user without the role gets 403 under the key "error", and a manager
// naming a customer outside the store gets 404 under "message".
TEST_F(CreditRefusals, OnlyManagersOfTheStoreMayAdjust) {
  const std::string ada = new_customer();
  web::RequestOptions o = json_request(Json::object());
  o.query = {{"amount", "100"}, {"notes", "gift"}};
  auto cashier = client().post("/customer/" + ada + "/adjust_credit", o);
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.json(), Json({{"error", "Admin access required."}}));
  auto admin = client_of("admin");
  EXPECT_EQ(adjust(ada, {{"amount", "5"}, {"notes", "ok"}}, admin.get()).status, 200);
  // A customer of another store must be answered exactly like an unknown uuid, so the answer does
  // not tell that the customer exists.
  const std::string far = new_customer({.store = "store-2"});
  for (const std::string& missing : {std::string("nobody"), far}) {
    auto refused = adjust(missing, {{"amount", "5"}, {"notes", "ok"}});
    EXPECT_EQ(refused.status, 404) << missing;
    EXPECT_EQ(refused.json(), Json({{"success", false}, {"message", "Customer not found."}}));
  }
  // The 404 alone would not prove that nothing was booked before the refusal, so the other store's
  // customer is read back as well.
  EXPECT_TRUE(instruments_of(far).empty());
}

// A positive amount works against receivables, a negative one against debts, and what is left over
// becomes a new instrument of the other sign. Each case opens its instruments, posts one
// adjustment, then compares the balance in the answer, the one stored on the customer and the sum
// of the open instruments.
TEST_F(CreditSettlement, SettlesTheOppositeKindOldestFirstAndKeepsTheRest) {
  struct Open {
    std::string type;
    double outstanding;
    bool deleted = false;
  };
  // The expected state of one opened instrument, matched to the opened ones by position; an
  // instrument the adjustment must leave alone needs an entry too, with an empty note_end.
  struct After {
    std::string status;
    double outstanding;
    std::string note_end;  // the line this adjustment appended; empty: untouched
  };
  struct Case {
    const char* name;
    std::vector<Open> open;  // oldest first
    std::string amount;
    std::vector<After> after;
    // Empty when nothing is left to book. With 100.005 against a receivable of 100 the remaining
    // 0.005 creates no debt, and the balance is 0.
    std::optional<std::pair<std::string, double>> created;  // type, amount
    std::string created_note_end;
    // Positive when the customer owes, negative when the store does. Receivables of 100 and 200
    // less 150 leave 150; with 500 instead, 300 is settled and the other 200 becomes a debt,
    // giving -200. For 0.255 against 0.005 and 40, the first takes 0.005 and the second 0.25,
    // which leaves 39.75.
    double new_balance;
  } cases[] = {
      {"part of the younger receivable stays owed",
       {{"Receivable", 100}, {"Receivable", 200}},
       "150",
       {{"Settled", 0.0, " -> Applied ₦100.00 deduction."},
        {"Outstanding", 150.0, " -> Applied ₦50.00 deduction."}},
       std::nullopt,
       "",
       150.0},
      {"more than is owed becomes store credit",
       {{"Receivable", 100}, {"Receivable", 200}},
       "500",
       {{"Settled", 0.0, " -> Applied ₦100.00 deduction."},
        {"Settled", 0.0, " -> Applied ₦200.00 deduction."}},
       std::pair<std::string, double>{"Debt", 200.0},
       " (Amount added: ₦200.00 after settling prior receivables)",
       -200.0},
      {"a charge without store credit is owed",
       {},
       "-75.5",
       {},
       std::pair<std::string, double>{"Receivable", 75.5},
       " (Amount added: ₦75.50 of manual charge)",
       75.5},
      {"a charge uses up store credit first",
       {{"Debt", 30}, {"Receivable", 10}},
       "-1234.5",
       {{"Settled", 0.0, " -> Deducted ₦30.00 of store credit."}, {"Outstanding", 10.0, ""}},
       std::pair<std::string, double>{"Receivable", 1204.5},
       " (Amount added: ₦1,204.50 of manual charge)",
       1214.5},
      {"half a cent left over is dropped",
       {{"Receivable", 100}},
       "100.005",
       {{"Settled", 0.0, " -> Applied ₦100.00 deduction."}},
       std::nullopt,
       "",
       0.0},
      {"a tiny open balance is settled and noted",
       {{"Receivable", 0.005}, {"Receivable", 40}},
       "0.255",
       {{"Settled", 0.0, " -> Applied ₦0.01 deduction."},
        {"Outstanding", 39.75, " -> Applied ₦0.25 deduction."}},
       std::nullopt,
       "",
       39.75},
      {"a deleted instrument is neither settled nor counted",
       {{"Receivable", 100, true}, {"Receivable", 20}},
       "50",
       {{"Outstanding", 100.0, ""}, {"Settled", 0.0, " -> Applied ₦20.00 deduction."}},
       std::pair<std::string, double>{"Debt", 30.0},
       " (Amount added: ₦30.00 after settling prior receivables)",
       -30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new customer for each case, so the instrument count and the balance below hold nothing
    // from the cases before it.
    const std::string customer = new_customer({.name = "Ngozi"});
    {
      orm::Session s = db();
      auto row = s.get<models::Customer>(orm::Value(customer));
      // A recognisable value: an instrument made by the adjustment is expected to carry the
      // customer's device, which is checked at the end of the loop.
      row->device_uuid = "device-of-origin";
      row->current_credit_balance = 999;  // a stale figure: the adjustment must not start from it
      s.commit();
    }
    // Uuids in the order of creation, so open[i] belongs to c.after[i].
    std::vector<std::string> open;
    // Spaces the instruments a minute apart, which makes "oldest" unambiguous. The timestamp has
    // room for one digit, so a case can open at most ten.
    int minute = 0;
    for (const Open& o : c.open)
      open.push_back(new_instrument(
          customer, {.type = o.type,
                     .outstanding = o.outstanding,
                     .created_at = "2026-01-01 10:0" + std::to_string(minute++) + ":00.000000+00:00",
                     .deleted = o.deleted}));
    // The spaces around the note are deliberate: the stored text is expected to hold "goodwill"
    // without them.
    auto r = adjust(customer, {{"amount", c.amount}, {"notes", "  goodwill  "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["success"], true);
    EXPECT_EQ(r.json()["message"], "Financial adjustment applied successfully.");
    // Compared with a tolerance, since amounts such as 39.75 come out of binary fractions like
    // 0.255 - 0.005.
    EXPECT_NEAR(r.json()["new_balance"].get<double>(), c.new_balance, 1e-9);
    EXPECT_NEAR(stored_customer(customer)->current_credit_balance, c.new_balance, 1e-9);
    EXPECT_NEAR(instruments_balance(customer), c.new_balance, 1e-9);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      auto fi = stored_instrument(open[i]);
      EXPECT_EQ(fi->status, c.after[i].status) << i;
      // A missing outstanding balance turns into -1, which no case expects, so it fails rather
      // than passing for a settled 0.
      EXPECT_NEAR(fi->outstanding_balance.value_or(-1), c.after[i].outstanding, 1e-9) << i;
      const std::string notes = fi->notes.value_or("");
      if (c.after[i].note_end.empty()) {
        EXPECT_EQ(notes, "") << i;
      } else {
        // The opened instruments start without notes, and the adjustment's line is still appended
        // with a leading line break. Only the start and the end of the text are compared, as the
        // time between them varies.
        EXPECT_TRUE(notes.rfind("\n[Manual Adjustment] goodwill (Adjusted by owner on ", 0) == 0) << notes;
        EXPECT_TRUE(ends_with(notes, ")" + c.after[i].note_end)) << notes;
      }
    }
    const auto all = instruments_of(customer);
    // The list includes deleted rows, so the count is what was opened plus the one created, also
    // in the case with a deleted receivable.
    ASSERT_EQ(all.size(), open.size() + (c.created ? 1 : 0));
    if (!c.created) continue;
    // The list is sorted by creation time and the opened instruments are dated from 10:00 on
    // 2026-01-01, so the one made by the request has to come last.
    const auto& made = all.back();
    EXPECT_EQ(made->type, c.created->first);
    EXPECT_NEAR(made->amount.value_or(0), c.created->second, 1e-9);
    EXPECT_NEAR(made->outstanding_balance.value_or(0), c.created->second, 1e-9);
    EXPECT_EQ(made->status, "Outstanding");
    EXPECT_EQ(made->lender_or_debtor_name, "Ngozi");
    EXPECT_EQ(made->store_uuid, STORE);
    EXPECT_EQ(made->device_uuid, "device-of-origin");
    EXPECT_EQ(made->recorded_by_user_uuid, owner_->uuid);
    EXPECT_EQ(made->is_system_generated, false);
    EXPECT_EQ(made->related_sale_uuid, std::nullopt);
    // Unlike a line appended to an existing instrument, the note of a new one begins without a
    // line break.
    EXPECT_TRUE(made->notes->rfind("[Manual Adjustment] goodwill (Adjusted by owner on ", 0) == 0)
        << *made->notes;
    EXPECT_TRUE(ends_with(*made->notes, c.created_note_end)) << *made->notes;
  }
}

// ---- Payments on a credit sale -----------------------------------------------------------------------

class PaymentTill : public CustomerTill {
 protected:
  // Every test starts from one credit sale of 1000 with 400 paid, so ada owes 600 and the sale has
  // a receivable for that amount. The customer must exist before the sale that names her.
  PaymentTill() : admin(client_of("admin")) {
    rice = add_product({.name = "Rice", .price = 1000, .stock = 100});
    ada = new_customer();
    sale = add_sale({.user = cashier_->uuid,
                     .lines = {{.product = rice, .unit_price = 1000}},
                     .paid = 400,
                     .customer = ada});
  }
  // Empty arguments stand for the fixture's own sale and customer. Passing another sale while
  // keeping ada is how the refusals reach a sale that is not hers.
  web::TestResponse pay(Json body, const std::string& sale_uuid = "", const std::string& customer = "") {
    return admin->post("/customer/" + (customer.empty() ? ada : customer) + "/sales/" +
                           (sale_uuid.empty() ? sale : sale_uuid) + "/update",
                       json_request(std::move(body)));
  }
  // Looks at whatever sale the member names at the moment of the call, and returns null when it
  // has no instrument of that type, so callers assert before they dereference.
  std::shared_ptr<models::FinancialInstrument> of_sale(const std::string& type) {
    for (const auto& fi : instruments(sale))
      if (fi->type == type) return fi;
    return nullptr;
  }
  std::unique_ptr<web::TestClient> admin;
  std::string rice, ada, sale;
};

using Payments = PaymentTill;

// A payment has to change four things in step: the sale's figures, its receivable, the debt for
// any excess and the customer's balance. The table covers amounts below, at and above the 600
// owed, as well as the older request shape.
TEST_F(Payments, MoveTheReceivableTheDebtAndTheBalanceTogether) {
  struct Case {
    const char* name;
    // new_payment is added to what was paid: 400 and 250 give 650. The older amount_paid is the
    // new total instead, so 300 is reported as a payment of -100. A null new_payment falls back to
    // the older shape, and an empty body keeps the 400.
    Json body;
    // The balance goes below zero on an overpayment: 1000 less 1100 is -100, while the receivable
    // stops at 0 and the 100 goes to the debt.
    double paid, balance;
    const char* message;
    std::string receivable_status;
    double receivable_outstanding;
    std::vector<std::string> receivable_lines;  // the lines appended to "Auto-generated from Sale #..."
    double debt;                                // 0: none
    bool has_receivable = true;
  } cases[] = {
      {"part payment",
       {{"new_payment", 250}},
       650,
       350,
       "Payment of ₦250.00 recorded. New balance: ₦350.00",
       "Outstanding",
       350,
       {"] Paid ₦250.00 | Balance: ₦350.00 | By: admin"},
       0},
      {"payment as text",
       {{"new_payment", "250"}},
       650,
       350,
       "Payment of ₦250.00 recorded. New balance: ₦350.00",
       "Outstanding",
       350,
       {"] Paid ₦250.00 | Balance: ₦350.00 | By: admin"},
       0},
      {"paid exactly",
       {{"new_payment", 600}},
       1000,
       0,
       "Payment of ₦600.00 recorded. New balance: ₦0.00",
       "Paid Off",
       0,
       {"] Paid ₦600.00 | Balance: ₦0.00 | By: admin", "[System] Fully Paid Off ₦0.00 on "},
       0},
      {"overpaid",
       {{"new_payment", 700}},
       1100,
       -100,
       "Payment of ₦700.00 recorded. New balance: ₦-100.00",
       "Paid Off",
       0,
       {"] Paid ₦700.00 | Balance: ₦-100.00 | By: admin", "[System] Fully Paid Off ₦0.00 on "},
       100},
      {"nothing sent: the older shape with the same amount",
       Json::object(),
       400,
       600,
       "Payment of ₦0.00 recorded. New balance: ₦600.00",
       "Outstanding",
       600,
       {},
       0},
      {"older shape lowering the amount paid",
       {{"new_payment", nullptr}, {"amount_paid", 300}},
       300,
       700,
       "Payment of ₦-100.00 recorded. New balance: ₦700.00",
       "Outstanding",
       700,
       {"[System] Removed ₦-100.00 on "},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's sale, which pay and of_sale then use, so each case starts again at
    // 400 paid and 600 owed. The customer stays the same and keeps what the earlier cases left.
    sale = add_sale({.user = cashier_->uuid,
                     .lines = {{.product = rice, .unit_price = 1000}},
                     .paid = 400,
                     .customer = ada});
    // Read after the new sale is added, so it already contains that sale's 600.
    const double balance_before = balance_of(ada);
    auto r = pay(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], c.message);
    EXPECT_DOUBLE_EQ(answer["new_balance"].get<double>(), c.balance);
    EXPECT_DOUBLE_EQ(answer["new_amount_paid"].get<double>(), c.paid);
    EXPECT_EQ(answer["financial_instrument_updated"], c.has_receivable);
    auto stored = stored_sale(sale);
    EXPECT_EQ(stored->amount_paid, c.paid);
    EXPECT_EQ(stored->balance, c.balance);
    auto receivable = of_sale("Receivable");
    ASSERT_TRUE(receivable);
    EXPECT_EQ(receivable->status, c.receivable_status);
    EXPECT_EQ(receivable->outstanding_balance, c.receivable_outstanding);
    const std::string notes = receivable->notes.value_or("");
    const std::string first = "Auto-generated from Sale #" + sale.substr(0, 8);
    ASSERT_EQ(notes.rfind(first, 0), 0u) << notes;
    std::vector<std::string> lines;
    // Cuts the text after its first line into the appended lines. The last one has no line break
    // behind it and runs to the end; next is then npos, which ends the loop.
    for (std::size_t at = notes.find('\n'); at != std::string::npos;) {
      const auto next = notes.find('\n', at + 1);
      lines.push_back(notes.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
    // The count must match before the lines are compared by position; it also proves that the case
    // with an empty body appended nothing.
    ASSERT_EQ(lines.size(), c.receivable_lines.size()) << notes;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(c.receivable_lines[i]), std::string::npos) << lines[i];
    if (c.debt > 0) {
      // The sum is written out, so a further case with a different excess would need its own text
      // here.
      EXPECT_NE(notes.find(" Added excess ₦100.00 to business debts."), std::string::npos);
      auto debt = of_sale("Debt");
      ASSERT_TRUE(debt);
      EXPECT_EQ(debt->outstanding_balance, c.debt);
      EXPECT_EQ(debt->status, "Outstanding");
      EXPECT_EQ(debt->is_system_generated, true);
      EXPECT_EQ(debt->customer_uuid, ada);
    } else {
      EXPECT_FALSE(of_sale("Debt"));
    }
    // The sale's share moves from 600 to c.balance. For the overpaid case that is -100 - 600, so
    // the customer's balance drops by the full 700 paid.
    EXPECT_DOUBLE_EQ(balance_of(ada), balance_before + c.balance - 600);
    EXPECT_NEAR(balance_of(ada), instruments_balance(ada), 1e-9);
  }
}

// The first payment brings the total to 1050, an excess of 50, and the second adds 20. The result
// must be one debt of 70, not two debts of 50 and 20.
TEST_F(Payments, ASecondOverpaymentRaisesTheSameDebt) {
  ASSERT_EQ(pay({{"new_payment", 650}}).status, 200);
  ASSERT_EQ(pay({{"new_payment", 20}}).status, 200);
  std::vector<std::shared_ptr<models::FinancialInstrument>> debts;
  for (const auto& fi : instruments(sale))
    if (fi->type == "Debt") debts.push_back(fi);
  ASSERT_EQ(debts.size(), 1u);
  EXPECT_DOUBLE_EQ(*debts[0]->outstanding_balance, 70.0);
  EXPECT_DOUBLE_EQ(balance_of(ada), -70.0);
  // One fully-paid line for each payment that left the sale paid.
  EXPECT_EQ(occurrences(of_sale("Receivable")->notes.value_or(""), "[System] Fully Paid Off"), 2);
}

// With nothing owed there is no receivable to move, so the answer reports no instrument updated
// although a debt is created for the excess.
TEST_F(Payments, AFullyPaidSaleWithoutInstrumentsTurnsAnOverpaymentIntoStoreCredit) {
  const std::string paid = add_sale({.user = cashier_->uuid,
                                     .lines = {{.product = rice, .unit_price = 1000}},
                                     .paid = 1000,
                                     .customer = ada});
  auto r = pay({{"new_payment", 50}}, paid);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["financial_instrument_updated"], false);
  const auto made = instruments(paid);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->type, "Debt");
  EXPECT_EQ(made[0]->outstanding_balance, 50.0);
  EXPECT_EQ(made[0]->notes.value_or("").rfind("Generated from Overpayment on Sale #" + paid.substr(0, 8), 0),
            0u);
  // The fixture's own sale is still open with 600 owed; the 50 of store credit is set against it.
  EXPECT_DOUBLE_EQ(balance_of(ada), 600.0 - 50.0);
}

// Leaving the key out, sending a value and sending null mean three different things: keep, replace
// and clear. The three payments of 10 stay far below the 600 owed, so the sale remains open
// throughout.
TEST_F(Payments, PaymentModeIsKeptEmptiedOrReplaced) {
  ASSERT_EQ(pay({{"new_payment", 10}}).status, 200);
  EXPECT_EQ(stored_sale(sale)->payment_mode, "Cash");
  ASSERT_EQ(pay({{"new_payment", 10}, {"payment_mode", "Bank"}}).status, 200);
  EXPECT_EQ(stored_sale(sale)->payment_mode, "Bank");
  ASSERT_EQ(pay({{"new_payment", 10}, {"payment_mode", nullptr}}).status, 200);
  EXPECT_EQ(stored_sale(sale)->payment_mode, std::nullopt);
}

TEST_F(Payments, RefusalsChangeNothing) {
  const std::string bola = new_customer({.name = "Bola"});
  const std::string bolas = add_sale({.user = cashier_->uuid,
                                      .lines = {{.product = rice, .unit_price = 1000}},
                                      .paid = 0,
                                      .customer = bola});
  // Sold without a customer, so it belongs to nobody and must be refused in the same words as a
  // sale of someone else.
  const std::string walk_in = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .paid = 100});
  struct Case {
    const char* name;
    Json body;
    // Empty means the fixture's sale, through the default in pay.
    std::string sale_uuid;
    int status;
    const char* error;
  } cases[] = {
      {"zero", {{"new_payment", 0}}, "", 400, "Payment amount must be greater than zero."},
      {"negative", {{"new_payment", -5}}, "", 400, "Payment amount must be greater than zero."},
      {"letters", {{"new_payment", "lots"}}, "", 400, "Invalid payment amount."},
      {"infinity as text", {{"new_payment", "inf"}}, "", 400, "Invalid payment amount."},
      {"not a number as text", {{"new_payment", "nan"}}, "", 400, "Invalid payment amount."},
      {"a list", {{"new_payment", Json::array({5})}}, "", 400, "Invalid payment amount."},
      {"older shape with null",
       {{"amount_paid", nullptr}},
       "",
       400,
       "Invalid number format for amount paid."},
      {"older shape negative", {{"amount_paid", -1}}, "", 400, "Amount paid cannot be negative."},
      {"another customer's sale", {{"new_payment", 5}}, bolas, 400, "Sale does not belong to this customer."},
      {"a walk-in sale", {{"new_payment", 5}}, walk_in, 400, "Sale does not belong to this customer."},
      {"no such sale", {{"new_payment", 5}}, "nothing", 404, "Sale not found"},
  };
  // Taken after the setup, so the comparison at the end covers the refused requests alone.
  const double balance = balance_of(ada);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pay(c.body, c.sale_uuid);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), Json({{"error", c.error}}));
    EXPECT_EQ(stored_sale(sale)->amount_paid, 400.0);
  }
  EXPECT_EQ(balance_of(ada), balance);
  // Compared as a whole, so even a single note line appended by a refused payment would fail.
  EXPECT_EQ(of_sale("Receivable")->notes, "Auto-generated from Sale #" + sale.substr(0, 8));
  // The body is a valid payment, so the role is the only reason left for the refusal.
  auto cashier =
      client().post("/customer/" + ada + "/sales/" + sale + "/update", json_request({{"new_payment", 5}}));
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.json(), Json({{"error", "Admin access required."}}));
  // Form text announced as JSON: it cannot be parsed, and the expected answer is a 400 with a
  // message about the body, not about the amount.
  web::RequestOptions not_json;
  not_json.body = "new_payment=5";
  not_json.content_type = "application/json";
  auto broken = admin->post("/customer/" + ada + "/sales/" + sale + "/update", not_json);
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.json()["error"], "Invalid input: the request body must be a JSON object");
}

// ---- Deleting a sale that drew store credit ----------------------------------------------------------

TEST_F(SaleDeletion, GivesBackTheStoreCreditTheSaleDrew) {
  const std::string ada = new_customer();
  // Written straight to the table, which does not move the balance stored on the customer; the
  // block below sets it to match.
  new_instrument(ada, {.type = "Debt", .outstanding = 150});
  {
    orm::Session s = db();
    s.get<models::Customer>(orm::Value(ada))->current_credit_balance = -150;
    s.commit();
  }
  const std::string product = add_product({.name = "Oil", .price = 100, .stock = 5});
  // The cart has to be there before the product is added, and the checkout then sells it.
  client().post("/pos/new_cart");
  ASSERT_EQ(add(product).json()["success"], true);
  // Nothing is paid in cash, so the price of 100 is drawn from the 150 of store credit and -50
  // remains.
  auto r = checkout({{"payment_mode", "Cash"}, {"amount_paid", "0"}, {"customer_uuid", ada}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sale_uuid = r.json()["sale_uuid"];
  EXPECT_DOUBLE_EQ(balance_of(ada), -50.0);

  auto owner = client_of("owner");
  ASSERT_EQ(owner->post("/sales/" + sale_uuid + "/delete", json_request(Json::object())).status, 200);
  EXPECT_DOUBLE_EQ(balance_of(ada), -150.0);
  EXPECT_DOUBLE_EQ(instruments_balance(ada), -150.0);
  const auto all = instruments_of(ada);
  // The credit comes back as a new debt of 100; the old one keeps its remaining 50, and together
  // they make 150 again.
  const auto& returned = all.back();
  EXPECT_EQ(returned->type, "Debt");
  EXPECT_EQ(returned->status, "Outstanding");
  EXPECT_EQ(returned->outstanding_balance, 100.0);
  // The new debt is not linked to the deleted sale; the short number in its notes is what still
  // tells where it came from.
  EXPECT_EQ(returned->related_sale_uuid, std::nullopt);
  EXPECT_NE(returned->notes.value_or("").find("returned from deleted Sale #" + sale_uuid.substr(0, 8)),
            std::string::npos);
}

}  // namespace
}  // namespace kov::customer_testing
