// The session carts: the initialiser, the four cart pages, the cart answer, adding and editing lines.
#include <functional>

#include "pos/pos_fixture.h"
#include "routes/pos/blueprint.h"
#include "sync/engine/pull.h"
#include "sync/pos_lock.h"

namespace kov::pos_testing {
namespace {

// Drives the session carts mostly through HTTP requests to a test till and checks the JSON
// answers, page values, redirects and flashed messages that come back. Cart lines live in the
// session while products live in the database, so several tests change the database in a session
// of their own and commit before the next request reads it. Many tests are tables of cases; some
// open a new cart for each case to keep them apart, while others run on purpose against the state
// left by the case before. The later tests compare the product list and its ETag with records
// built by expected_product_list.
TEST(CartStore, InitialiserMakesCartOneAndRepairsTheActiveName) {
  web::Session fresh;
  routes::pos::initialize_carts(fresh);
  EXPECT_EQ(fresh.get("carts"), (Json{{"Cart 1", Json::array()}}));
  EXPECT_EQ(fresh.get("active_cart_uuid"), "Cart 1");

  web::Session stale;
  // In code-point order "Cart 10" comes before "Cart 2", because the character 1 is below 2. The
  // repaired active name is therefore the first key of the object, not the cart with the lowest
  // number.
  stale.set("carts", {{"Cart 2", Json::array()}, {"Cart 10", Json::array({{{"quantity", 1}}})}});
  stale.set("active_cart_uuid", "Gone");
  routes::pos::initialize_carts(stale);
  EXPECT_EQ(stale.get("active_cart_uuid"), "Cart 10") << "names are in code-point order";
  EXPECT_EQ(stale.get("carts")["Cart 10"].size(), 1u) << "lines are never touched";

  // An existing but empty cart object is left as it is: no "Cart 1" is made, and with no name to
  // choose the active one stays null.
  web::Session empty;
  empty.set("carts", Json::object());
  routes::pos::initialize_carts(empty);
  EXPECT_EQ(empty.get("carts"), Json::object());
  EXPECT_TRUE(empty.get("active_cart_uuid").is_null());
}

TEST(CartStore, ParseNumberRefusesTextNanAndInfinity) {
  EXPECT_EQ(routes::pos::parse_number(" 2.5 "), 2.5);
  EXPECT_EQ(routes::pos::parse_number("1e2"), 100.0);
  // Outer spaces are trimmed, but a space inside, as in "1 2", is refused. "1e999" has valid
  // syntax but overflows a double to infinity, and "0x10" is a form that C's strtod would accept.
  for (const char* bad : {"", "abc", "nan", "NaN", "inf", "-Infinity", "1e999", "0x10", "2,5", "1 2"})
    EXPECT_FALSE(routes::pos::parse_number(bad)) << bad;
}

using Carts = PosTill;

// Asks for the page anew on each call, so the values show the session as the last post left it.
Json session_of(web::TestClient& c) { return c.get("/pos/").last_template().values; }

TEST_F(Carts, NewRenameSwitchAndCloseKeepOneActiveCart) {
  auto r = client().post("/pos/new_cart");
  EXPECT_EQ(r.location(), "/pos/");
  Json page = session_of(client());
  EXPECT_EQ(page["active_cart_uuid"], "Cart 2");
  EXPECT_EQ(page["all_carts"].size(), 2u);

  const auto rename = [&](const std::string& from, const std::string& to) {
    web::RequestOptions o;
    o.form = {{"cart_uuid", from}, {"new_name", to}};
    return client().post("/pos/rename_cart", o);
  };
  // A name of spaces counts as blank, so it is refused although its length is not zero.
  EXPECT_EQ(rename("Cart 1", "   ").status, 400);
  EXPECT_EQ(rename("Cart 1", std::string(21, 'x')).json()["message"],
            "Cart name must be 20 characters or less.");
  // The limit is inclusive: 21 characters were refused above and 20 pass. The next rename restores
  // "Cart 1", which the later steps rely on.
  EXPECT_EQ(rename("Cart 1", std::string(20, 'x')).status, 200);
  EXPECT_EQ(rename(std::string(20, 'x'), "Cart 1").status, 200);
  auto missing = rename("Nope", "Front");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["message"], "Cart \"Nope\" not found in session.");
  // "Cart 2" is the active cart here, so its rename must carry the active name along; otherwise
  // the session would point at a cart that no longer exists.
  EXPECT_EQ(rename("Cart 2", "Front").json()["new_cart_name"], "Front");
  EXPECT_EQ(session_of(client())["active_cart_uuid"], "Front") << "the active cart keeps its place";
  // Names are compared without regard to case, so "FRONT" collides with the existing "Front".
  // Giving a cart its own name gets a different message.
  EXPECT_EQ(rename("Cart 1", "FRONT").json()["message"], "A cart with this name already exists.");
  EXPECT_EQ(rename("Front", "Front").json()["message"], "Cart name is unchanged.");

