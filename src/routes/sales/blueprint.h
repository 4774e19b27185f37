// The `sales` blueprint: the sales history with its totals, charts and CSV export, editing, returning
// and deleting recorded sales with their stock and money effects, receipt reprints, one sale's
// financial effect, the summaries and the catalogue feed of the edit dialog.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::sales {

// The blueprint `sales`, prefix /sales, with its route table and the access rule of each route.
web::Blueprint bp();

}  // namespace kov::routes::sales
