// The sales history's reads: who may reach which sale, the list's filters and half-open windows, its
// totals and series, the export's round trip, the edit details and link, receipts, one sale's
// financial effect, the summaries and the catalogue feed.
#include <chrono>
#include <tuple>

#include "platform/csv/csv.h"
#include "platform/tz/tz.h"
#include "sales/sales_fixture.h"

namespace kov::sales_testing {
namespace {

using SalesAccess = SalesTill;
using SalesList = SalesTill;
using SaleReads = SalesTill;

// The order of the sales is kept, so a comparison with a list of uuids checks the sort as well as
// which sales are there.
Json uuids_of(const Json& sales) {
  Json out = Json::array();
  for (const auto& s : sales) out.push_back(s["uuid"]);
  return out;
}

// Runs three actors against three sales each: their own, a colleague's and another store's.
// Managers reach both sales of their store, for reading and writing. The cashier may read only
// their own and may change none, not even that one.
TEST_F(SalesAccess, RankOwnershipAndStoreDecideEveryRouteNamingASale) {
  const std::string rice = add_product({.stock = 100});
  auto other_store_user = kov::testing::new_user("far", "pass-far", "owner", "store-2");
  {
    orm::Session s = db();
    s.add(other_store_user);
    s.commit();
  }
  // The other store's sale is built from that store's own user and product, so it belongs to
  // store-2 throughout.
  const std::string far_product = add_product({.name = "Far", .stock = 100, .store = "store-2"});
  auto owner = client_of("owner");
  auto admin = client_of("admin");
  // The uuid makes a sale the actor's own, and the manager flag picks the expected statuses below.
  struct Actor {
    const char* name;
    web::TestClient* client;
    std::string uuid;
    bool manager;
  } actors[] = {{"owner", owner.get(), owner_->uuid, true},
                {"admin", admin.get(), admin_->uuid, true},
                {"cashier", &client(), cashier_->uuid, false}};
  enum Whose { kOwn, kColleague, kOtherStore };
  for (const Actor& actor : actors) {
    for (Whose whose : {kOwn, kColleague, kOtherStore}) {
      // Each pass needs a fresh sale, because a manager's pass ends by deleting it.
      const std::string sale = whose == kOtherStore
                                   ? add_sale({.user = other_store_user->uuid,
                                               .lines = {{.product = far_product}},
                                               .paid = 100,
                                               .store = "store-2"})
                                   : add_sale({.user = whose == kOwn ? actor.uuid : colleague_->uuid,
                                               .lines = {{.product = rice}},
                                               .paid = 100});
      // The line's uuid is read up front because the edit below has to name the line it changes.
      const std::string line = live_lines(sale).at(0)->uuid;
      // Another store's sale is one that is not there: a manager gets each route's not-found answer
      // (the JSON 404, the receipt's flash on the list), a cashier the refusal of any sale not theirs.
      const int reads = !actor.manager && whose != kOwn ? 403 : whose == kOtherStore ? 404 : 200;
      // Ownership does not count for writes: a cashier reads their own sale with 200 but gets 403
      // for editing or deleting it.
      const int writes = !actor.manager ? 403 : whose == kOtherStore ? 404 : 200;
      // The unscoped enum converts to a number, so a failure's trace names the sale as 0 for own,
      // 1 for colleague's and 2 for the other store's.
      SCOPED_TRACE(std::string(actor.name) + " on sale " + std::to_string(whose));
      const auto details = actor.client->get("/sales/" + sale + "/edit_details");
      const auto receipt = actor.client->get("/sales/receipt/" + sale);
      const auto impact = actor.client->get("/sales/" + sale + "/financial_impact");
      EXPECT_EQ(details.status, reads);
      // The receipt is a page, so a manager's missing sale gives a redirect to the list where the
      // JSON routes give 404. A refusal is 403 on all three.
      EXPECT_EQ(receipt.status, reads == 404 ? 302 : reads);
      EXPECT_EQ(impact.status, reads);
      if (reads == 404) {
        EXPECT_EQ(details.json(), Json({{"error", "Sale not found"}}));
        EXPECT_EQ(impact.json(), Json({{"error", "Sale not found"}}));
        EXPECT_EQ(receipt.location(), "/sales/");
        // Only the last flash is compared, so messages from earlier requests would not matter.
        EXPECT_EQ(kov::testing::flashes(*actor.client, receipt).back()[1], "Sale not found.");
      }
      // The body is a complete edit that names the sale's own line and a product of its own store,
      // with one unit at 100 fully paid. A manager's edit of a sale in their store must pass with
      // it, so the refusals in the other passes come from access and not from a malformed body.
      const Json body = {{"sale_date", "2026-03-10T12:00:00"},
                         {"payment_mode", "Cash"},
                         {"amount_paid", 100},
                         {"items",
                          {{{"sale_item_uuid", line},
                            {"product_uuid", whose == kOtherStore ? far_product : rice},
                            {"quantity", 1},
                            {"unit_price", 100},
                            {"discount", 0}}}}};
      const auto edited = edit(*actor.client, sale, body);
      EXPECT_EQ(edited.status, writes) << edited.body;
      if (writes == 403) {
        EXPECT_EQ(edited.json()["error"], "Admin access required.");
      }
      if (writes == 404) {
        EXPECT_EQ(edited.json()["error"], "Sale not found");
      }
      // Deleting comes last, so that the reads and the edit before it meet a live sale.
      const auto deleted = actor.client->post("/sales/" + sale + "/delete", json_body(Json::object()));
      EXPECT_EQ(deleted.status, writes) << deleted.body;
    }
  }
}

// The cashier gets the same 403 for an unknown name as for a colleague's sale, so the answer does
// not tell them whether such a sale exists. A manager is told plainly that it was not found.
TEST_F(SalesAccess, ACashierAskingForANameThatIsNoSaleIsRefusedLikeAColleaguesSale) {
  EXPECT_EQ(client().get("/sales/no-such-sale/edit_details").status, 403);
  EXPECT_EQ(client().get("/sales/receipt/no-such-sale").status, 403);
  EXPECT_EQ(client().get("/sales/no-such-sale/financial_impact").status, 403);
  auto admin = client_of("admin");
  EXPECT_EQ(admin->get("/sales/no-such-sale/edit_details").json()["error"], "Sale not found");
  const auto impact = admin->get("/sales/no-such-sale/financial_impact");
  EXPECT_EQ(impact.status, 404);
  EXPECT_EQ(impact.json(), Json({{"error", "Sale not found"}}));
  const auto r = admin->get("/sales/receipt/no-such-sale");
  EXPECT_EQ(r.location(), "/sales/");
  // This client has made no other request that leaves a flash, so the first one is the receipt's.
  EXPECT_EQ(kov::testing::flashes(*admin, r)[0][1], "Sale not found.");
}

// A sale written before sales carried a store is every store's: its pages open.
TEST_F(SalesAccess, ASaleOfNoStoreStillOpens) {
  const std::string rice = add_product({.stock = 100});
  const std::string sale = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .paid = 100});
  {
    orm::Session s = db();
    // The store is cleared directly in the table, so the test does not depend on what the fixture
    // writes there.
    s.execute("UPDATE sale SET store_uuid = NULL WHERE uuid = :u", {{"u", sale}});
    s.commit();
  }
  auto admin = client_of("admin");
  for (const std::string& page :
       {"/sales/" + sale + "/edit_details", "/sales/receipt/" + sale, "/sales/" + sale + "/financial_impact"})
    EXPECT_EQ(admin->get(page).status, 200) << page;
}

