// Editing a recorded sale: the link that opens the dialog, the sale's details and the catalogue the
// dialog sells from, and the edit itself, read from its JSON body.
#include <cmath>
#include <stdexcept>

#include "models/finance.h"
#include "models/stock_sales.h"
#include "platform/text/text.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/url_codec.h"
#include "routes/common/actor.h"
#include "routes/common/refusal.h"
#include "routes/common/shown_text.h"
#include "routes/sales/handlers.h"
#include "services/sales/held_records.h"
#include "services/sales/sale_edit.h"

namespace kov::routes::sales {
namespace {

using web::Json;
using web::Request;
using web::Response;

constexpr const char* WALK_IN_CUSTOMER = "Walk-in Customer";

bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }

// Input the edit cannot read ("Invalid input: ..."): a key missing, a value of the wrong kind, or a
// number or a date that does not parse. It is the sender's to mend, never a failure of the till.
using InvalidInput = text::InputError;

const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) throw InvalidInput("the request body and each item must be JSON objects");
  const auto it = object.find(key);
  if (it == object.end()) throw InvalidInput(std::string("'") + key + "' is required");
  return *it;
}

// A JSON number or numeric text; never NaN or infinite, so that no such value reaches a stored amount.
double number_of(const Json& value, const char* key) {
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw InvalidInput(std::string("'") + key + "' is not a finite number");
    return v;
  }
  if (value.is_string()) {
    if (auto v = text::parse_decimal(value.get<std::string>())) return *v;
    throw InvalidInput(std::string("'") + key + "' must be a number");
  }
  throw InvalidInput(std::string("'") + key + "' must be a number, not " + value.type_name());
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw InvalidInput(std::string("'") + key + "' must be text");
  if (it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The sale date as sent: the clock reading it names, kept as the till's wall clock (an offset sent
// with it is not applied, since every sale date is a local reading).
orm::Timestamp read_sale_date(const Json& body) {
  const Json& value = required(body, "sale_date");
  if (!value.is_string()) throw InvalidInput("'sale_date' must be text");
  std::string text = value.get<std::string>();
  const auto parsed = tz::parse_iso_datetime(text);
  if (!parsed) throw InvalidInput("'sale_date' must be a date and time such as 2026-03-10T14:30");
  return orm::Timestamp(parsed->local.time_since_epoch());
}

services::sales::EditedLine read_line(const Json& element) {
  services::sales::EditedLine e;
  e.sale_item_uuid = optional_text(element, "sale_item_uuid");
  const Json& product_value = required(element, "product_uuid");
  if (!product_value.is_string()) throw InvalidInput("'product_uuid' must be text");
  e.product_uuid = product_value.get<std::string>();
  e.unit_name = optional_text(element, "unit_name").value_or("Piece");
  e.quantity = number_of(required(element, "quantity"), "quantity");
  e.unit_price = number_of(required(element, "unit_price"), "unit_price");
  e.discount = number_of(required(element, "discount"), "discount");
  return e;
}

services::sales::SaleEdit read_edit(const Json& body) {
  services::sales::SaleEdit edit;
  edit.sale_date = read_sale_date(body);
  edit.customer_uuid = optional_text(body, "customer_uuid");
  const Json& mode = required(body, "payment_mode");
  if (!mode.is_null() && !mode.is_string()) throw InvalidInput("'payment_mode' must be text");
  if (!mode.is_null()) edit.payment_mode = mode.get<std::string>();
  edit.amount_paid = number_of(required(body, "amount_paid"), "amount_paid");
  const auto items_it = body.find("items");
  const Json items = items_it == body.end() || items_it->is_null() ? Json::array() : *items_it;
  if (!items.is_array()) throw InvalidInput("'items' must be a list");
  for (const Json& element : items) edit.items.push_back(read_line(element));
  return edit;
}

// The answer to an edit that failed on an exception: input present but unreadable ("Invalid input"), or
// an unexpected error; either shows our sentence, never the text of the data layer or a library.
Response edit_failure(const std::string& uuid, const std::exception& e) {
  if (dynamic_cast<const std::invalid_argument*>(&e)) {
    app_log()->error("Value error updating sale {}: {}", uuid, e.what());
    return web::jsonify(error_json("Invalid input: " + common::shown_text(e, "the sale could not be read.")), 400);
  }
  app_log()->error("Unexpected error updating sale {}: {}", uuid, e.what());
  return web::jsonify(
      error_json("An unexpected error occurred: " +
                 common::shown_text(e, "the sale could not be updated; nothing was changed.")),
      500);
}

bool falsy(const Json& body) {
  if (body.is_null()) return true;
  if (body.is_boolean()) return !body.get<bool>();
  if (body.is_number()) return body.get<double>() == 0;
  if (body.is_string() || body.is_object() || body.is_array()) return body.empty();
  return false;
}

}  // namespace

Response get_sale_edit_redirect(Request& req) {
  const std::string uuid = sale_key(req);
  if (!find_sale(req)) {
    web::flash(req, SALE_NOT_FOUND_SENTENCE, "danger");
    return web::redirect(req.app().url_for("sales.list_sales"));
  }
  return web::redirect(req.app().url_for("sales.list_sales") + "?edit=" + web::url_quote(uuid));
}

