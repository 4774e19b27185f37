// A product's bulk units (a sack, a box): each a quantity of the base unit at a price of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "platform/orm/orm.h"
#include "services/catalogue/store_scope.h"
#include "services/outcome.h"

namespace kov::services::catalogue {

// Live bulk units of the product, active or not.
std::vector<std::shared_ptr<models::BulkPrice>> live_bulk_prices(orm::Session& session,
                                                                 const std::string& product_uuid);

struct BulkPriceForm {
  std::string bulk_price_uuid;  // empty: a new unit
  std::optional<std::string> unit_name, quantity_per_unit, selling_price, cost_price;
};
// Adds a unit to the product or updates one of its own; the result is what the page says. Not found:
// the product is not in the store, or the unit is not the product's. Invalid, with nothing stored: no
// unit name, or a selling or cost price missing, empty or not a finite number. A quantity per unit
// that is missing, not a number or zero is stored as 0. A failure of the write propagates after a
// rollback.
Outcome<std::string> save_bulk_price(orm::Session& session, const Store& store,
                                     const std::string& product_uuid, const BulkPriceForm& form);

struct BulkPriceChange {
  std::string product_uuid;
  std::string message;
};
// Flips the unit's active flag from the value read, under the write lock.
Outcome<BulkPriceChange> toggle_bulk_price(orm::Session& session, const Store& store,
                                           const std::string& uuid);
// Deletes the unit softly, so the cloud and the other tills hear of it. Not found also for a unit
// already deleted.
Outcome<BulkPriceChange> delete_bulk_price(orm::Session& session, const Store& store,
                                           const std::string& uuid);

}  // namespace kov::services::catalogue
