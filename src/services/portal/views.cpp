#include "services/portal/views.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "services/portal/cloud.h"
#include "services/portal/figures.h"

namespace kov::services::portal {

namespace fig = figures;
using text::lower;

Json inventory_view(Json products, const Json& categories, const std::string& q, const std::string& category,
                    const std::string& status) {
  std::unordered_map<std::string, std::string> category_names;
  for (const Json& c : categories) category_names[text_of_field(c, "uuid")] = text_of_field(c, "name");
  const fig::StockFigures stock = fig::stock_figures(products);
  const std::size_t total_skus = products.size();
  const std::string needle = lower(q);
  // The listed rows in name order (letter case aside), each name lower-cased once.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(products.size());
  for (std::size_t i = 0; i < products.size(); ++i)
    order.emplace_back(lower(text_ref(products[i], "name")), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json shown = Json::array();
  for (const auto& [name, i] : order) {
    Json& p = products[i];
    if (!needle.empty() && name.find(needle) == std::string::npos &&
        lower(text_ref(p, "barcode")).find(needle) == std::string::npos)
      continue;
    if (!category.empty() && text_ref(p, "category_uuid") != category) continue;
    const double st = fig::amount(p, "stock");
    const bool low = fig::at_or_below_minimum(p);
    if (status == "out" && st > 0) continue;
    if (status == "low" && !(low && st > 0)) continue;
    if (status == "ok" && low) continue;
    auto it = category_names.find(text_ref(p, "category_uuid"));
    p["category_name"] = it == category_names.end() ? "Uncategorized" : it->second;
    const double cost = fig::amount(p, "cost_price"), price = fig::amount(p, "selling_price");
    p["cost_value"] = st * cost;
    p["retail_value"] = st * price;
    p["margin_pct"] = price != 0 ? (price - cost) / price * 100.0 : 0.0;
    p["is_low"] = low;
    shown.push_back(std::move(p));
  }
  const long long low_count = fig::low_count(shown);
  const std::size_t shown_count = shown.size();
  return Json{{"products", std::move(shown)},
              {"categories", categories},
              {"q", q},
              {"category_filter", category},
              {"status_filter", status},
              {"inv_total_skus", total_skus},
              {"inv_total_units", stock.units},
              {"inv_cost_value", stock.cost_value},
              {"inv_retail_value", stock.retail_value},
              {"low_count", low_count},
              {"shown_count", shown_count}};
}

Json customers_view(const Json& rows, const std::string& search, const std::string& segment) {
  std::vector<Json> sorted(rows.begin(), rows.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return fig::amount(a, "total_spent") > fig::amount(b, "total_spent");
  });
  const std::string needle = lower(search);
  Json listed = Json::array(), segments = Json::array();
  std::unordered_map<std::string, std::size_t> segment_at;
  long long active = 0;
  double revenue = 0, credit = 0;
  for (const Json& c : sorted) {
    if (fig::amount(c, "purchase_count") >= 1) ++active;
    revenue += fig::amount(c, "total_spent");
    credit += fig::amount(c, "current_credit_balance");
    std::string name = text_of_field(c, "rfm_segment");
    if (name.empty()) name = "Unknown";
    auto [at, fresh] = segment_at.try_emplace(name, segments.size());
    if (fresh) segments.push_back({{"segment", name}, {"count", 0}});
    segments[at->second]["count"] = segments[at->second]["count"].get<long long>() + 1;
    const bool found = needle.empty() || lower(text_of_field(c, "name")).find(needle) != std::string::npos ||
                       lower(text_of_field(c, "phone")).find(needle) != std::string::npos;
    if (found && (segment.empty() || text_of_field(c, "rfm_segment") == segment) && listed.size() < 100)
      listed.push_back(c);
  }
  return Json{{"customers", listed},
              {"total_customers", sorted.size()},
              {"active_customers", active},
              {"total_revenue_cust", revenue},
              {"avg_customer_value", active ? revenue / active : 0.0},
              {"total_credit_balance", credit},
              {"segment_counts", segments},
              {"search", search},
              {"segment_filter", segment}};
}

}  // namespace kov::services::portal
