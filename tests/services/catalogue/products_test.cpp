// Product creation, editing, activation, deletion and the product list, called without a server.
#include "services/catalogue/products.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/csv/csv.h"
#include "services/catalogue/catalogue_test.h"
#include "services/catalogue/csv_files.h"

namespace kov::testing {
namespace {

namespace catalogue = services::catalogue;
using catalogue::ProductForm;
using models::Category;
using models::MissingStock;
using models::Product;
using models::StockMovement;
using services::RefusalKind;

// Oldest first, so back() is the latest movement. Nothing filters on the deleted flag, which lets
// the hiding test read movements after they were hidden.
std::vector<std::shared_ptr<StockMovement>> movements(orm::Session& s, const std::string& product) {
  return s.query<StockMovement>().where("product_uuid = :p", {{"p", product}}).order_by("created_at").all();
}

// The store is set after the flush, so the given one is what the commit leaves in the row,
// whatever the insert put there. The commit also makes the category visible to the other sessions
// the tests open.
std::string add_category(orm::Session& s, const std::string& name, const std::string& store = kStore) {
  auto c = std::make_shared<Category>();
  c->name = name;
  s.add(c);
  s.flush();
  c->store_uuid = store;
  s.commit();
  return c->uuid;
}

// A form with the fields every product needs.
ProductForm priced(const std::string& name, const std::string& sku, const std::string& cost,
                   const std::string& price) {
  // Both stock fields stay unset, because they serve different calls: create_product reads the
  // opening stock, while edit_product reads a change to the present stock.
  ProductForm f;
  f.name = name;
  f.sku = sku;
  f.cost_price = cost;
  f.selling_price = price;
  return f;
}

class Products : public CatalogueTest {};

// One good creation comes first, and a table of refusals follows. The counts at the end then prove
// that the refusals added neither a product nor a movement.
TEST_F(Products, CreationStoresProductMovementAndReconciledStockTogether) {
  ProductForm form = priced("Rice", "RICE-1", "10", "15");
  // Empty text stands for a box left blank: the minimum stock level falls back to 2, and the
  // barcode is stored as no value.
  form.min_stock_level = "";
  form.barcode = "";
  form.stock = "12";
  auto s = open_session();
  // Taken before the call, so the time the service stamps cannot be earlier. With the offset of
  // three hours the restock date must be at least this time plus three hours; a date stamped
  // without the offset would fall short.
  const auto before = models::utcnow();
  auto made = catalogue::create_product(*s, actor(), form, std::chrono::hours(3));
  ASSERT_TRUE(made.ok()) << made.refusal().message;
  {
    // Reads through a second session, so the checks see what was committed and not the objects the
    // creation still holds.
    auto r = open_session();
    auto p = r->get<Product>(orm::Value(made.value()->uuid));
    EXPECT_DOUBLE_EQ(p->stock, 12.0);
    EXPECT_EQ(p->min_stock_level, 2);
    EXPECT_FALSE(p->barcode.has_value()) << "an empty barcode is no barcode";
    EXPECT_EQ(p->store_uuid, kStore);
    ASSERT_TRUE(p->last_restock_date.has_value());
    EXPECT_GE(*p->last_restock_date, before + std::chrono::hours(3)) << "on the shop's clock";
    // The opening stock is written twice, as the product's stock and as one movement. Both must
    // say 12, and so must the running stock noted on the movement.
    auto m = movements(*r, p->uuid);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]->movement_type, "initial");
    EXPECT_DOUBLE_EQ(m[0]->quantity.value_or(0), 12.0);
    // The fallback of -1 makes a missing value fail the comparison.
    EXPECT_DOUBLE_EQ(m[0]->current_stock.value_or(-1), 12.0);
    EXPECT_EQ(m[0]->reference_type, "product_creation");
    EXPECT_EQ(m[0]->created_by, kActorUser);
  }
  const std::string foreign = add_category(session(), "Elsewhere", kOtherStore);

