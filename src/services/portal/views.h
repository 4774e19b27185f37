// The portal's data views from the store's rows and sums as the cloud answers them: the dashboard's
// figures against the period before, the sales page's breakdowns, which products and customers the filters
// list, in which order, and the figures over them.
#pragma once

#include <string>

#include "cloud_client/supabase_client.h"
#include "services/portal/cloud.h"
#include "services/portal/figures.h"

namespace kov::services::portal {

using Json = nlohmann::json;

// What the dashboard read of the cloud for its period (an empty value where a read failed).
struct DashboardReads {
  Json stock, now_sums, before_sums, branches, devices, users, open, logs;
};
// The dashboard's values: the period's sales figures and their change against the period before, the
// daily series of every day of the period, the top ten products, stock and open balances, the tills
// (without keys) and the active ones among them, and the staff waiting for approval.
Json dashboard_view(const Period& period, DashboardReads in);

// The sales page's values from the period's sums, its newest sales and the store's branches: the
// figures, the payment modes, each branch's takings, the daily series in day order, the top ten
// products and the newest sales, each naming its branch ("—" when none).
Json sales_view(const Json& sums, Json recent, const Json& branches);

// The ten first of the period's top products, in the pages' form.
Json top_ten(const figures::SalesStats& st);
// A chart's data as the page's script reads it: JSON in base64, so no text in it can end the script.
std::string chart_data(const Json& value);

// The inventory page's values: the products the search (name or barcode, letter case aside), the
// category and the stock status ("out", "low", "ok") list, in name order, each with its category's
// name ("Uncategorized" when none), stock values, margin and low flag; the store's stock totals over
// every product, and the counts of products, listed and low ones.
Json inventory_view(Json products, const Json& categories, const std::string& q, const std::string& category,
                    const std::string& status);

// The customer page's values: the first 100 customers the search (name or phone) and the segment
// list, biggest spenders first; the counts, revenue, mean value and credit over every customer, and
// each segment's count ("Unknown" for none) in the order first met.
Json customers_view(const Json& customers, const std::string& search, const std::string& segment);

}  // namespace kov::services::portal
