#include "routes/inventory/purchases.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "routes/inventory/blueprint.h"
#include "routes/inventory/stock.h"
#include "sync/sync_utils.h"
#include "utils/filters.h"

namespace kov::routes::inventory {
namespace {

using models::BulkPrice;
using models::FinancialInstrument;
using models::Product;
using models::PurchaseExpense;
using models::PurchaseExpenseItem;
using models::Supplier;
using web::Request;
using web::Response;

constexpr double kPaidTolerance = 0.001;
constexpr double kQuantityTolerance = 0.0001;
constexpr const char* kLive = "COALESCE(deleted, 0) = 0";

orm::Session& db(Request& req) { return decorators::request_session(req); }

std::string setting(Request& req, const std::string& name) { return req.app().settings().get_string(name); }

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string reference_of(const std::string& uuid) {
  std::string ref = uuid.substr(0, 8);
  for (char& c : ref)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return ref;
}

std::string today_utc_text() {
  return orm::format_date(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(models::utcnow())});
}

// `last_restock_date` keeps the till's stored convention: UTC plus APP_TIMEZONE_OFFSET (one hour unset).
orm::Timestamp restock_stamp(Request& req) {
  return models::utcnow() + utils::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET"));
}

// Rows of the current store (and legacy rows without a store); nothing at all when no store is known.
template <class T>
orm::Query<T> store_rows(Request& req) {
  auto q = db(req).query<T>();
  if (auto store = current_store_uuid(req))
    q.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  else
    q.where("0");
  return q;
}

std::shared_ptr<PurchaseExpense> find_purchase(Request& req, const std::string& uuid) {
  return store_rows<PurchaseExpense>(req).where("uuid = :u", {{"u", uuid}}).where(kLive).first();
}

std::vector<std::shared_ptr<PurchaseExpenseItem>> lines_of(orm::Session& session,
                                                           const std::string& purchase) {
  return session.query<PurchaseExpenseItem>()
      .where("purchase_uuid = :p", {{"p", purchase}})
      .order_by("rowid")
      .all();
}

std::vector<std::shared_ptr<Supplier>> store_suppliers(Request& req) {
  return store_rows<Supplier>(req).where(kLive).order_by("name").all();
}

using models::record_json;

Json supplier_list(Request& req) {
  Json out = Json::array();
  for (const auto& s : store_suppliers(req)) out.push_back(record_json(*s));
  return out;
}

std::string supplier_name(orm::Session& session, const std::optional<std::string>& uuid) {
  if (!uuid || uuid->empty()) return "";
  auto s = session.get<Supplier>(orm::Value(*uuid));
  return s ? s->name.value_or("") : "";
}

// A purchase as its pages show it: the record with its reference and supplier's name, and for the
// detail and edit pages its live lines (with their products' names), debt and recording user.
Json purchase_json(orm::Session& session, const PurchaseExpense& p, bool with_lines) {
  Json row = record_json(p);
  row["reference"] = reference_of(p.uuid);
  row["supplier_name"] = supplier_name(session, p.supplier_uuid);
  if (!with_lines) return row;
  Json items = Json::array();
  for (const auto& item : lines_of(session, p.uuid)) {
    if (item->deleted.value_or(false)) continue;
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

// A JSON number or a text holding one. A text that is no number, or a number that is not finite, is
// an invalid value (std::invalid_argument); null, lists and objects are a fault of the request.
double number_of(const Json& value) {
  double out = 0.0;
  if (value.is_boolean())
    out = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number())
    out = value.get<double>();
  else if (value.is_string())
    out = parse_float(value.get<std::string>());
  else
    throw std::runtime_error(std::string("float() argument must be a string or a real number, not '") +
                             value.type_name() + "'");
  if (!std::isfinite(out)) throw std::invalid_argument("Invalid number.");
  return out;
}

double number_at(const Json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : number_of(*it);
}

// A text key: absent, null and "" give none; anything but a text is a fault of the request.
std::optional<std::string> text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' must be a text");
  return non_empty(it->get<std::string>());
}

std::optional<std::string> notes_of(const Json& body) {
  auto notes = text_at(body, "notes");
  if (!notes) return std::nullopt;
  return non_empty(std::string(text::trim(*notes)));
}

orm::Date date_of(const std::string& text) {
  auto d = parse_ymd(text);
  if (!d || text.size() != 10)
    throw std::invalid_argument("time data '" + text + "' does not match format '%Y-%m-%d'");
  return *d;
}

// A refusal answered before anything is written.
struct Refusal {
  int status;
  std::string error;
};

Response error_answer(int status, const std::string& error) {
  return web::jsonify({{"error", error}}, status);
}

// Runs the writing part of a purchase request: an invalid value (a number or date that does not read,
// stock that is not there) is refused with 400, any other failure is logged and answered with 500;
// both roll the whole request back.
template <class F>
Response guarded_write(orm::Session& session, const std::string& log_prefix, F&& write) {
  try {
    return write();
  } catch (const std::invalid_argument& e) {
    session.rollback();
    return error_answer(400, std::string("Invalid value: ") + e.what());
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("{}{}", log_prefix, e.what());
    return error_answer(500, std::string("An error occurred: ") + e.what());
  }
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// One line of an order as the form sent it, checked and with its derived values.
struct SubmittedLine {
  std::optional<std::string> item_uuid;
  std::shared_ptr<Product> product;
  double quantity = 0.0;
  double quantity_per_unit = 1.0;
  double base_quantity = 0.0;
  double unit_cost = 0.0;
  double cost_per_base = 0.0;
  double line_total = 0.0;
  std::string unit_name = "Piece";
  Json selling_price;  // as sent; null when absent
};

struct Order {
  std::vector<SubmittedLine> lines;
  double running_total = 0.0;
};

// Checks every line in order; the first failing line gives the refusal. `cost_decimals` is how the
// cost of one base unit is rounded when it is derived. Nothing is written.
std::variant<Order, Refusal> read_lines(Request& req, const Json& items, int cost_decimals) {
  Order order;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& entry = items[i];
    const std::string n = "Item " + std::to_string(i + 1) + ": ";
    if (!entry.is_object()) throw std::runtime_error(n + "the line must be an object");
    SubmittedLine line;
    const auto product_uuid = text_at(entry, "product_uuid");
    line.quantity = number_at(entry, "quantity", 0.0);
    line.unit_cost = number_at(entry, "unit_cost", 0.0);
    line.quantity_per_unit = number_at(entry, "quantity_per_unit", 1.0);
    const double sent_cost_per_base = number_at(entry, "unit_cost_per_base", 0.0);
    line.unit_name = text_at(entry, "unit_name").value_or("Piece");
    line.item_uuid = text_at(entry, "item_uuid");
    if (auto it = entry.find("selling_price"); it != entry.end()) line.selling_price = *it;
    if (!product_uuid) return Refusal{400, n + "product is required."};
    if (line.quantity <= 0) return Refusal{400, n + "quantity must be positive."};
    if (line.unit_cost < 0) return Refusal{400, n + "unit cost cannot be negative."};
    // A unit of no base units would record a line that moves no stock, and a negative one would take
    // stock away under a purchase.
    if (line.quantity_per_unit <= 0) return Refusal{400, n + "quantity per unit must be greater than 0"};
    line.product = store_rows<Product>(req).where("uuid = :u", {{"u", *product_uuid}}).first();
    if (!line.product) return Refusal{404, n + "product not found."};
    line.base_quantity = round_to(line.quantity * line.quantity_per_unit, 3);
    line.cost_per_base = sent_cost_per_base > 0
                             ? sent_cost_per_base
                             : round_to(line.unit_cost / line.quantity_per_unit, cost_decimals);
    line.line_total = round_to(line.quantity * line.unit_cost, 2);
    order.running_total += line.line_total;
    order.lines.push_back(std::move(line));
  }
  return order;
}

// Writes the submitted line's quantities, unit and costs into a stored line.
void fill_line(PurchaseExpenseItem& item, const SubmittedLine& line) {
  item.quantity = line.quantity;
  item.quantity_per_unit = line.quantity_per_unit;
  item.quantity_base_units = line.base_quantity;
  item.unit_name = line.unit_name;
  item.unit_cost = line.unit_cost;
  item.unit_cost_per_base = line.cost_per_base;
  item.line_total = line.line_total;
}

// A new line of the purchase, of the current store, branch and till; `previous_cost` is the product's
// cost price before the line.
void add_line(Request& req, orm::Session& session, const std::string& purchase_uuid,
              const SubmittedLine& line, double previous_cost) {
  auto item = std::make_shared<PurchaseExpenseItem>();
  item->purchase_uuid = purchase_uuid;
  item->product_uuid = line.product->uuid;
  fill_line(*item, line);
  item->previous_unit_cost = previous_cost;
  item->store_uuid = current_store_uuid(req);
  item->branch_uuid = current_branch_uuid(req);
  item->device_uuid = non_empty(setting(req, "DEVICE_UUID"));
  session.add(item);
}

struct Totals {
  double total = 0.0, paid = 0.0, balance = 0.0;
  std::string status;
};

Totals totals_of(double running_total, double paid_requested) {
  Totals t;
  t.total = round_to(running_total, 2);
  t.paid = std::min(round_to(paid_requested, 2), t.total);
  t.balance = round_to(t.total - t.paid, 2);
  if (t.balance <= kPaidTolerance) {
    t.status = "paid";
    t.balance = 0.0;
  } else {
    t.status = t.paid <= 0 ? "unpaid" : "partial";
  }
  return t;
}

// The selling price a line brings: a number above 0 (or a text holding one); anything else leaves
// the product's price as it is.
std::optional<double> accepted_selling_price(const Json& sent) {
  if (sent.is_null()) return std::nullopt;
  try {
    const double v = number_of(sent);
    if (v > 0) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Applies the line's selling price to the product; answers the selling price after it.
double apply_selling_price(Product& product, const Json& sent) {
  if (auto v = accepted_selling_price(sent)) product.selling_price = *v;
  return product.selling_price.value_or(0.0);
}

std::string creditor_name(orm::Session& session, const std::optional<std::string>& supplier_uuid) {
  const std::string name = supplier_name(session, supplier_uuid);
  return name.empty() ? "Supplier" : name;
}

std::shared_ptr<FinancialInstrument> new_supplier_debt(Request& req, orm::Session& session, double balance,
                                                       orm::Date date, const std::string& creditor,
                                                       const std::string& notes) {
  auto debt = std::make_shared<FinancialInstrument>();
  debt->type = "Debt";
  debt->amount = balance;
  debt->outstanding_balance = balance;
  debt->start_date = date;
  debt->status = "Outstanding";
  debt->is_system_generated = true;
  debt->lender_or_debtor_name = creditor;
  debt->notes = notes;
  debt->recorded_by_user_uuid = current_user_uuid(req);
  debt->store_uuid = current_store_uuid(req);
  debt->branch_uuid = current_branch_uuid(req);
  debt->device_uuid = non_empty(setting(req, "DEVICE_UUID"));
  session.add(debt);
  session.flush();
  return debt;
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
  for (const auto& p : store_rows<Product>(req).where(kLive).where("active = 1").order_by("name").all())
    out.push_back(record_json(*p));
  return out;
}

Response new_purchase(Request& req) {
  if (req.method() != "POST") return purchase_form(req, {{"products", product_choices(req)}});
  orm::Session& session = db(req);
  return guarded_write(session, "Error creating purchase order: ", [&]() -> Response {
    const Json& body = req.json();
    if (json_falsy(body)) return error_answer(400, "No data provided.");
    if (!body.is_object()) throw std::runtime_error("the order must be a JSON object");
    const auto date_text = text_at(body, "date");
    const auto supplier_uuid = text_at(body, "supplier_uuid");
    const double amount_paid = number_at(body, "amount_paid", 0.0);
    const auto notes = notes_of(body);
    const Json items = body.value("items", Json::array());
    if (!items.is_array() && !items.is_null()) throw std::runtime_error("'items' must be a list");
    if (json_falsy(items)) return error_answer(400, "At least one item is required.");
    // A payment below zero would leave a balance above the goods' total and a debt to match.
    if (amount_paid < 0) return error_answer(400, "Amount paid cannot be negative.");
    const orm::Date date = date_of(date_text.value_or(today_utc_text()));
    // The products' stock and costs the order averages with are read under the write lock.
    begin_write(session);
    auto read = read_lines(req, items, 2);
    if (auto* refusal = std::get_if<Refusal>(&read)) return error_answer(refusal->status, refusal->error);
    Order& order = std::get<Order>(read);
    const Totals t = totals_of(order.running_total, amount_paid);

    auto header = std::make_shared<PurchaseExpense>();
    header->date = date;
    header->supplier_uuid = supplier_uuid;
    header->recorded_by_user_uuid = current_user_uuid(req);
    header->total_amount = t.total;
    header->amount_paid = t.paid;
    header->balance = t.balance;
    header->payment_status = t.status;
    header->notes = notes;
    header->store_uuid = current_store_uuid(req);
    header->branch_uuid = current_branch_uuid(req);
    header->device_uuid = non_empty(setting(req, "DEVICE_UUID"));
    session.add(header);
    session.flush();
    const std::string ref = reference_of(header->uuid);

    // Every line records the cost its product had before this order, even a product on two lines.
    std::map<std::string, double> cost_before_order;
    for (const auto& line : order.lines)
      cost_before_order.emplace(line.product->uuid, line.product->cost_price.value_or(0.0));

    std::vector<std::string> price_changes, stock_texts;
    for (const auto& line : order.lines) {
      Product& product = *line.product;
      // The stock as stored inside this write transaction, after the order's earlier lines.
      session.refresh(product);
      add_line(req, session, header->uuid, line, cost_before_order[product.uuid]);

      const double previous = product.stock;
      const double old_cost = product.cost_price.value_or(0.0);
      const double old_selling = product.selling_price.value_or(0.0);
      double new_cost = old_cost;
      if (line.cost_per_base > 0 && line.base_quantity > 0) {
        const double combined = previous + line.base_quantity;
        new_cost =
            combined > 0
                ? round_to((previous * old_cost + line.base_quantity * line.cost_per_base) / combined, 4)
                : line.cost_per_base;
      }
      product.cost_price = new_cost;
      const double new_selling = apply_selling_price(product, line.selling_price);
      product.last_restock_date = restock_stamp(req);
      const double new_stock = product.update_stock_atomic(session, line.base_quantity);
      MovementFields m;
      m.quantity = line.base_quantity;
      m.movement_type = "purchase";
      m.reference_type = "purchase_order";
      m.reference_uuid = header->uuid;
      m.previous_stock = previous;
      m.current_stock = new_stock;
      create_stock_movement(actor_of(req), session, product, m);
      if (auto text =
              price_change_text(product.name.value_or(""), old_cost, new_cost, old_selling, new_selling))
        price_changes.push_back(*text);
      const std::string name = product.name.value_or("");
      if (line.unit_name == "Piece" || line.base_quantity == line.quantity)
        stock_texts.push_back("+" + general(line.quantity) + " to " + name);
      else
        stock_texts.push_back("+" + general(line.quantity) + " " + line.unit_name + " (" +
                              general(line.base_quantity) + " pcs) to " + name);
    }

    if (t.status != "paid" && t.balance > 0) {
      auto debt =
          new_supplier_debt(req, session, t.balance, date, creditor_name(session, supplier_uuid),
                            "Auto-generated from Purchase Order #" + ref + " on " + orm::format_date(date));
      header->financial_instrument_uuid = debt->uuid;
    }
    session.commit();
    sync::_mark_activity();

    std::string message = "Stock updated: " + joined(stock_texts, ", ");
    if (!price_changes.empty()) message += ". Prices updated: " + joined(price_changes, "; ");
    return web::jsonify({{"success", true},
                         {"purchase_uuid", header->uuid},
                         {"message", message},
                         {"price_changes", price_changes}},
                        201);
  });
}

// ---- List and detail ---------------------------------------------------------------------------------

Response list_purchases(Request& req) {
  orm::Session& session = db(req);
  const auto status = req.args().get("status");
  const auto supplier = req.args().get("supplier_uuid");
  auto q = store_rows<PurchaseExpense>(req).where(kLive);
  if (status && !status->empty()) q.where("payment_status = :st", {{"st", *status}});
  if (supplier && !supplier->empty()) q.where("supplier_uuid = :su", {{"su", *supplier}});
  const auto purchases = q.order_by("date DESC, rowid DESC").all();
  double total_value = 0, total_paid = 0, total_balance = 0;
  std::int64_t unpaid = 0;
  Json rows = Json::array();
  for (const auto& p : purchases) {
    total_value += p->total_amount;
    total_paid += p->amount_paid;
    total_balance += p->balance;
    if (p->payment_status != "paid") ++unpaid;
    rows.push_back(purchase_json(session, *p, false));
  }
  return web::render("inventory/purchase_orders.html",
                     {{"active_page", "purchases"},
                      {"purchases", rows},
                      {"suppliers", supplier_list(req)},
                      {"total_value", total_value},
                      {"total_paid", total_paid},
                      {"total_balance", total_balance},
                      {"unpaid_count", unpaid},
                      {"status_filter", status ? Json(*status) : Json(nullptr)},
                      {"supplier_filter", supplier ? Json(*supplier) : Json(nullptr)}});
}

Response view_purchase(Request& req) {
  auto purchase = find_purchase(req, req.view_args().value("purchase_uuid", ""));
  if (!purchase) web::abort(404);
  return web::render("inventory/purchase_order_detail.html",
                     {{"active_page", "purchases"}, {"purchase", purchase_json(db(req), *purchase, true)}});
}

// ---- Product search of the purchase form --------------------------------------------------------------

Response api_product_search_for_purchase(Request& req) {
  try {
    const std::string q(text::trim(req.args().get("q", "")));
    const long long limit = parse_whole(req.args().get("limit", "")).value_or(20);
    Json products = Json::array();
    if (q.empty()) return web::jsonify({{"products", products}});
    orm::Session& session = db(req);
    auto found = session.query<Product>()
                     .where(std::string("active = 1 AND ") + kLive)
                     .where(
                         "(lower(name) LIKE lower(:pat) OR lower(barcode) LIKE lower(:pat) OR "
                         "lower(sku) LIKE lower(:pat))",
                         {{"pat", "%" + q + "%"}})
                     .order_by("name")
                     .limit(limit)
                     .all();
    for (const auto& p : found) {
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
    return error_answer(500, e.what());
  }
}

// ---- Editing -------------------------------------------------------------------------------------------

struct EditContext {
  Request& req;
  orm::Session& session;
  PurchaseExpense& purchase;
  std::string ref;
};

MovementFields edit_movement(const EditContext& c, double quantity, const char* type, double previous,
                             double current, const std::string& notes) {
  MovementFields m;
  m.quantity = quantity;
  m.movement_type = type;
  m.reference_type = "purchase_edit";
  m.reference_uuid = c.purchase.uuid;
  m.notes = notes;
  m.previous_stock = previous;
  m.current_stock = current;
  return m;
}

// The product's cost and selling price after one submitted line of an edit. A kept line blends only
// the base units it gained, at its new cost: an unchanged line leaves the running average alone.
std::optional<std::string> update_product_cost_and_price(EditContext& c, Product& product,
                                                         const SubmittedLine& line, double gained) {
  const double old_cost = product.cost_price.value_or(0.0);
  const double old_selling = product.selling_price.value_or(0.0);
  const double new_cost = blended_cost({product.stock, old_cost, gained, line.cost_per_base});
  product.cost_price = new_cost;
  product.last_restock_date = restock_stamp(c.req);
  const double new_selling = apply_selling_price(product, line.selling_price);
  return price_change_text(product.name.value_or(""), old_cost, new_cost, old_selling, new_selling);
}

// Replaces the purchase's lines by the submitted ones: removed lines give their stock back, kept lines
// move by their difference, new lines add theirs; every change is a movement of the ledger. Answers
// the price-change texts, in line order. Insufficient stock is std::invalid_argument.
std::vector<std::string> reconcile_purchase_lines(EditContext& c, const std::vector<SubmittedLine>& lines) {
  std::map<std::string, std::shared_ptr<PurchaseExpenseItem>> live;
  std::vector<std::shared_ptr<PurchaseExpenseItem>> live_in_order;
  for (const auto& item : lines_of(c.session, c.purchase.uuid)) {
    if (item->deleted.value_or(false)) continue;
    live[item->uuid] = item;
    live_in_order.push_back(item);
  }
  // A submitted line keeps a live line only when it names it and is of the same product; a line whose
  // product was changed is the removal of the old line plus a new one.
  std::set<std::string> kept;
  for (const auto& line : lines)
    if (line.item_uuid)
      if (auto it = live.find(*line.item_uuid);
          it != live.end() && it->second->product_uuid == line.product->uuid)
        kept.insert(*line.item_uuid);

  for (const auto& item : live_in_order) {
    if (kept.count(item->uuid)) continue;
    const double base = item->quantity_base_units.value_or(0.0);
    auto product = c.session.get<Product>(orm::Value(item->product_uuid));
    if (product && base > kQuantityTolerance) {
      const double previous = product->stock;
      const double now = product->update_stock_atomic(c.session, -base);
      create_stock_movement(actor_of(c.req), c.session, *product,
          edit_movement(c, -base, "purchase_adjustment", previous, now,
                        "Edit PO #" + c.ref + ": item removed (" + item->unit_name.value_or("") + ")"));
    }
    item->deleted = true;
  }

  std::vector<std::string> changes;
  for (const auto& line : lines) {
    Product& product = *line.product;
    double gained = 0.0;
    if (line.item_uuid && kept.count(*line.item_uuid)) {
      auto& item = *live[*line.item_uuid];
      const double old_base = item.quantity_base_units.value_or(0.0);
      const double diff = round_to(line.base_quantity - old_base, 4);
      if (std::fabs(diff) > kQuantityTolerance) {
        const double previous = product.stock;
        const double now = product.update_stock_atomic(c.session, diff);
        char amount[64];
        std::snprintf(amount, sizeof amount, "%.3f", std::fabs(diff));
        create_stock_movement(actor_of(c.req), c.session, product,
            edit_movement(c, diff, "purchase_adjustment", previous, now,
                          "Edit PO #" + c.ref + ": qty " + (diff > 0 ? "increased" : "decreased") + " by " +
                              amount + " base units (" + line.unit_name + ")"));
      }
      fill_line(item, line);
      gained = std::max(0.0, diff);
    } else {
      add_line(c.req, c.session, c.purchase.uuid, line, product.cost_price.value_or(0.0));
      const double previous = product.stock;
      const double now = product.update_stock_atomic(c.session, line.base_quantity);
      create_stock_movement(actor_of(c.req), c.session, product,
                            edit_movement(c, line.base_quantity, "purchase", previous, now,
                                          "Edit PO #" + c.ref + ": new item added (" + line.unit_name + ")"));
      gained = line.base_quantity;
    }
    if (auto text = update_product_cost_and_price(c, product, line, gained)) changes.push_back(*text);
  }
  return changes;
}

Response edit_purchase(Request& req) {
  const std::string uuid = req.view_args().value("purchase_uuid", "");
  orm::Session& session = db(req);
  if (req.method() != "POST") {
    auto purchase = find_purchase(req, uuid);
    if (!purchase) web::abort(404);
    return purchase_form(req, {{"purchase", purchase_json(session, *purchase, true)}, {"is_edit", true}});
  }
  // The purchase's amounts and the products' stock are read under the write lock, so a concurrent
  // payment or edit of the same purchase is not overwritten.
  begin_write(session);
  auto purchase = find_purchase(req, uuid);
  if (!purchase) {
    session.rollback();
    web::abort(404);
  }
  return guarded_write(session, "Error editing purchase order " + uuid + ": ", [&]() -> Response {
    const Json& body = req.json();
    if (json_falsy(body)) return error_answer(400, "No data provided.");
    if (!body.is_object()) throw std::runtime_error("the order must be a JSON object");
    const auto date_text = text_at(body, "date");
    const auto supplier_uuid = text_at(body, "supplier_uuid");
    const auto notes = notes_of(body);
    const Json items = body.value("items", Json::array());
    if (!items.is_array() && !items.is_null()) throw std::runtime_error("'items' must be a list");
    if (json_falsy(items)) return error_answer(400, "At least one item is required.");
    const orm::Date date = date_text ? date_of(*date_text) : purchase->date.value_or(orm::Date{});
    const double stored_paid = purchase->amount_paid;
    const double requested_paid = number_at(body, "amount_paid", stored_paid);
    auto read = read_lines(req, items, 4);
    if (auto* refusal = std::get_if<Refusal>(&read)) {
      session.rollback();
      return error_answer(refusal->status, refusal->error);
    }
    Order& order = std::get<Order>(read);
    const Totals t = totals_of(order.running_total, std::max(stored_paid, requested_paid));

    EditContext c{req, session, *purchase, reference_of(purchase->uuid)};
    const auto price_changes = reconcile_purchase_lines(c, order.lines);

    purchase->date = date;
    purchase->supplier_uuid = supplier_uuid;
    purchase->notes = notes;
    purchase->total_amount = t.total;
    purchase->amount_paid = t.paid;
    purchase->balance = t.balance;
    purchase->payment_status = t.status;

    std::shared_ptr<FinancialInstrument> debt;
    if (purchase->financial_instrument_uuid && !purchase->financial_instrument_uuid->empty())
      debt = session.get<FinancialInstrument>(orm::Value(*purchase->financial_instrument_uuid));
    if (debt) {
      if (t.balance <= kPaidTolerance) {
        debt->status = "Settled";
        debt->outstanding_balance = 0.0;
      } else {
        debt->status = "Outstanding";
        debt->outstanding_balance = t.balance;
        if (t.balance > debt->amount.value_or(0.0)) debt->amount = t.balance;
      }
    } else if (t.status != "paid" && t.balance > 0) {
      auto created = new_supplier_debt(
          req, session, t.balance, date, creditor_name(session, supplier_uuid),
          "Auto-generated from edited Purchase Order #" + c.ref + " on " + orm::format_date(date));
      purchase->financial_instrument_uuid = created->uuid;
    }
    session.commit();
    sync::_mark_activity();

    std::string message = "Purchase Order #" + c.ref + " updated. Stock ledger adjusted.";
    if (!price_changes.empty()) message += " Prices updated: " + joined(price_changes, "; ");
    return web::jsonify({{"success", true},
                         {"purchase_uuid", purchase->uuid},
                         {"message", message},
                         {"price_changes", price_changes}});
  });
}

// ---- Deleting ------------------------------------------------------------------------------------------

Response delete_purchase(Request& req) {
  const std::string uuid = req.view_args().value("purchase_uuid", "");
  orm::Session& session = db(req);
  // The purchase is found live under the write lock: a second deletion waits and then finds it gone,
  // instead of handing its stock back twice.
  begin_write(session);
  auto purchase = find_purchase(req, uuid);
  if (!purchase) {
    session.rollback();
    web::abort(404);
  }
  // Stock already sold cannot be handed back: the same refusal as an edit that would need it.
  return guarded_write(session, "Error deleting purchase order " + uuid + ": ", [&]() -> Response {
    const std::string ref = reference_of(purchase->uuid);
    const std::string today = today_utc_text();
    std::vector<std::string> reversals;
    for (const auto& item : lines_of(session, purchase->uuid)) {
      if (item->deleted.value_or(false)) continue;  // an edit already gave its stock back
      const double base = item->quantity_base_units.value_or(0.0);
      auto product = session.get<Product>(orm::Value(item->product_uuid));
      if (product && base > kQuantityTolerance) {
        const double previous = product->stock;
        const double now = product->update_stock_atomic(session, -base);
        MovementFields m;
        m.quantity = -base;
        m.movement_type = "purchase_reversal";
        m.reference_type = "purchase_deleted";
        m.reference_uuid = purchase->uuid;
        m.notes = "PO #" + ref + " deleted \u2014 stock reversed";
        m.previous_stock = previous;
        m.current_stock = now;
        create_stock_movement(actor_of(req), session, *product, m);
        reversals.push_back(product->name.value_or("") + ": -" + general(base) + " " +
                            non_empty(product->base_unit).value_or("pcs"));
      }
      item->deleted = true;
    }
    std::string debt_message;
    if (purchase->financial_instrument_uuid && !purchase->financial_instrument_uuid->empty())
      if (auto debt = session.get<FinancialInstrument>(orm::Value(*purchase->financial_instrument_uuid));
          debt && debt->status.value_or("") != "Settled") {
        debt->status = "Settled";
        debt->outstanding_balance = 0.0;
        std::string notes = debt->notes.value_or("");
        while (!notes.empty() && std::isspace(static_cast<unsigned char>(notes.back()))) notes.pop_back();
        debt->notes = notes + "\nAuto-settled: PO #" + ref + " deleted on " + today + ".";
        debt_message =
            " Supplier debt of " + models::rules::naira(debt->amount.value_or(0.0)) + " marked Settled.";
      }
    purchase->deleted = true;
    session.commit();
    sync::_mark_activity();
    const std::string summary =
        reversals.empty() ? "No stock changes needed." : "Stock reversed: " + joined(reversals, ", ") + ".";
    return web::jsonify({{"success", true},
                         {"message", "Purchase Order #" + ref + " deleted. " + summary + debt_message},
                         {"reversals", reversals}});
  });
}

// ---- Paying --------------------------------------------------------------------------------------------

Response pay_purchase(Request& req) {
  const std::string uuid = req.view_args().value("purchase_uuid", "");
  orm::Session& session = db(req);
  // Read under the write lock: two payments of one purchase cannot both start from the same balance.
  begin_write(session);
  auto purchase = find_purchase(req, uuid);
  if (!purchase) {
    session.rollback();
    web::abort(404);
  }
  if (purchase->payment_status == "paid") {
    session.rollback();
    return error_answer(400, "This purchase is already fully paid.");
  }
  try {
    const Json& body = req.json();
    if (!body.is_object()) throw std::runtime_error("the payment must be a JSON object");
    const double amount = number_at(body, "amount", 0.0);
    if (amount <= 0) {
      session.rollback();
      return error_answer(400, "Payment amount must be positive.");
    }
    if (amount > purchase->balance) {
      session.rollback();
      return error_answer(400, "Payment exceeds balance of " + models::rules::naira(purchase->balance) + ".");
    }
    auto user = decorators::current_user_record(req);
    purchase->record_payment(session, amount, user ? user->username.value_or("System") : "System");
    session.commit();
    sync::_mark_activity();
    return web::jsonify({{"success", true},
                         {"new_balance", purchase->balance},
                         {"payment_status", purchase->payment_status},
                         {"message", "Payment of " + models::rules::naira(amount) + " recorded."}});
  } catch (const std::invalid_argument& e) {
    session.rollback();
    return error_answer(400, e.what());
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("Error recording payment: {}", e.what());
    return error_answer(500, std::string("An error occurred: ") + e.what());
  }
}

std::string cost_part(double old_cost, double new_cost) {
  return "cost/pc " + models::rules::naira(old_cost) + " \u2192 " + models::rules::naira(new_cost) + " " +
         (new_cost > old_cost ? "\u2191" : "\u2193") + " (WAC)";
}

std::string sell_part(double old_selling, double new_selling) {
  return "sell " + models::rules::naira(old_selling) + " \u2192 " + models::rules::naira(new_selling) + " " +
         (new_selling > old_selling ? "\u2191" : "\u2193");
}

}  // namespace

double blended_cost(const LineCost& line) {
  const double before = std::max(0.0, line.stock_now - line.change);
  if (line.cost_per_base > 0 && line.change > 0)
    return round_to((before * line.basis + line.change * line.cost_per_base) / (before + line.change), 4);
  return line.basis;
}

std::optional<std::string> price_change_text(const std::string& name, double old_cost, double new_cost,
                                             double old_selling, double new_selling) {
  std::vector<std::string> parts;
  if (std::fabs(new_cost - old_cost) > 0.001) parts.push_back(cost_part(old_cost, new_cost));
  if (std::fabs(new_selling - old_selling) > 0.001) parts.push_back(sell_part(old_selling, new_selling));
  if (parts.empty()) return std::nullopt;
  return name + ": " + joined(parts, "; ");
}

void add_purchase_routes(web::Blueprint& bp) {
  using decorators::admin_required;
  bp.route("/api/product_search_for_purchase", {"GET"}, admin_required(api_product_search_for_purchase),
           "api_product_search_for_purchase");
  bp.route("/purchases", {"GET"}, admin_required(list_purchases), "list_purchases");
  bp.route("/purchases/new", {"GET", "POST"}, admin_required(new_purchase), "new_purchase");
  bp.route("/purchases/<purchase_uuid>", {"GET"}, admin_required(view_purchase), "view_purchase");
  bp.route("/purchases/<purchase_uuid>/edit", {"GET", "POST"}, admin_required(edit_purchase),
           "edit_purchase");
  bp.route("/purchases/<purchase_uuid>/delete", {"POST"}, admin_required(delete_purchase), "delete_purchase");
  bp.route("/purchases/<purchase_uuid>/pay", {"POST"}, admin_required(pay_purchase), "pay_purchase");
}

}  // namespace kov::routes::inventory
