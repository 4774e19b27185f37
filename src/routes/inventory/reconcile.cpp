// The reconciliation requests of the stock pages: every product of the store at once, and the
// interval-gated automatic run.
#include "services/stock/reconcile.h"

#include "models/rule_text.h"
#include "platform/logging/logging.h"
#include "platform/web/response.h"
#include "routes/common/shown_text.h"
#include "routes/inventory/stock_pages.h"

namespace kov::routes::inventory::stock_pages {

using web::Request;
using web::Response;

// Answers with JSON for the signed-in user's store. The service reports the products looked at and
// the ones it fixed, and the matched count is the difference: 120 in total with 3 fixed gives 117
// matched. Any std::exception becomes a 500 whose body has an error key and no success key.
Response reconcile_all_products(Request& req) {
  try {
    const auto r = services::stock::reconcile_all_products(db(req), user_store(req));
    const int matched = r.total - r.fixed;
    return web::jsonify({{"success", true},
                         {"message", "Reconciliation complete: " + std::to_string(r.fixed) +
                                         " products fixed, " + std::to_string(matched) + " matched"},
                         {"total_products", r.total},
                         {"total_fixed", r.fixed},
                         {"details", r.details}});
  } catch (const std::exception& e) {
    // The log gets the exception's own text, while the reply passes it through shown_text with a
    // fallback sentence.
    models::rules::app_log()->error("Error reconciling products: {}", e.what());
    return web::jsonify({{"error", std::string("Reconciliation failed: ") +
                                       common::shown_text(e, "the stock could not be reconciled; nothing was changed.")}},
                        500);
  }
}

// Takes the interval and the clock from options on every request, so both can be replaced without
// touching this handler. The interval is handed over as text or none; nothing here parses it.
Response api_auto_reconcile(Request& req, const StockOptions& options) {
  try {
    const auto interval = options.reconcile_interval();
    const auto r = services::stock::auto_reconcile_stock(db(req), options.now(), interval);
    // The service can also report failure without throwing, and its text is then returned as it
    // is, with status 500.
    if (r.error) return web::jsonify({{"success", false}, {"error", *r.error}}, 500);
    return web::jsonify({{"success", true}, {"fixed", r.fixed}, {"total", r.total}, {"details", r.details}});
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error reconciling stock on its own: {}", e.what());
    return web::jsonify(
        {{"success", false},
         {"error", common::shown_text(e, "The stock could not be reconciled; nothing was changed.")}},
        500);
  }
}

}  // namespace kov::routes::inventory::stock_pages
