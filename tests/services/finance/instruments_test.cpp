/*
 * Checks debts and receivables from entry to deletion: saving them by hand, taking payments, and
 * refusing changes to those that a sale or the system keeps. Tests insert instruments directly or
 * save them through the operation, act through the fixture's session, and read the outcome through
 * a fresh one, so only committed values count. Several cases are about order, either which of two
 * refusals is reported or whether a balance changed by another session is noticed.
 */
#include "services/finance/instruments.h"

#include "models/stock_sales.h"
#include "services/operation_test.h"

namespace kov::testing {
namespace {

namespace finance = services::finance;
using models::FinancialInstrument;
using services::RefusalKind;

constexpr const char* kOtherStore = "55555555-5555-4555-8555-555555555555";

// Holds two stores and a cashier, with helpers that insert an instrument, pay it, read it back, or
// build a valid entry for saving.
class InstrumentOps : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    add_tenant_rows(kOtherStore, "branch-2");
    auto cashier = std::make_shared<models::User>();
    cashier->username = "cashier";
    cashier->password_hash = "h";
    session().add(cashier);
    session().commit();
    // Kept because instrument() needs a user for the sale it may create.
    cashier_ = cashier->uuid;
  }

  // The defaults describe an unpaid receivable of 100 in the first store, so a test names only
  // what differs. Changing amount alone leaves the balance at 100, so a test wanting both must set
  // both.
  struct Spec {
    std::string type = "Receivable";
    double amount = 100, balance = 100;
    std::string status = "Outstanding";
    bool system = false;
    bool from_sale = false;
    std::string store = kStore;
  };
  // Inserts the row directly, past the checks in save_instrument, which is how tests get
  // system-made instruments and ones in another store.
  std::string instrument(const Spec& spec) {
    auto f = std::make_shared<FinancialInstrument>();
    f->type = spec.type;
    f->amount = spec.amount;
    f->outstanding_balance = spec.balance;
    f->status = spec.status;
    f->start_date = std::chrono::year{2024} / 3 / 5;
    f->is_system_generated = spec.system;
    f->store_uuid = spec.store;
    if (spec.from_sale) {
      auto sale = std::make_shared<models::Sale>();
      sale->total = spec.amount;
      sale->user_uuid = cashier_;
      session().add(sale);
      // Writes the sale before the instrument takes its uuid as a link.
      session().flush();
      f->related_sale_uuid = sale->uuid;
    }
    session().add(f);
    session().commit();
    return f->uuid;
  }
  // Opens a new session for each read, so a second call sees a payment made after the first.
  std::shared_ptr<FinancialInstrument> stored(const std::string& uuid) {
    auto other = open_session();
    return other->get<FinancialInstrument>(orm::Value(uuid));
  }
  // An absent amount stands for a payment form left blank, which is refused like zero.
  services::Outcome<services::Done> pay(const std::string& uuid, std::optional<double> amount) {
    return finance::pay_instrument(session(), std::string(kStore), {uuid, amount, "owner"});
  }
  std::string cashier_;

  // A valid debt that each test then bends. The dates are functions, called by the operation if it
  // needs them, and no outstanding balance is given.
  finance::InstrumentInput entry(double amount) {
    finance::InstrumentInput in;
    in.type = "Debt";
    in.amount = amount;
    in.lender_or_debtor_name = "Bank";
    in.start_date = [] { return orm::Date{std::chrono::year{2024} / 3 / 5}; };
    in.due_date = [] { return std::optional<orm::Date>(); };
    in.user_store = kStore;
    return in;
  }
};

// A sale's instrument with no amount is refused for the amount, and only with a good amount for
// being the sale's, so the amount is checked first. A deleted instrument is refused with the same
// message as another store's. 100.006 is 0.006 over the balance, and that is already too much.
TEST_F(InstrumentOps, PaymentsRefuseInTheirOrderAndChangeNothing) {
  const std::string plain = instrument({}), from_sale = instrument({.system = true, .from_sale = true});
  const std::string theirs = instrument({.store = kOtherStore});
  const std::string gone = instrument({});
  ASSERT_TRUE(finance::delete_record<FinancialInstrument>(session(), std::string(kStore), gone, finance::kInstrumentNotFound).ok());
  const struct {
    std::string uuid;
    std::optional<double> amount;
    std::string message;
  } cases[] = {
      {theirs, 10, finance::kInstrumentNotFound},
      {gone, 10, finance::kInstrumentNotFound},
      {from_sale, std::nullopt, "Payment amount must be greater than zero."},
      {plain, 0, "Payment amount must be greater than zero."},
      {from_sale, 10, finance::kManagedBySale},
      {plain, 100.006, "Payment exceeds the outstanding balance of ₦100.00."},
  };
  for (const auto& c : cases) {
    auto out = pay(c.uuid, c.amount);
    ASSERT_FALSE(out.ok()) << c.message;
    EXPECT_EQ(out.refusal().message, c.message);
  }
  // The deleted instrument is left out; the other three must still owe their full 100.
  for (const auto& uuid : {plain, from_sale, theirs}) EXPECT_DOUBLE_EQ(*stored(uuid)->outstanding_balance, 100);
}