  // The change is applied to a form that is otherwise valid, so a refusal can be traced to the one
  // field it touches.
  struct Case {
    const char* name;
    std::function<void(ProductForm&)> change;
    const char* message;
  };
  // Blank text of spaces or tabs counts as missing for the name and for a price. "nan" is refused
  // with the same message as "abc", although many number parsers accept it. The negative stock is
  // the one refusal whose sentence comes without the "Error adding product" prefix. A category of
  // another store gets the same answer as one that does not exist.
  const std::vector<Case> refusals = {
      {"no name", [](ProductForm& f) { f.name.reset(); }, "Error adding product: Product name is required"},
      {"empty name", [](ProductForm& f) { f.name = ""; }, "Error adding product: Product name is required"},
      {"name of spaces", [](ProductForm& f) { f.name = " \t "; },
       "Error adding product: Product name is required"},
      {"duplicate sku", [](ProductForm& f) { f.sku = "RICE-1"; },
       "Error adding product: Another product already uses this SKU. Choose a different SKU."},
      {"no opening stock", [](ProductForm& f) { f.stock.reset(); },
       "Error adding product: Opening stock is required."},
      {"fractional stock", [](ProductForm& f) { f.stock = "2.5"; },
       "Error adding product: Opening stock must be a whole number."},
      {"negative stock", [](ProductForm& f) { f.stock = "-5"; }, "Opening stock cannot be negative."},
      {"price not a number", [](ProductForm& f) { f.cost_price = "abc"; },
       "Error adding product: Cost price must be a number, such as 12.50."},
      {"price empty", [](ProductForm& f) { f.selling_price = " "; },
       "Error adding product: Selling price is required."},
      {"price not finite", [](ProductForm& f) { f.cost_price = "nan"; },
       "Error adding product: Cost price must be a number, such as 12.50."},
      {"negative cost price", [](ProductForm& f) { f.cost_price = "-1"; },
       "Error adding product: Cost price cannot be negative"},
      {"negative selling price", [](ProductForm& f) { f.selling_price = "-0.5"; },
       "Error adding product: Selling price cannot be negative"},
      {"unknown category", [](ProductForm& f) { f.category_uuid = "nope"; },
       "Error adding product: The chosen category no longer exists."},
      {"category of another store", [&foreign](ProductForm& f) { f.category_uuid = foreign; },
       "Error adding product: The chosen category no longer exists."},
      {"bad date", [](ProductForm& f) { f.expiry_date = "05/01/2024"; },
       "Error adding product: Expiry date must be a date written as YYYY-MM-DD."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // No product holds this SKU, and a refused creation must not take it, so the cases can share
    // it. Just the duplicate case swaps in the SKU already used above.
    ProductForm f = priced("X", "R-NEW", "1", "2");
    f.stock = "3";
    c.change(f);
    auto w = open_session();
    auto refused = catalogue::create_product(*w, actor(), f, std::chrono::seconds(0));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().message, c.message);
  }
  auto r = open_session();
  // The one product and its one movement are those of the successful creation at the top.
  EXPECT_EQ(count<Product>(*r), 1);
  EXPECT_EQ(count<StockMovement>(*r), 1) << "no stray opening movement of a refused product";
}

