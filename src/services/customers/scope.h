// Which customers a user works with: the customers of the user's store and those of no store; a user
// without a store works with those of no store only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/orm.h"

namespace kov::services::customers {

// The user's store as the scope's parameter: null for a user without one, which no row's store equals.
orm::Value scope_value(const std::optional<std::string>& store);

// The SQL condition on `column` that keeps rows of the parameter `param`'s store and rows without one.
std::string scope_condition(const std::string& param, const std::string& column = "store_uuid");

// The customer `uuid` names, deleted or not, within the scope; nullptr when there is none (another
// store's customer is not there for this user).
std::shared_ptr<models::Customer> find_customer(orm::Session& session, const std::string& uuid,
                                                const std::optional<std::string>& store);

}  // namespace kov::services::customers
