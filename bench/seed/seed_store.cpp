#include "seed/seed_store.h"

#include <chrono>
#include <random>
#include <vector>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"

namespace kov::bench {
namespace {

constexpr std::int64_t BATCH = 500;
const char* const WORDS[] = {"Rice",     "Beans",   "Sugar",   "Salt",  "Oil",   "Soap",
                             "Tea",      "Milk",    "Flour",   "Pasta", "Juice", "Water",
                             "Biscuits", "Candles", "Matches", "Yam",   "Garri", "Pepper"};
const char* const SIZES[] = {"Small", "Medium", "Large", "Family", "Mini", "Jumbo"};

}  // namespace

void seed_store(const std::function<orm::Session()>& open, const SeedCounts& counts,
                const std::string& user_uuid) {
  std::mt19937 rng(counts.seed);
  const auto pick = [&rng](std::int64_t n) {
    return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng);
  };
  const auto now = models::utcnow();
  const auto two_years = std::chrono::hours(24 * 730);

  std::vector<std::string> categories, suppliers, customers;
  struct Item {
    std::string uuid;
    double price, cost;
  };
  std::vector<Item> products;
  {
    orm::Session s = open();
    for (int i = 0; i < 20; ++i) {
      auto c = std::make_shared<models::Category>();
      c->name = std::string(WORDS[i % 18]) + " shelf " + std::to_string(i);
      if (i >= 6) c->parent_uuid = categories[static_cast<std::size_t>(i % 6)];
      s.add(c);
      s.flush();
      categories.push_back(c->uuid);
    }
    for (int i = 0; i < 15; ++i) {
      auto sup = std::make_shared<models::Supplier>();
      sup->name = "Wholesaler " + std::to_string(i + 1);
      sup->phone = "080" + std::to_string(10000000 + i);
      s.add(sup);
      s.flush();
      suppliers.push_back(sup->uuid);
    }
    s.commit();
  }
  for (std::int64_t done = 0; done < counts.products;) {
    orm::Session s = open();
    for (std::int64_t i = 0; i < BATCH && done < counts.products; ++i, ++done) {
      auto p = std::make_shared<models::Product>();
      p->name = std::string(WORDS[done % 18]) + " " + SIZES[(done / 18) % 6] + " " + std::to_string(done);
      p->sku = "SKU-" + std::to_string(100000 + done);
      p->barcode = std::to_string(6000000000000LL + done);
      p->cost_price = 50.0 + static_cast<double>(pick(5000));
      p->selling_price = *p->cost_price * 1.25;
      p->min_stock_level = 5;
      p->category_uuid = categories[static_cast<std::size_t>(pick(20))];
      p->supplier_uuid = suppliers[static_cast<std::size_t>(pick(15))];
      p->active = true;
      s.add(p);
      s.flush();
      models::MovementRef ref;
      ref.reference_type = "product_creation";
      ref.created_by = user_uuid;
      p->add_stock_movement(s, 100000.0, "initial", ref);
      auto b = std::make_shared<models::BulkPrice>();
      b->product_uuid = p->uuid;
      b->unit_name = "Carton";
      b->quantity_per_unit = 12;
      b->selling_price = *p->selling_price * 11;
      b->cost_price = *p->cost_price * 12;
      b->active = true;
      s.add(b);
      products.push_back({p->uuid, *p->selling_price, *p->cost_price});
    }
    s.commit();
  }
  for (std::int64_t done = 0; done < counts.customers;) {
    orm::Session s = open();
    for (std::int64_t i = 0; i < BATCH && done < counts.customers; ++i, ++done) {
      auto c = std::make_shared<models::Customer>();
      c->name = "Customer " + std::to_string(done + 1);
      c->phone = "070" + std::to_string(20000000 + done);
      s.add(c);
      s.flush();
      customers.push_back(c->uuid);
    }
    s.commit();
  }
  if (products.empty()) return;
  for (std::int64_t done = 0; done < counts.sales;) {
    orm::Session s = open();
    for (std::int64_t i = 0; i < BATCH && done < counts.sales; ++i, ++done) {
      auto sale = std::make_shared<models::Sale>();
      sale->user_uuid = user_uuid;
      if (!customers.empty() && pick(3) == 0)
        sale->customer_uuid =
            customers[static_cast<std::size_t>(pick(static_cast<std::int64_t>(customers.size())))];
      const auto when = now - std::chrono::duration_cast<orm::Timestamp::duration>(two_years) * (done + 1) /
                                  (counts.sales + 1);
      sale->sale_date = when;
      sale->created_at = when;
      sale->payment_mode = pick(2) ? "cash" : "transfer";
      sale->total = 0.0;
      sale->amount_paid = 0.0;
      sale->balance = 0.0;
      s.add(sale);
      s.flush();
      double total = 0;
      const int lines = 1 + static_cast<int>(pick(4));
      for (int l = 0; l < lines; ++l) {
        const Item& item =
            products[static_cast<std::size_t>(pick(static_cast<std::int64_t>(products.size())))];
        const double qty = 1.0 + static_cast<double>(pick(3));
        auto line = std::make_shared<models::SaleItem>();
        line->sale_uuid = sale->uuid;
        line->product_uuid = item.uuid;
        line->unit_name = "Piece";
        line->quantity = qty;
        line->base_unit_quantity = qty;
        line->unit_price = item.price;
        line->unit_cost_price = item.cost;
        line->discount = 0.0;
        line->line_total = qty * item.price;
        line->created_at = when;
        s.add(line);
        total += qty * item.price;
        auto product = s.get<models::Product>(orm::Value(item.uuid));
        models::MovementRef ref;
        ref.reference_uuid = sale->uuid;
        ref.reference_type = "sale";
        ref.created_by = user_uuid;
        auto m = product->add_stock_movement(s, -qty, "sale", ref);
        m->created_at = when;
      }
      sale->total = total;
      sale->amount_paid = total;
      sale->balance = 0.0;
    }
    s.commit();
  }
  {
    orm::Session s = open();
    for (std::int64_t i = 0; i < counts.purchases; ++i) {
      const auto when = now - std::chrono::duration_cast<orm::Timestamp::duration>(two_years) * (i + 1) /
                                  (counts.purchases + 1);
      auto po = std::make_shared<models::PurchaseExpense>();
      po->date = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(when));
      po->supplier_uuid = suppliers[static_cast<std::size_t>(pick(15))];
      po->recorded_by_user_uuid = user_uuid;
      s.add(po);
      s.flush();
      double total = 0;
      for (int l = 0; l < 3; ++l) {
        const Item& item =
            products[static_cast<std::size_t>(pick(static_cast<std::int64_t>(products.size())))];
        auto line = std::make_shared<models::PurchaseExpenseItem>();
        line->purchase_uuid = po->uuid;
        line->product_uuid = item.uuid;
        line->unit_name = "Carton";
        line->quantity = 2;
        line->quantity_per_unit = 12;
        line->quantity_base_units = 24;
        line->unit_cost = item.cost * 12;
        line->unit_cost_per_base = item.cost;
        line->line_total = item.cost * 24;
        s.add(line);
        total += item.cost * 24;
        auto product = s.get<models::Product>(orm::Value(item.uuid));
        models::MovementRef ref;
        ref.reference_uuid = po->uuid;
        ref.reference_type = "purchase";
        ref.created_by = user_uuid;
        product->add_stock_movement(s, 24, "purchase", ref);
      }
      po->total_amount = total;
      po->amount_paid = total;
      po->payment_status = "paid";
    }
    for (std::int64_t i = 0; i < counts.expenses; ++i) {
      const auto when = now - std::chrono::duration_cast<orm::Timestamp::duration>(two_years) * (i + 1) /
                                  (counts.expenses + 1);
      auto e = std::make_shared<models::Expense>();
      e->date = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(when));
      e->amount = 1000.0 + static_cast<double>(pick(20000));
      e->description = i % 2 ? "Generator fuel" : "Shop rent share";
      e->recorded_by_user_uuid = user_uuid;
      s.add(e);
    }
    s.commit();
  }
}

}  // namespace kov::bench
