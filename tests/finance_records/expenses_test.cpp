// Expense categories with their figures and the seeded defaults, the expense register's saves,
// deletions and month figures, and the expense CSV export with its filters.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/tz/tz.h"
#include "records_fixture.h"
#include "support/computer_zone.h"

namespace kov::records_testing {
namespace {

namespace fr = services::finance::figures;
using std::chrono::days;
using std::chrono::sys_days;

// The calendar day in UTC, cut down from the current instant. The shop's own day can be a
// different one, so this is only for comparing against it, not for dating expenses that must fall
// on the shop's today.
orm::Date today_utc() { return orm::Date{std::chrono::floor<days>(orm::utc_now())}; }
// Goes through sys_days so the offset counts real days and carries over month and year ends: the
// first of March with offset -1 gives the last day of February.
std::string day_text(orm::Date d, int offset = 0) {
  return orm::format_date(orm::Date{sys_days(d) + days(offset)});
}

// Fixture for the expense pages. The helpers go through the real routes, so each check covers the
// form, the store's filtering and the page's figures together; rows the forms could not make are
// added straight to the database.
class Expenses : public RecordsTill {
 protected:
  // Creating and editing share this address: a form carrying expense_uuid edits that expense, one
  // without it adds a new one.
  web::TestResponse save_expense(MultiDict form) { return post_form("/finance/expenses", std::move(form)); }
  // Reads the names the page itself offers, in page order, so a deleted category shows up here as
  // a missing name.
  std::vector<std::string> category_names() {
    std::vector<std::string> out;
    const Json values = page("/finance/expense_categories");
    for (const Json& c : values["categories"]) out.push_back(c["name"]);
    return out;
  }
  // The query must bring its own "?", since it is appended as it stands; an empty one asks for the
  // export without filters.
  web::TestResponse export_with(const std::string& query) {
    return owner().get("/finance/expenses/export" + query);
  }
};

// A name counts as taken even when its holder is deleted or belongs to another store. The
// comparison is exact: "fuel" and " Fuel" are accepted beside "Fuel", so neither case nor
// surrounding spaces are folded.
TEST_F(Expenses, CategoryFormRefusesMissingAndTakenNames) {
  add_category("Deleted one", STORE, true);
  add_category("Theirs", OTHER_STORE);
  struct Case {
    MultiDict form;
    std::string flash;
  } cases[] = {
      {{{"description", "x"}}, "error|Category name is required."},
      {{{"name", ""}}, "error|Category name is required."},
      {{{"name", "Deleted one"}}, "error|A category with this name already exists."},
      {{{"name", "Theirs"}}, "error|A category with this name already exists."},
      {{{"name", "Fuel"}}, "success|New expense category added successfully."},
      {{{"name", "fuel"}, {"color", ""}}, "success|New expense category added successfully."},
      {{{"name", " Fuel"}}, "success|New expense category added successfully."},
      {{{"name", "Fuel"}}, "error|A category with this name already exists."},
  };
  // The cases share one database and depend on their order: "Fuel" is accepted the first time and
  // refused in the last case because the earlier one stored it.
  for (auto& c : cases) EXPECT_EQ(flash_of(post_form("/finance/expense_categories", c.form)), c.flash);
  orm::Session s = db();
  auto fuel = s.query<models::ExpenseCategory>().filter_by("name", orm::Value("Fuel")).one();
  // A colour that was not sent falls back to "primary", while one sent empty is stored empty, as
  // the "fuel" row below shows. Absent and empty fields are therefore different input here.
  EXPECT_EQ(fuel->color, "primary");
  EXPECT_EQ(fuel->description, "");
  EXPECT_EQ(fuel->created_by_user_uuid, owner_->uuid);
  EXPECT_EQ(s.query<models::ExpenseCategory>().filter_by("name", orm::Value("fuel")).one()->color, "");
}

// Rent has four expenses but shows two worth 100 + 50.5 = 150.5: the deleted 900 and the other
// store's 900 stay out. Fuel, with no expenses, must still be listed with zeros.
TEST_F(Expenses, CategoryPageCountsLiveExpensesAndDropsDeletedCategories) {
  const std::string rent = add_category("Rent");
  const std::string fuel = add_category("Fuel");
  add_expense({.amount = 100, .category = rent});
  add_expense({.amount = 50.5, .category = rent});
  add_expense({.amount = 900, .category = rent, .deleted = true});
  add_expense({.amount = 900, .category = rent, .store = OTHER_STORE});
  const Json values = page("/finance/expense_categories");
  ASSERT_EQ(values["category_stats"].size(), 2u);
  // Fuel comes first although it was added second, because the page sorts categories by name; the
  // fixed indexes rely on that.
  EXPECT_EQ(values["category_stats"][0]["category"]["name"], "Fuel");
  EXPECT_EQ(values["category_stats"][0]["expense_count"], 0);
  EXPECT_EQ(values["category_stats"][0]["total_amount"], 0);
  EXPECT_EQ(values["category_stats"][1]["expense_count"], 2);
  EXPECT_DOUBLE_EQ(values["category_stats"][1]["total_amount"], 150.5);

  auto r = owner().post("/finance/expense_categories/" + fuel + "/delete");
  EXPECT_EQ(r.location(), "/finance/expense_categories");
  EXPECT_EQ(flash_of(r), "success|Expense category deleted.");
  EXPECT_EQ(category_names(), std::vector<std::string>{"Rent"});
  // Deleting an already deleted category succeeds again, so a repeated click is harmless. Only an
  // unknown uuid or another store's category answers 404.
  EXPECT_EQ(flash_of(owner().post("/finance/expense_categories/" + fuel + "/delete")),
            "success|Expense category deleted.");
  EXPECT_EQ(owner().post("/finance/expense_categories/nope/delete").status, 404);
  EXPECT_EQ(
      owner().post("/finance/expense_categories/" + add_category("Far", OTHER_STORE) + "/delete").status,
      404);
}

// Expected figures, by hand: Rent is 100 + 25 + 10 = 135 over three expenses, Fuel is 7 over one,
// Water has none. The 50 is deleted, the 900 and 300 are another store's and the 60 has no
// category.
TEST_F(Expenses, CategoryFiguresCountTheStoresLiveExpensesOfEachCategoryApart) {
  const std::string rent = add_category("Rent");
  const std::string fuel = add_category("Fuel");
  add_category("Water");
  const std::string theirs = add_category("Theirs", OTHER_STORE);
  add_expense({.amount = 100, .category = rent});
  const std::string never_flagged = add_expense({.amount = 25, .category = rent});
  const std::string unowned = add_expense({.amount = 10, .category = rent});
  add_expense({.amount = 7, .category = fuel});
  add_expense({.amount = 50, .category = fuel, .deleted = true});
  add_expense({.amount = 900, .category = fuel, .store = OTHER_STORE});
  add_expense({.amount = 300, .category = theirs, .store = OTHER_STORE});
  add_expense({.amount = 60});  // uncategorised: in no category's figures
  {
    // A row an older till wrote before deletions were flagged, and one that belongs to every store.
    orm::Session s = db();
    // In SQL a comparison with NULL is not true, so a plain "deleted = 0" condition would lose
    // this row. The figures must treat an unset flag as not deleted.
    s.execute("UPDATE expense SET deleted = NULL WHERE uuid = :u", {{"u", never_flagged}});
    // A row without a store must be counted too, so matching on the store's uuid alone would leave
    // Rent 10 short.
    s.execute("UPDATE expense SET store_uuid = NULL WHERE uuid = :u", {{"u", unowned}});
    s.commit();
  }
  struct Figures {
    std::int64_t count;
    double total;
  };
  const std::map<std::string, Figures> expected = {{"Fuel", {1, 7}}, {"Rent", {3, 135}}, {"Water", {0, 0}}};
  const Json values = page("/finance/expense_categories");
  // The equal size together with the name lookup in the loop shows that the list holds just these
  // three, so the other store's category cannot slip in.
  ASSERT_EQ(values["category_stats"].size(), expected.size());
  for (const Json& stat : values["category_stats"]) {
    const std::string name = stat["category"]["name"];
    SCOPED_TRACE(name);
    // Stops with the category's name in the message before at() would throw on a name that is not
    // expected.
    ASSERT_EQ(expected.count(name), 1u);
    EXPECT_EQ(stat["expense_count"], expected.at(name).count);
    EXPECT_DOUBLE_EQ(stat["total_amount"].get<double>(), expected.at(name).total);
  }
  // Index 2 is Water in name order. The loop reads totals as doubles, which would hide the
  // difference between 0 and 0.0, so the JSON type is checked separately.
  EXPECT_TRUE(values["category_stats"][2]["total_amount"].is_number_integer()) << "a category of nothing shows 0";
}

// Opening the register is what seeds the categories. Two exist beforehand, one live and one
// deleted, and the page is opened twice to show that the second visit adds nothing.
TEST_F(Expenses, RegisterSeedsTheDefaultsOnceWithTheirStoreUuids) {
  const std::string kept = add_category("Transportation");
  add_category("Salary & Wages", STORE, true);
  page("/finance/expenses");
  page("/finance/expenses");
  orm::Session s = db();
  // The count includes the deleted row: two added by hand and six seeded make eight. The page
  // lists seven of them, leaving out the deleted one.
  EXPECT_EQ(s.query<models::ExpenseCategory>().count(), 8);
  // A default that exists by name is left as it is, a deleted one stays deleted.
  EXPECT_EQ(s.get<models::ExpenseCategory>(orm::Value(kept))->color, "primary");
  EXPECT_EQ(s.query<models::ExpenseCategory>().filter_by("name", orm::Value("Salary & Wages")).one()->deleted,
            true);
  // Looks the row up by a uuid worked out from the store and the name, which succeeds only if
  // seeding used that same derivation and not a random uuid.
  auto bills =
      s.get<models::ExpenseCategory>(orm::Value(fr::default_category_uuid(STORE, "Bills & Utilities")));
  ASSERT_TRUE(bills);
  EXPECT_EQ(bills->color, "success");
  EXPECT_EQ(bills->description, "Electricity, water, internet, phone, and other utility bills");
  // A seeded category has no creating user, unlike one added through the form. The log line is
  // expected once although the page was opened twice.
  EXPECT_EQ(bills->created_by_user_uuid, std::nullopt);
  EXPECT_EQ(
      s.query<models::Log>().where("message LIKE 'Expense category Bills & Utilities created by %'").count(),
      1);
  const Json values = page("/finance/expenses");
  EXPECT_EQ(values["categories"].size(), 7u);
  EXPECT_EQ(values["categories"][0]["name"], "Bills & Utilities");
}

// The register's month, the assets page's today and the current owners' equity are the shop's, also at
// an hour when the UTC date is another one.
TEST_F(Expenses, TodayOfTheRecordsPagesIsTheShopsDay) {
  // Fixes the computer's own zone for the whole test, so the only thing that moves the shop's day
  // is the offset set below.
  kov::testing::ComputerZone utc("UTC");
  const std::chrono::seconds offset = kov::testing::shop_offset_off_the_computers_date();
  app().settings().set("APP_TIMEZONE_OFFSET", offset.count());
  // Adding the offset to the UTC instant gives the shop's wall clock, which is then rewrapped as a
  // local time so that it is formatted without another zone shift.
  const tz::LocalTime shop_now{(tz::utc_now() + offset).time_since_epoch()};
  // The first ten characters of the ISO text are the date, YYYY-MM-DD.
  const std::string today = tz::format_iso(shop_now, std::nullopt).substr(0, 10);
  // Guards the test's own premise: if both dates were equal, pages that wrongly used the UTC day
  // would pass as well.
  ASSERT_NE(orm::format_date(today_utc()), today) << "the dates must differ";
  add_expense({.amount = 30, .date = today});
  // When the shop's day is ahead of the UTC day, a register working in UTC would take this expense
  // for a future one and leave it out of the month.
  EXPECT_DOUBLE_EQ(page("/finance/expenses")["monthly_total"], 30.0);
  const Json assets = page("/finance/assets");
  EXPECT_EQ(assets["today"], today);
  EXPECT_EQ(assets["owners_equity"]["last_updated"], today);
  EXPECT_EQ(page("/finance/owners_equity")["owners_equity"]["last_updated"], today);
}

TEST_F(Expenses, RegisterFiguresCoverLiveExpensesOfTheMonthSoFar) {
  // The same shop day the pages work with. Taking the UTC day instead would make these figures
  // fail around midnight.
  const orm::Date today = routes::common::shop_today(app());
  const orm::Date first{today.year(), today.month(), std::chrono::day(1)};
  add_expense({.amount = 100, .date = orm::format_date(first)});
  add_expense({.amount = 40, .date = orm::format_date(today)});
  // One day before the first is always in the previous month, and 40 days ahead is always in a
  // later one, whatever day the test runs on.
  add_expense({.amount = 7, .date = day_text(first, -1)});     // last month
  add_expense({.amount = 1000, .date = day_text(today, 40)});  // after today
  add_expense({.amount = 500, .date = orm::format_date(today), .deleted = true});
  add_expense({.amount = 500, .date = orm::format_date(today), .store = OTHER_STORE});
  const Json values = page("/finance/expenses");
  EXPECT_EQ(values["active_page"], "expenses");
  // The list is wider than the month: last month's and the future expense are shown too, and only
  // the deleted one and the other store's are missing.
  EXPECT_EQ(values["expenses"].size(), 4u);
  EXPECT_EQ(values["expenses"][0]["amount"], 1000.0);  // newest date first
  // 100 + 40. On the first of a month both expenses share one date and the sum is unchanged.
  EXPECT_DOUBLE_EQ(values["monthly_total"], 140.0);
  // Divides by the days of the month gone so far, today included, not by the month's length: on
  // the 10th it is 140 / 10 = 14.
  EXPECT_DOUBLE_EQ(values["daily_average"], 140.0 / static_cast<unsigned>(today.day()));
  // Covers the whole list and not just the month: 100 + 40 + 7 + 1000.
  EXPECT_DOUBLE_EQ(values["total_amount"], 1147.0);
}

TEST_F(Expenses, SavesRefuseBadInputAndChangeNothing) {
  const std::string kept = add_expense({.amount = 10});
  // Each case expects a single message. An amount of zero is told as "error", while unreadable,
  // missing or unknown values come as "danger" with a prefix. "nan" is its own case because many
  // number parsers accept it, and NaN compares false with any limit.
  struct Case {
    MultiDict form;
    std::string flash;
  } cases[] = {
      {{{"description", "a"}, {"amount", "0"}, {"date", "2026-03-01"}},
       "error|Amount must be greater than zero."},
      // The expense it names is looked for before anything else the form sent is read.
      {{{"expense_uuid", "nope"}, {"description", "a"}, {"amount", "-5"}, {"date", "bad"}},
       "danger|An error occurred: Expense not found."},
      {{{"description", "a"}, {"amount", ""}, {"date", "2026-03-01"}},
       "danger|An error occurred: Amount is required."},
      {{{"description", "a"}, {"date", "2026-03-01"}}, "danger|An error occurred: Amount is required."},
      {{{"description", "a"}, {"amount", "ten"}, {"date", "2026-03-01"}},
       "danger|An error occurred: Amount must be a number."},
      {{{"description", "a"}, {"amount", "nan"}, {"date", "2026-03-01"}},
       "danger|An error occurred: Amount must be a number."},
      {{{"description", "a"}, {"amount", "5"}, {"date", "2026-13-01"}},
       "danger|An error occurred: Date must be a date written as YYYY-MM-DD."},
      {{{"description", "a"}, {"amount", "5"}, {"date", "01/03/2026"}},
       "danger|An error occurred: Date must be a date written as YYYY-MM-DD."},
      {{{"description", "a"}, {"amount", "5"}}, "danger|An error occurred: Date is required."},
      {{{"expense_uuid", "nope"}, {"description", "a"}, {"amount", "5"}, {"date", "2026-03-01"}},
       "danger|An error occurred: Expense not found."},
      {{{"description", "a"}, {"amount", "5"}, {"date", "2026-03-01"}, {"category_uuid", "nope"}},
       "danger|An error occurred: The chosen expense category no longer exists."},
  };
  for (auto& c : cases) {
    auto r = save_expense(c.form);
    EXPECT_EQ(r.location(), "/finance/expenses");
    // Compares the full list of messages, so a second one beside the expected fails. The text is
    // split at the first bar: "error|Amount..." becomes the pair "error" and "Amount...".
    EXPECT_EQ(flashes_of(r),
              (std::vector<std::pair<std::string, std::string>>{
                  {c.flash.substr(0, c.flash.find('|')), c.flash.substr(c.flash.find('|') + 1)}}));
  }
  // Without a description the row is refused at the commit, and only the failure is told.
  const auto missing = flashes_of(save_expense({{"amount", "5"}, {"date", "2026-03-01"}}));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].first, "danger");
  // Only the prefix is checked, as the wording after it is not fixed by this test.
  EXPECT_EQ(missing[0].second.rfind("An error occurred: ", 0), 0u);
  // The one row is the expense added at the start: no refused form created another, and its amount
  // is still 10.
  EXPECT_EQ(count<models::Expense>(), 1);
  EXPECT_DOUBLE_EQ(*stored<models::Expense>(kept)->amount, 10.0);
}

