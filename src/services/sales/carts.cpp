/*
 * Works on till carts held as JSON: an object of named carts, each an array of lines with a
 * product, quantity, list price, discount percentage and unit name. Carts and lines come in by
 * value and the changed copy goes back only on success, so a refusal leaves the caller's JSON as
 * it was. Adding and editing a line share one path: find the product through the cashier's store,
 * turn an agreed price into a discount, then check the price bounds before touching the line.
 * Pricing reads the stored lines back against the products they name.
 */
#include "services/sales/carts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "models/catalogue.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "services/sales/cashier.h"
#include "services/sales/held_records.h"

namespace kov::services::sales {
namespace {

namespace rules = models::rules;

// Serves two scales when lines are merged: money for the unit price and percentage points for the
// discount.
constexpr double MERGE_TOLERANCE = 0.01;
// Absorbs floating-point noise in base units: 3 units of 0.1 come to 0.30000000000000004, which a
// stock of 0.3 must still cover.
constexpr double STOCK_TOLERANCE = 1e-09;

// The agreed price of one selling unit as a discount on the list price; the posted discount when no
// usable agreed price was given.
double agreed_discount(const std::optional<std::string>& custom_price, double list_price, double discount) {
  // The list price is the divisor below, so zero or less has to leave here.
  if (!custom_price || custom_price->empty() || list_price <= 0) return discount;
  const auto agreed = text::parse_decimal(*custom_price);
  if (!agreed) return discount;
  // Negative when the agreed price is above the list price: 1,600 agreed on 1,500 gives about
  // -6.67, which price_refusal then holds to the ceiling.
  return (list_price - *agreed) / list_price * 100;
}

// The price bounds of one selling unit; the refusal's text, or none when the price lies between them.
std::optional<std::string> price_refusal(double list_price, double discount, double cost_price,
                                         double per_unit, bool with_reason) {
  // A list price of 1,500 at 10% proposes 1,350, against a ceiling of 2,100. A price exactly on
  // either bound passes.
  const double proposed = list_price * (1 - discount / 100);
  const double ceiling = list_price * 1.4;
  if (proposed > ceiling)
    return "Price too high. Max allowed is " + rules::naira(ceiling) + (with_reason ? " (Base + 40%)." : "");
  // The cost price is per base unit, so it is scaled to the selling unit first: a cost of 100 in a
  // pack of 12 gives a floor of 1,260.
  const double floor = cost_price * per_unit * 1.05;
  if (proposed < floor)
    return "Price too low. Min allowed is " + rules::naira(floor) + (with_reason ? " (Cost + 5%)." : "");
  return std::nullopt;
}

bool is_deleted(const models::SyncFields& record) { return record.deleted.value_or(false); }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "₦5" is 2 long although
// it takes 4 bytes.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// One above the largest number in use, so gaps are not filled: "Cart 1", "Cart 3" and "Bob" give
// "Cart 4". Without a numbered cart the answer is "Cart 1".
std::string next_cart_name(const Json& carts) {
  long long largest = 0;
  bool any = false;
  for (const auto& [name, lines] : carts.items()) {
    (void)lines;
    if (name.rfind("Cart ", 0) != 0) continue;
    const std::string word = name.substr(name.rfind(' ') + 1);
    // The last word must be digits throughout; "Cart 2b" takes no part in the numbering.
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const long long number = std::stoll(word);
    largest = any ? std::max(largest, number) : number;
    any = true;
  }
  return "Cart " + std::to_string(any ? largest + 1 : 1);
}

// The flag in the result tells whether the carts changed: a new name equal to the old one after
// trimming succeeds with false.
Outcome<RenamedCarts> rename_cart(Json carts, const std::string& old_name, const std::string& typed_name) {
  const auto* ws = " \t\r\n\f\v";
  const auto begin = typed_name.find_first_not_of(ws);
  const std::string new_name =
      begin == std::string::npos ? "" : typed_name.substr(begin, typed_name.find_last_not_of(ws) - begin + 1);
  if (old_name.empty() || new_name.empty()) return refuse("Cart ID and new name are required.");
  if (utf8_length(new_name) > 20) return refuse("Cart name must be 20 characters or less.");
  if (!carts.contains(old_name))
    return refuse(RefusalKind::not_found, "Cart \"" + old_name + "\" not found in session.");
  for (const auto& [name, lines] : carts.items()) {
    (void)lines;
    // Names must differ by more than case, but the cart being renamed is exempt, so "cart 1" can
    // become "Cart 1".
    if (name != old_name && text::lower(name) == text::lower(new_name))
      return refuse("A cart with this name already exists.");
  }
  if (new_name == old_name) return RenamedCarts{std::move(carts), new_name, false};
  // The lines are copied out first because erasing the old key destroys them.
  Json lines = carts[old_name];
  carts.erase(old_name);
  carts[new_name] = std::move(lines);
  return RenamedCarts{std::move(carts), new_name, true};
}

Outcome<Json> close_cart(Json carts, const std::string& name) {
  // Tested before the name, so with a single cart even an unknown name gets the conflict answer.
  if (carts.size() <= 1) return refuse(RefusalKind::conflict, "Cannot close the last remaining cart.");
  if (!carts.contains(name)) return refuse(RefusalKind::not_found, "Cart not found.");
  carts.erase(name);
  return carts;
}

// The fallback covers only a missing or null field. Text that is no number, or a value of another
// type, throws InputError instead of returning a refusal, so callers must let it through or catch
// it.
double line_number(const Json& line, const char* key, double fallback) {
  auto it = line.find(key);
  if (it == line.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    if (auto v = text::parse_decimal(it->get<std::string>())) return *v;
  }
  throw text::InputError(std::string("could not convert the cart's ") + key + " to a number");
}

// Unlike line_number, a value of the wrong type also yields the fallback.
std::string line_text(const Json& line, const char* key, const std::string& fallback) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double line_total(double unit_price, double discount, double quantity) {
  return unit_price * (1.0 - discount / 100.0) * quantity;
}

// None both when no cashier is found and when the cashier has no store.
std::optional<std::string> selling_store(orm::Session& session, const Actor& actor) {
  auto user = cashier_of(session, actor);
  return user ? user->store_uuid : std::nullopt;
}

// The store comparison applies only when both the cashier and the product have a store. The
// deleted flag is not looked at here; add_line tests it itself.
std::shared_ptr<models::Product> product_in_store(orm::Session& session,
                                                  const std::optional<std::string>& store,
                                                  const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  auto product = session.get<models::Product>(orm::Value(uuid));
  // A row of another store is answered as not found.
  if (product && store && product->store_uuid && *product->store_uuid != *store) return nullptr;
  return product;
}

// Keeps the order of the lines and repeats a product that stands on several of them.
std::vector<std::string> line_products(const Json& lines) {
  std::vector<std::string> uuids;
  for (const Json& line : lines) {
    std::string uuid = line_text(line, "product_uuid", "");
    if (!uuid.empty()) uuids.push_back(std::move(uuid));
  }
  return uuids;
}

std::vector<PricedLine> priced_lines(orm::Session& session, const Json& lines) {
  const auto products = products_by_uuid(session, line_products(lines));
  std::vector<PricedLine> priced;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json& line = lines[i];
    const auto found = products.find(line_text(line, "product_uuid", ""));
    if (found == products.end()) continue;
    const std::shared_ptr<models::Product>& product = found->second;
    PricedLine p;
    // The position in the cart, not in the result: if the second of three lines is skipped above,
    // the results carry 0 and 2.
    p.index = i;
    p.product = product;
    p.unit_price = line_number(line, "unit_price", product->selling_price.value_or(0.0));
    p.discount = line_number(line, "discount", 0.0);
    p.quantity = line_number(line, "quantity", 0.0);
    p.discounted = p.unit_price * (1.0 - p.discount / 100.0);
    p.line_total = p.discounted * p.quantity;
    p.unit_name = line_text(line, "unit_name", BASE_UNIT);
    priced.push_back(std::move(p));
  }
  return priced;
}

Outcome<AddedLine> add_line(orm::Session& session, const Actor& actor, Json lines, const AddLine& input) {
  const std::string unit_selection = input.unit_selection.empty() ? "default" : input.unit_selection;
  auto product = product_in_store(session, selling_store(session, actor), input.product_uuid);
  if (!product || is_deleted(*product)) return refuse(RefusalKind::not_found, "Product not found.");
  const std::string name = product->name.value_or("");
  // An inactive product can still be added while some stock remains.
  if (!product->active.value_or(false) && product->stock <= 0)
    return refuse(RefusalKind::conflict, name + " is inactive and has no stock available.");

  // An absent quantity means 1 and an absent discount 0, but one that was sent and cannot be
  // parsed is refused.
  const std::optional<double> quantity = input.quantity ? text::parse_decimal(*input.quantity) : 1.0;
  std::optional<double> discount = input.discount ? text::parse_decimal(*input.discount) : 0.0;
  if (!quantity || !discount || *quantity <= 0) return refuse("Invalid quantity or price format.");

  double per_unit = 1.0;
  double list_price = product->selling_price.value_or(0.0);
  std::string unit_name = BASE_UNIT;
  if (unit_selection != "default") {
    auto bulk = session.get<models::BulkPrice>(orm::Value(unit_selection));
    // The unit must belong to this product; otherwise another product's pack size and price would
    // apply.
    if (!bulk || bulk->product_uuid != product->uuid) return refuse("Invalid sales unit selected.");
    per_unit = bulk->quantity_per_unit.value_or(0.0);
    list_price = bulk->selling_price.value_or(0.0);
    unit_name = bulk->unit_name.value_or("");
  }
  // Stock is kept in base units: 2 packs of 12 need 24.
  const double needed = *quantity * per_unit;
  discount = agreed_discount(input.custom_price, list_price, *discount);
  if (auto message = price_refusal(list_price, *discount, product->cost_price.value_or(0.0), per_unit, true))
    return refuse(*message);
  if (product->stock < needed - STOCK_TOLERANCE)
    return refuse("Insufficient stock for " + name + ". Only " + rules::fixed3(product->stock) +
                  " available.");

  bool merged = false;
  for (Json& line : lines) {
    // A line merges only with the same product, unit, list price and discount, since a merged line
    // keeps its stored price and discount and gains only quantity.
    if (line_text(line, "product_uuid", "") != input.product_uuid ||
        line_text(line, "unit_name", "") != unit_name)
      continue;
    if (std::abs(models::rounded_money(line_number(line, "unit_price", 0.0) - list_price)) >= MERGE_TOLERANCE)
      continue;
    if (std::abs(line_number(line, "discount", 0.0) - *discount) >= MERGE_TOLERANCE) continue;
    line["quantity"] = line_number(line, "quantity", 0.0) + *quantity;
    merged = true;
    break;
  }
  if (!merged) {
    lines.push_back({{"product_uuid", input.product_uuid},
                     {"quantity", *quantity},
                     {"discount", *discount},
                     {"unit_price", list_price},
                     {"unit_name", unit_name}});
  }
  return AddedLine{std::move(lines), *quantity, unit_name, name};
}

Outcome<EditedCartLine> edit_line(orm::Session& session, const Actor& actor, Json lines,
                                  const EditLine& input) {
  // A missing field is refused like a malformed one: the cashier's screen gets a message, not an error.
  if (!input.index) return refuse("Invalid line index.");
  if (!input.quantity) return refuse("Invalid quantity or price format.");
  const std::optional<double> index_number = text::parse_decimal(*input.index);
  // Parsing alone would let "2.0" or "1e0" pass as whole numbers; the text test refuses those
  // spellings.
  if (!index_number || *index_number != std::trunc(*index_number) ||
      input.index->find_first_of(".eE") != std::string::npos)
    return refuse("Invalid line index.");
  const std::optional<double> quantity = text::parse_decimal(*input.quantity);
  std::optional<double> discount = input.discount ? text::parse_decimal(*input.discount) : 0.0;
  // A line of zero or fewer units would lower the sale's total and put stock back at checkout.
  if (!quantity || !discount || *quantity <= 0) return refuse("Invalid quantity or price format.");

  const double index = *index_number;
  // The range is checked while the index is still a double, because converting a negative one to
  // size_t is undefined.
  if (index < 0 || index >= static_cast<double>(lines.size()))
    return refuse(RefusalKind::not_found, "Cart item not found.");
  Json& line = lines[static_cast<std::size_t>(index)];
  const std::string product_uuid = line_text(line, "product_uuid", "");
  if (product_uuid.empty()) return refuse("The cart line names no product.");
  auto product = product_in_store(session, selling_store(session, actor), product_uuid);
  if (!product) return refuse(RefusalKind::not_found, "Product not found.");
  // The price stored on the line comes before the product's current one, so an edit keeps the
  // price the line was added at.
  const double unit_price = line_number(line, "unit_price", product->selling_price.value_or(0.0));
  discount = agreed_discount(input.custom_price, unit_price, *discount);

  // The floor follows the line's own unit: a posted unit name must not lower it.
  const double per_unit =
      product->base_units_per(session, line_text(line, "unit_name", BASE_UNIT)).value_or(1.0);
  if (auto message = price_refusal(unit_price, *discount, product->cost_price.value_or(0.0), per_unit, false))
    return refuse(*message);
  line["quantity"] = *quantity;
  // Stored as a percentage even when a price was agreed: 1,350 on a list price of 1,500 is kept as
  // 10.
  line["discount"] = *discount;
  const double discounted = unit_price * (1.0 - *discount / 100.0);
  // The line reference points into lines, so nothing may be read through it once lines is moved;
  // the figures returned here are plain locals.
  return EditedCartLine{std::move(lines), discounted * *quantity, discounted, *discount};
}

}  // namespace kov::services::sales
