// The portal's data views over a small store in the cloud stand-in, with figures worked out by hand:
// deleted rows never count, windows are half-open whole days, and reads page past a thousand rows.
#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/web/url_codec.h"
#include "routes/common/shop_clock.h"
#include "services/day_window.h"
#include "support/computer_zone.h"
#include "views_fixture.h"

namespace kov::portal_testing {
namespace {

// Keeps the product uuids as members, since tests add further sales of the same products or look
// for them after small_store() has run.
class Views : public ViewsSite {
 protected:
  // The week of 1 to 7 May 2024 and the week before it, with rows on and just past every edge.
  void small_store() {
    A = cloud::new_uuid();
    B = cloud::new_uuid();
    C = cloud::new_uuid();
    // Stock 10 against a level of 3: the one product that is not low.
    product(A, "Apples", 10, 30, 50, 3);
    product(B, "Bread", 2, 5, 10, nullptr);  // no level set: 5, so low
    product(C, "Cheese", 0, 100, 150, 1);    // out of stock: low
    // Deleted, with a stock of 1000 that would stand out in any total.
    product(cloud::new_uuid(), "Gone", 1000, 1, 1, 1, true);
    sale("s1-" + o.store, "2024-05-01T00:00:00", 100, o.branch, "cash");
    // The line is 2 * 50 less a discount of 10. With the Bread line of 10 it makes up the sale's
    // 100, at a cost of 60 + 5.
    item("s1-" + o.store, A, 2, 50, 30, 90, 10, o.branch);
    item("s1-" + o.store, B, 1, 10, 5, 10, 0, o.branch);
    item("s1-" + o.store, C, 5, 100, 100, 500, 0, o.branch, true);  // deleted line
    // The last second of the window, at the other branch and by card, so that branch and payment
    // splits have two parts.
    sale("s2-" + o.store, "2024-05-07T23:59:59", 40, market, "card");
    item("s2-" + o.store, A, 1, 40, 30, 40, 0, market);
    sale("s3-" + o.store, "2024-05-03T12:00:00", 1000, o.branch, "cash", true);  // deleted sale
    // The line is not marked as deleted, but it must not count because its sale is.
    item("s3-" + o.store, A, 9, 100, 30, 900, 0, o.branch);
    sale("s4-" + o.store, "2024-05-08T00:00:00", 500, o.branch);  // the day after the window
    // The 30th and the 24th of April are the last and the first day of the week before, which
    // makes its revenue 70 + 30 = 100.
    sale("p1-" + o.store, "2024-04-30T12:00:00", 70, o.branch);
    // Exactly the first moment of the previous week. The empty payment mode is shown as "Unknown".
    sale("p2-" + o.store, "2024-04-24T00:00:00", 30, market, "");
    sale("p3-" + o.store, "2024-04-23T23:59:59", 999, market);  // before the previous week
    // The first debt has an amount of 300 and a balance of 200, which shows that the balance is
    // what gets summed. "Debt" and "receivable" differ in case on purpose: the type is matched
    // whatever its case. The settled and the deleted row stay out.
    put("financial_instrument", Json::array({{{"type", "Debt"},
                                              {"amount", 300},
                                              {"outstanding_balance", 200},
                                              {"status", "Active"},
                                              {"start_date", "2024-01-01"}},
                                             {{"type", "receivable"},
                                              {"amount", 50},
                                              {"outstanding_balance", 50},
                                              {"status", "Active"},
                                              {"start_date", "2024-01-01"}},
                                             {{"type", "debt"},
                                              {"amount", 999},
                                              {"outstanding_balance", 999},
                                              {"status", "Settled"},
                                              {"start_date", "2024-01-01"}},
                                             {{"type", "receivable"},
                                              {"amount", 77},
                                              {"outstanding_balance", 77},
                                              {"status", "Active"},
                                              {"start_date", "2024-01-01"},
                                              {"deleted", true}}}));
  }