  // Switching to an unknown name leaves the active cart alone.
  client().post("/pos/switch_cart/Nope");
  EXPECT_EQ(session_of(client())["active_cart_uuid"], "Front");
  client().post("/pos/switch_cart/Cart%201");
  EXPECT_EQ(session_of(client())["active_cart_uuid"], "Cart 1");

  // "Cart 1" is active at this point, so closing it must hand the active place to the remaining
  // cart.
  client().post("/pos/close_cart/Cart%201");
  page = session_of(client());
  EXPECT_EQ(page["active_cart_uuid"], "Front");
  EXPECT_EQ(page["all_carts"].size(), 1u);
  client().post("/pos/close_cart/Front");
  client().post("/pos/close_cart/Nope");
  EXPECT_EQ(session_of(client())["all_carts"].size(), 1u) << "the last cart is never closed";
}

TEST_F(Carts, PostsHoldTheWriteGateAndGetsDoNot) {
  client().get("/pos/get_cart_data");
  client().post("/pos/new_cart");
  EXPECT_EQ(sync::active_pos_writers(), 0) << "every request lowers what it raised";
  // A second client has its own cookies and so no sign-in. Its post ends early with a redirect,
  // and the writer count must be back at zero on that path too.
  web::TestClient anonymous(app());
  EXPECT_EQ(anonymous.post("/pos/new_cart").status, 302) << "the guard answers a signed-out post";
  EXPECT_EQ(sync::active_pos_writers(), 0);
}

// One attempt to add a product. The discount and unit are compared only when the message is empty,
// so refused cases leave them at their defaults.
struct AddCase {
  const char* name;
  web::MultiDict form;  // besides product_uuid
  const char* message;  // empty: accepted
  double discount = 0;
  const char* unit = "Piece";
};

// The discount is a percentage of the list price, and an agreed price is turned into one: at a
// list price of 100, 80 gives 20 and 140 gives -40. The ceiling is 100 * 1.4 = 140, and the floor
// of 52.50 is a cost of 50 * 1.05. At 50 percent off the price is 50, which is under that floor.
TEST_F(Carts, AddingHoldsPricesBetweenTheBoundsAndResolvesUnits) {
  const std::string rice = add_product();
  const std::string bag = add_bulk(rice, "Bag", 12, 1100);
  // This unit belongs to another product. It exists in the database, so finding it by its key
  // alone would not be enough to refuse it.
  const std::string other = add_bulk(add_product({.name = "Beans"}), "Sack", 10, 900);
  const AddCase cases[] = {
      {"base unit by default", {}, "", 0},
      {"empty selection is the base unit", {{"unit_selection", ""}}, "", 0},
      {"agreed price below list", {{"custom_price", "80"}}, "", 20},
      {"agreed price at the ceiling", {{"custom_price", "140"}}, "", -40},
      {"agreed price above the ceiling",
       {{"custom_price", "150"}},
       "Price too high. Max allowed is ₦140.00 (Base + 40%)."},
      {"price under the floor", {{"discount", "50"}}, "Price too low. Min allowed is ₦52.50 (Cost + 5%)."},
      {"unreadable agreed price leaves the discount",
       {{"custom_price", "cheap"}, {"discount", "10"}},
       "",
       10},
      {"zero quantity", {{"quantity", "0"}}, "Invalid quantity or price format."},
      {"negative quantity", {{"quantity", "-1"}}, "Invalid quantity or price format."},
      {"text quantity", {{"quantity", "two"}}, "Invalid quantity or price format."},
      {"NaN quantity", {{"quantity", "nan"}}, "Invalid quantity or price format."},
      {"infinite discount", {{"discount", "inf"}}, "Invalid quantity or price format."},
      {"NaN agreed price is ignored", {{"custom_price", "nan"}}, "", 0},
      {"another product's unit", {{"unit_selection", other}}, "Invalid sales unit selected."},
      {"unknown unit", {{"unit_selection", "no-such-unit"}}, "Invalid sales unit selected."},
      {"a bag passes the bounds but not the stock",
       {{"unit_selection", bag}},
       "Insufficient stock for Rice. Only 5.000 available."},
      {"more pieces than in stock",
       {{"quantity", "6"}},
       "Insufficient stock for Rice. Only 5.000 available."},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cart becomes the active one, so an accepted line is at position 0 and a refused add
    // leaves the cart empty, whatever earlier cases added. The bag case fails on stock because one
    // bag takes 12 pieces and 5 are there.
    client().post("/pos/new_cart");
    const Json answer = add(rice, c.form).json();
    if (*c.message) {
      EXPECT_EQ(answer, (Json{{"success", false}, {"message", c.message}}));
      EXPECT_TRUE(cart()["cart_items"].empty());
    } else {
      ASSERT_EQ(answer["success"], true) << answer.dump();
      const Json line = answer["cart_items"][0];
      EXPECT_DOUBLE_EQ(line["discount"].get<double>(), c.discount);
      // The unit price stays at the list price even when a price was agreed; the agreement shows
      // only in the discount.
      EXPECT_EQ(line["unit_price"], 100.0);
      EXPECT_EQ(line["unit_name"], c.unit);
    }
  }
}

TEST_F(Carts, ProductsThatCannotBeSoldAreRefused) {
  const struct {
    ProductSpec spec;
    std::string message;
    std::string category;
  } cases[] = {
      {{.name = "Gone", .deleted = true}, "Product not found.", "danger"},
      {{.name = "Theirs", .store = "store-2"}, "Product not found.", "danger"},
      {{.name = "Old", .stock = 0, .active = false},
       "Old is inactive and has no stock available.",
       "warning"},
  };
  for (const auto& c : cases) {
    const std::string uuid = add_product(c.spec);
    EXPECT_EQ(add(uuid).json()["message"], c.message);
    // The same add is posted without the script header, so it answers with a redirect and puts the
    // message in a flash instead of JSON.
    web::RequestOptions plain;
    plain.form = {{"product_uuid", uuid}};
    auto r = client().post("/pos/add_to_cart", plain);
    EXPECT_EQ(r.location(), "/pos/");
    auto page = client().get("/pos/");
    // Exactly one flash is expected, so the script request before it must not have left one, and
    // the page of the previous case must have used up its own.
    EXPECT_EQ(page.last_template().context["session"]["_flashes"], (Json::array({{c.category, c.message}})));
  }
  EXPECT_EQ(add("no-such-product").json()["message"], "Product not found.");
  // Being inactive refuses a product only together with an empty stock; compare the "Old" case
  // above, which has none.
  const std::string old_with_stock = add_product({.name = "Old stock", .stock = 3, .active = false});
  EXPECT_EQ(add(old_with_stock).json()["success"], true) << "an inactive product with stock still sells";
}

// Lines merge when the product and unit are the same and the discounts are close enough: 10 and
// 10.005 are 0.005 apart and merge, while 10 and 10.02 are 0.02 apart and do not.
TEST_F(Carts, EqualLinesMergeWithinACentAndOthersStaySeparate) {
  const std::string rice = add_product();
  const std::string bag = add_bulk(rice, "Bag", 2, 150);
  const struct {
    const char* name;
    web::MultiDict second;
    std::size_t lines;
  } cases[] = {
      {"same price and discount", {{"discount", "10"}}, 1},
      {"discounts 10 and 10.005", {{"discount", "10.005"}}, 1},
      {"discounts 10 and 10.02", {{"discount", "10.02"}}, 2},
      {"another unit", {{"discount", "10"}, {"unit_selection", bag}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client().post("/pos/new_cart");
    add(rice, {{"discount", "10"}, {"quantity", "2"}});
    // The case table is const, so the form is copied before the quantity is added to it.
    web::MultiDict second = c.second;
    second.add("quantity", "1");
    const Json answer = add(rice, second).json();
    ASSERT_EQ(answer["cart_items"].size(), c.lines) << answer.dump();
    // A merge adds the quantities, 2 + 1 = 3, in the line that was already there.
    if (c.lines == 1) {
      EXPECT_EQ(answer["cart_items"][0]["quantity"], 3.0);
    }
  }
  client().post("/pos/new_cart");
  add(rice, {{"quantity", "4"}});
  // The product has 5 in stock. Adding 4 and then 3 passes because each amount alone is within 5,
  // although the merged line holds 7.
  EXPECT_EQ(add(rice, {{"quantity", "3"}}).json()["cart_items"][0]["quantity"], 7.0)
      << "only the added quantity is held against the stock";
}

TEST_F(Carts, AnswerPricesLinesAndSkipsVanishedProducts) {
  const std::string a = add_product({.name = "A", .price = 1000, .cost = 10, .stock = 10});
  const std::string b = add_product({.name = "B"});
  const std::string c = add_product({.name = "C", .price = 10, .cost = 1});
  add(a, {{"quantity", "3"}, {"discount", "10"}});
  add(b);
  add(c, {{"quantity", "2"}});
  {
    orm::Session s = db();
    // The product is deleted behind the cart's back, so the session still holds a line that refers
    // to it.
    s.execute("DELETE FROM product WHERE uuid = :u", {{"u", b}});
    s.commit();
  }
  Json answer = cart();
  ASSERT_EQ(answer["cart_items"].size(), 2u);
  // A discount of 10 percent on 1000 gives 900, and three of them give 2700. The two pieces of C
  // add 20, which makes the total 2720.
  EXPECT_EQ(answer["cart_items"][0]["discounted_price"], 900.0);
  EXPECT_EQ(answer["cart_items"][0]["line_total"], 2700.0);
  // The index is the line's position in the session, not in the answer. The script sends it back
  // to edit or remove a line, so renumbering the visible lines would make it hit the wrong one.
  EXPECT_EQ(answer["cart_items"][1]["index"], 2) << "a line left out keeps its position";
  EXPECT_EQ(answer["total"], 2720.0);

  auto removed = client().post("/pos/remove_from_cart/0", script_form({}));
  EXPECT_EQ(removed.json()["message"], "Item removed");
  // Removing position 0 moves the later lines down: C goes from 2 to 1, while the hidden line of B
  // still takes position 0.
  EXPECT_EQ(removed.json()["cart_items"][0]["index"], 1);
  EXPECT_EQ(client().post("/pos/remove_from_cart/5", script_form({})).json(),
            (Json{{"success", false}, {"message", "Item not found"}}));
  // The header's value is compared with regard to case, so this request counts as a plain form
  // post and gets a redirect even though the item is missing.
  web::RequestOptions lower_case;
  lower_case.headers.set("X-Requested-With", "xmlhttprequest");
  EXPECT_EQ(client().post("/pos/remove_from_cart/5", lower_case).status, 302)
      << "only the exact header is a script";
}

TEST_F(Carts, EditingKeepsTheBoundsOfTheLinesOwnUnit) {
  // The stock is large enough for the bag of 12 pieces, so adding it below is not refused.
  const std::string rice = add_product({.stock = 100});
  const std::string bag = add_bulk(rice, "Bag", 12, 1100);
  add(rice);
  add(rice, {{"unit_selection", bag}});
  // Position 0 is the line sold by the piece and position 1 is the bag, so index 2 is the first
  // one past the end.
  const auto edit = [&](web::MultiDict form) {
    return client().post("/pos/update_cart_item", script_form(form)).json();
  };
  const struct {
    const char* name;
    web::MultiDict form;
    Json answer;
  } cases[] = {
      {"agreed price",
       {{"index", "0"}, {"quantity", "3"}, {"custom_price", "80"}},
       {{"success", true}, {"line_total", 240.0}, {"discounted_price", 80.0}, {"discount", 20.0}}},
      {"past the end",
       {{"index", "2"}, {"quantity", "1"}},
       {{"success", false}, {"message", "Cart item not found."}}},
      {"negative index",
       {{"index", "-1"}, {"quantity", "1"}},
       {{"success", false}, {"message", "Cart item not found."}}},
      {"zero quantity",
       {{"index", "0"}, {"quantity", "0"}},
       {{"success", false}, {"message", "Invalid quantity or price format."}}},
      {"NaN quantity",
       {{"index", "0"}, {"quantity", "nan"}},
       {{"success", false}, {"message", "Invalid quantity or price format."}}},
      {"an empty form", {}, {{"success", false}, {"message", "Invalid line index."}}},
      {"no index", {{"quantity", "1"}}, {{"success", false}, {"message", "Invalid line index."}}},
      {"no quantity",
       {{"index", "0"}},
       {{"success", false}, {"message", "Invalid quantity or price format."}}},
      {"a 400-digit index",
       {{"index", std::string(400, '9')}, {"quantity", "1"}},
       {{"success", false}, {"message", "Invalid line index."}}},
      {"a quantity beyond a double",
       {{"index", "0"}, {"quantity", "1e999"}},
       {{"success", false}, {"message", "Invalid quantity or price format."}}},
      {"above the ceiling",
       {{"index", "0"}, {"quantity", "1"}, {"discount", "-41"}},
       {{"success", false}, {"message", "Price too high. Max allowed is ₦140.00"}}},
      {"a posted Piece does not lower a bag's floor",
       {{"index", "1"}, {"quantity", "1"}, {"unit_name", "Piece"}, {"custom_price", "100"}},
       {{"success", false}, {"message", "Price too low. Min allowed is ₦630.00"}}},
  };
  // The cases run in order on one cart. The first is accepted and sets 3 pieces at 80, for a total
  // of 240. An index that cannot be read gets "Invalid line index.", while a readable one out of
  // range gets "Cart item not found." A discount of -41 means 141, over the ceiling of 140. The
  // bag's floor is 12 * 50 * 1.05 = 630, taken from the stored line's unit and not from the posted
  // unit_name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit(c.form), c.answer);
  }
  // The 3 comes from the first case; the refused edits that posted a quantity of 1 or 0 for this
  // line must not have replaced it.
  EXPECT_EQ(cart()["cart_items"][0]["quantity"], 3.0) << "refused edits leave the line";
}

TEST_F(Carts, TillListsSellableProductsOfTheStoreOnly) {
  add_product({.name = "Active"});
  add_product({.name = "Inactive with stock", .stock = 2.75, .active = false});
  add_product({.name = "Inactive empty", .stock = 0, .active = false});
  // An active product is listed whatever its stock, even below zero; only inactive ones need stock
  // to appear.
  add_product({.name = "Negative", .stock = -0.5});
  add_product({.name = "Deleted", .deleted = true});
  add_product({.name = "Theirs", .store = "store-2"});
  const std::string bagged = add_product({.name = "Bagged"});
  add_bulk(bagged, "Half", 2.5, 200);
  add_bulk(bagged, "Off", 3, 200, false);
  // This must be the first page after sign-in, because showing it uses up the shift prompt. The
  // values are taken from this response, and the later request for the page finds the prompt
  // already off.
  auto r = client().get("/pos/");
  ASSERT_EQ(r.status, 200);
  const Json values = r.last_template().values;
  const Json list = client().get("/pos/products").json();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  // The products were not added in this order, so the list itself sorts them by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Active", "Bagged", "Inactive with stock", "Negative"}));
  // Fractions are cut off, not rounded to the nearest: 2.75 is shown as 2, and the bulk unit of
  // 2.5 pieces as 2. A stock of -0.5 is shown as 0.
  EXPECT_EQ(list[2]["stock"], 2);
  EXPECT_EQ(list[3]["stock"], 0);
  // "Off" was made inactive, so "Half" is the one bulk price left.
  EXPECT_EQ(list[1]["bulk_prices"].size(), 1u);
  EXPECT_EQ(list[1]["bulk_prices"][0]["quantity_per_unit"], 2);
  EXPECT_EQ(values["prompt_shift"], true) << "the first page after sign-in asks for a shift";
  EXPECT_EQ(client().get("/pos/").last_template().values["prompt_shift"], false);
  EXPECT_EQ(values["total"], 0.0);
}

// The page's script loads the product list apart from the page: the same records, and a browser that
// holds the current list is told it has not changed, until a product does.
TEST_F(Carts, TillProductListHoldsItsRecordsAndRevalidatesByItsTag) {
  add_product({.name = "Active", .barcode = "B-1"});
  const std::string bagged = add_product({.name = "Bagged", .stock = 2.75});
  add_bulk(bagged, "Half", 2.5, 200);
  add_product({.name = "Theirs", .store = "store-2"});
  auto page = client().get("/pos/");
  ASSERT_EQ(page.status, 200);
  // The barcode serves as a marker: it is in the product records, so finding it in the page would
  // mean that the list was embedded there.
  EXPECT_EQ(page.body.find("B-1"), std::string::npos) << "the page does not carry the list itself";

  auto list = client().get("/pos/products");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json(), expected_product_list());
  // With no-cache a browser may keep its copy but has to ask again before using it, which is what
  // makes the tag check below happen on each load.
  EXPECT_EQ(list.headers.get("Cache-Control", ""), "private, no-cache");
  const std::string tag = list.headers.get("ETag", "");
  ASSERT_FALSE(tag.empty());

  const auto asking = [&](const std::string& held) {
    web::RequestOptions o;
    o.headers.set("If-None-Match", held);
    return client().get("/pos/products", o);
  };
  auto unchanged = asking(tag);
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  // If-None-Match may name several tags, and the W/ prefix is ignored in the comparison, so the
  // second entry still matches.
  EXPECT_EQ(asking("\"other\", W/" + tag).status, 304) << "a list of tags, weakly compared";

  {
    orm::Session s = db();
    // The write goes through the ORM in a separate session and is committed, so the next request
    // sees it.
    s.get<models::Product>(orm::Value(bagged))->stock = 1;
    s.commit();
  }
  auto changed = asking(tag);
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.get("ETag", ""), tag);
  // "Active" sorts first, so "Bagged" is at position 1.
  EXPECT_EQ(changed.json()[1]["stock"], 1);
}

