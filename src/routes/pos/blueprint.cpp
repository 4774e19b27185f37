#include "routes/pos/blueprint.h"

#include <exception>
#include <memory>

#include "platform/web/app.h"
#include "routes/common/named_records.h"
#include "routes/pos/handlers.h"
#include "services/sales/payouts.h"
#include "services/sales/shifts.h"
#include "sync/pos_lock.h"

namespace kov::routes::pos {
namespace {

constexpr const char* WRITE_GATE_KEY = "_pos_write_cm";

// The carts live in the browser session and nowhere else: a change of one is kept only if the session
// is, and is answered as failed when it is not.
web::Handler session_only(Response (*handler)(Request&)) {
  return [handler](Request& req) {
    req.mark_session_only();
    return handler(req);
  };
}

// The till's script is answered in JSON, a page's form with a flash on the selling page.
web::Handler refused_to_till(std::string message) {
  return [message = std::move(message)](Request& req) {
    if (scripted(req)) return web::jsonify(refusal(message));
    return flash_to_pos(req, message, "danger");
  };
}

}  // namespace

web::Blueprint bp() {
  namespace kinds = common::kinds;
  using common::json_answer;
  using web::Place;
  web::Blueprint b("pos", "/pos");
  b.route("/", {"GET"}, pos_page, "pos_page");
  b.route("/products", {"GET"}, product_list, "product_list");
  b.answers_json("product_list");
  b.route("/add_to_cart", {"POST"}, session_only(add_to_cart), "add_to_cart");
  b.names("add_to_cart", Place::form, "product_uuid", kinds::product, refused_to_till("Product not found."));
  // "default" (the product's base unit) is no record: the route refuses any other unit that is not one
  // of the product's own, another store's included, as "Invalid sales unit selected."
  b.names("add_to_cart", Place::form, "unit_selection", kinds::bulk_price);
  b.route("/new_cart", {"POST"}, session_only(new_cart), "new_cart");
  b.route("/rename_cart", {"POST"}, session_only(rename_cart), "rename_cart");
  b.names("rename_cart", Place::form, "cart_uuid", kinds::cart);
  b.answers_json("rename_cart");
  b.route("/switch_cart/<string:cart_uuid>", {"POST"}, session_only(switch_cart), "switch_cart");
  b.names("switch_cart", Place::path, "cart_uuid", kinds::cart);
  b.route("/close_cart/<string:cart_uuid>", {"POST"}, session_only(close_cart), "close_cart");
  b.names("close_cart", Place::path, "cart_uuid", kinds::cart);
  b.route("/update_cart_item", {"POST"}, session_only(update_cart_item), "update_cart_item");
  b.names("update_cart_item", Place::form, "index", kinds::cart_line);
  b.answers_json("update_cart_item");
  b.route("/remove_from_cart/<index>", {"POST"}, session_only(remove_from_cart), "remove_from_cart");
  b.names("remove_from_cart", Place::path, "index", kinds::cart_line);
  b.route("/get_cart_data", {"GET"}, get_cart_data, "get_cart_data");
  b.answers_json("get_cart_data");
  b.route("/checkout", {"POST"}, checkout, "checkout");
  b.names("checkout", Place::form, "customer_uuid", kinds::customer,
          json_answer(404, refusal("Customer not found.")));
  b.names("checkout", Place::form, "cart_id", kinds::cart);
  b.answers_json("checkout");
  b.route("/print_receipt/<string:sale_uuid>", {"GET"}, print_receipt, "print_receipt");
  b.names("print_receipt", Place::path, "sale_uuid", kinds::sale,
          common::flash_answer("Sale not found.", "pos.pos_page"));
  b.route("/shift/status", {"GET"}, shift_status, "shift_status");
  b.answers_json("shift_status");
  b.route("/shift/open", {"POST"}, open_shift, "open_shift");
  b.answers_json("open_shift");
  b.route("/shift/summary", {"GET"}, shift_summary, "shift_summary");
  b.names("shift_summary", Place::query, "uuid", kinds::shift,
          json_answer(200, refusal(services::sales::SHIFT_NOT_FOUND)));
  b.answers_json("shift_summary");
  b.route("/shift/close", {"POST"}, close_shift, "close_shift");
  b.answers_json("close_shift");
  b.route("/shift/payout", {"POST"}, record_payout, "record_payout");
  b.names("record_payout", Place::json, "category_uuid", kinds::expense_category,
          json_answer(200, refusal(services::sales::PAYOUT_CATEGORY_GONE)));
  b.answers_json("record_payout");

  // Every mutating request of the till holds the write gate from before its handler until it has been
  // answered, so that a sync cycle never competes with a checkout for the database.
  b.before_request([](Request& req) -> std::optional<Response> {
    const std::string& m = req.method();
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      auto gate = std::make_shared<sync::pos_writing>();
      gate->enter();
      req.g().set(WRITE_GATE_KEY, gate);
    }
    return std::nullopt;
  });
  b.teardown_request([](Request& req, std::exception_ptr error) {
    if (auto* gate = req.g().get_if<std::shared_ptr<sync::pos_writing>>(WRITE_GATE_KEY)) (*gate)->exit(error);
  });
  b.on_register([](web::App& app) {
    app.before_request([](Request& req) -> std::optional<Response> {
      initialize_carts(req.session());
      return std::nullopt;
    });
  });
  return b;
}

}  // namespace kov::routes::pos
