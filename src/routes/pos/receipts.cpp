// The receipt of a sale: printed right after checkout, or again from the sales pages.
#include "services/sales/receipts.h"

#include "decorators/signed_in_user.h"
#include "platform/web/app.h"
#include "routes/common/actor.h"
#include "routes/pos/handlers.h"
#include "services/sales/carts.h"

namespace kov::routes::pos {

namespace sales = services::sales;

Json receipt_values(Request& req, const models::Sale& sale) {
  auto user = user_of(req);
  sales::ReceiptRecords r = sales::receipt_records(db(req), sale);
  if (r.seller) r.sale["user"] = decorators::user_template_json(*r.seller);
  // "Printed" reads the clock the sale's date is written in, so the two agree: the shop's wall clock,
  // without a zone.
  const tz::LocalTime now = shop_clock_now(req);
  return {{"sale", std::move(r.sale)},
          {"items", std::move(r.items)},
          {"customer", std::move(r.customer)},
          {"total", r.total},
          {"settings", std::move(r.settings)},
          {"current_user", user ? decorators::user_template_json(*user) : Json(nullptr)},
          {"is_reprint", false},
          {"now", tz::format_iso(now, std::nullopt)}};
}

Response print_receipt(Request& req) {
  orm::Session& session = db(req);
  const std::string uuid = req.view_args().value("sale_uuid", "");
  auto sale = sales::sale_in_store(session, sales::selling_store(session, common::actor_of(req)), uuid);
  if (!sale) return flash_to_pos(req, "Sale not found.", "danger");
  Json values = receipt_values(req, *sale);
  const bool reprint = req.header("Referer").find("sales") != std::string::npos;
  values["is_reprint"] = reprint;
  // The receipt printed at checkout shows what was handed over and what went back; a reprint shows
  // what the sale kept.
  const Json tender = req.session().get(LAST_TENDER_KEY);
  if (!reprint && tender.is_object() && tender.value("sale_uuid", "") == sale->uuid)
    values["tender"] = tender;
  return web::render("pos/receipt.html", values);
}

}  // namespace kov::routes::pos
