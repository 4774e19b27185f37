// The store's suppliers: names unique, deleted only when no product is linked to them.
#pragma once

#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/catalogue/store_scope.h"
#include "services/outcome.h"

namespace kov::services::catalogue {

struct SupplierForm {
  std::string supplier_uuid;  // empty: a new supplier
  std::optional<std::string> name, contact_name, email, phone, address, notes;
};
// Adds or updates a supplier; the result is what the page says of it. Not found: the supplier named
// is not in the store.
Outcome<std::string> save_supplier(orm::Session& session, const Store& store, const SupplierForm& form);

// Marks the supplier deleted under the write lock, refused while a product is linked to it. Not found:
// the supplier is not in the store.
Outcome<std::string> delete_supplier(orm::Session& session, const Store& store, const std::string& uuid);

}  // namespace kov::services::catalogue
