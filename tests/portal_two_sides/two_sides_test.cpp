// One store seen from both sides: a till enrolled into the owner's cloud store is filled through its own
// pages (sales with discounts, cash and on credit, a deleted sale, a credit payment, a purchase on
// credit, expenses, missing stock, a loan), one sync cycle takes it to the cloud stand-in, and the
// owner's portal reads the same period from the cloud alone. Both sides are checked against figures
// worked out by hand, and against each other; where the two sides define a figure differently the
// expectation names the difference.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <tuple>

#include "../portal/portal_fixture.h"
#include "cloud_client/supabase_client.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "services/day_window.h"
#include "sync/engine/in_request.h"

namespace kov::portal_testing {
namespace {

// A number as a form field holds it: 20, 12.5.
std::string text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

class TwoSides : public PortalSite {
 protected:
  void SetUp() override {
    o = owner();
    enrol_till();
  }
  void TearDown() override { manager_.reset(); }

  // The till: a testing application over its own encrypted database, its cloud client on the stand-in,
  // enrolled from its activation page with a code of the owner's branch, with the sync manager as
  // start-up makes it (without its loop).
  void enrol_till() {
    app::CreateAppOptions options = till_side_.options();
    options.settings["TESTING"] = true;
    till_app_ = app::create_app(true, options);
    till_app_->settings().update(
        {{"SUPABASE_URL", cloud::cloud_env().url}, {"SUPABASE_ANON_KEY", cloud::cloud_env().anon_key}});
    till_ = std::make_unique<web::TestClient>(*till_app_);
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = "perm-" + cloud::new_uuid();
    device->device_name = "till-host";
    device->activation_status = "pending";
    {
      orm::Session s = till_db();
      s.add(device);
      s.commit();
    }
    till_app_->settings().set("DEVICE_UUID", device->uuid);

    const std::string code = cloud::new_uuid().substr(0, 4) + "-" + cloud::new_uuid().substr(0, 4);
    cloud::Reply r = cloud::Caller::service().rpc("create_activation_code", {{"p_store_uuid", o.store},
                                                                             {"p_branch_uuid", o.branch},
                                                                             {"p_code", code},
                                                                             {"p_lifetime_minutes", 30}});
    ASSERT_EQ(r.status, 200) << r.body;
    web::RequestOptions form;
    form.form = {{"activation_code", code}};
    web::TestResponse enrolled = till_->post("/auth/activate", form);
    ASSERT_EQ(enrolled.status, 302) << enrolled.body.substr(0, 500);
    ASSERT_EQ(till_app_->settings().get_string("STORE_UUID"), o.store);

    cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &till_app_->settings();
    sync::engine::SyncManagerOptions manager_options;
    manager_options.database = till_app_->extension<orm::Database>(app::DB_EXTENSION);
    manager_options.check_own_device = true;
    manager_ = std::make_shared<sync::engine::SyncManager>(
        *till_app_, std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt, client_options),
        manager_options);
    till_app_->set_extension(sync::engine::SYNC_MANAGER_EXTENSION, manager_);
    // The first cycle brings the owner's account down, so the owner signs in on the till.
    sync_till();
    ASSERT_EQ(kov::testing::post_login(*till_, o.username, PASSWORD).status, 302);
  }

  void sync_till() {
    ASSERT_TRUE(manager_->sync(true, true)) << manager_->state().last_error.value_or("");
    orm::Session s = till_db();
    EXPECT_EQ(s.execute("SELECT COUNT(*) FROM operation_log").at(0)[0].as_integer(), 0)
        << "the cycle left changes queued";
  }

  orm::Session till_db() { return till_app_->extension<orm::Database>(app::DB_EXTENSION)->session(); }

  static web::RequestOptions form_of(web::MultiDict form, bool script = false) {
    web::RequestOptions r;
    r.form = std::move(form);
    if (script) r.headers.set("X-Requested-With", "XMLHttpRequest");
    return r;
  }
  static web::RequestOptions json_of(Json body) {
    web::RequestOptions r;
    r.json = std::move(body);
    r.headers.set("Accept", "application/json");
    return r;
  }

