/*
 * Turns sales and missing stock records into money figures. Sales reach compute_sales_stats as
 * plain values with a product index, either read by SQL in load_sales or copied from loaded
 * records by sale_input and product_input, so the arithmetic itself touches no database. One pass
 * fills the totals, days and products together; hash maps hold positions in the result vectors,
 * which is how days and categories keep the order first met. Missing stock gets a similar pass,
 * and the last function combines both results from their JSON form.
 */
#include "services/sales/stats.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace kov::services::sales::stats {
namespace {

bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }

// Finds or appends the figures for a key. The index stores a position rather than a pointer
// because the vector may move its elements as it grows; for the same reason the returned reference
// holds only until the next key is added to that list.
template <class Figures>
Figures& entry(std::vector<std::pair<std::string, Figures>>& list,
               std::unordered_map<std::string, std::size_t>& index, const std::string& key) {
  auto [it, inserted] = index.try_emplace(key, list.size());
  if (inserted) list.emplace_back(key, Figures{});
  return list[it->second].second;
}

// Base units in one unit of the line, for lines that carry no captured cost.
double line_factor(const LineInput& line, const ProductInput* product) {
  const double base = line.base_unit_quantity.value_or(0.0);
  // The line's own quantities come first: 24 base units over a quantity of 2 gives 12 per unit
  // sold. The zero checks avoid a division by zero and let an empty base quantity fall through to
  // the product's bulk units.
  if (line.quantity != 0 && base != 0) return base / line.quantity;
  if (product && line.unit_name) {
    for (const auto& [name, size] : product->bulk_sizes)
      if (name == *line.unit_name && size != 0) return size;
  }
  return 1.0;
}

// A null becomes 0 here, while optional_real keeps it apart from 0. item_cost relies on that
// difference to tell a captured zero cost from a missing one.
double real(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::optional<double> optional_real(const orm::Value& v) {
  return v.is_null() ? std::nullopt : std::optional<double>(v.as_real());
}
std::optional<std::string> optional_text(const orm::Value& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.as_text());
}

}  // namespace

SaleInput sale_input(const models::Sale& sale) {
  SaleInput in;
  in.uuid = sale.uuid;
  in.total = sale.total.value_or(0.0);
  in.amount_paid = sale.amount_paid.value_or(0.0);
  in.balance = sale.balance.value_or(0.0);
  in.sale_date = sale.sale_date;
  for (const auto& item : sale.sale_items.items()) {
    LineInput l;
    l.product_uuid = item->product_uuid;
    l.unit_name = item->unit_name;
    l.quantity = item->quantity.value_or(0.0);
    l.line_total = item->line_total.value_or(0.0);
    l.unit_price = item->unit_price.value_or(0.0);
    l.discount = item->discount.value_or(0.0);
    l.unit_cost_price = item->unit_cost_price;
    l.base_unit_quantity = item->base_unit_quantity;
    l.deleted = is_deleted(*item);
    in.lines.push_back(std::move(l));
  }
  return in;
}

ProductInput product_input(const models::Product& product) {
  ProductInput in{product.name.value_or(""), product.sku.value_or(""), product.cost_price, {}};
  // Units lacking a name or a size are skipped, as the bulk_price query in load_sales does, so
  // both ways of building the input give line_factor the same candidates.
  for (const auto& unit : product.bulk_prices.items())
    if (unit->unit_name && unit->quantity_per_unit)
      in.bulk_sizes.emplace_back(*unit->unit_name, *unit->quantity_per_unit);
  return in;
}

