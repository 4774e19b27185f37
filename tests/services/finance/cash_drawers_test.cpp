/*
 * Runs the cash drawer operations against a real test database: settling a shift's drawer, listing
 * drawers through filters, and naming the users a store can filter by. Shifts are inserted
 * directly in whatever status a case needs, then settled through the fixture's session. Results
 * are read back through a separate session, so the checks see what was committed. A second store's
 * rows stand beside the first's to show that they stay out of reach.
 */
#include "services/finance/cash_drawers.h"

#include <regex>

#include "services/operation_test.h"

namespace kov::testing {
namespace {

namespace finance = services::finance;
using models::POSShift;
using services::RefusalKind;

// Gives each test two stores and one cashier, who owns every shift added through the helper.
class CashDrawerOps : public OperationTest {
 protected:
  // The second store's tenant rows must exist before users or shifts are added to it, and the
  // cashier before any shift, since add_shift reads cashier_.
  void SetUp() override {
    OperationTest::SetUp();
    add_tenant_rows(kOtherStore, "branch-2");
    cashier_ = add_user("cashier", kStore);
  }

  std::string add_user(const std::string& name, const std::string& store, bool active = true) {
    auto u = std::make_shared<models::User>();
    u->username = name;
    u->password_hash = "h";
    u->store_uuid = store;
    u->active = active;
    session().add(u);
    session().commit();
    return u->uuid;
  }

  // Writes the row without going through settlement, so a shift can begin in any status, even
  // "Settled". Its counted cash of 90 falls short of the expected 100.
  std::string add_shift(const std::string& status, std::optional<std::string> notes = std::nullopt,
                        const std::string& store = kStore, const std::string& start = "2024-03-05 09:00:00") {
    auto s = std::make_shared<POSShift>();
    s->user_uuid = cashier_;
    s->start_time = orm::parse_timestamp(start);
    s->starting_cash = 20;
    s->expected_cash = 100;
    s->actual_cash = 90;
    s->status = status;
    s->notes = notes;
    s->store_uuid = store;
    session().add(s);
    session().commit();
    return s->uuid;
  }

  // Reads through a session of its own, so changes left uncommitted in session() don't show up as
  // stored.
  std::shared_ptr<POSShift> stored_shift(const std::string& uuid) {
    auto other = open_session();
    return other->get<POSShift>(orm::Value(uuid));
  }

  // The name "owner" given here is the one the note patterns look for after "by".
  static finance::SettlementInput settlement(std::optional<std::string> reason, bool is_final = false) {
    return {std::move(reason), is_final, "owner"};
  }

