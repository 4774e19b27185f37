// Instrument notes and edit permission, the financial manager's services, and supplier payments with
// their debt notes and text forms.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ledger_support.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

// Fixture for the finance rules, on top of the tenant rows and the cashier from LedgerTest. It
// stores instruments directly, or lets a sale produce its own through calculate_balance, and masks
// timestamps so that note lines can be compared as whole strings.
class FinanceRules : public LedgerTest {
 protected:
  // Stores an instrument on which nothing has been paid: amount and outstanding balance are the
  // same figure. The system flag and the sale link are separate arguments because the edit rules
  // depend on the combination of both.
  std::shared_ptr<models::FinancialInstrument> instrument(
      const std::string& type, double outstanding, bool system = false,
      std::optional<std::string> sale_uuid = std::nullopt) {
    auto fi = std::make_shared<models::FinancialInstrument>();
    fi->type = type;
    fi->amount = outstanding;
    fi->outstanding_balance = outstanding;
    fi->status = "Outstanding";
    fi->start_date = orm::Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{5}};
    fi->is_system_generated = system;
    fi->related_sale_uuid = std::move(sale_uuid);
    session().add(fi);
    session().commit();
    return fi;
  }
  // Stores a sale and has it work out its balance. That step also gives the sale its receivable or
  // debt, which CustomerSummaryCountsLiveOutstandingRows relies on, so setting the balance by hand
  // would not do. The sale joins the session before the calculation, which takes that session.
  std::shared_ptr<models::Sale> stored_sale(double total, double paid,
                                            const std::optional<std::string>& customer) {
    auto s = std::make_shared<models::Sale>();
    s->user_uuid = cashier_;
    s->total = total;
    s->amount_paid = paid;
    s->customer_uuid = customer;
    session().add(s);
    s->calculate_balance(session());
    session().commit();
    return s;
  }
  // A note line with its local date replaced by "<d>".
  static std::string undated(const std::string& text) {
    // Matches stamps such as 05/Mar/2025 14:30. Text without one passes through unchanged, so a
    // wrongly formatted stamp makes the comparison fail.
    return std::regex_replace(text, std::regex(R"(\d{2}/[A-Z][a-z]{2}/\d{4} \d{2}:\d{2})"), "<d>");
  }
};

TEST_F(FinanceRules, PaymentNotes) {
  struct Case {
    double paid, new_balance;
    double outstanding;
    std::string status;
    std::string line;
  };
  // The rows sit around the limit of one kobo: 0.01 or less is "Paid Off", 0.02 is still
  // "Outstanding". A balance of -12.5 is stored as 0 but printed as ₦-12.50, so the note keeps the
  // figure the caller passed. The last row checks thousands separators and rounding to two
  // decimals.
  const std::vector<Case> cases = {
      {1500.0, 3500.0, 3500.0, "Outstanding",
       "[Payment on <d>] Paid ₦1,500.00 | Balance: ₦3,500.00 | By: System"},
      {500.0, 0.005, 0.005, "Paid Off", "[Payment on <d>] Paid ₦500.00 | Balance: ₦0.01 | By: System"},
      // Balances worked out by the caller as a difference, with its floating-point noise: a kobo (100 less
      // 99.99 is 0.0100000000000051) pays it off, half a kobo is kept as half a kobo.
      {49.99, 100.0 - 99.99, 0.01, "Paid Off", "[Payment on <d>] Paid ₦49.99 | Balance: ₦0.01 | By: System"},
      {500.0, 100.0 - 99.995, 0.005, "Paid Off", "[Payment on <d>] Paid ₦500.00 | Balance: ₦0.01 | By: System"},
      {500.0, -12.5, 0.0, "Paid Off", "[Payment on <d>] Paid ₦500.00 | Balance: ₦-12.50 | By: System"},
      {500.0, 0.02, 0.02, "Outstanding", "[Payment on <d>] Paid ₦500.00 | Balance: ₦0.02 | By: System"},
      {1234567.891, 0.0, 0.0, "Paid Off",
       "[Payment on <d>] Paid ₦1,234,567.89 | Balance: ₦0.00 | By: System"},
  };
  for (const auto& c : cases) {
    // A fresh instrument for each row, never added to the session: the method needs no database,
    // and no notes carry over from the row before.
    models::FinancialInstrument fi;
    fi.status = "Outstanding";
    fi.append_payment_note(c.paid, c.new_balance);
    EXPECT_EQ(undated(*fi.notes), c.line) << "the first line has no leading line break";
    // This comparison tolerates only a few units in the last place. 100 - 99.99 is off by about
    // 5e-15, far more than that at 0.01, so the row passes only if the noise is removed before
    // storing.
    EXPECT_DOUBLE_EQ(*fi.outstanding_balance, c.outstanding);
    EXPECT_EQ(*fi.status, c.status);
  }
  // With notes already present the new line follows after a line break, and a given user name
  // takes the place of "System".
  models::FinancialInstrument fi;
  fi.notes = "Opened";
  fi.append_payment_note(100, 900, "ada");
  EXPECT_EQ(undated(*fi.notes), "Opened\n[Payment on <d>] Paid ₦100.00 | Balance: ₦900.00 | By: ada");
  // undated hides the stamp in the other checks, so its format is checked here on the raw text.
  EXPECT_TRUE(
      std::regex_search(*fi.notes, std::regex(R"(\[Payment on \d{2}/[A-Z][a-z]{2}/\d{4} \d{2}:\d{2}\])")));
}