// The sale is the cashier's own, so ownership cannot be what keeps it from them once they are
// blocked.
TEST_F(SalesAccess, BlockedAndSignedOutUsersSeeNoSale) {
  const std::string rice = add_product({.stock = 100});
  const std::string sale = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}});
  {
    orm::Session s = db();
    s.get<models::User>(orm::Value(cashier_->uuid))->blocked = true;
    s.commit();
  }
  const auto list = client().get("/sales/");
  // Any answer but 200 will do for a blocked user; the test does not fix which one.
  EXPECT_NE(list.status, 200);
  web::TestClient anonymous(app());
  // The Accept header decides how a signed-out caller is turned away: 401 for one that wants JSON,
  // a 302 redirect for a plain page request.
  web::RequestOptions json;
  json.headers.set("Accept", "application/json");
  EXPECT_EQ(anonymous.get("/sales/" + sale + "/edit_details", json).status, 401);
  EXPECT_EQ(anonymous.get("/sales/").status, 302);
}

// ---- The list ------------------------------------------------------------------------------------------

TEST_F(SalesList, DayWindowsAreHalfOpenAndCountTheWholeEndDay) {
  const std::string rice = add_product({.stock = 100});
  const auto at = [&](const char* date) {
    return add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .date = date});
  };
  // Four sales sit on both sides of the window's two edges. For 8 to 14 March the window runs from
  // 8 March 00:00 up to, but not including, 15 March 00:00, so the last microsecond of the 14th is
  // in and the next one is out.
  const std::string before = at("2026-03-07 23:59:59.999999");
  const std::string first = at("2026-03-08 00:00:00");
  const std::string last = at("2026-03-14 23:59:59.999999");
  const std::string after = at("2026-03-15 00:00:00");
  const auto values = [&](web::MultiDict query) {
    web::RequestOptions o;
    o.query = std::move(query);
    return client().get("/sales/", o).last_template().values;
  };
  // Newest comes first, which is why the sale of the 14th stands before that of the 8th.
  EXPECT_EQ(uuids_of(values({{"start_date", "2026-03-08"}, {"end_date", "2026-03-14"}})["sales"]),
            Json({last, first}));
  // Either date empty: every date.
  EXPECT_EQ(uuids_of(values({{"start_date", ""}, {"end_date", "2026-03-14"}})["sales"]),
            Json({after, last, first, before}));
  // A start after the end is no error: the window is simply empty.
  EXPECT_EQ(values({{"start_date", "2026-03-15"}, {"end_date", "2026-03-08"}})["num_sales"], 0);

  // The two summaries must cut the day the same way. A window of the 14th alone holds just the
  // sale at 23:59:59.999999, which would be lost if the end date meant midnight at its start.
  web::RequestOptions summary;
  summary.query = {{"start_date", "2026-03-14"}, {"end_date", "2026-03-14"}};
  EXPECT_EQ(client().get("/sales/summary", summary).json()["sales_count"], 1);
  EXPECT_EQ(client().get("/sales/financial_summary", summary).json()["total_sales_count"], 1);
}

