// The portal's inventory and customer pages from the store's rows as the cloud answers them: which
// rows the filters list, in which order, and the figures over them.
#pragma once

#include <string>

#include "services/supabase_client.h"

namespace kov::services::portal {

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
