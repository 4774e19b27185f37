/*
 * Runs the finance operations on expenses, expense categories, assets and owner equity against a
 * real database, and checks both what each call returns and what it leaves stored. The fixture
 * seeds a second store and the acting user, and its builders commit their rows before the
 * operation under test is called. Results are mostly read back through a second session, so the
 * checks see committed rows and not objects still held by the session that wrote them. Dates are
 * passed as callables, which lets a refusal case prove that the operation stopped before it asked
 * for one.
 */
#include "services/finance/records.h"

#include "services/operation_test.h"

namespace kov::testing {
namespace {

namespace finance = services::finance;
using models::Asset;
using models::Expense;
using models::ExpenseCategory;
using models::OwnerEquityTransaction;
using services::RefusalKind;

// The second tenant. Its rows are the control group: a call made for kStore must neither find nor
// change them.
constexpr const char* kOtherStore = "55555555-5555-4555-8555-555555555555";

// Builders here fill only the columns the finance operations need and put rows in kStore unless
// told otherwise. A row for the other store is therefore always an explicit kOtherStore at the
// call.
class RecordOps : public OperationTest {
 protected:
  // The base runs first because it sets up the database and the rows of kStore that everything
  // else builds on. The user row gives kActorUser a stored owner, so the uuid the tests pass as
  // the actor names a real account.
  void SetUp() override {
    OperationTest::SetUp();
    add_tenant_rows(kOtherStore, "branch-2");
    auto owner = std::make_shared<models::User>();
    owner->uuid = kActorUser;
    owner->username = "owner";
    owner->password_hash = "h";
    saved(owner);
  }

  // Commits at once, since stored_row and stored_rows read through another session and would not
  // see pending work. The same pointer comes back, so a caller can go on to use the uuid of the
  // saved row.
  template <class T>
  std::shared_ptr<T> saved(std::shared_ptr<T> row) {
    session().add(row);
    session().commit();
    return row;
  }
  // An asset without a current value is allowed and matters: the revaluation test relies on such a
  // row being counted at its purchase price, 500 by default.
  std::shared_ptr<Asset> asset(const std::string& name, std::optional<double> value, double price = 500,
                               const std::string& store = kStore) {
    auto a = std::make_shared<Asset>();
    a->name = name;
    a->purchase_price = price;
    a->current_value = value;
    a->purchase_date = std::chrono::year{2024} / 1 / 1;
    a->store_uuid = store;
    return saved(a);
  }
  // The date is fixed at 5 March 2024. The export check in the register test depends on it, as it
  // filters from 6 March and expects nothing.
  std::shared_ptr<Expense> expense(double amount, const std::string& store = kStore,
                                   std::optional<std::string> category = std::nullopt) {
    auto e = std::make_shared<Expense>();
    e->amount = amount;
    e->date = std::chrono::year{2024} / 3 / 5;
    e->description = "rent";
    e->store_uuid = store;
    e->category_uuid = category;
    return saved(e);
  }

  // A new session has no loaded objects, so the values come from the database. It is gone by the
  // time the row is returned, so callers should read only plain columns from the result.
  template <class T>
  std::shared_ptr<T> stored_row(const std::string& uuid) {
    auto other = open_session();
    return other->get<T>(orm::Value(uuid));
  }
  // Soft-deleted rows are included: the category test expects two rows, one of them marked
  // deleted. Use live_expenses and its like to count what a store still shows.
  template <class T>
  std::vector<std::shared_ptr<T>> stored_rows() {
    auto other = open_session();
    return other->query<T>().all();
  }

  // Wraps a fixed day in the callable the inputs expect, for cases that are to be accepted and so
  // do read the date.
  static std::function<orm::Date()> day(orm::Date d) {
    return [d] { return d; };
  }
  // A date reader that must not be reached: the operation refused before it.
  static std::function<orm::Date()> unread() {
    return []() -> orm::Date { throw std::logic_error("the date was read"); };
  }

