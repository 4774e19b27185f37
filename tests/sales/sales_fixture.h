// A till for the sales history: the selling till's fixture with an owner, an admin and a second
// cashier beside the signed-in cashier, and sales written through the data layer with their lines,
// stock movements and receivables, as checkout leaves them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/sync_record.h"
#include "pos/pos_fixture.h"
#include "routes/common/shop_clock.h"
#include "sales/sale_writer.h"

namespace kov::sales_testing {

using pos_testing::BRANCH;
using pos_testing::STORE;
using web::Json;

class SalesTill : public pos_testing::PosTill {
 protected:
  SalesTill() {
    owner_ = add_user("owner", "owner");
    admin_ = add_user("admin", "admin");
    colleague_ = add_user("colleague", "cashier");
  }

  // A day counted from today on the shop's clock, the day a sale made now is dated in, as "%Y-%m-%d".
  std::string shop_day(int days_from_today) {
    return orm::format_date(services::day_window::add_days(routes::common::shop_today(app()), days_from_today));
  }

  // A signed-in client of another user of the store.
  std::unique_ptr<web::TestClient> client_of(const std::string& username) {
    auto c = std::make_unique<web::TestClient>(app());
    sign_in(*c, username);
    return c;
  }

  // Writes the sale, its lines, the stock they took out and its receivable or debt, and commits.
  std::string add_sale(const SaleSpec& spec) {
    orm::Session s = db();
    return write_sale(s, spec, STORE);
  }

  // Copies of the stored rows, read by a session of their own.
  template <class T>
  static std::vector<std::shared_ptr<T>> copies(const std::vector<std::shared_ptr<T>>& records) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& r : records) out.push_back(std::make_shared<T>(*r));
    return out;
  }

  std::shared_ptr<models::Sale> stored_sale(const std::string& uuid) {
    orm::Session s = db();
    return std::make_shared<models::Sale>(*s.get<models::Sale>(orm::Value(uuid)));
  }

  // The sale's lines that are not removed, by product uuid: quantity in their unit.
  std::vector<std::shared_ptr<models::SaleItem>> live_lines(const std::string& sale_uuid) {
    orm::Session s = db();
    return copies(s.query<models::SaleItem>()
                      .where("sale_uuid = :s AND deleted IS NOT 1", {{"s", sale_uuid}})
                      .order_by("created_at, rowid")
                      .all());
  }

  // The movements written for the sale by the sales history, oldest first: type and quantity.
  std::vector<std::pair<std::string, double>> movements(const std::string& sale_uuid) {
    orm::Session s = db();
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : s.query<models::StockMovement>()
                             .where("reference_uuid = :s AND reference_type = 'SALE'", {{"s", sale_uuid}})
                             .order_by("rowid")
                             .all())
      out.emplace_back(m->movement_type.value_or(""), m->quantity.value_or(0.0));
    return out;
  }

  std::vector<std::shared_ptr<models::FinancialInstrument>> instruments(const std::string& sale_uuid) {
    orm::Session s = db();
    return copies(s.query<models::FinancialInstrument>()
                      .where("related_sale_uuid = :s", {{"s", sale_uuid}})
                      .order_by("type, rowid")
                      .all());
  }

  double balance_of(const std::string& customer) {
    orm::Session s = db();
    return s.get<models::Customer>(orm::Value(customer))->current_credit_balance;
  }

  static web::RequestOptions json_body(Json body) {
    web::RequestOptions o;
    o.json = std::move(body);
    return o;
  }

  web::TestResponse edit(web::TestClient& c, const std::string& sale_uuid, Json body) {
    return c.post("/sales/" + sale_uuid + "/edit", json_body(std::move(body)));
  }

  std::shared_ptr<models::User> owner_, admin_, colleague_;
};

}  // namespace kov::sales_testing
