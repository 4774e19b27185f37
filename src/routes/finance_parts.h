// The three groups of rules of the `finance` blueprint, each kept in its own source file so that the
// dashboard, the registers and the statements can grow apart. `finance::bp()` adds them in this order.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::finance {

// The dashboard, the cash drawers, their settlement and the dashboard's JSON data.
void add_dashboard_rules(web::Blueprint& bp);
// Receivables and debts, expense categories, expenses, assets and owners' equity.
void add_record_rules(web::Blueprint& bp);
// The profit and loss statement, the shrinkage analysis and the balance sheet.
void add_report_rules(web::Blueprint& bp);

}  // namespace kov::routes::finance