// The edits build on one another: the stock goes from 5 to 15, then to 12 and 10, and the refused
// edits must leave it at 10.
TEST_F(Products, EditsKeepUnreadableFieldsAverageCostsAndRecordDeductions) {
  const std::string cat = add_category(session(), "Grains");
  // The stored date and category are what the first edit, which sends an unreadable date and an
  // unknown category, must leave in place.
  ProductForm created;
  created.category_uuid = cat;
  created.expiry_date = "2027-03-01";
  const std::string uuid = make_product("RICE", "5", created);

  // Opens a session for one edit and closes it on return, so later reads depend on what was
  // committed. Warnings come back through the argument, because they can accompany a save that
  // succeeds as well as one that is refused.
  const auto edit = [&](ProductForm form, std::vector<std::string>& warnings) {
    auto s = open_session();
    return catalogue::edit_product(*s, actor(), uuid, form, std::chrono::seconds(0), warnings);
  };
  // The valid fields are saved although the date and the category are not usable: those two lead
  // to warnings instead of a refusal.
  ProductForm form = priced("Rice", "RICE", "12", "20");
  form.min_stock_level = "3";
  form.active = true;
  form.stock_change = "10";
  form.expiry_date = "31/12/2027";
  form.category_uuid = "missing-cat";
  std::vector<std::string> warnings;
  auto saved = edit(form, warnings);
  ASSERT_TRUE(saved.ok()) << saved.refusal().message;
  EXPECT_EQ(saved->message, "Product updated successfully.");
  // The order is part of the check: the date's warning comes before the category's.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Invalid expiry date format. Please use YYYY-MM-DD format.",
                                                "Selected category not found."}));
  {
    auto s = open_session();
    auto p = s->get<Product>(orm::Value(uuid));
    EXPECT_EQ(orm::format_date(*p->expiry_date), "2027-03-01") << "an unreadable date keeps the stored one";
    EXPECT_EQ(p->category_uuid, cat) << "an unknown category keeps the stored one";
    // Five units at 10 and ten more at 12 make (50 + 120) / 15 = 170 / 15, about 11.33 a unit. The
    // price of 12 on the form is the cost of the added units and does not replace the stored one.
    EXPECT_NEAR(*p->cost_price, 170.0 / 15.0, 1e-9) << "the added units' cost is averaged in";
    EXPECT_DOUBLE_EQ(p->stock, 15.0);
    EXPECT_EQ(movements(*s, uuid).back()->notes, "Stock updated by boss")
        << "no reason given: the actor's name";
  }

  // The figures are running totals, so the cases must stay in this order.
  struct Case {
    const char* name;
    std::string change, deduction_type;
    double stock_after, missing_after;
    std::string message;
  };
  // From 15 units, the first case takes 3 and leaves 12, with 3 recorded as missing. The
  // correction takes 2 more and leaves 10, while the missing quantity stays at 3.
  const std::vector<Case> deductions = {
      {"a deduction is missing stock", "-3", "", 12, 3,
       "Product updated. 3 Piece recorded as missing inventory."},
      {"a correction is not", "-2", "correction", 10, 3, "Product updated successfully."},
  };
  for (const auto& c : deductions) {
    SCOPED_TRACE(c.name);
    ProductForm f = priced("Rice", "RICE", "12", "20");
    f.stock_change = c.change;
    // An empty type in the table leaves the field unset, which is how a deduction without a stated
    // kind reaches the service.
    if (!c.deduction_type.empty()) f.stock_deduction_type = c.deduction_type;
    std::vector<std::string> none;
    auto done = edit(f, none);
    ASSERT_TRUE(done.ok()) << done.refusal().message;
    EXPECT_EQ(done->message, c.message);
    auto s = open_session();
    auto p = s->get<Product>(orm::Value(uuid));
    EXPECT_DOUBLE_EQ(p->stock, c.stock_after);
    EXPECT_DOUBLE_EQ(p->missing_quantity, c.missing_after);
    // The fallback of true makes a flag without a value fail the check.
    EXPECT_FALSE(p->active.value_or(true)) << "a form without the box deactivates";
    // Summing the movements again must give the stored stock, so an edit may not change one
    // without the other.
    EXPECT_DOUBLE_EQ(p->calculate_stock_from_movements(*s), p->stock);
  }

  // A refused save changes nothing, and still says which fields it would have kept.
  ProductForm bad = priced("  ", "RICE", "1", "2");
  // Had the refused save been applied, the stock would be 14, which the check for 10 below would
  // show.
  bad.stock_change = "4";
  bad.expiry_date = "soon";
  // Drops the earlier warnings, so the size below counts those of the refused edit alone.
  warnings.clear();
  auto refused = edit(bad, warnings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().message, "Invalid input: Product name is required");
  EXPECT_EQ(warnings.size(), 1u);
  // The name is repaired so that the negative cost is what refuses this edit.
  bad.name = "Rice";
  bad.cost_price = "-1";
  EXPECT_EQ(edit(bad, warnings).refusal().message, "Invalid input: Cost price cannot be negative");
  auto s = open_session();
  auto p = s->get<Product>(orm::Value(uuid));
  EXPECT_DOUBLE_EQ(p->stock, 10.0);
  EXPECT_EQ(p->name, "Rice");
  // The four are the opening 5, the added 10 and the two deductions; the refused edits left none.
  EXPECT_EQ(count<StockMovement>(*s), 4);

  auto elsewhere = add_product("ELSE");
  elsewhere->store_uuid = kOtherStore;
  session().commit();
  auto w = open_session();
  // The form still carries the negative cost, yet the answer is not_found: the product is looked
  // up in the actor's store before the fields are judged.
  EXPECT_EQ(catalogue::edit_product(*w, actor(), elsewhere->uuid, bad, std::chrono::seconds(0), warnings)
                .refusal()
                .kind,
            RefusalKind::not_found);
}

