// The sales history's reads called without a server: the list's choice of dates, the page's rows and
// totals over a window and a seller, the export handed over in pieces, and the summaries' refusals.
#include "services/sales/sales_list.h"

#include "models/money_totals.h"
#include "platform/csv/csv.h"
#include "services/sales/history_fixture.h"

namespace kov::sales_testing {
namespace {

namespace sales = services::sales;
namespace day_window = services::day_window;

// A fixed day stands in for the clock, so the default window of seven days, today included, is 8
// to 14 March.
const day_window::Date kToday = *day_window::parse_day("2026-03-14");

// A date that is missing and one that is empty mean different things. A missing one takes its
// default, while an empty one on either side lifts the window altogether. One bad date discards
// both, so a valid end of 2 March is replaced along with the impossible start.
TEST(SalesListFilter, DatesNotAskedForAreTheLastSevenDaysAndABadOneFallsBackToThem) {
  const struct {
    const char* name;
    std::optional<std::string> start, end;
    std::string shown_start, shown_end;
    bool windowed, invalid;
  } cases[] = {
      {"nothing asked", std::nullopt, std::nullopt, "2026-03-08", "2026-03-14", true, false},
      {"a window", "2026-03-01", "2026-03-02", "2026-03-01", "2026-03-02", true, false},
      {"only the start", "2026-03-01", std::nullopt, "2026-03-01", "2026-03-14", true, false},
      {"an empty start: every date", "", "2026-03-02", "", "2026-03-02", false, false},
      {"an empty end: every date", "2026-03-01", "", "2026-03-01", "", false, false},
      {"an impossible day", "2026-02-30", "2026-03-02", "2026-03-08", "2026-03-14", true, true},
      {"another way of writing", "01/03/2026", "2026-03-02", "2026-03-08", "2026-03-14", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sales::ListFilter f = sales::list_filter(kToday, c.start, c.end);
    EXPECT_EQ(f.start_date, c.shown_start);
    EXPECT_EQ(f.end_date, c.shown_end);
    EXPECT_EQ(f.window.has_value(), c.windowed);
    EXPECT_EQ(f.first.has_value(), c.windowed);
    EXPECT_EQ(f.invalid_date, c.invalid);
  }
}

// Reads are made with an access rule written out here, so the tests choose what is visible without
// going through the service that grants it.
class SalesListRead : public SalesHistoryTest {
 protected:
  // The day totals are installed before any sale is added, so that they follow every sale a test
  // records. The stock of 1000 leaves room for the 300 sales of the export test.
  void SetUp() override {
    SalesHistoryTest::SetUp();
    // The day totals the charts and summaries read, kept by the database as the till keeps them.
    models::money_totals::install(session().connection());
    add_user(kColleague, "colleague", "cashier");
    rice_ = add_product("Rice", 1000);
  }
  // The live sales of the store, of one seller when given, as the access rule gives them.
  static sales::Visible visible(const std::optional<std::string>& seller = std::nullopt) {
    sales::Visible v{"deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = :v_store)",
                     {{"v_store", std::string(kStore)}},
                     false,
                     orm::Value(std::string(kStore)),
                     seller};
    if (seller) {
      v.sql += " AND user_uuid = :v_user";
      v.params.emplace_back("v_user", *seller);
    }
    return v;
  }
  // only_user narrows the list on top of what is visible, as when a manager asks for one seller,
  // and does not change the access rule.
  sales::ListQuery query(const std::optional<std::string>& start, const std::optional<std::string>& end,
                         const std::optional<std::string>& only_user = std::nullopt) {
    return {visible(), sales::list_filter(kToday, start, end), only_user};
  }
  std::vector<std::string> uuids(const sales::SalesPage& page) {
    std::vector<std::string> out;
    for (const auto& row : page.rows) out.push_back(row["uuid"]);
    return out;
  }

  static constexpr const char* kColleague = "77777777-7777-4777-8777-777777777777";
  std::string rice_;
};

TEST_F(SalesListRead, ThePageHoldsTheWindowsSalesNewestFirstWithTheirTotals) {
  // The window takes in the whole of its last day: 23:59:59 on 2 March is inside, and midnight of
  // 3 March is outside.
  const std::string early =
      add_sale({.lines = {{.product = rice_, .quantity = 2}}, .paid = 50, .date = "2026-03-02 08:00:00"});
  const std::string late =
      add_sale({.user = kColleague,
                .lines = {{.product = rice_}, {.product = rice_, .quantity = 4, .deleted = true}},
                .paid = 500,
                .date = "2026-03-02 23:59:59"});
  add_sale({.lines = {{.product = rice_}}, .date = "2026-03-03 00:00:00"});
  // Deleted only after it was recorded, so it also tests that the totals kept by day let go of a
  // deleted sale: 2 March counts 1 for this seller below.
  const std::string gone = add_sale({.lines = {{.product = rice_}}, .date = "2026-03-02 12:00:00"});
  session().get<models::Sale>(orm::Value(gone))->deleted = true;
  session().commit();

  const sales::SalesPage page = sales::sales_page(session(), query("2026-03-01", "2026-03-02"));
  EXPECT_EQ(uuids(page), (std::vector<std::string>{late, early}));
  // The early sale is 2 x 100, and the late one 100 for its live line plus 400 for the removed
  // one. The payments are 50 + 500.
  EXPECT_DOUBLE_EQ(page.total_sales, 200 + 500) << "a sale's total is what was charged, removed lines included";
  EXPECT_DOUBLE_EQ(page.total_payments, 550);
  EXPECT_DOUBLE_EQ(page.total_items, 3) << "the removed line counts in no item";
  EXPECT_EQ(page.rows[0]["items"].size(), 1u);
  EXPECT_EQ(page.rows[0]["user"]["username"], "colleague");
  EXPECT_EQ(page.rows[1]["has_financial_instrument"], true) << "the early sale is owed 150";
  EXPECT_EQ(page.rows[0]["has_financial_instrument"], false);

  // One seller, asked for by a manager.
  EXPECT_EQ(uuids(sales::sales_page(session(), query("2026-03-01", "2026-03-02", std::string(kColleague)))),
            std::vector<std::string>{late});
  // Empty dates lift the window, so the sale of 3 March appears here, while the colleague's sale
  // is left out. The days come oldest first, unlike the rows of the page.
  const auto by_day = sales::day_series(session(), query("", "", std::string(kActorUser)));
  ASSERT_EQ(by_day.size(), 2u);
  EXPECT_EQ(by_day[0]["date"], "2026-03-02");
  EXPECT_EQ(by_day[0]["count"], 1);
  EXPECT_EQ(by_day[1]["date"], "2026-03-03");
}

TEST_F(SalesListRead, TheExportIsHandedOverInPiecesThatMakeTheWholeFile) {
  // The long name makes the file big enough to be cut: 300 rows of 300 letters are 90000 bytes,
  // more than one piece of 64 x 1024 = 65536 can hold.
  const std::string customer = add_customer(std::string(300, 'A'));
  for (int i = 0; i < 300; ++i) add_sale({.lines = {{.product = rice_}}, .paid = 100, .customer = customer});
  std::vector<std::string> pieces;
  sales::export_csv(session(), query("", ""), [&](const std::string& piece) { pieces.push_back(piece); });
  ASSERT_GT(pieces.size(), 2u) << "the header, then the rows in more than one piece";
  std::string whole;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 64u * 1024 + 1024) << "no piece holds much more than one batch of rows";
    whole += p;
  }
  // The pieces are parsed only once joined, so a row lost or broken where two of them meet would
  // show. The header and 300 sales make 301 rows.
  const auto rows = csv::parse(whole);
  ASSERT_EQ(rows.size(), 301u);
  EXPECT_EQ(rows[1][2], std::string(300, 'A'));
  EXPECT_EQ(rows[1][7], "1");
}

TEST_F(SalesListRead, SummariesRefuseADateThatDoesNotParse) {
  add_sale({.lines = {{.product = rice_}}, .paid = 40, .date = "2026-03-10 10:00:00"});
  // Each pair has one bad date, first the start and then the end, so both sides are checked. The
  // two summaries word their refusal differently, one with a full stop and one without, and both
  // texts are compared exactly.
  for (const auto& [start, end] : {std::pair{"2026-13-01", "2026-03-10"}, {"2026-03-01", "10 March"}}) {
    SCOPED_TRACE(std::string(start) + " " + end);
    const auto summary =
        sales::sales_summary(session(), visible(), kToday, std::string(start), std::string(end));
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.refusal().message, "Invalid date format.");
    const auto money = sales::financial_summary(session(), visible(), start, end);
    ASSERT_FALSE(money.ok());
    EXPECT_EQ(money.refusal().message, "Invalid date format");
  }
  // By default the last 30 days; a reversed window holds no day; the money summary without both
  // dates is of every day.
  EXPECT_EQ(
      sales::sales_summary(session(), visible(), kToday, std::nullopt, std::nullopt).value()["sales_count"],
      1);
  // The start lies after the end. That is no refusal but an empty result, although the sale of 10
  // March falls between the two days.
  EXPECT_EQ(
      sales::sales_summary(session(), visible(), kToday, std::string("2026-03-11"), std::string("2026-03-09"))
          .value()["sales_count"],
      0);
  // The start is empty, so the end is not applied either: the sale of 10 March is counted although
  // it is later than 1 March. It owes 100 - 40 = 60.
  const auto money = sales::financial_summary(session(), visible(), "", "2026-03-01");
  EXPECT_EQ(money.value()["total_sales_count"], 1);
  EXPECT_DOUBLE_EQ(money.value()["total_outstanding"].get<double>(), 60);
}

}  // namespace
}  // namespace kov::sales_testing