// The list's tag follows every kind of write to what the list shows, whoever makes it: a browser holding
// the tag from before each change gets the whole new list, and one holding the new tag gets "not
// modified". A write to nothing the list shows (a push's stamp) keeps the tag.
TEST_F(Carts, TillProductListTagFollowsEveryChangeItShows) {
  const std::string tea = add_product({.name = "Tea", .stock = 5});
  const std::string gone = add_product({.name = "Gone", .stock = 1});
  const std::string bagged = add_product({.name = "Bagged", .stock = 4});
  const std::string bag = add_bulk(bagged, "Bag", 2, 30);
  // Runs a statement directly, past the ORM's objects, so a tag that depended on the app's own
  // save path would miss these changes.
  const auto sql = [&](const std::string& statement, const orm::Params& params) {
    orm::Session s = db();
    s.execute(statement, params);
    s.commit();
  };
  struct Case {
    const char* change;
    std::function<void()> apply;
    bool shown;
  };
  // The cases build on each other and must stay in this order: the bulk price is turned off before
  // another is made, and the product is soft-deleted before its row is removed.
  const std::vector<Case> cases = {
      {"a checkout takes stock",
       [&] {
         add(tea, {{"quantity", "2"}});
         ASSERT_EQ(checkout({{"payment_mode", "Cash"}, {"amount_paid", "1000"}}).status, 200);
       },
       true},
      {"an edit of a price",
       [&] {
         orm::Session s = db();
         s.get<models::Product>(orm::Value(tea))->selling_price = 99.5;
         s.commit();
       },
       true},
      {"a pulled row of another till",
       [&] {
         orm::Session s = db();
         // This is the path by which another till's changes arrive. The row is dated 2099, later
         // than the local edits made just before, so it counts as the newer version.
         sync::engine::apply_one(s, models::Product::orm_table(),
                                  {{"uuid", tea},
                                   {"name", "Green tea"},
                                   {"sku", "T-1"},
                                   {"store_uuid", STORE},
                                   {"last_updated", "2099-01-01T00:00:00Z"}},
                                  STORE);
       },
       true},
      {"a raw write", [&] { sql("UPDATE product SET barcode = 'RAW-1' WHERE uuid = :u", {{"u", tea}}); }, true},
      {"a bulk price turned off",
       [&] { sql("UPDATE bulk_price SET active = 0 WHERE uuid = :u", {{"u", bag}}); }, true},
      {"a new bulk price", [&] { add_bulk(bagged, "Crate", 6, 80); }, true},
      {"a soft delete", [&] { sql("UPDATE product SET deleted = 1 WHERE uuid = :u", {{"u", gone}}); }, true},
      {"a removal", [&] { sql("DELETE FROM product WHERE uuid = :u", {{"u", gone}}); }, true},
      {"a push stamps the rows",
       [&] { sql("UPDATE product SET last_synced = '2099-01-02 00:00:00.000000+00:00'", {}); }, false},
  };
  const auto asking = [&](const std::string& held) {
    web::RequestOptions o;
    o.headers.set("If-None-Match", held);
    return client().get("/pos/products", o);
  };
  std::string tag = client().get("/pos/products").headers.get("ETag", "");
  ASSERT_FALSE(tag.empty());
  for (const Case& c : cases) {
    c.apply();
    // Asks with the tag taken before the change, as a browser holding the old list would.
    auto stale = asking(tag);
    if (!c.shown) {
      EXPECT_EQ(stale.status, 304) << c.change;
      // The tag is unchanged here, so there is no new one to carry forward.
      continue;
    }
    ASSERT_EQ(stale.status, 200) << c.change;
    const std::string now = stale.headers.get("ETag", "");
    // The tag may move even when the shown records do not: the removal deletes a row that the soft
    // delete had already taken off the list, and a new tag is still expected.
    EXPECT_NE(now, tag) << c.change;
    EXPECT_EQ(stale.json(), expected_product_list()) << c.change << ": the whole current list";
    EXPECT_EQ(asking(now).status, 304) << c.change;
    // Carrying the new tag forward measures each case against the state just before it. Comparing
    // with the first tag would let a change that left the tag alone pass, thanks to an earlier
    // one.
    tag = now;
  }
  const Json list = client().get("/pos/products").json();
  ASSERT_EQ(list.size(), 2u) << "the deleted product left the list";
  EXPECT_EQ(list[1]["name"], "Green tea");
  EXPECT_EQ(list[1]["barcode"], "RAW-1");
  // "Bag" was turned off and "Crate" added, so one bulk price remains.
  EXPECT_EQ(list[0]["bulk_prices"].size(), 1u);
}

