// The named carts and their lines as operations over what a caller keeps: names that stay apart, what
// each refusal is (a product that may not be sold now is a conflict, the page warns of it), the store
// the actor sells from, and lines merged, added or edited without a write to the database.
#include <gtest/gtest.h>

#include "services/sales/carts.h"
#include "services/sales/till_fixture.h"

namespace kov::testing {
namespace {

namespace sales = services::sales;
using services::RefusalKind;

// The next name is one above the highest trailing number among names that start with "Cart", not
// the count of carts and not the first gap: "Cart 1" and "Cart 3" give "Cart 4". Numbers compare
// by value, so 10 beats 2 and "007" counts as 7. The prefix is case-sensitive: "cart 9" is passed
// over, and with nothing to count the answer is "Cart 1".
TEST(NamedCarts, NextCartNameCountsTrailingNumbersOfCartNames) {
  const struct {
    // A brace list made up of pairs that start with a string becomes a JSON object, so each row is
    // a map from cart name to its array of lines.
    nlohmann::json carts;
    std::string next;
  } cases[] = {
      {{{"Cart 1", nlohmann::json::array()}}, "Cart 2"},
      {{{"Front", nlohmann::json::array()}, {"Back", nlohmann::json::array()}}, "Cart 1"},
      {{{"Cart 2", nlohmann::json::array()}, {"Cart 10", nlohmann::json::array()}}, "Cart 11"},
      {{{"Cart for table 12", nlohmann::json::array()}}, "Cart 13"},
      {{{"cart 9", nlohmann::json::array()}}, "Cart 1"},
      {{{"Cart 007", nlohmann::json::array()}}, "Cart 8"},
      {{{"Cart 1", nlohmann::json::array()}, {"Cart 3", nlohmann::json::array()}}, "Cart 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(sales::next_cart_name(c.carts), c.next) << c.carts.dump();
}

TEST(NamedCarts, RenamingAndClosingKeepTheNamesApart) {
  using Json = nlohmann::json;
  // The lines need an explicit Json::array, since nested braces alone could turn into an object.
  // The map is const: rename_cart and close_cart hand back a changed copy, and each check below
  // starts from the same two carts.
  const Json carts = {{"Cart 1", Json::array({{{"quantity", 1}}})}, {"Front", Json::array()}};
  const struct {
    const char* name;
    std::string from, to;
    RefusalKind kind;
    std::string message;
  } refusals[] = {
      {"no new name", "Cart 1", " \t", RefusalKind::invalid, "Cart ID and new name are required."},
      {"no old name", "", "Back", RefusalKind::invalid, "Cart ID and new name are required."},
      {"21 characters", "Cart 1", std::string(21, 'x'), RefusalKind::invalid, "Cart name must be 20 characters or less."},
      {"an unknown cart", "Gone", "Back", RefusalKind::not_found, "Cart \"Gone\" not found in session."},
      {"another cart's name in other case", "Cart 1", "FRONT", RefusalKind::invalid,
       "A cart with this name already exists."},
  };
  // A new name is trimmed before it is checked, so " \t" counts as missing. The clash with another
  // cart ignores case, which is why "FRONT" is refused while "Front" exists.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto renamed = sales::rename_cart(carts, c.from, c.to);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.refusal().kind, c.kind);
    EXPECT_EQ(renamed.refusal().message, c.message);
  }
  auto renamed = sales::rename_cart(carts, "Cart 1", "  Table 4 ");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->renamed);
  EXPECT_EQ(renamed->new_name, "Table 4");
  // JSON objects compare by key and value, so this holds wherever the renamed cart ends up in the
  // map.
  EXPECT_EQ(renamed->carts, (Json{{"Table 4", carts["Cart 1"]}, {"Front", Json::array()}})) << "lines go along";
  // The euro sign takes three bytes in UTF-8, so this name is 60 bytes long and would fail a limit
  // of 20 measured with size().
  EXPECT_TRUE(sales::rename_cart(carts, "Cart 1", "€€€€€€€€€€€€€€€€€€€€")) << "20 characters, not bytes";
  // A cart does not clash with itself. Keeping its name succeeds with renamed false, which tells
  // the caller that nothing changed.
  auto same = sales::rename_cart(carts, "Front", "Front");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->renamed);

  auto closed = sales::close_cart(carts, "Front");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.value(), (Json{{"Cart 1", carts["Cart 1"]}}));
  // This closes from the map returned above, where one cart is left. The unknown name on the next
  // line is tried on the full map, so the last-cart rule cannot answer first.
  EXPECT_EQ(sales::close_cart(closed.value(), "Cart 1").refusal().kind, RefusalKind::conflict) << "the last cart stays";
  EXPECT_EQ(sales::close_cart(carts, "Gone").refusal().kind, RefusalKind::not_found);
}

