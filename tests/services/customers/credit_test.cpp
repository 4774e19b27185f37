// Store credit and payments on credit sales as operations: what they settle and create, their refusals
// in order and writing nothing, and the write lock given back whatever the outcome.
#include "services/customers/credit.h"

#include "models/money_ledger.h"
#include "services/customers/customer_operations.h"

namespace kov::testing {
namespace {

namespace customers = services::customers;
using services::RefusalKind;
using StoreCredit = CustomerOperations;
using SalePayments = CustomerOperations;

// Builds the request from the customer's uuid but with kStore as the store, whatever store the
// customer is in, so a customer made elsewhere gives a mismatched request. The amount stays
// optional text: std::nullopt and "" are separate inputs. The default notes are not blank, so a
// case gets past the notes check unless it passes its own.
customers::CreditAdjustment adjustment(const models::Customer& c, std::optional<std::string> amount,
                                       std::string notes = "goodwill") {
  return {.customer_uuid = c.uuid,
          .store = std::string(kStore),
          .amount = std::move(amount),
          .notes = std::move(notes),
          .user_uuid = std::string(kActorUser),
          .username = "ada.manager"};
}

TEST_F(StoreCredit, RefusalsComeInOrderAndWriteNothing) {
  auto ada = customer();
  // The row the refusals must leave alone: one instrument with 50 outstanding, counted and read
  // again after the loop.
  auto owed = instrument(*ada, "Receivable", 50);
  // adjustment() sends kStore, so this customer's own store never matches the request.
  auto far = customer({.store = std::string(kOtherStore)});
  // Several rows break more than one rule at once, which is what proves the order. The first has
  // the wrong store and no amount, and must be not_found; the rows with "" as notes would also
  // fail the notes check, but the amount's message must win. "-0.0" parses to a negative zero,
  // which still has to count as zero, and "1e999" is beyond the range of a double.
  struct Case {
    const char* what;
    customers::CreditAdjustment input;
    RefusalKind kind;
    const char* message;
  } cases[] = {
      {"another store's customer, whatever the amount", adjustment(*far, std::nullopt),
       RefusalKind::not_found, "Customer not found"},
      {"no amount", adjustment(*ada, std::nullopt, ""), RefusalKind::invalid, "Amount is required."},
      {"an empty amount", adjustment(*ada, "", ""), RefusalKind::invalid, "Amount is required."},
      {"letters", adjustment(*ada, "ten", ""), RefusalKind::invalid, "Invalid amount format."},
      {"infinity", adjustment(*ada, "inf"), RefusalKind::invalid, "Invalid amount format."},
      {"too large to hold", adjustment(*ada, "1e999"), RefusalKind::invalid, "Invalid amount format."},
      {"zero", adjustment(*ada, "-0.0", ""), RefusalKind::invalid, "Amount cannot be zero."},
      {"blank notes", adjustment(*ada, "25", "   "), RefusalKind::invalid,
       "Notes are required for manual adjustments."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto adjusted = customers::adjust_store_credit(session(), c.input);
    ASSERT_FALSE(adjusted);
    EXPECT_EQ(adjusted.refusal().kind, c.kind);
    EXPECT_EQ(adjusted.refusal().message, c.message);
    // Checked inside the loop because the cases share one session: a transaction left open by one
    // refusal would carry over into the next case.
    EXPECT_FALSE(session().in_transaction());
  }
  EXPECT_EQ(count<models::FinancialInstrument>(), 1);
  EXPECT_EQ(fresh<models::FinancialInstrument>(owed->uuid)->outstanding_balance, 50.0);
}

// Each case opens a customer's instruments, adjusts once, then checks the reported balance, the
// stored balance, each open instrument and whatever was created. A positive amount works against
// Receivable rows and a negative one against Debt rows; what is left over becomes one new
// instrument of the other type.
TEST_F(StoreCredit, SettlesTheOppositeKindOldestFirstAndCountsTheBalanceAgain) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, double>> open;  // oldest first
    std::string amount;
    std::vector<std::pair<std::string, double>> after;  // status and outstanding of each open one
    // Empty when the open instruments absorb the whole amount. With 150 against 100 and 200, the
    // first is settled, the remaining 50 brings the second to 150, and nothing is created.
    std::optional<std::pair<std::string, double>> created;
    // Outstanding receivables less outstanding store credit, so below zero the store owes the
    // customer. 130 against 100 owed leaves a Debt of 30 and a balance of -30. A charge of 50 uses
    // up the 30 of credit and adds a Receivable of 20 to the 10 already open, giving 30.
    double balance;
  } cases[] = {
      {"credit pays off the older receivable first",
       {{"Receivable", 100}, {"Receivable", 200}},
       "150",
       {{"Settled", 0}, {"Outstanding", 150}},
       std::nullopt,
       150},
      {"credit beyond what is owed becomes store credit",
       {{"Receivable", 100}},
       "130",
       {{"Settled", 0}},
       std::pair<std::string, double>{"Debt", 30},
       -30},
      {"a charge uses up store credit first",
       {{"Debt", 30}, {"Receivable", 10}},
       "-50",
       {{"Settled", 0}, {"Outstanding", 10}},
       std::pair<std::string, double>{"Receivable", 20},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new customer for each case, so instruments left by earlier cases do not enter this
    // balance.
    auto who = customer({.name = "Ngozi"});
    who->current_credit_balance = 999;  // a stale figure: the adjustment must not start from it
    session().commit();
    std::vector<std::string> open;
    // Made in the order listed, so open[i] lines up with after[i] in the checks below.
    for (const auto& [type, outstanding] : c.open) open.push_back(instrument(*who, type, outstanding)->uuid);
    const auto adjusted = customers::adjust_store_credit(session(), adjustment(*who, c.amount));
    ASSERT_TRUE(adjusted) << adjusted.refusal().message;
    EXPECT_FALSE(session().in_transaction());
    EXPECT_DOUBLE_EQ(adjusted->new_balance, c.balance);
    EXPECT_DOUBLE_EQ(fresh<models::Customer>(who->uuid)->current_credit_balance, c.balance);
    for (std::size_t i = 0; i < open.size(); ++i) {
      auto fi = fresh<models::FinancialInstrument>(open[i]);
      EXPECT_EQ(fi->status, c.after[i].first) << i;
      // A missing balance reads as -1, so it cannot pass for the 0 of a settled instrument.
      EXPECT_DOUBLE_EQ(fi->outstanding_balance.value_or(-1), c.after[i].second) << i;
    }
    // Ordered by rowid so that an instrument made by the adjustment comes after those opened above
    // and is the one back() returns.
    auto made = session()
                    .query<models::FinancialInstrument>()
                    .filter_by("customer_uuid", orm::Value(who->uuid))
                    .order_by("rowid")
                    .all();
    // The size also catches an instrument created where the case expects none. It is an ASSERT
    // because the lines below rely on back() being the new row.
    ASSERT_EQ(made.size(), open.size() + (c.created ? 1 : 0));
    if (!c.created) continue;
    EXPECT_EQ(made.back()->type, c.created->first);
    EXPECT_DOUBLE_EQ(made.back()->outstanding_balance.value_or(0), c.created->second);
    EXPECT_EQ(made.back()->recorded_by_user_uuid, kActorUser);
    // rfind with position 0 matches only at the start of the text, so this is a prefix check; what
    // follows "on " is left out of the comparison.
    EXPECT_EQ(
        made.back()->notes.value_or("").rfind("[Manual Adjustment] goodwill (Adjusted by ada.manager on ", 0),
        0u);
  }
}

// The caller's session already reads an older state when another till writes: the adjustment must
// settle what is open now, not what that older state held.
TEST_F(StoreCredit, SettlesWhatAnotherTillOpenedAfterTheCallerBeganReading) {
  auto ada = customer();
  EXPECT_EQ(count<models::FinancialInstrument>(), 0);
  session().query<models::FinancialInstrument>().count();  // the caller's read begins here
  // The test depends on this: without a read already open, the session would have no older state
  // to settle from by mistake.
  ASSERT_TRUE(session().in_transaction());
  std::string owed;
  {
    // A second session commits the receivable while the first one's transaction is still open.
    auto other = open_session();
    auto f = std::make_shared<models::FinancialInstrument>();
    f->type = "Receivable";
    f->amount = f->outstanding_balance = 80.0;
    f->status = "Outstanding";
    f->customer_uuid = ada->uuid;
    f->start_date = orm::parse_date("2026-01-01");
    other->add(f);
    other->commit();
    owed = f->uuid;
  }
  // 80 against the 80 just opened comes to exactly 0. Working from the older state, the adjustment
  // would find nothing to settle and would create a Debt of 80, which the balance, the status and
  // the count below would each show.
  const auto adjusted = customers::adjust_store_credit(session(), adjustment(*ada, "80"));
  ASSERT_TRUE(adjusted) << adjusted.refusal().message;
  EXPECT_DOUBLE_EQ(adjusted->new_balance, 0.0);
  EXPECT_EQ(fresh<models::FinancialInstrument>(owed)->status, "Settled");
  EXPECT_EQ(count<models::FinancialInstrument>(), 1);  // no store credit made beside the open receivable
}

// Each instrument the adjustment reaches gets one entry of what it took, beside what its ledger held:
// an instrument with earlier events keeps them, one an older release kept without entries is opened
// first from its figure, and instruments it does not reach keep their ledgers as they were.
TEST_F(StoreCredit, WritesOneEntryPerInstrumentItReachesOnItsOwnLedger) {
  auto ada = customer();
  auto other = customer({.name = "Bola"});
  // The customer's instruments that count stand at 100, 25 (after the payment below), 60 and 70,
  // 255 together. The 150 takes 100, then 25, then 25 of the 60, so it stops before the 70.
  const auto oldest = instrument(*ada, "Receivable", 100);
  const auto paid_on = instrument(*ada, "Receivable", 40);
  const auto older_release = instrument(*ada, "Receivable", 60);
  const auto untouched = instrument(*ada, "Receivable", 70);
  const auto removed = instrument(*ada, "Receivable", 500);
  const auto bolas = instrument(*other, "Receivable", 30);
  for (const auto& fi : {oldest, paid_on, older_release, untouched, removed, bolas})
    models::money::open_ledger(session(), *fi);
  // move_to is given the balance to arrive at, not the amount to take: going from 40 to 25 writes
  // a payment entry of -15.
  models::money::move_to(session(), *paid_on, 25, models::money::kPayment, std::string("paid 15"));
  removed->deleted = true;
  session().commit();
  // Creation times one minute apart, 10:00 to 10:05, make the oldest-first order certain. The text
  // puts a 0 before the counter, so it gives valid times for at most ten instruments.
  int minute = 0;
  for (const auto& fi : {oldest, paid_on, older_release, untouched, removed, bolas})
    session().execute(
        "UPDATE financial_instrument SET created_at = :t WHERE uuid = :u",
        {{"t", "2026-01-01 10:0" + std::to_string(minute++) + ":00.000000+00:00"}, {"u", fi->uuid}});
  // As an older release left it: no entries, and nothing due that would open them at this commit.
  session().execute("DELETE FROM instrument_ledger_entry WHERE instrument_uuid = :u",
                    {{"u", older_release->uuid}});
  session().execute("DELETE FROM money_copies_due");
  session().commit();

  const auto adjusted = customers::adjust_store_credit(session(), adjustment(*ada, "150"));
  ASSERT_TRUE(adjusted) << adjusted.refusal().message;

  // One expected ledger row. The amount is signed: an opening adds, while payments and deductions
  // are negative, so an instrument's rows add up to what it has outstanding, as in 40 - 15 - 25 =
  // 0.
  struct Entry {
    std::string kind;
    double amount;
    std::string note_end;  // empty: no note looked at
  };
  struct Case {
    std::shared_ptr<models::FinancialInstrument> fi;
    std::string status;
    double outstanding;
    std::vector<Entry> entries;  // in the order written
  } cases[] = {
      {oldest,
       "Settled",
       0,
       {{"opening_other", 100, ""}, {"adjustment", -100, " -> Applied ₦100.00 deduction."}}},
      {paid_on,
       "Settled",
       0,
       {{"opening_other", 40, ""},
        {"payment", -15, "paid 15"},
        {"adjustment", -25, " -> Applied ₦25.00 deduction."}}},
      {older_release,
       "Outstanding",
       35,
       {{"opening_other", 60, ""}, {"adjustment", -25, " -> Applied ₦25.00 deduction."}}},
      {untouched, "Outstanding", 70, {{"opening_other", 70, ""}}},
      {removed, "Outstanding", 500, {{"opening_other", 500, ""}}},
      {bolas, "Outstanding", 30, {{"opening_other", 30, ""}}},
  };
  // A session opened after the adjustment, so the ledgers are read from what was committed and not
  // through the session that did the work.
  auto reader = open_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fi->uuid);
    const auto fi = fresh<models::FinancialInstrument>(c.fi->uuid);
    EXPECT_EQ(fi->status, c.status);
    EXPECT_DOUBLE_EQ(fi->outstanding_balance.value_or(-1), c.outstanding);
    EXPECT_DOUBLE_EQ(models::money::ledger_sum(*reader, c.fi->uuid), c.outstanding);
    // IS NOT 1 also keeps rows whose deleted is NULL, which <> 1 would drop. Ordering by rowid
    // gives the order of writing that the expected entries follow.
    const auto rows = reader->execute(
        "SELECT transaction_type, amount, note FROM instrument_ledger_entry WHERE instrument_uuid = :u "
        "AND deleted IS NOT 1 ORDER BY rowid",
        {{"u", c.fi->uuid}});
    // Must stop the test on a mismatch, since the loop uses the row index on c.entries.
    ASSERT_EQ(rows.size(), c.entries.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0].as_text(), c.entries[i].kind) << i;
      EXPECT_DOUBLE_EQ(rows[i][1].as_real(), c.entries[i].amount) << i;
      if (!c.entries[i].note_end.empty())
        EXPECT_TRUE(rows[i][2].as_text().ends_with(c.entries[i].note_end)) << rows[i][2].as_text();
    }
  }
  // 35 left on the partly settled instrument plus the untouched 70. The deleted 500 is not
  // counted, and the other customer's 30 stays on that customer's own balance.
  EXPECT_DOUBLE_EQ(adjusted->new_balance, 105.0);
  EXPECT_DOUBLE_EQ(fresh<models::Customer>(ada->uuid)->current_credit_balance, 105.0);
  EXPECT_DOUBLE_EQ(fresh<models::Customer>(other->uuid)->current_credit_balance, 30.0);
}

