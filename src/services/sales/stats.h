// The one computation of business figures over a set of sales (revenue, cost of goods, profit,
// discounts, top products, days) and the valuation of missing and lost stock, shared by every page.
#pragma once

#include <algorithm>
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

namespace kov::services::sales::stats {

using Json = nlohmann::ordered_json;

// The sale table for a query whose condition holds a day window (`dated`): read through its date
// index. Without statistics the engine prefers the store index for the store condition every sales
// query carries, and then reads every sale of the store to keep a few days of them. (The index can be
// named only where a range of dates uses it.)
inline std::string sales_table(bool dated) { return dated ? "sale INDEXED BY ix_sale_sale_date" : "sale"; }

// What the figures read of a product: its name, SKU, cost of one base unit and the size of each of its
// bulk units by name (active or not), for lines written before their cost was captured.
struct ProductInput {
  std::string name, sku;
  std::optional<double> cost_price;
  std::vector<std::pair<std::string, double>> bulk_sizes;
};
// The products the lines name, by uuid. A line whose product is not here counts in the totals and in
// its day but in no product entry.
using ProductIndex = std::unordered_map<std::string, ProductInput>;

// What the figures read of a sale line and of a sale (empty numbers count 0).
struct LineInput {
  std::string product_uuid;
  std::optional<std::string> unit_name;
  double quantity = 0, line_total = 0, unit_price = 0, discount = 0;
  std::optional<double> unit_cost_price, base_unit_quantity;
  bool deleted = false;
};
struct SaleInput {
  std::string uuid;
  double total = 0, amount_paid = 0, balance = 0;
  std::optional<orm::Timestamp> sale_date;
  std::vector<LineInput> lines;  // every line, removed ones included
};

// The same from loaded records: a sale with its lines loaded, a product with its bulk units loaded.
SaleInput sale_input(const models::Sale& sale);
ProductInput product_input(const models::Product& product);

// The sales that match a condition over `sale` (SQL from code, values bound), in the order given,
// with their lines and the products those name: four queries, whatever the number of sales, and no
// record objects, so that a year of sales is read in a moment.
struct StatsInput {
  std::vector<SaleInput> sales;
  ProductIndex products;
};
StatsInput load_sales(orm::Session& session, const std::string& condition, const orm::Params& params,
                      bool dated, const std::string& order_by = "sale_date DESC, uuid DESC");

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
double item_cost(const LineInput& line, const ProductInput* product);

// The figures over the sales as given, leaving out deleted lines (never the sales themselves).
SalesStats compute_sales_stats(const std::vector<SaleInput>& sales, const ProductIndex& products);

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

}  // namespace kov::services::sales::stats
