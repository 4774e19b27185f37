/*
 * Reads, creates, edits, activates and deletes a store's products. The paged list and the unpaged
 * one build their SQL from the same conditions, so a filter means the same in both; the figures
 * beside the list cover the store's active products whatever the filters say. Each change opens a
 * WriteTurn before its first lookup and ends in one commit, and leaving early gives the change up.
 * Quantities reach the ledger as movements, followed by reconcile_stock before the commit.
 * Deleting sets a flag and leaves the row in place.
 */
#include "services/catalogue/products.h"

#include <chrono>
#include <stdexcept>

#include "config/logging_config.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "services/catalogue/fields.h"
#include "services/catalogue/names.h"
#include "services/stock/ledger.h"
#include "services/stock/numbers.h"
#include "services/transaction.h"

namespace kov::services::catalogue {
namespace {

using models::Category;
using models::Product;
using models::Supplier;

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// One piece of the WHERE clause with the values it names. The pieces end up in one query, so those
// used together have different parameter names (scope_store, pat, cat, sup, t0, t1); a new piece
// needs a new name.
struct Condition {
  std::string sql;
  orm::Params params;
};

// Rows without a store belong to every store, so they pass the store condition, and a missing
// `deleted` counts as live. A filter left empty, or a status word not listed here, adds no
// condition and so narrows nothing.
std::vector<Condition> product_conditions(const ProductFilters& f, const Store& store) {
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

// Builds a new query at each call, so that list_products can count all matches and then fetch one
// page of them under the very same conditions.
orm::Query<Product> product_query(orm::Session& session, const std::vector<Condition>& conditions) {
  orm::Query<Product> q = session.query<Product>();
  for (const auto& c : conditions) q.where(c.sql, c.params);
  return q;
}

template <class T>
std::vector<std::shared_ptr<T>> live_rows_by_name(orm::Session& session, const Store& store) {
  auto q = session.query<T>();
  in_store(q, store).where("COALESCE(deleted, 0) = 0").order_by("name");
  return q.all();
}

// Midnight of the day `t` falls in, on the clock `t` is given in: 14:30 becomes 00:00 of the same
// day. Written as text to compare with created_at.
std::string day_start(orm::Timestamp t) {
  return orm::format_timestamp(std::chrono::floor<std::chrono::days>(t));
}

// SUM and AVG give NULL when they have no values to work on, as in a store without products; these
// two turn that into 0.
double number_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::int64_t count_or_zero(const orm::Value& v) { return v.is_null() ? 0 : v.as_integer(); }

// Two margins come out of this. With 5 pieces costing 8 and selling at 10, and 1 piece costing 50
// and selling at 100, avg_profit_margin is the plain mean of 20 and 50, so 35. profit_margin
// weighs by stock: cost value 90, sales value 150, potential profit 60, so 40.
CatalogueFigures catalogue_figures(orm::Session& session, const Store& store, orm::Timestamp now) {
  std::string fig_sql =
      "SELECT COUNT(*), SUM(stock), SUM(CAST(stock AS REAL) * cost_price), SUM(CAST(stock AS REAL) * "
      "selling_price), SUM(CASE WHEN stock > 0 AND stock <= min_stock_level THEN 1 ELSE 0 END), SUM(CASE "
      "WHEN stock = 0 THEN 1 ELSE 0 END), SUM(CASE WHEN created_at >= :week THEN 1 ELSE 0 END), AVG(CASE "
      "WHEN selling_price > 0 AND cost_price IS NOT NULL THEN (selling_price - cost_price) / "
      "NULLIF(selling_price, 0) * 100 END) FROM product WHERE active = 1 AND COALESCE(deleted, 0) = 0";
  orm::Params fig_params = {{"week", orm::format_timestamp(now - std::chrono::days(7))}};
  const models::StateCondition open = models::open_missing_condition();
  std::string missing_sql =
      "SELECT COUNT(*) FROM missing_stock WHERE " + open.sql + " AND COALESCE(deleted, 0) = 0";
  orm::Params missing_params = open.params;
  if (store) {
    fig_sql += " AND (store_uuid = :store OR store_uuid IS NULL)";
    missing_sql += " AND (store_uuid = :store OR store_uuid IS NULL)";
    fig_params.emplace_back("store", *store);
    missing_params.emplace_back("store", *store);
  }
  const orm::Row fig = session.execute(fig_sql, fig_params).at(0);
  CatalogueFigures out;
  // The indexes follow the order of the SELECT list above; a column put in the middle shifts every
  // later one.
  out.total_products = count_or_zero(fig[0]);
  out.total_stock_items = number_or_zero(fig[1]);
  out.inventory_value = number_or_zero(fig[2]);
  out.estimated_sales_value = number_or_zero(fig[3]);
  out.low_stock_count = count_or_zero(fig[4]);
  out.out_of_stock_count = count_or_zero(fig[5]);
  out.recent_products_count = count_or_zero(fig[6]);
  out.avg_profit_margin = number_or_zero(fig[7]);
  out.potential_profit = out.estimated_sales_value - out.inventory_value;
  out.profit_margin =
      out.estimated_sales_value > 0 ? out.potential_profit / out.estimated_sales_value * 100 : 0.0;
  out.pending_missing_count = count_or_zero(session.execute(missing_sql, missing_params).at(0)[0]);
  return out;
}

// ---- What a refused product form says ------------------------------------------------------------

// A refusal worded for the person at the form.
struct ValidationError : text::Said<std::runtime_error> {
  using text::Said<std::runtime_error>::Said;
};

// A product form's number: a field the form did not send counts as `missing` (nullopt: it is
// required); one sent empty is refused.
double product_decimal(const std::optional<std::string>& text, const std::string& label,
                       std::optional<double> missing) {
  // Creation passes nullopt for the prices, so an absent one is refused. Editing passes 0.0, so an
  // absent price counts as 0 and an absent stock change means no change.
  if (!text && missing) return *missing;
  if (!text || text::trimmed(*text).empty()) throw ValidationError(label + " is required.");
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
    // True only for a constraint over that single column of `product`. A unique key over several
    // columns, or on another table, falls through to the general sentence, since neither text
    // would fit it.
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

// `last_restock_date` and `last_sold_date` are written on the shop's clock.
orm::Timestamp shop_now(std::chrono::seconds shop_offset) { return models::utcnow() + shop_offset; }

// What the pages say when a change of the product did not reach the database; the reason is logged.
constexpr const char* kNotSaved = "the change could not be saved. Please try again.";

}  // namespace

// ---- Reads ---------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Product>> filtered_products(orm::Session& session, const Store& store,
                                                        const ProductFilters& filters) {
  // Takes the filters as they stand: with no active_status it returns active and inactive products
  // alike, where list_products would narrow an unfiltered list to active ones. Nothing limits the
  // number of rows.
  return product_query(session, product_conditions(filters, store)).order_by("name").all();
}

ProductListPage list_products(orm::Session& session, const Store& store, ProductListQuery query) {
  // Three page sizes are accepted and everything else, zero and negative sizes included, becomes
  // 1000, so the division below never meets 0. A page below 1 becomes the first.
  if (query.per_page != 1000 && query.per_page != 5000 && query.per_page != 10000) query.per_page = 1000;
  if (query.page < 1) query.page = 1;
  ProductFilters& f = query.filters;
  const bool has_filters =
      !text::trimmed(f.search).empty() || (f.category_uuid && !f.category_uuid->empty()) ||
      (f.supplier_uuid && !f.supplier_uuid->empty()) || !text::trimmed(f.stock_status).empty() ||
      query.time_filter != "all" || f.active_status == "true" || f.active_status == "false";
  // A list opened without filters shows active products only. As soon as some filter is set,
  // inactive ones are searched too, unless the caller chose "true" or "false". `f` refers into
  // `query`, so the choice goes back to the caller in page.query.
  if (f.active_status != "true" && f.active_status != "false") f.active_status = has_filters ? "" : "true";

  const orm::Timestamp now = query.now;
  std::vector<Condition> conditions = product_conditions(f, store);
  using std::chrono::days;
  const std::string& time_filter = query.time_filter;
  if (time_filter == "today") {
    conditions.push_back({"created_at >= :t0", {{"t0", day_start(now)}}});
  } else if (time_filter == "yesterday") {
    // Half-open, so that no product counts for two days: on Tuesday at 14:30 the range runs from
    // Monday 00:00 up to, but without, Tuesday 00:00.
    const auto start = std::chrono::floor<days>(now) - days(1);
    conditions.push_back({"created_at >= :t0 AND created_at < :t1",
                          {{"t0", orm::format_timestamp(start)}, {"t1", day_start(now)}}});
  } else if (time_filter == "week" || time_filter == "month" || time_filter == "year") {
    // These windows slide with the clock instead of starting at midnight: "week" reaches back
    // exactly 7 times 24 hours from `now`.
    const int n = time_filter == "week" ? 7 : time_filter == "month" ? 30 : 365;
    conditions.push_back({"created_at >= :t0", {{"t0", orm::format_timestamp(now - days(n))}}});
  }

  ProductListPage page;
  page.total = product_query(session, conditions).count();
  // Rounds up: 2001 products at 1000 a page give 3000 / 1000 = 3 pages, 2000 give 2999 / 1000 = 2.
  // A page number past the last one is not corrected and lists no products.
  page.pages = page.total == 0 ? 0 : (page.total + query.per_page - 1) / query.per_page;
  // The page only reads: after the first query has flushed, the later ones need not check each of the
  // thousands of loaded objects for changes again.
  auto read_only = session.no_autoflush();
  auto products = product_query(session, conditions)
                      .order_by("name")
                      .limit(query.per_page)
                      .offset((query.page - 1) * query.per_page)
                      .all();
  session.load(products, "bulk_prices");
  page.categories = live_rows_by_name<Category>(session, store);
  page.suppliers = live_rows_by_name<Supplier>(session, store);
  const auto category_names = names_by_uuid<Category>(session);
  const auto supplier_names = names_by_uuid<Supplier>(session);
  for (auto& p : products) {
    ListedProduct row{p, name_in(category_names, p->category_uuid),
                      name_in(supplier_names, p->supplier_uuid)};
    page.products.push_back(std::move(row));
  }
  page.figures = catalogue_figures(session, store, now);
  // Moved last, because `f` and `time_filter` refer into `query`. The page thereby carries the
  // values really used, a corrected page size included.
  page.query = std::move(query);
  return page;
}

std::vector<std::shared_ptr<Category>> live_categories(orm::Session& session, const Store& store) {
  return live_rows_by_name<Category>(session, store);
}
std::vector<std::shared_ptr<Supplier>> live_suppliers(orm::Session& session, const Store& store) {
  return live_rows_by_name<Supplier>(session, store);
}
std::vector<std::shared_ptr<Product>> live_products(orm::Session& session, const Store& store) {
  return live_rows_by_name<Product>(session, store);
}

// Unlike live_products it leaves out inactive products and sets no order.
std::vector<std::shared_ptr<Product>> active_products(orm::Session& session, const Store& store) {
  auto q = session.query<Product>();
  in_store(q, store).where("active = 1 AND COALESCE(deleted, 0) = 0");
  return q.all();
}

// ---- Creation ------------------------------------------------------------------------------------

Outcome<std::shared_ptr<Product>> create_product(orm::Session& session, const Actor& actor,
                                                 const ProductForm& form, std::chrono::seconds shop_offset) {
  // The form is turned into a product in memory first, and that product reaches the database only
  // at the flush, when the checks have passed. After that come the opening movement, the
  // reconciliation and the commit, in that order.
  const Store& store = actor.store_uuid;
  // The category and supplier are found live as the writer.
  WriteTurn turn(session);
  try {
    // Refused as the edit refuses it: a name of nothing but spaces names no product either.
    if (text::trimmed(form.name.value_or("")).empty()) throw ValidationError("Product name is required");
    auto p = std::make_shared<Product>();
    p->name = form.name;
    // No barcode is stored as NULL, not as empty text: a unique column takes any number of NULLs,
    // but two empty texts would collide.
    p->barcode = non_empty(form.barcode);
    p->sku = form.sku;
    p->description = form.description;
    p->cost_price = product_decimal(form.cost_price, "Cost price", std::nullopt);
    p->selling_price = product_decimal(form.selling_price, "Selling price", std::nullopt);
    if (!form.stock) throw ValidationError("Opening stock is required.");
    const long long opening = product_whole(*form.stock, "Opening stock");
    if (opening < 0) return refuse("Opening stock cannot be negative.");
    const std::string min_text = form.min_stock_level.value_or("");
    // An empty minimum becomes 2; an empty maximum stays unset, and a product without a maximum
    // never passes the "overstock" filter.
    p->min_stock_level = min_text.empty() ? 2 : static_cast<int>(product_whole(min_text, "Min level"));
    const std::string max_text = form.max_stock_level.value_or("");
    if (!max_text.empty()) p->max_stock_level = static_cast<int>(product_whole(max_text, "Max level"));
    p->location = form.location;
    p->category_uuid = non_empty(form.category_uuid);
    p->supplier_uuid = non_empty(form.supplier_uuid);
    p->image_url = non_empty(form.image_url);
    if (auto e = non_empty(form.expiry_date)) {
      p->expiry_date = parse_ymd(*e);
      if (!p->expiry_date) throw ValidationError("Expiry date must be a date written as YYYY-MM-DD.");
    }
    // A negative price would pay the customer at each sale.
    if (*p->cost_price < 0) throw ValidationError("Cost price cannot be negative");
    if (*p->selling_price < 0) throw ValidationError("Selling price cannot be negative");
    if (p->category_uuid && !find<Category>(session, *p->category_uuid, store))
      throw ValidationError("The chosen category no longer exists.");
    if (p->supplier_uuid && !find<Supplier>(session, *p->supplier_uuid, store))
      throw ValidationError("The chosen supplier no longer exists.");
    if (opening > 0) p->last_restock_date = shop_now(shop_offset);
    session.add(p);
    // Sends the new row before the movement is added, so a SKU or barcode already in use is
    // reported here, before the ledger is touched.
    session.flush();
    // The quantity is not written to p->stock here: an opening of 12 goes in as an "initial"
    // movement of 12, and reconcile_stock has to come after it to take it into account. An opening
    // of 0 adds no movement.
    if (opening > 0) {
      models::MovementRef ref;
      ref.reference_type = "product_creation";
      ref.notes = "Initial stock during product creation";
      ref.created_by = actor.user_uuid;
      p->add_stock_movement(session, static_cast<double>(opening), "initial", ref);
    }
    p->reconcile_stock(session);
    turn.commit();
    return p;
  } catch (const ValidationError& e) {
    // The turn rolls back as it goes out of scope.
    app_log()->error("Error adding product: {}", e.what());
    return refuse(std::string("Error adding product: ") + e.what());
  } catch (const std::exception& e) {
    return turn.fail(e,
                     "Error adding product: ", std::string("Error adding product: ") + refusal_sentence(e));
  }
}

// ---- Editing -------------------------------------------------------------------------------------

Outcome<ProductEdit> edit_product(orm::Session& session, const Actor& actor, const std::string& uuid,
                                  const ProductForm& form, std::chrono::seconds shop_offset,
                                  std::vector<std::string>& warnings) {
  // A field the form leaves out is not kept but reset: optional texts, links, maximum and date are
  // cleared, prices become 0, the unit "Piece" and the minimum 5. A caller must therefore send the
  // whole form, not only what changed.
  const Store& store = actor.store_uuid;
  const auto trimmed = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return text::trimmed(*v);
  };
  // A stock change here takes from, or records as missing, the stock it reads: both under the lock.
  WriteTurn turn(session);
  try {
    auto p = find<Product>(session, uuid, store);
    if (!p) return refuse(RefusalKind::not_found, kProductNotFound);
    const double old_stock = p->stock;
    const std::string name = trimmed(form.name).value_or("");
    const auto barcode = non_empty(trimmed(form.barcode));
    const auto sku = non_empty(trimmed(form.sku));
    const auto description = non_empty(trimmed(form.description));
    double cost = product_decimal(form.cost_price, "Cost price", 0.0);
    const double selling = product_decimal(form.selling_price, "Selling price", 0.0);
    const std::string base_unit = trimmed(form.base_unit).value_or("Piece");
    const double stock_change = product_decimal(form.stock_change, "Stock change", 0.0);
    int min_level = 5;
    if (form.min_stock_level) min_level = static_cast<int>(product_whole(*form.min_stock_level, "Min level"));
    const auto location = non_empty(trimmed(form.location));
    const auto image_url = non_empty(trimmed(form.image_url));
    std::optional<int> max_level;
    if (auto t = non_empty(trimmed(form.max_stock_level)))
      max_level = static_cast<int>(product_whole(*t, "Max level"));
    // An unreadable date or an unknown category or supplier keeps what the product holds.
    std::optional<orm::Date> expiry;
    if (auto t = non_empty(trimmed(form.expiry_date))) {
      expiry = parse_ymd(*t);
      if (!expiry) {
        warnings.push_back("Invalid expiry date format. Please use YYYY-MM-DD format.");
        expiry = p->expiry_date;
      }
    }
    std::optional<std::string> category = non_empty(trimmed(form.category_uuid));
    // A warning does not stop the edit: it goes to the caller's list, and the other fields are
    // still saved. An empty choice is not looked up and removes the link.
    if (category && !find<Category>(session, *category, store)) {
      warnings.push_back("Selected category not found.");
      category = p->category_uuid;
    }
    std::optional<std::string> supplier = non_empty(trimmed(form.supplier_uuid));
    if (supplier && !find<Supplier>(session, *supplier, store)) {
      warnings.push_back("Selected supplier not found.");
      supplier = p->supplier_uuid;
    }
    if (name.empty()) throw ValidationError("Product name is required");
    if (cost < 0) throw ValidationError("Cost price cannot be negative");
    if (selling < 0) throw ValidationError("Selling price cannot be negative");
    // New stock is averaged into the cost: 10 pieces at 4 plus 5 bought at 7 give (40 + 35) / 15 =
    // 5. Without an increase the typed cost is stored as it is. The second test keeps the divisor
    // above 0 when the old stock was negative, as with -5 plus 5. This must run before
    // p->cost_price is overwritten.
    if (stock_change > 0 && old_stock + stock_change > 0)
      cost = (old_stock * p->cost_price.value_or(0.0) + stock_change * cost) / (old_stock + stock_change);

    // Nothing above has changed the product, so a form refused by the checks leaves the loaded
    // object as it was.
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
    p->active = form.active;
    session.flush();

    stock::StockChange result;
    if (stock_change != 0) {
      std::string notes = trimmed(form.adjustment_reason).value_or("");
      if (notes.empty()) {
        auto user = actor.user_uuid ? session.get<models::User>(orm::Value(*actor.user_uuid)) : nullptr;
        notes = "Stock updated by " + (user && user->username ? *user->username : std::string("System"));
      }
      // Only a reduction can be a correction, and an absent type counts as "missing". With +3 the
      // movement is a "manual_edit" even if the form says "correction", and skip_missing stays
      // false.
      const bool correction =
          form.stock_deduction_type.value_or("missing") == "correction" && stock_change < 0;
      stock::StockChangeOptions change;
      change.created_by = actor.user_uuid;
      change.skip_missing = correction;
      change.shrinkage_category = form.shrinkage_category.value_or("manual_adjustment");
      result = stock::apply_stock_change_with_missing(actor, session, *p, stock_change,
                                                      correction ? "stock_correction" : "manual_edit",
                                                      "manual_edit", notes, change);
      // The dates follow what was applied, not what was asked. A reduction that found nothing to
      // take, with 0 applied and 3 missing, still sets last_sold_date.
      if (result.applied_change > 0)
        p->last_restock_date = shop_now(shop_offset);
      else if (result.applied_change < 0 || result.missing_quantity > 0)
        p->last_sold_date = shop_now(shop_offset);
    }
    p->reconcile_stock(session);
    turn.commit();
    ProductEdit edit;
    edit.product = p;
    edit.missing_quantity = result.missing_quantity;
    if (result.missing_quantity > 0) {
      const std::string unit = p->base_unit && !p->base_unit->empty() ? *p->base_unit : "units";
      edit.message = "Product updated. " + stock::general(result.missing_quantity) + " " + unit +
                     " recorded as missing inventory.";
    } else {
      edit.message = "Product updated successfully.";
    }
    return edit;
  } catch (const ValidationError& e) {
    // The turn rolls back as it goes out of scope.
    app_log()->error("Validation error updating product {}: {}", uuid, e.what());
    return refuse(std::string("Invalid input: ") + e.what());
  } catch (const std::exception& e) {
    return turn.fail(e, "Error updating product " + uuid + ": ",
                     std::string("Error updating product: ") + refusal_sentence(e));
  }
}

// ---- Activation and deletion ---------------------------------------------------------------------

Outcome<bool> toggle_product_active(orm::Session& session, const Store& store, const std::string& uuid) {
  const std::string words = "Error toggling product status: ";
  // The flag is flipped from the value read: two toggles make two changes, not one.
  WriteTurn turn(session);
  auto p = find<Product>(session, uuid, store);
  // A product deleted meanwhile (from another tab, or another till) is gone from the list it was
  // toggled on: it is not brought back to life as active or inactive.
  if (!p || p->deleted.value_or(false)) return refuse(RefusalKind::not_found, words + kProductNotFound);
  return turn.guard(words, words + kNotSaved, [&] {
    // A product with no value in `active` becomes inactive, just as an active one does; only a
    // stored false turns into true.
    p->active = p->active.has_value() && !*p->active;
    turn.commit();
    return p->active.value_or(false);
  });
}

// Only the product's own flag is set; its movements stay as they are, which sets this apart from
// hide_product_and_movements. The product then drops out of the lists here, which ask for rows not
// deleted.
Outcome<Done> delete_product(orm::Session& session, const Store& store, const std::string& uuid) {
  const std::string words = "Error deleting product: ";
  WriteTurn turn(session);
  auto p = find<Product>(session, uuid, store);
  // Deleting it a second time (a list another tab left open) is no success to report.
  if (!p || p->deleted.value_or(false)) return refuse(RefusalKind::not_found, words + kProductNotFound);
  return turn.guard(words, words + kNotSaved, [&] {
    p->deleted = true;
    turn.commit();
    return Done{};
  });
}

// Accepts a product already marked deleted, so it can still hide the movements of one that
// delete_product took off the list.
Outcome<Done> hide_product_and_movements(orm::Session& session, const Store& store, const std::string& uuid) {
  WriteTurn turn(session);
  auto p = find<Product>(session, uuid, store);
  if (!p) return refuse(RefusalKind::not_found, kProductNotFound);
  const std::string words = "Error deleting product: ";
  // Both tables change in one commit, so a failure leaves product and movements as they were.
  // Movements hidden earlier are not matched and keep their first deleted_at.
  return turn.guard(words, words + kNotSaved, [&] {
    // A movement with no value in `deleted` is live like one with 0, so it is hidden too.
    session.execute(
        "UPDATE stock_movement SET deleted = 1, deleted_at = :now, last_synced = NULL WHERE product_uuid = "
        ":p AND COALESCE(deleted, 0) = 0",
        {{"now", orm::format_timestamp(models::utcnow())}, {"p", p->uuid}});
    p->deleted = true;
    turn.commit();
    return Done{};
  });
}

}  // namespace kov::services::catalogue
