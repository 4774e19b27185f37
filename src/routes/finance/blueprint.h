// The `finance` blueprint: the finance dashboard and its data, the cash drawers, the receivables and
// debts, expenses, assets and owners' equity, and the financial statements. Owners and admins only,
// apart from two read-only instrument answers that any signed-in user may call.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::finance {

// The blueprint `finance`, prefix /finance, with its route table in registration order.
web::Blueprint bp();

}  // namespace kov::routes::finance
