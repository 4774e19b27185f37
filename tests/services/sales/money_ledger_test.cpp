// Money owed as the sum of its ledger: every money event on an instrument writes one entry, the copies
// (an instrument's outstanding amount, a sale's or purchase's amount paid and balance, a customer's
// balance) equal the sums, entries another till made count once they arrive, in either order, and a
// change of a copy alone queues nothing for the push.
#include <gtest/gtest.h>

#include <functional>

#include "models/money_ledger.h"
#include "models/outbox.h"
#include "services/customers/credit.h"
#include "services/sales/checkout.h"
#include "services/sales/till_fixture.h"

namespace kov::testing {
namespace {

namespace sales = services::sales;
namespace customers = services::customers;
namespace money = models::money;

constexpr const char* kOtherDevice = "99999999-9999-4999-8999-999999999999";

class MoneyLedger : public TillOperationTest {
 protected:
  void SetUp() override {
    TillOperationTest::SetUp();
    money::install(session().connection());  // as the schema repair does at every start
  }
  struct Entry {
    std::string kind;
    double amount;
  };
  std::vector<Entry> entries(const std::string& instrument) {
    std::vector<Entry> out;
    for (const auto& row : open_session()->execute(
             "SELECT transaction_type, amount FROM instrument_ledger_entry WHERE instrument_uuid = :i ORDER BY rowid",
             {{"i", instrument}}))
      out.push_back({row[0].as_text(), row[1].as_real()});
    return out;
  }
  orm::Value stored(const std::string& table, const std::string& column, const std::string& uuid) {
    auto rows = open_session()->execute("SELECT " + column + " FROM " + table + " WHERE uuid = :u", {{"u", uuid}});
    return rows.empty() ? orm::Value() : rows[0][0];
  }
  double number(const std::string& table, const std::string& column, const std::string& uuid) {
    return stored(table, column, uuid).as_real();
  }
  std::int64_t outbox(const std::string& table) {
    return open_session()
        ->execute("SELECT COUNT(*) FROM operation_log WHERE table_name = :t", {{"t", table}})[0][0]
        .as_integer();
  }

  std::string credit_sale(const std::string& customer_uuid, const std::string& product_uuid, double quantity,
                          const std::string& paid) {
    sales::CheckoutInput in;
    in.payment_mode = "Cash";
    in.customer_uuid = customer_uuid;
    in.amount_paid = paid;
    in.lines = Json::array({line(product_uuid, quantity)});
    auto sold = sales::checkout(session(), actor(), in);
    EXPECT_TRUE(sold) << (sold ? "" : sold.refusal().message);
    return sold ? sold->sale_uuid : "";
  }
  std::string receivable_of(const std::string& sale_uuid) {
    const auto rows = open_session()->execute(
        "SELECT uuid FROM financial_instrument WHERE related_sale_uuid = :s AND type = 'Receivable'",
        {{"s", sale_uuid}});
    return rows.empty() ? "" : rows[0][0].as_text();
  }
  void pay(const std::string& sale_uuid, const std::string& customer_uuid, double amount) {
    customers::SalePayment p;
    p.sale_uuid = sale_uuid;
    p.customer_uuid = customer_uuid;
    p.store = std::string(kStore);
    p.new_payment = {true, amount};
    p.username = "cashier";
    auto taken = customers::take_sale_payment(session(), p);
    ASSERT_TRUE(taken) << taken.refusal().message;
  }

