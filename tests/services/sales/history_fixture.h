// What the tests of the sales history's operations start from: the operation fixture with the actor as
// an admin of the store, products, customers and recorded sales written through the data layer, and
// reads of what was stored through a connection of their own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/finance.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "sales/sale_writer.h"
#include "services/operation_test.h"

namespace kov::sales_testing {

using testing::kActorUser;
using testing::kStore;
inline constexpr const char* kOtherStore = "55555555-5555-4555-8555-555555555555";

class SalesHistoryTest : public testing::OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    add_user(kActorUser, "admin", "admin");
  }

  // A second store of the same database, whose rows the actor's store never sees.
  void add_other_store() { add_tenant_rows(kOtherStore, "66666666-6666-4666-8666-666666666666"); }

  void add_user(const std::string& uuid, const std::string& username, const std::string& role) {
    auto user = std::make_shared<models::User>();
    user->uuid = uuid;
    user->username = username;
    user->name = username;
    user->role = role;
    user->password_hash = "h";
    user->store_uuid = std::string(kStore);
    session().add(user);
    session().commit();
  }

  std::string add_product(const std::string& name, double stock, const std::string& store = kStore) {
    auto p = std::make_shared<models::Product>();
    p->name = name;
    p->sku = "SKU-" + name + "-" + std::to_string(++serial_);
    p->selling_price = 100.0;
    p->cost_price = 50.0;
    p->stock = stock;
    p->active = true;
    p->base_unit = "Piece";
    p->store_uuid = store;
    session().add(p);
    session().commit();
    return p->uuid;
  }

  void add_bulk(const std::string& product, const std::string& unit, double per_unit, bool active = true) {
    auto b = std::make_shared<models::BulkPrice>();
    b->product_uuid = product;
    b->unit_name = unit;
    b->quantity_per_unit = per_unit;
    b->selling_price = per_unit * 90;
    b->cost_price = 0.0;
    b->active = active;
    session().add(b);
    session().commit();
  }

  std::string add_customer(const std::string& name) {
    auto c = std::make_shared<models::Customer>();
    c->name = name;
    c->phone = "0800" + std::to_string(++serial_);
    c->allow_credit = true;
    c->credit_limit = 10000.0;
    c->current_credit_balance = 0.0;
    c->store_uuid = std::string(kStore);
    session().add(c);
    session().commit();
    return c->uuid;
  }

  std::string add_sale(const SaleSpec& spec) {
    SaleSpec s = spec;
    if (s.user.empty()) s.user = kActorUser;
    return write_sale(session(), s, kStore);
  }

  // What is stored, read by a connection of its own: nothing the operation's session still holds. Each
  // operation runs in a session of its own too, as each request of a till does.
  std::unique_ptr<orm::Session> stored() { return open_session(); }

  double stock_of(const std::string& product) {
    return stored()->get<models::Product>(orm::Value(product))->stock;
  }
  std::shared_ptr<models::Sale> stored_sale(const std::string& uuid) {
    auto s = stored();
    return std::make_shared<models::Sale>(*s->get<models::Sale>(orm::Value(uuid)));
  }
  double balance_of(const std::string& customer) {
    return stored()->get<models::Customer>(orm::Value(customer))->current_credit_balance;
  }
  std::vector<std::string> live_line_keys(const std::string& sale) {
    std::vector<std::string> out;
    for (const auto& l : stored()
                             ->query<models::SaleItem>()
                             .where("sale_uuid = :s AND deleted IS NOT 1", {{"s", sale}})
                             .order_by("created_at, rowid")
                             .all())
      out.push_back(l->uuid);
    return out;
  }
  // The movements written for the sale by the sales history, oldest first: type and quantity.
  std::vector<std::pair<std::string, double>> movements(const std::string& sale) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : stored()
                             ->query<models::StockMovement>()
                             .where("reference_uuid = :s AND reference_type = 'SALE'", {{"s", sale}})
                             .order_by("rowid")
                             .all())
      out.emplace_back(m->movement_type.value_or(""), m->quantity.value_or(0.0));
    return out;
  }
  // The sale's live instruments: type and outstanding amount, and their customer.
  struct Instrument {
    std::string uuid;
    std::string type;
    double outstanding = 0;
    std::optional<std::string> customer;
    std::string status;
  };
  std::vector<Instrument> live_instruments(const std::string& sale) {
    std::vector<Instrument> out;
    for (const auto& f : stored()
                             ->query<models::FinancialInstrument>()
                             .where("related_sale_uuid = :s AND deleted IS NOT 1", {{"s", sale}})
                             .order_by("type, rowid")
                             .all())
      out.push_back({f->uuid, f->type.value_or(""), f->outstanding_balance.value_or(0.0), f->customer_uuid,
                     f->status.value_or("")});
    return out;
  }
  std::string last_log() {
    auto log = stored()->query<models::Log>().order_by("rowid DESC").first();
    return log ? log->message.value_or("") : "";
  }

  int serial_ = 0;
};

}  // namespace kov::sales_testing