// Seven days means today and the six before it: midnight at the start of day -6 is in, and
// 23:59:59 on day -7 is out. The sale at 09:00 today counts even if the test runs earlier than
// that, as the window holds the whole of today.
TEST_F(SalesList, TheDefaultIsTheLastSevenDaysAndABadDateFallsBackToItWithAWarning) {
  const std::string rice = add_product({.stock = 100});
  const std::string today =
      add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .date = shop_day(0) + " 09:00:00"});
  const std::string six_ago =
      add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .date = shop_day(-6) + " 00:00:00"});
  add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .date = shop_day(-7) + " 23:59:59"});
  const auto page = client().get("/sales/");
  EXPECT_EQ(uuids_of(page.last_template().values["sales"]), Json({today, six_ago}));
  EXPECT_EQ(page.last_template().values["start_date"], shop_day(-6));
  EXPECT_EQ(page.last_template().values["end_date"], shop_day(0));

  web::RequestOptions bad;
  // 30 February is well formed but no real day. One bad date discards both, so the valid end date
  // is not kept either.
  bad.query = {{"start_date", "2026-02-30"}, {"end_date", "2026-03-14"}};
  const auto fallback = client().get("/sales/", bad);
  EXPECT_EQ(uuids_of(fallback.last_template().values["sales"]), Json({today, six_ago}));
  EXPECT_EQ(fallback.last_template().values["start_date"], shop_day(-6));
  // The list is rendered at once without a redirect, so the warning is read from the session in
  // the template's context.
  const Json flashes = fallback.last_template().context["session"]["_flashes"];
  EXPECT_EQ(flashes[0], Json({"warning", "Invalid date; showing the default period."}));

  // The bad dates are still in the query. A request for the grouped series has no page to show a
  // warning on, so it is refused with 400, and so is the export below.
  bad.headers.set("X-Requested-With", "XMLHttpRequest");
  bad.query.add("group_by", "day");
  EXPECT_EQ(client().get("/sales/", bad).status, 400);
  web::RequestOptions bad_export;
  // Here the date fails by its format, where the one above failed by naming a day that does not
  // exist.
  bad_export.query = {{"start_date", "14/03/2026"}, {"end_date", "2026-03-14"}, {"export", "csv"}};
  EXPECT_EQ(client().get("/sales/", bad_export).status, 400);
}