TEST_F(Expenses, ARefusedSaveShowsWhatWasTypedOnTheRegisterOnce) {
  const MultiDict typed = {{"description", "Sign repaint"}, {"amount", "0"}, {"date", "2026-03-01"},
                           {"category_uuid", ""}, {"notes", "two coats"}};
  EXPECT_EQ(save_expense(typed).location(), "/finance/expenses");
  // The refused form comes back field by field, with the empty category kept as an empty string
  // and not dropped.
  EXPECT_EQ(page("/finance/expenses")["typed"], (Json{{"description", "Sign repaint"}, {"amount", "0"},
                                                       {"date", "2026-03-01"}, {"category_uuid", ""},
                                                       {"notes", "two coats"}}));
  // The first view used up the kept form, so a reload starts with a clean one.
  EXPECT_TRUE(page("/finance/expenses")["typed"].is_null());
  // An accepted save leaves nothing behind for the form.
  EXPECT_EQ(save_expense({{"description", "Diesel"}, {"amount", "5"}, {"date", "2026-03-01"}}).location(),
            "/finance/expenses");
  EXPECT_TRUE(page("/finance/expenses")["typed"].is_null());
}

TEST_F(Expenses, SavesCreateEditAndSoftDelete) {
  const std::string rent = add_category("Rent");
  auto r = save_expense({{"description", "Shop rent"},
                         {"amount", "1500"},
                         {"date", "2026-03-01"},
                         {"category_uuid", rent},
                         {"notes", "March"}});
  EXPECT_EQ(flash_of(r), "success|New expense added successfully.");
  std::shared_ptr<models::Expense> e;
  {
    orm::Session s = db();
    // Copies the row out, so its values stay usable after the session in this block has closed.
    e = std::make_shared<models::Expense>(*s.query<models::Expense>().one());
  }
  EXPECT_EQ(e->category_uuid, rent);
  EXPECT_EQ(e->recorded_by_user_uuid, owner_->uuid);
  // The form sent neither store nor branch nor user; the route fills them in from the one who is
  // signed in.
  EXPECT_EQ(e->store_uuid, STORE);
  EXPECT_EQ(e->branch_uuid, BRANCH);
  {
    orm::Session s = db();
    // Puts a value in last_synced, so that finding it empty after the edit proves the edit cleared
    // it.
    s.execute("UPDATE expense SET last_synced = :t WHERE uuid = :u",
              {{"t", "2026-03-02 00:00:00"}, {"u", e->uuid}});
    s.commit();
  }
  // An edit replaces the whole record: the empty category_uuid takes the category off, and the
  // notes, which are not sent, end up empty instead of keeping "March".
  r = save_expense({{"expense_uuid", e->uuid},
                    {"description", "Rent"},
                    {"amount", "1600"},
                    {"date", "2026-03-02"},
                    {"category_uuid", ""}});
  EXPECT_EQ(flash_of(r), "success|Expense updated successfully.");
  auto edited = stored<models::Expense>(e->uuid);
  EXPECT_DOUBLE_EQ(*edited->amount, 1600.0);
  EXPECT_EQ(edited->category_uuid, std::nullopt);
  EXPECT_EQ(edited->notes, "");
  EXPECT_EQ(edited->last_synced, std::nullopt);
  EXPECT_EQ(edited->recorded_by_user_uuid, owner_->uuid);

  r = owner().post("/finance/expense/" + e->uuid + "/delete");
  EXPECT_EQ(flash_of(r), "success|Expense deleted successfully.");
  // The row is still there with its flag set; deletion hides it from the register without removing
  // it.
  EXPECT_EQ(stored<models::Expense>(e->uuid)->deleted, true);
  EXPECT_EQ(page("/finance/expenses")["expenses"].size(), 0u);
  // A deleted expense can still be corrected and stays deleted.
  save_expense(
      {{"expense_uuid", e->uuid}, {"description", "Rent"}, {"amount", "1700"}, {"date", "2026-03-02"}});
  EXPECT_DOUBLE_EQ(*stored<models::Expense>(e->uuid)->amount, 1700.0);
  EXPECT_EQ(stored<models::Expense>(e->uuid)->deleted, true);
  EXPECT_EQ(owner().post("/finance/expense/nope/delete").status, 404);
  EXPECT_EQ(owner().post("/finance/expense/" + add_expense({.store = OTHER_STORE}) + "/delete").status, 404);
  // Deletion lives under the singular "expense" path; the plural one is no route, even for an
  // expense that exists.
  EXPECT_EQ(owner().post("/finance/expenses/" + e->uuid + "/delete").status, 404);
}

