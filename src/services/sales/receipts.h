// What a sale's receipt prints: the stored sale with its cashier and shift, its lines as people read
// them, its customer and the shop that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/session.h"

namespace kov::services::sales {

struct ReceiptRecords {
  nlohmann::json sale;                  // the sale's record, with "shift" when it has one
  std::shared_ptr<models::User> seller;  // the cashier who made it; nullptr when gone
  // Its live items, each with its "product" and the slip's texts: "quantity_text" ("2", "1.5"),
  // "unit_text" (a bulk unit's name, null for the base unit), "discount_text" (null for none).
  nlohmann::json items;
  nlohmann::json customer;  // the customer's record or null
  nlohmann::json settings;  // the shop's settings, headed with the shop and branch of the sale
  double total = 0;
};

ReceiptRecords receipt_records(orm::Session& session, const models::Sale& sale);

// The sale `uuid` within `store` (rows without a store stay visible); nullptr when there is none.
std::shared_ptr<models::Sale> sale_in_store(orm::Session& session, const std::optional<std::string>& store,
                                            const std::string& uuid);

}  // namespace kov::services::sales
