#include "routes/pos/blueprint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
#include "migrations/catalogue_version.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/json/text_writer.h"
#include "platform/text/text.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/common/kept_list.h"
#include "services/shift_cash.h"
#include "sync/pos_lock.h"
#include "sync/sync_utils.h"
#include "utils/filters.h"

namespace kov::routes::pos {
namespace {

using web::Request;
using web::Response;
namespace rules = models::rules;

constexpr double MERGE_TOLERANCE = 0.01;
constexpr double PAID_TOLERANCE = 0.01;
constexpr double STOCK_TOLERANCE = 1e-09;
constexpr const char* WRITE_GATE_KEY = "_pos_write_cm";
// The session's note of the last checkout's tender, for the receipt printed right after it.
constexpr const char* LAST_TENDER_KEY = "last_tender";

Response add_to_cart(Request& req);
Response checkout(Request& req);
Response close_cart(Request& req);
Response close_shift(Request& req);
Response get_cart_data(Request& req);
Response new_cart(Request& req);
Response open_shift(Request& req);
Response pos_page(Request& req);
Response product_list(Request& req);
Response print_receipt(Request& req);
Response record_payout(Request& req);
Response remove_from_cart(Request& req);
Response rename_cart(Request& req);
Response shift_status(Request& req);
Response shift_summary(Request& req);
Response switch_cart(Request& req);
Response update_cart_item(Request& req);

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("pos", "/pos");
  b.route("/", {"GET"}, pos_page, "pos_page");
  b.route("/products", {"GET"}, product_list, "product_list");
  b.route("/add_to_cart", {"POST"}, add_to_cart, "add_to_cart");
  b.route("/new_cart", {"POST"}, new_cart, "new_cart");
  b.route("/rename_cart", {"POST"}, rename_cart, "rename_cart");
  b.route("/switch_cart/<string:cart_uuid>", {"POST"}, switch_cart, "switch_cart");
  b.route("/close_cart/<string:cart_uuid>", {"POST"}, close_cart, "close_cart");
  b.route("/update_cart_item", {"POST"}, update_cart_item, "update_cart_item");
  b.route("/remove_from_cart/<int:index>", {"POST"}, remove_from_cart, "remove_from_cart");
  b.route("/get_cart_data", {"GET"}, get_cart_data, "get_cart_data");
  b.route("/checkout", {"POST"}, checkout, "checkout");
  b.route("/print_receipt/<string:sale_uuid>", {"GET"}, print_receipt, "print_receipt");
  b.route("/shift/status", {"GET"}, shift_status, "shift_status");
  b.route("/shift/open", {"POST"}, open_shift, "open_shift");
  b.route("/shift/summary", {"GET"}, shift_summary, "shift_summary");
  b.route("/shift/close", {"POST"}, close_shift, "close_shift");
  b.route("/shift/payout", {"POST"}, record_payout, "record_payout");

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

// ---- Cart store ---------------------------------------------------------------------------------------

void initialize_carts(web::Session& session) {
  if (!session.contains(CARTS_KEY) || !session.get(CARTS_KEY).is_object()) {
    // Every visitor has the one empty cart, but it is stored only once something else is.
    session.set_default(CARTS_KEY, Json{{FIRST_CART, Json::array()}});
    session.set_default(ACTIVE_CART_KEY, FIRST_CART);
    return;
  }
  const Json& carts = session.get(CARTS_KEY);
  const Json active = session.get(ACTIVE_CART_KEY);
  if (!active.is_string() || !carts.contains(active.get<std::string>())) {
    // The store keeps mappings in code-point order of their keys, so the first key is the first name.
    session.set(ACTIVE_CART_KEY, carts.empty() ? Json(nullptr) : Json(carts.begin().key()));
  }
}

std::string next_cart_name(const Json& carts) {
  long long largest = 0;
  bool any = false;
  for (const auto& [name, lines] : carts.items()) {
    (void)lines;
    if (name.rfind("Cart ", 0) != 0) continue;
    const std::string word = name.substr(name.rfind(' ') + 1);
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const long long number = std::stoll(word);
    largest = any ? std::max(largest, number) : number;
    any = true;
  }
  return "Cart " + std::to_string(any ? largest + 1 : 1);
}

namespace {

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

orm::Session& db(Request& req) { return decorators::request_session(req); }

std::shared_ptr<models::User> user_of(Request& req) { return decorators::current_user_record(req); }

bool scripted(const Request& req) { return req.header("X-Requested-With") == "XMLHttpRequest"; }

std::string active_cart_name(Request& req) {
  const Json name = req.session().get(ACTIVE_CART_KEY);
  return name.is_string() ? name.get<std::string>() : FIRST_CART;
}

Json carts_of(Request& req) {
  Json carts = req.session().get(CARTS_KEY);
  return carts.is_object() ? carts : Json::object();
}

Json active_lines(Request& req) {
  const Json carts = carts_of(req);
  auto it = carts.find(active_cart_name(req));
  return it != carts.end() && it->is_array() ? *it : Json::array();
}

void store_active_lines(Request& req, Json lines) {
  Json carts = carts_of(req);
  carts[active_cart_name(req)] = std::move(lines);
  req.session().set(CARTS_KEY, std::move(carts));
}

Response to_pos_page(Request& req) { return web::redirect(req.app().url_for("pos.pos_page")); }

Response flash_to_pos(Request& req, const std::string& message, const std::string& category) {
  web::flash(req, message, category);
  return to_pos_page(req);
}

Json refusal(const std::string& message) { return {{"success", false}, {"message", message}}; }

// A number kept in a cart line: a JSON number as it is, a numeric text read as one; `fallback` when the
// key is absent or null. Anything else is an error that the caller's error path answers.
double line_number(const Json& line, const char* key, double fallback) {
  auto it = line.find(key);
  if (it == line.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    if (auto v = text::parse_decimal(it->get<std::string>())) return *v;
  }
  throw std::invalid_argument(std::string("could not convert the cart's ") + key + " to a number");
}

std::string line_text(const Json& line, const char* key, const std::string& fallback) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A cart line priced as stored: a line without a unit price takes the product's list price.
struct LinePrice {
  double unit_price, discount, quantity, discounted, line_total;
};
LinePrice price_of(const Json& line, const models::Product& product) {
  LinePrice p{};
  p.unit_price = line_number(line, "unit_price", product.selling_price.value_or(0.0));
  p.discount = line_number(line, "discount", 0.0);
  p.quantity = line_number(line, "quantity", 0.0);
  p.discounted = p.unit_price * (1.0 - p.discount / 100.0);
  p.line_total = p.discounted * p.quantity;
  return p;
}

// A row of another store is answered as not found; rows without a store stay visible.
template <class T>
bool in_store(const T& record, const models::User& user) {
  return !record.store_uuid || !user.store_uuid || *record.store_uuid == *user.store_uuid;
}

bool is_deleted(const models::SyncFields& record) { return record.deleted.value_or(false); }

// The product of a cart line, as a key look-up within the user's store.
std::shared_ptr<models::Product> find_product(Request& req, const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  auto product = db(req).get<models::Product>(orm::Value(uuid));
  auto user = user_of(req);
  if (product && user && !in_store(*product, *user)) return nullptr;
  return product;
}

using models::record_json;

std::optional<std::string> form_value(Request& req, const std::string& name) {
  const auto& form = req.form();
  if (!form.contains(name)) return std::nullopt;
  return form.get(name);
}

// ---- Till page ---------------------------------------------------------------------------------------

Response pos_page(Request& req) {
  orm::Session& session = db(req);
  auto user = user_of(req);
  const std::string store = user && user->store_uuid ? *user->store_uuid : "";
  // The products are not part of the page: its script loads them from the product list, which a
  // browser holding the current catalogue revalidates for nothing. Building ten thousand records here
  // as well cost most of the page's time and nothing read them.

  Json cart_items = Json::array();
  double total = 0.0;
  const Json lines = active_lines(req);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json& line = lines[i];
    const std::string uuid = line_text(line, "product_uuid", "");
    if (uuid.empty()) continue;
    auto product = session.get<models::Product>(orm::Value(uuid));
    if (!product) continue;
    const LinePrice p = price_of(line, *product);
    total += p.line_total;
    cart_items.push_back({{"index", i},
                          {"product", record_json(*product)},
                          {"quantity", p.quantity},
                          {"discount", p.discount},
                          {"unit_price", p.unit_price},
                          {"discounted_price", p.discounted},
                          {"line_total", p.line_total},
                          {"unit_name", line_text(line, "unit_name", BASE_UNIT)}});
  }
  const std::optional<Json> prompt = req.session().pop("login_shift_prompt");
  Json categories = Json::array();
  for (const auto& c : session.query<models::ExpenseCategory>()
                           .where("store_uuid = :store AND deleted IS NOT 1", {{"store", store}})
                           .all())
    categories.push_back(record_json(*c));
  Json values = Json::object();
  values["cart_items"] = std::move(cart_items);
  values["total"] = total;
  values["expense_categories"] = std::move(categories);
  values["all_carts"] = carts_of(req);
  values["prompt_shift"] = prompt && prompt->is_boolean() ? *prompt : Json(false);
  values["active_cart_uuid"] = active_cart_name(req);
  return web::render("pos/pos.html", std::move(values));
}

// The products the till sells, over the table named `p`: active or in stock, of the user's store, and not
// soft-deleted (those can be neither added nor sold).
constexpr const char* kSellable = "(p.active = 1 OR p.stock > 0) AND p.store_uuid = :store AND p.deleted IS NOT 1";

// The till's product records (a product and its active bulk units) as the JSON text of their list, read
// straight from two statements and written as the rows come: the list is ten thousand products on a
// busy store, and loading each as a session record, or building the document tree to dump it, costs
// more than the whole answer may. Each value goes through its column, as a loaded record's would; the
// text is the one a dump of the records would be (keys in the dump's sorted order, its number and
// string forms).
std::string sellable_records_text(orm::Session& session, const std::string& store) {
  const orm::Table& product = models::Product::orm_table();
  const orm::Table& bulk = models::BulkPrice::orm_table();
  const auto number = [](const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); };
  const auto text = [](const orm::Value& v) { return v.is_null() ? std::string() : v.as_text(); };
  const orm::Params params = {{"store", store}};

