/*
 * Builds the JSON values that the portal's dashboard, sales, inventory and customer pages show,
 * from rows and sums the caller has already read. The dashboard and sales views turn summary sums
 * into sales statistics through the figures helpers, then add their own keys to a shared base of
 * period figures. The inventory and customer views work on the rows themselves, sorting, filtering
 * and counting in memory. No state is kept between calls, and rows that get changed are taken by
 * value, so the caller's copies stay as they were.
 */
#include "services/portal/views.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "services/portal/cloud.h"
#include "services/portal/figures.h"
#include "services/portal/rows.h"

namespace kov::services::portal {

namespace fig = figures;
using text::lower;

// dump() throws on a string that is not valid UTF-8, so bad text in a row surfaces here as an
// exception.
std::string chart_data(const Json& value) { return crypto::base64_encode(value.dump()); }

Json top_ten(const fig::SalesStats& st) {
  // Starts as an array so that a period without products gives [] and not null.
  Json out = Json::array();
  // Takes the products in the order the statistics hold them and does no ranking of its own; fewer
  // than ten give a shorter list.
  for (std::size_t i = 0; i < st.top_products.size() && i < 10; ++i)
    out.push_back(fig::to_json(st.top_products[i]));
  return out;
}

namespace {

// The figures of a period both the dashboard and the sales page show.
Json period_figures(const fig::SalesStats& st) {
  return {{"total_revenue", st.total_revenue}, {"total_tx", st.total_tx},
          {"avg_sale", st.avg_sale},           {"total_cogs", st.total_cogs},
          {"gross_profit", st.gross_profit},   {"profit_margin", st.profit_margin}};
}

}  // namespace

Json dashboard_view(const Period& period, DashboardReads in) {
  const fig::SalesStats now = fig::sales_stats_of_summary(in.now_sums);
  const fig::SalesStats prev = fig::sales_stats_of_summary(in.before_sums);
  const double cost_value = fig::amount(in.stock, "cost_value");
  // A failed read leaves a value without "low", for which contains() answers false, so the page
  // still gets an array to walk.
  const Json low = in.stock.contains("low") && in.stock["low"].is_array() ? in.stock["low"] : Json::array();

  // The keys must go before the loop below copies rows into active_devices, or they would reach
  // the page through that second list.
  for (Json& d : in.devices) d.erase("device_key");
  Json active_devices = Json::array();
  for (const Json& d : in.devices)
    if (flag_true(d.value("is_active", Json(nullptr))) &&
        models::state_in<models::Activation>(d, "activation_status") != models::Activation::portal)
      active_devices.push_back(d);
  Json pending = Json::array();
  // Both flags have to read as false: an account that is blocked is not one waiting for approval,
  // and an owner is left out whatever the flags say.
  for (const Json& u : in.users)
    if (flag_false(u.value("active", Json(nullptr))) && flag_false(u.value("blocked", Json(nullptr))) &&
        models::state_in<models::Role>(u, "role") != models::Role::owner)
      pending.push_back(u);

  Json series = Json::array();
  // Both ends are included, so a period from the 1st to the 7th gives seven points; a start after
  // the end gives none.
  for (dw::Date d = period.start; std::chrono::sys_days(d) <= std::chrono::sys_days(period.end);
       d = dw::add_days(d, 1)) {
    // A day without a bucket comes back as a null pointer and is charted as zero, which keeps the
    // series free of gaps.
    const fig::DayBucket* b = now.day(day_text(d));
    series.push_back(
        {{"date", day_text(d)}, {"revenue", b ? b->revenue : 0.0}, {"profit", b ? b->profit : 0.0}});
  }
  const fig::SalesStats& st = now;
  const Json top = top_ten(st);
  Json values = period_figures(st);
  // update() replaces keys of the same name, so a key added here must not repeat one from
  // period_figures unless it is meant to win. Turnover divides the period's revenue by the stock's
  // cost value: 1500 over 600 gives 2.5, and a cost value of zero gives 0 instead of a division by
  // zero.
  values.update(Json{
      {"branches", in.branches},
      {"branch_sales", fig::to_json(fig::branch_figures_of_summary(in.branches, in.now_sums))},
      {"devices", in.devices},
      {"active_devices", active_devices},
      {"pending_users", pending},
      {"low_stock", low},
      {"low_stock_count", static_cast<long long>(fig::amount(in.stock, "low_count"))},
      {"recent_logs", in.logs},
      {"window_start", day_text(period.start)},
      {"window_end", day_text(period.end)},
      {"sales_change", fig::pct_change(st.total_revenue, prev.total_revenue)},
      {"profit_change", fig::pct_change(st.gross_profit, prev.gross_profit)},
      {"trans_change", fig::pct_change(static_cast<double>(st.total_tx), static_cast<double>(prev.total_tx))},
      {"total_items_sold", st.total_items_sold},
      {"total_discounts", st.total_discounts},
      {"avg_items_per_sale", st.avg_items_per_sale},
      {"total_skus", static_cast<long long>(fig::amount(in.stock, "skus"))},
      {"total_units_in_store", fig::amount(in.stock, "units")},
      {"total_cost_value", cost_value},
      {"total_retail_value", fig::amount(in.stock, "retail_value")},
      {"inventory_turnover", cost_value != 0 ? fig::round_half_even(st.total_revenue / cost_value, 2) : 0.0},
      {"outstanding_debts", fig::amount(in.open, "debts")},
      {"outstanding_receivables", fig::amount(in.open, "receivables")},
      {"top_products", top},
      {"daily_series", series},
      {"top_products_json", chart_data(top)},
      {"sales_data_json", chart_data(series)}});
  return values;
}

Json sales_view(const Json& sums, Json recent, const Json& branches) {
  const fig::SalesStats st = fig::sales_stats_of_summary(sums);
  std::unordered_map<std::string, std::string> branch_names;
  // The type is tested first because value() with a text default throws when the stored name is
  // null or another non-string; such a branch shows the dash.
  for (const Json& b : branches)
    branch_names[text_of_field(b, "uuid")] =
        b.value("name", Json("—")).is_string() ? b.value("name", "—") : "—";
  for (Json& s : recent) {
    auto it = branch_names.find(text_of_field(s, "branch_uuid"));
    s["branch_name"] = it == branch_names.end() ? "—" : it->second;
  }
  const Json top = top_ten(st);

  Json payment = Json::array();
  // On a const value operator[] requires the key to exist, hence contains() before it. Without
  // payments the page gets an empty list.
  if (sums.contains("payments") && sums["payments"].is_array())
    for (const Json& p : sums["payments"])
      payment.push_back({{"mode", text_of_field(p, "mode")}, {"total", fig::amount(p, "total")}});
  // Sorted in a copy, as the statistics are const. Only days that have a bucket are charted,
  // unlike the dashboard's series, which fills the others with zeros.
  std::vector<fig::DayBucket> days = st.daily_data;
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.day < b.day; });
  // Three parallel arrays: position i in each is the same day, so they must be filled together.
  Json labels = Json::array(), amounts = Json::array(), profits = Json::array();
  for (const auto& d : days) {
    labels.push_back(d.day);
    amounts.push_back(d.revenue);
    profits.push_back(d.profit);
  }
  Json values = period_figures(st);
  values.update(
      Json{{"branches", branches},
           {"total_discounts", st.total_discounts},
           {"payment_totals", payment},
           {"branch_revenue", fig::to_json(fig::branch_figures_of_summary(branches, sums))},
           {"daily_labels", labels},
           {"daily_amounts", amounts},
           {"daily_profit_values", profits},
           {"chart_json", chart_data({{"labels", labels}, {"revenue", amounts}, {"profit", profits}})},
           {"top_products", top},
           {"recent_sales", recent}});
  return values;
}

