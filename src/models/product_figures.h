// A product's figures that are sums of other rows: its missing quantity (the remaining quantity of its
// unresolved missing-stock records). Each till works it out again after a pull for the products whose
// parts the pull brought; the cloud keeps its own copy the same way.
#pragma once

#include "models/derived.h"

namespace kov::models::product_figures {

// The products' missing quantity from their live unresolved missing-stock records, for the products the
// pull wrote and those of the missing-stock records it wrote. Copies only: nothing is stamped or queued.
void refresh_missing_quantities(orm::Session& session, const derived::PulledTables& pulled);

}  // namespace kov::models::product_figures