  // The store of the comparison, through the till's pages, then one sync cycle. Every date is
  // yesterday's (the shortage is counted today), so the window is yesterday and today.
  void fill_store() {
    rice = product("Rice", 40, 100, 20, 5);
    soap = product("Soap", 10, 25, 8, 15);
    oil = product("Oil", 200, 300, 3, 2);

    web::TestResponse added = till_->post("/customer/add", form_of({{"name", "Ada Buyer"},
                                                                    {"phone", "0801"},
                                                                    {"email", ""},
                                                                    {"allow_credit", "on"},
                                                                    {"credit_limit", "1000"}}));
    ASSERT_EQ(added.status, 302) << added.body.substr(0, 500);
    {
      orm::Session s = till_db();
      ada = s.query<models::Customer>().filter_by("phone", orm::Value("0801")).one()->uuid;
    }

    // A purchase of soap on credit at its own cost: 10 x 10 = 100, 40 paid, a debt of 60.
    ASSERT_EQ(till_->post("/inventory/suppliers", form_of({{"name", "Acme"}})).status, 302);
    std::string acme;
    {
      orm::Session s = till_db();
      acme = s.query<models::Supplier>().filter_by("name", orm::Value("Acme")).one()->uuid;
    }
    web::TestResponse bought =
        till_->post("/inventory/purchases/new", json_of({{"supplier_uuid", acme},
                                                         {"date", yesterday},
                                                         {"amount_paid", 40},
                                                         {"items",
                                                          {{{"product_uuid", soap},
                                                            {"quantity", 10},
                                                            {"unit_cost", 10},
                                                            {"quantity_per_unit", 1},
                                                            {"unit_name", "Piece"}}}}}));
    ASSERT_EQ(bought.status, 201) << bought.body;

    // Sales of yesterday: rice at 10% off with soap, cash; oil and soap on credit (150 of 350 paid); a
    // bank sale of rice that is then deleted.
    s1 = sell({{rice, 2, 10}, {soap, 4}}, "Cash", 280, yesterday + "T10:00");
    s2 = sell({{oil, 1}, {soap, 2}}, "Cash", 150, yesterday + "T11:00", ada);
    s3 = sell({{rice, 3}}, "Bank", 300, yesterday + "T12:00");
    ASSERT_FALSE(s1.empty() || s2.empty() || s3.empty());
    web::TestResponse deleted = till_->post("/sales/" + s3 + "/delete", json_of(Json::object()));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // Ada pays 50 of her 200.
    web::TestResponse paid =
        till_->post("/customer/" + ada + "/sales/" + s2 + "/update", json_of({{"new_payment", 50}}));
    ASSERT_EQ(paid.status, 200) << paid.body;

    // Expenses in two categories.
    for (const char* name : {"Rent", "Transport"})
      ASSERT_EQ(till_->post("/finance/expense_categories", form_of({{"name", name}})).status, 302);
    auto category = [&](const std::string& name) {
      orm::Session s = till_db();
      return s.query<models::ExpenseCategory>().filter_by("name", orm::Value(name)).one()->uuid;
    };
    for (const auto& [name, amount] :
         {std::pair<std::string, std::string>{"Rent", "500"}, {"Transport", "30"}})
      ASSERT_EQ(till_
                    ->post("/finance/expenses", form_of({{"description", name + " of the month"},
                                                         {"amount", amount},
                                                         {"date", yesterday},
                                                         {"category_uuid", category(name)}}))
                    .status,
                302);

    // One bottle of oil missing at the count.
    ASSERT_EQ(till_
                  ->post("/inventory/adjust-stock/" + oil, form_of({{"adjustment", "-1"},
                                                                    {"reason", "count"},
                                                                    {"stock_deduction_type", "missing"},
                                                                    {"shrinkage_category", "theft"}}))
                  .status,
              302);

    // A bank loan of 1,000.
    ASSERT_EQ(till_
                  ->post("/finance/financial_instruments?type=Debt",
                         form_of({{"lender_or_debtor_name", "First Bank"},
                                  {"amount", "1000"},
                                  {"start_date", yesterday}}))
                  .status,
              302);

    sync_till();
    ASSERT_EQ(sign_in(o.username).status, 302);
  }