Json inventory_view(Json products, const Json& categories, const std::string& q, const std::string& category,
                    const std::string& status) {
  std::unordered_map<std::string, std::string> category_names;
  for (const Json& c : categories) category_names[text_of_field(c, "uuid")] = text_of_field(c, "name");
  // The totals have to be taken before the loop below, which moves listed rows out of products and
  // leaves empty values behind.
  const fig::StockFigures stock = fig::stock_figures(products);
  const std::size_t total_skus = products.size();
  const std::string needle = lower(q);
  // The listed rows in name order (letter case aside), each name lower-cased once.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(products.size());
  // Sorting pairs of name and index avoids moving whole rows about; the index leads back to the
  // row in products.
  for (std::size_t i = 0; i < products.size(); ++i)
    order.emplace_back(lower(text_ref(products[i], "name")), i);
  // Products with equal names keep the order they came in.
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
    // With stock 3 and the low flag set, a product is listed under "low" but not under "out" or
    // "ok". At stock 0 or below it leaves "low" and falls under "out". Any other status text
    // filters nothing.
    if (status == "out" && st > 0) continue;
    if (status == "low" && !(low && st > 0)) continue;
    if (status == "ok" && low) continue;
    auto it = category_names.find(text_ref(p, "category_uuid"));
    p["category_name"] = it == category_names.end() ? "Uncategorized" : it->second;
    const double cost = fig::amount(p, "cost_price"), price = fig::amount(p, "selling_price");
    p["cost_value"] = st * cost;
    p["retail_value"] = st * price;
    // Margin is a share of the selling price, not of the cost: cost 60 and price 80 give 25. A
    // price of zero gives 0.
    p["margin_pct"] = price != 0 ? (price - cost) / price * 100.0 : 0.0;
    p["is_low"] = low;
    // The move comes last, once p is no longer needed; each index occurs once in order, so no
    // emptied row is visited again.
    shown.push_back(std::move(p));
  }
  // Counts low products among the listed rows only, while the inv_ totals cover the whole store.
  // This and the size below are read before shown is moved into the result.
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
  // Customers who spent the same keep their incoming order. The sort also decides the order of the
  // segments, as the biggest spender's segment is met first.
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
    // segments.size() is the position the new entry is about to take, so the push must follow at
    // once for a fresh name. The first segment gets 0 and the next new one 1; for a known name the
    // stored position stands.
    auto [at, fresh] = segment_at.try_emplace(name, segments.size());
    if (fresh) segments.push_back({{"segment", name}, {"count", 0}});
    segments[at->second]["count"] = segments[at->second]["count"].get<long long>() + 1;
    const bool found = needle.empty() || lower(text_of_field(c, "name")).find(needle) != std::string::npos ||
                       lower(text_of_field(c, "phone")).find(needle) != std::string::npos;
    // The limit stops the listing but not the loop, because the sums and segment counts above must
    // still take in the remaining customers.
    if (found && (segment.empty() || text_of_field(c, "rfm_segment") == segment) && listed.size() < 100)
      listed.push_back(c);
  }
  // The mean divides all revenue by the customers with at least one purchase: 900 from 3 such
  // customers out of 5 gives 300, and 0 when there are none.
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
