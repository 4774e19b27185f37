// What the stock pages' handlers share inside the blueprint: the request's session and user, the
// product of the URL, the JSON shapes of products and movements, and the handlers the route table in
// stock.cpp registers. Not for other blueprints.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/inventory/stock.h"
#include "services/actor.h"

namespace kov::routes::inventory::stock_pages {

orm::Session& db(web::Request& req);
std::shared_ptr<models::User> user_of(web::Request& req);
// The signed-in user's store, as the stock pages limit their reads to it (none: legacy rows only).
std::optional<std::string> user_store(web::Request& req);
// The signed-in user acting from their own branch (none when they have none) in their own store,
// on this till: transfers leave the user's branch, never the till's default one.
services::Actor own_branch_actor(web::Request& req);

// The product of the URL, of the user's store (or of none); 404 otherwise. A soft-deleted one is found.
std::shared_ptr<models::Product> find_product(web::Request& req, const std::string& uuid);

Json product_json(const models::Product& product);
Json movement_json(const models::StockMovement& movement);
template <class T, class F>
Json json_list(const std::vector<std::shared_ptr<T>>& records, F convert) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(convert(*r));
  return out;
}

std::string url(web::Request& req, const std::string& endpoint, const Json& values = Json::object());
web::Response to_movements(web::Request& req, const std::string& product_uuid);
std::string form_value(web::Request& req, const std::string& name, const std::string& fallback = "");

// ---- Handlers --------------------------------------------------------------------------------------
// movements.cpp
web::Response view_stock_movements(web::Request& req);
web::Response view_all_stock_movements(web::Request& req);
web::Response stock_report(web::Request& req);
web::Response stock_reconciliation(web::Request& req);
// transfers.cpp
web::Response transfer_stock(web::Request& req);
web::Response bulk_transfer_stock(web::Request& req);
web::Response process_bulk_transfer(web::Request& req);
web::Response api_product_search(web::Request& req);
// reconcile.cpp
web::Response reconcile_all_products(web::Request& req);
web::Response api_auto_reconcile(web::Request& req, const StockOptions& options);

}  // namespace kov::routes::inventory::stock_pages
