// The auth blueprint's small rules: device mode, cloud flags, the code digest, the answer reduction and
// the e-mail pattern; and the landing page.
#include <algorithm>

#include "app/navigation.h"
#include "auth/auth_fixture.h"
#include "platform/crypto/crypto.h"

namespace kov::auth_testing {
namespace {

using routes::auth::activation_rpc_payload;
using routes::auth::cloud_bool;
using routes::auth::hash_code;

// Three states are told apart: no key at all, a key holding an empty string and a key holding
// text. Just the last turns device mode on, so testing for the key's presence alone would fail at
// the second step.
TEST(AuthHelpers, DeviceModeNeedsAStoreIdentifierWithText) {
  web::Settings s;
  EXPECT_FALSE(routes::auth::device_mode(s));
  s.set("STORE_UUID", "");
  EXPECT_FALSE(routes::auth::device_mode(s));
  s.set("STORE_UUID", "store-1");
  EXPECT_TRUE(routes::auth::device_mode(s));
}

// A row is value, fallback, expected. Apart from the two null rows the fallback is the opposite of
// the expected result, so a function that merely returned its fallback would fail. Null alone
// takes the fallback; an empty string counts as false, and so does "y", which is not among the
// accepted words.
TEST(AuthHelpers, CloudFlagsOfEveryType) {
  struct Case {
    Json value;
    bool fallback;
    bool expected;
  } cases[] = {{" Yes ", false, true}, {"on", false, true},     {"0", true, false}, {"no", true, false},
               {"y", true, false},     {"", true, false},       {0, true, false},   {2, false, true},
               {nullptr, true, true},  {nullptr, false, false}, {true, false, true}};
  // The value is printed with a failure because the loop reports the same source position for all
  // rows.
  for (const auto& c : cases) EXPECT_EQ(cloud_bool(c.value, c.fallback), c.expected) << c.value.dump();
}

TEST(AuthHelpers, CodeDigestIgnoresCaseAndSeparators) {
  const std::string issued = hash_code("AB12-CD34");
  // The digest is taken over the bare upper-case text. Changing this normal form would make
  // digests stored earlier stop matching the same code typed again.
  EXPECT_EQ(issued, crypto::sha256_hex("AB12CD34"));
  EXPECT_EQ(hash_code("ab12 cd34"), issued);
  EXPECT_EQ(hash_code("ab12cd34"), issued);
  // Blanks, dot, hyphens, underscore and line end drop out, which leaves ab12cd34; upper-cased,
  // that is the text hashed for the issued code.
  EXPECT_EQ(hash_code(" a.b-1_2cd 34\n"), issued);
  // Input made of separators alone is not an error here: it reduces to empty text and still yields
  // a digest, so a caller that wants to refuse an empty code has to check for that itself.
  EXPECT_EQ(hash_code("--  .."), crypto::sha256_hex(""));
  // The bytes are UTF-8: C3 A9 is a small e with an acute accent and C3 89 its capital.
  // Upper-casing that handles ASCII alone would change the t and leave the accented letters as
  // they were.
  EXPECT_EQ(hash_code("\xC3\xA9t\xC3\xA9"), crypto::sha256_hex("\xC3\x89T\xC3\x89"))
      << "letters of any script";
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(issued.size(), 64u);
}

TEST(AuthHelpers, AnswersOfEveryShapeReduceToOneObject) {
  const Json row = {{"device_key", "k"}, {"store_uuid", "s"}, {"branch_uuid", "b"}};
  EXPECT_EQ(activation_rpc_payload(row), row);
  // The row may come bare, as the first element of an array, under "data", or as an array under
  // "data"; the four shapes have to give the same object.
  EXPECT_EQ(activation_rpc_payload(Json::array({row})), row);
  EXPECT_EQ(activation_rpc_payload(Json{{"data", row}}), row);
  EXPECT_EQ(activation_rpc_payload(Json{{"data", Json::array({row})}}), row);
  // A "data" array decides the result even when it is empty: the device_key beside it is not used
  // as a fall-back.
  EXPECT_EQ(activation_rpc_payload(Json{{"device_key", "k"}, {"data", Json::array()}}), Json::object());
  EXPECT_EQ(activation_rpc_payload(Json::array()), Json::object());
  // An element that is not an object counts as no answer, so callers can look up members in the
  // result without checking its type first.
  EXPECT_EQ(activation_rpc_payload(Json::array({1})), Json::object());
  EXPECT_EQ(activation_rpc_payload("text"), Json::object());
  // A null "data" does not count as a wrapper, so the outer object comes back unchanged. The
  // parentheses round the expected value keep the commas in its braces from splitting the macro's
  // arguments.
  EXPECT_EQ(activation_rpc_payload(Json{{"data", nullptr}, {"x", 1}}), (Json{{"data", nullptr}, {"x", 1}}));
}

TEST(AuthHelpers, EmailPattern) {
  EXPECT_TRUE(routes::auth::is_email("ada@example.com"));
  // One line end after the address is tolerated and two are not, which is how a regex "$" that
  // also matches before a final line end behaves.
  EXPECT_TRUE(routes::auth::is_email("ada@example.com\n"));
  // The part after the last dot needs more than one letter.
  EXPECT_FALSE(routes::auth::is_email("ada@example.c"));
  EXPECT_FALSE(routes::auth::is_email("ada @example.com"));
  EXPECT_FALSE(routes::auth::is_email("ada@example.com\n\n"));
  EXPECT_FALSE(routes::auth::is_email(""));
}

using Landing = AuthTill;

TEST_F(Landing, OffersTheThreeWaysOnAndCarriesTheRevokedNotice) {
  for (const char* url : {"/auth/", "/auth/landing"}) {
    auto r = client().get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.last_template().name, "auth/landing.html");
    // Without the query parameter the template gets null, which differs from the empty string that
    // "?revoked=" gives further down.
    EXPECT_EQ(r.last_template().values, (Json{{"revoked", nullptr}}));
    EXPECT_NE(r.body.find("Register a new store"), std::string::npos);
    EXPECT_NE(r.body.find("/auth/activate"), std::string::npos);
  }
  EXPECT_EQ(client().get("/auth/landing?revoked=1").last_template().values["revoked"], "1");
  EXPECT_EQ(client().get("/auth/landing?revoked=").last_template().values["revoked"], "");
  // A revoked till says that alone, not also that it was never linked.
  const struct {
    const char* url;
    bool unlinked, revoked;
  } notices[] = {{"/auth/landing", true, false},
                 {"/auth/landing?revoked=", true, false},
                 {"/auth/landing?revoked=1", false, true}};
  // Both sentences are looked for on each address, so a page that showed the two together, or
  // neither, fails.
  for (const auto& c : notices) {
    const std::string body = client().get(c.url).body;
    EXPECT_EQ(body.find("This till is not linked to a store yet.") != std::string::npos, c.unlinked) << c.url;
    EXPECT_EQ(body.find("This till was revoked or suspended by the store owner.") != std::string::npos, c.revoked)
        << c.url;
  }
  // Two addresses serve the page; links built from the endpoint's name use the longer one.
  EXPECT_EQ(app().url_for("auth.landing"), "/auth/landing");

