// The finance records service: number reading, the default categories' uuids across stores and tills,
// and the owners' equity figures over sales, expenses and equity transactions.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "records_fixture.h"

namespace kov::records_testing {
namespace {

namespace fr = services::finance::figures;

// The whole text must be one finite decimal number, with blanks allowed around it. No value is
// kept apart from zero, so an empty field is never read as 0. The refused rows include forms that
// strtod would take: "nan", "inf", hexadecimal, the leading 12 of "12abc", and "1e999", which
// overflows a double.
TEST(ParseDecimal, ReadsWhatAFormSendsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12", 12.0},
      {" 12.50 ", 12.5},
      {"-5", -5.0},
      {"+0.25", 0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-2", 0.025},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"1,000", std::nullopt},
      {"12abc", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {".", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exact equality is right here: the parsed text and the literal should both round to the same
    // nearest double.
    EXPECT_EQ(fr::parse_decimal(c.text), c.value);
  }
}

// A uuid is written in groups of 8-4-4-4-12 characters, so index 14 (8 + 1 + 4 + 1) holds the
// version digit and index 19 the variant, which is 8, 9, a or b. The same store and name must give
// the same uuid at each call, and changing either must change it.
TEST(DefaultCategoryUuid, IsAVersionFiveUuidOfStoreAndName) {
  const std::string a = fr::default_category_uuid("store-1", "Transportation");
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '5');
  EXPECT_TRUE(std::string("89ab").find(a[19]) != std::string::npos) << a;
  EXPECT_EQ(a, fr::default_category_uuid("store-1", "Transportation"));
  EXPECT_NE(a, fr::default_category_uuid("store-2", "Transportation"));
  EXPECT_NE(a, fr::default_category_uuid("store-1", "Rent & Property"));
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(fr::default_category_uuid("ab", "c"), fr::default_category_uuid("a", "bc"));
}

// A second till of its own: its own data folder, database and application.
struct OtherTill : RecordsTill {
  // The test base class is abstract, so an empty body is needed to create tills by hand inside a
  // plain TEST. The using lines then make the protected helpers callable from outside. GoogleTest
  // does not run SetUp on such objects, so the constructors must leave the till ready.
  void TestBody() override {}
  using RecordsTill::db;
  using RecordsTill::owner;
  using RecordsTill::page;
};

std::map<std::string, std::string> seeded(OtherTill& till) {
  // Opened for its side effect: the first view of the expenses page seeds the default categories,
  // and the query below reads what it wrote.
  till.page("/finance/expenses");
  std::map<std::string, std::string> out;
  orm::Session s = till.db();
  for (const auto& c : s.query<models::ExpenseCategory>().all()) out[c->name.value_or("")] = c->uuid;
  return out;
}

// The tills share no database, so equal uuids can come only from deriving them from store and
// name. The size is asserted first because two empty maps would also be equal. The last loop ties
// each stored row to default_category_uuid, so seeding by another rule fails even if both tills
// agree.
TEST(DefaultCategories, TwoTillsOfOneStoreSeedTheSameRows) {
  OtherTill first, second;
  const auto a = seeded(first), b = seeded(second);
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a, b);
  for (const auto& d : fr::default_expense_categories())
    EXPECT_EQ(a.at(d.name), fr::default_category_uuid(STORE, d.name));
}

class EquityFigures : public RecordsTill {
 protected:
  // The tests here always pass a day, so their results do not depend on when they run.
  Json current(std::optional<orm::Date> today = std::nullopt) {
    orm::Session s = db();
    return Json(fr::calculate_owners_equity(s, std::string(STORE), today));
  }
  // The day must parse, since the optional is dereferenced unchecked.
  Json as_of(const std::string& day) {
    orm::Session s = db();
    return Json(fr::calculate_owners_equity_as_of_date(s, std::string(STORE), *orm::parse_date(day)));
  }
  // One unit priced at the whole total, so the revenue it should add equals the argument.
  std::string sale(double total, const std::string& when, const std::string& store = STORE) {
    return add_sale({cashier_->uuid, {{product_, 1, total}}, total, when, std::nullopt, store});
  }
  std::string product_ = add_product(ProductSpec{.stock = 1000});
};

// A store without rows still gets the full set of keys, at zero rather than missing. at() throws
// on an absent key, so a dropped figure cannot pass unnoticed.
TEST_F(EquityFigures, EmptyTillHasZeroFiguresAndEveryKey) {
  const Json c = current(*orm::parse_date("2026-04-01"));
  for (const char* key : {"initial_capital", "additional_investments", "owner_withdrawals",
                          "asset_revaluations", "retained_earnings", "retained_earnings_adj", "total_equity"})
    EXPECT_EQ(c.at(key), 0.0) << key;
  EXPECT_EQ(c["calculation_method"], "Comprehensive Method");
  EXPECT_EQ(c["last_updated"], "2026-04-01");
  EXPECT_EQ(as_of("2025-03-05")["calculation_method"], "As of March 05, 2025");
}

// The rows that must not count mostly carry 999, so a leak from one would shift a figure far from
// its expected value. Withdrawals are reported as a positive 100 and subtracted only in the total,
// while a revaluation keeps its own sign, here -50.
TEST_F(EquityFigures, EveryTypeCountsWithItsSignAndProfitIsCumulative) {
  add_equity("initial_capital", 1000);
  add_equity("additional_investment", 250);
  add_equity("owner_withdrawal", 100);
  add_equity("asset_revaluation", -50);
  add_equity("retained_earnings_adjustment", 20);
  add_equity("Initial_Capital", 999);  // case differs: no bucket
  add_equity("gift", 999);
  add_equity("initial_capital", 999, "2026-01-05", STORE, true);  // deleted
  add_equity("initial_capital", 999, "2026-01-05", OTHER_STORE);
  sale(300, "2025-06-01 10:00:00");  // an earlier year still counts
  sale(100, "2026-02-01 10:00:00");
  sale(500, "2026-02-01 10:00:00", OTHER_STORE);
  add_expense({.amount = 150, .date = "2026-02-02"});
  add_expense({.amount = 70, .date = "2026-02-02", .deleted = true});
  add_expense({.amount = 70, .date = "2026-02-02", .store = OTHER_STORE});

  const Json c = current(*orm::parse_date("2026-04-01"));
  EXPECT_DOUBLE_EQ(c["initial_capital"], 1000.0);
  EXPECT_DOUBLE_EQ(c["additional_investments"], 250.0);
  EXPECT_DOUBLE_EQ(c["owner_withdrawals"], 100.0);
  EXPECT_DOUBLE_EQ(c["asset_revaluations"], -50.0);
  EXPECT_DOUBLE_EQ(c["retained_earnings_adj"], 20.0);
  // Sales of 300 + 100 less 150 of expenses, plus the adjustment of 20, give 270. The adjustment
  // is also reported under its own key but is already inside this figure, so the total is 1,370;
  // adding it again would give 1,390.
  EXPECT_DOUBLE_EQ(c["retained_earnings"], 400.0 - 150.0 + 20.0);
  EXPECT_DOUBLE_EQ(c["total_equity"], 1000 + 250 + 270 - 50 - 100);

  // The current figures are the figures as of today.
  Json a = as_of("2026-04-01");
  for (const char* key : {"initial_capital", "retained_earnings", "total_equity"})
    EXPECT_EQ(a[key], c[key]) << key;
}

// Each kind of row appears on the bound's day and on the day after. Only the first counts: 100 -
// 30 = 70 retained, and 500 + 70 = 570 in total. If the next day's sale and expense leaked in,
// retained earnings would be 73.
TEST_F(EquityFigures, TheBoundIncludesItsWholeDayAndNothingAfter) {
  add_equity("initial_capital", 500, "2026-03-05");
  add_equity("additional_investment", 40, "2026-03-06");
  sale(100, "2026-03-05 23:59:00");
  sale(10, "2026-03-06 00:01:00");
  add_expense({.amount = 30, .date = "2026-03-05"});
  add_expense({.amount = 7, .date = "2026-03-06"});
  const Json a = as_of("2026-03-05");
  EXPECT_DOUBLE_EQ(a["initial_capital"], 500.0);
  EXPECT_DOUBLE_EQ(a["additional_investments"], 0.0);
  EXPECT_DOUBLE_EQ(a["retained_earnings"], 70.0);
  EXPECT_DOUBLE_EQ(a["total_equity"], 570.0);
  EXPECT_EQ(a["as_of_date"], "2026-03-05");
  // A transaction dated after today waits for its day.
  EXPECT_DOUBLE_EQ(current(*orm::parse_date("2026-03-05"))["additional_investments"], 0.0);
  EXPECT_DOUBLE_EQ(current(*orm::parse_date("2026-03-06"))["additional_investments"], 40.0);
}

TEST_F(EquityFigures, DeletedSalesAndLinesEarnNothing) {
  const std::string gone = sale(100, "2026-02-01 10:00:00");
  {
    // The inner scope closes this session before the next sale is written through another.
    orm::Session s = db();
    s.get<models::Sale>(orm::Value(gone))->deleted = true;
    s.commit();
  }
  // A live sale with one live line of 40 and one deleted line of 60. Together with the deleted
  // sale of 100 above, only the 40 may remain as earnings, so deletion has to be checked on the
  // sale and on its lines.
  add_sale({cashier_->uuid,
            {{product_, 1, 40}, {.product = product_, .unit_price = 60, .deleted = true}},
            40,
            "2026-02-01 11:00:00"});
  EXPECT_DOUBLE_EQ(current(*orm::parse_date("2026-04-01"))["retained_earnings"], 40.0);
}

// Receivables and debts are summed separately and net() subtracts the debts: 300 - 120 = 180. The
// deleted receivable of 900 stays out.
TEST_F(EquityFigures, OutstandingAndExpenseTotalsCountLiveRowsOfTheStore) {
  add_instrument(add_customer(false, 0), "Receivable", 300, "2026-01-02 10:00:00");
  add_instrument(add_customer(false, 0), "Debt", 120, "2026-01-02 10:00:00");
  const std::string gone = add_instrument(add_customer(false, 0), "Receivable", 900, "2026-01-02 10:00:00");
  {
    orm::Session s = db();
    s.get<models::FinancialInstrument>(orm::Value(gone))->deleted = true;
    s.commit();
  }
  add_expense({.amount = 10, .date = "2026-03-01"});
  add_expense({.amount = 20, .date = "2026-03-31"});
  add_expense({.amount = 40, .date = "2026-04-01"});
  add_expense({.amount = 80, .date = "2026-03-15", .store = OTHER_STORE});
  orm::Session s = db();
  const auto totals = fr::outstanding_totals(s, std::string(STORE));
  EXPECT_DOUBLE_EQ(totals.receivables, 300.0);
  EXPECT_DOUBLE_EQ(totals.debts, 120.0);
  EXPECT_DOUBLE_EQ(totals.net(), 180.0);
  // Both ends of the range count: 10 on the first of March and 20 on the last give 30. The 40
  // dated the day after and the other store's 80 are left out.
  EXPECT_DOUBLE_EQ(fr::expense_total(s, std::string(STORE), *orm::parse_date("2026-03-01"),
                                     *orm::parse_date("2026-03-31")),
                   30.0);
}

}  // namespace
}  // namespace kov::records_testing