Response get_sale_details_for_edit(Request& req) {
  orm::Session& session = db(req);
  auto sale = find_sale(req);
  if (!sale) return web::jsonify(error_json(SALE_NOT_FOUND), 404);
  auto receivable = sale->related_instrument(session);
  std::shared_ptr<models::Customer> customer;
  if (sale->customer_uuid) customer = session.get<models::Customer>(orm::Value(*sale->customer_uuid));
  auto seller = session.get<models::User>(orm::Value(sale->user_uuid));
  std::vector<std::shared_ptr<models::SaleItem>> live;
  for (const auto& item : session.children(*sale, "sale_items").records()) {
    auto line = std::static_pointer_cast<models::SaleItem>(item);
    if (!is_deleted(*line)) live.push_back(std::move(line));
  }
  const auto products = services::sales::products_of_items(session, live);
  Json lines = Json::array();
  for (const auto& item : live) {
    const models::SaleItem& line = *item;
    const auto found = products.find(line.product_uuid);
    const models::Product* product = found != products.end() ? found->second.get() : nullptr;
    const std::string unit = line.unit_name.value_or("");
    lines.push_back({{"uuid", line.uuid},
                     {"id", line.uuid},
                     {"product_uuid", line.product_uuid},
                     {"product_name", product ? product->name.value_or("") : "Unknown Product"},
                     {"unit_name", unit.empty() ? "Piece" : unit},
                     {"quantity", line.quantity.value_or(0.0)},
                     {"unit_price", line.unit_price.value_or(0.0)},
                     {"discount", line.discount.value_or(0.0)},
                     {"line_total", line.line_total.value_or(0.0)}});
  }
  return web::jsonify(
      {{"uuid", sale->uuid},
       {"id", sale->uuid},
       {"sale_date", sale->sale_date ? Json(tz::format_iso(tz::LocalTime(sale->sale_date->time_since_epoch()),
                                                           std::nullopt))
                                     : Json(nullptr)},
       {"customer_uuid", sale->customer_uuid ? Json(*sale->customer_uuid) : Json(nullptr)},
       {"customer_name", customer ? customer->name.value_or("") : WALK_IN_CUSTOMER},
       {"served_by", seller ? (seller->name ? Json(*seller->name) : Json(nullptr)) : Json("N/A")},
       {"payment_mode",
        sale->payment_mode && !sale->payment_mode->empty() ? Json(*sale->payment_mode) : Json(nullptr)},
       {"amount_paid", sale->amount_paid.value_or(0.0)},
       {"total", sale->total.value_or(0.0)},
       {"balance", sale->balance.value_or(0.0)},
       {"has_financial_instrument", receivable != nullptr},
       {"financial_instrument_status",
        receivable && receivable->status ? Json(*receivable->status) : Json(nullptr)},
       {"sale_items", std::move(lines)}});
}

Response all_products_and_customers(Request& req) {
  auto user = user_of(req);
  auto catalogue = services::sales::edit_catalogue(db(req), store_of(*user));
  if (!catalogue)
    return web::jsonify(
        {{"products", Json::array()}, {"customers", Json::array()}, {"error", catalogue.refusal().message}},
        500);
  return web::jsonify(std::move(catalogue.value()));
}

Response edit_sale(Request& req) {
  const std::string uuid = sale_key(req);
  // An unknown sale is answered before anything wrong with the body; a known one is read again by the
  // edit once it holds the write lock.
  const auto unknown = [&] { return find_sale(req) == nullptr; };
  const auto not_found = [] { return web::jsonify(error_json(SALE_NOT_FOUND), 404); };
  const Json* body = nullptr;
  try {
    body = &req.json();
  } catch (const web::HTTPException&) {
    if (unknown()) return not_found();
    // No body, or one that is no JSON: refused in the edit's words, as the dialog reads them.
    if (req.body().empty()) return web::jsonify(error_json("No data provided"), 400);
    return web::jsonify(error_json("Invalid input: the request body must be JSON."), 400);
  }
  if (falsy(*body)) return unknown() ? not_found() : web::jsonify(error_json("No data provided"), 400);
  std::optional<services::sales::SaleEdit> edit;
  try {
    edit = read_edit(*body);
  } catch (const std::exception& e) {
    if (unknown()) return not_found();
    return edit_failure(uuid, e);
  }
  try {
    const auto edited = services::sales::edit_sale(db(req), common::actor_of(req), uuid, *edit);
    if (!edited)
      return web::jsonify(error_json(edited.refusal().message), common::http_status(edited.refusal().kind));
    web::flash(req, "Sale updated successfully!", "success");
    if (edited->notice) web::flash(req, edited->notice->text, edited->notice->warning ? "warning" : "info");
    return web::jsonify(
        {{"message", "Sale updated successfully"},
         {"new_balance", edited->new_balance},
         {"financial_instrument_updated", edited->has_receivable},
         {"new_instrument_uuid", edited->instrument_uuid ? Json(*edited->instrument_uuid) : Json(nullptr)},
         {"refunded", edited->refunded},
         {"kept_as_store_credit", edited->kept_as_store_credit}});
  } catch (const std::exception& e) {
    return edit_failure(uuid, e);
  }
}

}  // namespace kov::routes::sales
