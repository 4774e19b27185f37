// A cashier's register shift and payouts as operations: one open shift at a time, payouts only against
// it, the close storing the drawer's figures, and refusals that write nothing.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "models/finance.h"
#include "services/sales/payouts.h"
#include "services/sales/shifts.h"
#include "services/sales/till_fixture.h"
#include "services/sales/shift_cash.h"

namespace kov::testing {
namespace {

namespace sales = services::sales;
using services::RefusalKind;

// Drives the register operations from opening to payout, close and figures, and checks both the
// answers and what is left in the database. The operations run on the fixture's session(), while
// stored rows are mostly read back through a new open_session(), so the checks see committed data
// and not objects the operation still holds. Order matters: a payout or a close needs an open
// shift, and figures need the uuid of a shift that exists. The refusal cases use the amounts
// defined here, and the last tests cover two threads opening at once and the limits of cashier and
// store.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// NaN compares false with every number, so a plain "less than zero" check would let it through;
// the close case below needs it refused as invalid.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using ShiftOperations = TillOperationTest;

// Ties the lookup to kActorUser, the cashier who does the work in these tests. The result is null
// when that cashier has no open shift, which the tests use as a condition.
std::shared_ptr<models::POSShift> open_shift_of(orm::Session& s) {
  return services::sales::shift_cash::open_shift_of(s, kActorUser);
}

TEST_F(ShiftOperations, OneOpenShiftPayoutsAgainstItAndACloseThatStoresTheDrawer) {
  const sales::Payout bread{50.0, "Bread", ""};
  // No shift exists yet, so a payout that is valid in itself is refused as a conflict and not as
  // invalid input.
  auto early = sales::record_payout(session(), actor(), bread);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(early.refusal().message, "Please open a register shift first.");

  ASSERT_TRUE(sales::open_shift(session(), actor(), 100.0));
  // The amount differs from the first opening on purpose: had the second call overwritten the
  // shift, the stored starting cash would read 5 instead of 100.
  auto again = sales::open_shift(session(), actor(), 5.0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(again.refusal().message, "Shift already open.");
  // The temporary session ends with this statement. The shared pointer keeps the loaded shift
  // alive, and its uuid serves the rest of the test.
  auto shift = open_shift_of(*open_session());
  ASSERT_TRUE(shift);
  EXPECT_EQ(shift->starting_cash, 100.0) << "a second opening changes nothing";

  ASSERT_TRUE(sales::record_payout(session(), actor(), bread));
  {
    auto s = open_session();
    // This is the one payout that succeeded, as the early one was refused, so first() needs no
    // filter. The row must be tied to the shift, the cashier and the store.
    auto expense = s->query<models::Expense>().first();
    ASSERT_TRUE(expense);
    EXPECT_EQ(expense->shift_uuid, shift->uuid);
    EXPECT_EQ(expense->recorded_by_user_uuid, kActorUser);
    EXPECT_EQ(expense->store_uuid, kStore);
    EXPECT_EQ(expense->notes, "POS Payout");
    EXPECT_FALSE(expense->category_uuid);
  }

  // 100 starting cash less the 50 payout leaves 50 expected in the drawer.
  auto figures = sales::shift_figures(session(), actor(), shift->uuid);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->figures.payouts, 50.0);
  EXPECT_EQ(figures->figures.expected_cash, 50.0);

  // Counting 40 against an expected 50 must store a difference of 40 - 50 = -10, so a shortage is
  // negative.
  auto closed = sales::close_shift(session(), actor(), 40.0, "short");
  ASSERT_TRUE(closed) << closed.refusal().message;
  EXPECT_EQ(closed->figures.expected_cash, 50.0);
  {
    auto stored = open_session()->get<models::POSShift>(orm::Value(shift->uuid));
    EXPECT_EQ(stored->status, "Closed");
    EXPECT_EQ(stored->actual_cash, 40.0);
    EXPECT_EQ(stored->expected_cash, 50.0);
    EXPECT_EQ(stored->difference, -10.0);
    EXPECT_EQ(stored->notes, "short");
    EXPECT_TRUE(stored->end_time);
  }
  // The first close left no open shift, so a repeat is a conflict and cannot replace the stored
  // count of 40 with 0.
  auto twice = sales::close_shift(session(), actor(), 0.0, "");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(twice.refusal().message, "No open shift.");
  EXPECT_TRUE(sales::shift_figures(session(), actor(), shift->uuid)) << "a closed shift keeps its figures";
}

// Amounts that are no amounts, and a caller with nobody signed in, are refused and write nothing.
TEST_F(ShiftOperations, RefusalsWriteNothing) {
  const services::Actor nobody{};
  // The call is held as a function so that it runs inside the loop, under the trace with its name,
  // and not while the table is being built.
  struct Case {
    const char* name;
    std::function<services::Refusal()> call;
    RefusalKind kind;
    std::string message;
  };
  // An accepted call has no refusal to read, so it becomes a default Refusal and the comparison
  // with the expected message reports it.
  const auto refusal_of = [](auto outcome) { return outcome.ok() ? services::Refusal{} : outcome.refusal(); };
  // No shift is open in any of these cases, yet bad amounts are answered as invalid and not as a
  // conflict. The input check therefore has to come before the search for an open shift.
  const Case cases[] = {
      {"infinite starting cash", [&] { return refusal_of(sales::open_shift(session(), actor(), kInfinity)); },
       RefusalKind::invalid, "Invalid starting cash."},
      {"opened by nobody", [&] { return refusal_of(sales::open_shift(session(), nobody, 10)); },
       RefusalKind::forbidden, "Not logged in"},
      {"a count that is not a number", [&] { return refusal_of(sales::close_shift(session(), actor(), kNaN, "")); },
       RefusalKind::invalid, "Invalid counted cash."},
      {"closed by nobody", [&] { return refusal_of(sales::close_shift(session(), nobody, 0, "")); },
       RefusalKind::forbidden, "Not logged in"},
      {"a payout of nothing", [&] { return refusal_of(sales::record_payout(session(), actor(), {0, "Bread", ""})); },
       RefusalKind::invalid, "Invalid amount or description."},
      {"a negative payout", [&] { return refusal_of(sales::record_payout(session(), actor(), {-5, "Bread", ""})); },
       RefusalKind::invalid, "Invalid amount or description."},
      {"an infinite payout",
       [&] { return refusal_of(sales::record_payout(session(), actor(), {kInfinity, "Bread", ""})); },
       RefusalKind::invalid, "Invalid amount or description."},
      {"a payout without description",
       [&] { return refusal_of(sales::record_payout(session(), actor(), {5, "", ""})); }, RefusalKind::invalid,
       "Invalid amount or description."},
      {"a payout by nobody", [&] { return refusal_of(sales::record_payout(session(), nobody, {5, "Bread", ""})); },
       RefusalKind::forbidden, "Not logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const services::Refusal r = c.call();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
  // Counted once after the whole table, so a row written by any one of the cases fails the test.
  EXPECT_EQ(stored_count<models::POSShift>(), 0);
  EXPECT_EQ(stored_count<models::Expense>(), 0);
}

// Two tills opening the same cashier's register at once, each on its own connection: the write lock
// makes the second see the first's shift.
TEST_F(ShiftOperations, TwoOpeningsAtOnceOpenOneShift) {
  // One session per thread, so neither connection is shared between the two tills.
  std::unique_ptr<orm::Session> sessions[] = {open_session(), open_session()};
  // Each reads first, so that without the lock both would find no open shift.
  for (auto& s : sessions) EXPECT_FALSE(open_shift_of(*s));
  // Each thread fills its own slot, so the answers need no lock of their own.
  std::optional<services::Outcome<services::Done>> answers[2];
  std::thread tills[2];
  // The index is captured by value because the loop changes it while the threads run. The starting
  // amounts are 10 and 20.
  for (int i = 0; i < 2; ++i)
    tills[i] = std::thread([&, i] { answers[i].emplace(sales::open_shift(*sessions[i], actor(), 10.0 * (i + 1))); });
  // Both threads must be joined before the answers are read, and before the sessions they use by
  // reference go away.
  for (auto& t : tills) t.join();
  // The two results must differ, so exactly one opening succeeds; which till wins is left open.
  EXPECT_NE(answers[0]->ok(), answers[1]->ok());
  for (const auto& a : answers) {
    if (!a->ok()) {
      EXPECT_EQ(a->refusal().message, "Shift already open.");
    }
  }
  EXPECT_EQ(stored_count<models::POSShift>(), 1);
}

TEST_F(ShiftOperations, FiguresAreTheCashiersOwnAndPayoutCategoriesTheStores) {
  ASSERT_TRUE(sales::open_shift(session(), actor(), 20.0));
  const std::string uuid = open_shift_of(session())->uuid;
  // A copy of the signed-in cashier with another user id, so the store stays the same and the
  // refusal rests on the user alone.
  services::Actor other = actor();
  other.user_uuid = "55555555-5555-4555-8555-555555555555";
  EXPECT_FALSE(sales::shift_figures(session(), other, uuid)) << "another cashier's shift is not shown";
  EXPECT_FALSE(sales::shift_figures(session(), services::Actor{}, uuid));
  EXPECT_FALSE(sales::shift_figures(session(), actor(), "nothing"));
  EXPECT_FALSE(sales::shift_figures(session(), actor(), ""));
  // With no payouts or sales the expected cash is just the starting 20.
  EXPECT_EQ(sales::shift_figures(session(), actor(), uuid)->figures.expected_cash, 20.0);

  add_tenant_rows("store-2", "branch-2");
  // Each unwanted category fails on one point: "Gone" is deleted but in the right store, "Theirs"
  // is live but in another store. Only "Fuel" may be listed.
  const struct {
    const char* name;
    std::string store;
    bool deleted;
  } categories[] = {{"Fuel", kStore, false}, {"Gone", kStore, true}, {"Theirs", "store-2", false}};
  for (const auto& c : categories) {
    auto category = std::make_shared<models::ExpenseCategory>();
    category->name = c.name;
    category->store_uuid = c.store;
    category->deleted = c.deleted;
    session().add(category);
  }
  session().commit();
  auto listed = sales::payout_categories(session(), kStore);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->name, "Fuel");
}

}  // namespace
}  // namespace kov::testing
