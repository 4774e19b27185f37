// Sale rules: balance, the stock of a sale's lines and its reversal, and the receivable or debt that
// follows the balance at every commit, with the customer's credit balance and the note lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ledger_support.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

// Fixture for sales and the instruments that follow them. calculate_balance() works out the
// balance and marks the sale; the next commit acts on the mark, creates or updates the receivable
// or debt, and recounts the customer's credit balance. The helpers wrap that cycle, so a test sets
// amounts, commits through sale() or pay(), and reads the instruments back.
class SaleRules : public LedgerTest {
 protected:
  // Committed at once, so that the uuid exists when sale() copies it. The name doubles as the
  // phone.
  std::shared_ptr<models::Customer> customer(const std::string& name = "Ada") {
    auto c = std::make_shared<models::Customer>();
    c->name = name;
    c->phone = name;
    session().add(c);
    session().commit();
    return c;
  }
  // A committed sale of `total` with `paid`, whose instruments the commit already brought in line.
  std::shared_ptr<models::Sale> sale(double total, double paid,
                                     const std::shared_ptr<models::Customer>& c = nullptr) {
    auto s = std::make_shared<models::Sale>();
    s->user_uuid = cashier_;
    s->total = total;
    s->amount_paid = paid;
    if (c) s->customer_uuid = c->uuid;
    session().add(s);
    // Has to come before the commit: the mark it sets is what makes the commit create the
    // instruments.
    s->calculate_balance(session());
    session().commit();
    return s;
  }
  // `paid` is the new total paid, not a further payment: pay(s, 1000) after 500 means 500 more has
  // come in.
  void pay(models::Sale& s, double paid) {
    s.amount_paid = paid;
    s.calculate_balance(session());
    session().commit();
  }
  // Returns deleted, settled and paid off instruments too, which lets tests check that an old one
  // was reused or left alone.
  std::vector<std::shared_ptr<models::FinancialInstrument>> instruments(const models::Sale& s,
                                                                        const char* type) {
    return session()
        .query<models::FinancialInstrument>()
        .where("related_sale_uuid = :s AND type = :t", {{"s", s.uuid}, {"t", type}})
        .all();
  }
  // Null when the sale has none. With several it takes the last one returned, and the query sets
  // no order, so tests that expect more than one call instruments() instead.
  std::shared_ptr<models::FinancialInstrument> receivable(const models::Sale& s) {
    auto all = instruments(s, "Receivable");
    return all.empty() ? nullptr : all.back();
  }
  std::shared_ptr<models::FinancialInstrument> debt(const models::Sale& s) {
    auto all = instruments(s, "Debt");
    return all.empty() ? nullptr : all.back();
  }
  // The note lines after the first, with their minute stamps replaced by "<t>".
  static std::vector<std::string> later_lines(const std::optional<std::string>& notes) {
    std::vector<std::string> out;
    std::string text =
        std::regex_replace(notes.value_or(""), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})"), "<t>");
    std::size_t start = text.find('\n');
    // Each pass takes the text between two line breaks. For "a\nb\nc" start is 1 and next is 3,
    // which gives "b"; then next is npos and the rest, "c", ends the loop. Empty or one-line notes
    // give no lines.
    while (start != std::string::npos) {
      const std::size_t next = text.find('\n', start + 1);
      out.push_back(text.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
      start = next;
    }
    return out;
  }
};

TEST_F(SaleRules, BalanceIsTotalLessPaid) {
  struct Case {
    std::optional<double> total, paid, before, after;
  };
  // An overpayment gives a negative balance, 100 - 150 = -50. The third case shows an old balance
  // of 7 being replaced. In the last two no payment is known, so the balance stays as it was,
  // empty or 12, and the sale is not marked.
  const std::vector<Case> cases = {
      {100.0, 40.0, std::nullopt, 60.0}, {100.0, 150.0, std::nullopt, -50.0},
      {100.0, 100.0, 7.0, 0.0},          {100.0, std::nullopt, std::nullopt, std::nullopt},
      {100.0, std::nullopt, 12.0, 12.0},
  };
  for (const auto& c : cases) {
    models::Sale s;
    s.total = c.total;
    s.amount_paid = c.paid;
    s.balance = c.before;
    s.calculate_balance(session());
    EXPECT_EQ(s.balance, c.after);
    EXPECT_EQ(s.financial_instrument_needs_update, c.paid.has_value()) << "every computed balance marks";
  }
}

