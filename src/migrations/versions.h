// The product's schema history: every revision the migration tool can apply to a till's database.
#pragma once

#include "platform/migrate/revision.h"

namespace kov::migrations {

// Built once; each revision module adds itself in the history's order.
const migrate::History& schema_history();

}  // namespace kov::migrations