  const orm::Date fifth_ = std::chrono::year{2024} / 3 / 5;
};

// The name clash reaches across stores and past deletion: the only "Rent" is a deleted row of the
// other store, and it still blocks the name.
TEST_F(RecordOps, CategoryNamesAreRequiredAndUniqueOverEveryStore) {
  auto gone = std::make_shared<ExpenseCategory>();
  gone->name = "Rent";
  gone->store_uuid = kOtherStore;
  gone->deleted = true;
  saved(gone);
  // Order matters: the first "Fuel" is added and the second is refused because of it. Swapping or
  // removing rows changes the outcome of the later ones.
  const struct {
    std::optional<std::string> name;
    const char* refusal;  // none: added
  } cases[] = {{std::nullopt, "Category name is required."},
               {"", "Category name is required."},
               {"Rent", "A category with this name already exists."},
               {"Fuel", nullptr},
               {"Fuel", "A category with this name already exists."}};
  for (const auto& c : cases) {
    auto out = finance::add_expense_category(session(), std::string(kActorUser), {c.name, "d", "info"});
    EXPECT_EQ(out.ok(), c.refusal == nullptr) << c.name.value_or("(none)");
    if (c.refusal) {
      EXPECT_EQ(out.refusal().message, c.refusal);
    }
  }
  // Two rows are the seeded "Rent" and the one accepted "Fuel", so the four refusals stored
  // nothing.
  EXPECT_EQ(stored_rows<ExpenseCategory>().size(), 2u);
}

// The category is checked in the turn that writes: one another till removed for good or one of another
// store is said gone and nothing is written; a deleted one of the store and a legacy one without a store
// are still taken (the register keeps an expense's link to them).
TEST_F(RecordOps, AnExpenseTakesOnlyACategoryTheStoreSees) {
  // Names follow the number of categories already stored, c-0, c-1 and so on, so no two built here
  // are alike and a name clash cannot decide a case.
  const auto category = [&](std::optional<std::string> store, bool deleted) {
    auto c = std::make_shared<ExpenseCategory>();
    c->name = "c-" + std::to_string(stored_rows<ExpenseCategory>().size());
    c->store_uuid = store;
    c->deleted = deleted;
    return saved(c)->uuid;
  };
  // The table is built before the loop starts, so all four categories exist by the first save. The
  // last uuid belongs to none of them.
  const struct {
    const char* what;
    std::string category;
    bool taken;
  } cases[] = {
      {"of the store", category(std::string(kStore), false), true},
      {"deleted, of the store", category(std::string(kStore), true), true},
      {"legacy, without a store", category(std::nullopt, false), true},
      {"of another store", category(std::string(kOtherStore), false), false},
      {"of no row", "9f1c2d3e-0000-4000-8000-000000000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted anew for each case, because accepted ones add up: the expected totals run 1, 2, 3,
    // and then stay at 3 for the two refusals.
    const std::size_t before = stored_rows<Expense>().size();
    finance::ExpenseInput in;
    in.description = "fuel";
    in.amount = 40;
    in.date = day(fifth_);
    in.category_uuid = c.category;
    in.till_store = kStore;
    auto out = finance::save_expense(session(), std::string(kStore), std::string(kActorUser), in);
    EXPECT_EQ(out.ok(), c.taken);
    EXPECT_EQ(stored_rows<Expense>().size(), before + (c.taken ? 1 : 0));
    if (!c.taken) {
      EXPECT_EQ(out.refusal().kind, RefusalKind::not_found);
      EXPECT_EQ(out.refusal().message, finance::kChosenCategoryGone);
    }
  }
}

// One input is reused from step to step, so each step differs from the one before only in the
// fields it sets. Leaving expense_uuid unset adds an expense; setting it changes that one.
TEST_F(RecordOps, ExpensesAreAddedForTheTillAndChangedOnlyInTheStore) {
  finance::ExpenseInput in;
  in.description = "fuel";
  in.amount = 0;
  // The zero amount has to be refused before the date is asked for; otherwise this reader throws
  // and the test fails.
  in.date = unread();
  in.till_store = kStore;
  in.till_branch = kBranch;
  auto refused = finance::save_expense(session(), std::string(kStore), std::string(kActorUser), in);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().message, "Amount must be greater than zero.");

  in.amount = 40;
  in.date = day(fifth_);
  auto added = finance::save_expense(session(), std::string(kStore), std::string(kActorUser), in);
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(added->created);
  const auto rows = stored_rows<Expense>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->store_uuid, std::optional<std::string>(kStore));
  EXPECT_EQ(rows[0]->branch_uuid, std::optional<std::string>(kBranch));
  EXPECT_EQ(rows[0]->recorded_by_user_uuid, std::optional<std::string>(kActorUser));