  Json till_page(const std::string& url) {
    web::TestResponse r = till_->get(url);
    EXPECT_EQ(r.status, 200) << url << "\n" << r.body.substr(0, 1000);
    return r.status == 200 ? r.last_template().values : Json::object();
  }
  Json portal_page(const std::string& url) {
    web::TestResponse r = client().get(url);
    EXPECT_EQ(r.status, 200) << url << "\n" << r.body.substr(0, 1000);
    return r.status == 200 ? r.last_template().values : Json::object();
  }

  // A product through the catalogue form; answers its uuid.
  std::string product(const std::string& name, double cost, double price, double stock, double min_level) {
    web::TestResponse r = till_->post("/inventory/add", form_of({{"name", name},
                                                                 {"sku", name.substr(0, 4) + "-1"},
                                                                 {"barcode", ""},
                                                                 {"cost_price", text(cost)},
                                                                 {"selling_price", text(price)},
                                                                 {"stock", text(stock)},
                                                                 {"min_stock_level", text(min_level)}}));
    EXPECT_EQ(r.status, 302) << kov::testing::flashes(*till_, r).dump();
    orm::Session s = till_db();
    auto p = s.query<models::Product>().filter_by("name", orm::Value(name)).first();
    EXPECT_TRUE(p) << name;
    return p ? p->uuid : "";
  }

  struct Line {
    std::string product;
    double quantity;
    double discount_pct = 0;
  };
  // A sale through the till's cart and checkout; answers its uuid.
  std::string sell(const std::vector<Line>& lines, const std::string& mode, double paid,
                   const std::string& date, const std::string& customer = "") {
    till_->post("/pos/new_cart", form_of({}, true));
    for (const Line& l : lines) {
      web::TestResponse added = till_->post("/pos/add_to_cart", form_of({{"product_uuid", l.product},
                                                                         {"quantity", text(l.quantity)},
                                                                         {"discount", text(l.discount_pct)}},
                                                                        true));
      EXPECT_EQ(added.json().value("success", false), true) << added.body;
    }
    web::MultiDict form = {{"payment_mode", mode}, {"amount_paid", text(paid)}, {"sale_date", date}};
    if (!customer.empty()) form.add("customer_uuid", customer);
    web::TestResponse r = till_->post("/pos/checkout", form_of(form, true));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json().value("sale_uuid", "") : "";
  }

  // Both sides keep the shop's clock at the default offset, one hour ahead of UTC.
  services::day_window::Date today = services::day_window::shop_today(std::chrono::hours(1));
  std::string today_text = orm::format_date(today);
  std::string yesterday = orm::format_date(services::day_window::add_days(today, -1));
  std::string rice, soap, oil, ada, s1, s2, s3;
  Owner o;
  kov::testing::TestingTill till_side_;
  std::unique_ptr<web::App> till_app_;
  std::unique_ptr<web::TestClient> till_;
  std::shared_ptr<sync::engine::SyncManager> manager_;
};

// Every business row the till wrote is in the cloud after the cycle, deleted ones marked deleted.
TEST_F(TwoSides, NothingIsLostOnTheWay) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  for (const std::string table :
       {"product", "customer", "supplier", "sale", "sale_item", "stock_movement", "purchase_expense",
        "purchase_expense_item", "expense_category", "expense", "financial_instrument", "missing_stock"}) {
    SCOPED_TRACE(table);
    std::set<std::pair<std::string, bool>> on_till, in_cloud;
    orm::Session s = till_db();
    for (const orm::Row& row : s.execute("SELECT uuid, COALESCE(deleted, 0) FROM \"" + table + "\""))
      on_till.insert({row.at(0).as_text(), row.at(1).as_integer() != 0});
    for (const Json& row : cloud_rows(table, {{"store_uuid", "eq." + o.store}, {"select", "uuid,deleted"}}))
      in_cloud.insert({row["uuid"], row.value("deleted", false)});
    EXPECT_FALSE(on_till.empty());
    EXPECT_EQ(in_cloud, on_till);
  }
  // The deleted sale went out as deleted, its lines with it.
  EXPECT_EQ(cloud_row("sale", s3).value("deleted", false), true);
}

