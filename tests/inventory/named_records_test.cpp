// The records an inventory request names that the store does not have: an unknown uuid, a malformed
// value, another store's record or a deleted one is refused in the route's own words and style (JSON on
// the JSON routes, a flash on the pages), never with a 5xx or the web layer's text, and writes nothing;
// so is a JSON route's body that cannot be read.
#include <functional>

#include "app/nul_text.h"
#include "models/sync_record.h"
#include "purchase_fixture.h"

namespace kov::inventory_testing {
namespace {

// Has the shape of a real uuid but is given to no record here, so the lookup itself has to fail;
// "abc" covers the malformed case.
constexpr const char* kNoSuchUuid = "5f0c1d2e-7a41-4c1b-9d7e-000000000001";

// Sets up the ways a named record can be out of reach: foreign_ records belong to store-2 and
// deleted_ ones carry the deleted flag. rice_, grains_ and purchase_ are the store's own, used
// where the refusal must come from another part of the request.
class NamedRecords : public PurchaseTill {
 protected:
  void SetUp() override {
    PurchaseTill::SetUp();
    rice_ = add_product("Rice", 10, 100.0);
    // Gives the ledger a row for the same 10 the product is created with, booked at the main
    // branch.
    add_movement(rice_, 10, kMain);
    foreign_product_ = add_product("Foreign", 5, 1.0, "store-2");
    deleted_product_ = add_product("Gone", 0, 1.0);
    grains_ = add_category("Grains");
    foreign_category_ = add_category("Elsewhere", "store-2");
    deleted_category_ = add_category("Old");
    foreign_supplier_ = add_supplier("Far Farm", "store-2");
    // Three like purchases are received the ordinary way; two of them are turned into a foreign
    // and a deleted one below.
    purchase_ = received({{"items", {line(rice_, 1, 100)}}});
    foreign_purchase_ = received({{"items", {line(rice_, 1, 100)}}});
    deleted_purchase_ = received({{"items", {line(rice_, 1, 100)}}});
    orm::Session s = db();
    // The loaded objects are changed in place and commit() writes them. Doing this last lets the
    // helpers above work with ordinary records first.
    s.get<models::Product>(orm::Value(deleted_product_))->deleted = true;
    s.get<models::Category>(orm::Value(deleted_category_))->deleted = true;
    s.get<models::PurchaseExpense>(orm::Value(foreign_purchase_))->store_uuid = "store-2";
    s.get<models::PurchaseExpense>(orm::Value(deleted_purchase_))->deleted = true;
    s.commit();
  }


  // What a refused request must leave as it was: the catalogue, the ledger and the purchases.
  std::string written() {
    // Builds a text snapshot to be compared before and after a request. It covers category
    // parents, the active and deleted flags of products, the number of movements, and purchase
    // balances. A case that guards another column needs that column added to a query here, or a
    // change to it would not show.
    orm::Session s = db();
    std::string out;
    // In SQL, joining text with NULL gives NULL, and group_concat skips NULLs. Without coalesce, a
    // row with an empty nullable column would drop out of the snapshot unnoticed.
    for (const char* sql : {"SELECT count(*) || '/' || group_concat(uuid || ':' || coalesce(parent_uuid, "
                            "'-'), ',') FROM category",
                            "SELECT group_concat(uuid || ':' || coalesce(active, '-') || ':' || "
                            "coalesce(deleted, 0), ',') FROM product",
                            "SELECT count(*) FROM stock_movement",
                            "SELECT group_concat(uuid || ':' || balance || ':' || coalesce(deleted, 0), ',') "
                            "FROM purchase_expense"}) {
      // An aggregate without GROUP BY returns one row even for an empty table, so at(0) holds; the
      // value is then NULL for group_concat and is written as "-".
      const orm::Value v = s.execute(sql).at(0)[0];
      out += (v.is_null() ? std::string("-") : v.as_text()) + "\n";
    }
    return out;
  }

  web::TestResponse post_json_to(const std::string& url, const Json& body) { return post_json(url, body); }