// The first expense holds a line break, a comma and double quotes, the characters that force CSV
// quoting, and must read back unchanged after parsing.
TEST_F(Expenses, ExportRoundTripsEveryCell) {
  const std::string rent = add_category("Rent, \"main\" shop");
  const std::string gone = add_category("Old", STORE, true);
  add_expense({.amount = 1500,
               .date = "2026-03-02",
               .description = "Line one\nline two",
               .category = rent,
               .notes = "a, b",
               .user = owner_->uuid});
  add_expense({.amount = 0.1, .date = "2026-03-01", .description = "Tape", .category = gone});
  add_expense({.amount = 1e16, .date = "2026-02-01", .description = "=cmd"});
  add_expense({.amount = 99, .date = "2026-02-01", .deleted = true});
  add_expense({.amount = 99, .date = "2026-02-01", .store = OTHER_STORE});
  auto r = export_with("");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "text/csv; charset=utf-8");
  const std::string disposition = r.headers.get("Content-Disposition", "");
  EXPECT_EQ(disposition.rfind("attachment;filename=expenses_", 0), 0u) << disposition;
  // The day in the file name changes with each run, so after the prefix only the length is
  // compared; the date written here is just eight digits of filler.
  EXPECT_EQ(disposition.size(), std::string("attachment;filename=expenses_20260101.csv").size());
  EXPECT_NE(r.body.find("\"Line one\nline two\""), std::string::npos);
  EXPECT_EQ(r.body.substr(r.body.size() - 2), "\r\n");
  const auto rows = csv_rows(r);
  // A header and three expenses, newest first; the deleted one and the other store's are not
  // exported.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            (csv::Row{"Date", "Description", "Category", "Amount", "Notes", "Recorded By", "Created At"}));
  // Created At, the last column, depends on when the test runs, so it is cut off here and only its
  // length is checked: 10 for a date, 1 between and 8 for a time make 19.
  EXPECT_EQ((csv::Row{rows[1].begin(), rows[1].end() - 1}),
            (csv::Row{"2026-03-02", "Line one\nline two", "Rent, \"main\" shop", "1500.0", "a, b", "owner"}));
  EXPECT_EQ(rows[1][6].size(), 19u);
  // A deleted category still gives its name to its old expenses, and an expense with no recording
  // user reads "Unknown".
  EXPECT_EQ((csv::Row{rows[2].begin(), rows[2].end() - 1}),
            (csv::Row{"2026-03-01", "Tape", "Old", "0.1", "", "Unknown"}));
  EXPECT_EQ(rows[3][2], "Uncategorized");
  // Amounts are written in a short form that keeps a decimal part, as in "1500.0", and turns to an
  // exponent for very large values.
  EXPECT_EQ(rows[3][3], "1e+16");
}