TEST_F(SalesList, CashiersSeeTheirOwnLiveSalesAndManagersFilterByCashier) {
  const std::string rice = add_product({.stock = 100});
  const std::string mine = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}});
  const std::string theirs = add_sale({.user = colleague_->uuid, .lines = {{.product = rice}}});
  // This sale is the cashier's own, so only its deleted flag can keep it off their list.
  const std::string gone = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}});
  {
    orm::Session s = db();
    s.get<models::Sale>(orm::Value(gone))->deleted = true;
    s.commit();
  }
  web::RequestOptions all;
  // An empty start date opens the list to every date, which leaves the user filter as the only
  // thing under test.
  all.query = {{"start_date", ""}, {"user_uuid", colleague_->uuid}};
  // The cashier's user filter is ignored: only their own sales, whoever they ask for.
  EXPECT_EQ(uuids_of(client().get("/sales/", all).last_template().values["sales"]), Json({mine}));
  auto admin = client_of("admin");
  EXPECT_EQ(uuids_of(admin->get("/sales/", all).last_template().values["sales"]), Json({theirs}));
}

// One removed oil line separates the figures that follow the charged totals from those that follow
// the live lines: it still counts in sales and balance, but not in items, cost, profit or stock.
TEST_F(SalesList, TotalsAndOwnerFiguresFollowTheLiveLines) {
  const std::string rice = add_product({.price = 100, .cost = 40, .stock = 100});
  const std::string oil = add_product({.name = "Oil", .price = 300, .cost = 200, .stock = 10});
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = rice, .quantity = 2, .unit_cost = 40},
                      {.product = oil, .quantity = 1, .unit_price = 300, .unit_cost = 200, .deleted = true}},
            .paid = 150});
  add_sale({.user = colleague_->uuid,
            .lines = {{.product = oil, .quantity = 1, .unit_price = 300, .unit_cost = 200}},
            .paid = 300});
  web::RequestOptions all;
  all.query = {{"start_date", ""}};
  auto owner = client_of("owner");
  const Json v = owner->get("/sales/", all).last_template().values;
  EXPECT_EQ(v["num_sales"], 2);
  // The first sale's total is what was charged, its removed line included.
  EXPECT_DOUBLE_EQ(v["total_sales"].get<double>(), 800.0);
  // Payments are 150 + 300 = 450, and the balance is the charged 800 less those 450.
  EXPECT_DOUBLE_EQ(v["total_payments"].get<double>(), 450.0);
  EXPECT_DOUBLE_EQ(v["total_balance"].get<double>(), 350.0);
  // Two rice and one oil are live, at a cost of 2 x 40 + 200 = 280. Profit is taken from the live
  // lines' 500 and not from the charged 800, so 500 - 280 = 220.
  EXPECT_DOUBLE_EQ(v["total_items"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(v["total_cogs"].get<double>(), 280.0);
  EXPECT_DOUBLE_EQ(v["total_profit"].get<double>(), 220.0);
  // Stock left: 98 rice at 40, 9 oil at 200.
  EXPECT_DOUBLE_EQ(v["total_stock_value"].get<double>(), 98 * 40.0 + 9 * 200.0);
  auto admin = client_of("admin");
  const Json a = admin->get("/sales/", all).last_template().values;
  // Cost and stock value are for the owner alone. An admin gets zeros for them, though the product
  // list is still complete.
  EXPECT_EQ(a["total_cogs"], 0);
  EXPECT_EQ(a["total_stock_value"], 0);
  EXPECT_EQ(a["products"].size(), 2u);

  // With this header and a group_by, the same address answers with the JSON series in place of the
  // page.
  all.headers.set("X-Requested-With", "XMLHttpRequest");
  all.query.add("group_by", "product");
  const Json by_product = owner->get("/sales/", all).json();
  ASSERT_EQ(by_product.size(), 2u);
  EXPECT_EQ(by_product[0]["name"], "Oil");
  // Oil's profit is 300 - 200 from the second sale alone; counting the removed line as well would
  // make it 200.
  EXPECT_DOUBLE_EQ(by_product[0]["profit"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(by_product[1]["quantity"].get<double>(), 2.0);
}

TEST_F(SalesList, TheExportReadsBackAsTheListedSales) {
  const std::string rice = add_product({.stock = 100});
  const std::string customer = add_customer(true, 10000);
  {
    orm::Session s = db();
    // The comma and the quotes force the export to quote and escape this field, so the name
    // survives only if writer and parser agree.
    s.get<models::Customer>(orm::Value(customer))->name = "Okafor, Ada \"Mama\"";
    s.commit();
  }
  // The total is 2 x 62.5 plus the removed line's 100, so 225, and with 200 paid the balance is
  // 25.
  const std::string older = add_sale(
      {.user = cashier_->uuid,
       .lines = {{.product = rice, .quantity = 2, .unit_price = 62.5}, {.product = rice, .deleted = true}},
       .paid = 200,
       .date = "2026-03-09 08:05:00",
       .customer = customer});
  const std::string newer = add_sale({.user = cashier_->uuid,
                                      .lines = {{.product = rice, .quantity = 1, .unit_price = 250}},
                                      .paid = 400.5,
                                      .date = "2026-03-10 17:45:30"});
  web::RequestOptions o;
  o.query = {{"start_date", "2026-03-01"}, {"end_date", "2026-03-31"}, {"export", "csv"}};
  const auto r = client().get("/sales/", o);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "text/csv; charset=utf-8");
  // Finding the text at position 0 makes this a prefix test, which leaves the rest of the file
  // name open.
  EXPECT_EQ(r.headers.get("Content-disposition", "").rfind("attachment; filename=sales_export_", 0), 0u);
  // Line ends are checked on the raw body, because the parsed rows no longer show them.
  EXPECT_NE(r.body.find("\r\n"), std::string::npos);
  const auto rows = csv::parse(r.body);
  // One header and two sales. The assertion stops the test here if rows are missing, before they
  // are indexed.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (csv::Row{"Receipt #", "Date", "Customer", "Payment Mode", "Total", "Amount Paid",
                               "Balance", "Items Count"}));
  EXPECT_EQ(rows[1], (csv::Row{newer, "2026-03-10 17:45", "Walk-in Customer", "Cash", "250.0", "400.5",
                               "-150.5", "1"}));
  // The count is of live lines and not of units: two units on one line, with the other line
  // removed, give 1.
  EXPECT_EQ(rows[2], (csv::Row{older, "2026-03-09 08:05", "Okafor, Ada \"Mama\"", "Cash", "225.0", "200.0",
                               "25.0", "1"}));
}