  // The input still carries an amount of 40, so a stored amount of 10 afterwards shows that the
  // refused change did not reach the other store's row.
  const auto theirs = expense(10, kOtherStore);
  in.expense_uuid = theirs->uuid;
  auto foreign = finance::save_expense(session(), std::string(kStore), std::nullopt, in);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.refusal().kind, RefusalKind::not_found);
  EXPECT_DOUBLE_EQ(*stored_row<Expense>(theirs->uuid)->amount, 10);

  // A changed expense is queued for the sync again.
  auto till = open_session();
  till->execute("UPDATE expense SET last_synced = '2024-03-05 10:00:00'");
  till->commit();
  in.expense_uuid = rows[0]->uuid;
  in.amount = 45;
  auto changed = finance::save_expense(*till, std::string(kStore), std::nullopt, in);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(changed->created);
  EXPECT_DOUBLE_EQ(*stored_row<Expense>(rows[0]->uuid)->amount, 45);
  // An empty last_synced is what marks the row for the next push; without the reset the new amount
  // of 45 would look already sent.
  EXPECT_FALSE(stored_row<Expense>(rows[0]->uuid)->last_synced.has_value());
}

// Deletion only marks the row: it can still be read afterwards with its deleted flag set, which is
// also why a second deletion succeeds.
TEST_F(RecordOps, RecordsAreDeletedOnlyInTheirStore) {
  const auto mine = expense(10), theirs = expense(20, kOtherStore);
  EXPECT_EQ(finance::delete_record<Expense>(session(), std::string(kStore), theirs->uuid, finance::kExpenseNotFound).refusal().kind,
            RefusalKind::not_found);
  EXPECT_TRUE(finance::delete_record<Expense>(session(), std::string(kStore), mine->uuid, finance::kExpenseNotFound).ok());
  // Deleted already, it is still the store's row.
  EXPECT_TRUE(finance::delete_record<Expense>(session(), std::string(kStore), mine->uuid, finance::kExpenseNotFound).ok());
  EXPECT_TRUE(stored_row<Expense>(mine->uuid)->deleted.value_or(false));
  EXPECT_FALSE(stored_row<Expense>(theirs->uuid)->deleted.value_or(false));
  // Empty for two different reasons: one expense is marked deleted and the other belongs to
  // another store.
  EXPECT_TRUE(finance::live_expenses(session(), std::string(kStore)).empty());
}

