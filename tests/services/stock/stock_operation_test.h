// What the stock operations' tests start from: the operation fixture with a second branch of the
// store, a branch of another store, the actor's user, and helpers that seed products, movements and
// missing stock and read back what an operation wrote, each through a session of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "services/operation_test.h"
#include "services/stock/ledger.h"
#include "services/stock/stock_rows.h"

namespace kov::testing {

class StockOperationTest : public OperationTest {
 protected:
  static constexpr const char* kAnnex = "55555555-5555-4555-8555-555555555555";
  static constexpr const char* kOtherStore = "66666666-6666-4666-8666-666666666666";
  static constexpr const char* kElsewhere = "77777777-7777-4777-8777-777777777777";

  void SetUp() override {
    OperationTest::SetUp();
    add_branch(kAnnex, kStore, "Annex");
    add_tenant_rows(kOtherStore, kElsewhere);
    // The actor, whom the records name as their author.
    auto user = std::make_shared<models::User>();
    user->uuid = kActorUser;
    user->username = "admin1";
    user->name = "admin1";
    user->role = "admin";
    user->store_uuid = kStore;
    user->branch_uuid = kBranch;
    user->password_hash = "unused";
    session().add(user);
    session().commit();
  }

  void add_branch(const std::string& uuid, const std::string& store, const std::string& name) {
    auto b = std::make_shared<models::Branch>();
    b->uuid = uuid;
    b->store_uuid = store;
    b->name = name;
    b->is_active = true;
    session().add(b);
    session().commit();
  }

  // A product of the store with a cached stock and no movement (stock from before the ledger).
  std::string stocked(const std::string& name, double stock, std::optional<double> cost = 100.0,
                      const std::string& store = kStore) {
    auto p = stocked_product(name, stock, cost, store);
    auto s = open_session();
    s->add(p);
    s->commit();
    return p->uuid;
  }

  // A ledger movement written straight into the table, the cached stock left alone.
  void movement(const std::string& product, double quantity, const std::string& branch = kBranch,
                const std::string& type = "adjustment", const std::string& store = kStore,
                bool deleted = false) {
    auto s = open_session();
    s->add(ledger_movement(product, quantity, branch, type, store, deleted));
    s->commit();
  }

  // A missing-stock record of the product, written the way a deduction writes it.
  std::string missing_record(const std::string& product_uuid, double quantity, const services::Actor& who) {
    auto s = open_session();
    auto p = s->get<models::Product>(orm::Value(product_uuid));
    auto r = services::stock::create_missing_stock(who, *s, *p, quantity, "manual_adjustment", "counted");
    s->commit();
    return r->uuid;
  }

  std::shared_ptr<models::Product> product(const std::string& uuid) {
    auto s = open_session();
    return s->get<models::Product>(orm::Value(uuid));
  }
  // The product's live movements, oldest first.
  std::vector<std::shared_ptr<models::StockMovement>> movements(const std::string& product_uuid) {
    auto s = open_session();
    return s->query<models::StockMovement>()
        .where("product_uuid = :p AND (deleted IS NULL OR deleted = 0)", {{"p", product_uuid}})
        .order_by("created_at, rowid")
        .all();
  }
  std::vector<std::shared_ptr<models::MissingStock>> missing(const std::string& product_uuid) {
    auto s = open_session();
    return s->query<models::MissingStock>()
        .where("product_uuid = :p", {{"p", product_uuid}})
        .order_by("created_at, rowid")
        .all();
  }
};

}  // namespace kov::testing