// Starts as a request that sends no number and no payment mode; each test fills in what it is
// about. Only the uuids are taken from the two models, so the request can be used with another
// session.
customers::SalePayment payment(const models::Sale& s, const models::Customer& c) {
  return {.sale_uuid = s.uuid,
          .customer_uuid = c.uuid,
          .store = std::string(kStore),
          .new_payment = {},
          .amount_paid = {},
          .payment_mode = std::nullopt,
          .username = "ada.manager"};
}

TEST_F(SalePayments, MoveTheSaleAndItsReceivableTogether) {
  auto ada = customer();
  struct Case {
    const char* what;
    // The first member says whether the field was sent and the second holds its number, if it had
    // one. {} is a field not sent, while {true, std::nullopt} is one sent without a usable number.
    customers::SentNumber new_payment, amount_paid;
    // payment is the change in what was paid, so it can be negative. new_payment adds to the 400
    // already paid (400 + 250 = 650), whereas amount_paid replaces it (300 in place of 400 is a
    // payment of -100). The balance is 1000 less the paid figure.
    double payment, paid, balance;
    std::string receivable_status;
  } cases[] = {
      {"part payment", {true, 250}, {}, 250, 650, 350, "Outstanding"},
      {"paid exactly", {true, 600}, {}, 600, 1000, 0, "Paid Off"},
      {"nothing sent keeps what was paid", {}, {}, 0, 400, 600, "Outstanding"},
      {"the older shape lowers what was paid", {}, {true, 300}, -100, 300, 700, "Outstanding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sale per case, 1000 in total with 400 paid, which is why the old balance is 600 each
    // time.
    auto s = sale(*ada, 1000, 400);
    auto p = payment(*s, *ada);
    p.new_payment = c.new_payment;
    p.amount_paid = c.amount_paid;
    const auto taken = customers::take_sale_payment(session(), p);
    ASSERT_TRUE(taken) << taken.refusal().message;
    EXPECT_FALSE(session().in_transaction());
    EXPECT_DOUBLE_EQ(taken->payment, c.payment);
    EXPECT_DOUBLE_EQ(taken->old_balance, 600);
    EXPECT_DOUBLE_EQ(taken->new_balance, c.balance);
    EXPECT_DOUBLE_EQ(taken->new_amount_paid, c.paid);
    EXPECT_TRUE(taken->has_receivable);
    auto stored = fresh<models::Sale>(s->uuid);
    EXPECT_EQ(stored->amount_paid, c.paid);
    EXPECT_EQ(stored->balance, c.balance);
    auto receivable = session()
                          .query<models::FinancialInstrument>()
                          .filter_by("related_sale_uuid", orm::Value(s->uuid))
                          .first();
    ASSERT_TRUE(receivable);
    auto kept = fresh<models::FinancialInstrument>(receivable->uuid);
    EXPECT_EQ(kept->status, c.receivable_status);
    // The note naming the user is expected only when money was taken: the cases with a payment of
    // 0 and of -100 must leave it out.
    EXPECT_EQ(kept->notes.value_or("").find("| By: ada.manager") != std::string::npos, c.payment > 0);
  }
}

// Two tills taking a payment on one sale: the second starts from what the first left, even when its
// session began reading before the first committed.
TEST_F(SalePayments, StartFromTheAmountPaidAnotherTillLeft) {
  auto ada = customer();
  auto s = sale(*ada, 1000, 400);
  const std::string sale_uuid = s->uuid;
  session().query<models::Customer>().count();  // the caller's read begins here
  // Makes sure the session's read is open before the other payment commits; otherwise the second
  // payment would have no older figure to start from.
  ASSERT_TRUE(session().in_transaction());
  {
    // The first payment, taken in a session of its own.
    auto other = open_session();
    auto first = payment(*s, *ada);
    first.new_payment = {true, 100};
    ASSERT_TRUE(customers::take_sale_payment(*other, first));
  }
  auto p = payment(*s, *ada);
  p.new_payment = {true, 100};
  const auto taken = customers::take_sale_payment(session(), p);
  ASSERT_TRUE(taken) << taken.refusal().message;
  // 400 + 100 + 100. Starting from the 400 this session first saw would give 500 and lose the
  // other till's payment.
  EXPECT_DOUBLE_EQ(taken->new_amount_paid, 600);
  EXPECT_EQ(fresh<models::Sale>(sale_uuid)->amount_paid, 600.0);
}

TEST_F(SalePayments, RefusalsComeInOrderAndWriteNothing) {
  auto ada = customer();
  auto bola = customer({.name = "Bola"});
  auto s = sale(*ada, 1000, 400);
  auto bolas = sale(*bola, 1000, 0);
  // As with store credit, the first two rows also lack a number, so their messages show that the
  // sale and its owner are checked before the amount.
  struct Case {
    const char* what;
    std::string sale_uuid;
    customers::SentNumber new_payment, amount_paid;
    RefusalKind kind;
    const char* message;
  } cases[] = {
      {"no such sale", "nothing", {true, std::nullopt}, {}, RefusalKind::not_found, "Sale not found"},
      {"another customer's sale, whatever the amount",
       bolas->uuid,
       {true, std::nullopt},
       {},
       RefusalKind::invalid,
       "Sale does not belong to this customer."},
      {"no number", s->uuid, {true, std::nullopt}, {}, RefusalKind::invalid, "Invalid payment amount."},
      {"zero", s->uuid, {true, 0.0}, {}, RefusalKind::invalid, "Payment amount must be greater than zero."},
      {"negative",
       s->uuid,
       {true, -5.0},
       {},
       RefusalKind::invalid,
       "Payment amount must be greater than zero."},
      {"older shape without a number",
       s->uuid,
       {},
       {true, std::nullopt},
       RefusalKind::invalid,
       "Invalid number format for amount paid."},
      {"older shape negative",
       s->uuid,
       {},
       {true, -1.0},
       RefusalKind::invalid,
       "Amount paid cannot be negative."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = payment(*s, *ada);
    // Replaces only the sale: the customer stays the first one, which makes the second customer's
    // sale a mismatch.
    p.sale_uuid = c.sale_uuid;
    p.new_payment = c.new_payment;
    p.amount_paid = c.amount_paid;
    // A new mode goes with each refused request, so a mode written before the checks would show up
    // as something other than "Cash" below.
    p.payment_mode = std::optional<std::string>("Bank");
    const auto taken = customers::take_sale_payment(session(), p);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.refusal().kind, c.kind);
    EXPECT_EQ(taken.refusal().message, c.message);
    EXPECT_FALSE(session().in_transaction());
    auto stored = fresh<models::Sale>(s->uuid);
    EXPECT_EQ(stored->amount_paid, 400.0);
    EXPECT_EQ(stored->payment_mode, "Cash");
  }
}

TEST_F(SalePayments, PaymentModeIsKeptEmptiedOrReplaced) {
  auto ada = customer();
  // One sale serves the three cases, so their order matters: the first must still find the
  // original "Cash", and the last empties the "Bank" stored by the second.
  auto s = sale(*ada, 1000, 400);
  struct Case {
    // Two levels of optional: the outer one empty means no mode was sent and the stored one stays;
    // the outer one set around an empty inner one means the mode was sent empty and is cleared.
    std::optional<std::optional<std::string>> sent;
    std::optional<std::string> stored;
  } cases[] = {
      {std::nullopt, "Cash"},
      {std::optional<std::string>("Bank"), "Bank"},
      {std::optional<std::string>(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = payment(*s, *ada);
    p.new_payment = {true, 10};
    p.payment_mode = c.sent;
    ASSERT_TRUE(customers::take_sale_payment(session(), p));
    EXPECT_EQ(fresh<models::Sale>(s->uuid)->payment_mode, c.stored);
  }
}

}  // namespace
}  // namespace kov::testing