// The list is read apart from the page's records, so both must agree on every shape a product takes:
// a stock that rounds up to a whole number, an empty base unit, inactive and deleted bulk prices, equal
// names, and products the till does not sell.
TEST_F(Carts, TillProductListHoldsThePagesRecordsForEveryShape) {
  // A stock of 2.9996 must show as 3, although 2.75 shows as 2 in the test above. Plain truncation
  // would give 2 here, and rounding to the nearest whole would give 3 there.
  const std::string twin = add_product({.name = "Same", .stock = 2.9996});
  add_product({.name = "Same", .stock = 1});
  add_product({.name = "Plain", .base_unit = ""});
  add_product({.name = "Sold out", .stock = 0, .active = false});
  add_product({.name = "Deleted", .deleted = true});
  add_product({.name = "Theirs", .store = "store-2"});
  add_bulk(twin, "Crate", 12.9, 300);
  add_bulk(twin, "Off", 2, 20, false);
  const std::string dropped = add_bulk(twin, "Dropped", 3, 30);
  {
    orm::Session s = db();
    s.execute("UPDATE bulk_price SET deleted = 1 WHERE uuid = :u", {{"u", dropped}});
    s.commit();
  }
  const Json list = client().get("/pos/products").json();
  // Compares the whole list with the page's records first; the checks below then pin single
  // values, so an error shared by both sides would still show.
  EXPECT_EQ(list, expected_product_list());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["uuid"], twin) << "equal names keep the order the rows were made in";
  EXPECT_EQ(list[1]["stock"], 3);
  // "Off" is inactive and "Dropped" is soft-deleted, which leaves "Crate".
  EXPECT_EQ(list[1]["bulk_prices"].size(), 1u);
  // "Plain" sorts before "Same", and its empty base unit is replaced by the default name.
  EXPECT_EQ(list[0]["base_unit"], "Piece");
}

