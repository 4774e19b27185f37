// Categories, suppliers, the links of products to them, and bulk prices, called without a server.
#include <gtest/gtest.h>

#include "services/catalogue/bulk_prices.h"
#include "services/catalogue/catalogue_test.h"
#include "services/catalogue/categories.h"
#include "services/catalogue/product_links.h"
#include "services/catalogue/suppliers.h"

namespace kov::testing {
namespace {

namespace catalogue = services::catalogue;
using models::BulkPrice;
using models::Category;
using models::Product;
using models::Supplier;
using services::RefusalKind;

// An empty uuid asks save_supplier for a new supplier and a filled one names the supplier to edit.
// A contact left out stays without a value instead of becoming an empty string.
catalogue::SupplierForm supplier(const std::string& uuid, const std::string& name,
                                 const std::optional<std::string>& contact = std::nullopt) {
  catalogue::SupplierForm f;
  f.supplier_uuid = uuid;
  f.name = name;
  f.contact_name = contact;
  return f;
}

class Groups : public CatalogueTest {
 protected:
  catalogue::Store store() const { return actor().store_uuid; }

  // Goes through save_category and then looks the row up by name, because a successful save
  // answers with a sentence and not with the uuid. The lookup has no store in its condition, so a
  // test should give its categories distinct names.
  std::string category(const std::string& name, const std::string& parent = "") {
    auto s = open_session();
    catalogue::CategoryForm f;
    f.name = name;
    f.parent_uuid = parent;
    auto saved = catalogue::save_category(*s, store(), f);
    // A refused save puts its own message into the comparison, so the failure output shows the
    // reason and value() is not called on a refusal.
    EXPECT_EQ(saved.ok() ? saved.value() : saved.refusal().message,
              "Category \"" + name + "\" added successfully.");
    return s->query<Category>().where("name = :n", {{"n", name}}).one()->uuid;
  }
};

// Food, Grains and Rice form a chain three levels deep. The refusals run first and must leave that
// chain intact, because the later move and the deletions count on it.
TEST_F(Groups, CategoriesRefuseCyclesDuplicatesAndDeletesInUse) {
  // Declarators in one declaration are initialised from left to right, so food is ready when
  // Grains takes it as parent, and grains when Rice does.
  const std::string food = category("Food"), grains = category("Grains", food),
                    rice = category("Rice", grains);
  // Parents the store cannot give: another store's category, and one deleted since the form was shown.
  const std::string elsewhere = category("Elsewhere"), gone = category("Gone");
  {
    auto s = open_session();
    // Both rows were saved as ordinary categories of this store, so the changed owner and the
    // deleted flag are what make them unusable as parents.
    s->get<Category>(orm::Value(elsewhere))->store_uuid = kOtherStore;
    s->get<Category>(orm::Value(gone))->deleted = true;
    s->commit();
  }
  const std::string no_parent = "The chosen parent category no longer exists.";
  // An empty uuid creates a category and a filled one edits it. An empty parent places it at the
  // top level.
  struct Case {
    std::string uuid, parent, name;
    RefusalKind kind;
    std::string message;
  };
  // The cycle case puts Food under Rice: Rice is under Grains and Grains is under Food, so the
  // chain would close on itself. Food and Rice keep their own names in the parent cases, which
  // leaves the parent as the reason for the refusal. The last row shows that an edit is held to
  // the same parent rule as a creation.
  const std::vector<Case> cases = {
      {"", "", " ", RefusalKind::invalid, "Error: Category name cannot be empty."},
      {food, food, "Food", RefusalKind::invalid, "Error: A category cannot be its own parent."},
      {food, rice, "Food", RefusalKind::invalid,
       "Error: A category cannot be placed under one of its own sub-categories."},
      {food, "", "Grains", RefusalKind::conflict,
       "Error: A category with the name \"Grains\" already exists."},
      {"", "", "Rice", RefusalKind::conflict, "Error: A category with the name \"Rice\" already exists."},
      {"nope", "", "New", RefusalKind::not_found, "Category not found."},
      {"", "no-such-category", "New", RefusalKind::not_found, no_parent},
      {"", elsewhere, "New", RefusalKind::not_found, no_parent},
      {"", gone, "New", RefusalKind::not_found, no_parent},
      {rice, gone, "Rice", RefusalKind::not_found, no_parent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh session for each case keeps anything left by a refused save out of the next one.
    auto s = open_session();
    auto refused = catalogue::save_category(*s, store(), {c.uuid, c.name, std::nullopt, c.parent});
    // Stops here if the save went through, since the lines below read a refusal.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().kind, c.kind);
    EXPECT_EQ(refused.refusal().message, c.message);
  }
  {
    auto s = open_session();
    EXPECT_FALSE(s->get<Category>(orm::Value(food))->parent_uuid.has_value());
    // The five are Food, Grains, Rice, Elsewhere and Gone: the count takes in the row of the other
    // store and the deleted one.
    EXPECT_EQ(count<Category>(*s), 5) << "no refused category stored";
    // A valid move, from Grains to directly under Food. Saving Rice under its own name is no
    // duplicate, and the move gives Food the two sub-categories that the deletion table expects.
    auto moved = catalogue::save_category(*s, store(), {rice, "Rice", "long grain", food});
    EXPECT_EQ(moved.value(), "Category \"Rice\" updated successfully.");
  }

  catalogue::ProductForm in_rice;
  in_rice.category_uuid = rice;
  const std::string p = make_product("P1", "0", in_rice);
  struct Deletion {
    std::string uuid;
    RefusalKind kind;
    std::string message;
  };
  // Food is held by its sub-categories Grains and Rice. Rice has none below it, so the linked
  // product P1 is what holds it.
  const std::vector<Deletion> deletions = {
      {food, RefusalKind::conflict,
       "Cannot delete category \"Food\" because it has 2 sub-categories. Please reassign the sub-categories "
       "first."},
      {rice, RefusalKind::conflict,
       "Cannot delete category \"Rice\" because it is linked to 1 products. Please reassign the products "
       "first."},
      {"nope", RefusalKind::not_found, "Category not found."},
  };
  for (const auto& d : deletions) {
    SCOPED_TRACE(d.message);
    auto s = open_session();
    auto refused = catalogue::delete_category(*s, store(), d.uuid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().kind, d.kind);
    EXPECT_EQ(refused.refusal().message, d.message);
  }
  auto s = open_session();
  // The link has to go first, because delete_category refuses a category that still has a product.
  ASSERT_TRUE(
      catalogue::change_product_link(*s, store(), {catalogue::LinkOwner::category, rice, p, "remove"}).ok());
  EXPECT_EQ(catalogue::delete_category(*s, store(), rice).value(), "Category \"Rice\" has been deleted.");
  auto r = open_session();
  // Deletion marks the row and keeps it, so a lookup by uuid still finds it.
  EXPECT_TRUE(r->get<Category>(orm::Value(rice))->deleted.value_or(false));
  const auto listed = catalogue::category_list(*r, store());
  // Of the five rows, Rice and Gone are deleted and Elsewhere belongs to another store, which
  // leaves Food and Grains.
  ASSERT_EQ(listed.size(), 2u) << "a deleted category is not listed";
  EXPECT_EQ(listed[1].category->name, "Grains");
  EXPECT_EQ(listed[1].parent_name, "Food");
}

// One session serves the whole test, so a refused save must leave it fit for the calls that
// follow.
TEST_F(Groups, SuppliersAreUniqueAndGuarded) {
  auto s = open_session();
  EXPECT_EQ(catalogue::save_supplier(*s, store(), supplier("", "Acme", "Ann")).value(),
            "Supplier \"Acme\" added successfully.");
  struct Case {
    catalogue::SupplierForm form;
    RefusalKind kind;
    std::string message;
  };
  // A name of spaces counts as empty. The unknown uuid comes with a free name, so the missing
  // supplier is the sole reason for that refusal.
  const std::vector<Case> cases = {
      {supplier("", "Acme"), RefusalKind::conflict,
       "Error: A supplier with the name \"Acme\" already exists."},
      {supplier("", "  "), RefusalKind::invalid, "Error: Supplier name cannot be empty."},
      {supplier("nope", "Other"), RefusalKind::not_found, "Supplier not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto refused = catalogue::save_supplier(*s, store(), c.form);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().kind, c.kind);
    EXPECT_EQ(refused.refusal().message, c.message);
  }
  // No condition is needed: the refused saves stored nothing, so Acme is the one supplier there
  // is.
  const std::string acme = s->query<Supplier>().one()->uuid;
  EXPECT_EQ(catalogue::save_supplier(*s, store(), supplier(acme, "Acme Ltd", "Bob")).value(),
            "Supplier \"Acme Ltd\" updated successfully.");
  // The rename changed the existing row and added none.
  EXPECT_EQ(count<Supplier>(*s), 1);

  const std::string p = make_product("P1");
  ASSERT_TRUE(
      catalogue::change_product_link(*s, store(), {catalogue::LinkOwner::supplier, acme, p, "add"}).ok());
  // The message quotes the name after the rename, and the link made just above is what blocks the
  // deletion.
  auto refused = catalogue::delete_supplier(*s, store(), acme);
  EXPECT_EQ(refused.refusal().message,
            "Cannot delete supplier \"Acme Ltd\" because it is linked to 1 products. Please reassign the "
            "products first.");
  EXPECT_EQ(catalogue::delete_supplier(*s, store(), "nope").refusal().kind, RefusalKind::not_found);
  ASSERT_TRUE(
      catalogue::change_product_link(*s, store(), {catalogue::LinkOwner::supplier, acme, p, "remove"}).ok());
  EXPECT_EQ(catalogue::delete_supplier(*s, store(), acme).value(), "Supplier \"Acme Ltd\" has been deleted.");
}

TEST_F(Groups, LinksChangeOnlyWhatTheyNameAndListBothSides) {
  const std::string grains = category("Grains"), rice = category("Rice");
  const std::string p = make_product("P1"), q = make_product("Q1");
  // The message is compared in both outcomes: with the answer of a change that was done, or with
  // the refusal.
  struct Case {
    const char* name;
    catalogue::LinkChange change;
    std::optional<RefusalKind> refused;  // none: done
    std::string message;
  };
  using catalogue::LinkOwner;
  // The order matters. The first case puts P1 into Rice, so removing it from Grains afterwards
  // names a category the product is not in. The last case passes the uuid of a category as that of
  // a supplier, which must not match.
  const std::vector<Case> cases = {
      {"link",
       {LinkOwner::category, rice, p, "add"},
       std::nullopt,
       "Product \"Item P1\" added to category \"Rice\"."},
      {"unlink from another category",
       {LinkOwner::category, grains, p, "remove"},
       RefusalKind::invalid,
       "Product is not in this category."},
      {"no product", {LinkOwner::category, rice, "", "add"}, RefusalKind::invalid, "Missing required data."},
      {"unknown action", {LinkOwner::category, rice, p, "swap"}, RefusalKind::invalid, "Invalid action."},
      {"unknown product",
       {LinkOwner::category, rice, "nope", "add"},
       RefusalKind::not_found,
       "Category or product not found."},
      {"unknown supplier",
       {LinkOwner::supplier, rice, p, "add"},
       RefusalKind::not_found,
       "Supplier or product not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_session();
    auto changed = catalogue::change_product_link(*s, store(), c.change);
    // An empty optional means the change is expected to succeed. Stopping on a mismatch keeps the
    // next lines from reading the wrong side of the result.
    ASSERT_EQ(changed.ok(), !c.refused);
    EXPECT_EQ(changed.ok() ? changed.value() : changed.refusal().message, c.message);
    if (c.refused) {
      EXPECT_EQ(changed.refusal().kind, *c.refused);
    }
  }
  auto s = open_session();
  EXPECT_EQ(s->get<Product>(orm::Value(p))->category_uuid, rice) << "the refused changes left the link";
  // The store's products are split in two by their link to the owner: P1 is in Rice, and Q1, which
  // has no category, is offered as unlinked.
  const auto lists = catalogue::linked_products(*s, store(), LinkOwner::category, rice);
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(lists->owner_name, "Rice");
  ASSERT_EQ(lists->linked.size(), 1u);
  EXPECT_EQ(lists->linked[0]->uuid, p);
  ASSERT_EQ(lists->unlinked.size(), 1u);
  EXPECT_EQ(lists->unlinked[0]->uuid, q);
  // The kind of owner decides where the uuid is looked up, so the uuid of Rice is unknown among
  // suppliers.
  const auto unknown = catalogue::linked_products(*s, store(), LinkOwner::supplier, rice);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(unknown.refusal().message, "Failed to fetch products: Supplier not found.");
}

TEST_F(Groups, BulkPricesBelongToTheirProductAndDeleteSoftly) {
  const std::string rice = make_product("RICE"), soap = make_product("SOAP");
  auto s = open_session();
  // The form is filled by position: uuid, unit name, quantity per unit and selling price come
  // first. An empty uuid adds a unit.
  EXPECT_EQ(catalogue::save_bulk_price(*s, store(), rice, {"", "Sack", "25", "300", "240"}).value(),
            "Bulk price for Sack added successfully");
  const std::string bulk = s->query<BulkPrice>().one()->uuid;
  // The values are valid and the unit exists, but it belongs to RICE.
  EXPECT_EQ(catalogue::save_bulk_price(*s, store(), soap, {bulk, "Box", "1", "1", "1"}).refusal().kind,
            RefusalKind::not_found)
      << "a bulk price is edited only through its own product";
  EXPECT_EQ(catalogue::save_bulk_price(*s, store(), "nope", {"", "Box", "1", "1", "1"}).refusal().kind,
            RefusalKind::not_found);
  EXPECT_EQ(catalogue::save_bulk_price(*s, store(), rice, {bulk, "Sack", "20", "280", "200"}).value(),
            "Bulk price for Sack updated successfully");
  const auto unreadable =
      catalogue::save_bulk_price(*s, store(), rice, {"", "Bad", std::nullopt, "x", std::nullopt});
  ASSERT_FALSE(unreadable) << "a price that does not read as a number is refused before the write";
  EXPECT_EQ(unreadable.refusal().kind, RefusalKind::invalid);
  EXPECT_EQ(unreadable.refusal().message, "Selling price must be a number, such as 12.50.");

  // A new unit starts active, so the first toggle switches it off. The answer also carries the
  // product's uuid, which the caller did not pass in.
  const auto toggled = catalogue::toggle_bulk_price(*s, store(), bulk);
  EXPECT_EQ(toggled->message, "Bulk price for Sack deactivated");
  EXPECT_EQ(toggled->product_uuid, rice);
  EXPECT_EQ(catalogue::live_bulk_prices(*s, rice).size(), 1u) << "inactive units stay listed";
  EXPECT_EQ(catalogue::delete_bulk_price(*s, store(), bulk)->message, "Bulk price for Sack deleted");
  // A deleted unit is treated as not found, so a repeated deletion is refused instead of reported
  // as done.
  EXPECT_EQ(catalogue::delete_bulk_price(*s, store(), bulk).refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(catalogue::toggle_bulk_price(*s, store(), "nope").refusal().kind, RefusalKind::not_found);

  auto r = open_session();
  auto row = r->get<BulkPrice>(orm::Value(bulk));
  ASSERT_TRUE(row) << "the row stays, marked deleted, so the cloud hears of it";
  EXPECT_TRUE(row->deleted.value_or(false));
  // The quantity is the 20 from the edit, not the 25 the unit was added with.
  EXPECT_DOUBLE_EQ(row->quantity_per_unit.value_or(0), 20.0);
  EXPECT_TRUE(catalogue::live_bulk_prices(*r, rice).empty());
  // The count includes deleted rows, so the one row is the Sack, and "Bad" left none.
  EXPECT_EQ(count<BulkPrice>(*r), 1) << "the refused unit was not stored";
}

}  // namespace
}  // namespace kov::testing
