#include "services/owner/dashboard_figures.h"

#include <cstdint>
#include <string>

#include "services/day_window.h"
#include "services/sales/totals.h"

namespace kov::services::owner {
namespace {

namespace totals = sales::totals;
using day_window::add_days;
using day_window::days_between;

double percent_change(double current, double previous) {
  return previous > 0 ? (current - previous) / previous * 100 : 0.0;
}
double ratio(double part, double whole, double scale = 1) { return whole > 0 ? part / whole * scale : 0.0; }

// The store's live sales of the half-open window [start, day after end), as the day totals hold them.
totals::Filter sales_between(const orm::Value& store, orm::Date start, orm::Date end) {
  totals::Filter f;
  f.store = store;
  f.first = start;
  f.after = add_days(end, 1);
  f.none = days_between(start, end) < 0;
  return f;
}

nlohmann::ordered_json best_sellers(orm::Session& session, const totals::Filter& window) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : totals::by_product(session, window, TOP_PRODUCTS)) {
    const double profit = p.revenue - p.cogs;
    out.push_back({{"product_uuid", p.product_uuid},
                   {"name", p.name.empty() ? "Unknown" : p.name},
                   {"sku", p.sku.empty() ? "N/A" : p.sku},
                   {"units_sold", p.units},
                   {"revenue", p.revenue},
                   {"cogs", p.cogs},
                   {"profit", profit},
                   {"margin", p.revenue > 0 ? profit / p.revenue * 100 : 0.0}});
  }
  return out;
}

nlohmann::ordered_json day_series(orm::Session& session, const totals::Filter& window, orm::Date start,
                                  orm::Date end) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const auto by_day = totals::by_day(session, window);
  for (orm::Date d = start; days_between(d, end) >= 0; d = add_days(d, 1)) {
    const std::string key = orm::format_date(d);
    const auto figures = by_day.find(key);
    const bool sold_that_day = figures != by_day.end();
    out.push_back({{"date", key},
                   {"amount", sold_that_day ? figures->second.total : 0.0},
                   {"profit", sold_that_day ? figures->second.gross_profit() : 0.0}});
  }
  return out;
}

}  // namespace

DashboardFigures owner_dashboard(orm::Session& session, const orm::Value& store_key, orm::Date start,
                                 orm::Date end) {
  DashboardFigures out;
  out.overview = store_overview(session, store_key);
  for (const auto& u : out.overview.users) {
    if (u->blocked)
      out.blocked_users.push_back(u);
    else if (u->active)
      out.active_users.push_back(u);
    else
      out.pending_users.push_back(u);
  }

  const int days = days_between(start, end) + 1;
  const totals::Filter window = sales_between(store_key, start, end);
  const totals::Figures current = totals::sum(session, window);
  const totals::Figures previous =
      totals::sum(session, sales_between(store_key, add_days(start, -days), add_days(start, -1)));
  const double amount = current.total;
  const std::int64_t count = current.sales;
  const StoreOverview& stock = out.overview;
  out.figures = {
      {"total_sales_amount", amount},
      {"total_sales_count", count},
      {"total_profit", current.gross_profit()},
      {"total_discounts", current.discounts},
      {"sales_change", percent_change(amount, previous.total)},
      {"trans_change", percent_change(static_cast<double>(count), static_cast<double>(previous.sales))},
      {"profit_change", percent_change(current.gross_profit(), previous.gross_profit())},
      {"discount_change", percent_change(current.discounts, previous.discounts)},
      {"average_sale", ratio(amount, static_cast<double>(count))},
      {"profit_margin", ratio(current.gross_profit(), amount, 100)},
      {"avg_discount_percent", ratio(current.discounts, amount, 100)},
      {"avg_items_per_sale", ratio(current.items, static_cast<double>(count))},
      {"total_skus", stock.total_skus},
      {"total_items_in_store", stock.total_items},
      {"total_cost_of_store", stock.total_cost},
      {"total_estimated_sales", stock.total_estimated_sales},
      {"inventory_turnover", ratio(amount, stock.total_cost)}};

  out.top_products = best_sellers(session, window);
  out.sales_series = day_series(session, window, start, end);
  out.settings = models::Settings::get_settings(session);
  return out;
}

}  // namespace kov::services::owner
