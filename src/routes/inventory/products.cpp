// The product pages: the list with its filters and figures, creation, editing, activation, the two
// deletions and the product list API.
#include "services/catalogue/products.h"

#include "config/logging_config.h"
#include "models/catalogue.h"
#include "models/sync_record.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/common/refusal.h"
#include "routes/common/shop_clock.h"
#include "routes/common/shown_text.h"
#include "routes/inventory/blueprint.h"
#include "routes/inventory/catalogue.h"
#include "services/catalogue/bulk_prices.h"

namespace kov::routes::inventory {
namespace {

namespace catalogue = services::catalogue;
using models::record_json;
using web::Request;
using web::Response;

// Turns rows into a JSON array by dereferencing each pointer unchecked, so no row may be null. No
// rows give an empty array, not null, and a template can loop over it either way.
template <class T>
Json json_list(const std::vector<std::shared_ptr<T>>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(record_json(*r));
  return out;
}

// The page numbers for the pager, with null where numbers are left out. Page 10 of 20 gives 1, 2,
// null, 8 to 14, null, 19, 20. No pages at all give an empty array.
Json pages_to_offer(std::int64_t page, std::int64_t pages) {
  Json out = Json::array();
  std::int64_t last = 0;
  for (std::int64_t n = 1; n <= pages; ++n) {
    // The first two and last two pages are kept, plus a lopsided window around the current one:
    // two before it, four after.
    const bool show = n <= 2 || (n >= page - 2 && n <= page + 4) || n > pages - 2;
    if (!show) continue;
    // `last` is 0 until a page has gone in, so no null can lead the list. A gap of any width gives
    // one null, even a single page: on page 6 the window starts at 4, so 1, 2, null, 4.
    if (last && n != last + 1) out.push_back(nullptr);
    out.push_back(n);
    last = n;
  }
  return out;
}

// None becomes null while an empty text stays "", so a template can tell a filter that was not
// sent from one sent empty.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The choices both product forms need. Each call builds a new object, to which the callers add
// their own keys such as "form" and "product".
Json form_lists(orm::Session& session, const catalogue::Store& store) {
  return {{"categories", json_list(catalogue::live_categories(session, store))},
          {"suppliers", json_list(catalogue::live_suppliers(session, store))}};
}

// The fields of the product forms that go back to the form as typed when a save is refused.
constexpr const char* kTypedProductFields[] = {"name",
                                               "sku",
                                               "barcode",
                                               "description",
                                               "cost_price",
                                               "selling_price",
                                               "stock",
                                               "base_unit",
                                               "min_stock_level",
                                               "max_stock_level",
                                               "location",
                                               "category_uuid",
                                               "supplier_uuid",
                                               "expiry_date",
                                               "image_url",
                                               "stock_change",
                                               "stock_deduction_type",
                                               "shrinkage_category",
                                               "adjustment_reason"};

// Keeps only the fields the request sent. An emptied field is kept as "", so it stays empty when
// the form comes back, while an absent one gets no key and cannot hide a stored value in
// edit_product. The `active` checkbox is not in the list and is handled there separately.
Json typed_values(const web::MultiDict& form) {
  Json typed = Json::object();
  for (const char* name : kTypedProductFields)
    if (auto v = form.get(name)) typed[name] = *v;
  return typed;
}

// Copies the fields as the texts they were sent as. Nothing is parsed or refused here; that falls
// to create_product and edit_product, which both take this form, so a new form field has to be
// added here to reach either of them.
catalogue::ProductForm product_form(const web::MultiDict& form) {
  catalogue::ProductForm f;
  f.name = form.get("name");
  f.sku = form.get("sku");
  f.barcode = form.get("barcode");
  f.description = form.get("description");
  f.cost_price = form.get("cost_price");
  f.selling_price = form.get("selling_price");
  f.base_unit = form.get("base_unit");
  f.min_stock_level = form.get("min_stock_level");
  f.max_stock_level = form.get("max_stock_level");
  f.location = form.get("location");
  f.category_uuid = form.get("category_uuid");
  f.supplier_uuid = form.get("supplier_uuid");
  f.image_url = form.get("image_url");
  f.expiry_date = form.get("expiry_date");
  f.stock = form.get("stock");
  // A browser sends a checkbox only when it is ticked, so the key's presence is the answer and its
  // value is not looked at.
  f.active = form.contains("active");
  f.stock_change = form.get("stock_change");
  f.stock_deduction_type = form.get("stock_deduction_type");
  f.shrinkage_category = form.get("shrinkage_category");
  f.adjustment_reason = form.get("adjustment_reason");
  return f;
}

// Everything the edit page needs to show a product as stored. edit_product uses it for the first
// display and again after a refused save, when it lays the typed values on top.
Json edit_values(orm::Session& session, models::Product& p, const catalogue::Store& store) {
  Json values = form_lists(session, store);
  values["product"] = record_json(p);
  Json bulk = Json::array();
  for (const auto& b : p.bulk_units(session)) {
    Json j = record_json(*b);
    // Overwrites what record_json wrote, so the page gets a number even where the unit has no
    // quantity or price.
    j["quantity_per_unit"] = b->quantity_per_unit.value_or(0.0);
    j["selling_price"] = b->selling_price.value_or(0.0);
    bulk.push_back(j);
  }
  values["bulk_prices"] = bulk;
  values["current_stock"] = p.stock;
  values["pending_missing"] = p.missing_quantity;
  // Empty on the first display; after a refused save edit_product puts the typed values here.
  values["form"] = Json::object();
  return values;
}

// Never returns null: web::abort leaves by an exception, so callers may dereference the result at
// once.
std::shared_ptr<models::Product> product_or_404(orm::Session& session, const std::string& uuid,
                                                const catalogue::Store& store) {
  auto p = catalogue::find<models::Product>(session, uuid, store);
  if (!p) web::abort(404, catalogue::kProductNotFound);
  return p;
}

}  // namespace

// Live products of the store by name, for the category and supplier pages.
Json product_list_json(orm::Session& session, const catalogue::Store& store) {
  // An array of whole records, as record_json writes them; a store without live products gives an
  // empty one.
  Json out = Json::array();
  for (const auto& p : catalogue::live_products(session, store)) out.push_back(models::record_json(*p));
  return out;
}

// Reads the filters from the query string, lets the service apply them, and renders the rows, the
// pager, the filter choices and the figures from the one page it returns.
Response list_products(Request& req) {
  orm::Session& session = catalogue_db(req);
  catalogue::ProductListQuery query;
  query.filters.search = req.args().get("search", "");
  // The two uuid filters have no default, so they stay none when not sent; the text filters around
  // them fall back to "".
  query.filters.category_uuid = req.args().get("category_uuid");
  query.filters.supplier_uuid = req.args().get("supplier_uuid");
  query.filters.active_status = req.args().get("active_status", "");
  query.filters.stock_status = req.args().get("stock_status", "");
  query.time_filter = req.args().get("time_filter", "all");
  // A page or per_page that is missing or does not read as a whole number falls back instead of
  // failing: "abc" gives page 1, and 1000 products per page.
  query.page = catalogue::parse_whole(req.args().get("page", "")).value_or(1);
  query.per_page = catalogue::parse_whole(req.args().get("per_page", "")).value_or(1000);
  query.now = models::utcnow();
  // Read again without a default, because the filter above turns an absent argument into "". The
  // template gets null here when the address had no active_status, and "" when it was sent empty.
  const auto active_arg = req.args().get("active_status");
  // `query` is moved away here and must not be read afterwards; the query to show comes back in
  // `page.query`.
  const catalogue::ProductListPage page =
      catalogue::list_products(session, catalogue_store(req), std::move(query));

  Json items = Json::array();
  // Each item is the product's record with its category and supplier names and its bulk prices
  // added, so the template needs no lookups.
  for (const auto& row : page.products) {
    Json j = record_json(*row.product);
    j["category_name"] = row.category_name;
    j["supplier_name"] = row.supplier_name;
    j["bulk_prices"] = json_list(row.product->bulk_prices.items());
    items.push_back(std::move(j));
  }
  // The filters and pager shown are those of the query the service handed back with the result,
  // not the raw arguments.
  const auto& q = page.query;
  const std::int64_t pages = page.pages;
  // prev_num and next_num are plain neighbours with no bounds: page 1 gives prev_num 0. A template
  // must check has_prev and has_next before linking to them.
  const Json pagination = {
      {"page", q.page},         {"per_page", q.per_page}, {"total", page.total},
      {"pages", pages},         {"has_prev", q.page > 1}, {"has_next", q.page < pages},
      {"prev_num", q.page - 1}, {"next_num", q.page + 1}, {"iter_pages", pages_to_offer(q.page, pages)}};
  const auto& fig = page.figures;
  return web::render("product/products.html", {{"products", std::move(items)},
                                               {"pagination", pagination},
                                               {"categories", json_list(page.categories)},
                                               {"suppliers", json_list(page.suppliers)},
                                               {"search", q.filters.search},
                                               {"category_uuid", optional_json(q.filters.category_uuid)},
                                               {"active_status", q.filters.active_status},
                                               {"stock_status", q.filters.stock_status},
                                               {"supplier_uuid", optional_json(q.filters.supplier_uuid)},
                                               {"time_filter", q.time_filter},
                                               {"per_page", q.per_page},
                                               {"total_products", fig.total_products},
                                               {"total_stock_items", fig.total_stock_items},
                                               {"inventory_value", fig.inventory_value},
                                               {"estimated_sales_value", fig.estimated_sales_value},
                                               {"potential_profit", fig.potential_profit},
                                               {"profit_margin", fig.profit_margin},
                                               {"avg_profit_margin", fig.avg_profit_margin},
                                               {"low_stock_count", fig.low_stock_count},
                                               {"out_of_stock_count", fig.out_of_stock_count},
                                               {"pending_missing_count", fig.pending_missing_count},
                                               {"recent_products_count", fig.recent_products_count},
                                               {"active_arg", optional_json(active_arg)}});
}

// GET shows the blank form and POST tries to create the product. A refusal renders the form again
// in the same answer instead of redirecting, since a redirect would lose what was typed.
Response add_product(Request& req) {
  orm::Session& session = catalogue_db(req);
  const services::Actor actor = common::actor_of(req);
  Json lists = form_lists(session, actor.store_uuid);
  // The blank form starts with a stock of "0", as text because `form` holds typed texts. After a
  // refusal the typed values replace this object whole.
  lists["form"] = Json{{"stock", "0"}};
  if (req.method() != "POST") return web::render("product/add_product.html", lists);
  const auto& form = req.form();
  auto created = catalogue::create_product(session, actor, product_form(form), common::shop_offset(req));
  if (!created) {
    web::flash(req, created.refusal().message, "danger");
    lists["form"] = typed_values(form);
    return web::render("product/add_product.html", lists);
  }
  // Redirecting after the save keeps a page reload from posting the product a second time.
  web::flash(req, "Product added successfully.");
  return redirect_to(req, "inventory.list_products");
}

// Builds a handler that answers as a refused add_product does, with the message and the typed
// values, but without calling create_product. The message is moved into the handler, which can run
// long after this call has returned.
web::Handler refused_new_product(std::string message) {
  return [message = std::move(message)](Request& req) {
    Json values = form_lists(catalogue_db(req), catalogue_store(req));
    values["form"] = typed_values(req.form());
    web::flash(req, message, "danger");
    return web::render("product/add_product.html", values);
  };
}

// GET shows the stored product and POST saves the form. Success goes back to the list, a product
// that is gone gives the 404 page, and any other refusal shows the form again with the typed
// values.
Response edit_product(Request& req) {
  orm::Session& session = catalogue_db(req);
  const services::Actor actor = common::actor_of(req);
  const auto& store = actor.store_uuid;
  const std::string uuid = path_arg(req, "product_uuid");
  // Looked up before the method is checked, so an unknown uuid gets the 404 page on a POST too,
  // before its form is read.
  auto p = product_or_404(session, uuid, store);
  if (req.method() != "POST")
    return web::render("product/edit_product.html", edit_values(session, *p, store));
  const auto& form = req.form();
  std::vector<std::string> warnings;
  // `warnings` is filled by the call apart from its result, so the loop below shows them whether
  // the save went through or was refused.
  auto edited = catalogue::edit_product(session, actor, uuid, product_form(form), common::shop_offset(req), warnings);
  for (const auto& warning : warnings) web::flash(req, warning, "warning");
  if (edited) {
    // A save that leaves a missing quantity above 0 still succeeds, but its message is flashed as
    // a warning.
    web::flash(req, edited->message, edited->missing_quantity > 0 ? "warning" : "success");
    return redirect_to(req, "inventory.list_products");
  }
  // The product was found above, yet the save does its own lookup and can still report it as not
  // found.
  if (edited.refusal().kind == services::RefusalKind::not_found) web::abort(404, edited.refusal().message);
  web::flash(req, edited.refusal().message, "danger");
  // The form again with what was typed over what the product holds, so nothing has to be retyped.
  auto fresh = product_or_404(session, uuid, store);
  // Start from the stored values, then lay the typed ones over them: a stored name "Tea" with
  // "Green tea" typed shows "Green tea", and a field the form did not send keeps its stored value.
  Json values = edit_values(session, *fresh, store);
  const Json typed = typed_values(form);
  for (const auto& [name, value] : typed.items()) values["product"][name] = value;
  // An unticked box sends nothing, so the overlay could not show it; without this line the stored
  // state would come back ticked.
  values["product"]["active"] = form.contains("active");
  values["form"] = typed;
  // product.name may now hold the typed text, so the saved name travels under its own key.
  values["stored_name"] = fresh->name.value_or("");
  return web::render("product/edit_product.html", values);
}

// The service flips the flag and returns the new state. The answer and its message are built from
// that, not from what the page last showed.
Response toggle_product_active(Request& req) {
  auto toggled = catalogue::toggle_product_active(catalogue_db(req), catalogue_store(req),
                                                  path_arg(req, "product_uuid"));
  if (!toggled)
    return web::jsonify({{"success", false}, {"message", toggled.refusal().message}},
                        common::http_status(toggled.refusal().kind));
  const bool now_active = toggled.value();
  return web::jsonify(
      {{"success", true},
       {"active", now_active},
       {"message", now_active ? "Product activated successfully" : "Product deactivated successfully"}});
}

// Every refusal, a product not found included, is flashed and leads back to the list.
// hard_delete_product differs: it answers not found with the 404 page.
Response delete_product(Request& req) {
  auto deleted =
      catalogue::delete_product(catalogue_db(req), catalogue_store(req), path_arg(req, "product_uuid"));
  if (deleted)
    web::flash(req, "Product deleted.");
  else
    web::flash(req, deleted.refusal().message, "danger");
  return redirect_to(req, "inventory.list_products");
}

// Despite the name, the product and its stock movements are hidden, not erased, as the flashed
// message says.
Response hard_delete_product(Request& req) {
  auto hidden = catalogue::hide_product_and_movements(catalogue_db(req), catalogue_store(req),
                                                      path_arg(req, "product_uuid"));
  if (hidden)
    web::flash(req, "Product and related Stock Movements permanently hidden (soft-deleted).");
  else if (hidden.refusal().kind == services::RefusalKind::not_found)
    web::abort(404, hidden.refusal().message);
  else
    web::flash(req, hidden.refusal().message, "danger");
  return redirect_to(req, "inventory.list_products");
}

// Answers JSON on failure as well: the reading and the building of the list both sit inside the
// try, so an exception from either becomes a 500 with an "error" key.
Response api_list_products(Request& req) {
  try {
    Json list = Json::array();
    for (const auto& p : catalogue::active_products(catalogue_db(req), catalogue_store(req)))
      list.push_back({{"name", p->name.value_or("")},
                      {"selling_price", p->selling_price.value_or(0.0)},
                      {"stock", p->stock},
                      {"uuid", p->uuid}});
    return web::jsonify({{"products", list}});
  } catch (const std::exception& e) {
    // The log gets the exception's own text, while the caller's text goes through shown_text with
    // a fallback sentence.
    config::get_logger("app")->error("Error fetching products via API: {}", e.what());
    return web::jsonify(
        {{"error", std::string("Failed to fetch products: ") + common::shown_text(e, "the products could not be read.")}},
        500);
  }
}

}  // namespace kov::routes::inventory
