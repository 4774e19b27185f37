// The `dashboard` blueprint: the sales dashboard every signed-in user sees, with the revenue, the
// number of sales, the growth against the window before and the best sellers of a day or a range.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::dashboard {

// The blueprint `dashboard`, prefix /dashboard, with its one page.
web::Blueprint bp();

}  // namespace kov::routes::dashboard
