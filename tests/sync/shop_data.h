// A till's day of trade for push tests and benchmarks: a cashier, products, and sales with their items
// and the stock movements they caused, written through the data model so that the outbox fills as it
// does at a real till.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/registry.h"

namespace kov::sync::testing {

struct ShopData {
  std::string user;
  std::vector<std::string> products;
  std::vector<std::string> sales;
  std::size_t records = 0;  // synchronised records written
};

// A cashier of the store, written through the data model (queued for the push). Commits. Each till of
// a store needs a username of its own (`name`): the cloud takes a second user of the same username as
// the first.
inline std::string add_cashier(orm::Session& session, const std::string& store, const std::string& name = "") {
  auto user = std::make_shared<models::User>();
  user->username = "cashier-" + store.substr(0, 8) + name;
  user->name = "Cashier";
  user->role = "cashier";
  user->password_hash = "pbkdf2:sha256:1$salt$0000";  // never checked here
  user->active = true;
  session.add(user);
  session.commit();
  return user->uuid;
}

// `sales` sales by `user` of `items` lines each, going round `products`; one movement per line.
// Commits every 100 sales. Returns the synchronised records written.
inline std::size_t add_sales(orm::Session& session, const std::string& user,
                             const std::vector<std::string>& products, int sales, int items,
                             std::vector<std::string>* sale_uuids = nullptr) {
  std::size_t records = 0;
  for (int s = 0; s < sales; ++s) {
    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = user;
    sale->sale_date = models::utcnow();
    sale->payment_mode = "cash";
    double total = 0;
    session.add(sale);
    for (int i = 0; i < items; ++i) {
      const std::string& product = products[static_cast<std::size_t>(s + i) % products.size()];
      auto item = std::make_shared<models::SaleItem>();
      item->sale_uuid = sale->uuid.empty() ? (sale->uuid = models::new_uuid()) : sale->uuid;
      item->product_uuid = product;
      item->quantity = 1.0;
      item->unit_price = 3.0;
      item->line_total = 3.0;
      total += 3.0;
      session.add(item);
      auto movement = std::make_shared<models::StockMovement>();
      movement->product_uuid = product;
      movement->quantity = -1.0;
      movement->movement_type = "sale";
      movement->previous_stock = 100.0;
      movement->current_stock = 99.0;
      movement->reference_uuid = sale->uuid;
      movement->reference_type = "sale";
      session.add(movement);
      records += 2;
    }
    sale->total = total;
    sale->amount_paid = total;
    sale->balance = 0.0;
    if (sale_uuids) sale_uuids->push_back(sale->uuid);
    ++records;
    if (s % 100 == 99) session.commit();
  }
  session.commit();
  return records;
}

// `sales` sales of `items` lines each, over `product_count` products; one movement per line. Commits
// every 100 sales.
inline ShopData add_trade(orm::Session& session, const std::string& store, int sales, int items,
                          int product_count = 20) {
  ShopData data;
  data.user = add_cashier(session, store);
  ++data.records;
  for (int p = 0; p < product_count; ++p) {
    auto product = std::make_shared<models::Product>();
    product->name = "Item " + std::to_string(p);
    product->sku = "SKU-" + store.substr(0, 8) + "-" + std::to_string(p);
    product->cost_price = 1.0 + p;
    product->selling_price = 2.0 + p;
    session.add(product);
    session.commit();
    data.products.push_back(product->uuid);
    ++data.records;
  }
  data.records += add_sales(session, data.user, data.products, sales, items, &data.sales);
  return data;
}

}  // namespace kov::sync::testing