  offline();
  enrol_locally();
  // Once the till is enrolled the landing page has nothing to offer, so even the revoked notice
  // gives way to the sign-in page.
  EXPECT_EQ(client().get("/auth/landing?revoked=1").location(), "/auth/login");
  add_user("lena", "right-pass", "cashier", "store-1");
  sign_in("lena", "right-pass");
  // 405 comes from the route itself, which takes no POST. A redirect to the sign-in page would
  // mean the guard had stopped the request first.
  EXPECT_EQ(client().post("/auth/landing").status, 405) << "the guard lets a signed-in user through";
  EXPECT_EQ(client().post("/auth/").status, 405);
}

TEST_F(Landing, TheGuardNowSendsVisitorsToTheSignInPages) {
  // The same two addresses are asked before and after enrolment, so the change of target can come
  // from the enrolment alone.
  EXPECT_EQ(client().get("/").location(), "/auth/landing");
  EXPECT_EQ(client().get("/auth/initial_sync?store_uuid=s").location(), "/auth/landing");
  enrol_locally();
  EXPECT_EQ(client().get("/").location(), "/auth/login");
  EXPECT_EQ(client().get("/auth/initial_sync?store_uuid=s").location(), "/auth/login");
  web::RequestOptions json;
  json.json = Json{{"store_uuid", "s"}};
  // A JSON post gets a 401, while the plain GET on an API address below is redirected like a page:
  // the path alone does not decide the form of the refusal.
  EXPECT_EQ(client().post("/auth/api/initial_sync", json).status, 401);
  EXPECT_EQ(client().get("/auth/api/initial_sync/progress?store_uuid=s").location(), "/auth/login");
}

TEST_F(Landing, TheMenuShowsWhatTheRoleMayOpenAndOnlyPagesThatExist) {
  // The stand-in pages of the fixture (the till, pos.pos_page, and the portal's start page), the
  // catalogue pages, the purchases, the sales history, the customers, the finance pages and the sync
  // dashboard exist.
  const auto endpoints = [this](const std::string& role) {
    std::vector<std::string> out;
    // The order of the links is kept, and the vectors are compared element by element, so moving a
    // link in the menu fails here as well as adding one.
    for (const auto& link : app::nav_links(app(), role)) out.push_back(link["endpoint"]);
    return out;
  };
  EXPECT_EQ(endpoints("cashier"),
            (std::vector<std::string>{"pos.pos_page", "sales.list_sales", "customer.list_customers",
                                      "dashboard.dashboard"}));
  EXPECT_EQ(
      endpoints("owner"),
      (std::vector<std::string>{
          "pos.pos_page", "sales.list_sales", "customer.list_customers", "dashboard.dashboard",
          "inventory.list_products", "inventory.view_all_stock_movements", "inventory.stock_report",
          "inventory.manage_categories", "inventory.manage_suppliers", "inventory.list_purchases",
          "finance.dashboard", "finance.cash_drawers", "finance.manage_financial_instruments",
          "finance.manage_financial_instruments", "finance.manage_expenses", "finance.manage_expense_categories",
          "finance.manage_assets", "finance.manage_owners_equity", "finance.profit_loss_report",
          "finance.balance_sheet_report", "finance.shrinkage_analysis_report", "user.manage_users",
          "sync.dashboard", "owner.dashboard", "portal.index"}));
  // The admin's list is the owner's without the owner's dashboard. erase needs a real position, so
  // that endpoint has to stay in the owner's list for this step to work.
  std::vector<std::string> admin = endpoints("owner");
  admin.erase(std::find(admin.begin(), admin.end(), "owner.dashboard"));
  EXPECT_EQ(endpoints("admin"), admin);

  // The receivables and the debts are one page's two lists.
  std::vector<std::string> instruments;
  for (const auto& link : app::nav_links(app(), "owner"))
    if (link["endpoint"] == "finance.manage_financial_instruments") instruments.push_back(link["url"]);
  EXPECT_EQ(instruments, (std::vector<std::string>{"/finance/financial_instruments?type=Receivable",
                                                   "/finance/financial_instruments?type=Debt"}));

  // On the bar, the stock, finance and managing pages are three drop-downs, so it fits a till's screen.
  const auto bar = [this](const std::string& role) {
    std::vector<std::string> out;
    // A drop-down has "group" set to true and gets its number of links in brackets. A plain link
    // has no group or a group name as text, and neither equals true, so just its label is listed.
    for (const auto& item : app::nav_menu(app::nav_links(app(), role)))
      out.push_back(item["label"].get<std::string>() + (item.value("group", Json()) == true
                                                            ? "[" + std::to_string(item["links"].size()) + "]"
                                                            : ""));
    return out;
  };
  // The numbers add up to the owner's list above: 4 plain links, 6 for stock, 11 for finance (the
  // instruments page counts twice) and 4 for managing make 25.
  EXPECT_EQ(bar("owner"), (std::vector<std::string>{"Till", "Sales", "Customers", "Dashboard", "Stock[6]",
                                                    "Finance[11]", "Manage[4]"}));
  // Manage drops from 4 to 3 because the owner's dashboard is not offered to an admin.
  EXPECT_EQ(bar("admin"), (std::vector<std::string>{"Till", "Sales", "Customers", "Dashboard", "Stock[6]",
                                                    "Finance[11]", "Manage[3]"}));
  EXPECT_EQ(bar("cashier"), (std::vector<std::string>{"Till", "Sales", "Customers", "Dashboard"}));
  // A group of one link is that link.
  EXPECT_EQ(
      app::nav_menu(Json::array({{{"label", "Sync"}, {"endpoint", "sync.dashboard"}, {"group", "Manage"}}})),
      (Json::array({{{"label", "Sync"}, {"endpoint", "sync.dashboard"}, {"group", "Manage"}}})));

  offline();
  enrol_locally();
  add_user("mia", "right-pass", "cashier", "store-1");
  sign_in("mia", "right-pass");
  auto page = client().get("/auth/activate?revoked=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Corner Shop \u00b7 Main"), std::string::npos)
      << "the store and branch in the top bar";
  EXPECT_NE(page.body.find("href=\"/pos/\""), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"/portal/\""), std::string::npos) << "a cashier has no portal link";
  EXPECT_NE(page.body.find("Sign out"), std::string::npos);
  // The client keeps its session between requests, so the cashier has to leave before the owner
  // signs in and the same page is drawn again for the other role.
  sign_out();
  add_user("olga", "right-pass", "owner", "store-1");
  sign_in("olga", "right-pass");
  page = client().get("/auth/activate?revoked=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("dropdown-toggle"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/portal/\""), std::string::npos) << "in the Manage drop-down";
}

}  // namespace
}  // namespace kov::auth_testing
