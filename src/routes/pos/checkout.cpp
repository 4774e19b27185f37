// Checkout: the active cart sold, the answer the till's script shows and the receipt it opens.
#include "services/sales/checkout.h"

#include <exception>

#include "config/logging_config.h"
#include "database/disk.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "routes/common/actor.h"
#include "routes/common/refusal.h"
#include "routes/common/shop_clock.h"
#include "routes/pos/handlers.h"

namespace kov::routes::pos {

namespace sales = services::sales;

Response checkout(Request& req) {
  if (!user_of(req)) web::abort(401);
  sales::CheckoutInput input;
  input.payment_mode = form_value(req, "payment_mode").value_or("");
  input.sale_date = form_value(req, "sale_date");
  input.customer_uuid = form_value(req, "customer_uuid").value_or("");
  input.amount_paid = form_value(req, "amount_paid");
  const std::string give_change = form_value(req, "give_change").value_or("");
  input.give_change = give_change == "1" || give_change == "true" || give_change == "on";
  // The lines as held, even of a cart already sold: the checkout then answers that sale again.
  input.lines = stored_active_lines(req);
  input.cart_id = active_cart_id(req);
  // A checkout that went through while its answer never reached the page has started a new cart: the
  // page sends the sold cart's identity again, and is answered that sale, not refused an empty cart.
  if (auto sent = form_value(req, "cart_id"); sent && !sent->empty() && *sent != input.cart_id) {
    const Json last = req.session().get(LAST_TENDER_KEY);
    if (last.is_object() && last.value("cart_id", "") == *sent) input.cart_id = *sent;
  }
  input.shop_offset = common::shop_offset(req);
  // An empty cart whose session could not be saved last time may have lost its lines to the disk: the
  // cashier is told that, not that the cart is empty.
  if (!input.lines.is_array() || input.lines.empty()) {
    if (const std::exception_ptr lost = req.app().last_session_save_failure(req))
      if (auto sentence = database::disk_sentence_for(lost, database::SALE_NOT_RECORDED))
        return web::jsonify({{"success", false}, {"message", *sentence}}, 500);
  }
  auto sold = sales::checkout(db(req), common::actor_of(req), input);
  if (!sold) return web::jsonify(refusal(sold.refusal().message), common::http_status(sold.refusal().kind));

  // The sale is stored (now, or by an earlier checkout of this cart): whatever fails from here on is
  // logged, and the cashier is still told the sale went through. The cart is sold under its identity
  // in the database, so even if the emptied cart below cannot be saved, it is not sold again.
  const sales::CheckoutReceipt& r = sold.value();
  auto log = config::get_logger("app");
  Json answer = {{"success", true},
                 {"message", "Sale completed successfully."},
                 {"sale_uuid", r.sale_uuid},
                 {"items", r.items},
                 {"customer_name", r.customer_name ? Json(*r.customer_name) : Json(nullptr)},
                 {"tendered", r.tendered},
                 {"change", r.change},
                 {"kept_as_store_credit", r.kept_as_store_credit}};
  try {
    req.session().set(LAST_TENDER_KEY, {{"sale_uuid", r.sale_uuid},
                                        {"cart_id", input.cart_id},
                                        {"tendered", r.tendered},
                                        {"change", r.change},
                                        {"kept_as_store_credit", r.kept_as_store_credit}});
  } catch (const std::exception& e) {
    log->error("Error noting the tender of sale {}: {}", r.sale_uuid, e.what());
  }
  try {
    start_new_active_cart(req);
  } catch (const std::exception& e) {
    log->error("Error emptying the cart after sale {}: {}", r.sale_uuid, e.what());
  }
  try {
    answer["receipt_url"] =
        req.host_url() + req.app().url_for("pos.print_receipt", {{"sale_uuid", r.sale_uuid}});
  } catch (const std::exception& e) {
    log->error("Error building the receipt address of sale {}: {}", r.sale_uuid, e.what());
    answer["receipt_url"] = "/pos/print_receipt/" + r.sale_uuid;
  }
  return web::jsonify(answer);
}

}  // namespace kov::routes::pos
