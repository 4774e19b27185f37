// The inventory reports' figures on one screen: stock value, stock levels, categories and expiry, and
// the shrinkage figures of the missing-stock records. Live rows of a store and legacy rows without
// one (every live row when the store is none): soft-deleted products count nowhere, so the report and
// the missing-stock register agree on every figure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::stock {

// The report's values by name: stock_value, total_products, low_stock, category_counts,
// zero_stock_count, expiring_soon (within 30 days of `now`'s day), pending_missing_count,
// pending_missing_quantity, pending_missing_value, writeoff_value, lost_value, health_score,
// missing_rate, missing_by_category, missing_trends, top_missing_products, branch_missing and
// source_breakdown.
nlohmann::json inventory_report(orm::Session& session, const std::optional<std::string>& store_uuid,
                                orm::Timestamp now);

}  // namespace kov::services::stock
