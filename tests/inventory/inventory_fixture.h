// An enrolled till with a signed-in admin, for the catalogue pages: a testing application over a real
// encrypted database, with a stand-in till page (where refusals send people).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/factory.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"
#include "routes/inventory/blueprint.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::inventory_testing {

using web::Json;

using kov::testing::stand_in;

// Each test starts with store-1, its branch-1, an active device and the admin boss signed in on
// client(). The constructor's order matters: the user row names store-1, and the login needs that
// user's row to be there.
class Catalogue : public kov::testing::TillTest {
 protected:
  Catalogue() {
    options_ = till_.testing_options();
    // The default blueprints are kept, save that the one named pos also answers GET / with
    // stand_in, under the name pos_page.
    options_.services.blueprints = [](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& bp : blueprints)
        if (bp.name() == "pos") bp.route("/", {"GET"}, stand_in, "pos_page");
      return blueprints;
    };
    enrol();
    add_user("boss", "admin");
    sign_in("boss");
  }

  void enrol() {
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", "store-1"}, {"name", "Corner Shop"}}));
    kov::testing::add_branch(s, "branch-1", "store-1", "Main");
    s.commit();
    // The store and branch are committed first, so the device is added against rows already in the
    // database.
    kov::testing::add_active_device(*app_, s, "store-1", "branch-1", "perm-store-1", "key-1");
  }

  void add_user(const std::string& username, const std::string& role) {
    orm::Session s = db();
    s.add(kov::testing::new_user(username, "pass-word", role, "store-1"));
    s.commit();
  }

  // Logs out whoever is signed in before it posts the login, so a test can switch users midway.
  // The ASSERT ends this helper, not the calling test: after a failed login the caller still runs
  // on.
  void sign_in(const std::string& username) {
    client().get("/auth/logout?force=1");
    auto r = kov::testing::post_login(client(), username, "pass-word");
    ASSERT_EQ(r.status, 302) << r.body;
  }

  web::TestResponse post(const std::string& url, web::MultiDict form = {}) {
    web::RequestOptions o;
    o.form = std::move(form);
    return client().post(url, o);
  }

  // The flashes the answer shows: its own page, or the page its redirect leads to.
  Json flashes(const web::TestResponse& r) { return kov::testing::flashes(client(), r); }
  // A flash is a pair of category and text, so index 1 is the text; an answer without flashes
  // gives an empty string.
  std::string last_flash(const web::TestResponse& r) {
    Json f = flashes(r);
    return f.empty() ? "" : f.back()[1].get<std::string>();
  }

  std::shared_ptr<models::Product> product_by_sku(orm::Session& s, const std::string& sku) {
    return s.query<models::Product>().where("sku = :s", {{"s", sku}}).first();
  }

  // A product made through the page.
  std::string add_product(const std::string& sku, const std::string& stock = "0", web::MultiDict extra = {}) {
    // Fields in extra win over the defaults: with a stock of 3 in extra, the stock argument counts
    // for nothing. The uuid is looked up by SKU after the post, and is empty if no such product
    // was stored.
    web::MultiDict form = extra;
    for (const auto& [k, v] :
         std::initializer_list<std::pair<std::string, std::string>>{{"name", "Item " + sku},
                                                                    {"sku", sku},
                                                                    {"barcode", ""},
                                                                    {"cost_price", "10"},
                                                                    {"selling_price", "15"},
                                                                    {"stock", stock}})
      if (!extra.contains(k)) form.add(k, v);
    auto r = post("/inventory/add", form);
    EXPECT_EQ(last_flash(r), "Product added successfully.");
    orm::Session s = db();
    auto p = product_by_sku(s, sku);
    return p ? p->uuid : "";
  }
};

}  // namespace kov::inventory_testing
