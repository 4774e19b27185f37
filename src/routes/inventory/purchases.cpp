#include "routes/inventory/purchases.h"

#include <cmath>
#include <stdexcept>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "filters/filters.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "routes/common/actor.h"
#include "routes/common/refusal.h"
#include "routes/common/shown_text.h"
#include "routes/inventory/blueprint.h"
#include "routes/inventory/named.h"
#include "routes/inventory/stock.h"
#include "services/catalogue/names.h"
#include "services/purchases/purchases.h"

namespace kov::routes::inventory {
namespace {

namespace purchases = services::purchases;
using models::FinancialInstrument;
using models::Product;
using models::PurchaseExpense;
using models::record_json;
using web::Request;
using web::Response;

orm::Session& db(Request& req) { return decorators::request_session(req); }

purchases::Store store_of(Request& req) { return common::actor_of(req).store_uuid; }

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

Json supplier_list(Request& req) {
  Json out = Json::array();
  for (const auto& s : purchases::store_suppliers(db(req), store_of(req))) out.push_back(record_json(*s));
  return out;
}

// A purchase as the list shows it: the record with its reference and its supplier's name.
Json purchase_row(const PurchaseExpense& p, const std::string& supplier_name) {
  Json row = record_json(p);
  row["reference"] = purchases::reference_of(p.uuid);
  row["supplier_name"] = supplier_name;
  return row;
}

// A purchase as the detail and edit pages show it: the list's row with its live lines (with their
// products' names), debt and recording user.
Json purchase_json(orm::Session& session, const PurchaseExpense& p) {
  Json row = purchase_row(p, purchases::supplier_name(session, p.supplier_uuid));
  Json items = Json::array();
  for (const auto& item : purchases::live_lines(session, p.uuid)) {
    Json line = record_json(*item);
    auto product = session.get<Product>(orm::Value(item->product_uuid));
    line["product_name"] = product ? product->name.value_or("") : "";
    line["base_unit"] = product ? product->base_unit.value_or("Piece") : "Piece";
    items.push_back(line);
  }
  row["items"] = items;
  row["instrument"] = nullptr;
  if (p.financial_instrument_uuid && !p.financial_instrument_uuid->empty())
    if (auto debt = session.get<FinancialInstrument>(orm::Value(*p.financial_instrument_uuid)))
      row["instrument"] = record_json(*debt);
  row["user_name"] = nullptr;
  if (p.recorded_by_user_uuid)
    if (auto user = session.get<models::User>(orm::Value(*p.recorded_by_user_uuid)))
      row["user_name"] = user->username.value_or("");
  return row;
}

// ---- Reading the JSON of an order ----------------------------------------------------------------

// A JSON number or a text holding one, `field` naming it. Anything else (a text that is no finite
// number, null, a list, an object) is an invalid value (std::invalid_argument) that names the field.
double number_of(const Json& value, const std::string& field) {
  double out = 0.0;
  if (value.is_boolean())
    out = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number())
    out = value.get<double>();
  else if (value.is_string())
    out = parse_float(value.get<std::string>(), field);
  else
    throw text::InputError(field + " must be a number.");
  if (!std::isfinite(out)) throw text::InputError(field + " must be a number.");
  return out;
}

std::optional<double> number_at(const Json& object, const char* key, const std::string& field) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return number_of(*it, field);
}

// A text key: absent, null and "" give none; anything but a text is refused, naming the key.
std::optional<std::string> text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw text::InputError(std::string("'") + key + "' must be a text");
  return non_empty(it->get<std::string>());
}

std::optional<std::string> notes_of(const Json& body) {
  auto notes = text_at(body, "notes");
  if (!notes) return std::nullopt;
  return non_empty(std::string(text::trim(*notes)));
}

orm::Date date_of(const std::string& text) {
  auto d = parse_ymd(text);
  if (!d || text.size() != 10) throw text::InputError("Date must be a date written as YYYY-MM-DD.");
  return *d;
}

