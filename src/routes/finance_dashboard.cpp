/*
 * Adds no rule: the blueprint passed in is left as it was.
 */
#include "routes/finance_parts.h"

namespace kov::routes::finance {

void add_dashboard_rules(web::Blueprint&) {}

}  // namespace kov::routes::finance