// The sales and stock figures of the period, from the cloud alone, against the till's own owner
// dashboard, sales dashboard, statements and stock, and against the figures worked out by hand:
//   S1 cash: 2 rice at 100 less 10% (180, cost 80) and 4 soap at 25 (100, cost 40) = 280
//   S2 on credit to Ada: 1 oil at 300 (cost 200) and 2 soap (50, cost 20) = 350, 150 paid, 50 later
//   S3 bank: 3 rice = 300, deleted (the stock comes back)
//   stock: rice 20 - 2 = 18, soap 8 + 10 bought - 6 = 12, oil 3 - 1 - 1 missing = 1
TEST_F(TwoSides, SalesAndStockFiguresAreTheSameOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  const std::string period = "start_date=" + yesterday + "&end_date=" + today_text;
  const Json board = portal_page("/portal/dashboard?" + period);
  const Json sales = portal_page("/portal/sales?start=" + yesterday + "&end=" + today_text);
  const Json stock = portal_page("/portal/inventory");
  const Json owner = till_page("/owner/?" + period);
  const Json dash = till_page("/dashboard/?" + period);
  const Json pl = till_page("/finance/reports/profit_loss?" + period);
  const Json fin = till_page("/finance/dashboard?filter=custom&" + period);
  const Json sheet = till_page("/finance/reports/balance_sheet");

  struct Same {
    const char* what;
    double hand;
    std::vector<std::pair<const Json*, const char*>> portal, till;
  };
  const std::vector<Same> same = {
      {"revenue",
       630,
       {{&board, "total_revenue"}, {&sales, "total_revenue"}},
       {{&owner, "total_sales_amount"},
        {&dash, "total_revenue"},
        {&pl, "total_revenue"},
        {&fin, "total_revenue"}}},
      {"sales",
       2,
       {{&board, "total_tx"}, {&sales, "total_tx"}},
       {{&owner, "total_sales_count"}, {&dash, "total_sales"}}},
      {"cost of goods",
       340,
       {{&board, "total_cogs"}, {&sales, "total_cogs"}},
       {{&pl, "total_cogs"}, {&fin, "cogs"}}},
      {"gross profit",
       290,
       {{&board, "gross_profit"}, {&sales, "gross_profit"}},
       {{&owner, "total_profit"}, {&pl, "gross_profit"}, {&fin, "gross_profit"}}},
      {"profit margin",
       290.0 / 630 * 100,
       {{&board, "profit_margin"}, {&sales, "profit_margin"}},
       {{&owner, "profit_margin"}}},
      {"average sale", 315, {{&board, "avg_sale"}, {&sales, "avg_sale"}}, {{&owner, "average_sale"}}},
      {"items per sale", 4.5, {{&board, "avg_items_per_sale"}}, {{&owner, "avg_items_per_sale"}}},
      {"discounts",
       20,
       {{&board, "total_discounts"}, {&sales, "total_discounts"}},
       {{&owner, "total_discounts"}}},
      {"products", 3, {{&board, "total_skus"}, {&stock, "inv_total_skus"}}, {{&owner, "total_skus"}}},
      {"units in store",
       31,
       {{&board, "total_units_in_store"}, {&stock, "inv_total_units"}},
       {{&owner, "total_items_in_store"}}},
      {"stock at cost",
       1040,
       {{&board, "total_cost_value"}, {&stock, "inv_cost_value"}},
       {{&owner, "total_cost_of_store"}, {&sheet, "inventory_value_raw"}}},
      {"stock at price",
       2400,
       {{&board, "total_retail_value"}, {&stock, "inv_retail_value"}},
       {{&owner, "total_estimated_sales"}}},
      {"receivables", 150, {{&board, "outstanding_receivables"}}, {{&fin, "outstanding_receivables"}}},
      {"debts",
       60 + 1000,
       {{&board, "outstanding_debts"}},
       {{&fin, "outstanding_debts"}, {&sheet, "total_liabilities"}}},
  };
  for (const Same& c : same) {
    SCOPED_TRACE(c.what);
    for (const auto& side : {c.portal, c.till})
      for (const auto& [values, key] : side) {
        ASSERT_TRUE(values->contains(key)) << key;
        EXPECT_NEAR((*values)[key].get<double>(), c.hand, 1e-9) << key;
      }
  }

  // The day series: every sale was yesterday.
  ASSERT_EQ(board["daily_series"].size(), 2u);
  EXPECT_EQ(board["daily_series"][0], (Json{{"date", yesterday}, {"profit", 290.0}, {"revenue", 630.0}}));
  EXPECT_EQ(board["daily_series"][1], (Json{{"date", today_text}, {"profit", 0.0}, {"revenue", 0.0}}));
  // Both sales were taken in cash (the credit sale is a cash sale with a balance).
  EXPECT_EQ(sales["payment_totals"], Json::parse(R"([{"mode":"Cash","total":630.0}])"));
  // The best sellers by revenue, the same on both sides: oil 300, rice 180, soap 150.
  ASSERT_EQ(board["top_products"].size(), 3u);
  ASSERT_EQ(owner["top_products"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json &p = board["top_products"][i], &t = owner["top_products"][i];
    EXPECT_EQ(p["name"], t["name"]) << i;
    EXPECT_DOUBLE_EQ(p["revenue"], t["revenue"]) << i;
    EXPECT_DOUBLE_EQ(p["qty"], t["units_sold"]) << i;
    EXPECT_DOUBLE_EQ(p["cogs"], t["cogs"]) << i;
  }
  EXPECT_EQ(board["top_products"][0]["name"], "Oil");
  EXPECT_DOUBLE_EQ(board["top_products"][2]["qty"], 6);
  // Each product's stock in the cloud is the till's.
  for (const Json& p : stock["products"]) {
    orm::Session s = till_db();
    EXPECT_DOUBLE_EQ(p["stock"], s.get<models::Product>(orm::Value(p["uuid"].get<std::string>()))->stock)
        << p["name"];
  }

  // The figures the cloud sums for the pages, beside the till's own rows.
  // The sales page's day series is the dashboard's, and so are its best sellers.
  EXPECT_EQ(sales["daily_labels"], Json::array({yesterday}));
  EXPECT_EQ(sales["daily_amounts"], Json::array({630.0}));
  EXPECT_EQ(sales["daily_profit_values"], Json::array({290.0}));
  EXPECT_EQ(sales["top_products"], board["top_products"]);
  // Every sale was made at the till's branch: all of the takings are that branch's, on both pages.
  for (const auto& [entries, name] :
       {std::pair{&board["branch_sales"], "dashboard"}, std::pair{&sales["branch_revenue"], "sales page"}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(entries->size(), 1u);
    const Json& b = (*entries)[0];
    EXPECT_EQ(b["branch"]["uuid"], o.branch);
    EXPECT_DOUBLE_EQ(b["revenue"], 630);
    EXPECT_DOUBLE_EQ(b["gross_profit"], 290);
    EXPECT_EQ(b["count"], 2);
  }
  // The newest sales are the till's live sales, newest first, with the till's totals.
  {
    orm::Session s = till_db();
    std::vector<std::pair<std::string, double>> on_till, listed;
    for (const orm::Row& row : s.execute("SELECT uuid, total FROM sale WHERE COALESCE(deleted, 0) = 0 "
                                         "ORDER BY sale_date DESC"))
      on_till.emplace_back(row.at(0).as_text(), row.at(1).as_real());
    for (const Json& r : sales["recent_sales"])
      listed.emplace_back(r["uuid"].get<std::string>(), r["total"].get<double>());
    EXPECT_EQ(listed, on_till);
    EXPECT_EQ(listed.front().first, s2);
  }
  // The low-stock list holds the till's products at or below their own minimum level.
  {
    std::set<std::string> listed, on_till;
    for (const Json& p : board["low_stock"]) listed.insert(p["uuid"]);
    orm::Session s = till_db();
    for (const orm::Row& row : s.execute("SELECT uuid FROM product WHERE COALESCE(deleted, 0) = 0 AND "
                                         "stock <= CASE WHEN COALESCE(min_stock_level, 0) = 0 THEN 5 "
                                         "ELSE min_stock_level END"))
      on_till.insert(row.at(0).as_text());
    EXPECT_EQ(listed, on_till);
    EXPECT_EQ(listed, (std::set<std::string>{soap, oil}));
  }
  // Narrowed to the till's branch nothing changes; to another branch nothing is left.
  const Json own_branch =
      portal_page("/portal/sales?start=" + yesterday + "&end=" + today_text + "&branch=" + o.branch);
  EXPECT_DOUBLE_EQ(own_branch["total_revenue"], 630);
  EXPECT_DOUBLE_EQ(own_branch["total_cogs"], 340);
  const Json other_branch =
      portal_page("/portal/sales?start=" + yesterday + "&end=" + today_text + "&branch=" + cloud::new_uuid());
  EXPECT_EQ(other_branch["total_tx"], 0);
  EXPECT_TRUE(other_branch["recent_sales"].empty());

  // Named differences.
  // Turnover is revenue over stock at cost on both sides; the portal shows it to two decimals.
  EXPECT_DOUBLE_EQ(owner["inventory_turnover"], 630.0 / 1040);
  EXPECT_DOUBLE_EQ(board["inventory_turnover"], 0.61);
  // Low stock: the portal counts products at or below their own minimum level (soap 12 of 15, oil 1 of
  // 2); the till's owner dashboard lists products at or below one fixed level of 5 (oil only).
  EXPECT_EQ(board["low_stock_count"], 2);
  EXPECT_EQ(stock["low_count"], 2);
  ASSERT_EQ(owner["low_stock_items"].size(), 1u);
  EXPECT_EQ(owner["low_stock_items"][0]["name"], "Oil");
  // The till's owner dashboard shows the discounts as a share of the revenue as well.
  EXPECT_DOUBLE_EQ(owner["avg_discount_percent"], 20.0 / 630 * 100);
  // Against an empty window before: the till's sales dashboard counts the rise as 100%, the portal
  // (like the till's owner dashboard) as no change.
  EXPECT_EQ(dash["growth_pct"], 100.0);
  EXPECT_EQ(board["sales_change"], 0.0);
  EXPECT_EQ(owner["sales_change"], 0.0);
  // The portal's activity is the portal's own: the till's log lines stay on the till.
  EXPECT_FALSE(owner["recent_logs"].empty());
  EXPECT_TRUE(board["recent_logs"].empty());
}

// The customers page reads the customer as the till keeps it: the balance owed after the payment, and
// the purchase figures the till's scoring fills in (not yet run: none).
TEST_F(TwoSides, CustomersAreTheTills) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  const Json v = portal_page("/portal/customers");
  ASSERT_EQ(v["customers"].size(), 1u);
  const Json& ada_row = v["customers"][0];
  orm::Session s = till_db();
  auto till_ada = s.get<models::Customer>(orm::Value(ada));
  EXPECT_DOUBLE_EQ(ada_row["current_credit_balance"], 150);
  EXPECT_DOUBLE_EQ(till_ada->current_credit_balance, 150);
  EXPECT_DOUBLE_EQ(v["total_credit_balance"], 150);
  EXPECT_DOUBLE_EQ(ada_row["total_spent"], till_ada->total_spent.value_or(0));
  EXPECT_EQ(ada_row["purchase_count"], till_ada->purchase_count.value_or(0));
  EXPECT_EQ(v["total_customers"], 1);
}

// The finance figures of the period: the portal's finance view against the till's profit and loss
// statement and finance dashboard. By hand: revenue 630, cost of goods 340, gross profit 290,
// expenses 530 (rent 500, transport 30), a purchase of 100 from a supplier, one bottle of oil (cost 200)
// missing and not yet resolved.
TEST_F(TwoSides, FinanceFiguresAreTheSameOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  const std::string period = "start=" + yesterday + "&end=" + today_text;
  const Json fin = portal_page("/portal/finance?" + period);
  const Json pl =
      till_page("/finance/reports/profit_loss?start_date=" + yesterday + "&end_date=" + today_text);
  const Json board =
      till_page("/finance/dashboard?filter=custom&start_date=" + yesterday + "&end_date=" + today_text);

  for (const auto& [portal_key, till_key, hand] :
       std::vector<std::tuple<const char*, const char*, double>>{{"total_revenue", "total_revenue", 630},
                                                                 {"total_cogs", "total_cogs", 340},
                                                                 {"gross_profit", "gross_profit", 290},
                                                                 {"total_opex", "total_expenses", 530}}) {
    SCOPED_TRACE(portal_key);
    EXPECT_DOUBLE_EQ(fin[portal_key], hand);
    EXPECT_DOUBLE_EQ(pl[till_key], hand);
  }
  EXPECT_EQ(fin["expenses_by_category"], pl["expenses_by_category"]);
  EXPECT_EQ(fin["expenses_by_category"], (Json{{"Rent", 500.0}, {"Transport", 30.0}}));
  EXPECT_DOUBLE_EQ(fin["gross_margin"], 290.0 / 630 * 100);
  EXPECT_DOUBLE_EQ(fin["outstanding_debts"], board["outstanding_debts"]);
  EXPECT_DOUBLE_EQ(fin["outstanding_debts"], 1060);
  EXPECT_DOUBLE_EQ(fin["outstanding_receivables"], board["outstanding_receivables"]);
  EXPECT_DOUBLE_EQ(fin["outstanding_receivables"], 150);

  // Named differences.
  // Purchases from suppliers: the portal shows what was bought in the window (the order's total) and,
  // like the till, takes it off nowhere: the goods' cost reaches the profit through the cost of goods
  // when they sell. The till's statements do not show purchases at all.
  EXPECT_DOUBLE_EQ(fin["total_purchase_expenses"], 100);
  EXPECT_FALSE(pl.contains("total_purchase_expenses"));
  EXPECT_DOUBLE_EQ(fin["operating_profit"], 290 - 530);
  // Missing stock: the till's net profit also takes off the cost of unresolved missing stock (200); the
  // portal's net profit is its operating profit.
  EXPECT_DOUBLE_EQ(fin["net_profit"], 290 - 530);
  EXPECT_DOUBLE_EQ(pl["total_missing_cost"], 200);
  EXPECT_DOUBLE_EQ(pl["net_profit"], 290 - 530 - 200);
  EXPECT_DOUBLE_EQ(fin["profit_margin"], (290.0 - 530) / 630 * 100);
  // The listed expenses and open instruments are the till's rows.
  {
    orm::Session s = till_db();
    std::set<std::tuple<std::string, std::string, double>> on_till, listed;
    for (const orm::Row& row :
         s.execute("SELECT e.uuid, c.name, e.amount FROM expense e JOIN expense_category c "
                   "ON c.uuid = e.category_uuid WHERE COALESCE(e.deleted, 0) = 0"))
      on_till.insert({row.at(0).as_text(), row.at(1).as_text(), row.at(2).as_real()});
    for (const Json& e : fin["expenses"])
      listed.insert(
          {e["uuid"].get<std::string>(), e["category"].get<std::string>(), e["amount"].get<double>()});
    EXPECT_EQ(listed, on_till);
    std::set<std::pair<std::string, double>> open_on_till, open_listed;
    for (const orm::Row& row :
         s.execute("SELECT uuid, outstanding_balance FROM financial_instrument "
                   "WHERE COALESCE(deleted, 0) = 0 AND status NOT IN ('Settled', 'Cancelled')"))
      open_on_till.insert({row.at(0).as_text(), row.at(1).as_real()});
    for (const Json& i : fin["open_instruments"])
      open_listed.insert({i["uuid"].get<std::string>(), i["outstanding_balance"].get<double>()});
    EXPECT_EQ(open_listed, open_on_till);
  }
  // A year's window goes by month: the same figures in one point.
  const Json year =
      portal_page("/portal/finance?start=" + orm::format_date(services::day_window::add_days(today, -364)) +
                  "&end=" + today_text);
  EXPECT_EQ(year["chart_labels"], Json::array({yesterday.substr(0, 7)}));
  EXPECT_DOUBLE_EQ(year["total_revenue"], 630);
  EXPECT_DOUBLE_EQ(year["total_opex"], 530);
  EXPECT_EQ(year["chart_net"], Json::array({290.0 - 530}));
  // The trend: one day with sales and expenses (yesterday); a day without either gets no point.
  EXPECT_EQ(fin["chart_labels"], Json::array({yesterday}));
  EXPECT_EQ(fin["chart_revenue"], Json::array({630.0}));
  EXPECT_EQ(fin["chart_cogs"], Json::array({340.0}));
  EXPECT_EQ(fin["chart_expense"], Json::array({530.0}));
  EXPECT_EQ(fin["chart_net"], Json::array({290.0 - 530}));
}

}  // namespace
}  // namespace kov::portal_testing