// 100 less 40 leaves 60, and the note records both figures and who took the payment. Paying off a
// receivable makes it "Paid Off", while a debt becomes "Settled".
TEST_F(InstrumentOps, PaymentsLowerTheBalanceAndSettleADebtPaidOff) {
  const std::string receivable = instrument({}), debt = instrument({.type = "Debt"});
  ASSERT_TRUE(pay(receivable, 40).ok());
  EXPECT_DOUBLE_EQ(*stored(receivable)->outstanding_balance, 60);
  EXPECT_NE(stored(receivable)->notes.value_or("").find("Paid ₦40.00 | Balance: ₦60.00 | By: owner"),
            std::string::npos);
  // Half a kobo over the balance is rounding, not an overpayment.
  ASSERT_TRUE(pay(receivable, 60.004).ok());
  EXPECT_EQ(stored(receivable)->status, std::optional<std::string>("Paid Off"));
  ASSERT_TRUE(pay(debt, 100).ok());
  EXPECT_EQ(stored(debt)->status, std::optional<std::string>("Settled"));
}

// The register read the balance of 100; another till took 80 meanwhile. The check runs on the balance
// stored when the payment takes the write lock.
TEST_F(InstrumentOps, PaymentsCheckTheBalanceStoredWhenTheyTakeTheLock) {
  const std::string uuid = instrument({});
  // Loads the instrument into this session while it still owes 100. The payment of 50 would fit
  // that figure but not the 20 left after the other session's 80.
  ASSERT_TRUE(finance::find_live_instrument(session(), std::string(kStore), uuid));
  {
    auto other = open_session();
    ASSERT_TRUE(finance::pay_instrument(*other, std::string(kStore), {uuid, 80, "admin"}).ok());
  }
  auto out = pay(uuid, 50);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.refusal().message, "Payment exceeds the outstanding balance of ₦20.00.");
  EXPECT_DOUBLE_EQ(*stored(uuid)->outstanding_balance, 20);
}

// One payment must move two rows together: 300 less 120 leaves 180 on the purchase and on the
// debt, and the purchase goes from "unpaid" to "partial". The debt is system-made but has no
// related sale, so the refusal for sale-kept instruments doesn't apply.
TEST_F(InstrumentOps, ADebtAPurchaseCarriesIsPaidThroughThePurchase) {
  const std::string debt = instrument({.type = "Debt", .amount = 300, .balance = 300, .system = true});
  auto purchase = std::make_shared<models::PurchaseExpense>();
  purchase->date = std::chrono::year{2024} / 3 / 5;
  purchase->total_amount = 300;
  purchase->balance = 300;
  purchase->payment_status = "unpaid";
  // This link is what ties the two balances; without it the payment would have no purchase to
  // lower.
  purchase->financial_instrument_uuid = debt;
  purchase->store_uuid = kStore;
  session().add(purchase);
  session().commit();
  ASSERT_TRUE(pay(debt, 120).ok());
  auto other = open_session();
  auto p = other->get<models::PurchaseExpense>(orm::Value(purchase->uuid));
  EXPECT_DOUBLE_EQ(p->balance, 180);
  EXPECT_EQ(p->payment_status, "partial");
  EXPECT_DOUBLE_EQ(*stored(debt)->outstanding_balance, 180);
}