// ---- One sale ------------------------------------------------------------------------------------------

TEST_F(SaleReads, EditDetailsListTheLiveLinesAndTheEditLinkIsEncoded) {
  const std::string rice = add_product({.stock = 100});
  const std::string customer = add_customer(true, 10000);
  const std::string sale = add_sale(
      {.user = cashier_->uuid,
       .lines = {{.product = rice, .quantity = 2, .discount = 10}, {.product = rice, .deleted = true}},
       .paid = 100,
       .date = "2026-03-10 12:30:00",
       .customer = customer});
  const Json d = client().get("/sales/" + sale + "/edit_details").json();
  EXPECT_EQ(d["sale_date"], "2026-03-10T12:30:00");
  EXPECT_EQ(d["customer_name"], "Ada");
  EXPECT_EQ(d["served_by"], "cashier");
  // This 180 and the line total of 180 below are reached differently. The balance is the live
  // line's 180 plus the removed line's 100, less the 100 paid; the line total is the live line
  // after its discount.
  EXPECT_DOUBLE_EQ(d["balance"].get<double>(), 180.0);
  EXPECT_EQ(d["has_financial_instrument"], true);
  EXPECT_EQ(d["financial_instrument_status"], "Outstanding");
  ASSERT_EQ(d["sale_items"].size(), 1u);
  EXPECT_EQ(d["sale_items"][0]["product_name"], "Rice");
  EXPECT_DOUBLE_EQ(d["sale_items"][0]["line_total"].get<double>(), 180.0);

  // The view address shows nothing itself: it redirects to the list and names the sale to open for
  // editing. An unknown sale goes to the bare list with a flash.
  EXPECT_EQ(client().get("/sales/" + sale + "/view").location(), "/sales/?edit=" + sale);
  const auto unknown = client().get("/sales/nothing/view");
  EXPECT_EQ(unknown.location(), "/sales/");
  EXPECT_EQ(kov::testing::flashes(client(), unknown)[0][1], "Sale not found.");
}