TEST_F(RecordOps, RevaluationRecordsItsHistoryAndTheChangeAsEquity) {
  // Equity is the new value less the old one: 650.5 - 400 = 250.5 and 100 - 400 = -300. With no
  // current value the purchase price of 500 stands in, so 450 gives -50. An unchanged value gives
  // no transaction at all.
  const struct {
    const char* name;
    std::optional<double> value;
    double new_value;
    std::optional<double> equity;  // none: no equity transaction
  } cases[] = {{"gains", 400.0, 650.5, 250.5},
               {"loses", 400.0, 100, -300},
               {"stays", 400.0, 400, std::nullopt},
               {"had no value: worth its price", std::nullopt, 450, -50}};
  for (const auto& c : cases) {
    const auto a = asset(c.name, c.value);
    auto out = finance::revalue_asset(session(), std::string(kStore), std::string(kActorUser),
                                      {a->uuid, c.new_value, day(fifth_), "market"});
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_DOUBLE_EQ(*stored_row<Asset>(a->uuid)->current_value, c.new_value) << c.name;
    auto other = open_session();
    auto equity = other->query<OwnerEquityTransaction>().filter_by("related_asset_uuid", orm::Value(a->uuid)).all();
    ASSERT_EQ(equity.size(), c.equity ? 1u : 0u) << c.name;
    if (c.equity) {
      EXPECT_DOUBLE_EQ(*equity[0]->amount, *c.equity) << c.name;
      EXPECT_EQ(equity[0]->transaction_type, std::optional<std::string>("asset_revaluation"));
      EXPECT_EQ(equity[0]->description, "Revaluation of " + std::string(c.name) + ": market");
    }
    // The history gets its row in each case, even for "stays", where nothing is written to equity.
    EXPECT_EQ(other->query<models::AssetRevaluationHistory>().filter_by("asset_uuid", orm::Value(a->uuid)).count(),
              1);
  }
  // The throwing date reader shows that the store check comes before the date is read.
  const auto theirs = asset("theirs", 10, 10, kOtherStore);
  auto foreign = finance::revalue_asset(session(), std::string(kStore), std::nullopt,
                                        {theirs->uuid, 99, unread(), ""});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.refusal().kind, RefusalKind::not_found);
  EXPECT_DOUBLE_EQ(*stored_row<Asset>(theirs->uuid)->current_value, 10);
}

// The page read the asset at 400; another owner revalued it to 600 meanwhile. The equity entry is the
// change from the value stored when this revaluation takes the write lock.
TEST_F(RecordOps, RevaluationCountsFromTheValueStoredWhenItTakesTheLock) {
  const auto a = asset("Van", 400);
  // This read is needed for the setup: it loads the asset into session() at 400, so the second
  // revaluation starts with an outdated copy in its own session.
  ASSERT_EQ(finance::live_assets(session(), std::string(kStore)).size(), 1u);
  {
    auto other = open_session();
    ASSERT_TRUE(finance::revalue_asset(*other, std::string(kStore), std::nullopt, {a->uuid, 600, day(fifth_), "a"}).ok());
  }
  auto out = finance::revalue_asset(session(), std::string(kStore), std::nullopt, {a->uuid, 700, day(fifth_), "b"});
  ASSERT_TRUE(out.ok());
  EXPECT_DOUBLE_EQ(out->old_value, 600);
  double total = 0;
  for (const auto& t : stored_rows<OwnerEquityTransaction>()) total += *t->amount;
  // The entries are 600 - 400 = 200 and 700 - 600 = 100. Counting the second from the outdated 400
  // would give 300 for it and 500 in all.
  EXPECT_DOUBLE_EQ(total, 300);
}

