/*
 * Handles the stock adjustment and restock forms, holds the helpers the stock pages share, and
 * registers the URL rules of all those pages. A form post first raises the write gate in the
 * before-request hook, then the handler looks up the product, parses the number and calls the
 * stock service. The outcome, a refusal or a failure is flashed, and the reply is a redirect in
 * each case. The gate is kept in the request's own storage, where the teardown hook finds it and
 * lowers it.
 */
#include "routes/inventory/stock.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/rule_text.h"
#include "models/sync_record.h"
#include "platform/logging/logging.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/routing.h"
#include "routes/common/shown_text.h"
#include "routes/inventory/named.h"
#include "routes/inventory/stock_pages.h"
#include "services/stock/adjust.h"
#include "services/stock/missing.h"
#include "services/stock/movements.h"
#include "sync/pos_lock.h"

namespace kov::routes::inventory {

// ---- What the stock pages share --------------------------------------------------------------------

namespace stock_pages {

using models::Product;
using models::StockMovement;
using web::Request;
using web::Response;

orm::Session& db(Request& req) { return decorators::request_session(req); }

std::shared_ptr<models::User> user_of(Request& req) { return decorators::current_user_record(req); }

// Gives none both when nobody is signed in and when the user has no store.
std::optional<std::string> user_store(Request& req) {
  auto user = user_of(req);
  return user ? user->store_uuid : std::nullopt;
}

// Builds the actor from the user's own record and the configured device. Without a signed-in user
// only the device can be set, and the other fields keep their defaults.
services::Actor own_branch_actor(Request& req) {
  services::Actor actor;
  auto user = user_of(req);
  if (user) {
    actor.user_uuid = user->uuid;
    actor.store_uuid = user->store_uuid;
    // An empty branch text counts as no branch, so the actor never carries an empty identifier;
    // the device below follows the same rule.
    if (user->branch_uuid && !user->branch_uuid->empty()) actor.branch_uuid = user->branch_uuid;
  }
  const std::string device = req.app().settings().get_string("DEVICE_UUID");
  if (!device.empty()) actor.device_uuid = device;
  return actor;
}

// Returns a product that is never null: abort does not come back, which the dereference below
// relies on. A product of another store gets the same 404 and text as a missing one, so the reply
// does not tell the two apart.
std::shared_ptr<Product> find_product(Request& req, const std::string& uuid) {
  auto product = db(req).get<Product>(orm::Value(uuid));
  auto user = user_of(req);
  if (!product) web::abort(404, "Product not found.");
  if (product->store_uuid && user && user->store_uuid && *product->store_uuid != *user->store_uuid)
    web::abort(404, "Product not found.");
  return product;
}

// Adds the stock's value at cost to the record's fields: a stock of 12 at a cost of 2.5 gives 30.
// A product without a cost price is valued at 0.
Json product_json(const Product& product) {
  Json row = models::record_json(product);
  row["stock_value"] = product.stock * product.cost_price.value_or(0.0);
  return row;
}

// Overwrites the three quantities so that a missing one appears as 0 in the row.
Json movement_json(const StockMovement& movement) {
  Json row = models::record_json(movement);
  row["quantity"] = movement.quantity.value_or(0.0);
  row["previous_stock"] = movement.previous_stock.value_or(0.0);
  row["current_stock"] = movement.current_stock.value_or(0.0);
  return row;
}

std::string url(Request& req, const std::string& endpoint, const Json& values) {
  return req.app().url_for(endpoint, values);
}

Response to_movements(Request& req, const std::string& product_uuid) {
  return web::redirect(url(req, "inventory.view_stock_movements", {{"product_uuid", product_uuid}}));
}

// The fallback stands in only when the form has no such field. A field sent blank keeps its blank
// text, so parse_float reports it as required instead of reading the fallback "0".
std::string form_value(Request& req, const std::string& name, const std::string& fallback) {
  return req.form().get(name).value_or(fallback);
}

}  // namespace stock_pages

namespace {

using namespace stock_pages;
using models::MissingStock;
using web::Request;
using web::Response;

// Shared by the two gate hooks: the value stored under it before the request must be found under
// the same key at teardown.
constexpr const char* kWriteGateKey = "_pos_write_cm";

// ---- Adjustment ------------------------------------------------------------------------------------

Response adjust_stock(Request& req) {
  // The lookup stays outside the try block so that its 404 is not caught by the handlers below and
  // turned into a flashed message.
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  if (req.method() != "POST") {
    return web::render("inventory/adjust_stock.html",
                       {{"product", product_json(*product)},
                        {"shrinkage_categories", services::stock::shrinkage_categories_json()},
                        {"current_stock", product->stock}});
  }
  // Sends the user to the adjustment form again after a refusal or an error, by redirect, so
  // reloading the page does not repeat the post.
  const auto back = [&] {
    return web::redirect(url(req, "inventory.adjust_stock", {{"product_uuid", uuid}}));
  };
  try {
    services::stock::Adjustment input;
    input.product_uuid = uuid;
    input.change = parse_float(form_value(req, "adjustment", "0"), "Adjustment");
    input.reason = text::trimmed(form_value(req, "reason"));
    // Only the exact text "correction" selects a correction; a missing field or any other value is
    // treated as missing stock.
    input.correction = form_value(req, "stock_deduction_type", "missing") == "correction";
    input.shrinkage_category =
        form_value(req, "shrinkage_category", MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT);
    const auto outcome = services::stock::adjust_stock(db(req), common::actor_of(req), input);
    // A refusal is an ordinary answer of the service, not an exception, so its message is flashed
    // as a warning and nothing is logged.
    if (!outcome) {
      web::flash(req, outcome.refusal().message, "warning");
      return back();
    }
    const services::stock::StockChange& result = outcome->change;
    const std::string& unit = outcome->unit;
    // Tested before the correction flag, so a result with a missing quantity is reported as
    // missing inventory whatever was asked for. With a missing quantity of 2 and no unit, the
    // message says "2 unit(s)".
    if (result.missing_quantity > 0) {
      web::flash(req,
                 "Stock adjusted by " + general(result.applied_change) + ". " +
                     general(result.missing_quantity) + " " + (unit.empty() ? "unit(s)" : unit) +
                     " recorded as missing inventory.",
                 "warning");
    } else if (outcome->correction) {
      web::flash(req,
                 "Stock corrected by " + general(result.applied_change, true) +
                     ". No missing inventory record was created. New stock level: " +
                     general(result.new_stock) + " " + unit + ".",
                 "success");
    } else {
      web::flash(req,
                 "Stock adjusted by " + general(result.applied_change, true) +
                     ". New stock level: " + general(result.new_stock) + " " + unit + ".",
                 "success");
    }
    return to_movements(req, uuid);
  } catch (const std::invalid_argument& e) {
    web::flash(req,
               std::string("Invalid adjustment value: ") + common::shown_text(e, "the adjustment could not be read."),
               "danger");
    return back();
  } catch (const std::exception& e) {
    // This handler must follow the one for std::invalid_argument, which derives from
    // std::exception and would otherwise never be reached. Unreadable input is therefore not
    // logged, while other failures are.
    models::rules::app_log()->error("Error adjusting stock {}: {}", uuid, e.what());
    web::flash(req,
               std::string("Error adjusting stock: ") +
                   common::shown_text(e, "the stock could not be adjusted; nothing was changed."),
               "danger");
    return back();
  }
}

Response adjust_stock_all(Request& req) {
  auto products = services::stock::store_products(db(req), user_store(req), true);
  return web::render("inventory/adjust_stock_all.html", {{"products", json_list(products, product_json)}});
}

// ---- Restock ---------------------------------------------------------------------------------------

Response back_or_products(Request& req) {
  // Prefers the page the form was posted from. If there is no usable referrer it goes to the
  // product list, and to a fixed path when that endpoint's URL cannot be built.
  if (auto referrer = same_origin_referrer(req)) return web::redirect(*referrer);
  try {
    return web::redirect(url(req, "inventory.list_products"));
  } catch (const web::BuildError&) {
    return web::redirect("/inventory/");
  }
}

Response restock_product(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  // Called only for its 404; the service loads what it needs from the uuid.
  find_product(req, uuid);
  try {
    services::stock::Restock input;
    input.product_uuid = uuid;
    input.quantity = parse_float(form_value(req, "quantity", "0"), "Quantity");
    input.supplier_reference = text::trimmed(form_value(req, "supplier_reference"));
    const auto outcome = services::stock::restock_product(db(req), common::actor_of(req), input);
    if (!outcome) {
      web::flash(req, outcome.refusal().message, "warning");
      return back_or_products(req);
    }
    web::flash(req,
               "Restocked " + models::rules::shortest(outcome->quantity) + " units of " +
                   outcome->product_name + ". New stock: " + models::rules::shortest(outcome->new_stock),
               "success");
  } catch (const std::invalid_argument&) {
    // A fixed text covers both a blank quantity and one that is not a number. Like the success and
    // error cases, this falls through to the shared redirect at the end.
    web::flash(req, "Invalid quantity. Please enter a number.", "danger");
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error restocking product {}: {}", uuid, e.what());
    web::flash(req,
               std::string("Error restocking product: ") +
                   common::shown_text(e, "the product could not be restocked; nothing was changed."),
               "danger");
  }
  return back_or_products(req);
}

}  // namespace

// ---- Public helpers ------------------------------------------------------------------------------

bool json_falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Integers and fractions are both compared as double, so 0, 0.0 and -0.0 all count as no data.
  if (value.is_number()) return value.get<double>() == 0;
  // A JSON text's empty() is false whatever it holds: "" is read for its length.
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// Blank text and unreadable text raise different messages, both starting with the field's name. A
// zero or negative number passes, so limits on the value are left to the caller.
double parse_float(const std::string& text, const std::string& field) {
  if (text::trim(text).empty()) throw text::InputError(field + " is required.");
  if (auto value = text::parse_decimal(text)) return *value;
  throw text::InputError(field + " must be a number.");
}

std::optional<std::string> same_origin_referrer(Request& req) {
  const std::string referrer = req.header("Referer");
  if (referrer.empty()) return std::nullopt;
  const std::string origin = req.host_url();
  if (referrer.size() < origin.size() || referrer.compare(0, origin.size(), origin) != 0) return std::nullopt;
  std::string rest = referrer.substr(origin.size());
  if (rest.empty()) return std::string("/");
  // The rest must begin with a slash, because a prefix match alone would accept a longer port:
  // 8080 also begins 80801, which leaves "1/". A second slash or a backslash after the first is
  // refused since browsers read such a target as another host.
  if (rest[0] != '/' || (rest.size() > 1 && (rest[1] == '/' || rest[1] == '\\'))) return std::nullopt;
  const auto hash = rest.find('#');
  if (hash != std::string::npos) rest.erase(hash);
  return rest;
}

// The two hooks work as a pair: one enters the gate for methods that write, the other exits it.
void add_write_gate_hooks(web::Blueprint& bp) {
  bp.before_request([](Request& req) -> std::optional<Response> {
    const std::string& m = req.method();
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      sync::pos_writing gate;
      gate.enter();
      // Stored only after enter has returned, so if entering throws, teardown finds nothing and
      // does not exit a gate that was never entered.
      req.g().set(kWriteGateKey, gate);
    }
    return std::nullopt;
  });
  bp.teardown_request([](Request& req, std::exception_ptr error) {
    // Requests with other methods stored no gate, so the pointer is null and nothing happens. The
    // request's error is passed on to the gate's exit.
    if (auto* gate = req.g().get_if<sync::pos_writing>(kWriteGateKey)) gate->exit(error);
  });
}