// An edit note shows the old and new figures for both paid and balance, and the new balance also
// sets the stored balance and the status.
TEST_F(FinanceRules, EditNotes) {
  struct Case {
    double old_paid, new_paid, old_balance, new_balance;
    double outstanding;
    std::string status;
    std::string line;
  };
  // In the first row the balance goes from 500 to -250: the note prints ₦-250.00 while the
  // instrument stores 0 and is paid off. The last two rows differ only in floating-point noise and
  // must give the same result.
  const std::vector<Case> cases = {
      // An overpaid sale leaves nothing owed on its receivable; the store's debt is the separate Debt.
      {1000, 1500, 500, -250, 0.0, "Paid Off",
       "[Sale Edit on <d>] Paid: ₦1,000.00 → ₦1,500.00 | Balance: ₦500.00 → ₦-250.00 | By: System"},
      {1500, 1000, 0, 500, 500.0, "Outstanding",
       "[Sale Edit on <d>] Paid: ₦1,500.00 → ₦1,000.00 | Balance: ₦0.00 → ₦500.00 | By: System"},
      {0, 99.99, 100, 0.01, 0.01, "Paid Off",
       "[Sale Edit on <d>] Paid: ₦0.00 → ₦99.99 | Balance: ₦100.00 → ₦0.01 | By: System"},
      {0, 99.99, 100, 100.0 - 99.99, 0.01, "Paid Off",
       "[Sale Edit on <d>] Paid: ₦0.00 → ₦99.99 | Balance: ₦100.00 → ₦0.01 | By: System"},
  };
  for (const auto& c : cases) {
    models::FinancialInstrument fi;
    fi.status = "Outstanding";
    // Notes made only of blanks still count as existing text: they are kept, and the new line
    // starts after a line break.
    fi.notes = "  ";
    fi.append_edit_note(c.old_paid, c.new_paid, c.old_balance, c.new_balance);
    EXPECT_EQ(undated(*fi.notes), "  \n" + c.line);
    EXPECT_DOUBLE_EQ(*fi.outstanding_balance, c.outstanding);
    EXPECT_EQ(*fi.status, c.status);
  }
}

