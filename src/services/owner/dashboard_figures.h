// The owner dashboard's figures: the sales of a window of days against the window before it, their
// changes and ratios, the best sellers and a day series, beside the store's overview and its users.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/owner/dashboard.h"

namespace kov::services::owner {

inline constexpr std::size_t TOP_PRODUCTS = 50;

struct DashboardFigures {
  StoreOverview overview;
  // The store's users by state (blocked, else active, else waiting for approval), each by username.
  std::vector<std::shared_ptr<models::User>> pending_users, active_users, blocked_users;
  // Under the page's names: the window's sums, each against the window before (a change in percent,
  // 0 when that window sold nothing), the averages and margins, and the stock figures.
  nlohmann::json figures;
  // The best sellers by revenue with their profit and margin, and one point a day of the window (days
  // without sales at zero); their members in the order the page's script reads them.
  nlohmann::ordered_json top_products, sales_series;
  std::shared_ptr<models::Settings> settings;  // the till's settings row
};

// The dashboard of the store `store_key` (null: as store_overview) over the days [start, end]. The
// window before has as many days and ends the day before `start`; a window whose end comes before its
// start holds no day, and the one before it holds none either.
DashboardFigures owner_dashboard(orm::Session& session, const orm::Value& store_key, orm::Date start,
                                 orm::Date end);

}  // namespace kov::services::owner
