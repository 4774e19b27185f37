// Recorded sales written straight through the data layer, as checkout leaves them: the sale, its lines,
// the stock they took out and its receivable or debt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "platform/orm/orm.h"

namespace kov::sales_testing {

struct Line {
  std::string product;
  double quantity = 1;
  double unit_price = 100;
  std::string unit = "Piece";
  double per_unit = 1;  // base units in one unit of the line
  std::optional<double> unit_cost = 50.0;
  double discount = 0;
  bool deleted = false;
};

struct SaleSpec {
  std::string user = "";  // the recording user's uuid
  std::vector<Line> lines;
  double paid = 0;
  std::string date = "2026-03-10 12:00:00";
  std::optional<std::string> customer = std::nullopt;
  std::string store = "";  // empty: the writer's default store
  std::string payment_mode = "Cash";
};

// Writes the sale, its lines, the stock they took out and its receivable or debt, and commits.
inline std::string write_sale(orm::Session& s, const SaleSpec& spec, const std::string& default_store) {
  const std::string store = spec.store.empty() ? default_store : spec.store;
  auto sale = std::make_shared<models::Sale>();
  sale->user_uuid = spec.user;
  sale->customer_uuid = spec.customer;
  sale->sale_date = orm::parse_timestamp(spec.date);
  sale->store_uuid = store;
  double total = 0;
  for (const Line& l : spec.lines) total += l.quantity * l.unit_price * (1 - l.discount / 100);
  sale->total = total;
  sale->amount_paid = spec.paid;
  sale->balance = total - spec.paid;
  s.add(sale);
  s.flush();
  for (const Line& l : spec.lines) {
    auto item = std::make_shared<models::SaleItem>();
    item->sale_uuid = sale->uuid;
    item->product_uuid = l.product;
    item->unit_name = l.unit;
    item->quantity = l.quantity;
    item->base_unit_quantity = l.quantity * l.per_unit;
    item->unit_price = l.unit_price;
    item->unit_cost_price = l.unit_cost;
    item->discount = l.discount;
    item->line_total = l.quantity * l.unit_price * (1 - l.discount / 100);
    item->deleted = l.deleted;
    item->store_uuid = store;
    s.add(item);
    if (!l.deleted) {
      auto product = s.get<models::Product>(orm::Value(l.product));
      models::MovementRef ref;
      ref.reference_uuid = sale->uuid;
      ref.reference_type = "sale";
      product->add_stock_movement(s, -l.quantity * l.per_unit, "sale", ref);
    }
  }
  sale->update_financial_instrument(s);
  sale->financial_instrument_needs_update = false;
  // The mode is set once the instruments are in line: an overpaid walk-in sale then stays as tills
  // stored it before its change was taken for change handed back, which is what the reads must show.
  sale->payment_mode = spec.payment_mode;
  s.commit();
  return sale->uuid;
}

}  // namespace kov::sales_testing