// The selling price a line sends: a number (or a text holding one); anything else sends none.
std::optional<double> selling_price_of(const Json& entry) {
  auto it = entry.find("selling_price");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  try {
    return number_of(*it, "Selling price");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The lines of an order in the order sent; a line that is not an object is a fault of the request.
std::vector<purchases::LineInput> lines_of(const Json& items) {
  std::vector<purchases::LineInput> lines;
  if (json_falsy(items)) return lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& entry = items[i];
    if (!entry.is_object())
      throw text::InputError("Item " + std::to_string(i + 1) + ": the line must be an object");
    purchases::LineInput line;
    line.product_uuid = text_at(entry, "product_uuid");
    const std::string item = "Item " + std::to_string(i + 1) + ": ";
    line.quantity = number_at(entry, "quantity", item + "quantity").value_or(0.0);
    line.unit_cost = number_at(entry, "unit_cost", item + "unit cost").value_or(0.0);
    line.quantity_per_unit = number_at(entry, "quantity_per_unit", item + "quantity per unit").value_or(1.0);
    line.unit_cost_per_base =
        number_at(entry, "unit_cost_per_base", item + "unit cost per base unit").value_or(0.0);
    line.unit_name = text_at(entry, "unit_name").value_or("Piece");
    line.item_uuid = text_at(entry, "item_uuid");
    line.selling_price = selling_price_of(entry);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The body of a receiving or edit form as JSON. A request without a body sends no data, as a `null`
// body does; a body that is not JSON, or not sent as JSON, is answered with the sentence of why
// (`refused`), never the web layer's page.
struct OrderBody {
  Json value;
  std::optional<std::string> refused;
};

OrderBody order_body(Request& req) {
  if (text::trim(req.body()).empty()) return {Json(nullptr), std::nullopt};
  if (!req.is_json()) return {Json(), "The order could not be read: it must be sent as JSON."};
  if (auto parsed = req.json_silent()) return {std::move(*parsed), std::nullopt};
  switch (req.json_failure()) {
    case kov::json::input::Failure::too_deep:
      return {Json(), "The order could not be read: it is nested too deeply."};
    case kov::json::input::Failure::number_overflow:
      return {Json(), "The order could not be read: a number in it is out of range."};
    default:
      return {Json(), "The order could not be read: it is not valid JSON."};
  }
}

// The order a receiving or edit form posts; none when the body holds no data.
std::optional<purchases::OrderInput> order_of(Request& req, const Json& body) {
  if (json_falsy(body)) return std::nullopt;
  if (!body.is_object()) throw text::InputError("the order must be a JSON object");
  purchases::OrderInput order;
  const auto date_text = text_at(body, "date");
  order.supplier_uuid = text_at(body, "supplier_uuid");
  order.amount_paid = number_at(body, "amount_paid", "Amount paid");
  order.notes = notes_of(body);
  const Json items = body.value("items", Json::array());
  if (!items.is_array() && !items.is_null()) throw text::InputError("'items' must be a list");
  if (date_text) order.date = date_of(*date_text);
  order.lines = lines_of(items);
  order.shop_offset = kov::filters::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET"));
  return order;
}

Response error_answer(int status, const std::string& error) {
  return web::jsonify({{"error", error}}, status);
}

Response refusal_answer(const services::Refusal& refusal) {
  return error_answer(common::http_status(refusal.kind), refusal.message);
}

// Answers a purchase request: a value that does not read (a number or a date) is refused with 400,
// any other failure is logged and answered with 500 and `not_done`, our sentence of what failed.
template <class F>
Response guarded(const std::string& log_prefix, const char* not_done, F&& answer) {
  try {
    return answer();
  } catch (const web::HTTPException&) {
    throw;
  } catch (const std::invalid_argument& e) {
    return error_answer(400, std::string("Invalid value: ") + common::shown_text(e, "the request could not be read."));
  } catch (const std::exception& e) {
    models::rules::app_log()->error("{}{}", log_prefix, e.what());
    return error_answer(500, std::string("An error occurred: ") + common::shown_text(e, not_done));
  }
}

Json order_answer(const purchases::OrderResult& r) {
  return {{"success", true},
          {"purchase_uuid", r.purchase_uuid},
          {"message", r.message},
          {"price_changes", r.price_changes}};
}

// ---- Receiving an order ----------------------------------------------------------------------------

Response purchase_form(Request& req, const Json& values) {
  Json v = values;
  v["active_page"] = "purchases";
  v["suppliers"] = supplier_list(req);
  return web::render("inventory/purchase_order_form.html", v);
}

Json product_choices(Request& req) {
  Json out = Json::array();
  for (const auto& p : purchases::purchasable_products(db(req), store_of(req)))
    out.push_back(record_json(*p));
  return out;
}

Response new_purchase(Request& req) {
  if (req.method() != "POST") return purchase_form(req, {{"products", product_choices(req)}});
  return guarded("Error creating purchase order: ", "the purchase order could not be saved; nothing was changed.",
                 [&]() -> Response {
    const OrderBody body = order_body(req);
    if (body.refused) return error_answer(400, *body.refused);
    const auto order = order_of(req, body.value);
    if (!order) return error_answer(400, "No data provided.");
    auto created = purchases::create_purchase(db(req), common::actor_of(req), *order);
    if (!created) return refusal_answer(created.refusal());
    return web::jsonify(order_answer(created.value()), 201);
  });
}

// ---- List and detail ---------------------------------------------------------------------------------

Response list_purchases(Request& req) {
  orm::Session& session = db(req);
  const auto status = req.args().get("status");
  const auto supplier = req.args().get("supplier_uuid");
  const auto list = purchases::list_purchases(session, store_of(req), status, supplier);
  Json rows = Json::array();
  for (const auto& p : list.purchases)
    rows.push_back(purchase_row(*p, services::catalogue::name_in(list.supplier_names, p->supplier_uuid)));
  return web::render("inventory/purchase_orders.html",
                     {{"active_page", "purchases"},
                      {"purchases", rows},
                      {"suppliers", supplier_list(req)},
                      {"total_value", list.total_value},
                      {"total_paid", list.total_paid},
                      {"total_balance", list.total_balance},
                      {"unpaid_count", list.unpaid_count},
                      {"status_filter", status ? Json(*status) : Json(nullptr)},
                      {"supplier_filter", supplier ? Json(*supplier) : Json(nullptr)}});
}

constexpr const char* kPurchaseNotFound = "Purchase not found.";

// The live purchase of the path's uuid in the user's store; null otherwise.
std::shared_ptr<PurchaseExpense> path_purchase(Request& req) {
  return purchases::find_purchase(db(req), store_of(req), req.view_args().value("purchase_uuid", ""));
}

// The live purchase of the path's uuid in the user's store; the 404 page otherwise.
std::shared_ptr<PurchaseExpense> purchase_or_404(Request& req) {
  auto purchase = path_purchase(req);
  if (!purchase) web::abort(404, kPurchaseNotFound);
  return purchase;
}

// What a purchase page answers for a purchase that is not there: the 404 page to the pages, the
// JSON refusal to the form's save.
web::Response purchase_not_found(Request& req) {
  if (req.method() == "GET") web::abort(404, kPurchaseNotFound);
  return error_answer(404, kPurchaseNotFound);
}

// The refusal of an order one of whose lines names a product the store does not have, as the lines'
// own check words it ("Item 2: product not found."): the first such line.
web::Response line_product_not_found(Request& req) {
  std::size_t number = 0;
  if (auto body = req.json_silent(); body && body->is_object()) {
    const Json items = body->value("items", Json::array());
    const auto store = store_of(req);
    for (std::size_t i = 0; items.is_array() && i < items.size() && number == 0; ++i) {
      if (!items[i].is_object()) continue;
      const auto it = items[i].find("product_uuid");
      if (it == items[i].end() || it->is_null() ||
          (it->is_string() && it->get_ref<const std::string&>().empty()))
        continue;
      if (!it->is_string() ||
          !common::names_record(db(req), common::kinds::product, it->get<std::string>(), store))
        number = i + 1;
    }
  }
  return error_answer(
      404, number ? "Item " + std::to_string(number) + ": product not found." : "Product not found.");
}

Response view_purchase(Request& req) {
  auto purchase = purchase_or_404(req);
  return web::render("inventory/purchase_order_detail.html",
                     {{"active_page", "purchases"}, {"purchase", purchase_json(db(req), *purchase)}});
}

// ---- Product search of the purchase form --------------------------------------------------------------

Response api_product_search_for_purchase(Request& req) {
  try {
    const std::string q(text::trim(req.args().get("q", "")));
    const long long limit = parse_whole(req.args().get("limit", "")).value_or(20);
    Json products = Json::array();
    if (q.empty()) return web::jsonify({{"products", products}});
    orm::Session& session = db(req);
    for (const auto& p : purchases::search_products(session, q, limit)) {
      Json units = Json::array();
      for (const auto& b : p->bulk_units(session)) {
        if (!b->active.value_or(false)) continue;
        const double per = b->quantity_per_unit.value_or(0.0);
        const double cost = b->cost_price.value_or(0.0);
        units.push_back({{"name", b->unit_name ? Json(*b->unit_name) : Json(nullptr)},
                         {"quantity_per_unit", per == 0 ? 1.0 : per},
                         {"cost_price", cost == 0 ? 0.0 : cost}});
      }
      if (units.empty())
        units.push_back({{"name", non_empty(p->base_unit).value_or("Piece")},
                         {"quantity_per_unit", 1},
                         {"cost_price", p->cost_price.value_or(0.0)}});
      products.push_back({{"uuid", p->uuid},
                          {"name", p->name.value_or("")},
                          {"barcode", p->barcode.value_or("")},
                          {"sku", p->sku.value_or("")},
                          {"cost_price", p->cost_price.value_or(0.0)},
                          {"selling_price", p->selling_price.value_or(0.0)},
                          {"stock", p->stock},
                          {"base_unit", non_empty(p->base_unit).value_or("Piece")},
                          {"bulk_units", units}});
    }
    return web::jsonify({{"products", products}});
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error searching products: {}", e.what());
    return error_answer(500, common::shown_text(e, "The products could not be searched."));
  }
}

// ---- Editing, deleting, paying ----------------------------------------------------------------------

Response edit_purchase(Request& req) {
  // A purchase that is not there is refused before anything the form sent is read.
  auto purchase = path_purchase(req);
  if (!purchase) return purchase_not_found(req);
  if (req.method() != "POST")
    return purchase_form(req, {{"purchase", purchase_json(db(req), *purchase)}, {"is_edit", true}});
  const std::string uuid = purchase->uuid;
  return guarded("Error editing purchase order " + uuid + ": ",
                 "the purchase order could not be saved; nothing was changed.", [&]() -> Response {
    const OrderBody body = order_body(req);
    if (body.refused) return error_answer(400, *body.refused);
    const auto order = order_of(req, body.value);
    if (!order) return error_answer(400, "No data provided.");
    auto edited = purchases::edit_purchase(db(req), common::actor_of(req), uuid, *order);
    if (!edited) return refusal_answer(edited.refusal());
    return web::jsonify(order_answer(edited.value()));
  });
}

Response delete_purchase(Request& req) {
  const std::string uuid = req.view_args().value("purchase_uuid", "");
  return guarded("Error deleting purchase order " + uuid + ": ",
                 "the purchase order could not be deleted; nothing was changed.", [&]() -> Response {
    auto deleted = purchases::delete_purchase(db(req), common::actor_of(req), uuid);
    if (!deleted) {
      return refusal_answer(deleted.refusal());
    }
    return web::jsonify(
        {{"success", true}, {"message", deleted->message}, {"reversals", deleted->reversals}});
  });
}

Response pay_purchase(Request& req) {
  const auto purchase = path_purchase(req);
  if (!purchase) return error_answer(404, kPurchaseNotFound);
  const std::string uuid = purchase->uuid;
  // A body that is missing, no JSON or no object is the sender's to mend, answered like the rest.
  const auto body = req.json_silent();
  if (!body || !body->is_object())
    return error_answer(400,
                        "The payment could not be read: it must be sent as a JSON object with the amount.");
  try {
    const double amount = number_at(*body, "amount", "Amount").value_or(0.0);
    auto paid = purchases::pay_purchase(db(req), common::actor_of(req), uuid, amount);
    if (!paid) return refusal_answer(paid.refusal());
    return web::jsonify({{"success", true},
                         {"new_balance", paid->new_balance},
                         {"payment_status", paid->payment_status},
                         {"message", paid->message}});
  } catch (const web::HTTPException&) {
    throw;
  } catch (const std::invalid_argument& e) {
    return error_answer(400, common::shown_text(e, "The payment could not be read."));
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error recording payment: {}", e.what());
    return error_answer(500, std::string("An error occurred: ") +
                                 common::shown_text(e, "the payment could not be recorded; nothing was changed."));
  }
}

}  // namespace

void add_purchase_routes(web::Blueprint& bp) {
  using decorators::admin_required;
  using web::Place;
  namespace kinds = common::kinds;
  bp.route("/api/product_search_for_purchase", {"GET"}, admin_required(api_product_search_for_purchase),
           "api_product_search_for_purchase");
  bp.answers_json("api_product_search_for_purchase");
  bp.route("/purchases", {"GET"}, admin_required(list_purchases), "list_purchases");
  // The list's supplier filter: a supplier the store does not have simply lists no purchase.
  bp.names("list_purchases", Place::query, "supplier_uuid", kinds::supplier);
  // An order's supplier may be one that gave way in a merge of the store's suppliers, which the till
  // need not hold: the route follows the merges and refuses any other ("Supplier not found: choose the
  // supplier again."). A line's item_uuid keeps a stored line only when it is one of this purchase's;
  // any other makes a new line.
  const auto lines_named = [&bp](const std::string& function) {
    bp.names(function, Place::json, "supplier_uuid", kinds::supplier);
    bp.names(function, Place::json, "items[].product_uuid", kinds::product,
             for_admins(line_product_not_found));
  };
  bp.route("/purchases/new", {"GET", "POST"}, admin_required(new_purchase), "new_purchase");
  lines_named("new_purchase");
  bp.route("/purchases/<purchase_uuid>", {"GET"}, admin_required(view_purchase), "view_purchase");
  bp.names("view_purchase", Place::path, "purchase_uuid", kinds::purchase, missing_page(kPurchaseNotFound));
  bp.route("/purchases/<purchase_uuid>/edit", {"GET", "POST"}, admin_required(edit_purchase),
           "edit_purchase");
  bp.names("edit_purchase", Place::path, "purchase_uuid", kinds::purchase, for_admins(purchase_not_found));
  lines_named("edit_purchase");
  bp.names("edit_purchase", Place::json, "items[].item_uuid", kinds::purchase_item);
  bp.route("/purchases/<purchase_uuid>/delete", {"POST"}, admin_required(delete_purchase), "delete_purchase");
  bp.names("delete_purchase", Place::path, "purchase_uuid", kinds::purchase,
           json_error(404, kPurchaseNotFound));
  bp.answers_json("delete_purchase");
  bp.route("/purchases/<purchase_uuid>/pay", {"POST"}, admin_required(pay_purchase), "pay_purchase");
  bp.names("pay_purchase", Place::path, "purchase_uuid", kinds::purchase, json_error(404, kPurchaseNotFound));
  bp.answers_json("pay_purchase");
}

}  // namespace kov::routes::inventory
