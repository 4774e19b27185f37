// Requests another site's page makes the owner's browser send: a writing request whose Origin (or,
// without one, Referer) names another host or port is refused with 403 before anything is written,
// sign-in included; the till's own pages, a TLS proxy in front and callers that send neither header
// are served.
#include "app/same_origin.h"

#include <gtest/gtest.h>

#include "inventory/inventory_fixture.h"

namespace kov::inventory_testing {
namespace {

TEST(SameOrigin, ComparesHostAndPortWhateverTheScheme) {
  struct Case {
    const char* source;
    const char* host;
    // The scheme the request itself came in by. It stays http in all cases, also where the source
    // is https, because a proxy ends TLS before passing the request on.
    const char* scheme;
    bool same;
  };
  // A source that can't be read as an http or https address is refused, not let through: no
  // scheme, another scheme, a user name before the host, a port that is no number or lies above
  // 65535. An empty Host matches nothing.
  const std::vector<Case> cases = {
      {"http://localhost", "localhost", "http", true},
      {"http://LocalHost", "localhost", "http", true},
      {"http://192.0.2.10:8080", "192.0.2.10:8080", "http", true},
      {"http://192.0.2.10:8080/pos/?tab=1", "192.0.2.10:8080", "http", true},
      {"http://localhost:80", "localhost", "http", true},
      {"http://localhost", "localhost:80", "http", true},
      // A TLS proxy: the page is https (443), the request it passes on says Host without a port.
      {"https://shop.example", "shop.example", "http", true},
      {"https://shop.example:443", "shop.example", "http", true},
      {"https://shop.example", "shop.example:443", "http", true},
      {"http://[::1]:8080", "[::1]:8080", "http", true},
      {"http://evil.example", "localhost", "http", false},
      {"http://localhost.evil.example", "localhost", "http", false},
      {"http://localhost:8081", "localhost:8080", "http", false},
      {"http://localhost", "localhost:8080", "http", false},
      {"http://localhost:8080", "localhost", "http", false},
      {"https://shop.example:8443", "shop.example", "http", false},
      {"null", "localhost", "http", false},
      {"", "localhost", "http", false},
      {"//localhost/", "localhost", "http", false},
      {"localhost", "localhost", "http", false},
      {"ftp://localhost", "localhost", "http", false},
      {"http://user@localhost", "localhost", "http", false},
      {"http://localhost:99999", "localhost", "http", false},
      {"http://localhost:x", "localhost", "http", false},
      {"http://localhost", "", "http", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::names_same_origin(c.source, c.host, c.scheme), c.same)
        << c.source << " vs Host " << c.host;
}

class CrossSite : public Catalogue {
 protected:
  // Opens its own session on each call, so the count after a request is not taken through the
  // session used before it.
  std::size_t products() {
    orm::Session s = db();
    return s.query<models::Product>().all().size();
  }
  // Sends a complete, valid product form, so the headers are the only reason for a refusal. With a
  // field missing, a test could pass because the form was rejected.
  web::TestResponse add(const std::string& url, const web::Headers& headers, const std::string& sku) {
    web::RequestOptions o;
    o.form = {{"name", "Item " + sku}, {"sku", sku},  {"barcode", ""}, {"cost_price", "10"},
              {"selling_price", "15"}, {"stock", "1"}};
    o.headers = headers;
    return client().post(url, o);
  }
};

TEST_F(CrossSite, AWriteFromAnotherSiteIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    std::string url;
    web::Headers headers;
    bool served;
  };
  const std::vector<Case> cases = {
      {"no Origin or Referer (scripts, the till's own tests)", "/inventory/add", {}, true},
      {"the till's own page", "/inventory/add", {{"Origin", "http://localhost"}}, true},
      {"the till's own page on its port",
       "http://192.0.2.10:8080/inventory/add",
       {{"Origin", "http://192.0.2.10:8080"}},
       true},
      {"a TLS proxy in front", "/inventory/add", {{"Origin", "https://localhost"}}, true},
      {"Referer alone, the till's own",
       "/inventory/add",
       {{"Referer", "http://localhost/inventory/add"}},
       true},
      {"Origin decides over Referer",
       "/inventory/add",
       {{"Origin", "http://localhost"}, {"Referer", "http://evil.example/x"}},
       true},
      {"another site", "/inventory/add", {{"Origin", "http://evil.example"}}, false},
      {"another site by Referer", "/inventory/add", {{"Referer", "http://evil.example/steal?x=1"}}, false},
      {"an opaque origin", "/inventory/add", {{"Origin", "null"}}, false},
      {"another service on the till's host",
       "http://192.0.2.10:8080/inventory/add",
       {{"Origin", "http://192.0.2.10:9000"}},
       false},
      {"the host without the till's port",
       "http://192.0.2.10:8080/inventory/add",
       {{"Referer", "http://192.0.2.10/"}},
       false},
      {"another site, own Referer",
       "/inventory/add",
       {{"Origin", "http://evil.example"}, {"Referer", "http://localhost/inventory/add"}},
       false},
      {"two Origins",
       "/inventory/add",
       {{"Origin", "http://localhost"}, {"Origin", "http://evil.example"}},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own SKU, X1, X2 and so on, so a product stored by a served case can't be
    // taken for one written by a refused case.
    const std::string sku = "X" + std::to_string(++n);
    // Looking up the SKU alone would miss a row stored under another one; the count taken before
    // the request catches that too.
    const std::size_t before = products();
    const web::TestResponse r = add(c.url, c.headers, sku);
    orm::Session s = db();
    if (c.served) {
      EXPECT_EQ(r.status, 302) << r.body;
      EXPECT_TRUE(product_by_sku(s, sku)) << "served";
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_NE(r.body.find(app::CROSS_SITE_REFUSED_ERROR), std::string::npos) << r.body;
      // These requests don't ask for JSON, so the refusal is a page a browser can show; the next
      // test covers the callers that get JSON.
      EXPECT_NE(r.content_type().find("text/html"), std::string::npos);
      EXPECT_FALSE(product_by_sku(s, sku)) << "nothing is written";
      EXPECT_EQ(products(), before);
    }
  }
}

TEST_F(CrossSite, ARefusedJsonOrXhrRequestIsAnsweredInJson) {
  // Either header alone is enough to get the refusal as JSON, even though the body is an ordinary
  // form.
  const std::vector<web::Headers> asks = {
      {{"Origin", "http://evil.example"}, {"Accept", "application/json"}},
      {{"Origin", "http://evil.example"}, {"X-Requested-With", "XMLHttpRequest"}},
  };
  for (const web::Headers& headers : asks) {
    // The same SKU can be used twice because neither request may store it, which the lookup at the
    // end confirms for both.
    const web::TestResponse r = add("/inventory/add", headers, "J1");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (Json{{"success", false}, {"error", app::CROSS_SITE_REFUSED_ERROR}}));
  }
  web::RequestOptions o;
  // Here the JSON body alone marks the caller, with no Accept or X-Requested-With header. The
  // product need not exist, since the refusal comes before the cart is touched.
  o.json = Json{{"product_uuid", "x"}, {"quantity", 1}};
  o.headers = {{"Origin", "http://evil.example"}};
  const web::TestResponse r = client().post("/pos/add_to_cart", o);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json().value("error", ""), app::CROSS_SITE_REFUSED_ERROR);
  orm::Session s = db();
  EXPECT_FALSE(product_by_sku(s, "J1"));
}

// Both headers name another site and the page still opens: the check applies to writing requests,
// so a link from elsewhere into the till keeps working.
TEST_F(CrossSite, ReadsArePassedWhateverTheirOrigin) {
  web::RequestOptions o;
  o.headers = {{"Origin", "http://evil.example"}, {"Referer", "http://evil.example/"}};
  EXPECT_EQ(client().get("/inventory/", o).status, 200);
}

TEST_F(CrossSite, SignInFromAnotherSiteIsRefused) {
  struct Case {
    const char* name;
    web::Headers headers;
    bool served;
  };
  const std::vector<Case> cases = {
      {"no header", {}, true},
      {"the till's own sign-in page", {{"Origin", "http://localhost"}}, true},
      {"another site", {{"Origin", "http://evil.example"}}, false},
      {"another site by Referer", {{"Referer", "http://evil.example/login"}}, false},
      {"an opaque origin", {{"Origin", "null"}}, false},
      {"another port", {{"Origin", "http://localhost:8081"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, with no session from the one before. With a shared one, the
    // sign-in of a served case would still open the page after a refused one.
    web::TestClient browser(*app_);
    web::RequestOptions o;
    // The name and password are right in every case, so a 403 can only come from the headers.
    o.form = {{"username", "boss"}, {"password", "pass-word"}};
    o.headers = c.headers;
    const web::TestResponse r = browser.post("/auth/login", o);
    EXPECT_EQ(r.status, c.served ? 302 : 403) << r.body;
    // Signed in or not: a page behind the sign-in opens, or sends the browser to sign in.
    EXPECT_EQ(browser.get("/inventory/").status, c.served ? 200 : 302);
  }
}

}  // namespace
}  // namespace kov::inventory_testing