TEST_F(SaleRules, LinesTakeStockOutAndCanPutItBack) {
  auto p = rice(200.0);
  auto beans = rice(10.0, "BEANS");
  beans->name = "Beans";
  session().commit();
  auto s = std::make_shared<models::Sale>();
  s->user_uuid = cashier_;
  s->total = 9100;
  s->amount_paid = 9100;
  session().add(s);
  EXPECT_TRUE(s->process_stock_movements(session()).empty()) << "no lines yet";
  EXPECT_TRUE(s->reverse_stock_movements(session()).empty());
  struct Line {
    std::shared_ptr<models::Product> product;
    std::string unit;
    double qty;
  };
  // Quantities are in the line's own unit but stock is counted in pieces. A bag holds 50, so two
  // bags take 100 and the rice falls to 200 - 100 - 3 - 1 = 96.
  for (const auto& l :
       std::vector<Line>{{p, "Bag", 2.0}, {p, "Piece", 3.0}, {p, "Piece", 1.0}, {beans, "Piece", 2.0}}) {
    auto item = std::make_shared<models::SaleItem>();
    item->product_uuid = l.product->uuid;
    item->unit_name = l.unit;
    item->quantity = l.qty;
    item->unit_price = 1;
    item->line_total = 1;
    s->sale_items.add(item);
  }
  session().flush();
  const auto out = s->process_stock_movements(session());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[0]->quantity, -100.0);
  EXPECT_EQ(*out[0]->reference_uuid, s->uuid);
  EXPECT_EQ(*out[0]->created_by, cashier_);
  EXPECT_EQ(stored_stock(p->uuid), 96.0);
  s->sale_items.at(2)->deleted = true;  // a line taken off the sale is not put back
  session().commit();

  // One line's stock-in fails; the others are still put back.
  session().execute(
      "CREATE TEMP TRIGGER beans_locked BEFORE UPDATE OF stock ON product WHEN NEW.sku = 'BEANS' "
      "BEGIN SELECT RAISE(ABORT, 'beans are locked'); END");
  LogCapture log("app");
  const auto back = s->reverse_stock_movements(session());
  // Four lines went out and two come back: the one-piece line is deleted and the beans line fails.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(*back[0]->quantity, 100.0);
  EXPECT_EQ(*back[0]->movement_type, "sale_reversal");
  EXPECT_EQ(*back[0]->reference_type, "sale_cancellation");
  EXPECT_EQ(*back[0]->reference_uuid, s->uuid);
  EXPECT_EQ(*back[1]->quantity, 3.0);
  // 96 + 100 + 3; the piece of the deleted line stays out.
  EXPECT_EQ(stored_stock(p->uuid), 199.0);
  // Still 10 - 2, as the trigger refused the update.
  EXPECT_EQ(stored_stock(beans->uuid), 8.0);
  // A line that fails is logged under its product's name and not thrown, which is why the caller
  // still gets the movements that worked.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.rfind("Error reversing stock for Beans: ", 0), 0u) << log.lines()[0].text;
  session().execute("DROP TRIGGER beans_locked");
}

TEST_F(SaleRules, NewCreditSaleGetsOneReceivable) {
  auto c = customer();
  auto s = sale(300.0, 50.0, c);
  auto r = receivable(*s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->amount, 250.0);
  EXPECT_EQ(*r->outstanding_balance, 250.0);
  EXPECT_EQ(*r->status, "Outstanding");
  EXPECT_EQ(*r->notes, "Auto-generated from Sale #" + s->uuid.substr(0, 8));
  EXPECT_EQ(*r->customer_uuid, c->uuid);
  // Empty because customer_uuid already says who owes; the name is filled in for a sale without a
  // customer.
  EXPECT_FALSE(r->lender_or_debtor_name);
  EXPECT_TRUE(*r->is_system_generated);
  EXPECT_EQ(*r->recorded_by_user_uuid, cashier_);
  // sale_date carries a time of day, which is cut off to get the start date.
  EXPECT_EQ(r->start_date, orm::Date{std::chrono::floor<std::chrono::days>(*s->sale_date)});
  EXPECT_FALSE(s->financial_instrument_needs_update) << "the commit clears the mark";
  // Rereads the customer, whose credit balance was worked out during the commit.
  session().refresh(*c);
  EXPECT_EQ(c->current_credit_balance, 250.0);
  EXPECT_TRUE(debt(*s) == nullptr);
}

