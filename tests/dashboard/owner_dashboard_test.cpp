// The owner dashboard: owners only, the window and the window before, the figures of both, the stock
// figures of the store, the day series and the payloads the page decodes.
#include <chrono>

#include "models/logs.h"
#include "platform/crypto/crypto.h"
#include "platform/tz/tz.h"
#include "routes/network/blueprint.h"
#include "sales/sales_fixture.h"

namespace kov::sales_testing {
namespace {

using OwnerDashboard = SalesTill;

Json decoded(const Json& base64) {
  // The standard alphabet with padding, as the page's atob() reads it.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text, in = base64.get<std::string>();
  int bits = 0;
  unsigned value = 0;  // only the bits not yet taken matter: at most 13, so 20 are kept
  for (char ch : in) {
    if (ch == '=') break;
    // Each character adds six bits and a byte is taken once eight are waiting. For "SGk=": S and G
    // are 18 and 6, giving 1158 in 12 bits; shifted right by 4 that is 72, "H". With k, 36, the
    // value is 74148, and shifted by 2 its low byte is 105, "i". The "=" ends the loop.
    value = ((value << 6) | static_cast<unsigned>(alphabet.find(ch))) & 0xFFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      text.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return Json::parse(text);
}

// Signs the owner in once per test, as GoogleTest builds a new fixture for each. The base class is
// constructed first, so its users and application exist when the client is made.
class OwnerPage : public SalesTill {
 protected:
  OwnerPage() { owner_client_ = client_of("owner"); }

  // Returns a copy of the template's values. Tests that need the HTML, the status or the flashed
  // messages call the client themselves.
  Json page(web::MultiDict query = {}) {
    web::RequestOptions o;
    o.query = std::move(query);
    auto r = owner_client_->get("/owner/", o);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.last_template().values;
  }

  std::unique_ptr<web::TestClient> owner_client_;
};

TEST_F(OwnerPage, OnlyTheOwnerReachesIt) {
  EXPECT_EQ(owner_client_->get("/owner/").status, 200);
  EXPECT_EQ(client_of("admin")->get("/owner/").status, 302);
  EXPECT_EQ(client().get("/owner/").status, 302);
  // The content type decides the form of the refusal: the same admin is redirected as a browser
  // but gets a plain 403 when the request declares JSON.
  web::RequestOptions json;
  json.headers.set("Content-Type", "application/json");
  EXPECT_EQ(client_of("admin")->get("/owner/", json).status, 403);
}

TEST_F(OwnerPage, FiguresOfTheWindowAgainstTheDaysBefore) {
  const std::string rice = add_product({.name = "Rice", .price = 100, .cost = 60, .stock = 100});
  const std::string oil = add_product({.name = "Oil", .price = 50, .cost = 20, .stock = 100});
  // The window 2025-03-08..14 (seven days) against 2025-03-01..07.
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = rice, .quantity = 2, .unit_price = 100, .unit_cost = 60}},
            .date = "2025-03-01 00:00:00"});
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = oil, .quantity = 1, .unit_price = 50, .unit_cost = 20}},
            .date = "2025-03-07 23:59:59.999999"});
  // The removed oil line separates the figures: its 50 stays in the sale's total but adds nothing
  // to profit or to items per sale.
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = rice, .quantity = 3, .unit_price = 100, .unit_cost = 60, .discount = 10},
                      {.product = oil, .quantity = 1, .unit_price = 50, .unit_cost = 20, .deleted = true}},
            .date = "2025-03-08 00:00:00"});
  add_sale({.user = owner_->uuid,
            .lines = {{.product = oil, .quantity = 4, .unit_price = 50, .unit_cost = 20}},
            .date = "2025-03-14 23:59:59.400000"});
  // This sale starts exactly at the excluded end of the window and the next one belongs to another
  // store, so neither of their nine units may appear.
  add_sale({.user = owner_->uuid, .lines = {{.product = oil, .quantity = 9}}, .date = "2025-03-15 00:00:00"});
  add_sale({.user = owner_->uuid,
            .lines = {{.product = oil, .quantity = 9}},
            .date = "2025-03-10 10:00:00",
            .store = "store-2"});

  const Json v = page({{"start_date", "2025-03-08"}, {"end_date", "2025-03-14"}});
  // Current: 3 x 100 less 10% = 270 (the removed line still counts in the sale's total, 50) and 200.
  EXPECT_DOUBLE_EQ(v["total_sales_amount"].get<double>(), 270 + 50 + 200);
  EXPECT_EQ(v["total_sales_count"], 2);
  // Profit of live lines: (270 - 180) + (200 - 80) = 210; discounts 30. Previous: 80 + 30 = 110, none.
  EXPECT_DOUBLE_EQ(v["total_profit"].get<double>(), 210);
  EXPECT_DOUBLE_EQ(v["total_discounts"].get<double>(), 30);
  // The window before took 2 x 100 + 50 = 250, so sales rose by 270 / 250 = 108%.
  EXPECT_DOUBLE_EQ(v["sales_change"].get<double>(), (520.0 - 250) / 250 * 100);
  EXPECT_DOUBLE_EQ(v["trans_change"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(v["profit_change"].get<double>(), (210.0 - 110) / 110 * 100);
  EXPECT_DOUBLE_EQ(v["discount_change"].get<double>(), 0);  // nothing discounted before
  // 520 over two sales.
  EXPECT_DOUBLE_EQ(v["average_sale"].get<double>(), 260);
  EXPECT_DOUBLE_EQ(v["profit_margin"].get<double>(), 210.0 / 520 * 100);
  // The live lines hold 3 rice and 4 oil, so 7 items over 2 sales. With the removed line it would
  // be 4.
  EXPECT_DOUBLE_EQ(v["avg_items_per_sale"].get<double>(), 3.5);

  const Json days = decoded(v["sales_data_json"]);
  ASSERT_EQ(days.size(), 7u);
  // The day's amount includes the removed line, 270 + 50 = 320, while its profit is from the live
  // rice line alone, 270 - 180 = 90.
  EXPECT_EQ(days[0], Json::parse(R"({"date": "2025-03-08", "amount": 320.0, "profit": 90.0})"));
  EXPECT_EQ(days[6]["amount"], 200.0);
  // Index 3 is 11 March, a day without sales. Such days are present with 0, so the series has one
  // point per day.
  EXPECT_EQ(days[3]["amount"], 0.0);
  const Json top = decoded(v["top_products_json"]);
  EXPECT_EQ(top, v["top_products"]);
  // Rice leads by revenue, 270 against 200, although oil sold more units (4 against 3) and made
  // more profit (120 against 90).
  EXPECT_EQ(top[0]["name"], "Rice");
  EXPECT_DOUBLE_EQ(top[0]["revenue"].get<double>(), 270);
}

// The default window reaches back thirty days and includes today, hence 31 points. A reversed
// window keeps its dates as sent and gives an empty series, whereas an impossible or empty date
// replaces both ends with the default.
TEST_F(OwnerPage, DefaultAndOddWindows) {
  struct Case {
    const char* what;
    web::MultiDict query;
    std::string start, end;
    std::size_t points;
  };
  const std::vector<Case> cases = {
      {"the last thirty days and today", {}, shop_day(-30), shop_day(0), 31},
      {"one day", {{"start_date", "2025-03-10"}, {"end_date", "2025-03-10"}}, "2025-03-10", "2025-03-10", 1},
      {"a start after the end holds no day",
       {{"start_date", "2025-03-10"}, {"end_date", "2024-12-31"}},
       "2025-03-10",
       "2024-12-31",
       0},
      {"an impossible date falls back to the default",
       {{"start_date", "2025-02-30"}, {"end_date", "2025-03-10"}},
       shop_day(-30),
       shop_day(0),
       31},
      {"an empty date falls back to the default", {{"start_date", ""}}, shop_day(-30), shop_day(0), 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json v = page(c.query);
    EXPECT_EQ(v["start_date"], c.start);
    EXPECT_EQ(v["end_date"], c.end);
    EXPECT_EQ(decoded(v["sales_data_json"]).size(), c.points);
  }
  // Asked for again without page(), since the warning is in the template's context. Here the end
  // is missing as well, and the impossible start is still reported.
  web::RequestOptions bad;
  bad.query = {{"start_date", "2025-02-30"}};
  const auto r = owner_client_->get("/owner/", bad);
  EXPECT_EQ(r.last_template().context["session"]["_flashes"][0],
            Json({"warning", "Invalid date; showing the default period."}));
}

// A window whose end comes before its start holds no day, and neither does the window before it: a
// sale on the day before the start counts nowhere, so there is no change to report, and no warning.
TEST_F(OwnerPage, AReversedWindowAndTheOneBeforeItSelectNothing) {
  const std::string rice = add_product({.name = "Rice", .price = 100, .cost = 60, .stock = 100});
  // One sale on the day before the start, one on the start and one on the end, so a window that
  // swapped its ends or counted either bound would pick something up.
  for (const char* day : {"2025-03-09 12:00:00", "2025-03-10 12:00:00", "2025-03-05 12:00:00"})
    add_sale({.user = owner_->uuid, .lines = {{.product = rice, .unit_price = 100}}, .date = day});
  web::RequestOptions o;
  o.query = {{"start_date", "2025-03-10"}, {"end_date", "2025-03-05"}};
  const auto r = owner_client_->get("/owner/", o);
  ASSERT_EQ(r.status, 200);
  // The key may be absent when nothing was flashed, so an empty array stands in for it.
  EXPECT_EQ(r.last_template().context["session"].value("_flashes", Json::array()), Json::array());
  const Json& v = r.last_template().values;
  EXPECT_EQ(v["start_date"], "2025-03-10");
  EXPECT_EQ(v["end_date"], "2025-03-05");
  EXPECT_EQ(v["total_sales_amount"].get<double>(), 0.0);
  EXPECT_EQ(v["total_sales_count"], 0);
  EXPECT_EQ(v["sales_change"].get<double>(), 0.0);
  EXPECT_EQ(v["trans_change"].get<double>(), 0.0);
  EXPECT_EQ(v["profit_change"].get<double>(), 0.0);
}

// The address other devices open the till at: the address the till found and the port this page was
// served on, as the QR code beside it encodes them, and a plain word when no shop network was found.
TEST_F(OwnerPage, TheTillsAddressWithThePortThePageWasServedOn) {
  std::optional<std::string> served_on;
  // Registered once and run before each request. It reads served_on by reference, so the loop can
  // change the port between requests, and the variable has to outlive them. Returning no response
  // lets the request go on to the page.
  app().before_request([&served_on](web::Request& req) -> std::optional<web::Response> {
    if (served_on) routes::network::set_server_port(req, *served_on);
    return std::nullopt;
  });
  struct Case {
    const char* what;
    std::string ip;
    std::optional<std::string> port;
    std::string address;
    bool no_network;
  };
  const std::vector<Case> cases = {
      {"on the shop's network", "192.168.1.20", "5000", "http://192.168.1.20:5000", false},
      {"port 80 needs no port in the address", "192.168.1.20", "80", "http://192.168.1.20", false},
      {"a request without a port is served on 8080", "10.0.0.7", std::nullopt, "http://10.0.0.7:8080", false},
      {"no network found", "127.0.0.1", "8123", "http://127.0.0.1:8123", true},
      {"the host name's loopback address", "127.0.1.1", "8123", "http://127.0.1.1:8123", true},
      {"no address at all", "localhost", "8123", "http://localhost:8123", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The address and the port are set before the request, because the page works out the till's
    // address while it is being served.
    local_ip_ = c.ip;
    served_on = c.port;
    const auto r = owner_client_->get("/owner/");
    ASSERT_EQ(r.status, 200);
    const Json& v = r.last_template().values;
    EXPECT_EQ(v["local_ip"], c.ip);
    EXPECT_EQ(v["till_address"], c.address);
    EXPECT_NE(r.body.find(">" + c.address + "<"), std::string::npos) << "the page shows the address";
    EXPECT_NE(r.body.find("src=\"/qr-code\""), std::string::npos) << "the page shows the QR code";
    // Checks both directions: the notice must appear for a loopback address or a bare host name
    // and must be absent otherwise.
    EXPECT_EQ(r.body.find("No shop network was found") != std::string::npos, c.no_network);
  }
}

TEST_F(OwnerPage, StockUsersAndEventsOfTheStore) {
  // Five and Over sit on either side of the low stock limit: 5 counts as low and 5.001 does not.
  add_product({.name = "Five", .cost = 10, .stock = 5});
  add_product({.name = "Over", .cost = 10, .stock = 5.001});
  // Negative stock is counted as it stands, lowering both the items and the cost: 10 x (5 + 5.001
  // - 2) = 80.01.
  add_product({.name = "Minus", .price = 30, .cost = 10, .stock = -2});
  add_product({.name = "Idle", .cost = 10, .stock = 0, .active = false});
  add_product({.name = "Gone", .stock = 1, .deleted = true});
  add_product({.name = "Far", .stock = 1, .store = "store-2"});
  auto pending = add_user("newbie", "cashier");
  auto blocked = add_user("banned", "cashier");
  {
    orm::Session s = db();
    // An inactive user is listed as pending and a blocked one as blocked. Neither may be among the
    // four active users checked below.
    s.get<models::User>(orm::Value(pending->uuid))->active = false;
    auto b = s.get<models::User>(orm::Value(blocked->uuid));
    b->blocked = true;
    for (int i = 0; i < 25; ++i) {
      auto line = std::make_shared<models::Log>();
      line->message = "event " + std::to_string(i);
      // The added seconds keep the times rising even when the loop runs within one clock tick, so
      // "event 24" is surely the newest of the 25.
      line->timestamp = orm::utc_now() + std::chrono::seconds(i);
      line->store_uuid = STORE;
      s.add(line);
    }
    s.commit();
  }
  const Json v = page();
  // Five, Over, Minus and the inactive Idle count. The deleted product and the other store's do
  // not.
  EXPECT_EQ(v["total_skus"], 4);
  EXPECT_DOUBLE_EQ(v["total_items_in_store"].get<double>(), 5 + 5.001 - 2 + 0);
  EXPECT_DOUBLE_EQ(v["total_cost_of_store"].get<double>(), 10 * (5 + 5.001 - 2));
  Json low = Json::array();
  for (const auto& p : v["low_stock_items"]) low.push_back(p["name"]);
  // Lowest stock first: -2, 0, 5. The inactive product is listed too.
  EXPECT_EQ(low, Json({"Minus", "Idle", "Five"}));
  ASSERT_EQ(v["recent_logs"].size(), 20u);
  EXPECT_EQ(v["recent_logs"][0]["message"], "event 24");

  // Collects the user names in order and, on the way, checks that no listed user carries a
  // password hash.
  const auto names = [](const Json& users) {
    Json out = Json::array();
    for (const auto& u : users) {
      EXPECT_FALSE(u.contains("password_hash"));
      out.push_back(u["username"]);
    }
    return out;
  };
  EXPECT_EQ(names(v["pending_users"]), Json({"newbie"}));
  EXPECT_EQ(names(v["blocked_users"]), Json({"banned"}));
  EXPECT_EQ(v["active_users"].size(), 4u);  // owner, admin, cashier, colleague
  for (const auto& d : v["devices"]) EXPECT_FALSE(d.contains("device_key"));
}

}  // namespace
}  // namespace kov::sales_testing