  // Each product's bulk unit records as one run of text ("{...},{...}") in `unit_text`, in the table's
  // order, found by the product's uuid: the rows come sorted by product, so a product's units are
  // adjacent. Every active unit is read, without walking the product table a second time for the
  // condition: a unit of a product the list leaves out is never asked for.
  const orm::Column& unit_name = bulk.column("unit_name");
  const orm::Column& per_unit_column = bulk.column("quantity_per_unit");
  const orm::Column& unit_selling = bulk.column("selling_price");
  const orm::Column& unit_cost = bulk.column("cost_price");
  struct Run {
    std::size_t begin = 0, end = 0;
  };
  std::unordered_map<std::string, Run> units;
  std::string unit_text;
  {
    json_text::Writer w(unit_text);
    Run* run = nullptr;
    std::string run_product;
    for (const auto& row : session.execute(
             "SELECT product_uuid, uuid, unit_name, quantity_per_unit, selling_price, cost_price FROM bulk_price "
             "WHERE active = 1 AND deleted IS NOT 1 ORDER BY product_uuid, rowid")) {
      std::string owner = row.at(0).as_text();
      if (!run || owner != run_product) {
        run_product = owner;
        run = &units[std::move(owner)];
        run->begin = run->end = unit_text.size();
      }
      const double per_unit = number(per_unit_column.normalize(row.at(3)));
      const long long whole = static_cast<long long>(std::trunc(per_unit));
      w.raw(run->begin == unit_text.size() ? "{\"active\":true,\"cost_price\":"
                                           : ",{\"active\":true,\"cost_price\":");
      w.number(number(unit_cost.normalize(row.at(5))));
      w.raw(",\"quantity_per_unit\":");
      w.integer(whole == 0 ? 1 : whole);
      w.raw(",\"selling_price\":");
      w.number(number(unit_selling.normalize(row.at(4))));
      w.raw(",\"unit_name\":");
      w.string(text(unit_name.normalize(row.at(2))));
      w.raw(",\"uuid\":");
      w.string(row.at(1).as_text());
      w.raw("}");
      run->end = unit_text.size();
    }
  }

