// The till's customer search: the best matches with their credit standing.
#include "services/customers/search.h"

#include "models/sync_record.h"
#include "platform/web/app.h"
#include "routes/common/refusal.h"
#include "routes/customer/handlers.h"
#include "routes/customer/request.h"

namespace kov::routes::customer {

// Both outcomes are JSON with a `success` flag. A refused search carries the refusal's message and
// the HTTP status that belongs to its kind, so a caller can go by either one.
web::Response ajax_search_customer(web::Request& req) {
  const auto found = services::customers::search_customers(request::db(req), req.args().get("q", ""),
                                                           request::store_uuid_of(req));
  if (!found)
    return web::jsonify({{"success", false}, {"message", found.refusal().message}},
                        common::http_status(found.refusal().kind));
  Json customers = Json::array();
  for (const auto& c : found.value()) {
    // The credit fields are set on top of the general dictionary, so each entry carries them
    // whatever models::to_dict includes.
    Json entry = models::to_dict(*c);
    entry["allow_credit"] = c->allow_credit;
    entry["credit_limit"] = c->credit_limit;
    entry["current_credit_balance"] = c->current_credit_balance;
    customers.push_back(std::move(entry));
  }
  return web::jsonify({{"success", true}, {"customers", std::move(customers)}});
}

}  // namespace kov::routes::customer