// Each row takes a fresh valid entry and breaks one thing, so the message can only come from that
// change. The other store's customer does exist, yet gets the same refusal as a uuid with no row.
TEST_F(InstrumentOps, EntriesAreCheckedBeforeTheyAreWritten) {
  const std::string from_sale = instrument({.system = true, .from_sale = true});
  auto their_customer = std::make_shared<models::Customer>();
  their_customer->name = "Theirs";
  their_customer->phone = "08030000001";
  their_customer->store_uuid = kOtherStore;
  session().add(their_customer);
  session().commit();
  const std::string theirs = their_customer->uuid;
  const struct {
    const char* name;
    std::function<void(finance::InstrumentInput&)> change;
    std::string message;
  } cases[] = {
      {"another store's", [](auto& in) { in.instrument_uuid = "nope"; }, finance::kInstrumentNotFound},
      {"no amount", [](auto& in) { in.amount = 0; }, "Amount must be greater than zero."},
      {"a rate that is no number", [](auto& in) { in.interest_rate = "5%"; }, finance::kInvalidRate},
      {"another store's customer", [&](auto& in) { in.customer_uuid = theirs; }, finance::kChosenCustomerGone},
      {"a customer of no row", [](auto& in) { in.customer_uuid = "nope"; }, finance::kChosenCustomerGone},
      {"a sale's", [&](auto& in) { in.instrument_uuid = from_sale; }, finance::kManagedBySale},
  };
  for (const auto& c : cases) {
    auto in = entry(250);
    c.change(in);
    auto out = finance::save_instrument(session(), std::string(kStore), in);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.refusal().message, c.message) << c.name;
  }
  auto other = open_session();
  // The one instrument is the sale's, inserted at the start. Its amount must still be 100, not the
  // 250 that every entry carries unless its row changes it.
  EXPECT_EQ(other->query<FinancialInstrument>().count(), 1);
  EXPECT_DOUBLE_EQ(*stored(from_sale)->amount, 100);
}

// The same call creates or changes, depending on whether an instrument uuid is given, and reports
// which through `created`. A balance given on entry is kept apart from the amount, here 200 of
// 250.
TEST_F(InstrumentOps, EntriesCreateAndChangeInstrumentsKeptByHand) {
  auto in = entry(250);
  in.interest_rate = "2.5";
  in.outstanding_balance = 200;
  auto created = finance::save_instrument(session(), std::string(kStore), in);
  ASSERT_TRUE(created.ok()) << created.refusal().message;
  EXPECT_TRUE(created->created);
  auto other = open_session();
  auto all = other->query<FinancialInstrument>().all();
  ASSERT_EQ(all.size(), 1u);
  const auto f = all[0];
  EXPECT_EQ(f->store_uuid, std::optional<std::string>(kStore));
  EXPECT_EQ(f->is_system_generated, std::optional<bool>(false));
  EXPECT_DOUBLE_EQ(*f->outstanding_balance, 200);
  EXPECT_DOUBLE_EQ(*f->interest_rate, 2.5);
  EXPECT_EQ(f->lender_or_debtor_name, std::optional<std::string>("Bank"));

  in = entry(300);
  in.instrument_uuid = f->uuid;
  in.customer_uuid = std::nullopt;
  in.lender_or_debtor_name = "Other bank";
  auto changed = finance::save_instrument(session(), std::string(kStore), in);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->created);
  // Read afresh, since f was loaded before the change. The second entry gives no balance or rate,
  // so the balance becomes the new amount of 300 and the earlier rate of 2.5 is cleared.
  EXPECT_DOUBLE_EQ(*stored(f->uuid)->amount, 300);
  EXPECT_DOUBLE_EQ(*stored(f->uuid)->outstanding_balance, 300);
  EXPECT_FALSE(stored(f->uuid)->interest_rate.has_value());
  EXPECT_EQ(stored(f->uuid)->lender_or_debtor_name, std::optional<std::string>("Other bank"));
}

// Even an owner can't delete a sale's instrument. One made by the system without a sale is closed
// to a manager but open to an owner, and a plain one is open to a manager.
TEST_F(InstrumentOps, DeletionProtectsWhatASaleOrTheSystemKeeps) {
  const std::string from_sale = instrument({.system = true, .from_sale = true});
  const std::string system = instrument({.system = true}), plain = instrument({});
  const std::string theirs = instrument({.store = kOtherStore});
  const struct {
    std::string uuid, role;
    std::optional<RefusalKind> refusal;  // none: deleted
  } cases[] = {{theirs, "owner", RefusalKind::not_found}, {from_sale, "owner", RefusalKind::invalid},
               {system, "manager", RefusalKind::forbidden}, {system, "owner", std::nullopt},
               {plain, "manager", std::nullopt}};
  // The order of the rows matters: the manager's attempt on the system's instrument has to come
  // before the owner's, which deletes that same row.
  for (const auto& c : cases) {
    auto out = finance::delete_instrument(session(), std::string(kStore), c.uuid, c.role);
    EXPECT_EQ(out.ok(), !c.refusal) << c.uuid << " " << c.role;
    if (c.refusal) {
      EXPECT_EQ(out.refusal().kind, *c.refusal) << c.role;
    }
    // Deletion only sets a flag, so the row can still be read, and the flag must be set exactly
    // when no refusal was expected.
    EXPECT_EQ(stored(c.uuid)->deleted.value_or(false), !c.refusal) << c.role;
  }
}

}  // namespace
}  // namespace kov::testing
