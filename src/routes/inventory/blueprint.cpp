#include "routes/inventory/blueprint.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/csv/csv.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/response.h"
#include "routes/inventory/missing.h"
#include "routes/inventory/purchases.h"
#include "routes/inventory/reports.h"
#include "utils/filters.h"

namespace kov::routes::inventory {
namespace {

using models::BulkPrice;
using models::Category;
using models::MissingStock;
using models::Product;
using models::Supplier;
using web::Request;
using web::Response;

constexpr const char* NOT_FOUND_TEXT =
    "404 Not Found: The requested URL was not found on the server. If you entered the URL manually "
    "please check your spelling and try again.";

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

std::string trim(std::string_view text) { return std::string(text::trim(text)); }
std::string lower(std::string_view text) { return text::lower(text); }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

using models::record_json;

orm::Session& db(Request& req) { return decorators::request_session(req); }

// The store the signed-in user works in (the till's store on an enrolled till); rows of other stores
// are neither listed nor found.
std::optional<std::string> scope_store(Request& req) {
  if (auto user = decorators::current_user_record(req);
      user && user->store_uuid && !user->store_uuid->empty())
    return user->store_uuid;
  const Json value = req.app().settings().get("STORE_UUID");
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> user_uuid(Request& req) {
  if (auto user = decorators::current_user_record(req)) return user->uuid;
  return std::nullopt;
}

// Rows without a store are local rows of this till and stay visible.
template <class T>
orm::Query<T>& in_store(orm::Query<T>& query, const std::optional<std::string>& store) {
  if (store) query.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  return query;
}

template <class T>
bool visible_in(const T& record, const std::optional<std::string>& store) {
  return !store || !record.store_uuid || record.store_uuid->empty() || *record.store_uuid == *store;
}

template <class T>
std::shared_ptr<T> find(orm::Session& session, const std::string& uuid,
                        const std::optional<std::string>& store) {
  auto record = session.get<T>(orm::Value(uuid));
  return record && visible_in(*record, store) ? record : nullptr;
}

template <class T>
std::shared_ptr<T> find_or_404(orm::Session& session, const std::string& uuid,
                               const std::optional<std::string>& store) {
  auto record = find<T>(session, uuid, store);
  if (!record) web::abort(404);
  return record;
}

// Inside a guarded block a missing row is one more failure with the standard text.
template <class T>
std::shared_ptr<T> find_or_throw(orm::Session& session, const std::string& uuid,
                                 const std::optional<std::string>& store) {
  auto record = find<T>(session, uuid, store);
  if (!record) throw std::runtime_error(NOT_FOUND_TEXT);
  return record;
}

std::string path_arg(Request& req, const std::string& name) { return req.view_args().value(name, ""); }

Response redirect_to(Request& req, const std::string& endpoint, const Json& values = Json::object()) {
  return web::redirect(req.app().url_for(endpoint, values));
}

// ---- Numbers -------------------------------------------------------------------------------------

// The shortest text that reads back as the same number, with ".0" on whole numbers and an exponent
// below 1e-4 and from 1e16 on (1500.0, 0.1, 1e+16, 1e-05).
std::string shortest(double v) {
  char buf[64];
  const double a = std::fabs(v);
  const bool sci = v != 0 && (a >= 1e16 || a < 1e-4);
  auto res = sci ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (!sci && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string signed_general(double v) { return general(v, true); }

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

double number_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::int64_t count_or_zero(const orm::Value& v) { return v.is_null() ? 0 : v.as_integer(); }

// `last_restock_date` and `last_sold_date`: UTC plus APP_TIMEZONE_OFFSET (seconds; one hour unset).
orm::Timestamp stamp_now(Request& req) {
  return models::utcnow() + utils::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET"));
}

// ---- Product selection shared by the list page and the export ------------------------------------

struct Condition {
  std::string sql;
  orm::Params params;
};

struct Filters {
  std::string search;
  std::optional<std::string> category_uuid, supplier_uuid;
  std::string active_status, stock_status;
};

Filters read_filters(Request& req) {
  Filters f;
  f.search = req.args().get("search", "");
  f.category_uuid = req.args().get("category_uuid");
  f.supplier_uuid = req.args().get("supplier_uuid");
  f.active_status = req.args().get("active_status", "");
  f.stock_status = req.args().get("stock_status", "");
  return f;
}

// Live products of the store narrowed by the filters. The search text is a bound LIKE pattern whose
// % and _ act as wildcards.
std::vector<Condition> product_conditions(const Filters& f, const std::optional<std::string>& store) {
  std::vector<Condition> out;
  if (store) out.push_back({"(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}}});
  out.push_back({"COALESCE(deleted, 0) = 0", {}});
  if (!f.search.empty())
    out.push_back(
        {"(lower(name) LIKE lower(:pat) OR lower(barcode) LIKE lower(:pat) OR lower(sku) LIKE "
         "lower(:pat) OR lower(description) LIKE lower(:pat))",
         {{"pat", "%" + f.search + "%"}}});
  if (f.category_uuid && !f.category_uuid->empty())
    out.push_back({"category_uuid = :cat", {{"cat", *f.category_uuid}}});
  if (f.supplier_uuid && !f.supplier_uuid->empty())
    out.push_back({"supplier_uuid = :sup", {{"sup", *f.supplier_uuid}}});
  if (f.active_status == "true") out.push_back({"active = 1", {}});
  if (f.active_status == "false") out.push_back({"active = 0", {}});
  if (f.stock_status == "low") out.push_back({"stock <= min_stock_level", {}});
  if (f.stock_status == "out") out.push_back({"stock = 0", {}});
  if (f.stock_status == "overstock")
    out.push_back({"max_stock_level IS NOT NULL AND stock >= max_stock_level", {}});
  return out;
}

orm::Query<Product> product_query(orm::Session& session, const std::vector<Condition>& conditions) {
  orm::Query<Product> q = session.query<Product>();
  for (const auto& c : conditions) q.where(c.sql, c.params);
  return q;
}

// Names by uuid of every category and supplier, for the rows of lists and files.
std::map<std::string, std::string> names_of(const std::vector<std::shared_ptr<Category>>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& r : rows) out[r->uuid] = r->name.value_or("");
  return out;
}
std::map<std::string, std::string> names_of(const std::vector<std::shared_ptr<Supplier>>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& r : rows) out[r->uuid] = r->name.value_or("");
  return out;
}

std::string name_in(const std::map<std::string, std::string>& names, const std::optional<std::string>& uuid) {
  if (!uuid) return "";
  auto it = names.find(*uuid);
  return it == names.end() ? "" : it->second;
}

template <class T>
Json json_list(const std::vector<std::shared_ptr<T>>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(record_json(*r));
  return out;
}

template <class T>
std::vector<std::shared_ptr<T>> live_rows_by_name(orm::Session& session,
                                                  const std::optional<std::string>& store) {
  auto q = session.query<T>();
  in_store(q, store).where("COALESCE(deleted, 0) = 0").order_by("name");
  return q.all();
}

Json pages_to_offer(std::int64_t page, std::int64_t pages) {
  Json out = Json::array();
  std::int64_t last = 0;
  for (std::int64_t n = 1; n <= pages; ++n) {
    const bool show = n <= 2 || (n >= page - 2 && n <= page + 4) || n > pages - 2;
    if (!show) continue;
    if (last && n != last + 1) out.push_back(nullptr);
    out.push_back(n);
    last = n;
  }
  return out;
}

// ---- Product list page ---------------------------------------------------------------------------

std::string day_start(orm::Timestamp t) {
  return orm::format_timestamp(std::chrono::floor<std::chrono::days>(t));
}

Response list_products(Request& req) {
  orm::Session& session = db(req);
  const auto store = scope_store(req);
  Filters f = read_filters(req);
  const auto active_arg = req.args().get("active_status");
  const std::string time_filter = req.args().get("time_filter", "all");
  long long page = parse_whole(req.args().get("page", "")).value_or(1);
  long long per_page = parse_whole(req.args().get("per_page", "")).value_or(1000);
  if (per_page != 1000 && per_page != 5000 && per_page != 10000) per_page = 1000;
  if (page < 1) page = 1;

  const bool has_filters = !trim(f.search).empty() || (f.category_uuid && !f.category_uuid->empty()) ||
                           (f.supplier_uuid && !f.supplier_uuid->empty()) || !trim(f.stock_status).empty() ||
                           time_filter != "all" || f.active_status == "true" || f.active_status == "false";
  if (f.active_status != "true" && f.active_status != "false") f.active_status = has_filters ? "" : "true";

  const orm::Timestamp now = models::utcnow();
  std::vector<Condition> conditions = product_conditions(f, store);
  using std::chrono::days;
  if (time_filter == "today") {
    conditions.push_back({"created_at >= :t0", {{"t0", day_start(now)}}});
  } else if (time_filter == "yesterday") {
    const auto start = std::chrono::floor<days>(now) - days(1);
    conditions.push_back({"created_at >= :t0 AND created_at < :t1",
                          {{"t0", orm::format_timestamp(start)}, {"t1", day_start(now)}}});
  } else if (time_filter == "week" || time_filter == "month" || time_filter == "year") {
    const int n = time_filter == "week" ? 7 : time_filter == "month" ? 30 : 365;
    conditions.push_back({"created_at >= :t0", {{"t0", orm::format_timestamp(now - days(n))}}});
  }

  const std::int64_t total = product_query(session, conditions).count();
  // The page only reads: after the first query has flushed, the later ones need not check each of the
  // thousands of loaded objects for changes again.
  auto read_only = session.no_autoflush();
  auto products =
      product_query(session, conditions).order_by("name").limit(per_page).offset((page - 1) * per_page).all();
  session.load(products, "bulk_prices");
  const auto categories = live_rows_by_name<Category>(session, store);
  const auto suppliers = live_rows_by_name<Supplier>(session, store);
  const auto category_names = names_of(session.query<Category>().all());
  const auto supplier_names = names_of(session.query<Supplier>().all());

  Json items = Json::array();
  for (const auto& p : products) {
    Json j = record_json(*p);
    j["category_name"] = name_in(category_names, p->category_uuid);
    j["supplier_name"] = name_in(supplier_names, p->supplier_uuid);
    j["bulk_prices"] = json_list(p->bulk_prices.items());
    items.push_back(std::move(j));
  }
  const std::int64_t pages = total == 0 ? 0 : (total + per_page - 1) / per_page;
  const Json pagination = {
      {"page", page},         {"per_page", per_page}, {"total", total},
      {"pages", pages},       {"has_prev", page > 1}, {"has_next", page < pages},
      {"prev_num", page - 1}, {"next_num", page + 1}, {"iter_pages", pages_to_offer(page, pages)}};

  std::string fig_sql =
      "SELECT COUNT(*), SUM(stock), SUM(CAST(stock AS REAL) * cost_price), SUM(CAST(stock AS REAL) * "
      "selling_price), SUM(CASE WHEN stock > 0 AND stock <= min_stock_level THEN 1 ELSE 0 END), SUM(CASE "
      "WHEN "
      "stock = 0 THEN 1 ELSE 0 END), SUM(CASE WHEN created_at >= :week THEN 1 ELSE 0 END), AVG(CASE WHEN "
      "selling_price > 0 AND cost_price IS NOT NULL THEN (selling_price - cost_price) / "
      "NULLIF(selling_price, 0) "
      "* 100 END) FROM product WHERE active = 1 AND COALESCE(deleted, 0) = 0";
  orm::Params fig_params = {{"week", orm::format_timestamp(now - days(7))}};
  std::string missing_sql =
      "SELECT COUNT(*) FROM missing_stock WHERE status IN ('missing', 'pending', 'partial') AND "
      "COALESCE(deleted, 0) = 0";
  orm::Params missing_params;
  if (store) {
    fig_sql += " AND (store_uuid = :store OR store_uuid IS NULL)";
    missing_sql += " AND (store_uuid = :store OR store_uuid IS NULL)";
    fig_params.emplace_back("store", *store);
    missing_params.emplace_back("store", *store);
  }
  const orm::Row fig = session.execute(fig_sql, fig_params).at(0);
  const double inventory_value = number_or_zero(fig[2]), sales_value = number_or_zero(fig[3]);
  const double potential_profit = sales_value - inventory_value;

  return web::render(
      "product/products.html",
      {{"products", std::move(items)},
       {"pagination", pagination},
       {"categories", json_list(categories)},
       {"suppliers", json_list(suppliers)},
       {"search", f.search},
       {"category_uuid", f.category_uuid ? Json(*f.category_uuid) : Json(nullptr)},
       {"active_status", f.active_status},
       {"stock_status", f.stock_status},
       {"supplier_uuid", f.supplier_uuid ? Json(*f.supplier_uuid) : Json(nullptr)},
       {"time_filter", time_filter},
       {"per_page", per_page},
       {"total_products", count_or_zero(fig[0])},
       {"total_stock_items", number_or_zero(fig[1])},
       {"inventory_value", inventory_value},
       {"estimated_sales_value", sales_value},
       {"potential_profit", potential_profit},
       {"profit_margin", sales_value > 0 ? potential_profit / sales_value * 100 : 0.0},
       {"avg_profit_margin", number_or_zero(fig[7])},
       {"low_stock_count", count_or_zero(fig[4])},
       {"out_of_stock_count", count_or_zero(fig[5])},
       {"pending_missing_count", count_or_zero(session.execute(missing_sql, missing_params).at(0)[0])},
       {"recent_products_count", count_or_zero(fig[6])},
       {"active_arg", active_arg ? Json(*active_arg) : Json(nullptr)}});
}

// ---- Creation ------------------------------------------------------------------------------------

Json form_lists(orm::Session& session, const std::optional<std::string>& store) {
  return {{"categories", json_list(live_rows_by_name<Category>(session, store))},
          {"suppliers", json_list(live_rows_by_name<Supplier>(session, store))}};
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// ---- What a refused product form says and shows -------------------------------------------------

// A refusal worded for the person at the form.
struct ValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A product form's number: a field the form did not send counts as `missing` (nullopt: it is
// required); one sent empty is refused.
double product_decimal(const web::MultiDict& form, const std::string& name, const std::string& label,
                       std::optional<double> missing) {
  const auto text = form.get(name);
  if (!text && missing) return *missing;
  if (!text || trim(*text).empty()) throw ValidationError(label + " is required.");
  auto v = parse_decimal(*text);
  if (!v) throw ValidationError(label + " must be a number, such as 12.50.");
  return *v;
}

long long product_whole(const std::string& text, const std::string& label) {
  auto v = parse_whole(text);
  if (!v) throw ValidationError(label + " must be a whole number.");
  return *v;
}

// The sentence a refused product save shows. The database's own text names tables and statements,
// which tell a shopkeeper nothing and belong in the log only.
std::string refusal_sentence(const std::exception& e) {
  if (dynamic_cast<const ValidationError*>(&e)) return e.what();
  if (const auto* i = dynamic_cast<const orm::IntegrityError*>(&e)) {
    const auto names = [i](const char* column) {
      return i->table() == "product" && i->columns().size() == 1 && i->columns()[0] == column;
    };
    if (i->kind() == orm::ConstraintKind::kUnique && names("sku"))
      return "Another product already uses this SKU. Choose a different SKU.";
    if (i->kind() == orm::ConstraintKind::kUnique && names("barcode"))
      return "Another product already uses this barcode. Check the barcode or leave it empty.";
    if (i->kind() == orm::ConstraintKind::kNotNull) return "A required field is empty.";
  }
  return "The product could not be saved. Please try again.";
}

// The fields of the product forms that go back to the form as typed when a save is refused.
constexpr const char* kTypedProductFields[] = {
    "name",      "sku",           "barcode",         "description",     "cost_price",    "selling_price",
    "stock",     "base_unit",     "min_stock_level", "max_stock_level", "location",      "category_uuid",
    "supplier_uuid", "expiry_date", "image_url",     "stock_change",    "stock_deduction_type",
    "shrinkage_category", "adjustment_reason"};

Json typed_values(const web::MultiDict& form) {
  Json typed = Json::object();
  for (const char* name : kTypedProductFields)
    if (auto v = form.get(name)) typed[name] = *v;
  return typed;
}

// The product, its opening movement and the reconciliation are one transaction: a failure leaves
// nothing behind, so the form can be sent again.
Response add_product(Request& req) {
  orm::Session& session = db(req);
  const auto store = scope_store(req);
  Json lists = form_lists(session, store);
  lists["form"] = Json{{"stock", "0"}};
  if (req.method() != "POST") return web::render("product/add_product.html", lists);
  const auto& form = req.form();
  const auto refused = [&](const std::string& sentence) {
    web::flash(req, sentence, "danger");
    lists["form"] = typed_values(form);
    return web::render("product/add_product.html", lists);
  };
  try {
    auto p = std::make_shared<Product>();
    p->name = form.get("name");
    p->barcode = non_empty(form.get("barcode"));
    p->sku = form.get("sku");
    p->description = form.get("description");
    p->cost_price = product_decimal(form, "cost_price", "Cost price", std::nullopt);
    p->selling_price = product_decimal(form, "selling_price", "Selling price", std::nullopt);
    const auto stock_text = form.get("stock");
    if (!stock_text) throw ValidationError("Opening stock is required.");
    const long long opening = product_whole(*stock_text, "Opening stock");
    if (opening < 0) return refused("Opening stock cannot be negative.");
    const std::string min_text = form.get("min_stock_level", "");
    p->min_stock_level = min_text.empty() ? 2 : static_cast<int>(product_whole(min_text, "Min level"));
    const std::string max_text = form.get("max_stock_level", "");
    if (!max_text.empty()) p->max_stock_level = static_cast<int>(product_whole(max_text, "Max level"));
    p->location = form.get("location");
    p->category_uuid = non_empty(form.get("category_uuid"));
    p->supplier_uuid = non_empty(form.get("supplier_uuid"));
    p->image_url = non_empty(form.get("image_url"));
    if (auto e = non_empty(form.get("expiry_date"))) {
      p->expiry_date = parse_ymd(*e);
      if (!p->expiry_date) throw ValidationError("Expiry date must be a date written as YYYY-MM-DD.");
    }
    if (p->category_uuid && !find<Category>(session, *p->category_uuid, store))
      throw ValidationError("The chosen category no longer exists.");
    if (p->supplier_uuid && !find<Supplier>(session, *p->supplier_uuid, store))
      throw ValidationError("The chosen supplier no longer exists.");
    if (opening > 0) p->last_restock_date = stamp_now(req);
    session.add(p);
    session.flush();
    if (opening > 0) {
      models::MovementRef ref;
      ref.reference_type = "product_creation";
      ref.notes = "Initial stock during product creation";
      ref.created_by = user_uuid(req);
      p->add_stock_movement(session, static_cast<double>(opening), "initial", ref);
    }
    p->reconcile_stock(session);
    session.commit();
  } catch (const web::HTTPException&) {
    throw;
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("Error adding product: {}", e.what());
    return refused(std::string("Error adding product: ") + refusal_sentence(e));
  }
  web::flash(req, "Product added successfully.");
  return redirect_to(req, "inventory.list_products");
}

// ---- Editing -------------------------------------------------------------------------------------

struct StockResult {
  double applied_change = 0.0;
  double missing_quantity = 0.0;
  double new_stock = 0.0;
};

Json edit_values(orm::Session& session, Product& p, const std::optional<std::string>& store) {
  Json values = form_lists(session, store);
  values["product"] = record_json(p);
  Json bulk = Json::array();
  for (const auto& b : p.bulk_units(session)) {
    Json j = record_json(*b);
    j["quantity_per_unit"] = b->quantity_per_unit.value_or(0.0);
    j["selling_price"] = b->selling_price.value_or(0.0);
    bulk.push_back(j);
  }
  values["bulk_prices"] = bulk;
  values["current_stock"] = p.stock;
  values["pending_missing"] = p.missing_quantity;
  values["form"] = Json::object();
  return values;
}

Response edit_product(Request& req) {
  orm::Session& session = db(req);
  const auto store = scope_store(req);
  const std::string uuid = path_arg(req, "product_uuid");
  auto p = find_or_404<Product>(session, uuid, store);
  if (req.method() != "POST")
    return web::render("product/edit_product.html", edit_values(session, *p, store));
  const auto& form = req.form();
  const auto trimmed = [&form](const std::string& name) -> std::optional<std::string> {
    auto v = form.get(name);
    if (!v) return std::nullopt;
    return trim(*v);
  };
  try {
    // A stock change here takes from, or records as missing, the stock it reads: both under the lock.
    begin_write(session);
    session.refresh(*p);
    const double old_stock = p->stock;
    const std::string name = trimmed("name").value_or("");
    const auto barcode = non_empty(trimmed("barcode"));
    const auto sku = non_empty(trimmed("sku"));
    const auto description = non_empty(trimmed("description"));
    double cost = product_decimal(form, "cost_price", "Cost price", 0.0);
    const double selling = product_decimal(form, "selling_price", "Selling price", 0.0);
    const std::string base_unit = trimmed("base_unit").value_or("Piece");
    const double stock_change = product_decimal(form, "stock_change", "Stock change", 0.0);
    int min_level = 5;
    if (auto t = form.get("min_stock_level")) {
      min_level = static_cast<int>(product_whole(*t, "Min level"));
    }
    const auto location = non_empty(trimmed("location"));
    const auto image_url = non_empty(trimmed("image_url"));
    const bool active = form.contains("active");
    std::optional<int> max_level;
    if (auto t = non_empty(trimmed("max_stock_level"))) {
      max_level = static_cast<int>(product_whole(*t, "Max level"));
    }
    // An unreadable date or an unknown category or supplier keeps what the product holds.
    std::optional<orm::Date> expiry;
    if (auto t = non_empty(trimmed("expiry_date"))) {
      expiry = parse_ymd(*t);
      if (!expiry) {
        web::flash(req, "Invalid expiry date format. Please use YYYY-MM-DD format.", "warning");
        expiry = p->expiry_date;
      }
    }
    std::optional<std::string> category = non_empty(trimmed("category_uuid"));
    if (category && !find<Category>(session, *category, store)) {
      web::flash(req, "Selected category not found.", "warning");
      category = p->category_uuid;
    }
    std::optional<std::string> supplier = non_empty(trimmed("supplier_uuid"));
    if (supplier && !find<Supplier>(session, *supplier, store)) {
      web::flash(req, "Selected supplier not found.", "warning");
      supplier = p->supplier_uuid;
    }
    if (name.empty()) throw ValidationError("Product name is required");
    if (cost < 0) throw ValidationError("Cost price cannot be negative");
    if (selling < 0) throw ValidationError("Selling price cannot be negative");
    if (stock_change > 0 && old_stock + stock_change > 0)
      cost = (old_stock * p->cost_price.value_or(0.0) + stock_change * cost) / (old_stock + stock_change);

    p->name = name;
    p->barcode = barcode;
    p->sku = sku;
    p->description = description;
    p->cost_price = cost;
    p->selling_price = selling;
    p->base_unit = base_unit;
    p->min_stock_level = min_level;
    p->max_stock_level = max_level;
    p->location = location;
    p->image_url = image_url;
    p->expiry_date = expiry;
    p->category_uuid = category;
    p->supplier_uuid = supplier;
    p->active = active;
    session.flush();

    StockChange result;
    if (stock_change != 0) {
      std::string notes = trimmed("adjustment_reason").value_or("");
      if (notes.empty()) {
        auto user = decorators::current_user_record(req);
        notes = "Stock updated by " + (user && user->username ? *user->username : std::string("System"));
      }
      const bool correction = form.get("stock_deduction_type", "missing") == "correction" && stock_change < 0;
      StockChangeOptions change;
      change.created_by = user_uuid(req);
      change.skip_missing = correction;
      change.shrinkage_category = form.get("shrinkage_category", "manual_adjustment");
      result = apply_stock_change_with_missing(actor_of(req), session, *p, stock_change,
                                               correction ? "stock_correction" : "manual_edit", "manual_edit",
                                               notes, change);
      if (result.applied_change > 0)
        p->last_restock_date = stamp_now(req);
      else if (result.applied_change < 0 || result.missing_quantity > 0)
        p->last_sold_date = stamp_now(req);
    }
    p->reconcile_stock(session);
    session.commit();
    if (result.missing_quantity > 0) {
      const std::string unit = p->base_unit && !p->base_unit->empty() ? *p->base_unit : "units";
      web::flash(req,
                 "Product updated. " + general(result.missing_quantity) + " " + unit +
                     " recorded as missing inventory.",
                 "warning");
    } else {
      web::flash(req, "Product updated successfully.", "success");
    }
    return redirect_to(req, "inventory.list_products");
  } catch (const web::HTTPException&) {
    throw;
  } catch (const ValidationError& e) {
    session.rollback();
    app_log()->error("Validation error updating product {}: {}", uuid, e.what());
    web::flash(req, std::string("Invalid input: ") + e.what(), "danger");
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("Error updating product {}: {}", uuid, e.what());
    web::flash(req, std::string("Error updating product: ") + refusal_sentence(e), "danger");
  }
  // The form again with what was typed over what the product holds, so nothing has to be retyped.
  auto fresh = find_or_404<Product>(session, uuid, store);
  Json values = edit_values(session, *fresh, store);
  const Json typed = typed_values(form);
  for (const auto& [name, value] : typed.items()) values["product"][name] = value;
  values["product"]["active"] = form.contains("active");
  values["form"] = typed;
  values["stored_name"] = fresh->name.value_or("");
  return web::render("product/edit_product.html", values);
}

// ---- Activation, deletion and the product list API ----------------------------------------------

Response toggle_product_active(Request& req) {
  orm::Session& session = db(req);
  try {
    // The flag is flipped from the value read: two toggles make two changes, not one.
    begin_write(session);
    auto p = find_or_throw<Product>(session, path_arg(req, "product_uuid"), scope_store(req));
    p->active = p->active.has_value() && !*p->active;
    session.commit();
    const bool now_active = p->active.value_or(false);
    return web::jsonify(
        {{"success", true},
         {"active", now_active},
         {"message", now_active ? "Product activated successfully" : "Product deactivated successfully"}});
  } catch (const std::exception& e) {
    session.rollback();
    return web::jsonify(
        {{"success", false}, {"message", std::string("Error toggling product status: ") + e.what()}}, 500);
  }
}

Response delete_product(Request& req) {
  orm::Session& session = db(req);
  try {
    auto p = find_or_throw<Product>(session, path_arg(req, "product_uuid"), scope_store(req));
    p->deleted = true;
    session.commit();
    web::flash(req, "Product deleted.");
  } catch (const std::exception& e) {
    session.rollback();
    web::flash(req, std::string("Error deleting product: ") + e.what(), "danger");
  }
  return redirect_to(req, "inventory.list_products");
}

Response hard_delete_product(Request& req) {
  orm::Session& session = db(req);
  auto p = find_or_404<Product>(session, path_arg(req, "product_uuid"), scope_store(req));
  try {
    // A movement with no value in `deleted` is live like one with 0, so it is hidden too.
    session.execute(
        "UPDATE stock_movement SET deleted = 1, deleted_at = :now, last_synced = NULL WHERE product_uuid = "
        ":p AND COALESCE(deleted, 0) = 0",
        {{"now", orm::format_timestamp(models::utcnow())}, {"p", p->uuid}});
    p->deleted = true;
    session.commit();
    web::flash(req, "Product and related Stock Movements permanently hidden (soft-deleted).");
  } catch (const std::exception& e) {
    session.rollback();
    web::flash(req, std::string("Error deleting product: ") + e.what(), "danger");
  }
  return redirect_to(req, "inventory.list_products");
}

Response api_list_products(Request& req) {
  try {
    orm::Session& session = db(req);
    auto q = session.query<Product>();
    in_store(q, scope_store(req)).where("active = 1 AND COALESCE(deleted, 0) = 0");
    Json list = Json::array();
    for (const auto& p : q.all())
      list.push_back({{"name", p->name.value_or("")},
                      {"selling_price", p->selling_price.value_or(0.0)},
                      {"stock", p->stock},
                      {"uuid", p->uuid}});
    return web::jsonify({{"products", list}});
  } catch (const std::exception& e) {
    app_log()->error("Error fetching products via API: {}", e.what());
    return web::jsonify({{"error", std::string("Failed to fetch products: ") + e.what()}}, 500);
  }
}

// ---- Categories and suppliers --------------------------------------------------------------------

bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

template <class T>
bool name_taken(orm::Session& session, const std::string& name, const std::string& except_uuid) {
  auto q = session.query<T>().where("name = :n", {{"n", name}});
  if (!except_uuid.empty()) q.where("uuid != :u", {{"u", except_uuid}});
  return q.count() > 0;
}

// Whether making `parent` the parent of `category` would close a loop: the parent's own chain of
// parents reaches the category.
bool closes_cycle(orm::Session& session, const std::string& category, const std::string& parent) {
  std::set<std::string> seen;
  std::optional<std::string> at = parent;
  while (at && !at->empty() && seen.insert(*at).second) {
    if (*at == category) return true;
    auto row = session.get<Category>(orm::Value(*at));
    if (!row) return false;
    at = row->parent_uuid;
  }
  return false;
}

Response manage_categories(Request& req) {
  orm::Session& session = db(req);
  const auto store = scope_store(req);
  if (req.method() != "POST") {
    const auto categories = live_rows_by_name<Category>(session, store);
    const auto names = names_of(session.query<Category>().all());
    Json list = Json::array();
    for (const auto& c : categories) {
      Json j = record_json(*c);
      j["parent_name"] = name_in(names, c->parent_uuid);
      list.push_back(j);
    }
    auto products = session.query<Product>();
    in_store(products, store).where("COALESCE(deleted, 0) = 0").order_by("name");
    return web::render("product/categories.html",
                       {{"categories", list}, {"products", json_list(products.all())}});
  }
  const auto& form = req.form();
  const auto name = form.get("name");
  if (blank(name)) {
    web::flash(req, "Error: Category name cannot be empty.", "danger");
    return redirect_to(req, "inventory.manage_categories");
  }
  const auto description = form.get("description");
  const auto parent = non_empty(form.get("parent_uuid"));
  const std::string category_uuid = form.get("category_uuid", "");
  const std::string duplicate = "Error: A category with the name \"" + *name + "\" already exists.";
  try {
    if (!category_uuid.empty()) {
      auto c = find_or_throw<Category>(session, category_uuid, store);
      if (name_taken<Category>(session, *name, c->uuid)) {
        web::flash(req, duplicate, "danger");
        return redirect_to(req, "inventory.manage_categories");
      }
      if (parent && (*parent == category_uuid || closes_cycle(session, category_uuid, *parent))) {
        web::flash(req,
                   *parent == category_uuid ? "Error: A category cannot be its own parent."
                                            : "Error: A category cannot be placed under one of its own "
                                              "sub-categories.",
                   "danger");
        return redirect_to(req, "inventory.manage_categories");
      }
      c->name = name;
      c->description = description;
      c->parent_uuid = parent;
      session.commit();
      web::flash(req, "Category \"" + *name + "\" updated successfully.", "success");
    } else {
      if (name_taken<Category>(session, *name, "")) {
        web::flash(req, duplicate, "danger");
        return redirect_to(req, "inventory.manage_categories");
      }
      auto c = std::make_shared<Category>();
      c->name = name;
      c->description = description;
      c->parent_uuid = parent;
      session.add(c);
      session.commit();
      web::flash(req, "Category \"" + *name + "\" added successfully.", "success");
    }
  } catch (const std::exception& e) {
    session.rollback();
    web::flash(req, std::string("An error occurred: ") + e.what(), "danger");
  }
  return redirect_to(req, "inventory.manage_categories");
}

Response delete_category(Request& req) {
  orm::Session& session = db(req);
  const std::string uuid = path_arg(req, "category_uuid");
  // No product or sub-category may be linked between the counts below and the deletion.
  begin_write(session);
  auto c = find_or_404<Category>(session, uuid, scope_store(req));
  const std::string name = c->name.value_or("");
  const auto products = session.query<Product>().where("category_uuid = :c", {{"c", uuid}}).count();
  if (products > 0) {
    web::flash(req,
               "Cannot delete category \"" + name + "\" because it is linked to " + std::to_string(products) +
                   " products. Please reassign the products first.",
               "danger");
    return redirect_to(req, "inventory.manage_categories");
  }
  const auto subs = session.query<Category>().where("parent_uuid = :c", {{"c", uuid}}).count();
  if (subs > 0) {
    web::flash(req,
               "Cannot delete category \"" + name + "\" because it has " + std::to_string(subs) +
                   " sub-categories. Please reassign the sub-categories first.",
               "danger");
    return redirect_to(req, "inventory.manage_categories");
  }
  c->deleted = true;
  session.commit();
  web::flash(req, "Category \"" + name + "\" has been deleted.", "success");
  return redirect_to(req, "inventory.manage_categories");
}

// What differs between the category and the supplier assignment endpoints.
struct Link {
  std::string key;         // form field and product column: category_uuid / supplier_uuid
  std::string kind;        // "Category" / "Supplier"
  std::string added;       // "added to category" / "assigned to supplier"
  std::string removed;     // "removed from category" / "removed from supplier"
  std::string not_linked;  // the refusal of a "remove" for a product linked elsewhere
  std::string log_name;
};

template <class T>
Response assign_products(Request& req, const Link& link) {
  orm::Session& session = db(req);
  const auto owner_uuid = non_empty(req.form().get(link.key));
  const auto product_uuid = non_empty(req.form().get("product_uuid"));
  const auto action = non_empty(req.form().get("action"));
  if (!owner_uuid || !product_uuid || !action)
    return web::jsonify({{"success", false}, {"message", "Missing required data."}}, 400);
  try {
    // "remove" unlinks only what is linked to this owner, as stored when the link is cleared.
    begin_write(session);
    const auto store = scope_store(req);
    auto owner = find<T>(session, *owner_uuid, store);
    auto p = find<Product>(session, *product_uuid, store);
    if (!owner || !p)
      return web::jsonify({{"success", false}, {"message", link.kind + " or product not found."}}, 404);
    std::optional<std::string>& column = link.key == "category_uuid" ? p->category_uuid : p->supplier_uuid;
    const std::string quoted = "Product \"" + p->name.value_or("") + "\" ";
    const std::string owner_name = "\"" + owner->name.value_or("") + "\".";
    if (*action == "add") {
      column = owner->uuid;
      session.commit();
      return web::jsonify({{"success", true}, {"message", quoted + link.added + " " + owner_name}});
    }
    if (*action == "remove") {
      if (column != owner->uuid) return web::jsonify({{"success", false}, {"message", link.not_linked}}, 400);
      column = std::nullopt;
      session.commit();
      return web::jsonify({{"success", true}, {"message", quoted + link.removed + " " + owner_name}});
    }
    return web::jsonify({{"success", false}, {"message", "Invalid action."}}, 400);
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("Error in {}: {}", link.log_name, e.what());
    return web::jsonify({{"success", false}, {"message", std::string("Server error: ") + e.what()}}, 500);
  }
}

template <class T>
Response owner_products(Request& req, const std::string& key, const std::string& in_name,
                        const std::string& out_name, const std::string& log_kind) {
  orm::Session& session = db(req);
  const std::string uuid = path_arg(req, key);
  try {
    const auto store = scope_store(req);
    auto owner = find_or_throw<T>(session, uuid, store);
    Json in = Json::array(), out = Json::array();
    auto linked = session.query<Product>();
    in_store(linked, store).where(key + " = :o AND COALESCE(deleted, 0) = 0", {{"o", uuid}});
    for (const auto& p : linked.all())
      in.push_back({{"name", p->name.value_or("")},
                    {"price", p->selling_price.value_or(0.0)},
                    {"quantity", fixed3(p->stock)},
                    {"uuid", p->uuid}});
    auto free = session.query<Product>();
    in_store(free, store).where(key + " IS NULL AND COALESCE(deleted, 0) = 0");
    for (const auto& p : free.all()) out.push_back({{"name", p->name.value_or("")}, {"uuid", p->uuid}});
    return web::jsonify({{log_kind + "_name", owner->name.value_or("")}, {in_name, in}, {out_name, out}});
  } catch (const std::exception& e) {
    app_log()->error("Error fetching {} products for UUID {}: {}", log_kind, uuid, e.what());
    return web::jsonify(
        {{"success", false}, {"message", std::string("Failed to fetch products: ") + e.what()}}, 500);
  }
}

Response api_category_products(Request& req) {
  static const Link link{"category_uuid",
                         "Category",
                         "added to category",
                         "removed from category",
                         "Product is not in this category.",
                         "api_category_products"};
  return assign_products<Category>(req, link);
}

Response get_category_products(Request& req) {
  return owner_products<Category>(req, "category_uuid", "products_in_category", "products_not_in_category",
                                  "category");
}

Response manage_suppliers(Request& req) {
  orm::Session& session = db(req);
  const auto store = scope_store(req);
  if (req.method() != "POST") {
    auto products = session.query<Product>();
    in_store(products, store).where("COALESCE(deleted, 0) = 0").order_by("name");
    return web::render("product/suppliers.html",
                       {{"suppliers", json_list(live_rows_by_name<Supplier>(session, store))},
                        {"products", json_list(products.all())}});
  }
  const auto& form = req.form();
  const auto name = form.get("name");
  if (blank(name)) {
    web::flash(req, "Error: Supplier name cannot be empty.", "danger");
    return redirect_to(req, "inventory.manage_suppliers");
  }
  const std::string supplier_uuid = form.get("supplier_uuid", "");
  std::shared_ptr<Supplier> s;
  if (!supplier_uuid.empty()) s = find_or_404<Supplier>(session, supplier_uuid, store);
  if (name_taken<Supplier>(session, *name, s ? s->uuid : "")) {
    web::flash(req, "Error: A supplier with the name \"" + *name + "\" already exists.", "danger");
    return redirect_to(req, "inventory.manage_suppliers");
  }
  const bool is_new = !s;
  if (is_new) s = std::make_shared<Supplier>();
  s->name = name;
  s->contact_name = form.get("contact_name");
  s->email = form.get("email");
  s->phone = form.get("phone");
  s->address = form.get("address");
  s->notes = form.get("notes");
  if (is_new) session.add(s);
  session.commit();
  web::flash(req, "Supplier \"" + *name + (is_new ? "\" added successfully." : "\" updated successfully."),
             "success");
  return redirect_to(req, "inventory.manage_suppliers");
}

Response delete_supplier(Request& req) {
  orm::Session& session = db(req);
  const std::string uuid = path_arg(req, "supplier_uuid");
  // No product may be linked between the count below and the deletion.
  begin_write(session);
  auto s = find_or_404<Supplier>(session, uuid, scope_store(req));
  const std::string name = s->name.value_or("");
  const auto products = session.query<Product>().where("supplier_uuid = :s", {{"s", uuid}}).count();
  if (products > 0) {
    web::flash(req,
               "Cannot delete supplier \"" + name + "\" because it is linked to " + std::to_string(products) +
                   " products. Please reassign the products first.",
               "danger");
    return redirect_to(req, "inventory.manage_suppliers");
  }
  s->deleted = true;
  session.commit();
  web::flash(req, "Supplier \"" + name + "\" has been deleted.", "success");
  return redirect_to(req, "inventory.manage_suppliers");
}

Response api_supplier_products(Request& req) {
  static const Link link{"supplier_uuid",
                         "Supplier",
                         "assigned to supplier",
                         "removed from supplier",
                         "Product is not with this supplier.",
                         "api_supplier_products"};
  return assign_products<Supplier>(req, link);
}

Response get_supplier_products(Request& req) {
  return owner_products<Supplier>(req, "supplier_uuid", "products_from_supplier",
                                  "products_not_from_supplier", "supplier");
}

// ---- Bulk prices ---------------------------------------------------------------------------------

Response bulk_page(Request& req, const std::string& product_uuid) {
  return redirect_to(req, "inventory.view_bulk_prices", {{"product_uuid", product_uuid}});
}

Response view_bulk_prices(Request& req) {
  orm::Session& session = db(req);
  auto p = find_or_404<Product>(session, path_arg(req, "product_uuid"), scope_store(req));
  Json list = Json::array();
  for (const auto& b : session.query<BulkPrice>()
                           .where("product_uuid = :p AND COALESCE(deleted, 0) = 0", {{"p", p->uuid}})
                           .all()) {
    Json j = record_json(*b);
    j["quantity_per_unit"] = b->quantity_per_unit.value_or(0.0);
    list.push_back(j);
  }
  return web::render("product/bulk_prices.html", {{"product", record_json(*p)}, {"bulk_prices", list}});
}

std::optional<double> optional_decimal(const std::optional<std::string>& text) {
  return text ? parse_decimal(*text) : std::nullopt;
}

Response manage_bulk_prices(Request& req) {
  orm::Session& session = db(req);
  const auto store = scope_store(req);
  auto p = find_or_404<Product>(session, path_arg(req, "product_uuid"), store);
  const auto& form = req.form();
  const std::string bulk_uuid = form.get("bulk_price_uuid", "");
  const auto unit_name = form.get("unit_name");
  const double quantity = optional_decimal(form.get("quantity_per_unit")).value_or(0.0);
  const auto selling = optional_decimal(form.get("selling_price"));
  const auto cost = optional_decimal(form.get("cost_price"));
  std::shared_ptr<BulkPrice> b;
  if (!bulk_uuid.empty()) {
    // A bulk price is edited only through the page of its own product.
    b = find_or_404<BulkPrice>(session, bulk_uuid, store);
    if (b->product_uuid != p->uuid) web::abort(404);
  } else {
    b = std::make_shared<BulkPrice>();
    b->product_uuid = p->uuid;
    b->active = true;
  }
  b->unit_name = unit_name;
  b->quantity_per_unit = quantity;
  b->selling_price = selling;
  b->cost_price = cost;
  if (bulk_uuid.empty()) session.add(b);
  session.commit();
  web::flash(req,
             "Bulk price for " + unit_name.value_or("") + (bulk_uuid.empty() ? " added" : " updated") +
                 " successfully",
             "success");
  return bulk_page(req, p->uuid);
}

Response toggle_bulk_price(Request& req) {
  orm::Session& session = db(req);
  begin_write(session);  // flipped from the value read
  auto b = find_or_404<BulkPrice>(session, path_arg(req, "bulk_price_uuid"), scope_store(req));
  b->active = !(b->active.has_value() && *b->active);
  session.commit();
  web::flash(req,
             "Bulk price for " + b->unit_name.value_or("") + (*b->active ? " activated" : " deactivated"),
             "info");
  return bulk_page(req, b->product_uuid);
}

// A soft delete, so that the cloud and the other tills hear of it through the outbox.
Response delete_bulk_price(Request& req) {
  orm::Session& session = db(req);
  begin_write(session);  // a second deletion waits and then finds it deleted
  auto b = find_or_404<BulkPrice>(session, path_arg(req, "bulk_price_uuid"), scope_store(req));
  if (b->deleted.value_or(false)) web::abort(404);
  const std::string product_uuid = b->product_uuid, unit = b->unit_name.value_or("");
  models::safe_delete(session, b);
  session.commit();
  web::flash(req, "Bulk price for " + unit + " deleted", "danger");
  return bulk_page(req, product_uuid);
}

// ---- Export and template -------------------------------------------------------------------------

Response csv_download(std::string body, const std::string& filename) {
  Response r(200, std::move(body), "text/csv");
  r.set_header("Content-Disposition", "attachment; filename=" + filename);
  return r;
}

Response export_products(Request& req) {
  try {
    orm::Session& session = db(req);
    auto products = product_query(session, product_conditions(read_filters(req), scope_store(req)))
                        .order_by("name")
                        .all();
    const auto categories = names_of(session.query<Category>().all());
    const auto suppliers = names_of(session.query<Supplier>().all());
    csv::Writer w;
    w.write_row({"Name", "SKU", "Barcode", "Description", "Cost Price", "Selling Price", "Stock",
                 "Min Stock Level", "Max Stock Level", "Category", "Supplier", "Location", "Active"});
    for (const auto& p : products) {
      w.write_row(std::vector<std::string>{
          p->name.value_or(""), p->sku.value_or(""), p->barcode.value_or(""), p->description.value_or(""),
          p->cost_price ? shortest(*p->cost_price) : "", p->selling_price ? shortest(*p->selling_price) : "",
          fixed3(p->stock), p->min_stock_level ? std::to_string(*p->min_stock_level) : "",
          p->max_stock_level && *p->max_stock_level != 0 ? std::to_string(*p->max_stock_level) : "",
          name_in(categories, p->category_uuid), name_in(suppliers, p->supplier_uuid),
          p->location.value_or(""), p->active.value_or(false) ? "Yes" : "No"});
    }
    return csv_download(w.take(), "products_export.csv");
  } catch (const std::exception& e) {
    web::flash(req, std::string("Error exporting products: ") + e.what(), "danger");
    return redirect_to(req, "inventory.list_products");
  }
}

Response download_product_template(Request& req) {
  return csv_download(product_template_csv(db(req), scope_store(req)), "product_catalog_template.csv");
}

// ---- Upload --------------------------------------------------------------------------------------

Response upload_products(Request& req) {
  if (req.method() != "POST") return web::render("product/upload_products.html");
  const auto back = [&req](const std::string& message) {
    web::flash(req, message, "danger");
    return web::redirect(req.full_path());
  };
  const web::FileStorage* file = req.file("file");
  if (!file) return back("No file part");
  if (file->filename.empty()) return back("No selected file");
  const std::string fname = lower(file->filename);
  if (fname.size() < 4 || fname.substr(fname.size() - 4) != ".csv")
    return back("Invalid file type. Please upload a CSV file.");
  UploadResult result = import_products_csv(
      db(req), file->data, req.form().get("stock_update_mode", "update"), scope_store(req), user_uuid(req));
  if (!result.ok && result.change_log.empty()) return back(result.message);
  web::flash(req, result.message, result.ok ? "success" : "danger");
  return web::render("product/upload_report.html",
                     {{"change_log", result.change_log}, {"summary", result.summary}});
}

// ---- Upload rows ---------------------------------------------------------------------------------

std::string iso_now() {
  std::string t = orm::format_timestamp(models::utcnow());  // "YYYY-MM-DD HH:MM:SS.ffffff+00:00"
  t = t.substr(0, 26);
  t[10] = 'T';
  if (t.substr(20) == "000000") t = t.substr(0, 19);
  return t;
}

struct RowCells {
  std::map<std::string, std::string> cells;  // lower-cased trimmed header -> trimmed non-empty cell
  Json raw = Json::object();

  std::optional<std::string> get(const std::string& key) const {
    auto it = cells.find(key);
    return it == cells.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// A number cell of the upload: empty is `fallback`; anything else must be a finite number, not below 0
// unless `may_be_negative` (a stock cell: a shortfall the stock step records as missing stock).
double cell_number(const RowCells& row, const std::string& key, double fallback, const std::string& label,
                   bool may_be_negative = false) {
  const auto text = row.get(key);
  if (!text) return fallback;
  const auto v = parse_decimal(*text);
  if (!v)
    throw std::runtime_error("Invalid numeric value in " + label + ": " + key + " '" + *text +
                             "' is not a number");
  if (*v < 0 && !may_be_negative)
    throw std::runtime_error("Invalid numeric value in " + label + ": " + key + " '" + *text +
                             "' is negative");
  return *v;
}

std::optional<orm::Date> cell_date(const std::string& text) {
  if (auto d = parse_ymd(text)) return d;
  // day/month/year
  const auto a = text.find('/'), b = text.rfind('/');
  if (a == std::string::npos || a == b) return std::nullopt;
  const std::string ymd = text.substr(b + 1) + "-" + text.substr(a + 1, b - a - 1) + "-" + text.substr(0, a);
  return parse_ymd(ymd);
}

template <class T>
std::shared_ptr<T> named_or_new(orm::Session& session, const std::string& name,
                                const std::optional<std::string>& store) {
  auto q = session.query<T>().where("name = :n", {{"n", name}});
  if (auto found = in_store(q, store).first()) return found;
  auto made = std::make_shared<T>();
  made->name = name;
  session.add(made);
  session.flush();
  return made;
}

std::shared_ptr<Product> product_by(orm::Session& session, const std::string& column,
                                    const std::string& value, const std::optional<std::string>& store) {
  auto q = session.query<Product>().where(column + " = :v", {{"v", value}});
  return in_store(q, store).first();
}

// A shortfall the file declares (a negative stock cell), recorded whole as missing stock of the
// product's own store, branch and till, like the stock pages record theirs.
double record_import_shortfall(orm::Session& session, Product& p, double quantity, const std::string& reason,
                               const std::optional<std::string>& user) {
  auto record = std::make_shared<MissingStock>();
  record->store_uuid = p.store_uuid;
  record->device_uuid = p.device_uuid;
  record->branch_uuid = p.branch_uuid;
  record->product_uuid = p.uuid;
  record->missing_quantity = quantity;
  record->remaining_quantity = quantity;
  record->status = "missing";
  record->source_type = "csv_import";
  record->reason = reason;
  record->shrinkage_category = MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT;
  record->unit_cost_price = p.cost_price.value_or(0.0);
  record->unit_selling_price = p.selling_price.value_or(0.0);
  record->total_cost_value = quantity * record->unit_cost_price;
  record->total_retail_value = quantity * record->unit_selling_price;
  record->created_by = user;
  session.add(record);
  p.recalculate_missing_quantity(session);
  return quantity;
}

StockResult existing_stock_step(orm::Session& session, Product& p, const std::string& mode, double quantity,
                                double row_cost, const std::optional<std::string>& user) {
  StockResult r;
  r.new_stock = p.stock;
  models::MovementRef ref;
  ref.reference_type = "csv_upload";
  ref.created_by = user;
  if (mode == "replace") {
    // The movement bridges the ledger to the target; the reconciliation then brings the cache to it.
    const double ledger = p.calculate_stock_from_movements(session);
    const double delta = quantity - ledger;
    if (std::fabs(delta) > 0.001) {
      ref.notes = "CSV Reconciliation: Adjusted from " + shortest(ledger) + " to " + shortest(quantity);
      p.add_stock_movement(session, delta, "reconciliation", ref);
      p.reconcile_stock(session);
      r.applied_change = delta;
      r.new_stock = p.stock;
    }
  } else if (mode == "add" && quantity != 0) {
    const double current = p.stock;
    if (quantity > 0 && row_cost > 0 && current + quantity > 0)
      p.cost_price = (current * p.cost_price.value_or(0.0) + quantity * row_cost) / (current + quantity);
    ref.notes =
        "Stock adjusted via CSV import (" + signed_general(quantity) + ", was " + general(current) + ")";
    // A deduction takes what the product has and records the whole of it as missing, as at the stock
    // pages: the file says those units are gone, whether or not the till still counted them.
    const double change =
        quantity > 0 ? quantity : -std::min(-quantity, stock_available_for_deduction(session, p, p.branch_uuid));
    if (change != 0) {
      auto m = p.add_stock_movement(session, change, "csv_adjustment", ref);
      r.applied_change = change;
      r.new_stock = m->current_stock.value_or(p.stock);
    }
    if (quantity < 0) r.missing_quantity = record_import_shortfall(session, p, -quantity, *ref.notes, user);
  }
  return r;
}

void add_row_bulk_prices(orm::Session& session, const RowCells& row, const Product& p, double cost,
                         const std::string& label) {
  for (int g = 1; g <= 3; ++g) {
    const std::string n = std::to_string(g);
    const auto unit = row.get("bulk_unit_name_" + n);
    if (!unit || !row.get("bulk_quantity_in_unit_" + n) || !row.get("bulk_price_" + n)) continue;
    const double quantity = std::trunc(cell_number(row, "bulk_quantity_in_unit_" + n, 0, label));
    const double price = cell_number(row, "bulk_price_" + n, 0, label);
    auto b = std::make_shared<BulkPrice>();
    b->product_uuid = p.uuid;
    b->unit_name = unit;
    b->quantity_per_unit = quantity;
    b->selling_price = price;
    b->cost_price = cost * quantity;
    b->active = true;
    session.add(b);
  }
}

bool truthy(const std::optional<std::string>& cell) {
  if (!cell) return true;
  const std::string u = upper(*cell);
  return u == "TRUE" || u == "1" || u == "YES" || u == "Y";
}

std::string label_of(const std::vector<std::pair<std::string, std::string>>& exact, std::size_t number) {
  for (const char* key : {"sku", "barcode", "name"})
    for (const auto& [h, v] : exact)
      if (h == key && !v.empty()) return v;
  return "Row " + std::to_string(number);
}

}  // namespace

// ---- Public helpers ------------------------------------------------------------------------------

std::optional<long long> parse_whole(std::string_view text) {
  const std::string t = trim(text);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  long long v = 0;
  const char* begin = t.data() + i;
  auto res = std::from_chars(begin, t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return t[0] == '-' ? -v : v;
}

std::optional<orm::Date> parse_ymd(std::string_view text) {
  const std::string t(text);
  const auto a = t.find('-'), b = t.find('-', a == std::string::npos ? 0 : a + 1);
  if (a != 4 || b == std::string::npos) return std::nullopt;
  const auto y = parse_whole(t.substr(0, 4)), m = parse_whole(t.substr(a + 1, b - a - 1)),
             d = parse_whole(t.substr(b + 1));
  const std::size_t ml = b - a - 1, dl = t.size() - b - 1;
  if (!y || !m || !d || ml < 1 || ml > 2 || dl < 1 || dl > 2) return std::nullopt;
  if (!std::isdigit(static_cast<unsigned char>(t[a + 1])) ||
      !std::isdigit(static_cast<unsigned char>(t[b + 1])))
    return std::nullopt;
  const orm::Date date{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                       std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

const std::vector<std::string>& template_headers() {
  static const std::vector<std::string> headers = {"name",
                                                   "cost_price",
                                                   "selling_price",
                                                   "stock",
                                                   "sku",
                                                   "barcode",
                                                   "description",
                                                   "msrp",
                                                   "min_stock_level",
                                                   "max_stock_level",
                                                   "location",
                                                   "category",
                                                   "supplier",
                                                   "expiry_date",
                                                   "unit",
                                                   "active",
                                                   "bulk_unit_name_1",
                                                   "bulk_quantity_in_unit_1",
                                                   "bulk_price_1",
                                                   "bulk_unit_name_2",
                                                   "bulk_quantity_in_unit_2",
                                                   "bulk_price_2",
                                                   "bulk_unit_name_3",
                                                   "bulk_quantity_in_unit_3",
                                                   "bulk_price_3"};
  return headers;
}

std::string product_template_csv(orm::Session& session, const std::optional<std::string>& store) {
  auto q = session.query<Product>();
  auto products = in_store(q, store).where("COALESCE(deleted, 0) = 0").all();
  session.load(products, "bulk_prices");
  const auto categories = names_of(session.query<Category>().all());
  const auto suppliers = names_of(session.query<Supplier>().all());
  csv::Writer w;
  w.write_row(template_headers());
  for (const auto& p : products) {
    std::vector<std::string> row = {p->name.value_or(""),
                                    shortest(p->cost_price.value_or(0.0)),
                                    shortest(p->selling_price.value_or(0.0)),
                                    fixed3(p->stock),
                                    p->sku.value_or(""),
                                    p->barcode.value_or(""),
                                    p->description.value_or(""),
                                    p->msrp() ? shortest(*p->msrp()) : "",
                                    std::to_string(p->min_stock_level.value_or(0)),
                                    p->max_stock_level ? std::to_string(*p->max_stock_level) : "",
                                    p->location.value_or(""),
                                    name_in(categories, p->category_uuid),
                                    name_in(suppliers, p->supplier_uuid),
                                    p->expiry_date ? orm::format_date(*p->expiry_date) : "",
                                    p->base_unit.value_or("Piece"),
                                    p->active.value_or(false) ? "TRUE" : "FALSE"};
    std::size_t groups = 0;
    for (const auto& b : p->bulk_prices.items()) {
      if (groups == 3) break;
      if (b->deleted.value_or(false)) continue;
      row.push_back(b->unit_name.value_or(""));
      row.push_back(fixed3(b->quantity_per_unit.value_or(0.0)));
      row.push_back(shortest(b->selling_price.value_or(0.0)));
      ++groups;
    }
    for (; groups < 3; ++groups) row.insert(row.end(), {"", "", ""});
    w.write_row(row);
  }
  return w.take();
}

UploadResult import_products_csv(orm::Session& session, std::string_view text, const std::string& mode,
                                 const std::optional<std::string>& store,
                                 const std::optional<std::string>& user) {
  UploadResult out;
  std::vector<csv::Row> rows;
  try {
    rows = csv::parse(text);
  } catch (const std::exception& e) {
    app_log()->error("Error reading CSV file: {}", e.what());
    out.message = std::string("Error reading CSV file: ") + e.what();
    return out;
  }
  std::erase_if(rows, [](const csv::Row& r) { return r.empty(); });
  if (rows.size() < 2) {
    out.message = "CSV file is empty or has no headers.";
    return out;
  }
  const csv::Row header = rows.front();
  std::vector<std::string> keys;
  for (const auto& h : header) keys.push_back(lower(trim(h)));
  std::vector<std::string> missing;
  for (const auto& name : template_headers())
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) missing.push_back(name);
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    out.message = "CSV missing headers: " + joined;
    return out;
  }

  std::string label;
  Json last_raw = Json::object();
  std::map<std::string, std::string> barcode_skus;  // barcode -> the SKU of the first row naming it
  std::int64_t created = 0, updated = 0;
  try {
    // Each row's stock step reads the cache or the ledger and writes from it; a sale between the two
    // would be lost from the result.
    begin_write(session);
    for (std::size_t n = 1; n < rows.size(); ++n) {
      const csv::Row& cells = rows[n];
      std::vector<std::pair<std::string, std::string>> exact;
      for (std::size_t i = 0; i < header.size(); ++i)
        exact.emplace_back(header[i], i < cells.size() ? cells[i] : "");
      label = label_of(exact, n);
      RowCells row;
      for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string v = i < cells.size() ? trim(cells[i]) : "";
        if (!v.empty()) row.cells[keys[i]] = v;
        row.raw[header[i]] = i < cells.size() ? cells[i] : "";
      }
      last_raw = row.raw;
      if (cells.size() > header.size())
        throw std::runtime_error("the row has " + std::to_string(cells.size()) +
                                 " cells but the header has " + std::to_string(header.size()));
      // A SKU named again updates the product its first row made or found (that row is flushed, so the
      // look-up below finds it); a barcode named again must come with the same SKU.
      const auto sku = row.get("sku"), barcode = row.get("barcode");
      if (barcode) {
        const auto [seen, first] = barcode_skus.try_emplace(*barcode, sku.value_or(""));
        if (!first && (!sku || seen->second != *sku))
          throw std::runtime_error("barcode '" + *barcode + "' appears twice in the file");
      }

      std::shared_ptr<Product> p;
      if (sku) p = product_by(session, "sku", *sku, store);
      if (!p && barcode) {
        // A barcode already on a product of another SKU is a clash, not a silent change of that SKU.
        p = product_by(session, "barcode", *barcode, store);
        if (p && sku && p->sku && !p->sku->empty())
          throw std::runtime_error("barcode '" + *barcode + "' already belongs to product '" +
                                   p->name.value_or("") + "' (SKU " + *p->sku + ")");
      }
      if (p && barcode) {
        auto holder = product_by(session, "barcode", *barcode, store);
        if (holder && holder->uuid != p->uuid)
          throw std::runtime_error("barcode '" + *barcode + "' already belongs to product '" +
                                   holder->name.value_or("") + "'");
      }
      if (!p && !row.get("name"))
        throw std::runtime_error("Product name is required for new products in " + label);

      std::shared_ptr<Category> category;
      if (auto c = row.get("category")) category = named_or_new<Category>(session, *c, store);
      std::shared_ptr<Supplier> supplier;
      if (auto s = row.get("supplier")) supplier = named_or_new<Supplier>(session, *s, store);
      const std::string unit = row.get("unit").value_or("Piece");
      const double quantity = cell_number(row, "stock", 0, label, true);
      const double cost = cell_number(row, "cost_price", 0, label);
      const double selling = cell_number(row, "selling_price", 0, label);
      const int min_level = static_cast<int>(std::trunc(cell_number(row, "min_stock_level", 5, label)));
      // An empty maximum stays "no maximum", so a downloaded template reads back unchanged.
      std::optional<int> max_level;
      if (row.get("max_stock_level"))
        max_level = static_cast<int>(std::trunc(cell_number(row, "max_stock_level", 0, label)));
      std::optional<orm::Date> expiry;
      if (auto e = row.get("expiry_date")) {
        expiry = cell_date(*e);
        if (!expiry) app_log()->warn("Invalid date format for {}: {}", label, *e);
      }
      const bool active = truthy(row.get("active"));

      StockResult stock;
      const bool is_new = !p;
      if (p) {
        stock = existing_stock_step(session, *p, mode, quantity, cost, user);
        if (auto nm = row.get("name")) p->name = nm;
        if (sku) p->sku = sku;
        if (barcode) p->barcode = barcode;
        if (auto d = row.get("description")) p->description = d;
        if (!(mode == "add" && quantity > 0) && cost > 0) p->cost_price = cost;
        if (selling > 0) p->selling_price = selling;
        p->min_stock_level = min_level;
        p->max_stock_level = max_level;
        if (auto l = row.get("location")) p->location = l;
        p->expiry_date = expiry;
        p->base_unit = unit;
        p->active = active;
        if (category) p->category_uuid = category->uuid;
        if (supplier) p->supplier_uuid = supplier->uuid;
        for (const auto& b : session.query<BulkPrice>().where("product_uuid = :p", {{"p", p->uuid}}).all())
          session.remove(b);
        session.flush();
        add_row_bulk_prices(session, row, *p, p->cost_price.value_or(0.0), label);
      } else {
        p = std::make_shared<Product>();
        p->name = row.get("name");
        p->sku = sku;
        p->barcode = barcode;
        p->description = row.get("description");
        p->location = row.get("location");
        p->cost_price = cost;
        p->selling_price = selling;
        p->min_stock_level = min_level;
        p->max_stock_level = max_level;
        p->expiry_date = expiry;
        p->base_unit = unit;
        p->active = active;
        if (category) p->category_uuid = category->uuid;
        if (supplier) p->supplier_uuid = supplier->uuid;
        session.add(p);
        session.flush();
        if (quantity > 0) {
          models::MovementRef ref;
          ref.reference_type = "csv_upload";
          ref.notes = "Initial stock from CSV: " + general(quantity) + " units";
          ref.created_by = user;
          auto m = p->add_stock_movement(session, quantity, "initial", ref);
          stock.applied_change = quantity;
          stock.new_stock = m->current_stock.value_or(quantity);
        } else if (quantity < 0) {
          // A new product has nothing to take: its stock stays 0 and the shortfall is missing stock.
          stock.missing_quantity = record_import_shortfall(
              session, *p, -quantity, "Initial negative stock from CSV: " + general(quantity), user);
        }
        add_row_bulk_prices(session, row, *p, cost, label);
      }
      // Once the row's records are written the session need not track them any longer, which keeps
      // every later flush as quick as the first on a file of thousands of rows.
      const auto written = session.new_objects();
      session.flush();
      for (const auto& record : written) session.expunge(*record);
      session.expunge(*p);
      Json details =
          is_new ? Json{{"initial_stock", stock.applied_change}, {"missing_quantity", stock.missing_quantity}}
                 : Json{{"stock_adjustment", stock.applied_change},
                        {"missing_quantity", stock.missing_quantity}};
      out.change_log.push_back({{"row", label},
                                {"action", is_new ? "created" : "updated"},
                                {"sku", p->sku.value_or("")},
                                {"name", p->name.value_or("")},
                                {"details", details},
                                {"raw", row.raw},
                                {"timestamp", iso_now()}});
      ++(is_new ? created : updated);
    }
    session.commit();
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("Product upload failed at {}: {}", label, e.what());
    out.ok = false;
    out.message = "Upload failed at " + label + ". No products were added or updated. Error: " + e.what();
    out.change_log = Json::array({{{"row", label},
                                   {"action", "error"},
                                   {"sku", ""},
                                   {"name", ""},
                                   {"error", e.what()},
                                   {"details", {{"reason", e.what()}}},
                                   {"raw", last_raw},
                                   {"timestamp", iso_now()}}});
    out.summary = {{"created", 0}, {"updated", 0}, {"errors", 1}, {"total", 1}};
    return out;
  }
  out.ok = true;
  out.message = "Product data uploaded successfully.";
  out.summary = {{"created", created},
                 {"updated", updated},
                 {"errors", 0},
                 {"total", static_cast<std::int64_t>(out.change_log.size())}};
  return out;
}

web::Blueprint bp(InventoryOptions options) {
  web::Blueprint b("inventory", "/inventory");
  add_write_gate_hooks(b);
  using decorators::admin_required;
  b.route("/", {"GET"}, admin_required(list_products), "list_products");
  b.route("/toggle_active/<string:product_uuid>", {"POST"}, admin_required(toggle_product_active),
          "toggle_product_active");
  b.route("/api/products", {"GET"}, admin_required(api_list_products), "api_list_products");
  b.route("/add", {"GET", "POST"}, admin_required(add_product), "add_product");
  b.route("/edit/<string:product_uuid>", {"GET", "POST"}, admin_required(edit_product), "edit_product");
  b.route("/delete/<string:product_uuid>", {"POST"}, admin_required(delete_product), "delete_product");
  b.route("/hard-delete/<string:product_uuid>", {"POST"}, admin_required(hard_delete_product),
          "hard_delete_product");
  b.route("/export", {"GET"}, admin_required(export_products), "export_products");
  b.route("/upload_products", {"GET", "POST"}, admin_required(upload_products), "upload_products");
  b.route("/download_template", {"GET"}, admin_required(download_product_template),
          "download_product_template");
  b.route("/categories", {"GET", "POST"}, admin_required(manage_categories), "manage_categories");
  b.route("/categories/delete/<string:category_uuid>", {"POST"}, admin_required(delete_category),
          "delete_category");
  b.route("/api/category_products", {"POST"}, admin_required(api_category_products), "api_category_products");
  b.route("/api/category_products/<string:category_uuid>", {"GET"}, admin_required(get_category_products),
          "get_category_products");
  b.route("/suppliers", {"GET", "POST"}, admin_required(manage_suppliers), "manage_suppliers");
  b.route("/suppliers/delete/<string:supplier_uuid>", {"POST"}, admin_required(delete_supplier),
          "delete_supplier");
  b.route("/api/supplier_products", {"POST"}, admin_required(api_supplier_products), "api_supplier_products");
  b.route("/api/supplier_products/<string:supplier_uuid>", {"GET"}, admin_required(get_supplier_products),
          "get_supplier_products");
  b.route("/products/<string:product_uuid>/bulk-prices", {"POST"}, admin_required(manage_bulk_prices),
          "manage_bulk_prices");
  b.route("/products/<string:product_uuid>/bulk-prices", {"GET"}, admin_required(view_bulk_prices),
          "view_bulk_prices");
  b.route("/bulk-prices/<string:bulk_price_uuid>/toggle", {"POST"}, admin_required(toggle_bulk_price),
          "toggle_bulk_price");
  b.route("/bulk-prices/<string:bulk_price_uuid>/delete", {"POST"}, admin_required(delete_bulk_price),
          "delete_bulk_price");
  add_stock_routes(b, std::move(options.stock));
  add_purchase_routes(b);
  add_missing_stock_routes(b);
  add_report_routes(b);
  return b;
}

}  // namespace kov::routes::inventory