void add_stock_routes(web::Blueprint& bp, StockOptions given) {
  // Defaults are filled in before the options become const, so handlers can call both functions
  // without checking whether they are set.
  if (!given.now) given.now = [] { return models::utcnow(); };
  if (!given.reconcile_interval) {
    given.reconcile_interval = []() -> std::optional<std::string> {
      const char* v = std::getenv("STOCK_RECONCILE_INTERVAL_MINUTES");
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  // The route's lambda outlives this call, so it holds the options through a shared pointer
  // instead of a reference to the parameter.
  const auto options = std::make_shared<const StockOptions>(std::move(given));
  using decorators::admin_required;
  using web::Place;
  namespace kinds = common::kinds;
  bp.route("/api/auto_reconcile", {"GET"},
           admin_required([options](Request& req) { return api_auto_reconcile(req, *options); }),
           "api_auto_reconcile");
  bp.answers_json("api_auto_reconcile");
  bp.route("/reconcile_all", {"POST"}, admin_required(reconcile_all_products), "reconcile_all_products");
  bp.answers_json("reconcile_all_products");
  bp.route("/stock-movements/<string:product_uuid>", {"GET"}, admin_required(view_stock_movements),
           "view_stock_movements");
  bp.names("view_stock_movements", Place::path, "product_uuid", kinds::product,
           missing_page("Product not found."));
  bp.route("/stock-movements/", {"GET"}, admin_required(view_all_stock_movements),
           "view_all_stock_movements");
  bp.route("/adjust-stock/<string:product_uuid>", {"GET", "POST"}, admin_required(adjust_stock),
           "adjust_stock");
  // The endpoint and argument names repeat those of the rule above. Renaming the placeholder means
  // changing this declaration and the key the handler reads from view_args too.
  bp.names("adjust_stock", Place::path, "product_uuid", kinds::product, missing_page("Product not found."));
  bp.route("/adjust-stock-all/", {"GET"}, admin_required(adjust_stock_all), "adjust_stock_all");
  bp.route("/restock/<string:product_uuid>", {"POST"}, admin_required(restock_product), "restock_product");
  bp.names("restock_product", Place::path, "product_uuid", kinds::product,
           missing_page("Product not found."));
  // Owners and admins only, like every other stock change of the blueprint.
  bp.route("/transfer-stock/<string:product_uuid>", {"GET", "POST"}, admin_required(transfer_stock),
           "transfer_stock");
  bp.names("transfer_stock", Place::path, "product_uuid", kinds::product, missing_page("Product not found."));
  // The destination must be a live branch of the store, not the user's own: the route refuses any
  // other on the transfer page again, with what was typed ("Invalid destination branch.").
  bp.names("transfer_stock", Place::form, "to_branch_uuid", kinds::branch);
  bp.route("/stock-report/", {"GET"}, admin_required(stock_report), "stock_report");
  bp.route("/stock-reconciliation/", {"GET"}, admin_required(stock_reconciliation), "stock_reconciliation");
  bp.route("/transfer/bulk", {"GET"}, admin_required(bulk_transfer_stock), "bulk_transfer_stock");
  bp.route("/api/product-search", {"GET"}, admin_required(api_product_search), "api_product_search");
  bp.answers_json("api_product_search");
  // Shares its path with the page registered above; the method decides which runs, and each has
  // its own endpoint name for url_for and the declarations below.
  bp.route("/transfer/bulk", {"POST"}, admin_required(process_bulk_transfer), "process_bulk_transfer");
  bp.names("process_bulk_transfer", Place::json, "to_branch_uuid", kinds::branch,
           json_refusal(400, "Invalid destination branch."));
  // A batch naming a product the store does not have moves nothing, rather than the rest of it.
  bp.names("process_bulk_transfer", Place::json, "transfers[].product_uuid", kinds::product,
           json_refusal(400, "Product not found."));
  bp.answers_json("process_bulk_transfer");
}

}  // namespace kov::routes::inventory