// Editing is refused only when an instrument is both system-generated and tied to a sale. The
// three instruments cover that case and the two where one of the conditions is absent.
TEST_F(FinanceRules, EditPermission) {
  const auto sale = stored_sale(100, 100, std::nullopt);
  auto sale_receivable = instrument("Receivable", 100, true, sale->uuid);
  auto purchase_debt = instrument("Debt", 100, true);
  auto typed_in = instrument("Receivable", 100, false, sale->uuid);
  const std::string managed =
      "This financial record is automatically managed. Please edit the related sale to update financial "
      "records.";
  struct Case {
    std::string uuid, role;
    bool allowed;
    std::string message;
  };
  // The override matches the role exactly, so "Admin" is refused where "admin" passes. The last
  // row shows that an unknown uuid is refused even for an admin.
  const std::vector<Case> cases = {
      {sale_receivable->uuid, "admin", true, "Admin override - edit allowed with caution."},
      {sale_receivable->uuid, "owner", true, "Admin override - edit allowed with caution."},
      {sale_receivable->uuid, "manager", false, managed},
      {sale_receivable->uuid, "cashier", false, managed},
      {sale_receivable->uuid, "user", false, managed},
      {sale_receivable->uuid, "Admin", false, managed},
      {purchase_debt->uuid, "cashier", true, "Edit allowed."},
      {typed_in->uuid, "user", true, "Edit allowed."},
      {"missing", "admin", false, "Financial instrument not found."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(models::FinancialManager::validate_financial_instrument_edit(session(), c.uuid, c.role),
              std::make_pair(c.allowed, c.message))
        << c.role;

  // This check takes a user uuid, not a role. No user and the cashier get the same refusal, in a
  // wording that differs from the manager's message above.
  for (const auto& user : std::vector<std::optional<std::string>>{std::nullopt, cashier_})
    EXPECT_EQ(
        models::FinancialInstrument::validate_edit_permission(session(), sale_receivable->uuid, user),
        std::make_pair(false, std::string("This financial record is automatically managed by the system. "
                                          "Please edit the related sale to update financial records.")));
  EXPECT_EQ(
      models::FinancialInstrument::validate_edit_permission(session(), purchase_debt->uuid, std::nullopt),
      std::make_pair(true, std::string("Edit allowed.")));
  EXPECT_EQ(models::FinancialInstrument::validate_edit_permission(session(), "missing", std::nullopt).second,
            "Financial instrument not found.");
}

TEST_F(FinanceRules, FinancialImpactOfASale) {
  using models::FinancialManager;
  // 100 less 40 paid leaves 60 owed, so the result must carry the uuid of the instrument that the
  // sale itself finds.
  auto owes = stored_sale(100, 40, std::nullopt);
  auto impact = FinancialManager::process_sale_financial_impact(session(), *owes);
  EXPECT_TRUE(impact.success);
  EXPECT_EQ(impact.message, "Financial records updated successfully");
  EXPECT_EQ(impact.instrument_uuid, owes->related_instrument(session())->uuid);

  auto overpaid = stored_sale(100, 150, std::nullopt);
  // The sale is overpaid by 50, but with 0.0 as the third argument the call reports a zero balance
  // and returns no instrument uuid.
  impact = FinancialManager::process_sale_financial_impact(session(), *overpaid, 0.0);
  EXPECT_TRUE(impact.success);
  EXPECT_EQ(impact.message, "Financial records updated (balance zero, no instrument created)");
  EXPECT_FALSE(impact.instrument_uuid);

  // A failed update is a failure for the caller, who rolls back.
  LogCapture log("app");
  // Clearing both amounts makes the update fail. The log capture is already in place by then, so
  // it catches the error line checked below.
  owes->amount_paid.reset();
  owes->balance.reset();
  impact = FinancialManager::process_sale_financial_impact(session(), *owes);
  // The failure comes back as a result, not as an exception, so a caller that ignores success
  // would carry on with a half-done update.
  EXPECT_FALSE(impact.success);
  // Only the prefix is fixed, because the rest is the text of the underlying error; it is printed
  // if the check fails.
  EXPECT_EQ(impact.message.rfind("Failed to update financial records: ", 0), 0u) << impact.message;
  EXPECT_FALSE(impact.instrument_uuid);
  const auto lines = log.lines();
  // Has to be an ASSERT, which stops the test: back() on an empty list is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text.rfind("Error processing financial impact for sale " + owes->uuid + ": ", 0),
            0u);
}

TEST_F(FinanceRules, CustomerSummaryCountsLiveOutstandingRows) {
  auto c = std::make_shared<models::Customer>();
  c->name = "Ada";
  c->phone = "0801";
  // Set by hand to figures that the sales below do not add up to (the live ones total 650), so the
  // summary must take them from the customer row and not work them out.
  c->total_spent = 950.0;
  c->purchase_count = 3;
  session().add(c);
  session().commit();
  // A customer without sales still gets a summary, with zeros; only an unknown customer gets none.
  auto empty = models::FinancialManager::get_customer_financial_summary(session(), c->uuid);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["net_balance"], 0.0);
  EXPECT_EQ((*empty)["total_sales_balance"], 0.0);

  stored_sale(500, 200, c->uuid);  // receivable 300
  stored_sale(100, 220, c->uuid);  // debt 120
  auto gone = stored_sale(80, 0, c->uuid);
  gone->deleted = true;  // a deleted sale and its receivable count for nothing
  session().commit();
  // The test marks the receivable separately from its sale. If either were still counted, its 80
  // would show up in the totals: 380 in receivables or 260 in the sales balance.
  auto r = gone->related_instrument(session());
  ASSERT_TRUE(r);
  r->deleted = true;
  // A fully paid sale has a balance of zero and must leave the totals as they are.
  auto paid = stored_sale(50, 50, c->uuid);
  (void)paid;
  session().commit();

  const auto summary = models::FinancialManager::get_customer_financial_summary(session(), c->uuid);
  ASSERT_TRUE(summary);
  // The order of the keys is checked as well as their names, so adding, renaming or moving a key
  // in the summary breaks this test.
  const std::vector<std::string> keys = {
      "customer_uuid",     "customer_name", "total_sales_balance", "outstanding_receivables",
      "outstanding_debts", "net_balance",   "total_spent",         "purchase_count"};
  std::vector<std::string> order;
  for (const auto& [k, v] : summary->items()) order.push_back(k);
  EXPECT_EQ(order, keys);
  EXPECT_EQ((*summary)["customer_name"], "Ada");
  // The live sales give 300 - 120 + 0 = 180. The net balance reaches the same figure by another
  // route, receivables of 300 less debts of 120.
  EXPECT_EQ((*summary)["total_sales_balance"], 180.0);
  EXPECT_EQ((*summary)["outstanding_receivables"], 300.0);
  EXPECT_EQ((*summary)["outstanding_debts"], 120.0);
  EXPECT_EQ((*summary)["net_balance"], 180.0);
  EXPECT_EQ((*summary)["total_spent"], 950.0);
  EXPECT_EQ((*summary)["purchase_count"], 3);
  EXPECT_FALSE(models::FinancialManager::get_customer_financial_summary(session(), "nobody"));
}

