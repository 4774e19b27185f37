// The reads of the sales history: the list of sales over a window with its totals, its charts by day
// and by product, its CSV export, the choices of its filters and edit dialog, the summaries, and the
// catalogue the edit dialog sells from.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "services/day_window.h"
#include "services/outcome.h"
#include "services/sales/stats.h"

namespace kov::services::sales {

using ListJson = nlohmann::json;

// The sales a user may see, as the access rule gives them: a condition over `sale` with its parameters,
// and the same as parts (nothing at all; the store, null for rows without one; the one seller for users
// other than owners and admins).
struct Visible {
  std::string sql;
  orm::Params params;
  bool none = false;
  orm::Value store;
  std::optional<std::string> user;
};

// The list's choice of dates: the texts as the page shows them, the window (none when a date is empty:
// every date) with its days, and whether a date did not parse, so that the default period (the last
// seven days to today) stands in for it.
struct ListFilter {
  std::string start_date, end_date;
  std::optional<day_window::Window> window;
  std::optional<day_window::Date> first, last;
  bool invalid_date = false;
};

// The filter of the dates asked for; a date not asked for is the default period's.
ListFilter list_filter(day_window::Date today, const std::optional<std::string>& start_date,
                       const std::optional<std::string>& end_date);

struct ListQuery {
  Visible visible;
  ListFilter filter;
  std::optional<std::string> only_user;  // the one seller an owner or admin asks for
};

// The export file of the listed sales, newest first, handed to `write` in pieces as it is read, so that
// neither the rows nor the file are ever held whole.
void export_csv(orm::Session& session, const ListQuery& query,
                const std::function<void(const std::string&)>& write);

// Per day of sale, in day order ("unknown", the sales without a date, last): the number of sales, their
// totals and the profit of their live lines.
ListJson day_series(orm::Session& session, const ListQuery& query);
// Per product sold in live lines, by revenue, highest first (equal revenues by product key).
ListJson product_series(orm::Session& session, const ListQuery& query);

// The listed sales as the page shows them, newest first, with the figures the page totals them by.
struct SalesPage {
  sales::stats::StatsInput input;
  std::vector<ListJson> rows;
  double total_sales = 0, total_payments = 0, total_items = 0;
};
SalesPage sales_page(orm::Session& session, const ListQuery& query);

// What the store's live, active products are worth at cost (0 when it cannot be read).
double stock_value(orm::Session& session, const orm::Value& store);
// The store's live users (`uuid`, `name`, `username`) and customers (`uuid`, `name`) by name, and its
// live products as the edit dialog offers them, with their active bulk units.
ListJson store_users(orm::Session& session, const orm::Value& store);
ListJson store_customers(orm::Session& session, const orm::Value& store);
ListJson product_choices(orm::Session& session, const orm::Value& store);

// The visible sales' amounts over the dates asked for (by default the last 30 days to today): count,
// totals, average and collection rate. Refuses a date that does not parse.
Outcome<ListJson> sales_summary(orm::Session& session, const Visible& visible, day_window::Date today,
                                const std::optional<std::string>& start_date,
                                const std::optional<std::string>& end_date);

// The visible sales' money over the days asked for (every day without both dates): totals, outstanding
// and overpaid amounts, and how many are followed by a receivable. Refuses a date that does not parse.
Outcome<ListJson> financial_summary(orm::Session& session, const Visible& visible,
                                    const std::string& start_date, const std::string& end_date);

// The store's active products with their active bulk prices and its customers with their balances, as
// the edit dialog sells from. Refuses when either cannot be read: an empty catalogue would look like a
// shop with nothing to sell.
Outcome<ListJson> edit_catalogue(orm::Session& session, const orm::Value& store);

}  // namespace kov::services::sales