StatsInput load_sales(orm::Session& session, const std::string& condition, const orm::Params& params,
                      bool dated, const std::string& order_by) {
  StatsInput out;
  // Position of each sale in out.sales by uuid, so that the lines, which arrive in rowid order
  // across all sales, can be attached without disturbing the order of the sales.
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& row :
       session.execute("SELECT uuid, total, amount_paid, balance, sale_date FROM " + sales_table(dated) +
                           " WHERE " + condition + " ORDER BY " + order_by,
                       params)) {
    SaleInput sale;
    sale.uuid = row[0].as_text();
    sale.total = real(row[1]);
    sale.amount_paid = real(row[2]);
    sale.balance = real(row[3]);
    if (!row[4].is_null()) sale.sale_date = orm::parse_timestamp(row[4].as_text());
    at.emplace(sale.uuid, out.sales.size());
    out.sales.push_back(std::move(sale));
  }
  if (out.sales.empty()) return out;
  // The lines are selected by the same condition and parameters as the sales, which spares binding
  // every sale uuid. Both queries must keep using the same text.
  const std::string chosen = "SELECT uuid FROM " + sales_table(dated) + " WHERE " + condition;
  for (const auto& row : session.execute("SELECT sale_uuid, product_uuid, unit_name, quantity, line_total, "
                                         "unit_price, discount, unit_cost_price, "
                                         "base_unit_quantity, deleted FROM sale_item WHERE sale_uuid IN (" +
                                             chosen + ") ORDER BY rowid",
                                         params)) {
    const auto found = at.find(row[0].as_text());
    // A line is dropped when its sale was not among the rows of the first query.
    if (found == at.end()) continue;
    LineInput l;
    l.product_uuid = row[1].as_text();
    l.unit_name = optional_text(row[2]);
    l.quantity = real(row[3]);
    l.line_total = real(row[4]);
    l.unit_price = real(row[5]);
    l.discount = real(row[6]);
    l.unit_cost_price = optional_real(row[7]);
    l.base_unit_quantity = optional_real(row[8]);
    // A null mark means a live line, the same reading is_deleted gives loaded records.
    l.deleted = !row[9].is_null() && row[9].as_integer() != 0;
    out.sales[found->second].lines.push_back(std::move(l));
  }
  // The products by key: sale_item has no index on its product, so the keys are gathered here.
  std::set<std::string> wanted;
  for (const auto& sale : out.sales)
    for (const auto& line : sale.lines) wanted.insert(line.product_uuid);
  // The keys are bound slice by slice, so the number of parameters in one statement does not grow
  // with the number of products.
  for (const orm::KeySlice& slice : orm::key_slices_of(wanted)) {
    orm::Params in_params;
    const std::string in = "uuid IN (" + orm::bind_slice(slice, "k", in_params) + ")";
    for (const auto& row :
         session.execute("SELECT uuid, name, sku, cost_price FROM product WHERE " + in, in_params))
      out.products.emplace(row[0].as_text(), ProductInput{optional_text(row[1]).value_or(""),
                                                          optional_text(row[2]).value_or(""),
                                                          optional_real(row[3]),
                                                          {}});
    std::string by_product = in;
    // Replaces the four characters of "uuid" at the start, turning "uuid IN (...)" into
    // "product_uuid IN (...)", so the same bound keys serve both queries. The condition must
    // therefore keep starting with that column name.
    by_product.replace(0, 4, "product_uuid");
    for (const auto& row : session.execute(
             "SELECT product_uuid, unit_name, quantity_per_unit FROM bulk_price WHERE " + by_product +
                 " AND unit_name IS NOT NULL AND quantity_per_unit IS NOT NULL ORDER BY rowid",
             in_params)) {
      if (auto p = out.products.find(row[0].as_text()); p != out.products.end())
        p->second.bulk_sizes.emplace_back(row[1].as_text(), row[2].as_real());
    }
  }
  return out;
}

std::string day_key(const std::optional<orm::Timestamp>& sale_date) {
  if (!sale_date) return "unknown";
  // Flooring rounds towards the earlier day, so 23:59 stays on its own date, and so would a time
  // before 1970.
  return orm::format_date(orm::Date{std::chrono::floor<std::chrono::days>(*sale_date)});
}

double item_cost(const LineInput& line, const ProductInput* product) {
  // Tests for presence, not for a non-zero value: a captured cost of 0 is used and does not fall
  // back to the product.
  if (line.unit_cost_price) return *line.unit_cost_price;
  // A legacy line: the product's cost is that of one base unit, so a bulk line needs its size.
  if (product && product->cost_price) return *product->cost_price * line_factor(line, product);
  return 0.0;
}

