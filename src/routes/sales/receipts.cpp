// A recorded sale's receipt, reprinted, and its financial effect: its amounts and the receivable that
// follows it.
#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/pos/blueprint.h"
#include "routes/sales/handlers.h"

namespace kov::routes::sales {

using web::Json;

// A sale that find_sale does not return ends in a flashed message and a redirect to the sales
// list. Otherwise pos::receipt_values builds the page's values and the two flags are laid over
// them, so the template is the same "pos/receipt.html" with reprint switched on.
web::Response receipt(web::Request& req) {
  auto sale = find_sale(req);
  if (!sale) {
    web::flash(req, SALE_NOT_FOUND_SENTENCE, "danger");
    return web::redirect(req.app().url_for("sales.list_sales"));
  }
  Json values = pos::receipt_values(req, *sale);
  // Only the exact text "true" sets the flag: ?print=true gives true, while ?print=1, ?print=True
  // or no parameter gives false.
  values["is_print"] = req.args().get("print", "") == "true";
  values["is_reprint"] = true;
  return web::render("pos/receipt.html", values);
}

web::Response get_sale_financial_impact(web::Request& req) {
  orm::Session& session = db(req);
  auto sale = find_sale(req);
  if (!sale) return web::jsonify(error_json(SALE_NOT_FOUND), 404);
  auto receivable = sale->related_instrument(session);
  // Null amounts go out as 0.0, so an unset balance and a zero balance look alike to the caller.
  return web::jsonify({{"sale_uuid", sale->uuid},
                       {"sale_total", sale->total.value_or(0.0)},
                       {"amount_paid", sale->amount_paid.value_or(0.0)},
                       {"balance", sale->balance.value_or(0.0)},
                       {"customer_name", services::sales::sale_customer_name(session, *sale)},
                       {"has_financial_instrument", receivable != nullptr},
                       {"financial_instrument",
                        receivable ? Json::parse(models::to_dict(*receivable).dump()) : Json(nullptr)}});
}

}  // namespace kov::routes::sales
