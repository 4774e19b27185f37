// A till enrolled into a local store with two branches (the admin's "Main" and "Annex"), an admin and a
// cashier, the inventory blueprint with a clock and an interval the test sets, and helpers that seed
// products and movements through the data layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/factory.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"
#include "routes/inventory/blueprint.h"
#include "services/stock/stock_rows.h"
#include "support/till_rows.h"
#include "support/till_test.h"
#include "sync/pos_lock.h"

namespace kov::inventory_testing {

using web::Json;

using kov::testing::stand_in;

class StockTill : public kov::testing::TillTest {
 protected:
  static constexpr const char* kStore = "store-1";
  static constexpr const char* kMain = "branch-main";
  static constexpr const char* kAnnex = "branch-annex";

  StockTill() {
    options_ = till_.testing_options();
    options_.services.blueprints = [this](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& bp : blueprints) {
        if (bp.name() == "inventory") {
          routes::inventory::InventoryOptions o;
          o.stock.now = [this] { return now_; };
          o.stock.reconcile_interval = [this] { return interval_; };
          bp = routes::inventory::bp(o);
          bp.route("/", {"GET"}, stand_in, "list_products");
          // What a handler of the blueprint sees of the till write gate, and one that fails.
          bp.route(
              "/gate-probe", {"GET", "POST"},
              [](web::Request&) {
                return web::jsonify({{"writers", sync::active_pos_writers()}});
              },
              "gate_probe");
          bp.route(
              "/gate-fail", {"POST"},
              [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }, "gate_fail");
        } else if (bp.name() == "pos") {
          bp.route("/", {"GET"}, stand_in, "pos_page");
        }
      }
      return blueprints;
    };
  }

  void SetUp() override {
    enrol();
    admin_ = add_user("admin1", "admin", kMain);
    add_user("cashier1", "cashier", kMain);
    sign_in("admin1");
  }

  void enrol() {
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", kStore}, {"name", "Corner Shop"}}));
    s.add(models::Store::create({{"uuid", "store-2"}, {"name", "Other Shop"}}));
    add_branch(s, kMain, kStore, "Main");
    add_branch(s, kAnnex, kStore, "Annex");
    add_branch(s, "branch-other", "store-2", "Elsewhere");
    s.commit();
    kov::testing::add_active_device(app(), s, kStore, kMain, "perm-store-1", "key-store-1");
  }

  static std::shared_ptr<models::Branch> add_branch(orm::Session& s, const std::string& uuid,
                                                    const std::string& store, const std::string& name,
                                                    bool active = true) {
    return kov::testing::add_branch(s, uuid, store, name, active);
  }

  std::shared_ptr<models::User> add_user(const std::string& username, const std::string& role,
                                         const std::optional<std::string>& branch) {
    auto user = kov::testing::new_user(username, "secret-pass", role, kStore);
    user->branch_uuid = branch;
    orm::Session s = db();
    s.add(user);
    s.commit();
    return user;
  }

  void sign_in(const std::string& username, web::TestClient* c = nullptr) {
    auto r = kov::testing::post_login(c ? *c : client(), username, "secret-pass");
    ASSERT_EQ(r.status, 302) << r.body;
  }

  // A product of the store with a cached stock and no movement (stock from before the ledger).
  std::string add_product(const std::string& name, double stock, std::optional<double> cost = 100.0,
                          const std::string& store = kStore) {
    auto p = kov::testing::stocked_product(name, stock, cost, store);
    orm::Session s = db();
    s.add(p);
    s.commit();
    return p->uuid;
  }

  // A ledger movement written straight into the table, the cached stock left alone.
  void add_movement(const std::string& product, double quantity,
                    const std::optional<std::string>& branch = kMain, const std::string& type = "adjustment",
                    bool deleted = false) {
    orm::Session s = db();
    s.add(kov::testing::ledger_movement(product, quantity, branch, type, kStore, deleted));
    s.commit();
  }

  std::shared_ptr<models::Product> product(const std::string& uuid) {
    orm::Session s = db();
    return s.get<models::Product>(orm::Value(uuid));
  }
  // The product's live movements, oldest first.
  std::vector<std::shared_ptr<models::StockMovement>> movements(const std::string& product_uuid) {
    orm::Session s = db();
    return s.query<models::StockMovement>()
        .where("product_uuid = :p AND (deleted IS NULL OR deleted = 0)", {{"p", product_uuid}})
        .order_by("created_at, rowid")
        .all();
  }
  std::vector<std::shared_ptr<models::MissingStock>> missing(const std::string& product_uuid) {
    orm::Session s = db();
    return s.query<models::MissingStock>()
        .where("product_uuid = :p", {{"p", product_uuid}})
        .order_by("created_at, rowid")
        .all();
  }

  web::TestResponse post_form(const std::string& url, web::MultiDict form, web::Headers headers = {}) {
    web::RequestOptions o;
    o.form = std::move(form);
    o.headers = std::move(headers);
    return client().post(url, o);
  }
  web::TestResponse post_json(const std::string& url, const Json& body) {
    web::RequestOptions o;
    o.json = body;
    return client().post(url, o);
  }

  // The flashes the answer's page would show: the rendered page's, or those of the page a redirect
  // leads to (a stand-in page answers them as JSON).
  Json flashes(const web::TestResponse& r) { return kov::testing::flashes(client(), r); }
  std::string last_flash(const web::TestResponse& r) {
    Json f = flashes(r);
    if (f.empty()) return "";
    const Json& last = f.back();
    return last.is_array() ? last.at(1).get<std::string>() : last.dump();
  }

  std::shared_ptr<models::User> admin_;
  orm::Timestamp now_ = orm::utc_now();
  std::optional<std::string> interval_;
};

}  // namespace kov::inventory_testing