  // What a pull of another till's rows does: the rows written under the sync flag, then the refresher.
  void arrive(const std::function<void(orm::Session&)>& write, std::initializer_list<std::string> tables) {
    session().info()[models::kIsSyncOperation] = true;
    write(session());
    session().commit();
    models::derived::PulledTables pulled;
    for (const auto& t : tables) pulled.tables.insert(t);
    for (const auto& r : models::derived::refreshers()) {
      r.run(session(), pulled);
      session().commit();
    }
    session().info().erase(models::kIsSyncOperation);
  }
  void entry_from_other_till(const std::string& instrument, double amount, const std::string& kind) {
    arrive(
        [&](orm::Session& s) {
          auto e = std::make_shared<models::InstrumentLedgerEntry>();
          e->instrument_uuid = instrument;
          e->amount = amount;
          e->transaction_type = kind;
          e->store_uuid = std::string(kStore);
          e->branch_uuid = std::string(kBranch);
          e->device_uuid = std::string(kOtherDevice);
          s.add(e);
        },
        {"instrument_ledger_entry"});
  }
};

// Each event on one till: one entry of the change, and every copy the sum of its parts.
TEST_F(MoneyLedger, EachEventIsOneEntryAndTheCopiesAreItsSums) {
  struct Case {
    const char* name;
    // Acts, and answers the instrument the event moved and the customer it belongs to.
    std::function<std::pair<std::string, std::string>()> act;
    std::vector<std::pair<std::string, double>> entries;  // the instrument's, oldest first
    double outstanding, customer_balance;
  };
  const std::vector<Case> cases = {
      {"a sale on credit opens its receivable",
       [this] {
         const std::string c = customer(true, 0), rice = product({.stock = 9});
         const std::string sale = credit_sale(c, rice, 1, "0");
         return std::pair{receivable_of(sale), c};
       },
       {{"sale", 100}},
       100,
       100},
      {"a payment on the sale is a change of what it owes",
       [this] {
         const std::string c = customer(true, 0), rice = product({.stock = 9});
         const std::string sale = credit_sale(c, rice, 1, "0");
         pay(sale, c, 30);
         EXPECT_DOUBLE_EQ(number("sale", "amount_paid", sale), 30);
         EXPECT_DOUBLE_EQ(number("sale", "balance", sale), 70);
         return std::pair{receivable_of(sale), c};
       },
       {{"sale", 100}, {"sale", -30}},
       70,
       70},
      {"store credit drawn at a checkout",
       [this] {
         const std::string c = customer(true, 0), rice = product({.price = 60, .stock = 9});
         const std::string credit = instrument(c, "Debt", 100, "2024-05-01 10:00:00");
         const std::string sale = credit_sale(c, rice, 1, "0");
         EXPECT_DOUBLE_EQ(number("sale", "amount_paid", sale), 60) << "the credit paid the sale";
         return std::pair{credit, c};
       },
       {{"opening_other", 100}, {"store_credit", -60}},
       40,
       -40},
      {"a person's adjustment of the customer's credit",
       [this] {
         const std::string c = customer(true, 0);
         const std::string owed = instrument(c, "Receivable", 80, "2024-05-01 10:00:00");
         customers::CreditAdjustment a;
         a.customer_uuid = c;
         a.store = std::string(kStore);
         a.amount = "50";
         a.notes = "goodwill";
         a.username = "cashier";
         auto done = customers::adjust_store_credit(session(), a);
         EXPECT_TRUE(done);
         return std::pair{owed, c};
       },
       {{"opening_other", 80}, {"adjustment", -50}},
       30,
       30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [instrument, customer_uuid] = c.act();
    const auto got = entries(instrument);
    ASSERT_EQ(got.size(), c.entries.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.entries[i].first);
      EXPECT_DOUBLE_EQ(got[i].amount, c.entries[i].second);
    }
    EXPECT_DOUBLE_EQ(number("financial_instrument", "outstanding_balance", instrument), c.outstanding);
    EXPECT_DOUBLE_EQ(number("customer", "current_credit_balance", customer_uuid), c.customer_balance);
  }
}

// Two tills apart on one customer: each till's entries count once they arrive, whichever came first.
TEST_F(MoneyLedger, EntriesOfAnotherTillCountOnceTheyArrive) {
  const std::string c = customer(true, 0), rice = product({.stock = 9});
  const std::string sale = credit_sale(c, rice, 1, "0");
  const std::string owed = receivable_of(sale);

  // Two payments apart on one credit sale, 30 here and 20 there: paid 50, owes 50.
  entry_from_other_till(owed, -20, money::kSaleOwed);
  pay(sale, c, 30);
  EXPECT_DOUBLE_EQ(number("financial_instrument", "outstanding_balance", owed), 50);
  EXPECT_DOUBLE_EQ(number("sale", "amount_paid", sale), 50);
  EXPECT_DOUBLE_EQ(number("sale", "balance", sale), 50);
  EXPECT_DOUBLE_EQ(number("customer", "current_credit_balance", c), 50);

  // Two draws on one store credit of 100, 60 there and 70 here: 30 short, shown as such.
  const std::string other = customer(true, 0);
  const std::string credit = instrument(other, "Debt", 100, "2024-05-01 10:00:00");
  const std::string oil = product({.name = "Oil", .price = 70, .stock = 9});
  credit_sale(other, oil, 1, "0");
  entry_from_other_till(credit, -60, money::kStoreCredit);
  EXPECT_DOUBLE_EQ(number("financial_instrument", "outstanding_balance", credit), -30);
  EXPECT_EQ(stored("financial_instrument", "status", credit).as_text(), "Outstanding");
  EXPECT_DOUBLE_EQ(number("customer", "current_credit_balance", other), 30) << "the customer owes the 30";
}

// A copy changing alone (a payment moves the customer's balance) is no edit of the customer row: the
// push would otherwise carry this till's whole row over a credit limit raised on another till.
TEST_F(MoneyLedger, ACopyChangingAloneQueuesNothing) {
  const std::string c = customer(true, 0), rice = product({.stock = 9});
  const std::string sale = credit_sale(c, rice, 1, "0");
  const auto customers_before = outbox("customer"), sales_before = outbox("sale");
  pay(sale, c, 25);
  EXPECT_EQ(outbox("customer"), customers_before);
  EXPECT_EQ(outbox("sale"), sales_before) << "a payment changes only the sale's copies";
  EXPECT_EQ(outbox("instrument_ledger_entry"), 2) << "the opening and the payment";
  const auto entries_before = outbox("instrument_ledger_entry");
  entry_from_other_till(receivable_of(sale), -5, money::kSaleOwed);
  EXPECT_EQ(outbox("instrument_ledger_entry"), entries_before) << "what arrives is not pushed back";
  EXPECT_EQ(outbox("customer"), customers_before);
  EXPECT_DOUBLE_EQ(number("customer", "current_credit_balance", c), 70);
}

// Two payments apart on one purchase on credit: its amount paid, balance and state follow its debt.
TEST_F(MoneyLedger, APurchasesFiguresFollowItsSupplierDebt) {
  auto debt = pos_testing::new_instrument("", "Debt", 100, "2024-05-01 10:00:00");
  debt->uuid = models::new_uuid();
  debt->customer_uuid.reset();
  debt->is_system_generated = true;
  session().add(debt);
  auto purchase = std::make_shared<models::PurchaseExpense>();
  purchase->date = orm::parse_date("2024-05-01");
  purchase->total_amount = 100;
  purchase->balance = 100;
  purchase->financial_instrument_uuid = debt->uuid;
  session().add(purchase);
  session().commit();
  purchase->record_payment(session(), 30, "owner");
  session().commit();
  entry_from_other_till(debt->uuid, -20, money::kPurchasePayment);
  EXPECT_DOUBLE_EQ(number("purchase_expense", "amount_paid", purchase->uuid), 50);
  EXPECT_DOUBLE_EQ(number("purchase_expense", "balance", purchase->uuid), 50);
  EXPECT_EQ(stored("purchase_expense", "payment_status", purchase->uuid).as_text(), "partial");
  entry_from_other_till(debt->uuid, -50, money::kPurchasePayment);
  EXPECT_EQ(stored("purchase_expense", "payment_status", purchase->uuid).as_text(), "paid");
  EXPECT_EQ(stored("financial_instrument", "status", debt->uuid).as_text(), "Paid Off");
}

// Instruments of an earlier version open their ledgers from their figure, under uuids made from their
// own, so two tills that open the same instrument make the same rows; opening twice adds nothing. One
// that another till wrote, alone or with this one, is left: its entries, or that till's money events on
// it, may still be on their way here.
TEST_F(MoneyLedger, EarlierInstrumentsOpenTheirLedgerOnceUnderDerivedKeys) {
  const std::string c = customer(true, 0);
  struct Case {
    const char* what;
    std::string clock;  // the stored vector clock
    bool opened;
  };
  const std::string here = std::string("\"") + kDevice + "\": 2";
  const std::string other = std::string("\"") + kOtherDevice + "\": 3";
  const Case cases[] = {
      {"written here", "{" + here + "}", true},
      {"written before enrolment", "{}", true},
      {"written on another till", "{" + other + "}", false},
      {"written here and on another till", "{" + here + ", " + other + "}", false},
  };
  std::vector<std::string> uuids;
  for (const Case& k : cases) uuids.push_back(instrument(c, "Receivable", 80, "2024-05-01 10:00:00"));
  // As an earlier version left them: no entries (removed as the sync engine writes, which settles
  // nothing), with their clocks.
  session().info()[models::kIsSyncOperation] = true;
  session().execute("DELETE FROM instrument_ledger_entry");
  session().execute("DELETE FROM money_copies_due");
  for (std::size_t i = 0; i < uuids.size(); ++i)
    session().execute("UPDATE financial_instrument SET vector_clock = :c WHERE uuid = :u",
                      {{"c", cases[i].clock}, {"u", uuids[i]}});
  session().commit();
  session().info().erase(models::kIsSyncOperation);
  const money::Openings first = money::open_all_ledgers(session());
  session().commit();
  EXPECT_EQ(first.opened, 2);
  EXPECT_EQ(first.left, 2);
  EXPECT_EQ(first.shared, 1);
  EXPECT_EQ(money::open_all_ledgers(session()).opened, 0);
  session().commit();
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto rows = open_session()->execute(
        "SELECT uuid, amount, device_uuid FROM instrument_ledger_entry WHERE instrument_uuid = :i", {{"i", uuids[i]}});
    EXPECT_DOUBLE_EQ(number("financial_instrument", "outstanding_balance", uuids[i]), 80);
    if (!cases[i].opened) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as_text(), money::name_uuid(uuids[i], "ledger opening"));
    EXPECT_DOUBLE_EQ(rows[0][1].as_real(), 80);
    EXPECT_EQ(rows[0][2].as_text(), kDevice);
  }
  // The standard's own example of a name-based uuid.
  EXPECT_EQ(money::name_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

}  // namespace
}  // namespace kov::testing