  static constexpr const char* kOtherStore = "55555555-5555-4555-8555-555555555555";
  std::string cashier_;
};

// The first row has no earlier notes, so its text starts at the bracket; the others keep the old
// note and a line break before the new one. A final settlement gives "Settled", any other
// "Partially Settled".
TEST_F(CashDrawerOps, SettlingMovesTheStatusAndSignsTheNote) {
  const struct {
    const char* status;
    std::optional<std::string> notes;
    bool is_final;
    const char* new_status;
    std::string pattern;
  } cases[] = {
      {"Closed", std::nullopt, true, "Settled", "\\[Settled on [-0-9]{10} [:0-9]{8} by owner\\]\nNote: counted"},
      {"Closed", "short", false, "Partially Settled",
       "short\n\\[Note Added / Partially Settled on [-0-9]{10} [:0-9]{8} by owner\\]\nNote: counted"},
      {"Partially Settled", "x", false, "Partially Settled", "x\n\\[Note Added .*\\]\nNote: counted"},
  };
  for (const auto& c : cases) {
    const std::string uuid = add_shift(c.status, c.notes);
    ASSERT_TRUE(finance::settle_cash_drawer(session(), std::string(kStore), uuid, settlement("counted", c.is_final)).ok());
    const auto s = stored_shift(uuid);
    EXPECT_EQ(s->status, c.new_status);
    // The whole text has to match, so a lost earlier note fails. Date and time are matched by
    // shape only, as they come from the clock.
    EXPECT_TRUE(std::regex_match(s->notes.value_or(""), std::regex(c.pattern))) << s->notes.value_or("");
    EXPECT_DOUBLE_EQ(s->actual_cash.value_or(0), 90);
  }
}

// Rows that break two rules show which is checked first: another store's drawer with no reason is
// "not found", and an open one with no reason is refused for its status. The reason is looked at
// last, and an empty one counts as missing.
TEST_F(CashDrawerOps, SettlingRefusesInItsOrderAndWritesNothing) {
  const std::string open = add_shift("Open"), settled = add_shift("Settled", "done");
  const std::string other = add_shift("Closed", "theirs", kOtherStore), closed = add_shift("Closed", "as closed");
  const std::string status = "Only Closed or Partially Settled drawers can be updated.";
  const struct {
    std::string uuid;
    std::optional<std::string> reason;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {"no-such-drawer", "x", RefusalKind::not_found, "Cash drawer not found."},
      {other, std::nullopt, RefusalKind::not_found, "Cash drawer not found."},
      {open, std::nullopt, RefusalKind::invalid, status},
      {settled, "x", RefusalKind::invalid, status},
      {closed, std::nullopt, RefusalKind::invalid, "A reason or note is required."},
      {closed, "", RefusalKind::invalid, "A reason or note is required."},
  };
  for (const auto& c : cases) {
    auto out = finance::settle_cash_drawer(session(), std::string(kStore), c.uuid, settlement(c.reason, true));
    ASSERT_FALSE(out.ok()) << c.uuid;
    EXPECT_EQ(out.refusal().kind, c.kind) << c.uuid;
    EXPECT_EQ(out.refusal().message, c.message) << c.uuid;
  }
  // The notes would have grown had any refused attempt on this drawer been written.
  EXPECT_EQ(stored_shift(closed)->notes, "as closed");
  EXPECT_EQ(stored_shift(settled)->status, "Settled");
  EXPECT_EQ(stored_shift(other)->status, "Closed");
}

// A page reads the drawer list; another owner settles a drawer finally before this one's note. The
// check runs on the status stored when the settlement takes the write lock.
TEST_F(CashDrawerOps, SettlingChecksTheStatusStoredWhenItTakesTheLock) {
  const std::string uuid = add_shift("Closed", "closing");
  // Reads the shift as "Closed" into this session before the other one settles it, so a check on
  // that earlier read would wrongly let the late note through.
  ASSERT_EQ(finance::list_cash_drawers(session(), std::string(kStore), {}).size(), 1u);
  {
    auto other = open_session();
    ASSERT_TRUE(finance::settle_cash_drawer(*other, std::string(kStore), uuid, settlement("final", true)).ok());
  }
  auto out = finance::settle_cash_drawer(session(), std::string(kStore), uuid, settlement("late note"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.refusal().message, "Only Closed or Partially Settled drawers can be updated.");
  EXPECT_EQ(stored_shift(uuid)->notes.value_or("").find("late note"), std::string::npos);
}

// Filters narrow one store's shifts, and the latest start comes first. Both day limits are
// inclusive, so the same day twice means that whole day. An hour's offset moves 23:30 on the 4th
// to 00:30 on the 5th, which brings the late shift in.
TEST_F(CashDrawerOps, ListFiltersByCashierStatusAndTheShopsDays) {
  const std::string colleague = add_user("colleague", kStore);
  add_user("retired", kStore, false);
  add_user("elsewhere", kOtherStore);
  // 23:30 UTC on the 4th is already the 5th for a shop an hour ahead.
  const std::string late = add_shift("Closed", std::nullopt, kStore, "2024-03-04 23:30:00");
  const std::string morning = add_shift("Settled", std::nullopt, kStore, "2024-03-05 09:00:00");
  add_shift("Closed", std::nullopt, kOtherStore);
  const std::string next = add_shift("Closed", std::nullopt, kStore, "2024-03-06 09:00:00");
  // add_shift gives every shift to cashier_, so this one is handed to the colleague in SQL.
  session().execute("UPDATE pos_shift SET user_uuid = :u WHERE uuid = :s", {{"u", colleague}, {"s", next}});
  session().commit();
  const orm::Date fifth = std::chrono::year{2024} / 3 / 5;
  const std::chrono::seconds hour{3600};
  const struct {
    const char* name;
    finance::DrawerFilter filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"everything, latest first", {}, {next, morning, late}},
      {"one status", {.status = "Settled"}, {morning}},
      {"one cashier", {.user_uuid = colleague}, {next}},
      {"the fifth on the shop's clock", {.first_day = fifth, .last_day = fifth, .shop_offset = hour}, {morning, late}},
      {"the fifth in UTC", {.first_day = fifth, .last_day = fifth}, {morning}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> listed;
    for (const auto& s : finance::list_cash_drawers(session(), std::string(kStore), c.filter))
      listed.push_back(s->uuid);
    EXPECT_EQ(listed, c.expected) << c.name;
  }
  // The retired user is inactive and the other belongs to the second store, so neither is offered.
  std::vector<std::string> names;
  for (const auto& u : finance::drawer_users(session(), std::string(kStore))) names.push_back(*u->username);
  EXPECT_EQ(names, (std::vector<std::string>{"cashier", "colleague"}));
}

}  // namespace
}  // namespace kov::testing
