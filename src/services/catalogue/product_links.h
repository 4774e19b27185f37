// Which products a category or a supplier holds: the lists the pages show, and linking one product to
// it or unlinking it.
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

enum class LinkOwner { category, supplier };

struct LinkChange {
  LinkOwner owner = LinkOwner::category;
  std::optional<std::string> owner_uuid, product_uuid;
  std::optional<std::string> action;  // "add" or "remove"
};
// Links the product to the owner, or unlinks it when it is linked to this very owner, under the write
// lock; the result is what the page says. Refusals: missing data or an unknown action (invalid), an
// owner or product not in the store (not found), a database failure (failed).
Outcome<std::string> change_product_link(orm::Session& session, const Store& store, const LinkChange& change);

struct LinkedProducts {
  std::string owner_name;
  std::vector<std::shared_ptr<models::Product>> linked;    // live products of the owner
  std::vector<std::shared_ptr<models::Product>> unlinked;  // live products with no owner of this kind
};
// Refused as not_found ("Failed to fetch products: Category not found.") when the owner is not in the
// store; as failed when the products could not be read.
Outcome<LinkedProducts> linked_products(orm::Session& session, const Store& store, LinkOwner owner,
                                        const std::string& owner_uuid);

}  // namespace kov::services::catalogue