using CartLines = TillOperationTest;

TEST_F(CartLines, AddingRefusesWhatCannotBeSoldHere) {
  add_tenant_rows("store-2", "branch-2");
  // The messages below rest on the fixture's defaults: the product is called Rice, costs the buyer
  // 100 (the ceiling of 140 is 100 plus 40%) and has 5 in stock.
  const std::string rice = product();
  const std::string theirs = product({.name = "Theirs", .store = "store-2"});
  const std::string old = product({.name = "Old", .stock = 0, .active = false});
  // This is a valid unit, but of Beans. Choosing it for Rice must be refused, so a unit is looked
  // up together with its product.
  const std::string beans_sack = bulk(product({.name = "Beans"}), "Sack", 10, 900);
  const struct {
    const char* name;
    sales::AddLine input;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {"unknown product", {.product_uuid = "nothing"}, RefusalKind::not_found, "Product not found."},
      {"another store's product", {.product_uuid = theirs}, RefusalKind::not_found, "Product not found."},
      {"inactive without stock", {.product_uuid = old}, RefusalKind::conflict,
       "Old is inactive and has no stock available."},
      {"a quantity of text", {.product_uuid = rice, .quantity = "two"}, RefusalKind::invalid,
       "Invalid quantity or price format."},
      {"another product's unit", {.product_uuid = rice, .unit_selection = beans_sack}, RefusalKind::invalid,
       "Invalid sales unit selected."},
      {"above the ceiling", {.product_uuid = rice, .custom_price = "150"}, RefusalKind::invalid,
       "Price too high. Max allowed is ₦140.00 (Base + 40%)."},
      {"more than the stock", {.product_uuid = rice, .quantity = "6"}, RefusalKind::invalid,
       "Insufficient stock for Rice. Only 5.000 available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = sales::add_line(session(), actor(), Json::array(), c.input);
    // ASSERT leaves the whole test at the first row that is accepted, because refusal() below has
    // meaning only for a refused result.
    ASSERT_FALSE(added);
    EXPECT_EQ(added.refusal().kind, c.kind);
    EXPECT_EQ(added.refusal().message, c.message);
  }
  // The product refused as not found in the table is accepted here, so the limit to one store
  // comes from the actor's user and not from the session.
  services::Actor no_store = actor();
  no_store.user_uuid.reset();
  EXPECT_TRUE(sales::add_line(session(), no_store, Json::array(), {.product_uuid = theirs}))
      << "without a signed-in user the till sells from every store";
}

TEST_F(CartLines, AddingMergesAnEqualLineAndKeepsTheOthers) {
  const std::string rice = product({.stock = 10});
  const std::string bag = bulk(rice, "Bag", 2, 190);
  Json lines = Json::array({{{"product_uuid", rice}, {"quantity", 2.0}, {"discount", 10.0}, {"unit_price", 100.0},
                             {"unit_name", "Piece"}}});
  // The line merges because product, unit, price and discount agree, and a discount of 10.005
  // still counts as equal to 10. The quantities add up: 2 + 3 = 5, within the stock of 10.
  auto merged = sales::add_line(session(), actor(), lines, {.product_uuid = rice, .quantity = "3", .discount = "10.005"});
  ASSERT_TRUE(merged) << merged.refusal().message;
  ASSERT_EQ(merged->lines.size(), 1u);
  EXPECT_EQ(merged->lines[0]["quantity"], 5.0);
  // The result reports the quantity just added, not the 5 the merged line now holds.
  EXPECT_EQ(merged->quantity, 3.0);
  EXPECT_EQ(merged->product_name, "Rice");

  // The same product in another unit gets its own line at the end. With no quantity or discount
  // given, the line takes 1 and 0, and its price is the bag's own 190, not twice the piece price.
  auto by_bag = sales::add_line(session(), actor(), merged->lines, {.product_uuid = rice, .unit_selection = bag});
  ASSERT_TRUE(by_bag) << by_bag.refusal().message;
  ASSERT_EQ(by_bag->lines.size(), 2u);
  EXPECT_EQ(by_bag->lines[1], (Json{{"product_uuid", rice},
                                    {"quantity", 1.0},
                                    {"discount", 0.0},
                                    {"unit_price", 190.0},
                                    {"unit_name", "Bag"}}));
  EXPECT_EQ(by_bag->unit_name, "Bag");
  EXPECT_EQ(stored_stock(rice), 10.0) << "a cart holds no stock";
}

TEST_F(CartLines, EditingKeepsTheBoundsOfTheLinesOwnUnitAndItsStore) {
  add_tenant_rows("store-2", "branch-2");
  const std::string rice = product({.stock = 100});
  bulk(rice, "Bag", 12, 1100);
  const std::string theirs = product({.name = "Theirs", .store = "store-2"});
  // The refusals address these lines by position: 0 is a piece, 1 a bag of twelve, 2 a product of
  // the other store and 3 a line with no product. Reordering them changes what the table tests.
  const Json lines = Json::array({
      {{"product_uuid", rice}, {"quantity", 1.0}, {"discount", 0.0}, {"unit_price", 100.0}, {"unit_name", "Piece"}},
      {{"product_uuid", rice}, {"quantity", 1.0}, {"discount", 0.0}, {"unit_price", 1100.0}, {"unit_name", "Bag"}},
      {{"product_uuid", theirs}, {"quantity", 1.0}},
      {{"quantity", 1.0}},
  });
  // Index, quantity and price arrive as text. "0.5" is refused rather than cut down to 0, and "4"
  // is the first position past the four lines. A price of 100 suits a piece but lies below the
  // bag's minimum of 630, so the bounds must follow the unit stored in the line.
  const struct {
    const char* name;
    sales::EditLine input;
    RefusalKind kind;
    std::string message;
  } refusals[] = {
      {"a fractional index", {.index = "0.5", .quantity = "1"}, RefusalKind::invalid, "Invalid line index."},
      {"past the end", {.index = "4", .quantity = "1"}, RefusalKind::not_found, "Cart item not found."},
      {"another store's product", {.index = "2", .quantity = "1"}, RefusalKind::not_found, "Product not found."},
      {"a line without a product", {.index = "3", .quantity = "1"}, RefusalKind::invalid,
       "The cart line names no product."},
      {"a bag priced as a piece", {.index = "1", .quantity = "1", .custom_price = "100"}, RefusalKind::invalid,
       "Price too low. Min allowed is ₦630.00"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto edited = sales::edit_line(session(), actor(), lines, c.input);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.refusal().kind, c.kind);
    EXPECT_EQ(edited.refusal().message, c.message);
  }
  // A custom price is turned into a discount in percent of the list price: 80 against 100 gives
  // 20, and three pieces at 80 come to 240.
  auto edited = sales::edit_line(session(), actor(), lines, {.index = "0", .quantity = "3", .custom_price = "80"});
  ASSERT_TRUE(edited) << edited.refusal().message;
  EXPECT_EQ(edited->discount, 20.0);
  EXPECT_EQ(edited->discounted_price, 80.0);
  EXPECT_EQ(edited->line_total, 240.0);
  EXPECT_EQ(edited->lines[0]["quantity"], 3.0);
  EXPECT_EQ(edited->lines[1], lines[1]) << "the other lines stay as they were";
}

TEST_F(CartLines, PricedLinesSkipVanishedProductsAndKeepTheirPlaces) {
  const std::string a = product({.name = "A", .price = 1000, .cost = 10, .stock = 10});
  const Json lines = Json::array({{{"product_uuid", "vanished"}, {"quantity", 1}},
                                  {{"product_uuid", a}, {"quantity", "3"}, {"discount", 10}},
                                  {{"quantity", 1}}});
  const auto priced = sales::priced_lines(session(), lines);
  ASSERT_EQ(priced.size(), 1u);
  // The index is the position in the cart passed in, not in the result. The vanished product held
  // place 0, so the surviving line keeps 1 and a later edit by index still reaches the right line.
  EXPECT_EQ(priced[0].index, 1u);
  EXPECT_EQ(priced[0].unit_price, 1000.0) << "a line without a price takes the list price";
  // The discount is a percentage: 1000 less 10% is 900, and the quantity, accepted here as the
  // text "3", makes 2700.
  EXPECT_EQ(priced[0].discounted, 900.0);
  EXPECT_EQ(priced[0].line_total, 2700.0);
  EXPECT_EQ(priced[0].unit_name, "Piece");
  // An unreadable quantity throws instead of being skipped like a vanished product. The function
  // returns plain lines and has no refusal to give, so a caller must be ready for the exception.
  EXPECT_THROW(sales::priced_lines(session(), Json::array({{{"product_uuid", a}, {"quantity", "x"}}})),
               std::invalid_argument);
}

}  // namespace
}  // namespace kov::testing