// Only the exact text "true" turns printing on; other spellings still open the receipt. Whatever
// the flag, it is marked as a reprint and leaves out the removed line.
TEST_F(SaleReads, TheReceiptIsAReprintAndPrintsOnlyWhenAskedExactly) {
  const std::string rice = add_product({.stock = 100});
  const std::string sale = add_sale({.user = cashier_->uuid,
                                     .lines = {{.product = rice}, {.product = rice, .deleted = true}},
                                     .paid = 100});
  for (const auto& [print, expected] : {std::pair{"true", true}, {"True", false}, {"1", false}}) {
    web::RequestOptions o;
    o.query = {{"print", print}};
    const auto r = client().get("/sales/receipt/" + sale, o);
    const auto& v = r.last_template();
    EXPECT_EQ(v.name, "pos/receipt.html");
    EXPECT_EQ(v.values["is_print"], expected) << print;
    EXPECT_EQ(v.values["is_reprint"], true);
    EXPECT_EQ(v.values["items"].size(), 1u);
  }
}

TEST_F(SaleReads, FinancialImpactShowsTheReceivable) {
  const std::string rice = add_product({.stock = 100});
  const std::string owed = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .paid = 40});
  // Paying 150 for 100 leaves nothing to collect, so this sale gets no instrument, while the one
  // above has 100 - 40 = 60 outstanding.
  const std::string overpaid = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .paid = 150});
  const Json a = client().get("/sales/" + owed + "/financial_impact").json();
  // The fallback name here is shorter than the "Walk-in Customer" of the export, so the two are
  // not interchangeable.
  EXPECT_EQ(a["customer_name"], "Walk-in");
  EXPECT_EQ(a["has_financial_instrument"], true);
  EXPECT_DOUBLE_EQ(a["financial_instrument"]["outstanding_balance"].get<double>(), 60.0);
  const Json b = client().get("/sales/" + overpaid + "/financial_impact").json();
  EXPECT_EQ(b["has_financial_instrument"], false);
  EXPECT_TRUE(b["financial_instrument"].is_null());
}

