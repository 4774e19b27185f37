#include "routes/inventory/stock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/logs.h"
#include "models/rule_text.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "platform/web/routing.h"
#include "sync/pos_lock.h"

namespace kov::routes::inventory {
namespace {

using models::MissingStock;
using models::Product;
using models::StockMovement;
using web::Request;
using web::Response;
using Options = std::shared_ptr<const StockOptions>;

constexpr const char* kWriteGateKey = "_pos_write_cm";
constexpr const char* kLive = "(deleted IS NULL OR deleted = 0)";
constexpr double kTolerance = 0.001;

std::string trim(std::string_view value) { return std::string(text::trim(value)); }

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

std::optional<std::string> setting(Request& req, const std::string& name) {
  std::string value = req.app().settings().get_string(name);
  if (value.empty()) return std::nullopt;
  return value;
}

orm::Session& db(Request& req) { return decorators::request_session(req); }

std::shared_ptr<models::User> user_of(Request& req) { return decorators::current_user_record(req); }

using models::record_json;

Json product_json(const Product& product) {
  Json row = record_json(product);
  row["stock_value"] = product.stock * product.cost_price.value_or(0.0);
  return row;
}

Json movement_json(const StockMovement& movement) {
  Json row = record_json(movement);
  row["quantity"] = movement.quantity.value_or(0.0);
  row["previous_stock"] = movement.previous_stock.value_or(0.0);
  row["current_stock"] = movement.current_stock.value_or(0.0);
  return row;
}

template <class T, class F>
Json json_list(const std::vector<std::shared_ptr<T>>& records, F convert) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(convert(*r));
  return out;
}

// Tenant rows of the signed-in user's store, and legacy rows without a store.
std::string store_scope(const std::string& column = "store_uuid") {
  return "(" + column + " = :scope_store OR " + column + " IS NULL)";
}
orm::Params scope_params(Request& req) {
  auto user = user_of(req);
  return {{"scope_store", user && user->store_uuid ? orm::Value(*user->store_uuid) : orm::Value()}};
}

// The product of the URL, of the user's store (or of none); 404 otherwise. A soft-deleted one is found.
std::shared_ptr<Product> find_product(Request& req, const std::string& uuid) {
  auto product = db(req).get<Product>(orm::Value(uuid));
  auto user = user_of(req);
  if (!product) web::abort(404);
  if (product->store_uuid && user && user->store_uuid && *product->store_uuid != *user->store_uuid)
    web::abort(404);
  return product;
}

std::string product_name(const Product& product) { return product.name.value_or(""); }

std::string url(Request& req, const std::string& endpoint, const Json& values = Json::object()) {
  return req.app().url_for(endpoint, values);
}

Response to_movements(Request& req, const std::string& product_uuid) {
  return web::redirect(url(req, "inventory.view_stock_movements", {{"product_uuid", product_uuid}}));
}

Json shrinkage_categories_json() {
  Json out = Json::array();
  for (const auto& [code, label] : MissingStock::SHRINKAGE_CATEGORIES)
    out.push_back({{"code", code}, {"label", label}});
  return out;
}

// A form number refused before it reaches a check or the ledger.
double finite_float(const std::string& text) {
  const double value = parse_float(text);
  if (!std::isfinite(value)) throw std::invalid_argument("not a finite number: '" + text + "'");
  return value;
}

std::string form_value(Request& req, const std::string& name, const std::string& fallback = "") {
  return req.form().get(name).value_or(fallback);
}

// ---- Movement history -----------------------------------------------------------------------------

// Active branches of the user's store other than the user's own, by name.
std::vector<std::shared_ptr<models::Branch>> other_active_branches(Request& req) {
  auto user = user_of(req);
  if (!user || !user->store_uuid) return {};
  auto query =
      db(req).query<models::Branch>().where("store_uuid = :s AND is_active = 1", {{"s", *user->store_uuid}});
  if (non_empty(user->branch_uuid)) query.where("uuid <> :b", {{"b", *user->branch_uuid}});
  return query.order_by("name").all();
}

// A busy product's whole ledger, newest first, as the rows of its history page: read straight from
// the statement, with the columns the page shows and the row's own and its branch's uuid, each with
// the value its record would give. A hundred thousand movements as session records cost seconds to
// load, and every later query of the request would then walk them all looking for changes to write.
Json product_movement_rows(orm::Session& session, const std::string& product_uuid) {
  static const char* const kTexts[] = {"uuid", "branch_uuid", "movement_type", "reference_type", "notes"};
  static const char* const kQuantities[] = {"quantity", "previous_stock", "current_stock"};
  const orm::Table& table = StockMovement::orm_table();
  std::vector<const orm::Column*> quantity_columns;
  std::string columns;
  for (const char* c : kTexts) columns += std::string(c) + ", ";
  for (const char* c : kQuantities) {
    columns += std::string(c) + ", ";
    quantity_columns.push_back(&table.column(c));
  }
  columns += "created_at";
  Json out = Json::array();
  // Stepped in place: collecting the rows first would hold every cell twice, as a value and as JSON.
  session.flush();
  orm::Statement statement(session.connection().raw(),
                           "SELECT " + columns + " FROM stock_movement WHERE product_uuid = :p AND " + kLive +
                               " ORDER BY created_at DESC, rowid DESC");
  statement.bind({{"p", product_uuid}});
  while (statement.step()) {
    Json m = Json::object();
    int i = 0;
    for (const char* c : kTexts) {
      const int at = i++;
      m[c] = statement.column_is_null(at) ? Json(nullptr) : Json(std::string(statement.column_text(at)));
    }
    for (std::size_t q = 0; q < quantity_columns.size(); ++q) {
      const orm::Value v = quantity_columns[q]->normalize(statement.column(i++));
      m[kQuantities[q]] = v.is_null() ? 0.0 : v.as_real();
    }
    m["created_at"] =
        statement.column_is_null(i) ? Json(nullptr) : Json(models::iso_timestamp(statement.column_text(i)));
    out.push_back(std::move(m));
  }
  return out;
}

Response view_stock_movements(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  orm::Session& session = db(req);
  Json movements = product_movement_rows(session, uuid);
  auto pending =
      session.query<MissingStock>()
          .where(std::string("product_uuid = :p AND status IN ('missing', 'partial') AND ") + kLive,
                 {{"p", uuid}})
          .order_by("created_at DESC, rowid DESC")
          .all();
  // Filled by moves: a braced list would copy every movement row.
  Json values = Json::object();
  values["product"] = product_json(*product);
  values["movements"] = std::move(movements);
  values["available_branches"] = json_list(other_active_branches(req), record_json);
  values["pending_missing_records"] = json_list(pending, record_json);
  values["pending_missing"] = product->missing_quantity;
  values["shrinkage_categories"] = shrinkage_categories_json();
  return web::render("inventory/stock_movements.html", std::move(values));
}

Response view_all_stock_movements(Request& req) {
  orm::Session& session = db(req);
  // Walked newest first through the time index until a hundred qualify. Written so that no index of
  // the filter's columns looks cheaper to the planner: with one, it gathers every live movement of the
  // store and sorts the whole ledger for its first hundred.
  auto movements = session.query<StockMovement>()
                       .where("deleted IS NOT 1 AND (+store_uuid = :scope_store OR +store_uuid IS NULL)",
                              scope_params(req))
                       .order_by("created_at DESC, rowid DESC")
                       .limit(100)
                       .all();
  // One look-up of the names of the products on the page, for the table.
  Json names = Json::object();
  for (const auto& m : movements) {
    if (names.contains(m->product_uuid)) continue;
    auto p = session.get<Product>(orm::Value(m->product_uuid));
    names[m->product_uuid] = p ? Json(product_name(*p)) : Json(nullptr);
  }
  return web::render("inventory/all_stock_movements.html",
                     {{"movements", json_list(movements, movement_json)}, {"product_names", names}});
}

// ---- Adjustment ------------------------------------------------------------------------------------

Response adjust_stock(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  if (req.method() != "POST") {
    return web::render("inventory/adjust_stock.html", {{"product", product_json(*product)},
                                                       {"shrinkage_categories", shrinkage_categories_json()},
                                                       {"current_stock", product->stock}});
  }
  orm::Session& session = db(req);
  const auto back = [&] {
    return web::redirect(url(req, "inventory.adjust_stock", {{"product_uuid", uuid}}));
  };
  try {
    const double change = finite_float(form_value(req, "adjustment", "0"));
    const std::string reason = trim(form_value(req, "reason"));
    if (change == 0) {
      web::flash(req, "Adjustment cannot be zero.", "warning");
      return back();
    }
    if (reason.empty()) {
      web::flash(req, "Reason is required for stock adjustments.", "warning");
      return back();
    }
    bool correction = false;
    std::string category = MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT;
    if (change < 0) {
      correction = form_value(req, "stock_deduction_type", "missing") == "correction";
      category = form_value(req, "shrinkage_category", MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT);
    }
    auto user = user_of(req);
    // The product was read before the lock; its stock decides what is taken and what is missing.
    begin_write(session);
    session.refresh(*product);
    StockChangeOptions o;
    o.movement_type = "adjustment";
    o.created_by = user ? std::optional<std::string>(user->uuid) : std::nullopt;
    o.skip_missing = correction;
    o.shrinkage_category = category;
    const StockChange result = apply_stock_change_with_missing(
        actor_of(req), session, *product, change, correction ? "stock_correction" : "manual_adjustment",
        "manual_adjustment", "Manual adjustment: " + reason, o);
    session.commit();
    const std::string unit = product->base_unit.value_or("");
    if (result.missing_quantity > 0) {
      web::flash(req,
                 "Stock adjusted by " + general(result.applied_change) + ". " +
                     general(result.missing_quantity) + " " + (unit.empty() ? "unit(s)" : unit) +
                     " recorded as missing inventory.",
                 "warning");
    } else if (correction) {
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
    session.rollback();
    web::flash(req, std::string("Invalid adjustment value: ") + e.what(), "danger");
    return back();
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("Error adjusting stock {}: {}", uuid, e.what());
    web::flash(req, std::string("Error adjusting stock: ") + e.what(), "danger");
    return back();
  }
}

Response adjust_stock_all(Request& req) {
  auto products = db(req)
                      .query<Product>()
                      .where(std::string(kLive) + " AND " + store_scope(), scope_params(req))
                      .order_by("name")
                      .all();
  return web::render("inventory/adjust_stock_all.html", {{"products", json_list(products, product_json)}});
}

// ---- Restock ---------------------------------------------------------------------------------------

Response back_or_products(Request& req) {
  if (auto referrer = same_origin_referrer(req)) return web::redirect(*referrer);
  try {
    return web::redirect(url(req, "inventory.list_products"));
  } catch (const web::BuildError&) {
    return web::redirect("/inventory/");
  }
}

Response restock_product(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  orm::Session& session = db(req);
  try {
    const double quantity = finite_float(form_value(req, "quantity", "0"));
    const std::string reference = trim(form_value(req, "supplier_reference"));
    if (quantity <= 0) {
      web::flash(req, "Restock quantity must be positive.", "warning");
      return back_or_products(req);
    }
    auto user = user_of(req);
    const auto user_uuid = user ? std::optional<std::string>(user->uuid) : std::nullopt;
    begin_write(session);
    session.refresh(*product);
    // Stock that predates the ledger gets its opening movement first, so a later reconciliation
    // keeps it instead of wiping it.
    ensure_stock_movement_baseline(actor_of(req), session, *product, std::nullopt, user_uuid);
    const double new_stock = product->update_stock_atomic(session, quantity);
    std::string notes = "Restock - " + models::rules::shortest(quantity) + " units";
    if (!reference.empty()) notes += " (Ref: " + reference + ")";
    auto movement = std::make_shared<StockMovement>();
    movement->product_uuid = product->uuid;
    movement->quantity = quantity;
    movement->movement_type = "purchase";
    movement->reference_type = "restock";
    movement->notes = notes;
    movement->created_by = user_uuid;
    // Taken from the stored value the update returned, so the snapshots add up even when another
    // request changed the stock since this one loaded the product.
    movement->previous_stock = new_stock - quantity;
    movement->current_stock = new_stock;
    session.add(movement);
    session.commit();
    web::flash(req,
               "Restocked " + models::rules::shortest(quantity) + " units of " + product_name(*product) +
                   ". New stock: " + models::rules::shortest(new_stock),
               "success");
  } catch (const std::invalid_argument&) {
    session.rollback();
    web::flash(req, "Invalid quantity. Please enter a number.", "danger");
  } catch (const std::exception& e) {
    session.rollback();
    web::flash(req, std::string("Error restocking product: ") + e.what(), "danger");
  }
  return back_or_products(req);
}

// ---- Transfers -------------------------------------------------------------------------------------

const std::vector<std::string>& default_reasons() {
  static const std::vector<std::string> reasons = {"Inter-branch transfer", "Restock Request",
                                                   "Weekly Supply", "Emergency Transfer", "Other"};
  return reasons;
}

// Undeleted branches of the user's store other than the user's own (inactive ones included), by name.
std::vector<std::shared_ptr<models::Branch>> transfer_destinations(Request& req) {
  auto user = user_of(req);
  if (!user || !user->store_uuid) return {};
  auto query = db(req).query<models::Branch>().where(std::string("store_uuid = :s AND ") + kLive,
                                                     {{"s", *user->store_uuid}});
  if (non_empty(user->branch_uuid)) query.where("uuid <> :b", {{"b", *user->branch_uuid}});
  return query.order_by("name").all();
}

// An undeleted branch of the user's store (inactive allowed), or null.
std::shared_ptr<models::Branch> valid_destination(Request& req, const std::string& uuid) {
  auto branch = db(req).get<models::Branch>(orm::Value(uuid));
  auto user = user_of(req);
  if (!branch || branch->deleted.value_or(false)) return nullptr;
  if (!user || !user->store_uuid || branch->store_uuid != *user->store_uuid) return nullptr;
  return branch;
}

// A branch stock as the refusals quote it: 0.0 without a branch, 0 for a branch without movements.
std::string stock_text(orm::Session& session, const Product& product,
                       const std::optional<std::string>& branch, double stock) {
  if (!branch) return "0.0";
  if (!branch_has_stock_history(session, product.uuid, branch)) return "0";
  return models::rules::shortest(stock);
}

struct TransferPair {
  std::shared_ptr<StockMovement> out, in;
};

// The two movements of one transfer; the source stock is the caller's reading.
TransferPair transfer_pair(Request& req, orm::Session& session, Product& product,
                           const std::string& to_branch, double quantity, double source_stock,
                           const std::string& reference_type, const std::string& notes) {
  auto user = user_of(req);
  const std::optional<std::string> from = non_empty(user->branch_uuid);
  const auto make = [&](const std::optional<std::string>& branch, double q, const char* type,
                        double previous) {
    auto m = std::make_shared<StockMovement>();
    m->store_uuid = user->store_uuid;
    m->device_uuid = setting(req, "DEVICE_UUID");
    m->branch_uuid = branch;
    m->product_uuid = product.uuid;
    m->quantity = q;
    m->movement_type = type;
    m->from_branch_uuid = from;
    m->to_branch_uuid = to_branch;
    m->reference_type = reference_type;
    m->notes = notes;
    m->created_by = user->uuid;
    m->previous_stock = previous;
    m->current_stock = previous + q;
    return m;
  };
  TransferPair pair;
  pair.out = make(from, -quantity, "transfer_out", source_stock);
  session.add(pair.out);
  const double destination_stock = product.get_branch_stock(session, to_branch);
  pair.in = make(to_branch, quantity, "transfer_in", destination_stock);
  session.add(pair.in);
  return pair;
}

Response transfer_stock(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  orm::Session& session = db(req);
  auto user = user_of(req);
  const std::optional<std::string> source = non_empty(user->branch_uuid);
  const auto destinations = transfer_destinations(req);
  const auto page = [&] {
    auto history =
        session.query<StockMovement>()
            .where(
                std::string("product_uuid = :p AND movement_type IN ('transfer_out', 'transfer_in') AND ") +
                    kLive,
                {{"p", uuid}})
            .order_by("created_at DESC, rowid DESC")
            .limit(10)
            .all();
    return web::render(
        "inventory/transfer_stock.html",
        {{"product", product_json(*product)},
         {"available_branches", json_list(destinations, record_json)},
         {"default_reasons", default_reasons()},
         {"transfer_history", json_list(history, movement_json)},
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
    const std::string to_branch = trim(form_value(req, "to_branch_uuid"));
    const double quantity = finite_float(form_value(req, "quantity", "0"));
    const std::string reason_type = form_value(req, "reason_type", "Inter-branch transfer");
    const std::string custom_reason = trim(form_value(req, "custom_reason"));
    std::string notes = reason_type;
    const auto refuse = [&](const std::string& message, const char* category) {
      web::flash(req, message, category);
      return page();
    };
    if (reason_type == "Other") {
      if (custom_reason.size() < 30)
        return refuse("For \"Other\" reasons, please provide a detailed explanation (min 30 characters).",
                      "warning");
      notes = custom_reason;
    }
    if (to_branch.empty()) return refuse("Please select a destination branch.", "warning");
    if (quantity <= 0) return refuse("Transfer quantity must be greater than 0.", "warning");
    if (source && to_branch == *source) return refuse("Cannot transfer to the same branch.", "warning");
    auto destination = valid_destination(req, to_branch);
    if (!destination) return refuse("Invalid destination branch.", "danger");
    // The write lock is taken before the stock is read: a second transfer waits and then sees
    // this one's movements.
    begin_write(session);
    session.refresh(*product);
    const double source_stock = product->get_branch_stock(session, source);
    if (source_stock < quantity) {
      session.rollback();
      return refuse("Insufficient stock. Available: " + stock_text(session, *product, source, source_stock) +
                        ", Required: " + models::rules::shortest(quantity),
                    "danger");
    }
    transfer_pair(req, session, *product, to_branch, quantity, source_stock, "branch_transfer", notes);
    session.commit();
    web::flash(req,
               "Successfully transferred " + models::rules::shortest(quantity) + " units of " +
                   product_name(*product) + " to " + destination->name.value_or(""),
               "success");
    return to_movements(req, uuid);
  } catch (const std::invalid_argument&) {
    session.rollback();
    web::flash(req, "Invalid quantity. Please enter a valid number.", "danger");
    return page();
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("Transfer error: {}", e.what());
    web::flash(req, std::string("Error transferring stock: ") + e.what(), "danger");
    return page();
  }
}

Response bulk_transfer_stock(Request& req) {
  return web::render("inventory/bulk_transfer.html",
                     {{"available_branches", json_list(transfer_destinations(req), record_json)}});
}

double json_quantity(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float(value.get<std::string>());
  throw std::invalid_argument("float() argument must be a string or a real number");
}

Response bulk_answer(bool success, const std::string& message, int status) {
  return web::jsonify({{"success", success}, {"message", message}}, status);
}

Response process_bulk_transfer(Request& req) {
  orm::Session& session = db(req);
  try {
    const Json& body = req.json();
    if (json_falsy(body)) return bulk_answer(false, "No data provided", 400);
    if (!body.is_object()) throw std::invalid_argument("the request body must be a JSON object");
    const Json to = body.value("to_branch_uuid", Json());
    const Json transfers = body.value("transfers", Json::array());
    if (json_falsy(to) || json_falsy(transfers))
      return bulk_answer(false, "Missing destination branch or products", 400);
    if (!to.is_string()) throw std::invalid_argument("to_branch_uuid must be a text");
    const std::string to_branch = to.get<std::string>();
    auto user = user_of(req);
    const std::optional<std::string> source = non_empty(user->branch_uuid);
    if (!session.get<models::Branch>(orm::Value(to_branch)))
      throw std::runtime_error("No branch with uuid " + to_branch + ".");
    if (source && to_branch == *source)
      return bulk_answer(false, "Cannot transfer to the current branch", 400);
    auto destination = valid_destination(req, to_branch);
    if (!destination) return bulk_answer(false, "Invalid destination branch.", 400);
    if (!transfers.is_array()) throw std::invalid_argument("transfers must be a list");
    begin_write(session);
    int count = 0;
    for (const Json& item : transfers) {
      if (!item.is_object()) throw std::invalid_argument("each transfer must be an object");
      const double quantity = item.contains("quantity") ? json_quantity(item["quantity"]) : 0.0;
      if (!std::isfinite(quantity)) throw std::invalid_argument("quantity is not a finite number");
      if (quantity <= 0) continue;
      const Json product_uuid = item.value("product_uuid", Json());
      if (!product_uuid.is_string()) continue;
      auto product = session.get<Product>(orm::Value(product_uuid.get<std::string>()));
      if (!product || product->deleted.value_or(false)) continue;
      if (product->store_uuid && user->store_uuid && *product->store_uuid != *user->store_uuid) continue;
      const double source_stock = product->get_branch_stock(session, source);
      if (source_stock < quantity) {
        session.rollback();
        return bulk_answer(false,
                           "Insufficient stock for " + product_name(*product) +
                               ". Available: " + stock_text(session, *product, source, source_stock),
                           400);
      }
      transfer_pair(req, session, *product, to_branch, quantity, source_stock, "bulk_transfer",
                    "Bulk transfer of " + models::rules::shortest(quantity) + " " +
                        product->base_unit.value_or("") + " to " + destination->name.value_or(""));
      ++count;
    }
    if (count == 0) {
      session.rollback();
      return bulk_answer(false, "No valid items targeted for transfer", 400);
    }
    session.commit();
    return bulk_answer(true,
                       "Successfully processed " + std::to_string(count) + " product transfers to " +
                           destination->name.value_or(""),
                       200);
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("Bulk transfer error: {}", e.what());
    return bulk_answer(false, std::string("Transfer failed: ") + e.what(), 500);
  }
}

Response api_product_search(Request& req) {
  const std::string q = trim(req.args().get("q").value_or(""));
  Json out = Json::array();
  if (q.empty()) return web::jsonify(out);
  auto user = user_of(req);
  auto products = db(req)
                      .query<Product>()
                      .where(std::string("store_uuid = :s AND ") + kLive +
                                 " AND (name LIKE :p OR sku LIKE :p OR barcode LIKE :p)",
                             {{"s", user->store_uuid ? orm::Value(*user->store_uuid) : orm::Value()},
                              {"p", "%" + q + "%"}})
                      .limit(10)
                      .all();
  for (const auto& p : products) {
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

// ---- Reconciliation --------------------------------------------------------------------------------

// Product uuid to the sum of its live movements, for every product that has any: one pass over the
// table (walking a product index for the grouping would look each movement up on its own).
std::map<std::string, double> ledger_sums(orm::Session& session) {
  std::map<std::string, double> out;
  for (const auto& row : session.execute(std::string("SELECT product_uuid, COALESCE(SUM(quantity), 0.0) FROM "
                                                     "stock_movement NOT INDEXED WHERE ") +
                                         kLive + " GROUP BY product_uuid"))
    out[row.at(0).as_text()] = row.at(1).as_real();
  return out;
}

Response reconcile_all_products(Request& req) {
  orm::Session& session = db(req);
  try {
    // Each reconciliation reads a ledger sum and writes the cache from it: no sale may land between.
    begin_write(session);
    // The products are read as plain rows, and only one whose cache disagrees with its ledger is
    // loaded as a record: with ten thousand records in the session, every later flush and commit
    // would walk all of them looking for changes.
    struct Listed {
      std::string uuid;
      std::string name;
      double stock;
    };
    std::vector<Listed> products;
    // Read through the column, so the figure is the one a loaded record would hold.
    const orm::Column& stock_column = Product::orm_table().column("stock");
    for (const auto& row :
         session.execute("SELECT uuid, name, stock FROM product WHERE " + store_scope(), scope_params(req))) {
      const orm::Value stock = stock_column.normalize(row.at(2));
      products.push_back({row.at(0).as_text(), row.at(1).is_null() ? "" : row.at(1).as_text(),
                          stock.is_null() ? 0.0 : stock.as_real()});
    }
    // Records loaded since the last commit; once committed they leave the session again.
    std::vector<std::shared_ptr<Product>> loaded;
    // Every ledger sum in one grouped query: a product whose cache already agrees with its ledger is
    // answered from it, and only the others go through the product's own reconciliation.
    const std::map<std::string, double> sums = ledger_sums(session);
    Json details = Json::array();
    int fixed = 0;
    for (const auto& listed : products) {
      models::ReconcileResult r;
      r.before = r.after = listed.stock;
      const auto sum = sums.find(listed.uuid);
      // A product without any live movement has no ledger to follow: its cached stock predates the
      // ledger and is kept.
      const bool agrees =
          sum == sums.end() ||
          (sum->second >= -kTolerance && std::abs(listed.stock - std::max(sum->second, 0.0)) <= kTolerance);
      std::string name = listed.name;
      if (!agrees) {
        auto product = session.get<Product>(orm::Value(listed.uuid));
        if (!product) throw std::runtime_error("product " + listed.uuid + " vanished during reconciliation");
        r = product->reconcile_stock(session);
        name = product_name(*product);
        loaded.push_back(product);
      }
      details.push_back({{"product_uuid", listed.uuid},
                         {"product_name", name},
                         {"matched", r.matched},
                         {"before", r.before},
                         {"after", r.after},
                         {"fixed", r.fixed}});
      if (r.fixed) {
        ++fixed;
        session.commit();
        for (const auto& p : loaded) session.expunge(*p);
        loaded.clear();
        begin_write(session);
      }
    }
    const int total = static_cast<int>(products.size());
    const int matched = total - fixed;
    auto log = std::make_shared<models::Log>();
    log->message = "Stock reconciliation completed: " + std::to_string(fixed) + " product(s) fixed, " +
                   std::to_string(matched) + " matched";
    session.add(log);
    session.commit();
    return web::jsonify({{"success", true},
                         {"message", "Reconciliation complete: " + std::to_string(fixed) +
                                         " products fixed, " + std::to_string(matched) + " matched"},
                         {"total_products", total},
                         {"total_fixed", fixed},
                         {"details", details}});
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("Error reconciling products: {}", e.what());
    return web::jsonify({{"error", std::string("Reconciliation failed: ") + e.what()}}, 500);
  }
}

Response api_auto_reconcile(Request& req, const Options& options) {
  try {
    const AutoReconcileResult r = auto_reconcile_stock(db(req), *options);
    if (r.error) return web::jsonify({{"success", false}, {"error", *r.error}}, 500);
    return web::jsonify({{"success", true}, {"fixed", r.fixed}, {"total", r.total}, {"details", r.details}});
  } catch (const std::exception& e) {
    return web::jsonify({{"success", false}, {"error", e.what()}}, 500);
  }
}

// Python's int(): blanks around, an optional sign, decimal digits.
int parse_interval(const std::string& text) {
  const std::string t = trim(text);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool digits = i < t.size();
  for (std::size_t j = i; j < t.size(); ++j)
    digits = digits && std::isdigit(static_cast<unsigned char>(t[j]));
  if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
  return std::stoi(t);
}

// ---- Stock report ----------------------------------------------------------------------------------

Json report_row_json(const StockReportRow& row) {
  return {{"product", product_json(*row.product)},
          {"current_stock", row.current_stock},
          {"is_low_stock", row.is_low_stock},
          {"is_overstock", row.is_overstock},
          {"stock_value", row.stock_value}};
}

Response stock_report(Request& req) {
  auto products =
      db(req).query<Product>().where(std::string(kLive) + " AND " + store_scope(), scope_params(req)).all();
  std::vector<StockReportRow> rows;
  rows.reserve(products.size());
  for (const auto& p : products) rows.push_back(stock_report_row(p));
  const StockReport report = stock_report_figures(std::move(rows));
  Json data = Json::array();
  for (const auto& row : report.rows) data.push_back(report_row_json(row));
  return web::render("inventory/stock_report.html", {{"stock_data", data},
                                                     {"total_value", report.total_value},
                                                     {"low_stock_count", report.low_stock_count}});
}

// Every product with its cached stock and its newest live movement, to look into discrepancies.
Response stock_reconciliation(Request& req) {
  orm::Session& session = db(req);
  auto products =
      session.query<Product>().where(std::string(kLive) + " AND " + store_scope(), scope_params(req)).all();
  Json rows = Json::array();
  for (const auto& p : products) {
    auto last = session.query<StockMovement>()
                    .where(std::string("product_uuid = :p AND ") + kLive, {{"p", p->uuid}})
                    .order_by("created_at DESC, rowid DESC")
                    .first();
    rows.push_back({{"product", product_json(*p)},
                    {"calculated_stock", p->stock},
                    {"last_movement", last ? movement_json(*last) : Json(nullptr)}});
  }
  return web::render("inventory/stock_reconciliation.html", {{"reconciliation_data", rows}});
}

}  // namespace

// ---- Public helpers ------------------------------------------------------------------------------

bool json_falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::optional<std::string> current_user_uuid(Request& req) {
  auto user = user_of(req);
  if (!user) return std::nullopt;
  return user->uuid;
}

std::optional<std::string> current_branch_uuid(Request& req) {
  auto user = user_of(req);
  if (user && non_empty(user->branch_uuid)) return user->branch_uuid;
  return setting(req, "BRANCH_UUID");
}

std::optional<std::string> current_store_uuid(Request& req) {
  auto user = user_of(req);
  if (user && non_empty(user->store_uuid)) return user->store_uuid;
  return setting(req, "STORE_UUID");
}

AutoReconcileResult auto_reconcile_stock(orm::Session& session, const StockOptions& options) {
  AutoReconcileResult result;
  auto log = models::rules::app_log();
  try {
    const auto text = options.reconcile_interval();
    const int interval = parse_interval(text.value_or("60"));
    auto settings = models::Settings::get_settings(session);
    // The stamp is read again under the write lock: a run that started meanwhile has stamped it.
    begin_write(session);
    session.refresh(*settings);
    const orm::Timestamp now = options.now();
    if (settings->last_stock_reconciliation_time) {
      const double elapsed =
          std::chrono::duration<double>(now - *settings->last_stock_reconciliation_time).count() / 60.0;
      if (elapsed < interval) {
        log->debug("Stock reconciliation skipped \u2014 last ran {:.1f} min ago (interval: {} min).", elapsed,
                   interval);
        session.rollback();
        return result;
      }
    }
    log->info("Starting bulk auto-reconcile (interval: {} min)...", interval);
    std::map<std::string, double> sum_map = ledger_sums(session);
    if (sum_map.empty()) {
      settings->last_stock_reconciliation_time = now;
      session.commit();
      return result;
    }
    std::vector<std::shared_ptr<Product>> products;
    for (const auto& [uuid, sum] : sum_map) {
      if (auto p = session.get<Product>(orm::Value(uuid))) products.push_back(p);
    }
    for (const auto& product : products) {
      const double ledger_sum = sum_map[product->uuid];
      const double current = product->stock;
      if (ledger_sum < -kTolerance) {
        const models::ReconcileResult r = product->reconcile_stock(session);
        if (r.fixed) {
          ++result.fixed;
          result.details.push_back({{"name", product_name(*product)},
                                    {"before", r.before},
                                    {"after", r.after},
                                    {"reason", "cross_device_oversell"}});
        }
        continue;
      }
      const double target = std::max(ledger_sum, 0.0);
      if (std::abs(current - target) > kTolerance + 1e-9) {
        product->stock = target;
        product->last_synced.reset();
        ++result.fixed;
        result.details.push_back({{"name", product_name(*product)},
                                  {"before", current},
                                  {"after", target},
                                  {"reason", "cache_drift"}});
      }
    }
    settings->last_stock_reconciliation_time = now;
    session.commit();
    if (result.fixed > 0)
      log->info("Auto-reconcile: fixed {} product(s). Details: {}", result.fixed, result.details.dump());
    result.total = static_cast<int>(products.size());
    return result;
  } catch (const std::exception& e) {
    session.rollback();
    log->error("Auto-reconcile failed: {}", e.what());
    AutoReconcileResult failed;
    failed.error = std::string("Auto-reconcile failed: ") + e.what();
    return failed;
  }
}

StockReportRow stock_report_row(const std::shared_ptr<Product>& product) {
  StockReportRow row;
  row.product = product;
  row.current_stock = product->stock;
  row.is_low_stock = row.current_stock <= product->min_stock_level.value_or(0);
  const int max_level = product->max_stock_level.value_or(0);
  row.is_overstock = max_level != 0 && row.current_stock >= max_level;
  row.stock_value = row.current_stock * product->cost_price.value_or(0.0);
  return row;
}

StockReport stock_report_figures(std::vector<StockReportRow> rows) {
  StockReport report;
  std::stable_sort(rows.begin(), rows.end(), [](const StockReportRow& a, const StockReportRow& b) {
    return a.current_stock < b.current_stock;
  });
  for (const auto& row : rows) {
    report.total_value += row.stock_value;
    if (row.is_low_stock) ++report.low_stock_count;
  }
  report.rows = std::move(rows);
  return report;
}

double parse_float(const std::string& text) {
  const std::string t = trim(text);
  const auto fail = [&] {
    return std::invalid_argument("could not convert string to float: '" + text + "'");
  };
  if (t.empty()) throw fail();
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) throw fail();
  // strtod reads hexadecimal and "infinity"-like texts as Python does not; refuse the hexadecimal ones.
  if (t.find_first_of("xX") != std::string::npos) throw fail();
  return value;
}

double round_to(double value, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

std::string general(double value, bool with_sign) {
  if (value == 0) value = 0.0;  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, with_sign ? "%+g" : "%g", value);
  return buf;
}

std::optional<std::string> same_origin_referrer(Request& req) {
  const std::string referrer = req.header("Referer");
  if (referrer.empty()) return std::nullopt;
  const std::string origin = req.host_url();
  if (referrer.size() < origin.size() || referrer.compare(0, origin.size(), origin) != 0) return std::nullopt;
  std::string rest = referrer.substr(origin.size());
  if (rest.empty()) return std::string("/");
  if (rest[0] != '/' || (rest.size() > 1 && (rest[1] == '/' || rest[1] == '\\'))) return std::nullopt;
  const auto hash = rest.find('#');
  if (hash != std::string::npos) rest.erase(hash);
  return rest;
}

void add_write_gate_hooks(web::Blueprint& bp) {
  bp.before_request([](Request& req) -> std::optional<Response> {
    const std::string& m = req.method();
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      sync::pos_writing gate;
      gate.enter();
      req.g().set(kWriteGateKey, gate);
    }
    return std::nullopt;
  });
  bp.teardown_request([](Request& req, std::exception_ptr error) {
    if (auto* gate = req.g().get_if<sync::pos_writing>(kWriteGateKey)) gate->exit(error);
  });
}

void add_stock_routes(web::Blueprint& bp, StockOptions given) {
  if (!given.now) given.now = [] { return models::utcnow(); };
  if (!given.reconcile_interval) {
    given.reconcile_interval = []() -> std::optional<std::string> {
      const char* v = std::getenv("STOCK_RECONCILE_INTERVAL_MINUTES");
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  const Options options = std::make_shared<const StockOptions>(std::move(given));
  using decorators::admin_required;
  bp.route("/api/auto_reconcile", {"GET"},
           admin_required([options](Request& req) { return api_auto_reconcile(req, options); }),
           "api_auto_reconcile");
  bp.route("/reconcile_all", {"POST"}, admin_required(reconcile_all_products), "reconcile_all_products");
  bp.route("/stock-movements/<string:product_uuid>", {"GET"}, admin_required(view_stock_movements),
           "view_stock_movements");
  bp.route("/stock-movements/", {"GET"}, admin_required(view_all_stock_movements),
           "view_all_stock_movements");
  bp.route("/adjust-stock/<string:product_uuid>", {"GET", "POST"}, admin_required(adjust_stock),
           "adjust_stock");
  bp.route("/adjust-stock-all/", {"GET"}, admin_required(adjust_stock_all), "adjust_stock_all");
  bp.route("/restock/<string:product_uuid>", {"POST"}, admin_required(restock_product), "restock_product");
  // Owners and admins only, like every other stock change of the blueprint.
  bp.route("/transfer-stock/<string:product_uuid>", {"GET", "POST"}, admin_required(transfer_stock),
           "transfer_stock");
  bp.route("/stock-report/", {"GET"}, admin_required(stock_report), "stock_report");
  bp.route("/stock-reconciliation/", {"GET"}, admin_required(stock_reconciliation), "stock_reconciliation");
  bp.route("/transfer/bulk", {"GET"}, admin_required(bulk_transfer_stock), "bulk_transfer_stock");
  bp.route("/api/product-search", {"GET"}, admin_required(api_product_search), "api_product_search");
  bp.route("/transfer/bulk", {"POST"}, admin_required(process_bulk_transfer), "process_bulk_transfer");
}

}  // namespace kov::routes::inventory