TEST_F(SaleRules, WalkInSaleNamesItsDebtor) {
  auto s = sale(100.0, 20.0);
  auto r = receivable(*s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->lender_or_debtor_name, "Walk-in Sale #" + s->uuid.substr(0, 8));
  EXPECT_FALSE(r->customer_uuid);
}

// One payment and the state expected after it. Steps build on each other, so moving or removing
// one changes what the later ones should expect.
struct BalanceStep {
  double paid;  // of a total of 2000
  // receivable: outstanding, amount, status ("" = none); debt likewise
  std::string receivable_status;
  // The amount is the highest the receivable has reached, not what is still owed: it stays at 1500
  // while the outstanding part falls, and rises to 1800 when the balance passes it.
  double receivable_outstanding, receivable_amount;
  std::string debt_status;
  double debt_outstanding;
  std::vector<std::string> new_lines;  // note lines this step appends to the receivable
  // Positive when the customer owes the store, negative when the store owes the customer.
  double credit;                       // the customer's balance afterwards
};

TEST_F(SaleRules, InstrumentsFollowTheBalance) {
  const std::vector<BalanceStep> steps = {
      {500.0, "Outstanding", 1500.0, 1500.0, "", 0, {}, 1500.0},
      {1000.0,
       "Outstanding",
       1000.0,
       1500.0,
       "",
       0,
       {"[System] Removed ₦500.00 on <t>. Balance: ₦1,000.00."},
       1000.0},
      {500.0,
       "Outstanding",
       1500.0,
       1500.0,
       "",
       0,
       {"[System] Removed ₦-500.00 on <t>. Balance: ₦1,500.00."},
       1500.0},
      {505.0,
       "Outstanding",
       1495.0,
       1500.0,
       "",
       0,
       {"[System] Removed ₦5.00 on <t>. Balance: ₦1,495.00."},
       1495.0},
      {505.005, "Outstanding", 1494.995, 1500.0, "", 0, {}, 1494.995},
      {1999.99, "Paid Off", 0.0, 1500.0, "", 0, {"[System] Fully Paid Off ₦1,494.99 on <t>."}, 0.0},
      {2000.0, "Paid Off", 0.0, 1500.0, "", 0, {"[System] Fully Paid Off ₦0.00 on <t>."}, 0.0},
      {2300.0,
       "Paid Off",
       0.0,
       1500.0,
       "Outstanding",
       300.0,
       {"[System] Fully Paid Off ₦0.00 on <t>. Added excess ₦300.00 to business debts."},
       -300.0},
      {2000.005, "Paid Off", 0.0, 1500.0, "Settled", 0.0, {"[System] Fully Paid Off ₦0.00 on <t>."}, 0.0},
      {2000.02,
       "Paid Off",
       0.0,
       1500.0,
       "Outstanding",
       0.02,
       {"[System] Fully Paid Off ₦0.00 on <t>. Added excess ₦0.02 to business debts."},
       -0.02},
      {200.0,
       "Outstanding",
       1800.0,
       1800.0,
       "Settled",
       0.0,
       {"[System] Removed ₦-1,800.00 on <t>. Balance: ₦1,800.00."},
       1800.0},
  };
  // Each note line gives the old outstanding figure less the new one, so 1500 to 1000 reads 500
  // and the way back reads -500. The step from 505 to 505.005 moves the balance by half a
  // hundredth and adds no line. At 1999.99 the 0.01 still owed counts as paid off.
  auto c = customer();
  auto s = sale(2000.0, steps[0].paid, c);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << ", paid " << step.paid);
    // The first step's payment was already made by sale() above.
    if (i > 0) pay(*s, step.paid);
    auto r = receivable(*s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->status, step.receivable_status);
    // Compared with a tolerance because sums such as 2000 - 505.005 are not exact in binary.
    EXPECT_NEAR(*r->outstanding_balance, step.receivable_outstanding, 1e-9);
    EXPECT_NEAR(*r->amount, step.receivable_amount, 1e-9);
    auto d = debt(*s);
    if (step.debt_status.empty()) {
      EXPECT_TRUE(d == nullptr);
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d->status, step.debt_status);
      EXPECT_NEAR(*d->outstanding_balance, step.debt_outstanding, 1e-6);
    }
    const auto all = later_lines(r->notes);
    // Has to stop the test on a wrong count: with fewer lines than before, the iterator below
    // would run past the end.
    ASSERT_EQ(all.size(), lines + step.new_lines.size());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end()), step.new_lines);
    lines = all.size();
    session().refresh(*c);
    EXPECT_NEAR(c->current_credit_balance, step.credit, 1e-6);
  }
  // One of each after all steps: a settled debt or paid off receivable is opened again and no
  // second one is made.
  EXPECT_EQ(instruments(*s, "Receivable").size(), 1u);
  EXPECT_EQ(instruments(*s, "Debt").size(), 1u);
}