SalesStats compute_sales_stats(const std::vector<SaleInput>& sales, const ProductIndex& products) {
  SalesStats s;
  std::unordered_map<std::string, std::size_t> product_at, day_at;
  for (const auto& sale : sales) {
    s.sales_count += 1;
    s.total_amount_paid += sale.amount_paid;
    s.total_balance += sale.balance;
    // The day is entered before the lines are looked at, so a sale whose lines are all deleted
    // still adds to the day's count and revenue. The reference stays good through the line loop
    // because no other day is added there.
    DayFigures& day = entry(s.daily_data, day_at, day_key(sale.sale_date));
    day.count += 1;
    day.revenue += sale.total;
    for (const auto& line : sale.lines) {
      if (line.deleted) continue;
      const auto found = products.find(line.product_uuid);
      const ProductInput* product = found == products.end() ? nullptr : &found->second;
      // Cost is per selling unit: 2 units at a cost of 15 with a line total of 50 give 30 cost and
      // 20 profit.
      const double cogs = item_cost(line, product) * line.quantity;
      const double profit = line.line_total - cogs;
      // Summed from line totals, whereas the day's revenue comes from sale totals, so the days
      // need not add up to this figure.
      s.total_revenue += line.line_total;
      s.total_cogs += cogs;
      // The discount is a percentage of the undiscounted price: 3 units at 10 with a discount of 5
      // give 1.5.
      s.total_discounts += line.unit_price * line.quantity * line.discount / 100;
      s.total_items_sold += line.quantity;
      day.cogs += cogs;
      day.profit += profit;
      // Skipped only after the totals and the day are updated, so a line of an unknown product
      // still counts there.
      if (!product) continue;
      auto [it, inserted] = product_at.try_emplace(line.product_uuid, s.top_products.size());
      if (inserted) {
        ProductFigures f;
        f.product_uuid = line.product_uuid;
        f.name = product->name.empty() ? "Unknown" : product->name;
        f.sku = product->sku.empty() ? "N/A" : product->sku;
        s.top_products.push_back(std::move(f));
      }
      // Taken after the push_back, which may have moved the earlier entries.
      ProductFigures& f = s.top_products[it->second];
      f.units_sold += line.quantity;
      f.revenue += line.line_total;
      f.cogs += cogs;
      f.profit += profit;
    }
  }
  s.gross_profit = s.total_revenue - s.total_cogs;
  // A profit of 30 on revenue of 120 gives 25; zero or negative revenue gives 0 instead of a
  // meaningless ratio.
  for (auto& f : s.top_products) f.margin = f.revenue > 0 ? f.profit / f.revenue * 100 : 0.0;
  std::stable_sort(s.top_products.begin(), s.top_products.end(),
                   [](const ProductFigures& a, const ProductFigures& b) { return a.revenue > b.revenue; });
  return s;
}

const DayFigures* SalesStats::day(const std::string& key) const {
  // Scans the list from the start, since the index used to build it is gone. The pointer refers
  // into daily_data and is valid while that list is unchanged.
  for (const auto& [k, d] : daily_data)
    if (k == key) return &d;
  return nullptr;
}

Json SalesStats::to_json() const {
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
  // The Json type keeps insertion order, so the days appear in the order of daily_data.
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
    // The status limits only what is still missing. Closed records have already added their
    // written-off part above and go no further.
    const bool open = models::one_of(r->status_named(), models::kOpenMissing);
    if (!open) continue;
    const double quantity = r->remaining_quantity.value_or(0.0);
    const double cost = quantity * r->unit_cost_price;
    m.total_missing_cost += cost;
    m.total_unresolved_loss += cost;
    m.total_missing_quantity += quantity;
    MissingFigures& category = entry(m.by_category, category_at, r->shrinkage_category);
    category.cost += cost;
    // This field holds retail value per category but quantity per day. With 3 remaining at a cost
    // of 4 and a price of 6, the category gets cost 12 and retail 18, the day cost 12 and quantity
    // 3.
    category.retail_or_qty += quantity * r->unit_selling_price;
    category.count += 1;
    const std::string day = r->created_at ? day_key(r->created_at) : "unknown";
    MissingFigures& d = entry(m.daily_missing_data, day_at, day);
    d.cost += cost;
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
  // A value that is present but not a number, null included, also counts as 0, so the subtraction
  // below cannot throw on it.
  const auto number = [](const Json& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  const double gross = number(sales_stats, "gross_profit");
  const double missing = number(missing_impact, "total_missing_cost");
  const double lost = number(missing_impact, "total_lost_value");
  // With a gross profit of 500, 60 missing and 40 lost, the adjusted profit is 400 and the total
  // impact 100. The result may be negative; nothing clamps it.
  return {{"adjusted_gross_profit", gross - missing - lost},
          {"total_missing_deduction", missing},
          {"total_lost_deduction", lost},
          {"total_loss_impact", missing + lost}};
}

}  // namespace kov::services::sales::stats
