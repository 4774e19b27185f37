// The till's customer search: live customers of the scope scored by how the query meets their uuid,
// name and phone, best first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/outcome.h"

namespace kov::services::customers {

// The ten best matches of `query` (blanks around it ignored, case ignored): 100 for the whole uuid,
// 50 for a name or phone that starts with the query and 25 for one that holds it further in; equal
// scores keep the database's order. Refused when the query is blank (`invalid`) or nothing matches
// (`not_found`).
Outcome<std::vector<std::shared_ptr<models::Customer>>> search_customers(
    orm::Session& session, const std::string& query, const std::optional<std::string>& store);

}  // namespace kov::services::customers