TEST_F(SaleRules, ChangeHandedBackIsNoDebt) {
  // A total of 100 paid with 150.
  struct Case {
    const char* name;
    const char* mode;
    bool customer;
    double kept, balance;  // the sale's amount paid and balance afterwards
    bool debt;
  };
  // The payment is cut down to the total only for a cash sale without a customer. With a known
  // customer or another payment mode the extra 50 stays on the sale and becomes a debt of the
  // store.
  const Case cases[] = {
      {"walk-in cash: the change went back", "Cash", false, 100, 0, false},
      {"known customer: store credit", "Cash", true, 150, -50, true},
      {"walk-in by bank: no change is given", "Bank", false, 150, -50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buyer = c.customer ? customer(c.name) : nullptr;
    auto s = std::make_shared<models::Sale>();
    s->user_uuid = cashier_;
    s->payment_mode = c.mode;
    s->total = 100.0;
    s->amount_paid = 150.0;
    if (buyer) s->customer_uuid = buyer->uuid;
    session().add(s);
    s->calculate_balance(session());
    session().commit();
    EXPECT_EQ(*s->amount_paid, c.kept);
    EXPECT_EQ(*s->balance, c.balance);
    EXPECT_EQ(debt(*s) != nullptr, c.debt);
    EXPECT_TRUE(receivable(*s) == nullptr);
  }

  // A walk-in cash sale stored with a change debt before this rule settles it at its next update.
  auto old = std::make_shared<models::Sale>();
  // No payment mode is set, so the cash rule does not apply yet and the overpaid 50 becomes a
  // debt.
  old->user_uuid = cashier_;
  old->total = 100.0;
  old->amount_paid = 150.0;
  session().add(old);
  old->calculate_balance(session());
  session().commit();
  ASSERT_TRUE(debt(*old));
  EXPECT_EQ(*debt(*old)->status, "Outstanding");
  old->payment_mode = "Cash";
  // Pays the same 150 again only to have the balance worked out under the cash rule: the payment
  // drops to 100, the balance to 0, and the open debt is settled.
  pay(*old, 150.0);
  EXPECT_EQ(*old->amount_paid, 100.0);
  EXPECT_EQ(*debt(*old)->status, "Settled");
  EXPECT_EQ(*debt(*old)->outstanding_balance, 0.0);
}

TEST_F(SaleRules, LimitsOfTheOwedAndOverpaidSides) {
  // Totals and payments whose difference is exactly the balance named.
  struct Case {
    double total, paid;
    bool receivable, debt;
  };
  // The two limits differ: owing exactly 0.01 makes no receivable, while being overpaid by exactly
  // 0.01 does make a debt. One side of each pair is 0 so that the subtraction is exact; 100.01 -
  // 100 would miss the limit by a rounding error.
  for (const auto& c : std::vector<Case>{{0.01, 0.0, false, false},
                                         {0.0, 0.01, false, true},
                                         {0.0, 0.005, false, false},
                                         {0.02, 0.0, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.total << " - " << c.paid);
    auto s = sale(c.total, c.paid);
    EXPECT_EQ(receivable(*s) != nullptr, c.receivable);
    auto d = debt(*s);
    ASSERT_EQ(d != nullptr, c.debt);
    if (d) {
      EXPECT_EQ(*d->outstanding_balance, 0.01);
      EXPECT_TRUE(std::regex_match(*d->notes,
                                   std::regex("Generated from Overpayment on Sale #" + s->uuid.substr(0, 8) +
                                              R"( \(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\))")))
          << *d->notes;
    }
  }
  // At the limits an existing receivable is paid off; the overpaid limit adds the excess sentence.
  auto s = sale(10.0, 0.0);
  // Turns a sale that owes 10 into one overpaid by 0.01, so a single commit both closes the
  // receivable and opens a debt.
  s->total = 0.0;
  pay(*s, 0.01);
  EXPECT_EQ(later_lines(receivable(*s)->notes),
            std::vector<std::string>{
                "[System] Fully Paid Off ₦10.00 on <t>. Added excess ₦0.01 to business debts."});
}

TEST_F(SaleRules, CreditBalanceCountsLiveOutstandingInstrumentsOnly) {
  auto c = customer();
  auto owes = sale(500.0, 200.0, c);  // receivable 300
  auto over = sale(100.0, 600.0, c);  // debt 500
  session().refresh(*c);
  EXPECT_DOUBLE_EQ(c->current_credit_balance, -200.0);

  // A deleted receivable or debt no longer weighs on the customer, and is never reopened: the next
  // payment gives the sale a new live one.
  struct Case {
    // The rows run in order and the second builds on the first: replacing the receivable of 300 by
    // one of 400 gives 400 - 500 = -100, and replacing the debt of 500 by one of 300 gives 400 -
    // 300 = 100.
    std::shared_ptr<models::Sale> sale;
    const char* type;
    double outstanding;  // of the instrument when it was deleted
    double paid;
    double credit_after;
  } cases[] = {{owes, "Receivable", 300.0, 100.0, 400.0 - 500.0},  // now owes 400
               {over, "Debt", 500.0, 400.0, 400.0 - 300.0}};       // now overpaid by 300
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    // Taken before pay() adds the new instrument, while the sale has just this one of the type.
    const auto deleted = instruments(*k.sale, k.type).at(0);
    deleted->deleted = true;
    session().commit();
    pay(*k.sale, k.paid);
    EXPECT_EQ(instruments(*k.sale, k.type).size(), 2u);
    session().refresh(*deleted);
    EXPECT_EQ(*deleted->outstanding_balance, k.outstanding);
    EXPECT_TRUE(*deleted->deleted);
    session().refresh(*c);
    EXPECT_DOUBLE_EQ(c->current_credit_balance, k.credit_after);
  }
}

TEST_F(SaleRules, SaleOfAVanishedCustomerStillGetsInstruments) {
  auto c = customer();
  auto s = sale(100.0, 0.0, c);
  // The customer row disappears behind the rules (as a pull of another till's purge could leave it).
  session().connection().exec("PRAGMA foreign_keys=OFF");
  // Plain SQL goes past the hooks, which would turn a removal through the session into a soft
  // delete.
  session().execute("DELETE FROM customer WHERE uuid = :u", {{"u", c->uuid}});
  session().commit();
  // Makes the session drop its object, so that the update below cannot find the customer in memory
  // although the row is gone.
  session().expunge(*c);
  pay(*s, 30.0);
  session().connection().exec("PRAGMA foreign_keys=ON");
  EXPECT_EQ(*receivable(*s)->outstanding_balance, 70.0);
}

TEST_F(SaleRules, CommitUpdatesMarkedSalesOnceAndOnlyThem) {
  auto s = sale(100.0, 0.0);
  // Several assignments before one commit: one update.
  s->amount_paid = 10;
  // No commit follows this first result. One line of 30 is expected; an update per assignment
  // would have left lines of 10 and 20.
  s->calculate_balance(session());
  s->amount_paid = 30;
  s->calculate_balance(session());
  session().commit();
  EXPECT_EQ(later_lines(receivable(*s)->notes),
            std::vector<std::string>{"[System] Removed ₦30.00 on <t>. Balance: ₦70.00."});
  EXPECT_FALSE(s->financial_instrument_needs_update);

  // A mark whose sale was flushed before the commit waits for a later commit that sees it changed.
  s->amount_paid = 50;
  s->calculate_balance(session());
  session().flush();
  session().commit();
  // The balance is already 50 here, but the flush had written the sale, so the commit no longer
  // saw it as changed and left the receivable as it was.
  EXPECT_EQ(*receivable(*s)->outstanding_balance, 70.0);
  EXPECT_TRUE(s->financial_instrument_needs_update);

  // The sync engine's commits bring their own instruments.
  auto pulled = std::make_shared<models::Sale>();
  pulled->user_uuid = cashier_;
  pulled->total = 100;
  pulled->amount_paid = 0;
  // Set directly, since a pulled sale arrives with its balance worked out.
  pulled->balance = 100;
  session().info()[models::kIsSyncOperation] = true;
  session().add(pulled);
  session().commit();
  // Ends the silence, so that the shared session does not go on treating its commits as the sync
  // engine's.
  session().info()[models::kIsSyncOperation] = false;
  EXPECT_TRUE(instruments(*pulled, "Receivable").empty());
}

TEST_F(SaleRules, FailedUpdateLeavesNothingAndFailsTheCommit) {
  auto c = customer();
  auto s = sale(100.0, 40.0, c);
  LogCapture log("app");
  // Walk-in with an empty balance that cannot be computed.
  auto broken = std::make_shared<models::Sale>();
  broken->user_uuid = cashier_;
  broken->total = 100;
  broken->customer_uuid = c->uuid;
  session().add(broken);
  // With no amount paid there is nothing to work the balance out from, so the instrument update
  // has to give up, and its exception comes out of commit().
  session().set(*broken, "balance", orm::Value());
  EXPECT_THROW(session().commit(), std::invalid_argument);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].text.rfind("Error updating instrument for sale ", 0), 0u);
  EXPECT_EQ(instruments(*s, "Receivable").size(), 1u);

  // Called directly, the failure reaches the caller and the savepoint leaves the session as before.
  s->amount_paid.reset();
  // Puts the sale in the state that failed above, with neither payment nor balance, so the direct
  // call throws as well. The receivable must still show 100 - 40 = 60.
  s->balance.reset();
  EXPECT_THROW(s->update_financial_instrument(session()), std::invalid_argument);
  EXPECT_EQ(*receivable(*s)->outstanding_balance, 60.0);
}