// The list is written as text straight from the rows, so its bytes must be the ones a dump of the
// records writes: every string that needs escaping or is not plain ASCII (invalid UTF-8 replaced, not
// passed on), and every number form (a whole price keeps its ".0", a stock stays whole).
TEST_F(Carts, TillProductListIsTheDumpOfItsRecordsByteForByte) {
  struct Case {
    ProductSpec product;
    std::string unit;  // a bulk unit of that name when not empty
  };
  // One name is split into two literals because a hex escape in C++ takes every hex digit that
  // follows: written together, \x8D and the "a" of "aj" would be read as one longer escape.
  const std::vector<Case> cases = {
      {{.name = "Plain", .price = 100, .cost = 0}, ""},
      {{.name = "Say \"hi\" \\ back/slash", .price = 0.1, .cost = 0.07, .barcode = "B\t1"}, "Box \"6\""},
      {{.name = "Line\nbreak\r\x01\x1f\x7f", .price = 1234567.89, .stock = -4}, "Tab\tunit"},
      {{.name = "\xC4\x8D" "aj \xE2\x98\x95 caf\xC3\xA9", .price = 12.5, .base_unit = "Kil\xC3\xB3"}, "\xC5\xA1"},
      {{.name = "Broken", .cost = -2.5}, "Broken unit"},
  };
  std::string broken, broken_unit;
  for (const Case& c : cases) {
    const std::string uuid = add_product(c.product);
    const std::string unit = c.unit.empty() ? "" : add_bulk(uuid, c.unit, 2.5, 3);
    // Keeps the keys of this product and its bulk unit, whose texts are overwritten with invalid
    // bytes below.
    if (c.product.name == "Broken") broken = uuid, broken_unit = unit;
  }
  {
    // Text that is not UTF-8 can only be in the file from outside the app's own writes.
    orm::Session s = db();
    // The bytes cover different ways to be invalid: FF never occurs in UTF-8, C3 starts a pair
    // that is not completed, and E2 98 is a three-byte sequence cut short.
    s.execute("UPDATE product SET name = :n, base_unit = :b WHERE uuid = :u",
              {{"n", "Broken \xFF\xC3 text"}, {"b", "\xE2\x98"}, {"u", broken}});
    // C0 AF is an overlong form of the slash, which a strict decoder must reject even though it
    // has the shape of a two-byte sequence.
    s.execute("UPDATE bulk_price SET unit_name = :n WHERE uuid = :u", {{"n", "\xC0\xAF"}, {"u", broken_unit}});
    s.commit();
  }
  const auto list = client().get("/pos/products");
  ASSERT_EQ(list.status, 200);
  const Json expected = expected_product_list();
  // Makes sure that each product, including the one with a stock of -4, is in the comparison; a
  // list that lost some of them on both sides would otherwise still match.
  ASSERT_EQ(expected.size(), cases.size());
  // These dump arguments give compact text, leave valid non-ASCII characters unescaped and replace
  // invalid bytes instead of throwing. The response also ends with a newline, which dump does not
  // write.
  EXPECT_EQ(list.body, expected.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  EXPECT_EQ(list.headers.get("Content-Type", ""), "application/json");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_NE(list.body.find("Broken \xEF\xBF\xBD"), std::string::npos) << "invalid UTF-8 is replaced";
  EXPECT_EQ(list.json().size(), cases.size()) << "the text parses";
}

// A database without the counter (the start-up step could not make it) still tags the list, by what
// it sends.
TEST_F(Carts, TillProductListTagsByContentWithoutTheCounter) {
  const std::string tea = add_product({.name = "Tea", .stock = 5});
  {
    orm::Session s = db();
    // SQLite keeps a trigger that sits on another table when a table it writes to is dropped, and
    // a later write would then fail in it. The triggers therefore go before the table, so that the
    // product can still be edited below.
    for (const auto& row : s.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                     "'catalogue_version%'"))
      s.execute("DROP TRIGGER " + row.at(0).as_text());
    s.execute("DROP TABLE catalogue_version");
    s.commit();
  }
  auto first = client().get("/pos/products");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.headers.get("ETag", "");
  web::RequestOptions o;
  o.headers.set("If-None-Match", tag);
  // Nothing was written between the two requests, so a tag made from the content must come out the
  // same.
  EXPECT_EQ(client().get("/pos/products", o).status, 304);
  {
    orm::Session s = db();
    s.get<models::Product>(orm::Value(tea))->name = "Green tea";
    s.commit();
  }
  // The request still holds the tag from before the rename. A full answer shows that the tag
  // follows the content even with no counter to move.
  EXPECT_EQ(client().get("/pos/products", o).status, 200);
}

}  // namespace
}  // namespace kov::pos_testing