// The cashier's figures rest on two sales, one of 100 with 150 paid and one of 200 with 120 paid.
// The deleted sale and the colleague's fall on the same day, so a missing filter would show in the
// counts and totals.
TEST_F(SaleReads, SummariesCountLiveSalesOnly) {
  const std::string rice = add_product({.stock = 100});
  add_sale(
      {.user = cashier_->uuid, .lines = {{.product = rice}}, .paid = 150, .date = "2026-03-10 10:00:00"});
  const std::string owed = add_sale({.user = cashier_->uuid,
                                     .lines = {{.product = rice, .quantity = 2}},
                                     .paid = 120,
                                     .date = "2026-03-10 11:00:00"});
  const std::string gone = add_sale(
      {.user = cashier_->uuid, .lines = {{.product = rice}}, .paid = 0, .date = "2026-03-10 12:00:00"});
  add_sale(
      {.user = colleague_->uuid, .lines = {{.product = rice}}, .paid = 100, .date = "2026-03-10 13:00:00"});
  {
    orm::Session s = db();
    s.get<models::Sale>(orm::Value(gone))->deleted = true;
    s.commit();
  }
  web::RequestOptions o;
  o.query = {{"start_date", "2026-03-10"}, {"end_date", "2026-03-10"}};
  const Json summary = client().get("/sales/summary", o).json();
  EXPECT_EQ(summary["sales_count"], 2);
  EXPECT_DOUBLE_EQ(summary["total_amount"].get<double>(), 300.0);
  // The balance is net: 80 owed less 50 overpaid is 30. The collection rate is the 270 paid out of
  // 300, or 90 percent.
  EXPECT_DOUBLE_EQ(summary["total_balance"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(summary["collection_rate"].get<double>(), 90.0);
  EXPECT_EQ(summary["user_role"], "cashier");
  const Json fin = client().get("/sales/financial_summary", o).json();
  // The financial summary keeps the two sides apart, 80 owed and 50 overpaid, where the summary
  // above nets them. Only the owed sale has an instrument, so one of two sales gives 50 percent.
  EXPECT_DOUBLE_EQ(fin["total_outstanding"].get<double>(), 80.0);
  EXPECT_DOUBLE_EQ(fin["total_overpaid"].get<double>(), 50.0);
  EXPECT_EQ(fin["sales_with_financial_instruments"], 1);
  EXPECT_DOUBLE_EQ(fin["automated_tracking_rate"].get<double>(), 50.0);
  auto owner = client_of("owner");
  // The owner's count takes in the colleague's sale but still not the deleted one.
  EXPECT_EQ(owner->get("/sales/financial_summary", o).json()["total_sales_count"], 3);
  // There is no month 13. Unlike the list page, the summaries refuse a bad date and do not fall
  // back to a default period.
  o.query = {{"start_date", "2026-13-01"}, {"end_date", "2026-03-10"}};
  EXPECT_EQ(client().get("/sales/financial_summary", o).json(), Json({{"error", "Invalid date format"}}));
  EXPECT_EQ(client().get("/sales/summary", o).status, 400);
  // Without dates the window does not reach these sales of 10 March. The rate over a total of zero
  // is then 0, with no division by it.
  web::RequestOptions empty;
  const Json none = owner->get("/sales/summary", empty).json();
  EXPECT_EQ(none["sales_count"], 0);
  EXPECT_EQ(none["collection_rate"], 0);
}

// The inactive product and the other store's product are left out, so Rice is the only one in the
// feed.
TEST_F(SaleReads, TheCatalogueFeedHoldsTheStoresLiveProductsAndCustomers) {
  const std::string rice = add_product({.stock = 5});
  add_bulk(rice, "Bag", 12, 1100);
  // A bulk price stored with quantity 0 is given out as quantity 1, as checked below.
  add_bulk(rice, "Crate", 0, 900);
  add_bulk(rice, "Old", 6, 500, false);
  add_product({.name = "Hidden", .active = false});
  add_product({.name = "Far", .store = "store-2"});
  const std::string ada = add_customer(true, 1000);
  add_instrument(ada, "Debt", 70, "2026-03-01 00:00:00");
  const Json feed = client().get("/sales/all_products_and_customers").json();
  ASSERT_EQ(feed["products"].size(), 1u);
  const Json& p = feed["products"][0];
  // Stock is sent as text with three decimals, not as a number.
  EXPECT_EQ(p["stock"], "5.000");
  // Bulk prices are keyed by name. Bag and Crate are there, and Old, added with a false last
  // argument, is not.
  EXPECT_EQ(p["bulk_pricing"].size(), 2u);
  EXPECT_DOUBLE_EQ(p["bulk_pricing"]["Crate"]["quantity"].get<double>(), 1.0);
  ASSERT_EQ(feed["customers"].size(), 1u);
  // The sign is the customer's standing with the shop: a debt of 70 counts as -70, and a
  // receivable counts as positive.
  EXPECT_DOUBLE_EQ(feed["customers"][0]["outstanding_balance"].get<double>(), -70.0);
}

// Each customer of the feed carries what their own live open instruments add up to, by name.
TEST_F(SaleReads, TheCatalogueFeedCountsEachCustomersOwnOpenInstruments) {
  // A table row for one customer. Store and deleted have defaults, so only the two customers who
  // must stay out of the feed need to set them.
  struct Customer {
    std::string name;
    std::vector<std::tuple<std::string, double, std::string, bool>>
        instruments;  // type, amount, status, deleted
    std::string store = STORE;
    bool deleted = false;
  } customers[] = {
      {"Zed",
       {{"Receivable", 200, "Outstanding", false},
        {"Debt", 50, "Outstanding", false},
        {"Receivable", 30, "Settled", false},
        {"Receivable", 99, "Outstanding", true}}},
      {"Ada", {}},
      {"Mo", {{"Debt", 20, "Outstanding", false}}},
      {"Gone", {{"Receivable", 10, "Outstanding", false}}, STORE, true},
      {"Far", {{"Receivable", 10, "Outstanding", false}}, "store-2"},
  };
  for (const Customer& c : customers) {
    const std::string uuid = add_customer(true, 1000);
    // Uuids are kept in the order of the instruments, so the same index finds the matching status
    // and flag below.
    std::vector<std::string> made;
    for (const auto& [type, amount, status, deleted] : c.instruments)
      made.push_back(add_instrument(uuid, type, amount, "2026-03-01 00:00:00"));
    // The session opens after the customer and instruments have been added, and then changes what
    // the helpers were not given: name, store, status and the deleted flags.
    orm::Session s = db();
    auto row = s.get<models::Customer>(orm::Value(uuid));
    row->name = c.name;
    row->store_uuid = c.store;
    row->deleted = c.deleted;
    for (std::size_t i = 0; i < made.size(); ++i) {
      auto fi = s.get<models::FinancialInstrument>(orm::Value(made[i]));
      fi->status = std::get<2>(c.instruments[i]);
      fi->deleted = std::get<3>(c.instruments[i]);
    }
    s.commit();
  }
  const Json feed = client().get("/sales/all_products_and_customers").json();
  // Sorted by name, though Zed was added first. Zed has 200 - 50 = 150, with the settled 30 and
  // the deleted 99 left out. Ada has no instruments and is still listed, at 0, while the deleted
  // customer and the other store's are absent.
  const std::vector<std::pair<std::string, double>> expected = {{"Ada", 0.0}, {"Mo", -20.0}, {"Zed", 150.0}};
  ASSERT_EQ(feed["customers"].size(), expected.size()) << feed["customers"].dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(feed["customers"][i]["name"], expected[i].first);
    // The feed gives the same value under both keys.
    EXPECT_EQ(feed["customers"][i]["id"], feed["customers"][i]["uuid"]);
    EXPECT_DOUBLE_EQ(feed["customers"][i]["outstanding_balance"].get<double>(), expected[i].second) << i;
  }
}

}  // namespace
}  // namespace kov::sales_testing