// Follows one transaction through adding, editing and deletion, then checks that a row of another
// store is out of reach.
TEST_F(RecordOps, EquityTransactionsNeedATypeAndAPositiveAmount) {
  const struct {
    std::optional<std::string> type;
    double amount;
    bool accepted;
  } cases[] = {{std::nullopt, 10, false}, {"", 10, false}, {"initial_capital", 0, false},
               {"initial_capital", 1000.006, true}};
  for (const auto& c : cases) {
    // Refused cases get the throwing date reader, so type and amount must both be checked before
    // the date is read.
    finance::EquityInput in{c.type, c.amount, c.accepted ? day(fifth_) : unread(), "ref", "d"};
    auto out = finance::add_equity_transaction(session(), std::string(kActorUser), in);
    EXPECT_EQ(out.ok(), c.accepted) << c.type.value_or("(none)") << " " << c.amount;
    if (!c.accepted) {
      EXPECT_EQ(out.refusal().message, finance::kEquityRefusal);
    }
  }
  auto rows = stored_rows<OwnerEquityTransaction>();
  ASSERT_EQ(rows.size(), 1u);
  // Amounts are rounded to cents when stored: 1000.006 becomes 1000.01.
  EXPECT_DOUBLE_EQ(*rows[0]->amount, 1000.01);
  const std::string uuid = rows[0]->uuid;

  // A withdrawal is entered as a positive amount too; the type tells the direction. So -5 is
  // refused and 5 is accepted, under the same rule as when adding.
  auto refused = finance::edit_equity_transaction(session(), std::string(kStore), uuid,
                                                  {"owner_withdrawal", -5, unread(), "", ""});
  EXPECT_EQ(refused.refusal().message, finance::kEquityRefusal);
  ASSERT_TRUE(finance::edit_equity_transaction(session(), std::string(kStore), uuid,
                                               {"owner_withdrawal", 5, day(fifth_), "r2", ""})
                  .ok());
  EXPECT_EQ(stored_row<OwnerEquityTransaction>(uuid)->transaction_type, std::optional<std::string>("owner_withdrawal"));

  auto theirs = std::make_shared<OwnerEquityTransaction>();
  theirs->transaction_type = "initial_capital";
  theirs->amount = 1;
  theirs->date = fifth_;
  theirs->store_uuid = kOtherStore;
  saved(theirs);
  EXPECT_EQ(finance::delete_equity_transaction(session(), std::string(kStore), theirs->uuid).refusal().kind,
            RefusalKind::not_found);
  EXPECT_TRUE(finance::delete_equity_transaction(session(), std::string(kStore), uuid).ok());
  const auto gone = stored_row<OwnerEquityTransaction>(uuid);
  // Holds whether the row is removed outright or only marked deleted; the test does not tie the
  // operation to either.
  EXPECT_TRUE(!gone || gone->deleted.value_or(false));
  EXPECT_TRUE(finance::equity_transactions(*open_session(), std::string(kStore)).empty());
  EXPECT_FALSE(stored_row<OwnerEquityTransaction>(theirs->uuid)->deleted.value_or(false));
}

TEST_F(RecordOps, RegisterReadsCountTheStoresLiveRows) {
  auto rent = std::make_shared<ExpenseCategory>();
  rent->name = "Rent";
  rent->store_uuid = kStore;
  saved(rent);
  // Of these four expenses only 100 and 50 count, giving 2 and 150. The 70 belongs to the other
  // store although it links to the same category, and the 5 is deleted straight after it is saved.
  expense(100, kStore, rent->uuid);
  expense(50, kStore, rent->uuid);
  expense(70, kOtherStore, rent->uuid);
  finance::delete_record<Expense>(session(), std::string(kStore), expense(5, kStore, rent->uuid)->uuid,
                                 finance::kExpenseNotFound);
  const auto figures = finance::category_figures(session(), std::string(kStore));
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].expense_count, 2);
  EXPECT_DOUBLE_EQ(figures[0].total_amount, 150);

  EXPECT_EQ(finance::expenses_to_export(session(), std::string(kStore), {"Rent", std::nullopt, std::nullopt}).size(), 2u);
  EXPECT_TRUE(finance::expenses_to_export(session(), std::string(kStore), {"Nothing", std::nullopt, std::nullopt}).empty());
  // The first date is a lower bound: both live expenses are dated 5 March, one day too early.
  EXPECT_TRUE(finance::expenses_to_export(session(), std::string(kStore), {"", orm::Date{std::chrono::year{2024} / 3 / 6}, std::nullopt}).empty());

  // The total adds current values, 300 + 200 = 500. Adding purchase prices would give 1000, as
  // both default to 500. Neither asset is given a category, yet they come back together in one
  // entry.
  asset("Van", 300);
  asset("Shelf", 200);
  asset("Theirs", 900, 900, kOtherStore);
  const auto categories = finance::asset_categories(session(), std::string(kStore));
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].count, 2);
  EXPECT_DOUBLE_EQ(categories[0].total_value, 500);
}

}  // namespace
}  // namespace kov::testing
