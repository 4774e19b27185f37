// A till for the selling pages: a testing application over a real encrypted database, enrolled into a
// local store, with a signed-in cashier and helpers that seed products, bulk units, customers and store
// credit through the data layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "app/factory.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/web/test_client.h"
#include "pos/till_records.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::pos_testing {

using web::Json;

// enrol() writes the rows behind these two keys, and the user, product and customer helpers file
// their rows under STORE, so a row under another key, such as store-2, belongs to a foreign store.
inline constexpr const char* STORE = "store-1";
inline constexpr const char* BRANCH = "branch-1";

// GoogleTest builds a new fixture object for each test, so local_ip_ and serial_ start again at
// their initial values and no test can lean on a serial number handed out in another.
class PosTill : public kov::testing::TillTest {
 protected:
  // The order matters: the options are filled in before the first app() call, the store is written
  // before the user who names it, and the user exists before the sign-in.
  PosTill() {
    options_ = till_.testing_options();
    // Capturing this rather than a copy of the string means each call reads the present local_ip_,
    // so a test's later assignment takes effect without building the application again.
    options_.local_ip = [this] { return local_ip_; };
    // A test-only page that puts lines into the active cart as they are, or reads them back: carts live
    // in the server's session store, so that is how a test reaches them.
    options_.services.blueprints = [](const routes::network::LocalIp& ip) {
      // The test page is appended to the default blueprints, so the real selling pages are served
      // beside it.
      auto blueprints = app::default_blueprints(ip);
      web::Blueprint cart_page("cart_page", "/_test");
      cart_page.route(
          "/cart", {"POST", "GET"},
          [](web::Request& req) {
            // The session must already hold active_cart_uuid as a string when this page is called,
            // since the cart is looked up under it.
            const std::string active = req.session().get("active_cart_uuid").get<std::string>();
            // A POST replaces the whole cart entry with the request's JSON, unchecked. Both
            // methods then answer with what the session holds.
            if (req.method() == "POST") req.session()["carts"][active] = req.json();
            return web::jsonify(req.session()["carts"][active]);
          },
          "cart");
      blueprints.push_back(std::move(cart_page));
      return blueprints;
    };
    app().settings().update({{"SUPABASE_URL", ""}, {"SUPABASE_ANON_KEY", ""}});
    enrol();
    cashier_ = add_user("cashier", "cashier");
    sign_in(client(), "cashier");
  }

  // The second store gives tests a real row to point foreign records at. Stores and branch are
  // committed before the device is added under them.
  void enrol() {
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", STORE}, {"name", "Corner Shop"}}));
    s.add(models::Store::create({{"uuid", "store-2"}, {"name", "Other Shop"}}));
    kov::testing::add_branch(s, BRANCH, STORE, "Main");
    s.commit();
    kov::testing::add_active_device(*app_, s, STORE, BRANCH, "perm-till", "key-till");
  }

  std::shared_ptr<models::User> add_user(const std::string& username, const std::string& role) {
    // The password is derived from the username, and sign_in() builds the same text again, so the
    // two must change together.
    auto user = kov::testing::new_user(username, "pass-" + username, role, STORE);
    orm::Session s = db();
    s.add(user);
    s.commit();
    return user;
  }

  void sign_in(web::TestClient& c, const std::string& username) {
    auto r = kov::testing::post_login(c, username, "pass-" + username);
    // A successful login answers with a redirect. A fatal assertion leaves only this helper, so
    // the constructor or test that called it still carries on.
    ASSERT_EQ(r.status, 302) << r.body;
  }

  // Tests name just the fields they care about with designated initialisers, which must follow the
  // order of declaration here.
  struct ProductSpec {
    std::string name = "Rice";
    double price = 100;
    double cost = 50;
    double stock = 5;
    std::string barcode = "";
    bool active = true;
    std::string store = STORE;
    bool deleted = false;
    std::string base_unit = "Piece";
  };
  std::string add_product(const ProductSpec& spec) {
    auto p = std::make_shared<models::Product>();
    p->name = spec.name;
    // The serial keeps SKUs apart when names repeat: two products called P, added after one
    // customer, get SKU-P-2 and SKU-P-3.
    p->sku = "SKU-" + spec.name + "-" + std::to_string(++serial_);
    // An empty barcode leaves the field unset instead of storing an empty text, so products
    // without one do not share a value.
    if (!spec.barcode.empty()) p->barcode = spec.barcode;
    p->selling_price = spec.price;
    p->cost_price = spec.cost;
    p->stock = spec.stock;
    p->active = spec.active;
    p->store_uuid = spec.store;
    p->deleted = spec.deleted;
    p->base_unit = spec.base_unit;
    orm::Session s = db();
    s.add(p);
    s.commit();
    return p->uuid;
  }
  std::string add_product() { return add_product(ProductSpec{}); }

  std::string add_bulk(const std::string& product, const std::string& unit, double per_unit, double price,
                       bool active = true) {
    auto b = new_bulk(product, unit, per_unit, price, active);
    orm::Session s = db();
    s.add(b);
    s.commit();
    return b->uuid;
  }

