/*
 * Sums loaded sales and missing-stock records in memory and writes the sums as JSON. load_lines
 * holds the queries and comes first: compute_sales_stats then walks the loaded lines and looks up
 * each product in the index it returned. Both computations make one pass over their input and
 * collect days and categories through entry(), which keeps them in the order first met.
 * calculate_adjusted_financial_metrics reads its inputs by the key names the two to_json methods
 * write, so those names must change together.
 */
#include "services/sales_stats.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace kov::services::sales_stats {
namespace {

// Each key is one bound parameter, and a statement may hold only a limited number of them. 1,200
// products are read in batches of 500, 500 and 200.
constexpr std::size_t kKeysPerQuery = 500;

// An unset flag counts as not deleted.
bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }

// Finds the figures of `key`, or appends zeroed ones. The index holds positions, not pointers,
// because a growing vector moves its elements; for the same reason the returned reference holds
// only until the next append to that list.
template <class Figures>
Figures& entry(std::vector<std::pair<std::string, Figures>>& list,
               std::unordered_map<std::string, std::size_t>& index, const std::string& key) {
  // The size before the append is the place the new element will take: the third distinct key gets
  // 2. A known key keeps its stored place.
  auto [it, inserted] = index.try_emplace(key, list.size());
  if (inserted) list.emplace_back(key, Figures{});
  return list[it->second].second;
}

// Base units in one unit of the line, for lines that carry no captured cost.
double line_factor(const models::SaleItem& item, const models::Product* product) {
  const double quantity = item.quantity.value_or(0.0);
  const double base = item.base_unit_quantity.value_or(0.0);
  // Quantity 2 with 24 base units gives 12 per unit. A zero on either side tells nothing about the
  // size, so the unit's name is tried next.
  if (quantity != 0 && base != 0) return base / quantity;
  if (product && item.unit_name) {
    for (const auto& unit : product->bulk_prices.items()) {
      if (unit->unit_name == item.unit_name && unit->quantity_per_unit && *unit->quantity_per_unit != 0)
        return *unit->quantity_per_unit;
    }
  }
  // No size is known, so one unit of the line is costed as one base unit.
  return 1.0;
}

}  // namespace

ProductIndex load_lines(orm::Session& session, const std::vector<std::shared_ptr<models::Sale>>& sales) {
  ProductIndex index;
  if (sales.empty()) return index;
  session.load(sales, "sale_items");
  // A set, so that a product named by many lines is asked for once.
  std::set<std::string> wanted;
  for (const auto& sale : sales)
    for (const auto& item : sale->sale_items.items()) wanted.insert(item->product_uuid);
  std::vector<std::string> keys(wanted.begin(), wanted.end());
  std::vector<std::shared_ptr<models::Product>> products;
  for (std::size_t at = 0; at < keys.size(); at += kKeysPerQuery) {
    std::string sql = "uuid IN (";
    orm::Params params;
    for (std::size_t i = at; i < std::min(keys.size(), at + kKeysPerQuery); ++i) {
      // The names restart at k0 in each batch: key 501 is bound as k1 of the second. Only these
      // generated names enter the SQL text; the keys themselves are bound.
      const std::string name = "k" + std::to_string(i - at);
      sql += (i == at ? ":" : ", :") + name;
      params.emplace_back(name, keys[i]);
    }
    for (auto& p : session.query<models::Product>().where(sql + ")", std::move(params)).all())
      products.push_back(std::move(p));
  }
  // line_factor reads the bulk units later, when no query is sent any more.
  session.load(products, "bulk_prices");
  for (auto& p : products) index.emplace(p->uuid, std::move(p));
  return index;
}

std::string day_key(const std::optional<orm::Timestamp>& sale_date) {
  if (!sale_date) return "unknown";
  // floor goes to the earlier midnight even before 1970, where a truncating cast would give the
  // following day.
  return orm::format_date(orm::Date{std::chrono::floor<std::chrono::days>(*sale_date)});
}