TEST_F(Products, ActivationAndBothDeletesWork) {
  const std::string uuid = make_product("RICE", "5");
  const catalogue::Store store = actor().store_uuid;
  // The product starts active, so the first toggle gives false and the second true. That leaves it
  // active for the steps that follow.
  for (const bool expected : {false, true}) {
    auto s = open_session();
    auto toggled = catalogue::toggle_product_active(*s, store, uuid);
    ASSERT_TRUE(toggled.ok());
    EXPECT_EQ(toggled.value(), expected) << "each toggle flips the stored flag";
  }
  {
    auto s = open_session();
    auto missing = catalogue::toggle_product_active(*s, store, "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.refusal().message, "Error toggling product status: Product not found.");
    EXPECT_EQ(catalogue::delete_product(*s, store, "nope").refusal().message,
              "Error deleting product: Product not found.");
    EXPECT_EQ(catalogue::hide_product_and_movements(*s, store, "nope").refusal().kind,
              RefusalKind::not_found);
  }
  {
    // A movement written by an older release with no value in `deleted`: live, so hidden as well.
    auto s = open_session();
    // In SQL a comparison with NULL is not true, so a condition such as "deleted = false" would
    // pass over this movement. The sync time is filled in so that the check below can see it being
    // cleared.
    s->execute(
        "UPDATE stock_movement SET deleted = NULL, last_synced = '2026-01-01 00:00:00' WHERE product_uuid = "
        ":p",
        {{"p", uuid}});
    s->commit();
    ASSERT_TRUE(catalogue::hide_product_and_movements(*s, store, uuid).ok());
  }
  auto s = open_session();
  EXPECT_TRUE(s->get<Product>(orm::Value(uuid))->deleted.value_or(false));
  // The row is still there after hiding, marked as deleted and with its sync time removed.
  const auto hidden = movements(*s, uuid);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0]->deleted.value_or(false));
  EXPECT_FALSE(hidden[0]->last_synced.has_value()) << "to be sent again";

  // A second product, since RICE is already hidden and the plain deletion needs a live one.
  const std::string soap = make_product("SOAP");
  auto d = open_session();
  ASSERT_TRUE(catalogue::delete_product(*d, store, soap).ok());
  auto r = open_session();
  EXPECT_TRUE(r->get<Product>(orm::Value(soap))->deleted.value_or(false));
  // A deleted product, toggled or deleted again from a list another tab left open, is not found.
  const auto toggled = catalogue::toggle_product_active(*r, store, soap);
  ASSERT_FALSE(toggled.ok());
  EXPECT_EQ(toggled.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(toggled.refusal().message, "Error toggling product status: Product not found.");
  const auto again = catalogue::delete_product(*r, store, soap);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.refusal().message, "Error deleting product: Product not found.");
}

