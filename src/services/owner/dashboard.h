// What the owner's home page reads of the store besides its sales: the store, its devices and users,
// the stock figures, the products running low and the newest event lines.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "models/catalogue.h"
#include "models/logs.h"
#include "models/tenancy.h"
#include "platform/orm/session.h"

namespace kov::services::owner {

inline constexpr double LOW_STOCK_LEVEL = 5;
inline constexpr int RECENT_LOGS = 20;

struct StoreOverview {
  std::shared_ptr<models::Store> store;                          // none for an owner without a live store
  std::vector<std::shared_ptr<models::DeviceRegistry>> devices;  // recently seen first
  std::vector<std::shared_ptr<models::User>> users;              // by username
  // Over every live product of the store (and local ones without a store), active or not.
  std::int64_t total_skus = 0;
  double total_items = 0, total_cost = 0, total_estimated_sales = 0;
  std::vector<std::shared_ptr<models::Product>> low_stock;  // at or below LOW_STOCK_LEVEL, lowest first
  std::vector<std::shared_ptr<models::Log>> recent_logs;    // newest first
};

// The overview of the store `store_key` (null: an owner without a store sees no store, devices or
// users, and only the rows without a store).
StoreOverview store_overview(orm::Session& session, const orm::Value& store_key);

}  // namespace kov::services::owner