  std::string rice_, foreign_product_, deleted_product_;
  std::string grains_, foreign_category_, deleted_category_;
  std::string foreign_supplier_;
  std::string purchase_, foreign_purchase_, deleted_purchase_;
};

// Each request, the status it answers, and its JSON answer or (for a page) the flash it shows.
struct Refused {
  std::string name;
  // Held back as a function so that the snapshot can be taken just before the request goes out.
  std::function<web::TestResponse()> send;
  int status;
  Json json;          // the JSON answer, when the route answers JSON
  std::string flash;  // else the flash of the page the answer leads to
};

// The whole table is built first and then sent in order against the same records. A request that
// wrote something would therefore fail its own snapshot and could disturb the cases after it.
TEST_F(NamedRecords, AreRefusedInTheRoutesOwnWordsAndWriteNothing) {
  const std::string long_text(2000, 'x');
  const auto transfer_to = [this](const Json& to) {
    // A discarded Json stands for leaving the key out, as null is itself one of the values to
    // send. The quantity of 1 is within the 10 of rice in stock, which leaves the destination as
    // the thing to refuse.
    Json body = {{"transfers", {{{"product_uuid", rice_}, {"quantity", 1}}}}};
    if (!to.is_discarded()) body["to_branch_uuid"] = to;
    return [this, body] { return post_json_to("/inventory/transfer/bulk", body); };
  };
  // Two refusals are kept apart: a value that names no branch of this store is invalid, whereas an
  // absent, null or empty one counts as missing.
  const Json bad_branch = {{"success", false}, {"message", "Invalid destination branch."}};
  const Json no_branch = {{"success", false}, {"message", "Missing destination branch or products"}};
  // The inner lambda copies the url, since it runs long after the string passed in here is gone.
  // The helpers below copy their arguments for the same reason.
  const auto get = [this](const std::string& url) { return [this, url] { return client().get(url); }; };
  const auto post = [this](const std::string& url, web::MultiDict form = {}) {
    return [this, url, form] { return post_form(url, form); };
  };
  const auto post_body = [this](const std::string& url, const Json& body) {
    return [this, url, body] { return post_json_to(url, body); };
  };
  const Json no_category = {{"success", false}, {"message", "Failed to fetch products: Category not found."}};
  const Json no_supplier = {{"success", false}, {"message", "Failed to fetch products: Supplier not found."}};
  const Json no_toggle = {{"success", false},
                          {"message", "Error toggling product status: Product not found."}};
  // The answers differ in shape by route: purchases send just an error, the product and transfer
  // routes send success and message, and the NUL refusal fills both error and message.
  const Json no_purchase = {{"error", "Purchase not found."}};
  const Json unread_payment = {
      {"error", "The payment could not be read: it must be sent as a JSON object with the amount."}};
  const Json nul = {{"success", false}, {"error", app::NUL_TEXT_ERROR}, {"message", app::NUL_TEXT_ERROR}};
  const std::string no_parent = "An error occurred: The chosen parent category no longer exists.";
  // Capturing by reference is enough here, because parent() runs while the table is being built;
  // the request it returns holds its own copies.
  const auto parent = [&](const std::string& uuid) {
    return post("/inventory/categories", {{"name", "Rice Types"}, {"parent_uuid", uuid}});
  };

  // Some cases depend on how they are written. The strings with a NUL are given their length, as a
  // bare literal would end at the NUL. The body {1, 2} becomes a JSON array, while {{"amount", 1}}
  // becomes an object. The bad payments name the store's own purchase_, so the body is what gets
  // refused. In the two-line order the first line is valid: the order must fail as a whole, and
  // its message counts lines from 1.
  const std::vector<Refused> cases = {
      {"transfer to an unknown branch", transfer_to(kNoSuchUuid), 400, bad_branch, ""},
      {"transfer to 'abc'", transfer_to("abc"), 400, bad_branch, ""},
      {"transfer to a long text", transfer_to(long_text), 400, bad_branch, ""},
      {"transfer to a number", transfer_to(7), 400, bad_branch, ""},
      {"transfer to another store's branch", transfer_to("branch-other"), 400, bad_branch, ""},
      {"transfer to no branch", transfer_to(Json(Json::value_t::discarded)), 400, no_branch, ""},
      {"transfer to a null branch", transfer_to(nullptr), 400, no_branch, ""},
      {"transfer to an empty branch", transfer_to(""), 400, no_branch, ""},
      {"products of an unknown category", get("/inventory/api/category_products/" + std::string(kNoSuchUuid)),
       404, no_category, ""},
      {"products of another store's category", get("/inventory/api/category_products/" + foreign_category_),
       404, no_category, ""},
      {"products of an unknown supplier", get("/inventory/api/supplier_products/abc"), 404, no_supplier, ""},
      {"products of another store's supplier", get("/inventory/api/supplier_products/" + foreign_supplier_),
       404, no_supplier, ""},
      {"toggling an unknown product", post("/inventory/toggle_active/" + std::string(kNoSuchUuid)), 404,
       no_toggle, ""},
      {"toggling another store's product", post("/inventory/toggle_active/" + foreign_product_), 404,
       no_toggle, ""},
      {"toggling a deleted product", post("/inventory/toggle_active/" + deleted_product_), 404, no_toggle,
       ""},
      {"deleting an unknown product", post("/inventory/delete/" + long_text), 302, nullptr,
       "Error deleting product: Product not found."},
      {"deleting another store's product", post("/inventory/delete/" + foreign_product_), 302, nullptr,
       "Error deleting product: Product not found."},
      {"deleting a deleted product", post("/inventory/delete/" + deleted_product_), 302, nullptr,
       "Error deleting product: Product not found."},
      {"a category under an unknown parent", parent(kNoSuchUuid), 302, nullptr, no_parent},
      {"a category under another store's parent", parent(foreign_category_), 302, nullptr, no_parent},
      {"a category under a deleted parent", parent(deleted_category_), 302, nullptr, no_parent},
      {"a category moved under a deleted parent",
       post("/inventory/categories",
            {{"category_uuid", grains_}, {"name", "Grains"}, {"parent_uuid", deleted_category_}}),
       302, nullptr, no_parent},
      {"editing an unknown category",
       post("/inventory/categories", {{"category_uuid", "abc"}, {"name", "New"}}), 302, nullptr,
       "An error occurred: Category not found."},
      {"editing another store's category",
       post("/inventory/categories", {{"category_uuid", foreign_category_}, {"name", "New"}}), 302, nullptr,
       "An error occurred: Category not found."},
      {"paying an unknown purchase",
       post_body("/inventory/purchases/" + std::string(kNoSuchUuid) + "/pay", {{"amount", 1}}), 404,
       no_purchase, ""},
      {"paying another store's purchase",
       post_body("/inventory/purchases/" + foreign_purchase_ + "/pay", {{"amount", 1}}), 404, no_purchase,
       ""},
      {"paying a deleted purchase",
       post_body("/inventory/purchases/" + deleted_purchase_ + "/pay", {{"amount", 1}}), 404, no_purchase,
       ""},
      {"paying with no body", post("/inventory/purchases/" + purchase_ + "/pay"), 400, unread_payment, ""},
      {"paying with a body that is no object",
       post_body("/inventory/purchases/" + purchase_ + "/pay", {1, 2}), 400, unread_payment, ""},
      {"deleting an unknown purchase", post("/inventory/purchases/abc/delete"), 404, no_purchase, ""},
      {"deleting a deleted purchase", post("/inventory/purchases/" + deleted_purchase_ + "/delete"), 404,
       no_purchase, ""},
      {"saving the edit of another store's purchase",
       post_body("/inventory/purchases/" + foreign_purchase_ + "/edit", {{"items", {line(rice_, 2, 100)}}}),
       404, no_purchase, ""},
      {"an order whose second line is another store's product",
       post_body("/inventory/purchases/new",
                 {{"items", {line(rice_, 1, 100), line(foreign_product_, 1, 100)}}}),
       404,
       {{"error", "Item 2: product not found."}},
       ""},
      {"a NUL in a category's product link",
       post("/inventory/api/category_products",
            {{"category_uuid", grains_}, {"product_uuid", std::string("ab\0c", 4)}, {"action", "add"}}),
       400, nul, ""},
      {"a NUL in a supplier's product link",
       post("/inventory/api/supplier_products",
            {{"supplier_uuid", std::string("\"\0", 2)}, {"product_uuid", rice_}, {"action", "add"}}),
       400, nul, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a difference points to the request named in the trace.
    const std::string before = written();
    const auto r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.json.is_null()) {
      EXPECT_EQ(r.content_type(), "application/json");
      EXPECT_EQ(r.json(), c.json);
    } else {
      // A 302 does not tell why a page refused; the last flash shown where the redirect leads
      // does.
      EXPECT_EQ(flashes(r).back()[1], c.flash);
    }
    // Compared after the flashes are read, so the page the redirect leads to is covered as well.
    EXPECT_EQ(written(), before) << "a refused request writes nothing";
  }
}

// The pages that answer a record they do not find with the 404 page say what is not there, not the web
// layer's sentence.
TEST_F(NamedRecords, MissingPagesSayWhatIsNotThere) {
  // Foreign, unknown, malformed and deleted names are spread over the pages instead of trying each
  // kind on each page.
  const struct {
    std::string url;
    const char* sentence;
  } cases[] = {
      {"/inventory/edit/" + foreign_product_, "Product not found."},
      {"/inventory/stock-movements/" + std::string(kNoSuchUuid), "Product not found."},
      {"/inventory/products/abc/bulk-prices", "Product not found."},
      {"/inventory/purchases/" + foreign_purchase_, "Purchase not found."},
      {"/inventory/purchases/" + deleted_purchase_ + "/edit", "Purchase not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = client().get(c.url);
    EXPECT_EQ(r.status, 404);
    // The status is not enough, as a url that matches no route would also answer 404. The page's
    // own sentence shows that the route was reached and looked for the record, and the next check
    // that the web layer's default text is not there too.
    EXPECT_NE(r.body.find(c.sentence), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("The requested URL"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace kov::inventory_testing