// ---- Supplier payments ----------------------------------------------------------------------------

class PurchasePayments : public FinanceRules {
 protected:
  // Stores a purchase, with a linked debt only if one is given. The debt amount is independent of
  // the total, so a case can let the two differ. instrument() commits the debt first, so its row
  // exists before the purchase refers to it.
  std::shared_ptr<models::PurchaseExpense> purchase(double total, double paid, std::optional<double> debt) {
    auto pe = std::make_shared<models::PurchaseExpense>();
    pe->date = orm::Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{5}};
    pe->total_amount = total;
    pe->amount_paid = paid;
    pe->balance = total - paid;
    if (debt) pe->financial_instrument_uuid = instrument("Debt", *debt, true)->uuid;
    session().add(pe);
    session().commit();
    return pe;
  }
  // Requires a purchase that was created with a debt, because the link is dereferenced without a
  // check.
  std::shared_ptr<models::FinancialInstrument> debt_of(const models::PurchaseExpense& pe) {
    return session().get<models::FinancialInstrument>(*pe.financial_instrument_uuid);
  }
};

TEST_F(PurchasePayments, PaymentMovesPurchaseAndDebtTogether) {
  struct Case {
    double total, paid_before;
    std::vector<double> payments;
    double amount_paid, balance;
    std::string status;
  };
  // Amounts are rounded to two decimals: 33.33 + 66.666 = 99.996 becomes 100.00, which is paid,
  // and 10.004 - 10 leaves 0.00, also paid, but 10.006 - 10 leaves 0.01 and stays partial. An
  // overpayment of 150 on 100 is recorded in full while the balance stops at 0.
  const std::vector<Case> cases = {
      {1000, 0, {400}, 400.0, 600.0, "partial"},  {1000, 0, {400, 600}, 1000.0, 0.0, "paid"},
      {100, 33.33, {66.666}, 100.0, 0.0, "paid"}, {10.004, 0, {10}, 10.0, 0.0, "paid"},
      {10.006, 0, {10}, 10.0, 0.01, "partial"},   {100, 0, {150}, 150.0, 0.0, "paid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    auto pe = purchase(c.total, c.paid_before, std::nullopt);
    // All payments of a row go to the same purchase, so 400 followed by 600 must add up to 1000
    // and change the status from partial to paid.
    for (double amount : c.payments) pe->record_payment(session(), amount);
    EXPECT_DOUBLE_EQ(pe->amount_paid, c.amount_paid);
    EXPECT_DOUBLE_EQ(pe->balance, c.balance);
    EXPECT_EQ(pe->payment_status, c.status);
    session().commit();
  }
}

TEST_F(PurchasePayments, DebtFollowsThePayments) {
  struct Case {
    double total, debt;
    double payment;
    double outstanding;
    std::string status, line;
  };
  // Paying 500 on a debt of 300 leaves 0, and the note prints ₦0.00, unlike append_payment_note,
  // which prints a negative balance. In the last row the debt falls from its own 1234.50 to 234.50
  // although the purchase still has 4000 open, so the debt is not recalculated from the purchase.
  const std::vector<Case> cases = {
      {1000, 1000, 400, 600.0, "Outstanding", "[Payment <d>] Paid ₦400.00 | Balance: ₦600.00 | By: System"},
      {300, 300, 500, 0.0, "Paid Off", "[Payment <d>] Paid ₦500.00 | Balance: ₦0.00 | By: System"},
      {300.0005, 300.0005, 300, 0.0, "Paid Off", "[Payment <d>] Paid ₦300.00 | Balance: ₦0.00 | By: System"},
      // The purchase is paid (10.004 rounds to 10.00): its debt is closed, not left at 0.004.
      {10.004, 10.004, 10, 0.0, "Paid Off", "[Payment <d>] Paid ₦10.00 | Balance: ₦0.00 | By: System"},
      {5000, 1234.5, 1000, 234.5, "Outstanding",
       "[Payment <d>] Paid ₦1,000.00 | Balance: ₦234.50 | By: System"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debt);
    auto pe = purchase(c.total, 0, c.debt);
    pe->record_payment(session(), c.payment);
    auto d = debt_of(*pe);
    EXPECT_DOUBLE_EQ(*d->outstanding_balance, c.outstanding);
    EXPECT_EQ(*d->status, c.status);
    EXPECT_EQ(undated(*d->notes), "\n" + c.line) << "the first line begins with a line break";
    session().commit();
  }
  // Two payments on one debt: the second starts from the 90 left by the first and adds its line
  // below the earlier one.
  auto pe = purchase(100, 0, 100.0);
  pe->record_payment(session(), 10, "ada");
  pe->record_payment(session(), 20, "ada");
  EXPECT_EQ(undated(*debt_of(*pe)->notes),
            "\n[Payment <d>] Paid ₦10.00 | Balance: ₦90.00 | By: ada\n[Payment <d>] Paid ₦20.00 | Balance: "
            "₦70.00 | By: ada");
}

// Zero and negative amounts throw, and the checks after the loop show that the purchase and its
// debt are left as they were.
TEST_F(PurchasePayments, NonPositiveAmountsAreRefused) {
  auto pe = purchase(100, 0, 100.0);
  for (double amount : {0.0, -5.0}) {
    try {
      pe->record_payment(session(), amount);
      // Reached only when no exception was thrown. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << amount;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Payment amount must be positive.");
    }
  }
  EXPECT_EQ(pe->amount_paid, 0.0);
  // purchase() does not set a status, so "unpaid" comes from the model, and a refused payment must
  // not turn it into "partial".
  EXPECT_EQ(pe->payment_status, "unpaid");
  EXPECT_EQ(*debt_of(*pe)->outstanding_balance, 100.0);
  EXPECT_FALSE(debt_of(*pe)->notes);
}

TEST_F(PurchasePayments, TextForms) {
  auto pe = purchase(1500, 0, std::nullopt);
  // The amount is printed without thousands separators and with one decimal, unlike the ₦1,500.00
  // style of the notes.
  EXPECT_EQ(pe->repr(), "<PurchaseExpense " + pe->uuid + " 2025-03-05 ₦1500.0>");
  models::PurchaseExpenseItem item;
  item.uuid = "item-1";
  item.quantity = 2;
  item.unit_name = "Bag";
  item.quantity_base_units = 100;
  item.unit_cost = 4500;
  // The product name is passed in by the caller, and "Unknown" stands in when there is none.
  // Quantities have three decimals, while the cost keeps the short form.
  EXPECT_EQ(item.repr("Rice"), "<PurchaseExpenseItem item-1 Rice x2.000 Bag (100.000 pieces) @ ₦4500.0>");
  EXPECT_EQ(item.repr(std::nullopt),
            "<PurchaseExpenseItem item-1 Unknown x2.000 Bag (100.000 pieces) @ ₦4500.0>");

  models::BranchStock bs;
  bs.branch_uuid = "b";
  bs.product_uuid = "p";
  bs.quantity = 2;
  EXPECT_EQ(bs.repr(), "<BranchStock(branch=b, product=p, qty=2.000)>");
  // The branch and the user are left unset here and must print as None, not as empty text.
  models::ActivityLog al;
  al.action = "login";
  EXPECT_EQ(al.repr(), "<ActivityLog(action=login, branch=None, user=None)>");
}

}  // namespace
}  // namespace kov::testing
