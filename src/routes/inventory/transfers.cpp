// The transfer pages of the stock pages: one product from its page, a batch from the JSON screen, and
// the screen's product search.
#include <cmath>
#include <stdexcept>

#include "models/rule_text.h"
#include "models/sync_record.h"
#include "platform/logging/logging.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "routes/common/shown_text.h"
#include "routes/inventory/stock_pages.h"
#include "services/stock/movements.h"
#include "services/stock/transfer.h"

namespace kov::routes::inventory::stock_pages {
namespace {

using web::Request;
using web::Response;
namespace stock = services::stock;

double json_quantity(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float(value.get<std::string>(), "Quantity");
  throw text::InputError("Quantity must be a number.");
}

// The batch's lines as the screen sent them; reading stops at the first malformed one, which the
// operation turns into the batch's failure when it gets there.
std::vector<stock::BulkTransferLine> bulk_lines(const Json& transfers) {
  std::vector<stock::BulkTransferLine> lines;
  if (!transfers.is_array()) {
    lines.push_back({std::nullopt, 0.0, "transfers must be a list"});
    return lines;
  }
  for (const Json& item : transfers) {
    stock::BulkTransferLine line;
    try {
      if (!item.is_object()) throw text::InputError("each transfer must be an object");
      line.quantity = item.contains("quantity") ? json_quantity(item["quantity"]) : 0.0;
      if (!std::isfinite(line.quantity)) throw text::InputError("quantity is not a finite number");
      const Json product_uuid = item.value("product_uuid", Json());
      if (product_uuid.is_string()) line.product_uuid = product_uuid.get<std::string>();
    } catch (const std::exception& e) {
      lines.push_back({std::nullopt, 0.0, common::shown_text(e, "a transfer line could not be read")});
      break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Response bulk_answer(bool success, const std::string& message, int status) {
  return web::jsonify({{"success", success}, {"message", message}}, status);
}

}  // namespace

Response transfer_stock(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  orm::Session& session = db(req);
  const services::Actor actor = own_branch_actor(req);
  const auto destinations = stock::transfer_destinations(session, actor);
  const auto page = [&] {
    return web::render(
        "inventory/transfer_stock.html",
        {{"product", product_json(*product)},
         {"available_branches", json_list(destinations, models::record_json)},
         {"default_reasons", stock::transfer_reasons()},
         {"transfer_history", json_list(stock::transfer_history(session, uuid), movement_json)},
         {"form", req.method() == "POST" ? Json{{"to_branch_uuid", form_value(req, "to_branch_uuid")},
                                                {"quantity", form_value(req, "quantity")},
                                                {"reason_type", form_value(req, "reason_type")},
                                                {"custom_reason", form_value(req, "custom_reason")}}
                                         : Json::object()}});
  };
  if (destinations.empty()) {
    web::flash(req, "No other branches available for transfer.", "warning");
    return to_movements(req, uuid);
  }
  if (req.method() != "POST") return page();
  try {
    stock::Transfer input;
    input.product_uuid = uuid;
    input.to_branch_uuid = text::trimmed(form_value(req, "to_branch_uuid"));
    input.quantity = parse_float(form_value(req, "quantity", "0"), "Quantity");
    input.reason_type = form_value(req, "reason_type", "Inter-branch transfer");
    input.custom_reason = text::trimmed(form_value(req, "custom_reason"));
    const auto outcome = stock::transfer_stock(session, actor, input);
    if (!outcome) {
      const auto& refusal = outcome.refusal();
      web::flash(req, refusal.message, refusal.kind == services::RefusalKind::invalid ? "warning" : "danger");
      return page();
    }
    web::flash(req,
               "Successfully transferred " + models::rules::shortest(outcome->quantity) + " units of " +
                   outcome->product_name + " to " + outcome->destination_name,
               "success");
    return to_movements(req, uuid);
  } catch (const std::invalid_argument&) {
    web::flash(req, "Invalid quantity. Please enter a valid number.", "danger");
    return page();
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Transfer error: {}", e.what());
    web::flash(req,
               std::string("Error transferring stock: ") +
                   common::shown_text(e, "the stock could not be transferred; nothing was changed."),
               "danger");
    return page();
  }
}

Response bulk_transfer_stock(Request& req) {
  return web::render(
      "inventory/bulk_transfer.html",
      {{"available_branches",
        json_list(stock::transfer_destinations(db(req), own_branch_actor(req)), models::record_json)}});
}

Response process_bulk_transfer(Request& req) {
  const auto failed = [](const std::string& error) {
    models::rules::app_log()->error("Bulk transfer error: {}", error);
    return bulk_answer(false, "Transfer failed: " + error, 500);
  };
  try {
    const Json& body = req.json();
    if (json_falsy(body)) return bulk_answer(false, "No data provided", 400);
    if (!body.is_object()) throw text::InputError("the request body must be a JSON object");
    const Json to = body.value("to_branch_uuid", Json());
    const Json transfers = body.value("transfers", Json::array());
    if (json_falsy(to) || json_falsy(transfers))
      return bulk_answer(false, "Missing destination branch or products", 400);
    if (!to.is_string()) throw text::InputError("to_branch_uuid must be a text");
    const auto outcome = stock::transfer_stock_bulk(db(req), own_branch_actor(req), to.get<std::string>(),
                                                    bulk_lines(transfers));
    if (!outcome) {
      const auto& refusal = outcome.refusal();
      if (refusal.kind == services::RefusalKind::failed) return failed(refusal.message);
      return bulk_answer(false, refusal.message, 400);
    }
    return bulk_answer(true,
                       "Successfully processed " + std::to_string(outcome->count) + " product transfers to " +
                           outcome->destination_name,
                       200);
  } catch (const web::HTTPException& e) {
    // A body that is not JSON at all (a form posted by a script) is the sender's fault: its own 4xx,
    // in the answer's usual shape, rather than a failed transfer.
    return bulk_answer(false, "Transfer failed: " + common::shown_text(e, "the request could not be read."), e.status());
  } catch (const std::invalid_argument& e) {
    // A body or a line the till cannot read (a quantity that is no number) is the sender's to mend.
    return bulk_answer(false, "Transfer failed: " + common::shown_text(e, "the request could not be read."), 400);
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Bulk transfer error: {}", e.what());
    return bulk_answer(false,
                       "Transfer failed: " + common::shown_text(e, "the stock could not be transferred; nothing was changed."),
                       500);
  }
}

Response api_product_search(Request& req) {
  const std::string q = text::trimmed(req.args().get("q").value_or(""));
  Json out = Json::array();
  if (q.empty()) return web::jsonify(out);
  for (const auto& p : stock::search_products(db(req), user_store(req), q)) {
    const std::string unit = p->base_unit.value_or("");
    out.push_back({{"uuid", p->uuid},
                   {"name", p->name ? Json(*p->name) : Json(nullptr)},
                   {"sku", p->sku ? Json(*p->sku) : Json(nullptr)},
                   {"barcode", p->barcode ? Json(*p->barcode) : Json(nullptr)},
                   {"price", p->selling_price.value_or(0.0)},
                   {"stock", p->stock},
                   {"unit", unit.empty() ? "Unit" : unit}});
  }
  return web::jsonify(out);
}

}  // namespace kov::routes::inventory::stock_pages