TEST_F(SaleRules, ReversalZeroesTheReceivable) {
  auto c = customer();
  // Paid in full, so it has no receivable: the call reports success and returns no uuid.
  auto none = sale(100.0, 100.0, c);
  EXPECT_EQ(none->reverse_financial_instrument(session(), 0.0),
            std::make_pair(true, std::optional<std::string>()));

  auto s = sale(500.0, 200.0, c);
  // Gives the customer a balance of 300 - 500 = -200 before the reversal. Taking the receivable
  // out has to leave -500, which a result cut off at zero would hide.
  sale(100.0, 600.0, c);  // the store owes this customer 500 on another sale
  // The second argument is the balance before the edit; it is kept in
  // original_balance_before_change and printed in the reversal note.
  const auto [ok, uuid] = s->reverse_financial_instrument(session(), 300.0);
  EXPECT_TRUE(ok);
  auto r = receivable(*s);
  EXPECT_EQ(uuid, r->uuid);
  EXPECT_EQ(*r->status, "Reversed");
  EXPECT_EQ(*r->outstanding_balance, 0.0);
  EXPECT_EQ(*r->original_balance_before_change, 300.0);
  EXPECT_TRUE(std::regex_match(
      *r->reversal_notes,
      std::regex(
          R"(Reversed on \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} due to sale edit \(original balance: 300\.00\))")));
  // Recounted, not clamped: the 500 the store owes survives.
  EXPECT_DOUBLE_EQ(c->current_credit_balance, -500.0);
}

TEST_F(SaleRules, RelatedInstrumentSetterLinksOnce) {
  // Fully paid, so the commit made no instrument and the one linked below is the sale's first.
  auto s = sale(100.0, 100.0);
  s->set_related_instrument(nullptr);
  EXPECT_TRUE(s->related_instrument(session()) == nullptr);
  auto fi = std::make_shared<models::FinancialInstrument>();
  fi->type = "Receivable";
  fi->amount = 1;
  fi->outstanding_balance = 1;
  fi->status = "Outstanding";
  fi->start_date = orm::Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{5}};
  s->set_related_instrument(fi);
  s->set_related_instrument(fi);
  EXPECT_EQ(s->related_instruments.size(), 1u);
  // The instrument was not added to the session itself: it is written through the sale, and the
  // flush fills in its related_sale_uuid from the link.
  session().flush();
  EXPECT_EQ(*fi->related_sale_uuid, s->uuid);
}

}  // namespace
}  // namespace kov::testing