  const orm::Column& name = product.column("name");
  const orm::Column& sku = product.column("sku");
  const orm::Column& barcode = product.column("barcode");
  const orm::Column& selling = product.column("selling_price");
  const orm::Column& cost = product.column("cost_price");
  const orm::Column& stock = product.column("stock");
  const orm::Column& active_column = product.column("active");
  const orm::Column& base_unit = product.column("base_unit");
  const orm::Rows rows = session.execute(
      std::string("SELECT p.uuid, p.name, p.sku, p.barcode, p.selling_price, p.cost_price, p.stock, "
                  "p.active, p.base_unit FROM product p WHERE ") +
          kSellable + " ORDER BY p.name ASC, p.rowid ASC",
      params);
  std::string out;
  out.reserve(rows.size() * 256 + 4);
  json_text::Writer w(out);
  w.raw("[");
  bool first = true;
  for (const auto& row : rows) {
    const std::string uuid = row.at(0).as_text();
    const std::string base = text(base_unit.normalize(row.at(8)));
    const orm::Value active = active_column.normalize(row.at(7));
    w.raw(first ? "{\"active\":" : ",{\"active\":");
    first = false;
    w.boolean(!active.is_null() && active.as_bool());
    w.raw(",\"barcode\":");
    w.string(text(barcode.normalize(row.at(3))));
    w.raw(",\"base_unit\":");
    w.string(base.empty() ? std::string_view(BASE_UNIT) : std::string_view(base));
    w.raw(",\"bulk_prices\":[");
    if (auto found = units.find(uuid); found != units.end())
      w.raw(std::string_view(unit_text).substr(found->second.begin, found->second.end - found->second.begin));
    w.raw("],\"cost_price\":");
    w.number(number(cost.normalize(row.at(5))));
    w.raw(",\"name\":");
    w.string(text(name.normalize(row.at(1))));
    w.raw(",\"selling_price\":");
    w.number(number(selling.normalize(row.at(4))));
    w.raw(",\"sku\":");
    w.string(text(sku.normalize(row.at(2))));
    w.raw(",\"stock\":");
    w.integer(std::max(0LL, static_cast<long long>(std::trunc(number(stock.normalize(row.at(6)))))));
    w.raw(",\"uuid\":");
    w.string(uuid);
    w.raw("}");
  }
  w.raw("]\n");
  return out;
}

// The till page's product list for its script, apart from the page so that a till reloading the page
// after every sale does not take the whole catalogue with each load: each sellable product with its
// active bulk units, tagged with the catalogue's version (kept by the database as the rows change), so
// that a browser holding the current list is answered "not modified" without building it. Tag and list
// are read in one transaction, the tag first: a change in between makes the list newer than its tag,
// which costs one more full answer, never a stale list kept.
Response product_list(Request& req) {
  orm::Session& session = db(req);
  auto user = user_of(req);
  const std::string store = user && user->store_uuid ? *user->store_uuid : "";
  std::optional<std::string> etag;
  if (const auto version = migrations::catalogue_version(session))
    etag = "\"c" + *version + "-" + crypto::sha256_hex(store).substr(0, 12) + "\"";
  return kept_list(req, std::move(etag), [&] { return sellable_records_text(session, store); });
}

// ---- Carts -------------------------------------------------------------------------------------------

Response new_cart(Request& req) {
  Json carts = carts_of(req);
  const std::string name = next_cart_name(carts);
  carts[name] = Json::array();
  req.session().set(CARTS_KEY, std::move(carts));
  req.session().set(ACTIVE_CART_KEY, name);
  return flash_to_pos(req, "Created and switched to new cart: " + name, "success");
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Response rename_cart(Request& req) {
  const std::string old_name = form_value(req, "cart_uuid").value_or("");
  std::string new_name = form_value(req, "new_name").value_or("");
  const auto* ws = " \t\r\n\f\v";
  const auto begin = new_name.find_first_not_of(ws);
  new_name =
      begin == std::string::npos ? "" : new_name.substr(begin, new_name.find_last_not_of(ws) - begin + 1);
  if (old_name.empty() || new_name.empty())
    return web::jsonify(refusal("Cart ID and new name are required."), 400);
  if (utf8_length(new_name) > 20)
    return web::jsonify(refusal("Cart name must be 20 characters or less."), 400);
  Json carts = carts_of(req);
  if (!carts.contains(old_name))
    return web::jsonify(refusal("Cart \"" + old_name + "\" not found in session."), 404);
  for (const auto& [name, lines] : carts.items()) {
    (void)lines;
    if (name != old_name && text::lower(name) == text::lower(new_name))
      return web::jsonify(refusal("A cart with this name already exists."), 400);
  }
  if (new_name == old_name) return web::jsonify({{"success", true}, {"message", "Cart name is unchanged."}});
  Json lines = carts[old_name];
  carts.erase(old_name);
  carts[new_name] = std::move(lines);
  req.session().set(CARTS_KEY, std::move(carts));
  if (active_cart_name(req) == old_name) req.session().set(ACTIVE_CART_KEY, new_name);
  return web::jsonify({{"success", true},
                       {"message", "Cart successfully renamed to \"" + new_name + "\"."},
                       {"new_cart_name", new_name},
                       {"old_cart_name", old_name}});
}

Response switch_cart(Request& req) {
  const std::string name = req.view_args().value("cart_uuid", "");
  if (!carts_of(req).contains(name)) return flash_to_pos(req, "Cart not found.", "danger");
  req.session().set(ACTIVE_CART_KEY, name);
  return flash_to_pos(req, "Switched to cart: " + name, "info");
}

Response close_cart(Request& req) {
  const std::string name = req.view_args().value("cart_uuid", "");
  Json carts = carts_of(req);
  if (carts.size() <= 1) return flash_to_pos(req, "Cannot close the last remaining cart.", "warning");
  if (!carts.contains(name)) return flash_to_pos(req, "Cart not found.", "danger");
  carts.erase(name);
  const bool was_active = active_cart_name(req) == name;
  const std::string first = carts.begin().key();
  req.session().set(CARTS_KEY, std::move(carts));
  if (was_active) req.session().set(ACTIVE_CART_KEY, first);
  return flash_to_pos(req, "Closed cart: " + name, "success");
}

// ---- Cart answer and lines ---------------------------------------------------------------------------

Response get_cart_data(Request& req) { return get_cart_response(req, active_lines(req)); }

Response remove_from_cart(Request& req) {
  const Json& index_value = req.view_args()["index"];
  const long long index = index_value.is_number_integer() ? index_value.get<long long>()
                                                          : std::stoll(index_value.get<std::string>());
  Json lines = active_lines(req);
  if (index < 0 || index >= static_cast<long long>(lines.size())) {
    if (scripted(req)) return web::jsonify(refusal("Item not found"));
    return flash_to_pos(req, "Cart item not found.", "danger");
  }
  lines.erase(lines.begin() + index);
  store_active_lines(req, lines);
  if (scripted(req)) return get_cart_response(req, lines, "Item removed");
  return flash_to_pos(req, "Item removed from cart.", "success");
}

// The agreed price of one selling unit as a discount on the list price; the posted discount when no
// usable agreed price was given.
double agreed_discount(const std::optional<std::string>& custom_price, double list_price, double discount) {
  if (!custom_price || custom_price->empty() || list_price <= 0) return discount;
  const auto agreed = text::parse_decimal(*custom_price);
  if (!agreed) return discount;
  return (list_price - *agreed) / list_price * 100;
}

// The price bounds of one selling unit; the refusal's text, or none when the price lies between them.
std::optional<std::string> price_refusal(double list_price, double discount, double cost_price,
                                         double per_unit, bool with_reason) {
  const double proposed = list_price * (1 - discount / 100);
  const double ceiling = list_price * 1.4;
  if (proposed > ceiling)
    return "Price too high. Max allowed is " + rules::naira(ceiling) + (with_reason ? " (Base + 40%)." : "");
  const double floor = cost_price * per_unit * 1.05;
  if (proposed < floor)
    return "Price too low. Min allowed is " + rules::naira(floor) + (with_reason ? " (Cost + 5%)." : "");
  return std::nullopt;
}

Response add_to_cart(Request& req) {
  const bool script = scripted(req);
  const auto refuse = [&](const std::string& message, const std::string& category) {
    if (script) return web::jsonify(refusal(message));
    return flash_to_pos(req, message, category);
  };
  const std::string product_uuid = form_value(req, "product_uuid").value_or("");
  std::string unit_selection = form_value(req, "unit_selection").value_or("");
  if (unit_selection.empty()) unit_selection = "default";

  auto product = find_product(req, product_uuid);
  if (!product || is_deleted(*product)) return refuse("Product not found.", "danger");
  const std::string name = product->name.value_or("");
  if (!product->active.value_or(false) && product->stock <= 0)
    return refuse(name + " is inactive and has no stock available.", "warning");

  const auto quantity_text = form_value(req, "quantity");
  const auto discount_text = form_value(req, "discount");
  const std::optional<double> quantity = quantity_text ? text::parse_decimal(*quantity_text) : 1.0;
  std::optional<double> discount = discount_text ? text::parse_decimal(*discount_text) : 0.0;
  if (!quantity || !discount || *quantity <= 0) return refuse("Invalid quantity or price format.", "danger");

  orm::Session& session = db(req);
  double per_unit = 1.0;
  double list_price = product->selling_price.value_or(0.0);
  std::string unit_name = BASE_UNIT;
  if (unit_selection != "default") {
    auto bulk = session.get<models::BulkPrice>(orm::Value(unit_selection));
    if (!bulk || bulk->product_uuid != product->uuid) return refuse("Invalid sales unit selected.", "danger");
    per_unit = bulk->quantity_per_unit.value_or(0.0);
    list_price = bulk->selling_price.value_or(0.0);
    unit_name = bulk->unit_name.value_or("");
  }
  const double needed = *quantity * per_unit;
  discount = agreed_discount(form_value(req, "custom_price"), list_price, *discount);
  if (auto message = price_refusal(list_price, *discount, product->cost_price.value_or(0.0), per_unit, true))
    return refuse(*message, "danger");
  if (product->stock < needed - STOCK_TOLERANCE)
    return refuse(
        "Insufficient stock for " + name + ". Only " + rules::fixed3(product->stock) + " available.",
        "danger");

  Json lines = active_lines(req);
  bool merged = false;
  for (Json& line : lines) {
    if (line_text(line, "product_uuid", "") != product_uuid || line_text(line, "unit_name", "") != unit_name)
      continue;
    if (std::abs(line_number(line, "unit_price", 0.0) - list_price) >= MERGE_TOLERANCE) continue;
    if (std::abs(line_number(line, "discount", 0.0) - *discount) >= MERGE_TOLERANCE) continue;
    line["quantity"] = line_number(line, "quantity", 0.0) + *quantity;
    merged = true;
    break;
  }
  if (!merged) {
    lines.push_back({{"product_uuid", product_uuid},
                     {"quantity", *quantity},
                     {"discount", *discount},
                     {"unit_price", list_price},
                     {"unit_name", unit_name}});
  }
  store_active_lines(req, lines);
  if (script) return get_cart_response(req, lines);
  return flash_to_pos(req,
                      "Added " + rules::shortest(*quantity) + " x " + unit_name + " of " + name + " to cart.",
                      "success");
}

Response update_cart_item(Request& req) {
  const auto index_text = form_value(req, "index");
  const auto quantity_text = form_value(req, "quantity");
  // A missing field is refused like a malformed one: the cashier's screen gets a message, not an error.
  if (!index_text) return web::jsonify(refusal("Invalid line index."));
  if (!quantity_text) return web::jsonify(refusal("Invalid quantity or price format."));
  const std::optional<double> index_number = text::parse_decimal(*index_text);
  if (!index_number || *index_number != std::trunc(*index_number) ||
      index_text->find_first_of(".eE") != std::string::npos)
    return web::jsonify(refusal("Invalid line index."));
  const auto discount_text = form_value(req, "discount");
  const std::optional<double> quantity = text::parse_decimal(*quantity_text);
  std::optional<double> discount = discount_text ? text::parse_decimal(*discount_text) : 0.0;
  // A line of zero or fewer units would lower the sale's total and put stock back at checkout.
  if (!quantity || !discount || *quantity <= 0)
    return web::jsonify(refusal("Invalid quantity or price format."));

  Json lines = active_lines(req);
  const double index = *index_number;
  if (index < 0 || index >= static_cast<double>(lines.size()))
    return web::jsonify(refusal("Cart item not found."));
  Json& line = lines[static_cast<std::size_t>(index)];
  const std::string product_uuid = line_text(line, "product_uuid", "");
  if (product_uuid.empty()) return web::jsonify(refusal("The cart line names no product."));
  auto product = find_product(req, product_uuid);
  if (!product) return web::jsonify(refusal("Product not found."));
  const double unit_price = line_number(line, "unit_price", product->selling_price.value_or(0.0));
  discount = agreed_discount(form_value(req, "custom_price"), unit_price, *discount);

  // The floor follows the line's own unit: a posted unit name must not lower it.
  double per_unit = 1.0;
  const std::string unit_name = line_text(line, "unit_name", BASE_UNIT);
  if (unit_name != BASE_UNIT) {
    for (const auto& unit : product->bulk_units(db(req))) {
      if (unit->unit_name.value_or("") != unit_name) continue;
      if (unit->quantity_per_unit && *unit->quantity_per_unit != 0) per_unit = *unit->quantity_per_unit;
      break;
    }
  }
  if (auto message = price_refusal(unit_price, *discount, product->cost_price.value_or(0.0), per_unit, false))
    return web::jsonify(refusal(*message));
  line["quantity"] = *quantity;
  line["discount"] = *discount;
  const double discounted = unit_price * (1.0 - *discount / 100.0);
  const double line_total = discounted * *quantity;
  store_active_lines(req, lines);
  return web::jsonify({{"success", true},
                       {"line_total", line_total},
                       {"discounted_price", discounted},
                       {"discount", *discount}});
}

// ---- Checkout ----------------------------------------------------------------------------------------

struct PricedLine {
  std::shared_ptr<models::Product> product;
  std::string product_name;
  double quantity = 0;
  double base_units_needed = 0;
  double unit_price = 0;
  double unit_cost_price = 0;
  double discount = 0;
  double line_total = 0;
  std::string unit_name;
};

// A refusal of checkout: the answer's status and text.
struct Refusal {
  int status;
  std::string message;
};

using Timestamp = orm::Timestamp;

// A zone-less wall-clock reading kept in a timestamp column: the fields as read, with no offset.
Timestamp wall_clock(tz::LocalTime local) { return Timestamp(local.time_since_epoch()); }

std::chrono::seconds timezone_offset(Request& req) {
  return utils::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET"));
}

// The shop's wall clock now: the clock sale dates are written in.
tz::LocalTime shop_clock_now(Request& req) {
  return tz::LocalTime((tz::utc_now() + timezone_offset(req)).time_since_epoch());
}

std::optional<Refusal> read_sale_date(Request& req, Timestamp& sale_date) {
  const auto posted = form_value(req, "sale_date");
  if (!posted || posted->empty()) {
    sale_date = wall_clock(shop_clock_now(req));
    return std::nullopt;
  }
  std::string text = *posted;
  std::replace(text.begin(), text.end(), 'T', ' ');
  const auto parsed = tz::parse_iso_datetime(text);
  if (!parsed || parsed->offset) return Refusal{400, "Invalid sale date format."};
  // A typed date is a reading of the shop's clock, whatever zone the computer itself is set to.
  if (parsed->local > shop_clock_now(req)) return Refusal{400, "Sale date cannot be in the future."};
  sale_date = wall_clock(parsed->local);
  return std::nullopt;
}

// Prices one cart line afresh against the product as stored now.
std::variant<PricedLine, Refusal> price_line(Request& req, const Json& line) {
  if (!line.contains("product_uuid") || !line["product_uuid"].is_string())
    throw std::invalid_argument("a cart line names no product");
  auto product = find_product(req, line["product_uuid"].get<std::string>());
  if (!product || is_deleted(*product)) return Refusal{404, "Product not found in inventory."};
  orm::Session& session = db(req);
  PricedLine p;
  p.product = product;
  p.product_name = product->name.value_or("");
  p.unit_name = line_text(line, "unit_name", BASE_UNIT);
  p.quantity = line_number(line, "quantity", 0.0);
  if (p.quantity <= 0) return Refusal{400, "Invalid quantity for " + p.product_name + "."};
  const std::optional<double> units = base_units_per(session, *product, p.unit_name);
  if (!units) return Refusal{400, "Unit '" + p.unit_name + "' is not available for " + p.product_name + "."};
  const double per_unit = *units;
  p.base_units_needed = p.quantity * per_unit;
  if (product->stock < p.base_units_needed - STOCK_TOLERANCE)
    return Refusal{400, "Insufficient stock for " + p.product_name +
                            ". Available: " + rules::shortest(product->stock) +
                            ", Needed: " + rules::shortest(p.base_units_needed)};
  p.unit_price = line_number(line, "unit_price", product->selling_price.value_or(0.0));
  p.discount = line_number(line, "discount", 0.0);
  p.line_total = line_total(p.unit_price, p.discount, p.quantity);
  p.unit_cost_price = product->cost_price.value_or(0.0) * per_unit;
  return p;
}

// The error's one-line message for the cashier: the data layer appends the statement it ran in
// brackets, and no SQL belongs on a page.
std::string user_error_text(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const auto bracket = line.rfind(" [");
  if (!line.empty() && line.back() == ']' && bracket != std::string::npos) line.erase(bracket);
  return line;
}

std::shared_ptr<models::POSShift> open_shift_of(orm::Session& session, const models::User& user) {
  return services::shift_cash::open_shift_of(session, user.uuid);
}

Response checkout_refusal(const Refusal& r) { return web::jsonify(refusal(r.message), r.status); }

// Loads the products of the cart's lines with one query, so that pricing each line finds its product
// in the session instead of asking the database once per line.
void load_cart_products(orm::Session& session, const Json& lines) {
  std::string marks;
  orm::Params params;
  for (const Json& line : lines) {
    auto it = line.find("product_uuid");
    if (it == line.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const std::string name = "p" + std::to_string(params.size());
    marks += (marks.empty() ? ":" : ", :") + name;
    params.emplace_back(name, it->get<std::string>());
  }
  if (!params.empty()) session.query<models::Product>().where("uuid IN (" + marks + ")", params).all();
}

// Holds the database's automatic checkpoint back while a checkout has the cashiers' turn, and runs it
// once the turn is passed on: copying the log into the database (and syncing it to disk) then overlaps
// the next cashier's sale instead of delaying it, as it does between writers that take no turn. The
// connection's own setting is put back whatever happens, before the connection is used again.
class CheckpointAfterTurn {
 public:
  explicit CheckpointAfterTurn(sqlite3* db) : db_(db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA wal_autocheckpoint", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      pages_ = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (pages_ > 0) sqlite3_wal_hook(db_, &CheckpointAfterTurn::count, this);
  }
  ~CheckpointAfterTurn() { restore(); }
  CheckpointAfterTurn(const CheckpointAfterTurn&) = delete;
  CheckpointAfterTurn& operator=(const CheckpointAfterTurn&) = delete;

  // Puts the automatic checkpoint back, and runs the one it held back, if the log has grown to its size.
  void run() {
    restore();
    if (log_pages_ >= pages_)
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

 private:
  static int count(void* self, sqlite3*, const char*, int log_pages) {
    static_cast<CheckpointAfterTurn*>(self)->log_pages_ = log_pages;
    return SQLITE_OK;
  }
  void restore() {
    if (pages_ <= 0 || restored_) return;
    sqlite3_wal_autocheckpoint(db_, pages_);  // also takes this object's hook off the connection
    restored_ = true;
  }

  sqlite3* db_;
  int pages_ = 0;
  int log_pages_ = 0;
  bool restored_ = false;
};

Response checkout(Request& req) {
  auto user = user_of(req);
  if (!user) web::abort(401);
  orm::Session& session = db(req);
  // The stock and credit checks below and the writes that follow them must see one state: the write
  // lock is taken first, so a second checkout of the last unit waits and then reads the new stock.
  // Checkouts queue for it here, in turn, rather than in the database's busy handler, whose growing
  // sleeps would keep a waiting cashier idle after the lock is free.
  static std::mutex checkout_turn;
  CheckpointAfterTurn checkpoint(session.connection().raw());
  std::unique_lock turn(checkout_turn);
  session.begin_write();

  const std::string payment_mode = form_value(req, "payment_mode").value_or("");
  if (std::find(std::begin(PAYMENT_MODES), std::end(PAYMENT_MODES), payment_mode) == std::end(PAYMENT_MODES))
    return checkout_refusal({400, "Invalid payment mode."});
  Timestamp sale_date;
  if (auto r = read_sale_date(req, sale_date)) return checkout_refusal(*r);
  const std::string customer_uuid = form_value(req, "customer_uuid").value_or("");
  std::shared_ptr<models::Customer> customer;
  if (!customer_uuid.empty()) {
    customer = session.get<models::Customer>(orm::Value(customer_uuid));
    if (!customer || !in_store(*customer, *user)) return checkout_refusal({404, "Customer not found."});
  }
  double amount_paid = 0;
  if (auto posted = form_value(req, "amount_paid")) {
    const auto parsed = text::parse_decimal(*posted);
    if (!parsed) return checkout_refusal({400, "Invalid amount paid."});
    if (*parsed < 0) return checkout_refusal({400, "Amount paid cannot be negative."});
    amount_paid = *parsed;
  }
  const Json lines = active_lines(req);
  if (lines.empty()) return checkout_refusal({400, "Cart is empty."});
  // A known customer's overpayment is kept as store credit unless the cashier hands it back.
  const std::string give_change_field = form_value(req, "give_change").value_or("");
  const bool give_change =
      give_change_field == "1" || give_change_field == "true" || give_change_field == "on";

  std::string sale_uuid;
  Json items_list = Json::array();
  double tendered = 0.0, change = 0.0, kept_as_store_credit = 0.0;
  try {
    load_cart_products(session, lines);
    std::vector<PricedLine> priced;
    double total_sale = 0.0;
    for (const Json& line : lines) {
      auto result = price_line(req, line);
      if (auto* r = std::get_if<Refusal>(&result)) {
        session.rollback();
        return checkout_refusal(*r);
      }
      priced.push_back(std::get<PricedLine>(std::move(result)));
      total_sale += priced.back().line_total;
    }

    double balance = total_sale - amount_paid;
    double applied_store_credit = 0.0;
    std::vector<std::shared_ptr<models::FinancialInstrument>> credits;
    if (customer && balance > PAID_TOLERANCE) {
      credits =
          session.query<models::FinancialInstrument>()
              .where("customer_uuid = :c AND type = 'Debt' AND status = 'Outstanding' AND deleted IS NOT 1",
                     {{"c", customer->uuid}})
              .order_by("created_at ASC")
              .all();
      for (const auto& credit : credits) {
        if (balance <= PAID_TOLERANCE) break;
        const double available = credit->outstanding_balance.value_or(0.0);
        if (available <= 0) continue;
        const double apply = std::min(balance, available);
        applied_store_credit += apply;
        balance -= apply;
        double remaining = available - apply;
        if (remaining <= PAID_TOLERANCE) {
          credit->status = "Settled";
          remaining = 0.0;
        }
        credit->outstanding_balance = remaining;
        credit->notes = credit->notes.value_or("") + "\n[System] Removed " + rules::naira(apply) +
                        " of store credit for new Sale on " +
                        rules::utc_text(models::utcnow(), "%Y-%m-%d %H:%M") +
                        ". Remaining: " + rules::naira(remaining) + ".";
      }
    }
    if (balance > PAID_TOLERANCE) {
      std::optional<Refusal> r;
      if (!customer) {
        r = Refusal{
            400, "Customer is required for credit sales. Please select a customer or pay the full amount."};
      } else if (!customer->allow_credit) {
        r = Refusal{400, "Credit is not enabled for customer \"" + customer->name.value_or("") +
                             "\". Please enable credit in customer settings or pay in full."};
      } else {
        // The stored balance is already net of the store credit just drawn; adding it back keeps the
        // credit from being counted twice.
        const double new_credit_balance = customer->current_credit_balance + applied_store_credit + balance;
        if (customer->credit_limit > 0 && new_credit_balance > customer->credit_limit)
          r = Refusal{400, "Credit limit exceeded. Customer limit: " + rules::naira(customer->credit_limit) +
                               ", Current debt: " + rules::naira(customer->current_credit_balance) +
                               ", New balance: " + rules::naira(balance)};
      }
      if (r) {
        session.rollback();
        return checkout_refusal(*r);
      }
    }

    // Money above the total in cash goes back over the counter: on a walk-in sale always, with a known
    // customer when the cashier chose so. The sale then keeps its total; otherwise the excess stays
    // the customer's store credit.
    tendered = amount_paid;
    if (balance <= -PAID_TOLERANCE && payment_mode == "Cash" && (!customer || give_change)) {
      change = -balance;
      amount_paid = total_sale;
      balance = 0.0;
    }
    if (balance <= -PAID_TOLERANCE && customer) kept_as_store_credit = -balance;

    auto shift = open_shift_of(session, *user);
    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = user->uuid;
    if (customer) sale->customer_uuid = customer->uuid;
    if (shift) sale->shift_uuid = shift->uuid;
    sale->sale_date = sale_date;
    sale->total = total_sale;
    sale->payment_mode = applied_store_credit > 0 ? payment_mode + " + Credit Use" : payment_mode;
    sale->amount_paid = amount_paid + applied_store_credit;
    sale->balance = balance;
    sale->applied_credit = applied_store_credit;
    session.add(sale);
    session.flush();
    sale_uuid = sale->uuid;

    if (customer && applied_store_credit > 0) {
      const std::string from = "for new Sale on";
      const std::string to = "for Sale #" + sale_uuid.substr(0, 8) + " on";
      for (const auto& credit : credits) {
        std::string notes = credit->notes.value_or("");
        if (notes.find("[System] Removed \xE2\x82\xA6") == std::string::npos ||
            notes.find(from) == std::string::npos)
          continue;
        for (auto at = notes.find(from); at != std::string::npos; at = notes.find(from, at + to.size()))
          notes.replace(at, from.size(), to);
        credit->notes = notes;
      }
    }

    for (const PricedLine& p : priced) {
      auto item = std::make_shared<models::SaleItem>();
      item->sale_uuid = sale_uuid;
      item->product_uuid = p.product->uuid;
      item->unit_name = p.unit_name;
      item->quantity = p.quantity;
      item->base_unit_quantity = p.base_units_needed;
      item->unit_price = p.unit_price;
      item->unit_cost_price = p.unit_cost_price;
      item->discount = p.discount;
      item->line_total = p.line_total;
      session.add(item);
      models::MovementRef ref;
      ref.reference_uuid = sale_uuid;
      ref.reference_type = "sale";
      ref.notes = "Sale of " + rules::shortest(p.quantity) + " " + p.unit_name + " - Sale #" + sale_uuid;
      ref.created_by = user->uuid;
      p.product->add_stock_movement(session, -p.base_units_needed, "sale", ref);
      items_list.push_back({{"name", p.product_name},
                            {"product_name", p.product_name},
                            {"quantity", p.quantity},
                            {"unit_price", p.unit_price},
                            {"discount", p.discount},
                            {"unit_name", p.unit_name},
                            {"line_total", p.line_total}});
    }

    try {
      sale->update_financial_instrument(session);
      sale->_financial_instrument_needs_update = false;
    } catch (const std::exception& e) {
      app_log()->error("Error updating financial instrument: {}", e.what());
      throw;
    }
    try {
      auto log = std::make_shared<models::Log>();
      log->message = "Sale " + sale_uuid + " completed by " + user->username.value_or("");
      log->store_uuid = user->store_uuid;
      session.add(log);
    } catch (const std::exception& e) {
      app_log()->error("Error creating log: {}", e.what());
      throw;
    }
    try {
      session.commit();
    } catch (const std::exception& e) {
      app_log()->error("Error committing database transaction: {}", e.what());
      throw;
    }
  } catch (const std::exception& e) {
    try {
      session.rollback();
    } catch (const std::exception& rollback_error) {
      app_log()->error("Rollback after a failed checkout failed: {}", rollback_error.what());
    }
    app_log()->error("Checkout error: {}", e.what());
    return web::jsonify(refusal("An error occurred during checkout: " + user_error_text(e.what())), 500);
  }

  turn.unlock();
  checkpoint.run();
  // The sale is stored: whatever fails from here on is logged, and the cashier is still told the sale
  // went through, so that it is not rung up a second time.
  Json answer = {{"success", true},
                 {"message", "Sale completed successfully."},
                 {"sale_uuid", sale_uuid},
                 {"items", items_list},
                 {"customer_name", customer ? Json(customer->name.value_or("")) : Json(nullptr)},
                 {"tendered", tendered},
                 {"change", change},
                 {"kept_as_store_credit", kept_as_store_credit}};
  try {
    req.session().set(LAST_TENDER_KEY, {{"sale_uuid", sale_uuid},
                                        {"tendered", tendered},
                                        {"change", change},
                                        {"kept_as_store_credit", kept_as_store_credit}});
  } catch (const std::exception& e) {
    app_log()->error("Error noting the tender of sale {}: {}", sale_uuid, e.what());
  }
  try {
    sync::_mark_activity();
  } catch (const std::exception& e) {
    app_log()->error("Error marking activity: {}", e.what());
  }
  try {
    store_active_lines(req, Json::array());
  } catch (const std::exception& e) {
    app_log()->error("Error emptying the cart after sale {}: {}", sale_uuid, e.what());
  }
  try {
    answer["receipt_url"] =
        req.host_url() + req.app().url_for("pos.print_receipt", {{"sale_uuid", sale_uuid}});
  } catch (const std::exception& e) {
    app_log()->error("Error building the receipt address of sale {}: {}", sale_uuid, e.what());
    answer["receipt_url"] = "/pos/print_receipt/" + sale_uuid;
  }
  return web::jsonify(answer);
}

// ---- Receipt ------------------------------------------------------------------------------------------

Response print_receipt(Request& req) {
  orm::Session& session = db(req);
  auto user = user_of(req);
  const std::string uuid = req.view_args().value("sale_uuid", "");
  auto sale = session.get<models::Sale>(orm::Value(uuid));
  if (!sale || (user && !in_store(*sale, *user))) return flash_to_pos(req, "Sale not found.", "danger");
  Json values = receipt_values(req, *sale);
  const bool reprint = req.header("Referer").find("sales") != std::string::npos;
  values["is_reprint"] = reprint;
  // The receipt printed at checkout shows what was handed over and what went back; a reprint shows
  // what the sale kept.
  const Json tender = req.session().get(LAST_TENDER_KEY);
  if (!reprint && tender.is_object() && tender.value("sale_uuid", "") == sale->uuid)
    values["tender"] = tender;
  return web::render("pos/receipt.html", values);
}

// ---- Shifts and payouts -------------------------------------------------------------------------------

// A shift's time stamp on the shop's clock, as people read it ("4 May 2026 09:30").
Json shift_time(Request& req, const std::optional<Timestamp>& t) {
  if (!t) return nullptr;
  return utils::timestamp_to_local(*t, timezone_offset(req));
}

const Json& json_object_body(Request& req) {
  const Json& body = req.json();
  if (!body.is_object()) web::abort(400, "The body must be a JSON object.");
  return body;
}

// The body of a request that carries an amount: nullptr when a number in it is beyond a double's range
// (1e999, hundreds of digits), which the caller refuses as the malformed amount it is.
const Json* amount_body(Request& req) {
  try {
    return &json_object_body(req);
  } catch (const web::HTTPException&) {
    if (req.json_failure() == json_input::Failure::number_overflow) return nullptr;
    throw;
  }
}

Response shift_status(Request& req) {
  auto user = user_of(req);
  if (!user) return web::jsonify(refusal("Not logged in"));
  auto shift = open_shift_of(db(req), *user);
  if (!shift) return web::jsonify({{"active_shift", nullptr}});
  return web::jsonify({{"active_shift",
                        {{"uuid", shift->uuid},
                         {"starting_cash", shift->starting_cash},
                         {"start_time", shift_time(req, shift->start_time)}}}});
}

Response open_shift(Request& req) {
  auto user = user_of(req);
  if (!user) web::abort(401);
  const Json* parsed = amount_body(req);
  if (!parsed) return web::jsonify(refusal("Invalid starting cash."));
  const Json& body = *parsed;
  double starting_cash = 0.0;
  if (body.contains("starting_cash") && !body["starting_cash"].is_null()) {
    const Json& v = body["starting_cash"];
    if (!v.is_number() || !std::isfinite(v.get<double>()))
      return web::jsonify(refusal("Invalid starting cash."));
    starting_cash = v.get<double>();
  }
  orm::Session& session = db(req);
  session.begin_write();
  if (open_shift_of(session, *user)) return web::jsonify(refusal("Shift already open."));
  auto shift = std::make_shared<models::POSShift>();
  shift->user_uuid = user->uuid;
  shift->starting_cash = starting_cash;
  shift->status = "Open";
  shift->start_time = models::utcnow();
  session.add(shift);
  session.commit();
  return web::jsonify({{"success", true}, {"message", "Register opened successfully."}});
}

Response shift_summary(Request& req) {
  auto user = user_of(req);
  orm::Session& session = db(req);
  const std::string uuid = req.args().get("uuid", "");
  auto shift = uuid.empty() ? nullptr : session.get<models::POSShift>(orm::Value(uuid));
  if (!shift || !user || shift->user_uuid != user->uuid) return web::jsonify({{"success", false}});
  const auto f = services::shift_cash::figures(session, *shift);
  return web::jsonify({{"success", true},
                       {"summary",
                        {{"starting_cash", shift->starting_cash},
                         {"cash_sales", f.cash_sales},
                         {"payouts", f.payouts},
                         {"refunds", f.refunds},
                         {"expected_cash", f.expected_cash}}}});
}

Response close_shift(Request& req) {
  auto user = user_of(req);
  if (!user) web::abort(401);
  const Json* parsed = amount_body(req);
  if (!parsed) return web::jsonify(refusal("Invalid counted cash."));
  const Json& body = *parsed;
  double actual_cash = 0.0;
  if (body.contains("actual_cash") && !body["actual_cash"].is_null()) {
    const Json& v = body["actual_cash"];
    if (!v.is_number() || !std::isfinite(v.get<double>()))
      return web::jsonify(refusal("Invalid counted cash."));
    actual_cash = v.get<double>();
  }
  std::string notes;
  if (body.contains("notes") && body["notes"].is_string()) notes = body["notes"].get<std::string>();
  orm::Session& session = db(req);
  session.begin_write();
  auto shift = open_shift_of(session, *user);
  if (!shift) return web::jsonify(refusal("No open shift."));
  const auto f = services::shift_cash::figures(session, *shift);
  shift->status = "Closed";
  shift->end_time = models::utcnow();
  shift->actual_cash = actual_cash;
  shift->expected_cash = f.expected_cash;
  shift->difference = actual_cash - f.expected_cash;
  shift->notes = notes;
  session.commit();
  // The cashier confirms the count against what the close stored, not against a second reading.
  return web::jsonify({{"success", true},
                       {"message", "Register closed successfully."},
                       {"shift",
                        {{"uuid", shift->uuid},
                         {"start_time", shift_time(req, shift->start_time)},
                         {"end_time", shift_time(req, shift->end_time)},
                         {"starting_cash", shift->starting_cash},
                         {"cash_sales", f.cash_sales},
                         {"payouts", f.payouts},
                         {"refunds", f.refunds},
                         {"expected_cash", f.expected_cash},
                         {"actual_cash", actual_cash},
                         {"difference", actual_cash - f.expected_cash}}}});
}

Response record_payout(Request& req) {
  auto user = user_of(req);
  if (!user) web::abort(401);
  const Json* parsed = amount_body(req);
  if (!parsed) return web::jsonify(refusal("Invalid amount or description."));
  const Json& body = *parsed;
  const Json amount = body.value("amount", Json(nullptr));
  const Json description = body.value("description", Json(nullptr));
  const bool description_ok = description.is_string() && !description.get<std::string>().empty();
  if (!description_ok || !amount.is_number() || !std::isfinite(amount.get<double>()) ||
      amount.get<double>() <= 0)
    return web::jsonify(refusal("Invalid amount or description."));
  orm::Session& session = db(req);
  // A payout belongs to an open shift: a close of that shift waits for it, or comes first and is seen.
  session.begin_write();
  auto shift = open_shift_of(session, *user);
  if (!shift) return web::jsonify(refusal("Please open a register shift first."));
  auto expense = std::make_shared<models::Expense>();
  const auto today = std::chrono::floor<std::chrono::days>(models::utcnow());
  expense->date = orm::Date(today);
  expense->amount = amount.get<double>();
  expense->description = description.get<std::string>();
  const Json category = body.value("category_uuid", Json(nullptr));
  if (category.is_string() && !category.get<std::string>().empty())
    expense->category_uuid = category.get<std::string>();
  expense->notes = "POS Payout";
  expense->recorded_by_user_uuid = user->uuid;
  expense->shift_uuid = shift->uuid;
  if (user->store_uuid) expense->store_uuid = user->store_uuid;
  if (user->device_uuid) expense->device_uuid = user->device_uuid;
  session.add(expense);
  session.commit();
  return web::jsonify({{"success", true}, {"message", "Payout recorded successfully."}});
}

}  // namespace

Response get_cart_response(Request& req, const Json& cart_items_data, const std::string& message) {
  orm::Session& session = db(req);
  Json items = Json::array();
  double total = 0.0;
  for (std::size_t i = 0; i < cart_items_data.size(); ++i) {
    const Json& line = cart_items_data[i];
    const std::string uuid = line_text(line, "product_uuid", "");
    auto product = uuid.empty() ? nullptr : session.get<models::Product>(orm::Value(uuid));
    if (!product) continue;
    const LinePrice p = price_of(line, *product);
    total += p.line_total;
    std::string sku = product->sku.value_or("");
    if (sku.empty()) sku = product->barcode.value_or("");
    if (sku.empty()) sku = "N/A";
    items.push_back({{"index", i},
                     {"product_uuid", product->uuid},
                     {"name", product->name.value_or("")},
                     {"sku", sku},
                     {"quantity", p.quantity},
                     {"stock", product->stock},
                     {"unit_name", line_text(line, "unit_name", BASE_UNIT)},
                     {"unit_price", p.unit_price},
                     {"cost_price", product->cost_price.value_or(0.0)},
                     {"discount", p.discount},
                     {"discounted_price", p.discounted},
                     {"line_total", p.line_total}});
  }
  return web::jsonify({{"success", true}, {"message", message}, {"cart_items", items}, {"total", total}});
}

double line_total(double unit_price, double discount, double quantity) {
  return unit_price * (1.0 - discount / 100.0) * quantity;
}

std::optional<double> base_units_per(orm::Session& session, models::Product& product,
                                     const std::string& unit_name) {
  if (unit_name == BASE_UNIT || unit_name == product.base_unit.value_or(BASE_UNIT)) return 1.0;
  // A bulk unit made inactive after its line was added still holds its own number of base units.
  auto unit = product.find_bulk_unit(session, unit_name, true);
  if (!unit || is_deleted(*unit)) return std::nullopt;
  if (unit->quantity_per_unit && *unit->quantity_per_unit != 0) return *unit->quantity_per_unit;
  return 1.0;
}

namespace {

// A number of a record's row, kept as a number or as fixed-point text ("2.000"); zero otherwise.
double item_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto n = text::parse_decimal(value.get<std::string>())) return *n;
  }
  return 0.0;
}

// A quantity as people write it: "2", "1.5", "0.25" (at most three decimals, no trailing zeros).
std::string plain_quantity(double value) {
  char out[64];
  std::snprintf(out, sizeof out, "%.3f", value);
  std::string text(out);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text == "-0" ? "0" : text;
}

}  // namespace

