// The till's selling page and the product list its script loads.
#include "migrations/catalogue_version.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/web/app.h"
#include "routes/common/kept_list.h"
#include "routes/pos/handlers.h"
#include "services/sales/carts.h"
#include "services/sales/payouts.h"
#include "services/sales/till_products.h"

namespace kov::routes::pos {

namespace sales = services::sales;

namespace {

std::string store_of(Request& req) {
  auto user = user_of(req);
  return user && user->store_uuid ? *user->store_uuid : "";
}

}  // namespace

Response pos_page(Request& req) {
  orm::Session& session = db(req);
  // The products are not part of the page: its script loads them from the product list, which a
  // browser holding the current catalogue revalidates for nothing. Building ten thousand records here
  // as well cost most of the page's time and nothing read them.
  Json cart_items = Json::array();
  double total = 0.0;
  for (const sales::PricedLine& p : sales::priced_lines(session, active_lines(req))) {
    total += p.line_total;
    cart_items.push_back({{"index", p.index},
                          {"product", models::record_json(*p.product)},
                          {"quantity", p.quantity},
                          {"discount", p.discount},
                          {"unit_price", p.unit_price},
                          {"discounted_price", p.discounted},
                          {"line_total", p.line_total},
                          {"unit_name", p.unit_name}});
  }
  const std::optional<Json> prompt = req.session().pop("login_shift_prompt");
  Json categories = Json::array();
  for (const auto& c : sales::payout_categories(session, store_of(req)))
    categories.push_back(models::record_json(*c));
  Json values = Json::object();
  values["cart_items"] = std::move(cart_items);
  values["total"] = total;
  values["expense_categories"] = std::move(categories);
  values["all_carts"] = carts_of(req);
  values["prompt_shift"] = prompt && prompt->is_boolean() ? *prompt : Json(false);
  values["active_cart_uuid"] = active_cart_name(req);
  values["active_cart_id"] = active_cart_id_if_any(req);
  values["money_tolerance"] = models::SALE_MONEY_TOLERANCE;
  values["money_decimals"] = models::MONEY_DECIMALS;
  return web::render("pos/pos.html", std::move(values));
}

// The till page's product list for its script, apart from the page so that a till reloading the page
// after every sale does not take the whole catalogue with each load: each sellable product with its
// active bulk units, tagged with the catalogue's version (kept by the database as the rows change), so
// that a browser holding the current list is answered "not modified" without building it. Tag and list
// are read in one transaction, the tag first: a change in between makes the list newer than its tag,
// which costs one more full answer, never a stale list kept.
Response product_list(Request& req) {
  orm::Session& session = db(req);
  const std::string store = store_of(req);
  std::optional<std::string> etag;
  if (const auto version = migrations::catalogue_version(session))
    etag = "\"c" + *version + "-" + crypto::sha256_hex(store).substr(0, 12) + "\"";
  return common::kept_list(req, std::move(etag), [&] { return sales::sellable_products_text(session, store); });
}

}  // namespace kov::routes::pos