// A write the database refuses answers the page's sentence: neither the database's wording nor the
// statement reaches the person, and nothing is kept.
TEST_F(Products, AFailedChangeAnswersOurSentenceAndKeepsNothing) {
  const std::string uuid = make_product("RICE", "5");
  const catalogue::Store store = actor().store_uuid;
  {
    auto s = open_session();
    // SQLite runs this trigger before an update of a product row and aborts the statement, so the
    // changes below fail inside the database. It is created after the product, and committed so
    // that the sessions opened later meet it.
    s->execute(
        "CREATE TRIGGER refuse_product_change BEFORE UPDATE ON product BEGIN SELECT RAISE(ABORT, "
        "'refused by trigger'); END");
    s->commit();
  }
  // Each entry hands back the refusal of its call, which lets three functions with different
  // results share one loop.
  const struct {
    const char* name;
    std::function<services::Refusal(orm::Session&)> run;
    std::string message;
  } cases[] = {
      {"toggle",
       [&](orm::Session& s) { return catalogue::toggle_product_active(s, store, uuid).refusal(); },
       "Error toggling product status: the change could not be saved. Please try again."},
      {"delete", [&](orm::Session& s) { return catalogue::delete_product(s, store, uuid).refusal(); },
       "Error deleting product: the change could not be saved. Please try again."},
      {"hide",
       [&](orm::Session& s) { return catalogue::hide_product_and_movements(s, store, uuid).refusal(); },
       "Error deleting product: the change could not be saved. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_session();
    const services::Refusal refused = c.run(*s);
    // The kind is failed and not not_found: the product exists, but its change could not be
    // written.
    EXPECT_EQ(refused.kind, RefusalKind::failed);
    EXPECT_EQ(refused.message, c.message);
  }
  auto r = open_session();
  auto p = r->get<Product>(orm::Value(uuid));
  EXPECT_TRUE(p->active.value_or(false));
  EXPECT_FALSE(p->deleted.value_or(false));
  // The trigger guards the product table alone, so a movement could still be marked by the hiding.
  // Finding none marked shows that the movements and the product change together or not at all.
  for (const auto& m : movements(*r, uuid)) EXPECT_FALSE(m->deleted.value_or(false)) << "rolled back with it";
}

// The catalogue holds one product for each way of being left out: SOAP is inactive, OLD is deleted
// and ELSE belongs to another store. RICE is the one that is active and live here.
TEST_F(Products, ListSearchesFiltersAndFiguresTheStoresActiveCatalogue) {
  ProductForm rice_form;
  rice_form.name = "Basmati Rice";
  rice_form.description = "long grain";
  const std::string rice = make_product("RICE", "4", rice_form);
  ProductForm soap_form;
  soap_form.name = "Soap bar";
  const std::string soap = make_product("SOAP", "0", soap_form);
  const std::string old = make_product("OLD", "1");
  {
    auto s = open_session();
    ASSERT_TRUE(catalogue::delete_product(*s, actor().store_uuid, old).ok());
    ASSERT_TRUE(catalogue::toggle_product_active(*s, actor().store_uuid, soap).ok());
    auto elsewhere = add_product("ELSE");
    // The name shares "Basmati" with the rice, so the search in the export at the end would find
    // it if the store were not checked.
    elsewhere->name = "Basmati elsewhere";
    elsewhere->store_uuid = kOtherStore;
    session().commit();
  }
  // Takes the query by value and sets its clock to the present, which "today" and "yesterday" are
  // measured from. The names come back in list order, so the comparisons check the order too.
  const auto names = [this](catalogue::ProductListQuery query) {
    query.now = models::utcnow();
    auto s = open_session();
    std::vector<std::string> out;
    for (const auto& row : catalogue::list_products(*s, actor().store_uuid, query).products)
      out.push_back(row.product->name.value_or(""));
    return out;
  };
  // The change is applied to a default query, so the expected names follow from that one setting.
  struct Case {
    const char* name;
    std::function<void(catalogue::ProductListQuery&)> set;
    std::vector<std::string> expected;
  };
  // With no filter set, the list keeps to active products. Another filter lifts that limit, which
  // is why the inactive Soap bar turns up under "out" and "made today". It also counts as low with
  // 0 in stock, while the rice with 4 does not. The search ignores case and reads the description
  // too: "grain" is found in "long grain".
  const std::vector<Case> cases = {
      {"no filter: active only", [](auto&) {}, {"Basmati Rice"}},
      {"search by name", [](auto& q) { q.filters.search = "RICE"; }, {"Basmati Rice"}},
      {"search by description", [](auto& q) { q.filters.search = "grain"; }, {"Basmati Rice"}},
      {"search without a match", [](auto& q) { q.filters.search = "xyz"; }, {}},
      {"inactive", [](auto& q) { q.filters.active_status = "false"; }, {"Soap bar"}},
      {"any filter shows both flags", [](auto& q) { q.filters.stock_status = "out"; }, {"Soap bar"}},
      {"low stock", [](auto& q) { q.filters.stock_status = "low"; }, {"Soap bar"}},
      {"made today", [](auto& q) { q.time_filter = "today"; }, {"Basmati Rice", "Soap bar"}},
      {"made yesterday", [](auto& q) { q.time_filter = "yesterday"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalogue::ProductListQuery q;
    c.set(q);
    EXPECT_EQ(names(q), c.expected);
  }

  catalogue::ProductListQuery q;
  // Both values are out of range and are brought back into it: page -3 becomes 1 and 2000 rows
  // become 1000. The result returns the corrected query.
  q.page = -3;
  q.per_page = 2000;
  q.now = models::utcnow();
  auto s = open_session();
  const auto page = catalogue::list_products(*s, actor().store_uuid, q);
  EXPECT_EQ(page.query.per_page, 1000);
  EXPECT_EQ(page.query.page, 1);
  // The default limit to active products is written into the returned query, so the caller can see
  // which filter was applied.
  EXPECT_EQ(page.query.filters.active_status, "true");
  EXPECT_EQ(page.total, 1);
  EXPECT_EQ(page.figures.total_products, 1);
  // Four units of rice at a cost of 10 make 40, and at a price of 15 they make 60. The profit is
  // 20, and the margin is taken on sales: 20 / 60, or 33.3 percent.
  EXPECT_DOUBLE_EQ(page.figures.inventory_value, 40.0);
  EXPECT_DOUBLE_EQ(page.figures.estimated_sales_value, 60.0);
  EXPECT_DOUBLE_EQ(page.figures.potential_profit, 20.0);
  EXPECT_NEAR(page.figures.profit_margin, 100.0 / 3, 1e-9);
  EXPECT_EQ(page.pages, 1);
  EXPECT_EQ(page.figures.recent_products_count, 1);

  const auto api = catalogue::active_products(*s, actor().store_uuid);
  // The inactive, the deleted and the other store's product are all left out.
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0]->uuid, rice);

  catalogue::ProductFilters search;
  search.search = "Basmati";
  // The export is parsed back instead of compared as text, so the check does not depend on quoting
  // or line ends.
  const auto exported = csv::parse(catalogue::export_products_csv(*s, actor().store_uuid, search));
  ASSERT_EQ(exported.size(), 2u) << "the header and the store's one match";
  EXPECT_EQ(exported[1][0], "Basmati Rice");
}

}  // namespace
}  // namespace kov::testing
