// Deleting a recorded sale: its stock back on the shelf, its receivable and overpayment debt gone, the
// store credit it drew given back to the customer.
#pragma once

#include <string>

#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::sales {

// Deletes the sale of that key in the actor's store (the user's own store; none: the rows without
// one), as one transaction under the write lock; a sale deleted before is found and has nothing left
// to restore. Refuses an unknown sale (not_found, "Sale not found"), and, writing nothing, a deletion
// the database refuses (failed, "Failed to delete sale: ..."), such as the return of goods sold again
// since.
Outcome<Done> delete_sale(orm::Session& session, const Actor& actor, const std::string& sale_uuid);

}  // namespace kov::services::sales