double item_cost(const models::SaleItem& item, const models::Product* product) {
  if (item.unit_cost_price) return *item.unit_cost_price;
  // A legacy line: the product's cost is that of one base unit, so a bulk line needs its size.
  if (product && product->cost_price) return *product->cost_price * line_factor(item, product);
  // With no cost known, the line's whole revenue becomes profit.
  return 0.0;
}

SalesStats compute_sales_stats(const std::vector<std::shared_ptr<models::Sale>>& sales,
                               const ProductIndex& products) {
  SalesStats s;
  std::unordered_map<std::string, std::size_t> product_at, day_at;
  for (const auto& sale : sales) {
    s.sales_count += 1;
    s.total_amount_paid += sale->amount_paid.value_or(0.0);
    s.total_balance += sale->balance.value_or(0.0);
    // This reference stays valid through the loop over the lines, as daily_data grows only when
    // the next sale is reached.
    DayFigures& day = entry(s.daily_data, day_at, day_key(sale->sale_date));
    day.count += 1;
    day.revenue += sale->total.value_or(0.0);
    for (const auto& item : sale->sale_items.items()) {
      if (is_deleted(*item)) continue;
      const auto found = products.find(item->product_uuid);
      const models::Product* product = found == products.end() ? nullptr : found->second.get();
      const double quantity = item->quantity.value_or(0.0);
      const double revenue = item->line_total.value_or(0.0);
      // item_cost is per selling unit. A legacy line of quantity 2 and 24 base units, with a
      // product cost of 5, costs 5 x 12 = 60 a unit and 120 in all.
      const double cogs = item_cost(*item, product) * quantity;
      const double profit = revenue - cogs;
      s.total_revenue += revenue;
      s.total_cogs += cogs;
      // The discount is a percentage of the undiscounted price: 200 x 3 at 10 adds 60.
      s.total_discounts += item->unit_price.value_or(0.0) * quantity * item->discount.value_or(0.0) / 100;
      s.total_items_sold += quantity;
      day.cogs += cogs;
      day.profit += profit;
      // The totals and the day already include this line, so the product entries can add up to
      // less than the totals.
      if (!product) continue;
      auto [it, inserted] = product_at.try_emplace(item->product_uuid, s.top_products.size());
      if (inserted) {
        ProductFigures f;
        f.product_uuid = item->product_uuid;
        f.name = product->name && !product->name->empty() ? *product->name : "Unknown";
        f.sku = product->sku && !product->sku->empty() ? *product->sku : "N/A";
        s.top_products.push_back(std::move(f));
      }
      // Taken after the push_back above, which may have moved the entries.
      ProductFigures& f = s.top_products[it->second];
      f.units_sold += quantity;
      f.revenue += revenue;
      f.cogs += cogs;
      f.profit += profit;
    }
  }
  s.gross_profit = s.total_revenue - s.total_cogs;
  // Worked out once the sums are complete, since margins of single lines can't be added: profit 50
  // on revenue 200 gives 25.
  for (auto& f : s.top_products) f.margin = f.revenue > 0 ? f.profit / f.revenue * 100 : 0.0;
  // Sorting comes last because it breaks the positions held in product_at.
  std::stable_sort(s.top_products.begin(), s.top_products.end(),
                   [](const ProductFigures& a, const ProductFigures& b) { return a.revenue > b.revenue; });
  return s;
}

const DayFigures* SalesStats::day(const std::string& key) const {
  // The pointer returned leads into daily_data and is good only while that vector is unchanged.
  for (const auto& [k, d] : daily_data)
    if (k == key) return &d;
  return nullptr;
}