TEST_F(Expenses, ExportFilters) {
  const std::string rent = add_category("Rent");
  add_category("Empty");
  add_expense({.date = "2026-03-01", .description = "a", .category = rent});
  add_expense({.date = "2026-03-05", .description = "b", .category = rent});
  add_expense({.date = "2026-03-09", .description = "c"});
  // Joins the descriptions of the exported rows into one string, so that both the selection and
  // the order show: "cba" is all three, newest first. The loop starts at 1 to skip the header.
  auto described = [&](const std::string& query) {
    std::string out;
    const auto r = export_with(query);
    EXPECT_EQ(r.status, 200) << query;
    const auto rows = csv_rows(r);
    for (std::size_t i = 1; i < rows.size(); ++i) out += rows[i][1];
    return out;
  };
  EXPECT_EQ(described(""), "cba");
  EXPECT_EQ(described("?category=Rent"), "ba");
  EXPECT_EQ(described("?category=Empty"), "");
  // A category name that does not exist gives an empty export with status 200, just like an
  // existing category without expenses. Empty parameters, by contrast, filter nothing.
  EXPECT_EQ(described("?category=Nothing"), "");
  EXPECT_EQ(described("?category=&start_date=&end_date="), "cba");
  EXPECT_EQ(described("?start_date=2026-03-05"), "cb");
  EXPECT_EQ(described("?end_date=2026-03-05"), "ba");
  // Both ends of the range are inclusive, so the same day twice selects that day. Months and days
  // without a leading zero are read too, and a range that ends before it starts is empty, not an
  // error.
  EXPECT_EQ(described("?start_date=2026-03-05&end_date=2026-03-05"), "b");
  EXPECT_EQ(described("?start_date=2026-3-1&end_date=2026-3-1"), "a");
  EXPECT_EQ(described("?start_date=2026-03-09&end_date=2026-03-01"), "");
  // An impossible month, the parts in the wrong order, and a valid date with something after it:
  // the whole value must be a date, not just its beginning.
  for (const char* bad : {"?start_date=2026-13-01", "?end_date=01-03-2026", "?start_date=2026-03-01x"}) {
    auto r = export_with(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "Invalid date format.");
  }
}

TEST_F(Expenses, CashiersAreTurnedAway) {
  for (const char* url : {"/finance/expenses", "/finance/expense_categories", "/finance/expenses/export"}) {
    // This client is signed in but may not see the records, so it is sent to the till and not to
    // the login page.
    auto r = client().get(url);
    EXPECT_EQ(r.status, 302) << url;
    EXPECT_EQ(r.location(), "/pos/") << url;
  }
  web::TestClient anonymous(app());
  // Without a session the answer leads to the login page. Only the start of the address is
  // compared, so anything may follow it.
  EXPECT_EQ(anonymous.get("/finance/expenses").location().find("/auth/login"), 0u);
}

}  // namespace
}  // namespace kov::records_testing