Json receipt_values(Request& req, const models::Sale& sale_record) {
  orm::Session& session = db(req);
  auto user = user_of(req);
  const models::Sale* sale = &sale_record;
  Json sale_json = record_json(*sale);
  if (auto seller = session.get<models::User>(orm::Value(sale->user_uuid)))
    sale_json["user"] = decorators::user_template_json(*seller);
  if (sale->shift_uuid) {
    if (auto shift = session.get<models::POSShift>(orm::Value(*sale->shift_uuid)))
      sale_json["shift"] = record_json(*shift);
  }
  Json items = Json::array();
  for (const auto& item : session.query<models::SaleItem>()
                              .where("sale_uuid = :s AND deleted IS NOT 1", {{"s", sale->uuid}})
                              .all()) {
    Json row = record_json(*item);
    auto product = session.get<models::Product>(orm::Value(item->product_uuid));
    row["product"] = product ? record_json(*product) : Json(nullptr);
    items.push_back(std::move(row));
  }
  Json customer = nullptr;
  if (sale->customer_uuid && !sale->customer_uuid->empty()) {
    if (auto c = session.get<models::Customer>(orm::Value(*sale->customer_uuid))) customer = record_json(*c);
  }
  Json settings = nullptr;
  if (auto s = session.query<models::Settings>().where("deleted IS NOT 1").order_by("created_at ASC").first())
    settings = record_json(*s);
  // The slip heads with the shop and branch that made the sale.
  settings = models::with_shop_identity(session, std::move(settings), sale->store_uuid, sale->branch_uuid);
  for (Json& row : items) {
    const double quantity = item_number(row.value("quantity", Json()));
    row["quantity_text"] = plain_quantity(quantity);
    const std::string unit = row.value("unit_name", Json()).is_string() ? row["unit_name"].get<std::string>() : "";
    // The base unit goes without saying ("2 x"); a bulk unit is named ("2 Bag x").
    row["unit_text"] = unit.empty() || unit == BASE_UNIT ? Json(nullptr) : Json(unit);
    const double discount = item_number(row.value("discount", Json()));
    row["discount_text"] = discount > 0.0005 ? Json(plain_quantity(discount)) : Json(nullptr);
  }
  // "Printed" reads the clock the sale's date is written in, so the two agree: the shop's wall clock,
  // without a zone.
  const tz::LocalTime now = shop_clock_now(req);
  return {{"sale", std::move(sale_json)},
          {"items", std::move(items)},
          {"customer", std::move(customer)},
          {"total", sale->total.value_or(0.0)},
          {"settings", std::move(settings)},
          {"current_user", user ? decorators::user_template_json(*user) : Json(nullptr)},
          {"is_reprint", false},
          {"now", tz::format_iso(now, std::nullopt)}};
}

}  // namespace kov::routes::pos
