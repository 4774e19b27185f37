// The one computation of business figures over a set of sales (revenue, cost of goods, profit,
// discounts, top products, days) and the valuation of missing and lost stock, shared by every page.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "platform/orm/orm.h"

namespace kov::services::sales_stats {

using Json = nlohmann::ordered_json;

// The products the lines of a set of sales name, by uuid, with their bulk units loaded. A line whose
// product is not here counts in the totals and in its day but in no product entry.
using ProductIndex = std::unordered_map<std::string, std::shared_ptr<models::Product>>;

// Loads what the computation reads: every sale's lines (one query) and the products those lines name
// with their bulk units (a query per 500 products). The sales must belong to `session`.
ProductIndex load_lines(orm::Session& session, const std::vector<std::shared_ptr<models::Sale>>& sales);

struct ProductFigures {
  std::string product_uuid;
  std::string name;  // "Unknown" when the product has none
  std::string sku;   // "N/A" when the product has none
  double units_sold = 0, revenue = 0, cogs = 0, profit = 0;
  double margin = 0;  // profit / revenue x 100 when revenue > 0
};

struct DayFigures {
  double revenue = 0;  // the day's sale totals, not its line totals
  double cogs = 0, profit = 0;
  std::int64_t count = 0;
};

struct SalesStats {
  double total_revenue = 0, total_cogs = 0, gross_profit = 0, total_discounts = 0, total_items_sold = 0;
  std::int64_t sales_count = 0;
  double total_amount_paid = 0, total_balance = 0;
  std::vector<ProductFigures> top_products;                    // revenue, highest first (stable)
  std::vector<std::pair<std::string, DayFigures>> daily_data;  // day key, in the order first met

  // The day's entry, or null when nothing was sold that day ("YYYY-MM-DD" or "unknown").
  const DayFigures* day(const std::string& key) const;
  // The ten keys in their order; top_products and daily_data as a list and an object.
  Json to_json() const;
};

// The cost of one selling unit of a line: its captured `unit_cost_price` (zero included); for a line
// written before that existed, the product's cost price times the line's size in base units
// (base_unit_quantity / quantity, else the size of the product's bulk unit of that name, else 1);
// 0 without either.
double item_cost(const models::SaleItem& item, const models::Product* product);

// The figures over the sales as given, leaving out deleted lines (never the sales themselves). Reads
// the loaded lines only: it sends no query.
SalesStats compute_sales_stats(const std::vector<std::shared_ptr<models::Sale>>& sales,
                               const ProductIndex& products);

// The day key of a sale date: the stored wall-clock date, "unknown" without one.
std::string day_key(const std::optional<orm::Timestamp>& sale_date);

// The value of missing stock: what is still missing (remaining quantity x unit cost over the open
// records, "missing", "pending" and "partial"), what was written off as lost (written-off quantity x
// unit cost over every record), and the missing value by shrinkage category and by day of record.
// Deleted records count for nothing.
struct MissingFigures {
  double cost = 0, retail_or_qty = 0;
  std::int64_t count = 0;
};
struct MissingImpact {
  double total_missing_cost = 0, total_unresolved_loss = 0, total_lost_value = 0, total_missing_quantity = 0;
  std::vector<std::pair<std::string, MissingFigures>> by_category;         // retail value; order first met
  std::vector<std::pair<std::string, MissingFigures>> daily_missing_data;  // quantity; order first met
  Json to_json() const;
};
MissingImpact calculate_missing_inventory_impact(
    const std::vector<std::shared_ptr<models::MissingStock>>& missing_stock_records);

// Gross profit less the missing and the lost value: `adjusted_gross_profit`, `total_missing_deduction`,
// `total_lost_deduction`, `total_loss_impact`. Absent keys of either map count 0.
Json calculate_adjusted_financial_metrics(const Json& sales_stats, const Json& missing_impact);

}  // namespace kov::services::sales_stats
