// What the inventory routes answer when a value of a request names a record the store does not have:
// the answers their route tables declare beside each rule (web::Blueprint::names), given before the
// route runs (routes/common/named_records.h).
#pragma once

#include <string>
#include <utility>

#include "decorators/decorators.h"
#include "platform/web/http_error.h"
#include "platform/web/routing.h"
#include "routes/common/named_records.h"

namespace kov::routes::inventory {

// A not-found answer given only to those the inventory routes admit (owners and admins): anyone else
// gets the route's own refusal of their role, whatever the request names.
inline web::Handler for_admins(web::Handler not_found) {
  return decorators::admin_required(std::move(not_found));
}

// The 404 page, saying in the shop's words what is not there ("Product not found.").
inline web::Handler missing_page(std::string sentence) {
  return for_admins(
      [sentence = std::move(sentence)](web::Request&) -> web::Response { web::abort(404, sentence); });
}

// The JSON refusal {"success": false, "message": ...} of the product, category and supplier APIs and of
// the stock transfers.
inline web::Handler json_refusal(int status, const std::string& message) {
  return for_admins(common::json_answer(status, {{"success", false}, {"message", message}}));
}

// The JSON refusal {"error": ...} of the purchase pages.
inline web::Handler json_error(int status, const std::string& error) {
  return for_admins(common::json_answer(status, {{"error", error}}));
}

// A flash and a redirect to the page the change was made from.
inline web::Handler flash_refusal(const std::string& message, const std::string& endpoint) {
  return for_admins(common::flash_answer(message, endpoint));
}

}  // namespace kov::routes::inventory
