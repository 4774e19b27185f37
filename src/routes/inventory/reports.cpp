/*
 * Serves the inventory reports page to admins: the handler has the service build the figures for
 * the acting user's store at the current time and passes the result straight to the template.
 */
#include "routes/inventory/reports.h"

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/sync_record.h"
#include "platform/web/app.h"
#include "platform/web/response.h"
#include "routes/inventory/stock.h"
#include "services/stock/inventory_report.h"

namespace kov::routes::inventory {
namespace {

web::Response inventory_reports(web::Request& req) {
  // The clock is read on each request, so the report is dated by when the page is opened.
  return web::render("product/inventory_reports.html",
                     services::stock::inventory_report(decorators::request_session(req),
                                                       common::actor_of(req).store_uuid, models::utcnow()));
}

}  // namespace

void add_report_routes(web::Blueprint& bp) {
  bp.route("/reports", {"GET"}, decorators::admin_required(inventory_reports), "inventory_reports");
}

}  // namespace kov::routes::inventory