  std::string A, B, C;
};

// The week has 140 of revenue and 60 + 5 + 30 = 95 of cost, so 45 of profit from two sales. The
// week before is worked out by the page itself, as the seven days that end where the chosen window
// begins.
TEST_F(Views, DashboardFiguresOfAWeekAgainstTheWeekBefore) {
  small_store();
  const Json v = page("/portal/dashboard?start_date=2024-05-01&end_date=2024-05-07");
  ASSERT_FALSE(v.empty());
  EXPECT_DOUBLE_EQ(v["total_revenue"], 140);
  EXPECT_DOUBLE_EQ(v["total_cogs"], 60 + 5 + 30);
  EXPECT_DOUBLE_EQ(v["gross_profit"], 45);
  EXPECT_EQ(v["total_tx"], 2);
  EXPECT_DOUBLE_EQ(v["avg_sale"], 70);
  EXPECT_DOUBLE_EQ(v["total_items_sold"], 4);
  EXPECT_DOUBLE_EQ(v["total_discounts"], 10);
  // The week before: 70 + 30 of revenue, no items.
  EXPECT_DOUBLE_EQ(v["sales_change"], 40.0);
  // The sales of the week before have no items, so all of their 100 is profit: (45 - 100) / 100 is
  // -55 percent. Both weeks have two sales, hence no change in transactions.
  EXPECT_DOUBLE_EQ(v["profit_change"], -55.0);
  EXPECT_DOUBLE_EQ(v["trans_change"], 0.0);
  EXPECT_EQ(v["total_skus"], 3);
  // 10 + 2 + 0 units. Their cost is 10 * 30 + 2 * 5 = 310, and at selling price they are worth 500
  // + 20 = 520.
  EXPECT_DOUBLE_EQ(v["total_units_in_store"], 12);
  EXPECT_DOUBLE_EQ(v["total_cost_value"], 310);
  EXPECT_DOUBLE_EQ(v["total_retail_value"], 520);
  // Matches revenue over the stock's cost value: 140 / 310 is 0.4516, shown at two decimals. The
  // cost of goods, 95 / 310, would give 0.31.
  EXPECT_DOUBLE_EQ(v["inventory_turnover"], 0.45);
  // Bread with 2 against the default 5, and Cheese with 0 against 1.
  EXPECT_EQ(v["low_stock_count"], 2);
  EXPECT_DOUBLE_EQ(v["outstanding_debts"], 200);
  EXPECT_DOUBLE_EQ(v["outstanding_receivables"], 50);
  // Looked up by uuid, so the test does not depend on the order of the branches.
  const Json* high = entry(v["branch_sales"], o.branch);
  const Json* mkt = entry(v["branch_sales"], market);
  // Both pointers are checked before they are followed below.
  ASSERT_TRUE(high && mkt);
  EXPECT_DOUBLE_EQ((*high)["revenue"], 100);
  EXPECT_DOUBLE_EQ((*high)["gross_profit"], 35);
  EXPECT_DOUBLE_EQ((*mkt)["revenue"], 40);
  EXPECT_DOUBLE_EQ((*mkt)["gross_profit"], 10);
  // Every day of the window has an entry, with or without sales; index 6 is therefore the 7th of
  // May.
  ASSERT_EQ(v["daily_series"].size(), 7u);
  EXPECT_EQ(v["daily_series"][0]["date"], "2024-05-01");
  EXPECT_DOUBLE_EQ(v["daily_series"][0]["profit"], 35);
  EXPECT_DOUBLE_EQ(v["daily_series"][6]["revenue"], 40);
  ASSERT_GE(v["top_products"].size(), 2u);
  EXPECT_EQ(v["top_products"][0]["name"], "Apples");
  // Apples were sold in both branches: 90 + 40.
  EXPECT_DOUBLE_EQ(v["top_products"][0]["revenue"], 130);
}

// start_date repeats what was typed, while window_start and window_end tell which days the figures
// cover. The readable end date is dropped together with the bad start.
TEST_F(Views, DashboardWithAnUnreadableDateShowsTheDefaultPeriodAndSaysSo) {
  web::TestResponse r = client().get("/portal/dashboard?start_date=2024-13-01&end_date=2024-05-07");
  ASSERT_EQ(r.status, 200);
  const Json v = r.last_template().values;
  EXPECT_EQ(v["start_date"], "2024-13-01");
  const auto today = routes::common::shop_today(app());
  EXPECT_EQ(v["window_end"], orm::format_date(today));
  EXPECT_EQ(v["window_start"], orm::format_date(services::day_window::add_days(today, -30)));
  EXPECT_NE(r.body.find("Invalid date; showing the default period."), std::string::npos);
}

TEST_F(Views, SalesPageNarrowedToOneBranch) {
  small_store();
  Json v = page("/portal/sales?start=2024-05-01&end=2024-05-07");
  EXPECT_DOUBLE_EQ(v["total_revenue"], 140);
  // The modes come in the order of their newest sale: card on the 7th before cash on the 1st. The
  // second window below fits the same order, with cash on the 30th and the sale without a mode on
  // the 24th.
  EXPECT_EQ(v["payment_totals"],
            Json::parse(R"([{"mode":"card","total":40.0},{"mode":"cash","total":100.0}])"));
  ASSERT_EQ(v["recent_sales"].size(), 2u);
  EXPECT_EQ(v["recent_sales"][0]["branch_name"], "Market");  // newest first

  // Both edges of the week before: the sale at midnight on the 24th is in, the one a second
  // earlier with 999 is not.
  v = page("/portal/sales?start=2024-04-24&end=2024-04-30");
  EXPECT_EQ(v["payment_totals"],
            Json::parse(R"([{"mode":"cash","total":70.0},{"mode":"Unknown","total":30.0}])"));

  v = page("/portal/sales?start=2024-05-01&end=2024-05-07&branch=" + market);
  EXPECT_DOUBLE_EQ(v["total_revenue"], 40);
  EXPECT_EQ(v["total_tx"], 1);
  EXPECT_EQ(v["branch_filter"], market);
  // The branch that was not chosen keeps its entry, with 0.
  EXPECT_DOUBLE_EQ((*entry(v["branch_revenue"], o.branch))["revenue"], 0);
  EXPECT_DOUBLE_EQ((*entry(v["branch_revenue"], market))["gross_profit"], 10);
  // Unlike the dashboard's series, the labels here hold only days that have sales.
  EXPECT_EQ(v["daily_labels"], Json::array({"2024-05-07"}));

  // A branch text with filter syntax in it is one value: it matches nothing and breaks nothing.
  v = page("/portal/sales?start=2024-05-01&end=2024-05-07&branch=x,deleted.eq.true");
  EXPECT_EQ(v["total_tx"], 0);
}

// The items are written without a product name, so the page has to take it from the product table.
TEST_F(Views, SalesPageNamesItsTopProductsAndADeletedOneIsUnknown) {
  small_store();
  Json v = page("/portal/sales?start=2024-05-01&end=2024-05-07");
  ASSERT_EQ(v["top_products"].size(), 2u);
  EXPECT_EQ(v["top_products"][0]["name"], "Apples");
  EXPECT_DOUBLE_EQ(v["top_products"][0]["revenue"], 130);
  EXPECT_EQ(v["top_products"][1]["name"], "Bread");

  const std::string gone = cloud::new_uuid();
  // Deleted before it is sold, so the name cannot be found although the line still counts.
  product(gone, "Gone too", 5, 1, 2, 1, true);
  sale("s6-" + o.store, "2024-06-01T10:00:00", 70, o.branch);
  item("s6-" + o.store, gone, 1, 60, 1, 60, 0, o.branch);
  item("s6-" + o.store, B, 1, 10, 5, 10, 0, o.branch);
  v = page("/portal/sales?start=2024-06-01&end=2024-06-01");
  ASSERT_EQ(v["top_products"].size(), 2u);
  EXPECT_EQ(v["top_products"][0]["name"], "Unknown");
  // The deleted product keeps its uuid and its place: 60 of revenue puts it ahead of Bread with
  // 10.
  EXPECT_EQ(v["top_products"][0]["product_uuid"], gone);
  EXPECT_EQ(v["top_products"][1]["name"], "Bread");
}

// The three inv_ totals are the same for every query, while low_count goes with the products
// listed.
TEST_F(Views, InventoryTotalsCountEveryProductWhileTheFiltersNarrowTheList) {
  small_store();
  struct Case {
    std::string query;
    std::vector<std::string> names;
    long long low;
  };
  // "low" lists Bread but not Cheese, whose stock of 0 puts it under "out"; Cheese is still
  // counted as low there. The search pays no heed to upper and lower case. The names are compared
  // in order, so the list has to be alphabetical.
  const std::vector<Case> cases = {{"", {"Apples", "Bread", "Cheese"}, 2},
                                   {"?status=low", {"Bread"}, 1},
                                   {"?status=out", {"Cheese"}, 1},
                                   {"?status=ok", {"Apples"}, 0},
                                   {"?q=APP", {"Apples"}, 0}};
  for (const Case& c : cases) {
    const Json v = page("/portal/inventory" + c.query);
    std::vector<std::string> names;
    for (const Json& p : v["products"]) names.push_back(p["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(v["low_count"], c.low) << c.query;
    EXPECT_EQ(v["inv_total_skus"], 3);
    EXPECT_DOUBLE_EQ(v["inv_total_units"], 12);
    EXPECT_DOUBLE_EQ(v["inv_cost_value"], 310);
  }
  const Json v = page("/portal/inventory");
  EXPECT_EQ(v["products"][0]["category_name"], "Uncategorized");
  // Apples: (50 - 30) / 50, the margin on the selling price and not on the cost.
  EXPECT_DOUBLE_EQ(v["products"][0]["margin_pct"], 40);
}

// Today's figures are 12.5 + 7.5 from two sales. The deleted sale and the one in yesterday's last
// second must stay out.
TEST_F(Views, StoreStatisticsOfToday) {
  const std::string today = orm::format_date(routes::common::shop_today(app()));
  const std::string yesterday =
      orm::format_date(services::day_window::add_days(routes::common::shop_today(app()), -1));
  sale(cloud::new_uuid(), today + "T00:00:01", 12.5, o.branch);
  sale(cloud::new_uuid(), today + "T09:00:00", 7.5, o.branch);
  sale(cloud::new_uuid(), today + "T10:00:00", 100, o.branch, "cash", true);
  sale(cloud::new_uuid(), yesterday + "T23:59:59", 40, o.branch);
  // Not active and not blocked means waiting for approval. The second account is not active
  // either, but it is blocked and so not pending.
  staff(o, "cashier", {{"active", false}});
  staff(o, "admin", {{"active", false}, {"blocked", true}});
  web::TestResponse r = client().get("/portal/api/store_stats");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_DOUBLE_EQ(j["today_revenue"], 20);
  EXPECT_EQ(j["today_tx"], 2);
  EXPECT_EQ(j["pending_users"], 1);
  EXPECT_EQ(j["active_devices"], 0);
}

// On a computer whose own zone is another country's and whose date is not the shop's, the portal's
// today is the shop's day: a sale a till dates now (the shop's wall clock) counts in today's figures and
// ends every default window; one of the shop's yesterday does not count as today.
class PortalToday : public Views, public ::testing::WithParamInterface<const char*> {
 protected:
  // The zone is set up while the test object is built, before SetUp() runs, so the sign-in already
  // happens under it.
  PortalToday() : computer_(GetParam()) {}
  kov::testing::ComputerZone computer_;
};

TEST_P(PortalToday, ASaleDatedNowCountsInTodayAndEndsTheDefaultWindows) {
  // The offset is chosen so that the shop's date differs from the computer's at this moment. With
  // equal dates, code that used the computer's zone by mistake would pass as well.
  const std::chrono::seconds offset = kov::testing::shop_offset_off_the_computers_date();
  // The setting is in seconds and is made before any page is asked for.
  app().settings().set("APP_TIMEZONE_OFFSET", offset.count());
  // The days counted here from the clocks themselves, not by the code under test.
  const tz::Timestamp now = tz::utc_now();
  // UTC moved by the offset and cut to whole seconds is the shop's wall clock.
  const tz::LocalTime shop_now =
      std::chrono::floor<std::chrono::seconds>(tz::LocalTime{(now + offset).time_since_epoch()});
  // nullopt writes no offset after the time, the way a till dates its sales. The first ten
  // characters are the date.
  const std::string stamp = tz::format_iso(shop_now, std::nullopt), today = stamp.substr(0, 10);
  const std::string yesterday = tz::format_iso(shop_now - std::chrono::days(1), std::nullopt).substr(0, 10);
  // Makes sure of the condition the whole test rests on, with the zone the program itself sees as
  // local.
  ASSERT_NE(tz::format_iso(tz::to_zone(now, tz::local_zone_name()).local, std::nullopt).substr(0, 10), today)
      << "the dates must differ";
  sale(cloud::new_uuid(), stamp, 25, o.branch);
  // Noon of the shop's yesterday: outside today's figures but inside every default window.
  sale(cloud::new_uuid(), yesterday + "T12:00:00", 40, o.branch);

  web::TestResponse stats = client().get("/portal/api/store_stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  // 25 and not 65: yesterday's sale is left out.
  EXPECT_DOUBLE_EQ(stats.json()["today_revenue"], 25);
  EXPECT_EQ(stats.json()["today_tx"], 1);

  // The pages name the last day of their window differently, so each path comes with its own key.
  const struct {
    const char* path;
    const char* last_day;  // where the page writes its window's last day
  } pages[] = {{"/portal/dashboard", "window_end"}, {"/portal/sales", "end"}, {"/portal/finance", "end"}};
  for (const auto& p : pages) {
    // Names the page in any failure below, since the checks are the same for all three.
    SCOPED_TRACE(p.path);
    const Json v = page(p.path);
    EXPECT_EQ(v[p.last_day], today);
    EXPECT_DOUBLE_EQ(v["total_revenue"], 65);  // both within the last thirty days
  }
}

// One zone west and one east of Greenwich, so the computer's date can be either behind or ahead of
// the shop's.
INSTANTIATE_TEST_SUITE_P(ComputersZones, PortalToday, ::testing::Values("America/New_York", "Asia/Tokyo"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "America/New_York" becomes "America_New_York".
                           std::string name = info.param;
                           for (char& ch : name)
                             if (ch == '/') ch = '_';
                           return name;
                         });

// Reading stops short if only the first page of a thousand rows is taken: 1205 sales of 2 must
// give 2410, and with one item of cost 1 each the cost must be 1205.
TEST_F(Views, ReadsPagePastAThousandSalesAndTakeEveryItem) {
  const std::string p = cloud::new_uuid();
  product(p, "Tea", 1, 1, 2, 1);
  Json sales = Json::array(), items = Json::array();
  for (int i = 0; i < 1205; ++i) {
    const std::string uuid = cloud::new_uuid();
    sales.push_back({{"uuid", uuid},
                     {"sale_date", "2024-06-0" + std::to_string(1 + i % 3) + "T10:00:00"},
                     {"total", 2},
                     {"branch_uuid", o.branch},
                     {"payment_mode", "cash"},
                     {"user_uuid", o.user}});
    items.push_back({{"sale_uuid", uuid},
                     {"product_uuid", p},
                     {"quantity", 1},
                     {"unit_price", 2},
                     {"unit_cost_price", 1},
                     {"line_total", 2},
                     {"branch_uuid", o.branch}});
  }
  // All rows of a table go in one request.
  put("sale", sales);
  put("sale_item", items);
  const Json v = page("/portal/dashboard?start_date=2024-06-01&end_date=2024-06-03");
  EXPECT_EQ(v["total_tx"], 1205);
  EXPECT_DOUBLE_EQ(v["total_revenue"], 2410);
  EXPECT_DOUBLE_EQ(v["total_cogs"], 1205);
  EXPECT_DOUBLE_EQ(v["total_items_sold"], 1205);
}

// The figures cover the three customers who are not deleted, whatever the query. Two of them have
// bought something, so the average is 200 / 2 = 100 and not 200 / 3. Chi has no segment and is
// counted under "Unknown".
TEST_F(Views, CustomersFiguresCoverEveryoneWhileSearchAndSegmentNarrowTheList) {
  put("customer", Json::array({{{"name", "Ada Lovel"},
                                {"phone", "0801"},
                                {"total_spent", 50},
                                {"purchase_count", 2},
                                {"rfm_segment", "Champions"},
                                {"current_credit_balance", 20}},
                               {{"name", "Bayo"},
                                {"phone", "0802"},
                                {"total_spent", 150},
                                {"purchase_count", 5},
                                {"rfm_segment", "Champions"},
                                {"current_credit_balance", 0}},
                               {{"name", "Chi"},
                                {"phone", "0903"},
                                {"total_spent", nullptr},
                                {"purchase_count", 0},
                                {"current_credit_balance", 0}},
                               {{"name", "Gone"},
                                {"phone", "0000"},
                                {"total_spent", 999},
                                {"purchase_count", 9},
                                {"deleted", true},
                                {"current_credit_balance", 500}}}));
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // The list goes by money spent, highest first, and a null amount comes last. The search ignores
  // spaces at the ends and the case of letters, and looks at the phone as well: "090" finds 0903.
  // The segment must match exactly, so "champions" finds nobody, and both filters apply together.
  const std::vector<Case> cases = {{"", {"Bayo", "Ada Lovel", "Chi"}},
                                   {"?q=%20LOVE%20", {"Ada Lovel"}},
                                   {"?q=090", {"Chi"}},
                                   {"?segment=Champions", {"Bayo", "Ada Lovel"}},
                                   {"?segment=champions", {}},
                                   {"?segment=Champions&q=bay", {"Bayo"}}};
  for (const Case& c : cases) {
    const Json v = page("/portal/customers" + c.query);
    std::vector<std::string> names;
    for (const Json& row : v["customers"]) names.push_back(row["name"]);
    // The names are compared in order, which also checks the sorting.
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(v["total_customers"], 3) << c.query;
    EXPECT_EQ(v["active_customers"], 2);
    EXPECT_DOUBLE_EQ(v["total_revenue_cust"], 200);
    EXPECT_DOUBLE_EQ(v["avg_customer_value"], 100);
    EXPECT_DOUBLE_EQ(v["total_credit_balance"], 20);
    EXPECT_EQ(v["segment_counts"],
              Json::parse(R"([{"segment":"Champions","count":2},{"segment":"Unknown","count":1}])"));
  }
}

TEST_F(Views, ActivityLogPagesNewestFirstWithoutRepeatsAndSearches) {
  // 120 lines, two of them at the same moment, so that a page boundary can fall between equal times.
  Json rows = Json::array();
  for (int i = 0; i < 120; ++i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02d+00:00", i / 60, i % 60);
    rows.push_back(
        {{"uuid", cloud::new_uuid()},
         {"store_uuid", o.store},
         {"message", i % 10 == 0 ? "Added 100% cashier " + std::to_string(i) : "Line " + std::to_string(i)},
         {"timestamp", i == 70 ? "2024-05-01T10:01:11+00:00" : ts}});
  }
  cloud::Reply r = cloud::Caller::service().post("log", rows);
  ASSERT_EQ(r.status, 201) << r.body;
  std::vector<std::string> seen;
  std::string url = "/portal/logs";
  int pages = 0;
  // The limit of ten ends the loop if the cursor stops moving on; the count of pages then fails
  // below.
  while (!url.empty() && pages < 10) {
    web::TestResponse answer = client().get(url);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 500);
    const Json logs = answer.last_template().values["logs"];
    for (const Json& l : logs["items"])
      seen.push_back(l["timestamp"].get<std::string>() + l["uuid"].get<std::string>());
    ++pages;
    // The cursor is quoted because it goes into a query, where a plain + would be read as a space.
    url = logs["has_next"].get<bool>()
              ? "/portal/logs?after=" + web::url_quote(logs["next_cursor"].get<std::string>())
              : "";
  }
  // 120 lines on three pages: between 40 and 59 lines to a page.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 120u);
  // Sorted when read backwards means newest first. Equal neighbours would pass this check, so the
  // set below shows that no line came twice.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "newest first, each line once";
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u);

  const Json found = page("/portal/logs?q=%20100%25%20CASHIER%20")["logs"];
  // Every tenth line from 0 to 110 has the text, which makes 12. The percent sign is taken as it
  // stands, and the spaces and capitals of the query do not matter.
  EXPECT_EQ(found["items"].size(), 12u);
  EXPECT_EQ(found["items"][0]["message"], "Added 100% cashier 110");
  // As a wildcard, _ would match the percent sign in "100%" and find the same 12 lines.
  EXPECT_EQ(page("/portal/logs?q=100_")["logs"]["items"].size(), 0u) << "_ is a character, not a wildcard";
}

// The cloud's sums reach only callers that speak for the store: its owner's portal key gets the
// figures, while another owner's key, a till of another store, a key sent for the wrong store or no key
// at all get the sums of no rows, never another store's figures.
TEST_F(Views, TheCloudSumsAStoreForItsOwnCallersOnly) {
  small_store();
  // A second owner with a store of their own, whose key is valid but not for the store asked
  // about.
  const Owner other = owner("Other Shop");
  // Builds a portal caller from a key, a user and a store chosen separately, so that a case can
  // put together parts that do not belong to each other.
  const auto portal = [](const std::string& key, const std::string& user, const std::string& store) {
    return cloud::Caller::anon()
        .header("x-store-uuid", store)
        .header("x-owner-uuid", user)
        .header("x-device-key", key);
  };
  // Each key is issued for one owner and one store.
  const std::string mine = cloud::issue_portal_key(o.user, o.store),
                    theirs = cloud::issue_portal_key(other.user, other.store);
  const std::string till_store = cloud::new_store();
  struct Case {
    const char* who;
    cloud::Caller caller;
    bool sees;
  };
  // The third case is the telling one: a valid key for another store, sent with the store header
  // set to this one.
  const std::vector<Case> cases = {
      {"the owner's portal key", portal(mine, o.user, o.store), true},
      {"another owner's key for their own store", portal(theirs, other.user, other.store), false},
      {"another owner's key sent for this store", portal(theirs, other.user, o.store), false},
      {"a till of another store", cloud::Caller::anon(till_store), false},
      {"the publishable key alone", cloud::Caller::anon(), false}};
  // The week as a half-open window, with the 8th of May at midnight as its end. The store asked
  // for is the same for every caller.
  const Json window = {
      {"p_store_uuid", o.store}, {"p_from", "2024-05-01T00:00:00"}, {"p_to", "2024-05-08T00:00:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    cloud::Reply sales = c.caller.rpc("portal_sales_figures", window);
    // The status is 200 for everyone. A caller without a right to the store sees zeros and empty
    // lists, not an error.
    ASSERT_EQ(sales.status, 200) << sales.body;
    EXPECT_DOUBLE_EQ(sales.data()["revenue"], c.sees ? 140 : 0);
    // Apples and Bread; the only line of Cheese is deleted.
    EXPECT_EQ(sales.data()["products"].size(), c.sees ? 2u : 0u);
    cloud::Reply stock = c.caller.rpc("portal_stock_figures", {{"p_store_uuid", o.store}});
    ASSERT_EQ(stock.status, 200) << stock.body;
    EXPECT_EQ(stock.data()["skus"], c.sees ? 3 : 0);
    // This function takes plain dates, where the sales figures take moments.
    cloud::Reply finance =
        c.caller.rpc("portal_finance_figures",
                     {{"p_store_uuid", o.store}, {"p_from", "2024-05-01"}, {"p_to", "2024-05-08"}});
    ASSERT_EQ(finance.status, 200) << finance.body;
    EXPECT_DOUBLE_EQ(finance.data()["debts"], c.sees ? 200 : 0);
    // The active debt and the active receivable; the settled and the deleted one are not listed.
    EXPECT_EQ(finance.data()["instruments"].size(), c.sees ? 2u : 0u);
    cloud::Reply open = c.caller.rpc("portal_open_balances", {{"p_store_uuid", o.store}});
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_DOUBLE_EQ(open.data()["receivables"], c.sees ? 50 : 0);
  }
}

// The period's lines are summed from the lines the cloud keeps beside their sales' dates; summed from
// the tables themselves they give the same figures, whatever the window, branch and order of ties, and
// after lines and sales change, move to another day or are deleted.
TEST_F(Views, TheKeptLinesGiveTheFiguresOfTheTablesThemselves) {
  small_store();
  // A third sale in the week, without a payment mode, to give the comparison an "Unknown" mode and
  // a line on a foreign branch.
  sale("s5-" + o.store, "2024-05-02T09:00:00", 60, market, "");
  item("s5-" + o.store, B, 3, 10, 5, 30, 0, market);
  item("s5-" + o.store, C, 1, 30, 100, 30, 0, o.branch);  // a line of another branch than its sale's
  // Asks for the same figures twice, once from the kept lines and once from the tables, over 3
  // windows, 2 branch choices, 2 orders and 2 list lengths: 24 pairs.
  const auto compare = [&] {
    // The second window takes in the sales just outside the week on both sides, and the third has
    // no sales at all. A null branch stands for every branch.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"2024-05-01", "2024-05-08"}, {"2024-04-23", "2024-05-09"}, {"2024-06-01", "2024-07-01"}})
      for (const Json& branch : {Json(), Json(market)})
        for (const bool newest_first : {false, true})
          for (const int top : {1, 20}) {
            SCOPED_TRACE(from + " " + branch.dump() + (newest_first ? " newest first" : "") + " top " +
                         std::to_string(top));
            Json args = {{"p_store_uuid", o.store},
                         {"p_from", from + "T00:00:00"},
                         {"p_to", to + "T00:00:00"},
                         {"p_branch_uuid", branch},
                         {"p_top", top},
                         {"p_newest_first", newest_first}};
            cloud::Reply kept = cloud::Caller::service().rpc("portal_sales_figures", args);
            // The only argument that differs between the two calls.
            args["p_from_tables"] = true;
            cloud::Reply tables = cloud::Caller::service().rpc("portal_sales_figures", args);
            ASSERT_EQ(kept.status, 200) << kept.body;
            ASSERT_EQ(tables.status, 200) << tables.body;
            // The whole answers are compared, so the order inside the lists has to agree as well
            // as the sums.
            EXPECT_EQ(kept.data(), tables.data());
          }
  };
  // The all-branch week with the function's default order and list length.
  const auto week = [&] {
    return cloud::Caller::service()
        .rpc("portal_sales_figures",
             {{"p_store_uuid", o.store}, {"p_from", "2024-05-01T00:00:00"}, {"p_to", "2024-05-08T00:00:00"}})
        .data();
  };
  // An ASSERT that fails inside the lambda leaves only the lambda. This wrapper makes it stop the
  // test.
  ASSERT_NO_FATAL_FAILURE(compare());
  // The figures worked out by hand for the week.
  Json w = week();
  // 100 + 40 + 60, the totals of s1, s2 and s5.
  EXPECT_DOUBLE_EQ(w["revenue"], 200);
  // Apples and Bread of s1, Apples of s2, then the two lines of s5: 3 * 5 for Bread and 100 for
  // Cheese, which counts although it is written on the other branch. That makes 210.
  EXPECT_DOUBLE_EQ(w["cogs"], 60 + 5 + 30 + 15 + 100);
  EXPECT_EQ(w["tx"], 3);
  // In the order of each mode's newest sale: the 7th, the 2nd and the 1st of May.
  EXPECT_EQ(w["payments"], Json::parse(R"([{"mode":"card","total":40.0},{"mode":"Unknown","total":60.0},
                                            {"mode":"cash","total":100.0}])"));

  // Changes as pushes bring them: s5 moves out of the week, s2 is deleted, one of s1's lines is
  // deleted and the deleted line comes back.
  const auto patch = [&](const std::string& table, const std::string& filter, const Json& fields) {
    // The filter goes into the address, and every row that matches it is changed.
    cloud::Reply r = cloud::Caller::service().patch(table + "?" + filter, fields);
    ASSERT_LT(r.status, 300) << r.body;
  };
  // Only the sale is changed, not its lines. The kept lines hold the sale's date, so they have to
  // follow it out of the week by themselves.
  patch("sale", "uuid=eq.s5-" + o.store, {{"sale_date", "2024-05-09T09:00:00"}});
  // Again the sale alone is marked; the line of Apples below it must stop counting.
  patch("sale", "uuid=eq.s2-" + o.store, {{"deleted", true}});
  patch("sale_item", "sale_uuid=eq.s1-" + o.store + "&product_uuid=eq." + B, {{"deleted", true}});
  // The Cheese line was deleted from the start and now has to appear among the kept lines.
  patch("sale_item", "sale_uuid=eq.s1-" + o.store + "&product_uuid=eq." + C, {{"deleted", false}});
  ASSERT_NO_FATAL_FAILURE(compare());
  w = week();
  // Only s1 is left. Its revenue is the sale's own total, which the changes to its lines do not
  // touch.
  EXPECT_DOUBLE_EQ(w["revenue"], 100);
  // 2 * 30 for Apples and 5 * 100 for the Cheese line that came back; the 5 for Bread is gone.
  EXPECT_DOUBLE_EQ(w["cogs"], 60 + 500);
  EXPECT_EQ(w["tx"], 1);
}

TEST_F(Views, PagesWithoutAnActiveStoreGoToTheStoreList) {
  // A second client, so that this sign-in is separate from the session the fixture opened.
  web::TestClient other(app());
  const std::string uuid = cloud::new_uuid(), name = unique("nostore");
  // An owner the cloud knows, with no store yet: the cloud service confirms every signed-in user there.
  cloud::Reply r = cloud::Caller::service().post(
      "user", {{"uuid", uuid},
               {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
               {"last_updated", cloud::iso_from_now(std::chrono::seconds(0))},
               {"vector_clock", Json::object()},
               {"username", name},
               {"name", "No Store"},
               {"password_hash", crypto::generate_password_hash(PASSWORD, "pbkdf2:sha256:1000")},
               {"role", "owner"},
               {"active", true},
               {"blocked", false},
               {"deleted", false}});
  ASSERT_EQ(r.status, 201) << r.body;
  // The local account has the same uuid and name as the cloud's row, so both sides mean the same
  // user.
  local_user(uuid, name, "owner", std::nullopt);
  ASSERT_EQ(sign_in(name, &other).status, 302);
  for (const std::string url : {"/portal/dashboard", "/portal/sales", "/portal/inventory", "/portal/logs",
                                "/portal/customers", "/portal/finance"}) {
    web::TestResponse r = other.get(url);
    // A redirect is also what a missing sign-in could give, so the next check looks at where it
    // leads.
    EXPECT_EQ(r.status, 302) << url;
    EXPECT_NE(r.location().find("/portal/stores"), std::string::npos) << url;
  }
  // The statistics are fetched as data and not opened as a page, so the answer here is a plain 404
  // instead of a redirect.
  EXPECT_EQ(other.get("/portal/api/store_stats").status, 404);
}

}  // namespace
}  // namespace kov::portal_testing
