/*
 * Works out sales, stock, branch and open-balance figures from Json already in memory, with no
 * requests of its own. Sales and branch figures can be reached two ways: from the rows themselves,
 * or from sums the cloud has made. Both ways fill the same types and derive profit, margins and
 * averages by the same formulas, so a change to one must be made in the other. Fields are read
 * leniently throughout: an absent or unreadable number counts as zero.
 */
#include "services/portal/figures.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "platform/text/text.h"

namespace kov::services::portal::figures {

namespace {

// Null, false, zero and the empty text are blank. The text "0" is not, though number_of reads it
// as zero as well.
bool blank(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Text must be a number from start to end, apart from surrounding white space: "12.50 " gives
// 12.5, while "12abc" gives 0.
double number_of(const Json& v) {
  if (blank(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    const double parsed = std::strtod(begin, &end);
    if (end == begin) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    // Text such as "inf", "nan" or "1e999" parses to a value that is not finite; it counts as
    // zero, since one such value would spoil every sum it entered.
    if (*end != '\0' || !std::isfinite(parsed)) return 0;
    return parsed;
  }
  return 0;
}

// The result refers into the row or to a shared null, so the row must outlive it. An absent key, a
// stored null and a row that is no object all look the same to callers.
const Json& field(const Json& row, const std::string& key) {
  static const Json none;
  if (!row.is_object()) return none;
  auto it = row.find(key);
  return it == row.end() ? none : *it;
}

std::string text(const Json& row, const std::string& key) {
  const Json& v = field(row, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

double amount(const Json& row, const std::string& key) { return number_of(field(row, key)); }

// Answers whether the instrument is open, not whether it added to a total: an open one of another
// type returns true and changes nothing. Status must match exactly, while type is compared without
// regard to case. An instrument with no status counts as open.
bool add_open_instrument(const Json& instrument, OpenBalances& totals) {
  const Json& status = field(instrument, "status");
  if (status == "Settled" || status == "Cancelled") return false;
  const Json& type = field(instrument, "type");
  if (type.is_string()) {
    const std::string t = text::lower(type.get_ref<const std::string&>());
    if (t == "debt") totals.debts += amount(instrument, "outstanding_balance");
    if (t == "receivable") totals.receivables += amount(instrument, "outstanding_balance");
  }
  return true;
}

// A blank minimum, including the number 0, falls back to 5. A product with no minimum is therefore
// low at a stock of 5 but not at 6.
double safe_min_stock(const Json& product) {
  const Json& v = field(product, "min_stock_level");
  if (blank(v)) return 5.0;
  return number_of(v);
}

bool at_or_below_minimum(const Json& product) { return amount(product, "stock") <= safe_min_stock(product); }

// Ties go to the even digit: 0.125 at two decimals is scaled to 12.5, rounded to 12 and returned
// as 0.12. nearbyint follows the thread's current rounding mode, so that is set for the call and
// then put back for other code.
double round_half_even(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(value * scale) / scale;
  std::fesetround(mode);
  return rounded;
}

// A previous value of zero gives 0.0 in place of a division by zero, even when the current value
// is not zero. From 120 to 150 gives 25.0.
double pct_change(double curr, double prev) {
  if (prev == 0) return 0.0;
  return round_half_even((curr - prev) / prev * 100.0, 1);
}

StockFigures stock_figures(const Json& products) {
  StockFigures f;
  for (const Json& p : products) {
    const double stock = amount(p, "stock");
    f.units += stock;
    f.cost_value += stock * amount(p, "cost_price");
    f.retail_value += stock * amount(p, "selling_price");
  }
  return f;
}

long long low_count(const Json& products) {
  return std::count_if(products.begin(), products.end(),
                       [](const Json& p) { return at_or_below_minimum(p); });
}

// Gross profit starts as the sales total, and the second pass takes the items' cost off it: a sale
// of 100 with two units costing 30 each leaves 40. Items are matched by their own branch_uuid, not
// through their sale. Rows of a branch not in the list are skipped, so the figures may add up to
// less than the store's total.
std::vector<BranchFigure> branch_figures(const Json& branches, const Json& sales, const Json& items) {
  std::vector<BranchFigure> out;
  // Holds positions in `out`, not pointers, because the vector may move its elements as it grows.
  std::unordered_map<std::string, std::size_t> index;
  for (const Json& b : branches) {
    const std::string uuid = text(b, "uuid");
    if (index.count(uuid)) continue;
    index.emplace(uuid, out.size());
    out.push_back({b, 0, 0, 0});
  }
  for (const Json& s : sales) {
    auto it = index.find(text(s, "branch_uuid"));
    if (it == index.end()) continue;
    BranchFigure& f = out[it->second];
    const double total = amount(s, "total");
    f.revenue += total;
    f.gross_profit += total;
    ++f.count;
  }
  for (const Json& i : items) {
    auto it = index.find(text(i, "branch_uuid"));
    if (it == index.end()) continue;
    out[it->second].gross_profit -= amount(i, "unit_cost_price") * amount(i, "quantity");
  }
  return out;
}

Json to_json(const std::vector<BranchFigure>& figures) {
  Json out = Json::array();
  for (const BranchFigure& f : figures)
    out.push_back(
        {{"branch", f.branch}, {"revenue", f.revenue}, {"gross_profit", f.gross_profit}, {"count", f.count}});
  return out;
}

// The pointer leads into daily_data, so it holds only while that list is unchanged; null means the
// day has no bucket.
const DayBucket* SalesStats::day(const std::string& key) const {
  for (const DayBucket& d : daily_data)
    if (d.day == key) return &d;
  return nullptr;
}

// Items are first grouped by sale, as pointers into sale_items, then the sales are walked once to
// fill the totals, days and products together. An item whose sale is not among `sales` counts
// nowhere.
SalesStats compute_portal_sales_stats(const Json& sales, const Json& sale_items) {
  std::unordered_map<std::string, std::vector<const Json*>> items_by_sale;
  for (const Json& item : sale_items) {
    const std::string sale = text(item, "sale_uuid");
    if (!sale.empty()) items_by_sale[sale].push_back(&item);
  }
  SalesStats st;
  std::unordered_map<std::string, std::size_t> day_index, product_index;
  std::vector<ProductEntry> products;
  for (const Json& sale : sales) {
    const double total = amount(sale, "total");
    const std::string date = text(sale, "sale_date");
    // The first ten characters of a stored sale date are its day, so "2024-05-01T09:30:00" goes
    // under "2024-05-01". A sale without a date goes under an empty key and still counts in the
    // totals.
    const std::string key = date.substr(0, std::min<std::size_t>(10, date.size()));
    st.total_revenue += total;
    // The index is offered the position the next bucket would take; only if the day is new is that
    // bucket then added. Days stay in the order first met and are not sorted.
    auto [d, fresh] = day_index.try_emplace(key, st.daily_data.size());
    if (fresh) st.daily_data.push_back({key, 0, 0, 0});
    DayBucket& bucket = st.daily_data[d->second];
    bucket.revenue += total;
    ++bucket.tx;
    double sale_cogs = 0;
    const std::string uuid = text(sale, "uuid");
    if (auto found = items_by_sale.find(uuid); !uuid.empty() && found != items_by_sale.end()) {
      for (const Json* item : found->second) {
        const double qty = amount(*item, "quantity");
        const double item_cogs = qty * amount(*item, "unit_cost_price");
        sale_cogs += item_cogs;
        st.total_cogs += item_cogs;
        st.total_items_sold += qty;
        // The discount is a percentage of the line: 3 units at 200 with a discount of 10 add 60.
        st.total_discounts += amount(*item, "unit_price") * qty * amount(*item, "discount") / 100.0;
        std::string product = text(*item, "product_uuid");
        // Items without a product share one entry, so their revenue still competes for a place in
        // the top list.
        if (product.empty()) product = "unknown";
        auto [p, added] = product_index.try_emplace(product, products.size());
        if (added) {
          std::string name = text(*item, "product_name");
          products.push_back({product, name.empty() ? "Unknown" : name});
        }
        // Taken only after the possible push_back, which may move the entries and would leave an
        // earlier reference dangling.
        ProductEntry& entry = products[p->second];
        entry.revenue += amount(*item, "line_total");
        entry.cogs += item_cogs;
        entry.qty += qty;
      }
    }
    // Only the sale's own items are charged against it, so a sale with no items counts its whole
    // total as profit.
    bucket.profit += total - sale_cogs;
  }
  st.total_tx = static_cast<long long>(sales.size());
  st.gross_profit = st.total_revenue - st.total_cogs;
  // With no sales the averages are 0, and with no revenue the margin is 0, so no division by zero
  // reaches the pages. Revenue 200 and cost 150 give a profit of 50 and a margin of 25.
  st.avg_sale = st.total_tx ? st.total_revenue / st.total_tx : 0.0;
  st.profit_margin = st.total_revenue != 0 ? st.gross_profit / st.total_revenue * 100.0 : 0.0;
  st.avg_items_per_sale = st.total_tx ? st.total_items_sold / st.total_tx : 0.0;
  for (ProductEntry& e : products) {
    e.profit = e.revenue - e.cogs;
    e.profit_margin = e.revenue != 0 ? e.profit / e.revenue * 100.0 : 0.0;
  }
  // The sort is stable, so products of equal revenue stay in the order first met. The cut to 20
  // must follow it, or the best sellers could be dropped.
  std::stable_sort(products.begin(), products.end(),
                   [](const ProductEntry& a, const ProductEntry& b) { return a.revenue > b.revenue; });
  if (products.size() > 20) products.resize(20);
  st.top_products = std::move(products);
  return st;
}

Json to_json(const ProductEntry& e) {
  return {{"product_uuid", e.product_uuid},
          {"name", e.name},
          {"revenue", e.revenue},
          {"cogs", e.cogs},
          {"qty", e.qty},
          {"profit", e.profit},
          {"profit_margin", e.profit_margin}};
}

// Values go out unrounded; rounding is left to whoever shows them.
Json to_json(const SalesStats& st) {
  Json top = Json::array(), daily = Json::array();
  for (const ProductEntry& e : st.top_products) top.push_back(to_json(e));
  for (const DayBucket& d : st.daily_data)
    daily.push_back({{"date", d.day}, {"revenue", d.revenue}, {"profit", d.profit}, {"tx", d.tx}});
  return {{"total_revenue", st.total_revenue},
          {"total_cogs", st.total_cogs},
          {"gross_profit", st.gross_profit},
          {"profit_margin", st.profit_margin},
          {"total_tx", st.total_tx},
          {"avg_sale", st.avg_sale},
          {"total_items_sold", st.total_items_sold},
          {"total_discounts", st.total_discounts},
          {"avg_items_per_sale", st.avg_items_per_sale},
          {"top_products", top},
          {"daily_data", daily}};
}

namespace {

// A summary lacking the list, or holding something else there, gives an empty list, so the loops
// below need no check of their own.
const Json& list_of(const Json& summary, const char* key) {
  static const Json none = Json::array();
  const Json& v = field(summary, key);
  return v.is_array() ? v : none;
}

double ratio(double part, double whole) { return whole != 0 ? part / whole : 0.0; }

}  // namespace

// Only the base sums are read from the summary; profit, margins and averages are derived here.
// Days and products keep the order and number in which the cloud sent them, with no sort or cut as
// in compute_portal_sales_stats.
SalesStats sales_stats_of_summary(const Json& summary) {
  SalesStats st;
  st.total_revenue = amount(summary, "revenue");
  st.total_cogs = amount(summary, "cogs");
  st.total_tx = static_cast<long long>(amount(summary, "tx"));
  st.total_items_sold = amount(summary, "items_sold");
  st.total_discounts = amount(summary, "discounts");
  st.gross_profit = st.total_revenue - st.total_cogs;
  st.avg_sale = st.total_tx ? st.total_revenue / st.total_tx : 0.0;
  st.profit_margin = ratio(st.gross_profit, st.total_revenue) * 100.0;
  st.avg_items_per_sale = st.total_tx ? st.total_items_sold / st.total_tx : 0.0;
  for (const Json& d : list_of(summary, "days"))
    st.daily_data.push_back({text(d, "day"), amount(d, "revenue"), amount(d, "revenue") - amount(d, "cogs"),
                             static_cast<long long>(amount(d, "tx"))});
  for (const Json& p : list_of(summary, "products")) {
    ProductEntry e{text(p, "product_uuid"), text(p, "name"), amount(p, "revenue"), amount(p, "cogs"),
                   amount(p, "qty")};
    if (e.name.empty()) e.name = "Unknown";
    e.profit = e.revenue - e.cogs;
    e.profit_margin = ratio(e.profit, e.revenue) * 100.0;
    st.top_products.push_back(std::move(e));
  }
  return st;
}

// The result follows `branches`: one without sums keeps zeros, and sums for a branch not listed
// are dropped. Where a uuid repeats, the first is kept on both sides. A branch's cost is read from
// "cost", while days and products use "cogs".
std::vector<BranchFigure> branch_figures_of_summary(const Json& branches, const Json& summary) {
  std::unordered_map<std::string, const Json*> sums;
  for (const Json& b : list_of(summary, "branches")) sums.emplace(text(b, "branch_uuid"), &b);
  std::vector<BranchFigure> out;
  std::unordered_map<std::string, bool> seen;
  for (const Json& b : branches) {
    const std::string uuid = text(b, "uuid");
    if (!seen.emplace(uuid, true).second) continue;
    BranchFigure f{b, 0, 0, 0};
    if (auto it = sums.find(uuid); it != sums.end()) {
      f.revenue = amount(*it->second, "revenue");
      f.gross_profit = f.revenue - amount(*it->second, "cost");
      f.count = static_cast<long long>(amount(*it->second, "count"));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kov::services::portal::figures