Json SalesStats::to_json() const {
  // Created as an array so that an empty list is written as [] and not null.
  Json top = Json::array();
  for (const auto& f : top_products)
    top.push_back({{"product_uuid", f.product_uuid},
                   {"name", f.name},
                   {"sku", f.sku},
                   {"units_sold", f.units_sold},
                   {"revenue", f.revenue},
                   {"cogs", f.cogs},
                   {"profit", f.profit},
                   {"margin", f.margin}});
  Json days = Json::object();
  for (const auto& [k, d] : daily_data)
    days[k] = {{"revenue", d.revenue}, {"cogs", d.cogs}, {"profit", d.profit}, {"count", d.count}};
  return {{"total_revenue", total_revenue},         {"total_cogs", total_cogs},
          {"gross_profit", gross_profit},           {"total_discounts", total_discounts},
          {"total_items_sold", total_items_sold},   {"sales_count", sales_count},
          {"total_amount_paid", total_amount_paid}, {"total_balance", total_balance},
          {"top_products", std::move(top)},         {"daily_data", std::move(days)}};
}

// ---- Missing stock -----------------------------------------------------------------------------------

MissingImpact calculate_missing_inventory_impact(
    const std::vector<std::shared_ptr<models::MissingStock>>& records) {
  MissingImpact m;
  std::unordered_map<std::string, std::size_t> category_at, day_at;
  for (const auto& r : records) {
    if (is_deleted(*r)) continue;
    // Whatever part of a record was written off is lost for good, whatever its status says now.
    m.total_lost_value += r->writeoff_quantity * r->unit_cost_price;
    // A record in any other status adds only its written-off part. An open one with 3 written off
    // and 4 remaining at unit cost 50 adds 150 to the lost value and 200 to the missing cost.
    const bool open = r->status == "missing" || r->status == "pending" || r->status == "partial";
    if (!open) continue;
    const double quantity = r->remaining_quantity.value_or(0.0);
    const double cost = quantity * r->unit_cost_price;
    m.total_missing_cost += cost;
    m.total_unresolved_loss += cost;
    m.total_missing_quantity += quantity;
    MissingFigures& category = entry(m.by_category, category_at, r->shrinkage_category);
    category.cost += cost;
    category.retail_or_qty += quantity * r->unit_selling_price;
    category.count += 1;
    const std::string day = r->created_at ? day_key(r->created_at) : "unknown";
    MissingFigures& d = entry(m.daily_missing_data, day_at, day);
    d.cost += cost;
    // This field holds a quantity here but a retail value in by_category; to_json names them "qty"
    // and "retail".
    d.retail_or_qty += quantity;
    d.count += 1;
  }
  return m;
}

Json MissingImpact::to_json() const {
  Json categories = Json::object(), days = Json::object();
  for (const auto& [k, f] : by_category)
    categories[k] = {{"cost", f.cost}, {"retail", f.retail_or_qty}, {"count", f.count}};
  for (const auto& [k, f] : daily_missing_data)
    days[k] = {{"cost", f.cost}, {"qty", f.retail_or_qty}, {"count", f.count}};
  return {{"total_missing_cost", total_missing_cost}, {"total_unresolved_loss", total_unresolved_loss},
          {"total_lost_value", total_lost_value},     {"total_missing_quantity", total_missing_quantity},
          {"by_category", std::move(categories)},     {"daily_missing_data", std::move(days)}};
}

Json calculate_adjusted_financial_metrics(const Json& sales_stats, const Json& missing_impact) {
  const auto number = [](const Json& map, const char* key) {
    const auto it = map.find(key);
    // A value that is present but not a number, such as null, also counts as 0.
    return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  const double gross = number(sales_stats, "gross_profit");
  const double missing = number(missing_impact, "total_missing_cost");
  const double lost = number(missing_impact, "total_lost_value");
  // Gross 1000 with 200 missing and 150 lost gives 650, and a total impact of 350.
  return {{"adjusted_gross_profit", gross - missing - lost},
          {"total_missing_deduction", missing},
          {"total_lost_deduction", lost},
          {"total_loss_impact", missing + lost}};
}

}  // namespace kov::services::sales_stats
