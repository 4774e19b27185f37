// The till's cart lines and their rules: how a line is priced, the bounds an agreed price must keep, the
// stock a line may take, and adding or editing a line. A cart is the list of lines the caller keeps (the
// browser session holds it); these functions read the catalogue and answer the new list, they never
// write the database.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/session.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::models {
struct Product;
}  // namespace kov::models

namespace kov::services::sales {

using Json = nlohmann::json;

// ---- The named carts: name -> lines --------------------------------------------------------------------

// The next "Cart N" name for these carts: one more than the largest number ending a "Cart " name.
std::string next_cart_name(const Json& carts);

// The carts with `old_name` renamed to `new_name` (blanks around it dropped): refused when a name is
// missing, the new one is longer than 20 characters, the old one names no cart (not found), or another
// cart has the new name in any case. The same name again changes nothing (`renamed` false).
struct RenamedCarts {
  Json carts;
  std::string new_name;
  bool renamed = true;
};
Outcome<RenamedCarts> rename_cart(Json carts, const std::string& old_name, const std::string& new_name);

// The carts without `name`: refused while it is the last one (a conflict) or names no cart.
Outcome<Json> close_cart(Json carts, const std::string& name);

// ---- Lines of a cart -------------------------------------------------------------------------------------

// The unit name of a line sold in the product's base unit.
inline constexpr const char* BASE_UNIT = "Piece";

// A number kept in a cart line: a JSON number as it is, a numeric text read as one; `fallback` when the
// key is absent or null. Anything else throws std::invalid_argument.
double line_number(const Json& line, const char* key, double fallback);
// A text kept in a cart line; `fallback` when the key is absent or not a text.
std::string line_text(const Json& line, const char* key, const std::string& fallback);

// The amount of a line: units x price of one unit less the discount percentage.
double line_total(double unit_price, double discount, double quantity);

// The store whose products and customers the actor's till sells: the signed-in user's own store; none
// (every store) when the user holds none or nobody is signed in.
std::optional<std::string> selling_store(orm::Session& session, const Actor& actor);

// The product of a cart line, as a key look-up within `store` (rows without a store stay visible).
std::shared_ptr<models::Product> product_in_store(orm::Session& session,
                                                  const std::optional<std::string>& store,
                                                  const std::string& uuid);

// A cart line priced as stored: a line without a unit price takes the product's list price.
struct PricedLine {
  std::size_t index = 0;  // its place in the cart
  std::shared_ptr<models::Product> product;
  double unit_price = 0, discount = 0, quantity = 0, discounted = 0, line_total = 0;
  std::string unit_name;
};

// The product uuids the cart's lines name, in their order (a line without one is left out).
std::vector<std::string> line_products(const Json& lines);

// The lines of a cart whose product still exists, priced as stored, in the cart's order.
std::vector<PricedLine> priced_lines(orm::Session& session, const Json& lines);

struct AddLine {
  std::string product_uuid = "";
  std::string unit_selection = "";  // "default" (or empty) for the base unit, else a bulk unit's uuid
  // As typed; a quantity of 1, a discount of 0 and the list price when absent.
  std::optional<std::string> quantity = std::nullopt;
  std::optional<std::string> discount = std::nullopt;
  std::optional<std::string> custom_price = std::nullopt;
};

struct AddedLine {
  Json lines;  // the cart with the line added or merged into an equal one
  double quantity = 0;
  std::string unit_name;
  std::string product_name;
};

// Adds units of a product to the cart. Refused (nothing changes) when the product is not found in the
// actor's store, is inactive without stock (a conflict), the amounts do not read as numbers, the unit
// is not the product's, the price leaves its bounds or the stock does not hold the units.
Outcome<AddedLine> add_line(orm::Session& session, const Actor& actor, Json lines, const AddLine& input);

struct EditLine {  // as typed
  std::optional<std::string> index = std::nullopt;
  std::optional<std::string> quantity = std::nullopt;
  std::optional<std::string> discount = std::nullopt;
  std::optional<std::string> custom_price = std::nullopt;
};

struct EditedCartLine {
  Json lines;
  double line_total = 0, discounted_price = 0, discount = 0;
};

// Sets the quantity and discount of the cart's line at `index`, within the price bounds of the line's
// own unit.
Outcome<EditedCartLine> edit_line(orm::Session& session, const Actor& actor, Json lines,
                                  const EditLine& input);

}  // namespace kov::services::sales
