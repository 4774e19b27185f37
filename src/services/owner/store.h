// The owner's store: its identity and branding, its devices, the activity log and the recovery of
// deleted products. Each acts for the signed-in owner of the session it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/logs.h"
#include "models/tenancy.h"
#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::owner {

// The store form. An empty field keeps what is stored; a colour or logo that is not one is left out.
struct StoreForm {
  std::string store_name;  // as posted: the business name takes it untrimmed
  std::string store_location, business_address, business_phone, receipt_footer;
  std::string navbar_color, primary_color, secondary_color, tertiary_color, logo_data;
};
struct StoreUpdate {
  bool refused_branding = false;  // a colour or the logo was not valid and was left out
};
// `has_store` is whether the till belongs to a store (STORE_UUID): its settings row is the store's,
// else the first live one.
Outcome<StoreUpdate> update_store(orm::Session& session, const models::User& owner, const StoreForm& form,
                                  bool has_store);

// The branding values the store form accepts: a colour "#RGB" or "#RRGGBB" (hexadecimal digits of
// either case), and a logo as a base64 data address of a PNG, JPEG, GIF or WebP image.
bool is_colour(std::string_view text);
bool is_logo_data(std::string_view text);

// A device of the owner's store leaves it (soft-deleted, without a store); never this till itself.
Outcome<std::shared_ptr<models::DeviceRegistry>> remove_device(orm::Session& session,
                                                               const models::User& owner,
                                                               const std::string& device_uuid,
                                                               const std::string& this_device);

// One page of the live event lines, newest first, whose message holds `search` (LIKE: its "%" and "_"
// keep their wildcard meaning).
struct LogPage {
  std::vector<std::shared_ptr<models::Log>> items;
  std::int64_t total = 0;
};
inline constexpr std::int64_t kLogsPerPage = 50;
LogPage log_page(orm::Session& session, const std::string& search, std::int64_t page);

// Products of this till's store (`till_store`, else the owner's) and local rows without a store.
struct ProductScope {
  std::string till_store;  // STORE_UUID, empty on a till without a store
  std::optional<std::string> owner_store;
};
std::vector<std::shared_ptr<models::Product>> deleted_products(orm::Session& session,
                                                               const ProductScope& scope);
// A deleted product of the scope comes back.
Outcome<Done> restore_product(orm::Session& session, const ProductScope& scope, const std::string& uuid);
// A product removed for good, with nothing kept or queued, when the next pull cannot bring it back.
Outcome<Done> hard_delete_product(orm::Session& session, const ProductScope& scope, const std::string& uuid);

}  // namespace kov::services::owner
