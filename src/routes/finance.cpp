/*
 * Assembles the finance blueprint, prefix /finance, from its dashboard, record and report rules.
 */
#include "routes/finance.h"

#include "routes/finance_parts.h"

namespace kov::routes::finance {

web::Blueprint bp() {
  web::Blueprint b("finance", "/finance");
  add_dashboard_rules(b);
  add_record_rules(b);
  add_report_rules(b);
  return b;
}

}  // namespace kov::routes::finance