  std::string add_customer(bool allow_credit, double limit, double balance = 0.0) {
    // The counter is the one products use, so the first argument differs for each customer: 08001,
    // then 08002 if nothing else was added between.
    auto c = new_customer("0800" + std::to_string(++serial_), allow_credit, limit, balance, STORE);
    orm::Session s = db();
    s.add(c);
    s.commit();
    return c->uuid;
  }

  // An outstanding instrument of the customer ("Debt": store credit, "Receivable": money owed).
  std::string add_instrument(const std::string& customer, const std::string& type, double amount,
                             const std::string& created_at) {
    auto f = new_instrument(customer, type, amount, created_at);
    orm::Session s = db();
    s.add(f);
    s.commit();
    return f->uuid;
  }

  // The header marks the request as coming from a script rather than a page load. add() and
  // checkout() both send their forms this way.
  static web::RequestOptions script_form(web::MultiDict form) {
    web::RequestOptions o;
    o.form = std::move(form);
    o.headers.set("X-Requested-With", "XMLHttpRequest");
    return o;
  }

  // Extra fields are added after product_uuid and do not replace it. The response is returned
  // unchecked, so a caller that depends on the line being added has to assert it.
  web::TestResponse add(const std::string& product, web::MultiDict extra = {}) {
    web::MultiDict form = {{"product_uuid", product}};
    for (const auto& [k, v] : extra.items()) form.add(k, v);
    return client().post("/pos/add_to_cart", script_form(form));
  }

  // Without a client the sale is made by the signed-in cashier. Another client brings its own
  // session, and with it its own cart and user.
  web::TestResponse checkout(web::MultiDict form, web::TestClient* c = nullptr) {
    return (c ? *c : client()).post("/pos/checkout", script_form(std::move(form)));
  }

  // This overwrites the active cart without passing through add_to_cart, so lines can take shapes
  // that page might not produce.
  void set_cart(const Json& lines) {
    web::RequestOptions o;
    o.json = lines;
    ASSERT_EQ(client().post("/_test/cart", o).status, 200);
  }
  Json active_session_lines() { return client().get("/_test/cart").json(); }

  // The answer is the set of values the page's template was given, taken from a fresh request, not
  // the rendered text.
  Json session_of_page() { return client().get("/pos/").last_template().values; }

  // The product list as the till must answer it, built record by record through the data layer: the
  // answer itself comes from plain reads, and both must agree on every shape a product takes.
  Json expected_product_list(const std::string& store = STORE) {
    orm::Session s = db();
    Json records = Json::array();
    // An inactive product stays listed while it has stock, and an active one is listed even at
    // zero. IS NOT 1 also keeps rows whose deleted is null, which a plain inequality would drop.
    // The rowid settles the order of equal names.
    for (const auto& p : s.query<models::Product>()
                             .where("(active = 1 OR stock > 0) AND store_uuid = :store AND deleted IS NOT 1",
                                    {{"store", store}})
                             .order_by("name ASC, rowid ASC")
                             .all()) {
      Json bulk = Json::array();
      for (const auto& unit : p->bulk_units(s)) {
        // A null active counts as inactive and a null deleted as not deleted.
        if (!unit->active.value_or(false) || unit->deleted.value_or(false)) continue;
        // The quantity is cut toward zero, and a result of zero becomes 1: 12.7 gives 12, while
        // 0.5 gives 0 and so 1.
        const auto whole = static_cast<long long>(std::trunc(unit->quantity_per_unit.value_or(0.0)));
        bulk.push_back({{"uuid", unit->uuid},
                        {"unit_name", unit->unit_name.value_or("")},
                        {"quantity_per_unit", whole == 0 ? 1 : whole},
                        {"selling_price", unit->selling_price.value_or(0.0)},
                        {"cost_price", unit->cost_price.value_or(0.0)},
                        {"active", true}});
      }
      const std::string base = p->base_unit.value_or("");
      // Stock is cut to whole units and never shown below zero: 4.9 gives 4 and -3 gives 0. Unset
      // texts and prices become empty text and 0.
      records.push_back({{"uuid", p->uuid},
                         {"name", p->name.value_or("")},
                         {"sku", p->sku.value_or("")},
                         {"barcode", p->barcode.value_or("")},
                         {"selling_price", p->selling_price.value_or(0.0)},
                         {"cost_price", p->cost_price.value_or(0.0)},
                         {"stock", std::max(0LL, static_cast<long long>(std::trunc(p->stock)))},
                         {"active", p->active.value_or(false)},
                         {"base_unit", base.empty() ? "Piece" : base},
                         {"bulk_prices", std::move(bulk)}});
    }
    return records;
  }

  // Unlike active_session_lines(), this asks the till's own endpoint, so it shows the cart as the
  // selling page receives it.
  Json cart() { return client().get("/pos/get_cart_data").json(); }

  double stock_of(const std::string& product) {
    orm::Session s = db();
    // The product must exist, as the result is dereferenced unchecked. The new session reads what
    // has been committed.
    return s.get<models::Product>(orm::Value(product))->stock;
  }

  template <class T>
  std::int64_t count() {
    orm::Session s = db();
    return s.query<T>().count();
  }

  // The till's address on the shop's network as the pages find it; a test may change it at any time.
  std::string local_ip_ = "192.0.2.10";
  std::shared_ptr<models::User> cashier_;
  // Incremented before use, so the first number is 1.
  int serial_ = 0;
};

}  // namespace kov::pos_testing
