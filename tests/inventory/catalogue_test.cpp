// The product, category, supplier and bulk-price pages, their access and their write gate.
#include <gtest/gtest.h>

#include "inventory/inventory_fixture.h"
#include "models/stock_sales.h"
#include "sync/pos_lock.h"

namespace kov::inventory_testing {
namespace {

using models::BulkPrice;
using models::Category;
using models::MissingStock;
using models::Product;
using models::StockMovement;

// Rows come back oldest first and nothing filters on the deleted flag, so the hard-delete test can
// use this same helper to look at movements after they were hidden.
std::vector<std::shared_ptr<StockMovement>> movements(orm::Session& s, const std::string& product) {
  return s.query<StockMovement>().where("product_uuid = :p", {{"p", product}}).order_by("created_at").all();
}

// The client starts out with access to these pages, and sign_in later swaps it to a cashier. Order
// therefore matters: every check that expects a page to answer has to come before that switch.
TEST_F(Catalogue, RoutesAnswerManagersOnlyAndEveryPostLowersTheGate) {
  const auto bare = client().get("/inventory");
  // Either permanent redirect status will do. What is fixed is that the bare path leads to the one
  // with the trailing slash.
  EXPECT_TRUE(bare.status == 301 || bare.status == 308) << bare.status;
  EXPECT_NE(bare.location().find("/inventory/"), std::string::npos);
  for (const char* page : {"/inventory/", "/inventory/add", "/inventory/categories", "/inventory/suppliers",
                           "/inventory/upload_products", "/inventory/download_template", "/inventory/export",
                           "/inventory/api/products"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(client().get(page).status, 200);
  }
  // Only the bare section root is redirected; a slash too many on an inner route is simply not
  // found.
  EXPECT_EQ(client().get("/inventory/add/").status, 404);
  EXPECT_EQ(client().post("/inventory/export").status, 405);
  // An empty name drives the post down its refusal path, so the zero writers on the next line show
  // that the gate comes down even when nothing was saved.
  EXPECT_EQ(post("/inventory/categories", {{"name", ""}}).status, 302);
  EXPECT_EQ(sync::active_pos_writers(), 0);

  add_user("till1", "cashier");
  sign_in("till1");
  auto refused = post("/inventory/add", {{"name", "x"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location(), "/pos/");
  EXPECT_EQ(sync::active_pos_writers(), 0) << "a refused post lowers the gate it raised";
  EXPECT_EQ(client().get("/inventory/").status, 302);
  // Counting rows shows that the cashier's post was turned away before anything was stored, which
  // the redirect alone would not prove.
  orm::Session s = db();
  EXPECT_EQ(s.query<Product>().count(), 0);
}

TEST_F(Catalogue, CreationStoresProductMovementAndReconciledStockTogether) {
  // The two empty strings stand for boxes left blank on the form. A blank minimum level falls back
  // to 2 and a blank barcode is stored as no value, which is what lets a second product leave its
  // barcode blank too.
  const std::string uuid = add_product("RICE-1", "12", {{"min_stock_level", ""}, {"barcode", ""}});
  ASSERT_FALSE(uuid.empty());
  {
    orm::Session s = db();
    auto p = s.get<Product>(orm::Value(uuid));
    EXPECT_DOUBLE_EQ(p->stock, 12.0);
    EXPECT_EQ(p->min_stock_level, 2);
    EXPECT_FALSE(p->barcode.has_value()) << "an empty barcode is no barcode";
    EXPECT_EQ(p->store_uuid, "store-1");
    ASSERT_TRUE(p->last_restock_date.has_value());
    // Opening stock of 12 is recorded as one movement from 0 to 12. The fallbacks of -1 make a
    // null previous or current stock fail, since a null read as 0 would pass for a real previous
    // stock of 0.
    auto m = movements(s, uuid);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]->movement_type, "initial");
    EXPECT_DOUBLE_EQ(m[0]->quantity.value_or(0), 12.0);
    EXPECT_DOUBLE_EQ(m[0]->previous_stock.value_or(-1), 0.0);
    EXPECT_DOUBLE_EQ(m[0]->current_stock.value_or(-1), 12.0);
    EXPECT_EQ(m[0]->reference_type, "product_creation");
  }
  // A second product with an empty barcode does not clash with the first.
  EXPECT_FALSE(add_product("RICE-2", "0").empty());

  // The form holds just the fields that matter to the case, and flash is the beginning of the
  // expected message, not the whole of it.
  struct Case {
    const char* name;
    web::MultiDict form;
    const char* flash;
  };
  const std::vector<Case> refusals = {
      {"duplicate sku", {{"sku", "RICE-1"}, {"stock", "3"}}, "Error adding product: "},
      {"fractional stock", {{"sku", "R3"}, {"stock", "2.5"}}, "Error adding product: "},
      {"negative stock", {{"sku", "R4"}, {"stock", "-5"}}, "Opening stock cannot be negative."},
      {"price not a number", {{"sku", "R5"}, {"cost_price", "abc"}}, "Error adding product: "},
      {"price not finite", {{"sku", "R6"}, {"cost_price", "nan"}}, "Error adding product: "},
      {"negative selling price",
       {{"sku", "R9"}, {"selling_price", "-2"}},
       "Error adding product: Selling price cannot be negative"},
      {"unknown category", {{"sku", "R7"}, {"category_uuid", "nope"}}, "Error adding product: "},
      {"bad date", {{"sku", "R8"}, {"expiry_date", "05/01/2024"}}, "Error adding product: "},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    web::MultiDict form = c.form;
    // Defaults are added only for keys the case did not set, so its bad value survives. The
    // fractional case keeps stock 2.5 and gains name X, cost 1 and selling price 2, leaving one
    // reason for refusal.
    for (const auto& [k, v] : std::initializer_list<std::pair<std::string, std::string>>{
             {"name", "X"}, {"cost_price", "1"}, {"selling_price", "2"}, {"stock", "0"}})
      if (!form.contains(k)) form.add(k, v);
    auto r = post("/inventory/add", form);
    EXPECT_EQ(r.status, 200) << "the form again";
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test that leaves the tail of the message open.
    EXPECT_EQ(last_flash(r).rfind(c.flash, 0), 0u) << last_flash(r);
  }
  orm::Session s = db();
  // The two products are RICE-1 and RICE-2. The single movement belongs to RICE-1, because an
  // opening stock of 0 writes no movement.
  EXPECT_EQ(s.query<Product>().count(), 2);
  EXPECT_EQ(s.query<StockMovement>().count(), 1) << "no stray opening movement of a refused product";
}

TEST_F(Catalogue, ListSearchesFiltersAndFiguresTheActiveCatalogue) {
  // Three products cover the three states the list has to tell apart: RICE stays active, SOAP is
  // switched off and OLD is deleted. The default cost of 10 and selling price of 15 feed the
  // totals checked further down.
  const std::string rice =
      add_product("RICE", "4", {{"name", "Basmati Rice"}, {"description", "long grain"}});
  const std::string soap = add_product("SOAP", "0", {{"name", "Soap bar"}});
  const std::string old = add_product("OLD", "1", {{"name", "Old stock"}});
  post("/inventory/delete/" + old);
  post("/inventory/toggle_active/" + soap);

  // Names are read from the template's data, not from the HTML, so changes to the markup do not
  // disturb these checks. The result keeps page order, and the comparisons below depend on it.
  const auto names = [this](const std::string& query) {
    auto r = client().get("/inventory/" + query);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    for (const auto& p : r.last_template().context["products"]) out.push_back(p["name"]);
    return out;
  };
  EXPECT_EQ(names(""), std::vector<std::string>{"Basmati Rice"}) << "inactive and deleted are hidden";
  // The search ignores letter case and also looks in the description: \"grain\" appears only in
  // \"long grain\", not in the product's name.
  EXPECT_EQ(names("?search=RICE"), std::vector<std::string>{"Basmati Rice"});
  EXPECT_EQ(names("?search=grain"), std::vector<std::string>{"Basmati Rice"});
  EXPECT_EQ(names("?active_status=false"), std::vector<std::string>{"Soap bar"});
  // Soap is inactive, yet it is found here because the default restriction to active products
  // applies only while no filter is given. Rice, with 4 in stock, does not count as out.
  EXPECT_EQ(names("?stock_status=out"), std::vector<std::string>{"Soap bar"})
      << "any filter shows both flags";
  EXPECT_TRUE(names("?search=%20Rice").size() == 1);
  EXPECT_TRUE(names("?search=xyz").empty());

  // Out-of-range paging is clamped, not refused: 2000 per page becomes 1000 and page -3 becomes
  // page 1. Paging values do not count as a filter, so active_status still reports its default of
  // true.
  auto page = client().get("/inventory/?per_page=2000&page=-3");
  const Json& ctx = page.last_template().context;
  EXPECT_EQ(ctx["per_page"], 1000);
  EXPECT_EQ(ctx["pagination"]["page"], 1);
  EXPECT_EQ(ctx["active_status"], "true");
  EXPECT_EQ(ctx["total_products"], 1);
  // Only the active rice counts: 4 units at cost 10 make 40, and 4 times the margin of 15 - 10
  // makes 20. Counting the deleted product, with 1 unit in stock, would give 50 and 25.
  EXPECT_DOUBLE_EQ(ctx["inventory_value"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(ctx["potential_profit"].get<double>(), 20.0);

  const Json api = client().get("/inventory/api/products").json();
  ASSERT_EQ(api["products"].size(), 1u) << api.dump();
  EXPECT_EQ(api["products"][0]["uuid"], rice);
  EXPECT_DOUBLE_EQ(api["products"][0]["stock"].get<double>(), 4.0);
}

// A refused save answers the form again with every field as typed, and says why in a sentence of its
// own: never the statement the database refused.
TEST_F(Catalogue, RefusedProductFormsSayWhyAndKeepWhatWasTyped) {
  // TAKEN owns the SKU and barcode that the duplicate cases run into, while MINE is the product
  // being edited. Both must exist before the loop.
  add_product("TAKEN", "0", {{"barcode", "BC-TAKEN"}});
  const std::string mine = add_product("MINE", "3", {{"barcode", "BC-MINE"}});
  // Each value is acceptable on its own and differs from what MINE has stored, so a field refilled
  // from the database instead of from the request would be noticed.
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"name", "Brown Rice"},   {"sku", "NEW-1"},          {"barcode", "BC-NEW"},
      {"description", "two kilos"}, {"cost_price", "12.5"}, {"selling_price", "19"},
      {"min_stock_level", "4"}, {"max_stock_level", "40"}, {"location", "Aisle 3"},
      {"image_url", "rice.png"}};
  // A textarea carries its text between the tags and an input carries it in the value attribute,
  // hence the two patterns. The match is literal, so it depends on the attribute order in the
  // template, and the values used contain no characters that HTML would escape.
  const auto shows = [](const std::string& body, const std::string& field, const std::string& value) {
    const std::string expected = field == "description"
                                     ? "name=\"description\" rows=\"2\">" + value + "</textarea>"
                                     : "name=\"" + field + "\" value=\"" + value + "\"";
    return body.find(expected) != std::string::npos;
  };
  // One field of the typed form is replaced by value. Adding and editing need separate messages:
  // adding uses one prefix for every refusal here, whereas editing says \"Invalid input\" for a
  // bad value and \"Error updating product\" for a duplicate.
  struct Case {
    const char* name;
    const char* field;
    const char* value;
    const char* on_add;
    const char* on_edit;
  };
  const std::vector<Case> cases = {
      {"empty name", "name", "", "Error adding product: Product name is required",
       "Invalid input: Product name is required"},
      {"name of spaces", "name", "   ", "Error adding product: Product name is required",
       "Invalid input: Product name is required"},
      {"duplicate sku", "sku", "TAKEN",
       "Error adding product: Another product already uses this SKU. Choose a different SKU.",
       "Error updating product: Another product already uses this SKU. Choose a different SKU."},
      {"duplicate barcode", "barcode", "BC-TAKEN",
       "Error adding product: Another product already uses this barcode. Check the barcode or leave it empty.",
       "Error updating product: Another product already uses this barcode. Check the barcode or leave it empty."},
      {"price not a number", "cost_price", "12,5", "Error adding product: Cost price must be a number, such as 12.50.",
       "Invalid input: Cost price must be a number, such as 12.50."},
      {"level not whole", "min_stock_level", "2.5", "Error adding product: Min level must be a whole number.",
       "Invalid input: Min level must be a whole number."},
  };
  for (const auto& c : cases) {
    for (const bool editing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (editing ? " on edit" : " on add"));
      web::MultiDict form;
      // The key is a std::string, so this compares text and not pointers. Exactly one field takes
      // the bad value and the other nine stay as typed.
      for (const auto& [k, v] : typed) form.add(k, k == c.field ? c.value : v);
      // The two forms treat stock differently: a new product states its opening stock, while an
      // edit states a change and a reason for it.
      if (editing) {
        form.add("stock_change", "2");
        form.add("adjustment_reason", "recount");
      } else {
        form.add("stock", "7");
      }
      auto r = post(editing ? "/inventory/edit/" + mine : "/inventory/add", form);
      ASSERT_EQ(r.status, 200) << "the form again";
      EXPECT_EQ(last_flash(r), editing ? c.on_edit : c.on_add);
      // Walking the posted form, not the typed list, also covers the bad value itself and the
      // stock fields: 11 fields when adding and 12 when editing.
      for (const auto& [k, v] : form.items()) EXPECT_TRUE(shows(r.body, k, v)) << k << " not kept as typed";
    }
  }
  orm::Session s = db();
  EXPECT_EQ(s.query<Product>().count(), 2) << "no refused product stored";
  auto p = s.get<Product>(orm::Value(mine));
  EXPECT_EQ(p->name, "Item MINE") << "a refused edit changes nothing";
  // The refused edits each asked for a change of 2, so a stock above 3 would mean that one was
  // applied before the form was rejected.
  EXPECT_DOUBLE_EQ(p->stock, 3.0);
}

TEST_F(Catalogue, EditsKeepUnreadableFieldsAverageCostsAndRecordDeductions) {
  orm::Session setup = db();
  auto cat = std::make_shared<Category>();
  cat->name = "Grains";
  setup.add(cat);
  setup.commit();
  // Starting point for the cost average below: 5 units at a cost of 10, with a category and an
  // expiry date that the next edit tries to replace with unusable values.
  const std::string uuid = add_product(
      "RICE", "5", {{"category_uuid", cat->uuid}, {"expiry_date", "2027-03-01"}, {"cost_price", "10"}});
  // The date is in the wrong order and the category does not exist, but the rest is good. Such
  // fields are skipped with a warning and the save goes ahead, unlike a bad price or an empty
  // name, which stops it.
  web::MultiDict form = {{"name", "Rice"},
                         {"sku", "RICE"},
                         {"cost_price", "12"},
                         {"selling_price", "20"},
                         {"min_stock_level", "3"},
                         {"active", "on"},
                         {"stock_change", "10"},
                         {"expiry_date", "31/12/2027"},
                         {"category_uuid", "missing-cat"}};
  auto r = post("/inventory/edit/" + uuid, form);
  ASSERT_EQ(r.status, 302);
  Json f = flashes(r);
  // Each flash is a pair of category and text, so index 1 is the text. The warnings come first, in
  // the order date then category, and the success message comes last.
  ASSERT_EQ(f.size(), 3u) << f.dump();
  EXPECT_EQ(f[0][1], "Invalid expiry date format. Please use YYYY-MM-DD format.");
  EXPECT_EQ(f[1][1], "Selected category not found.");
  EXPECT_EQ(f[2][1], "Product updated successfully.");
  {
    orm::Session s = db();
    auto p = s.get<Product>(orm::Value(uuid));
    EXPECT_EQ(orm::format_date(*p->expiry_date), "2027-03-01") << "an unreadable date keeps the stored one";
    EXPECT_EQ(p->category_uuid, cat->uuid) << "an unknown category keeps the stored one";
    // Added stock is averaged into the cost by quantity: 5 units at 10 and 10 units at 12 make 170
    // over 15 units, about 11.33. The typed 12 is the price of the new units, not the cost that
    // gets stored.
    EXPECT_NEAR(*p->cost_price, 170.0 / 15.0, 1e-9);
    EXPECT_DOUBLE_EQ(p->stock, 15.0);
  }
  // The whole form is replaced, not amended, so the active box is now absent, as a browser leaves
  // out an unticked box.
  form = {{"name", "Rice"},
          {"sku", "RICE"},
          {"cost_price", "12"},
          {"selling_price", "20"},
          {"stock_change", "-3"}};
  r = post("/inventory/edit/" + uuid, form);
  EXPECT_EQ(last_flash(r), "Product updated. 3 Piece recorded as missing inventory.");
  {
    orm::Session s = db();
    auto p = s.get<Product>(orm::Value(uuid));
    // A negative change lowers the stock from 15 to 12 and is also booked as missing: 3 on the
    // product and one MissingStock row. The movements must still add up to the stock, here 5 + 10
    // - 3 = 12.
    EXPECT_DOUBLE_EQ(p->stock, 12.0);
    EXPECT_DOUBLE_EQ(p->missing_quantity, 3.0);
    EXPECT_FALSE(p->active.value_or(true)) << "a form without the box deactivates";
    EXPECT_EQ(s.query<MissingStock>().count(), 1);
    EXPECT_DOUBLE_EQ(p->calculate_stock_from_movements(s), p->stock);
  }
  // A refused save changes nothing.
  form = {
      {"name", "  "}, {"sku", "RICE"}, {"cost_price", "1"}, {"selling_price", "2"}, {"stock_change", "4"}};
  // The name is only spaces, which counts as empty. Had the change of 4 been applied before that
  // check, the stock would read 16 instead of 12.
  r = post("/inventory/edit/" + uuid, form);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(last_flash(r), "Invalid input: Product name is required");
  orm::Session s = db();
  EXPECT_DOUBLE_EQ(s.get<Product>(orm::Value(uuid))->stock, 12.0);
  EXPECT_EQ(client().get("/inventory/edit/nope").status, 404);
}

TEST_F(Catalogue, CategoriesRefuseCyclesDuplicatesAndDeletesInUse) {
  // The page does not hand back the new uuid, so it is looked up by name. That works because
  // category names are unique.
  const auto make = [this](const std::string& name, const std::string& parent = "") {
    post("/inventory/categories", {{"name", name}, {"parent_uuid", parent}});
    orm::Session s = db();
    return s.query<Category>().where("name = :n", {{"n", name}}).one()->uuid;
  };
  // Declarators are initialised from left to right, so each uuid is ready for the next call. The
  // result is the chain Food, Grains, Rice, which is deep enough to test an indirect cycle.
  const std::string food = make("Food"), grains = make("Grains", food), rice = make("Rice", grains);
  struct Case {
    std::string uuid, parent, name, flash;
  };
  // A filled category_uuid makes the post an edit. Placing Food under Rice would close a loop
  // through Grains, so the check has to follow the chain of parents and not just compare the two
  // uuids.
  const std::vector<Case> cases = {
      {food, food, "Food", "Error: A category cannot be its own parent."},
      {food, rice, "Food", "Error: A category cannot be placed under one of its own sub-categories."},
      {food, "", "Grains", "Error: A category with the name \"Grains\" already exists."},
      {"nope", "", "New", "An error occurred: Category not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flash);
    auto r = post("/inventory/categories",
                  {{"category_uuid", c.uuid}, {"name", c.name}, {"parent_uuid", c.parent}});
    EXPECT_EQ(last_flash(r), c.flash);
  }
  orm::Session s = db();
  // After the refused edits Food is still at the top level, so neither cyclic parent was written.
  EXPECT_FALSE(s.get<Category>(orm::Value(food))->parent_uuid.has_value());

  // Only direct children are counted: Food reports 1 although Rice also sits below it, by way of
  // Grains.
  EXPECT_EQ(last_flash(post("/inventory/categories/delete/" + food)),
            "Cannot delete category \"Food\" because it has 1 sub-categories. Please reassign the "
            "sub-categories first.");
  const std::string p = add_product("P1", "0", {{"category_uuid", rice}});
  EXPECT_EQ(last_flash(post("/inventory/categories/delete/" + rice)),
            "Cannot delete category \"Rice\" because it is linked to 1 products. Please reassign the "
            "products first.");
  // Membership is exact. The product is in Rice, so removing it from Grains is refused even though
  // Grains is the parent of Rice.
  auto other = post("/inventory/api/category_products",
                    {{"category_uuid", grains}, {"product_uuid", p}, {"action", "remove"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json()["message"], "Product is not in this category.");
  auto removed = post("/inventory/api/category_products",
                      {{"category_uuid", rice}, {"product_uuid", p}, {"action", "remove"}});
  EXPECT_EQ(removed.json()["message"], "Product \"Item P1\" removed from category \"Rice\".");
  // The same delete that was refused above succeeds once the product is out, so the link was the
  // only obstacle.
  EXPECT_EQ(last_flash(post("/inventory/categories/delete/" + rice)), "Category \"Rice\" has been deleted.");
  const Json listed = client().get("/inventory/api/category_products/" + grains).json();
  EXPECT_EQ(listed["category_name"], "Grains");
  // The listing offers P1, which belongs to no category by now.
  EXPECT_EQ(listed["products_not_in_category"].size(), 1u);
}

TEST_F(Catalogue, SuppliersAreManagedAndGuarded) {
  post("/inventory/suppliers", {{"name", "Acme"}, {"phone", "555"}});
  EXPECT_EQ(last_flash(post("/inventory/suppliers", {{"name", "Acme"}})),
            "Error: A supplier with the name \"Acme\" already exists.");
  orm::Session s = db();
  // Reading a single row relies on the refused duplicate not having been stored.
  const std::string acme = s.query<models::Supplier>().one()->uuid;
  const std::string p = add_product("P1", "0");
  auto added = post("/inventory/api/supplier_products",
                    {{"supplier_uuid", acme}, {"product_uuid", p}, {"action", "add"}});
  EXPECT_EQ(added.json()["message"], "Product \"Item P1\" assigned to supplier \"Acme\".");
  EXPECT_EQ(last_flash(post("/inventory/suppliers/delete/" + acme)),
            "Cannot delete supplier \"Acme\" because it is linked to 1 products. Please reassign the "
            "products first.");
  // P1 is already assigned and P2 is not, so each of the two lists must hold exactly one product.
  add_product("P2", "0");
  const Json listed = client().get("/inventory/api/supplier_products/" + acme).json();
  EXPECT_EQ(listed["products_from_supplier"].size(), 1u);
  ASSERT_EQ(listed["products_not_assigned_to_supplier"].size(), 1u);
  EXPECT_EQ(listed["products_not_assigned_to_supplier"][0]["name"], "Item P2");
}

TEST_F(Catalogue, BulkPricesBelongToTheirProductAndDeleteSoftly) {
  const std::string rice = add_product("RICE", "0"), soap = add_product("SOAP", "0");
  auto r = post(
      "/inventory/products/" + rice + "/bulk-prices",
      {{"unit_name", "Sack"}, {"quantity_per_unit", "25"}, {"selling_price", "300"}, {"cost_price", "240"}});
  EXPECT_EQ(last_flash(r), "Bulk price for Sack added successfully");
  std::string bulk;
  {
    orm::Session s = db();
    bulk = s.query<BulkPrice>().one()->uuid;
  }
  // The uuid is real but belongs to rice, while the address names soap. Looking the unit up by
  // uuid alone would let this post rewrite another product's price.
  auto foreign =
      post("/inventory/products/" + soap + "/bulk-prices",
           {{"bulk_price_uuid", bulk}, {"unit_name", "Box"}, {"selling_price", "1"}, {"cost_price", "1"}});
  EXPECT_EQ(foreign.status, 404) << "a bulk price is edited only through its own product";
  EXPECT_EQ(last_flash(post("/inventory/bulk-prices/" + bulk + "/toggle")),
            "Bulk price for Sack deactivated");
  auto page = client().get("/inventory/products/" + rice + "/bulk-prices");
  EXPECT_EQ(page.last_template().context["bulk_prices"].size(), 1u) << "inactive units stay listed";
  EXPECT_EQ(last_flash(post("/inventory/bulk-prices/" + bulk + "/delete")), "Bulk price for Sack deleted");
  {
    orm::Session s = db();
    auto row = s.get<BulkPrice>(orm::Value(bulk));
    ASSERT_TRUE(row) << "the row stays, marked deleted, so the cloud hears of it";
    EXPECT_TRUE(row->deleted.value_or(false));
  }
  // A row marked deleted counts as not found from then on, so deleting twice gives a 404 although
  // the row still exists.
  EXPECT_EQ(post("/inventory/bulk-prices/" + bulk + "/delete").status, 404);
  page = client().get("/inventory/products/" + rice + "/bulk-prices");
  EXPECT_TRUE(page.last_template().context["bulk_prices"].empty());
  // The cost price is absent as well, but only the selling price is reported: it is checked first
  // and the first problem ends the request. Here the refusal redirects, whereas the product form
  // is shown again with status 200.
  auto unreadable =
      post("/inventory/products/" + rice + "/bulk-prices", {{"unit_name", "Bad"}, {"selling_price", "x"}});
  EXPECT_EQ(unreadable.status, 302);
  EXPECT_EQ(last_flash(unreadable), "Selling price must be a number, such as 12.50.");
}

// A unit without a name or a readable price is refused in words on the product's page, adding as
// editing, and nothing is stored; an unreadable quantity per unit is stored as 0.
TEST_F(Catalogue, BulkPriceWithAMissingOrUnreadableFieldIsRefusedInWords) {
  const std::string rice = add_product("RICE", "0");
  const std::string page = "/inventory/products/" + rice + "/bulk-prices";
  // This unit is both the target of the edits and the yardstick: its name and its prices of 300
  // and 240 must survive every refused post below.
  ASSERT_EQ(last_flash(post(page, {{"unit_name", "Sack"},
                                   {"quantity_per_unit", "25"},
                                   {"selling_price", "300"},
                                   {"cost_price", "240"}})),
            "Bulk price for Sack added successfully");
  std::string sack;
  {
    orm::Session s = db();
    sack = s.query<BulkPrice>().one()->uuid;
  }
  struct Case {
    std::string field;
    std::optional<std::string> value;  // none: left out of the form
    std::string message;
  };
  // Absent, empty and blank all count as missing, while text that cannot be used gets the other
  // message. \"nan\" and \"inf\" are refused although C++ number parsing accepts them, and 1e400
  // lies beyond the range of a double, which ends near 1.8e308.
  const std::vector<Case> cases = {
      {"unit_name", std::nullopt, "Unit name is required."},
      {"selling_price", std::nullopt, "Selling price is required."},
      {"selling_price", "", "Selling price is required."},
      {"selling_price", " ", "Selling price is required."},
      {"selling_price", "abc", "Selling price must be a number, such as 12.50."},
      {"selling_price", "nan", "Selling price must be a number, such as 12.50."},
      {"selling_price", "inf", "Selling price must be a number, such as 12.50."},
      {"selling_price", "1e400", "Selling price must be a number, such as 12.50."},
      {"cost_price", std::nullopt, "Cost price is required."},
      {"cost_price", "", "Cost price is required."},
      {"cost_price", "-inf", "Cost price must be a number, such as 12.50."},
  };
  // An empty bulk_price_uuid means a new unit and a filled one means an edit, so every case runs
  // through both paths.
  for (const std::string& edited : {std::string(), sack}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((edited.empty() ? "add, " : "edit, ") + c.field + " " + c.value.value_or("<missing>"));
      // A map lets a case overwrite one field or drop it altogether. The values differ from those
      // of the stored sack, so a write that slipped through would show in the checks on the row.
      std::map<std::string, std::string> fields = {{"bulk_price_uuid", edited},
                                                   {"unit_name", "Box"},
                                                   {"quantity_per_unit", "6"},
                                                   {"selling_price", "80"},
                                                   {"cost_price", "60"}};
      if (c.value) {
        fields[c.field] = *c.value;
      } else {
        fields.erase(c.field);
      }
      web::MultiDict form;
      for (const auto& [k, v] : fields) form.add(k, v);
      auto r = post(page, form);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.location(), page);
      // The whole list is compared, so the request must produce exactly one message, and a second
      // complaint or a success note would fail.
      EXPECT_EQ(flashes(r), Json::array({Json::array({"danger", c.message})}));
      orm::Session s = db();
      const auto units = s.query<BulkPrice>().all();
      // One unit in total rules out a stray insert when adding, and the three values after it rule
      // out a partial update when editing.
      ASSERT_EQ(units.size(), 1u);
      EXPECT_EQ(units[0]->unit_name, std::optional<std::string>("Sack"));
      EXPECT_EQ(units[0]->selling_price, std::optional<double>(300));
      EXPECT_EQ(units[0]->cost_price, std::optional<double>(240));
    }
  }
  for (const std::string quantity : {"abc", "", "0", "nan"}) {
    SCOPED_TRACE("quantity per unit '" + quantity + "'");
    post(page, {{"bulk_price_uuid", sack},
                {"unit_name", "Sack"},
                {"quantity_per_unit", quantity},
                {"selling_price", "300"},
                {"cost_price", "240"}});
    orm::Session s = db();
    // Comparing with an optional holding 0.0 means that a null would fail. With \"abc\" the stored
    // 25 is overwritten by 0, not kept, so quantity is treated more loosely than the prices.
    EXPECT_EQ(s.get<BulkPrice>(orm::Value(sack))->quantity_per_unit, std::optional<double>(0.0));
  }
}

TEST_F(Catalogue, ActivationAndBothDeletesWork) {
  // The opening stock of 5 matters: it creates the one movement that the hard delete has to hide
  // later.
  const std::string uuid = add_product("RICE", "5");
  Json t = post("/inventory/toggle_active/" + uuid).json();
  EXPECT_EQ(t["active"], false);
  EXPECT_EQ(t["message"], "Product deactivated successfully");
  const auto unknown = post("/inventory/toggle_active/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(),
            Json({{"success", false}, {"message", "Error toggling product status: Product not found."}}));
  {
    // A movement written by an older release with no value in `deleted`: live, so hidden as well.
    orm::Session s = db();
    // In SQL, comparing NULL with false does not yield true, so an update limited to rows where
    // deleted equals false would pass this one over.
    s.execute("UPDATE stock_movement SET deleted = NULL WHERE product_uuid = :p", {{"p", uuid}});
    s.commit();
  }
  EXPECT_EQ(last_flash(post("/inventory/hard-delete/" + uuid)),
            "Product and related Stock Movements permanently hidden (soft-deleted).");
  orm::Session s = db();
  // Despite its name, the hard delete removes no rows: the product can still be loaded and merely
  // carries the deleted mark.
  auto p = s.get<Product>(orm::Value(uuid));
  EXPECT_TRUE(p->deleted.value_or(false));
  const auto hidden = movements(s, uuid);
  ASSERT_EQ(hidden.size(), 1u);
  for (const auto& m : hidden) {
    EXPECT_TRUE(m->deleted.value_or(false));
    EXPECT_FALSE(m->last_synced.has_value());
  }
  // The two deletes treat an unknown product differently: the hard one answers 404, while the
  // ordinary one reports the problem in a flash message.
  EXPECT_EQ(post("/inventory/hard-delete/nope").status, 404);
  EXPECT_EQ(last_flash(post("/inventory/delete/nope")), "Error deleting product: Product not found.");
}

TEST_F(Catalogue, ExportWritesTheStoresLiveProducts) {
  // The name contains a comma and quotation marks to exercise CSV quoting, and both levels are 0
  // because the export writes them differently.
  add_product("A1", "5",
              {{"name", "Nuts, salted \"big\""}, {"max_stock_level", "0"}, {"min_stock_level", "0"}});
  const std::string gone = add_product("B1", "0", {{"name", "Gone"}});
  post("/inventory/delete/" + gone);
  auto r = client().get("/inventory/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "text/csv");
  EXPECT_EQ(r.headers.get("Content-Disposition", ""), "attachment; filename=products_export.csv");
  // A field with a comma or quotes is wrapped in quotes and its inner quotes are doubled. Stock is
  // written with three decimals, a minimum level of 0 stays 0, but a maximum level of 0 comes out
  // empty. Lines end in CR LF, and the deleted product leaves no row.
  EXPECT_EQ(
      r.body,
      "Name,SKU,Barcode,Description,Cost Price,Selling Price,Stock,Min Stock Level,Max Stock Level,Category,"
      "Supplier,Location,Active\r\n"
      "\"Nuts, salted \"\"big\"\"\",A1,,,10.0,15.0,5.000,0,,,,,Yes\r\n");
}

}  // namespace
}  // namespace kov::inventory_testing
