// The one customer-scoring settings row, found or made on demand, for the scoring pages and the
// scoring of all customers.
#pragma once

#include <memory>

#include "models/tenancy.h"

namespace kov::models {

// The live scoring row of the store STORE_UUID names, else the first live row by creation; when there
// is none, a row with every default is made and kept (models/settings_row.h: committed at once, or with
// the caller's write turn; made under the database's write lock, so two first calls make one row). A
// commit of its own also commits what the caller had pending. The insert is refused, as any tenant row,
// while the settings lack the store or device identifier.
std::shared_ptr<RFMSettings> get_rfm_settings(orm::Session& session);

}  // namespace kov::models
