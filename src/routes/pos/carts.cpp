// The named carts kept in the browser session, and the lines of the active one.
#include "services/sales/carts.h"

#include <algorithm>
#include <cctype>

#include "models/base.h"
#include "models/catalogue.h"
#include "models/checked_out_cart.h"
#include "models/rule_text.h"
#include "platform/web/app.h"
#include "routes/common/actor.h"
#include "routes/common/refusal.h"
#include "routes/pos/handlers.h"

namespace kov::routes::pos {

namespace sales = services::sales;

void initialize_carts(web::Session& session) {
  if (!session.contains(CARTS_KEY) || !session.get(CARTS_KEY).is_object()) {
    // Every visitor has the one empty cart, but it is stored only once something else is.
    session.set_default(CARTS_KEY, Json{{FIRST_CART, Json::array()}});
    session.set_default(ACTIVE_CART_KEY, FIRST_CART);
    return;
  }
  const Json& carts = session.get(CARTS_KEY);
  const Json active = session.get(ACTIVE_CART_KEY);
  // With carts "Cart 10" and "Cart 2" and an active name "Cart 1" that is gone, "Cart 10" becomes
  // active, since '1' sorts before '2'. An empty cart object leaves null here, which
  // active_cart_name reads as "Cart 1".
  if (!active.is_string() || !carts.contains(active.get<std::string>())) {
    // The store keeps mappings in code-point order of their keys, so the first key is the first name.
    session.set(ACTIVE_CART_KEY, carts.empty() ? Json(nullptr) : Json(carts.begin().key()));
  }
}

// The name need not be a key of the stored carts: stored_active_lines then reads an empty cart,
// and store_active_lines creates it.
std::string active_cart_name(Request& req) {
  const Json name = req.session().get(ACTIVE_CART_KEY);
  return name.is_string() ? name.get<std::string>() : FIRST_CART;
}

// Returns a copy. A change to it reaches the session only when the whole object is set back under
// CARTS_KEY.
Json carts_of(Request& req) {
  Json carts = req.session().get(CARTS_KEY);
  return carts.is_object() ? carts : Json::object();
}

// Reads the session only, without the database check of active_lines. A missing cart, or one that
// is no array, counts as empty.
Json stored_active_lines(Request& req) {
  const Json carts = carts_of(req);
  auto it = carts.find(active_cart_name(req));
  return it != carts.end() && it->is_array() ? *it : Json::array();
}

namespace {

// A missing map, a missing name and a value that is no filled string all give "", so callers have
// one test for "no identity yet".
std::string cart_id_of(Request& req, const std::string& name) {
  const Json ids = req.session().get(CART_IDS_KEY);
  if (ids.is_object()) {
    auto it = ids.find(name);
    if (it != ids.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  }
  return "";
}

void set_cart_id(Request& req, const std::string& name, const std::string& id) {
  Json ids = req.session().get(CART_IDS_KEY);
  if (!ids.is_object()) ids = Json::object();
  // An empty id removes the entry instead of storing a blank, so a caller may pass on whatever
  // cart_id_of returned.
  if (id.empty()) {
    ids.erase(name);
  } else {
    ids[name] = id;
  }
  req.session().set(CART_IDS_KEY, std::move(ids));
}

}  // namespace

std::string active_cart_id_if_any(Request& req) { return cart_id_of(req, active_cart_name(req)); }

// Creates and stores the identity on first use. Later calls return the same one until
// start_new_active_cart replaces it, which is what lets a repeated checkout be matched to its
// sale.
std::string active_cart_id(Request& req) {
  const std::string name = active_cart_name(req);
  std::string id = cart_id_of(req, name);
  if (id.empty()) {
    id = models::new_uuid();
    set_cart_id(req, name, id);
  }
  return id;
}

// Reading can write: a cart found sold is emptied in the session and renamed to a fresh identity.
// The handlers that change lines start from this result, so a new line is not appended to lines
// already paid for.
Json active_lines(Request& req) {
  Json lines = stored_active_lines(req);
  // An empty cart needs no database query.
  if (lines.empty()) return lines;
  // Lines kept before carts had identities have none: they were never checked out.
  const std::string id = cart_id_of(req, active_cart_name(req));
  if (!id.empty() && models::checked_out_carts::is_checked_out(db(req), id)) {
    start_new_active_cart(req);
    return Json::array();
  }
  return lines;
}

// The active name and the other carts stay as they are. Storing an empty list assigns no identity,
// so the old one has to be overwritten explicitly; left in place, the next lines would be taken
// for the sold cart and dropped by active_lines.
void start_new_active_cart(Request& req) {
  store_active_lines(req, Json::array());
  set_cart_id(req, active_cart_name(req), models::new_uuid());
}

void store_active_lines(Request& req, Json lines) {
  // The identity is saved with the cart's first line, so that it is already in the stored session when
  // the cart is checked out, even if the session cannot be saved after the sale.
  if (!lines.empty()) active_cart_id(req);
  // Replaces the cart's whole list. Emptying a cart by removing its last line keeps the identity
  // it already has.
  Json carts = carts_of(req);
  carts[active_cart_name(req)] = std::move(lines);
  req.session().set(CARTS_KEY, std::move(carts));
}

// Prices the lines passed in but takes the identity from the session, so a handler that changed
// the cart has to store it before calling this.
Response get_cart_response(Request& req, const Json& cart_items_data, const std::string& message) {
  Json items = Json::array();
  double total = 0.0;
  for (const sales::PricedLine& p : sales::priced_lines(db(req), cart_items_data)) {
    total += p.line_total;
    const models::Product& product = *p.product;
    // A blank sku counts as missing: sku "" with barcode "123" shows "123", and with both blank
    // "N/A".
    std::string sku = product.sku.value_or("");
    if (sku.empty()) sku = product.barcode.value_or("");
    if (sku.empty()) sku = "N/A";
    items.push_back({{"index", p.index},
                     {"product_uuid", product.uuid},
                     {"name", product.name.value_or("")},
                     {"sku", sku},
                     {"quantity", p.quantity},
                     {"stock", product.stock},
                     {"unit_name", p.unit_name},
                     {"unit_price", p.unit_price},
                     {"cost_price", product.cost_price.value_or(0.0)},
                     {"discount", p.discount},
                     {"discounted_price", p.discounted},
                     {"line_total", p.line_total}});
  }
  // The cart's identity goes with it, so that the page can check out the cart it shows again after a
  // checkout whose answer never reached it.
  return web::jsonify({{"success", true},
                       {"message", message},
                       {"cart_items", items},
                       {"total", total},
                       {"cart_id", active_cart_id_if_any(req)}});
}

double line_total(double unit_price, double discount, double quantity) {
  return sales::line_total(unit_price, discount, quantity);
}

std::optional<double> base_units_per(orm::Session& session, models::Product& product,
                                     const std::string& unit_name) {
  return product.base_units_per(session, unit_name);
}

Response new_cart(Request& req) {
  Json carts = carts_of(req);
  const std::string name = sales::next_cart_name(carts);
  // The assignment would replace a cart of the same name, so this relies on next_cart_name giving
  // one not in use. The cart has no identity until its first line is stored.
  carts[name] = Json::array();
  req.session().set(CARTS_KEY, std::move(carts));
  req.session().set(ACTIVE_CART_KEY, name);
  return flash_to_pos(req, "Created and switched to new cart: " + name, "success");
}

Response rename_cart(Request& req) {
  // The field cart_uuid carries the cart's name, not the identity kept under CART_IDS_KEY.
  const std::string old_name = form_value(req, "cart_uuid").value_or("");
  auto renamed = sales::rename_cart(carts_of(req), old_name, form_value(req, "new_name").value_or(""));
  if (!renamed)
    return web::jsonify(refusal(renamed.refusal().message), common::http_status(renamed.refusal().kind));
  if (!renamed->renamed) return web::jsonify({{"success", true}, {"message", "Cart name is unchanged."}});
  // Refers to a member of its own, so it stays valid when the carts are moved out on the next
  // line.
  const std::string& new_name = renamed->new_name;
  req.session().set(CARTS_KEY, std::move(renamed->carts));
  const std::string id = cart_id_of(req, old_name);  // the contents keep their identity
  // Carts, identities and the active name are all keyed by name and must move together. Renaming
  // "Cart 1" to "Ann" turns {"Cart 1": X} into {"Ann": X}; an entry left behind would be inherited
  // by a later "Cart 1".
  set_cart_id(req, old_name, "");
  set_cart_id(req, new_name, id);
  if (active_cart_name(req) == old_name) req.session().set(ACTIVE_CART_KEY, new_name);
  return web::jsonify({{"success", true},
                       {"message", "Cart successfully renamed to \"" + new_name + "\"."},
                       {"new_cart_name", new_name},
                       {"old_cart_name", old_name}});
}

Response switch_cart(Request& req) {
  const std::string name = req.view_args().value("cart_uuid", "");
  // An unknown name is refused before the session is touched, so the active name keeps pointing at
  // a stored cart.
  if (!carts_of(req).contains(name)) return flash_to_pos(req, "Cart not found.", "danger");
  req.session().set(ACTIVE_CART_KEY, name);
  return flash_to_pos(req, "Switched to cart: " + name, "info");
}

Response close_cart(Request& req) {
  const std::string name = req.view_args().value("cart_uuid", "");
  auto closed = sales::close_cart(carts_of(req), name);
  if (!closed) {
    const auto& r = closed.refusal();
    return flash_to_pos(req, r.message, r.kind == services::RefusalKind::conflict ? "warning" : "danger");
  }
  const bool was_active = active_cart_name(req) == name;
  // Copied before the carts are moved into the session. It needs at least one cart left, so a
  // successful close must not return an empty object.
  const std::string first = closed->begin().key();
  req.session().set(CARTS_KEY, std::move(closed.value()));
  // Otherwise a later cart of this name would take over the identity and, if that was sold, read
  // as empty.
  set_cart_id(req, name, "");
  // Closing a cart that is not active leaves the selection alone; closing "Cart 2" while it is
  // active, with "Cart 1" and "Cart 3" left, selects "Cart 1".
  if (was_active) req.session().set(ACTIVE_CART_KEY, first);
  return flash_to_pos(req, "Closed cart: " + name, "success");
}

Response get_cart_data(Request& req) { return get_cart_response(req, active_lines(req)); }

Response remove_from_cart(Request& req) {
  // The line's place in the cart, as the page sends it: any other text names no line.
  const std::string index_text = req.view_args().value("index", "");
  // Stays -1 for "", "-1" or "2a". At most nine digits are accepted, so stoll cannot overflow.
  long long index = -1;
  if (!index_text.empty() && index_text.size() < 10 &&
      std::all_of(index_text.begin(), index_text.end(), [](unsigned char c) { return std::isdigit(c); }))
    index = std::stoll(index_text);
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

Response add_to_cart(Request& req) {
  sales::AddLine input;
  input.product_uuid = form_value(req, "product_uuid").value_or("");
  input.unit_selection = form_value(req, "unit_selection").value_or("");
  // These three stay optional, so that add_line can tell an absent field from a blank one.
  input.quantity = form_value(req, "quantity");
  input.discount = form_value(req, "discount");
  input.custom_price = form_value(req, "custom_price");
  // add_line returns a new list and is not given the session, so a refusal stores no line.
  auto added = sales::add_line(db(req), common::actor_of(req), active_lines(req), input);
  const bool script = scripted(req);
  if (!added) {
    const auto& r = added.refusal();
    if (script) return web::jsonify(refusal(r.message));
    // A product that may not be sold now is a warning; everything else is an error of the input.
    return flash_to_pos(req, r.message, r.kind == services::RefusalKind::conflict ? "warning" : "danger");
  }
  // Stored before answering: a first line gets its identity here, and the answer's cart_id then
  // carries it.
  store_active_lines(req, added->lines);
  if (script) return get_cart_response(req, added->lines);
  return flash_to_pos(req,
                      "Added " + models::rules::shortest(added->quantity) + " x " + added->unit_name +
                          " of " + added->product_name + " to cart.",
                      "success");
}

Response update_cart_item(Request& req) {
  sales::EditLine input;
  input.index = form_value(req, "index");
  input.quantity = form_value(req, "quantity");
  input.discount = form_value(req, "discount");
  input.custom_price = form_value(req, "custom_price");
  // The index goes on as the text the form sent; checking it is left to edit_line.
  auto edited = sales::edit_line(db(req), common::actor_of(req), active_lines(req), input);
  if (!edited) return web::jsonify(refusal(edited.refusal().message));
  store_active_lines(req, edited->lines);
  // Answers the edited line's figures only, without the cart's total.
  return web::jsonify({{"success", true},
                       {"line_total", edited->line_total},
                       {"discounted_price", edited->discounted_price},
                       {"discount", edited->discount}});
}

}  // namespace kov::routes::pos
