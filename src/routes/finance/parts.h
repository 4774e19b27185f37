// The three groups of rules of the `finance` blueprint, each kept in its own source file so that the
// dashboard, the registers and the statements can grow apart. `finance::bp()` adds them in this order.
#pragma once

#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "platform/web/routing.h"
#include "services/finance/dashboard.h"

namespace kov::routes::finance {

// The dashboard, the cash drawers, their settlement and the dashboard's JSON data.
void add_dashboard_rules(web::Blueprint& bp);
// A page for owners and admins: signed in first, then of that rank and not blocked.
web::Handler admin_page(web::Handler handler);
// The signed-in user's store and the shop's clock, whose days the figures of a page are limited to.
services::finance::dashboard::Scope scope_of(web::Request& req);

// Receivables and debts, expense categories, expenses, assets and owners' equity.
void add_record_rules(web::Blueprint& bp);
// The profit and loss statement, the shrinkage analysis and the balance sheet.
void add_report_rules(web::Blueprint& bp);

}  // namespace kov::routes::finance
