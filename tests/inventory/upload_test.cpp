// The upload template, the CSV upload (all or nothing) and its stock effects, and the CSV round trip.
#include <gtest/gtest.h>

#include "inventory/inventory_fixture.h"
#include "platform/csv/csv.h"

namespace kov::inventory_testing {
namespace {

using models::BulkPrice;
using models::Category;
using models::MissingStock;
using models::Product;
using models::StockMovement;

const std::string HEADER =
    "name,cost_price,selling_price,stock,sku,barcode,description,msrp,min_stock_level,max_stock_level,"
    "location,"
    "category,supplier,expiry_date,unit,active,bulk_unit_name_1,bulk_quantity_in_unit_1,bulk_price_1,"
    "bulk_unit_name_2,bulk_quantity_in_unit_2,bulk_price_2,bulk_unit_name_3,bulk_quantity_in_unit_3,bulk_"
    "price_3";

// A data row: name, cost, price, stock, sku, barcode and the rest empty but for the given cells.
std::string row(const std::string& name, const std::string& cost, const std::string& price,
                const std::string& stock, const std::string& sku, const std::string& barcode = "",
                const std::string& tail = "") {
  std::string r = name + "," + cost + "," + price + "," + stock + "," + sku + "," + barcode;
  return r + (tail.empty() ? ",,,,,,,,,,,,,,,,,,," : tail);
}

class Upload : public Catalogue {
 protected:
  routes::inventory::UploadResult import(const std::string& text, const std::string& mode = "update") {
    orm::Session s = db();
    return routes::inventory::import_products_csv(s, text, mode, std::string("store-1"), std::nullopt);
  }
  std::int64_t count_products() {
    orm::Session s = db();
    return s.query<Product>().count();
  }
  std::shared_ptr<Product> by_sku(const std::string& sku) {
    orm::Session s = db();
    return product_by_sku(s, sku);
  }
};

TEST_F(Upload, AwkwardFilesAreReadOrRefusedWholeWithTheRowsLabel) {
  const std::string good = row("Rice", "10", "15", "4", "R1");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string message;  // the start of the flash
  };
  const std::vector<Case> cases = {
      {"quoted comma, quote and line break",
       HEADER + "\r\n" + row("\"Nuts, \"\"big\"\"\nsalted\"", "1", "2", "0", "N1") + "\r\n", true,
       "Product data uploaded successfully."},
      {"byte-order mark and LF", "\xEF\xBB\xBF" + HEADER + "\n" + good + "\n", true, "Product data uploaded"},
      {"blank lines are skipped", HEADER + "\n\n" + good + "\n\n", true, "Product data uploaded"},
      {"header only", HEADER + "\n", false, "CSV file is empty or has no headers."},
      {"wrong header", "name,price\nRice,1\n", false,
       "CSV missing headers: cost_price, selling_price, stock, sku"},
      {"not UTF-8", HEADER + "\n" + row("Caf\xE9", "1", "2", "0", "C1") + "\n", false,
       "Error reading CSV file: "},
      {"open quote", HEADER + "\n\"Rice,1\n", false, "Error reading CSV file: "},
      {"non-numeric price", HEADER + "\n" + good + "\n" + row("Soap", "abc", "2", "0", "S1") + "\n", false,
       "Upload failed at S1. No products were added or updated. Error: Invalid numeric value in S1"},
      {"negative price", HEADER + "\n" + good + "\n" + row("Soap", "-1", "2", "3", "S1") + "\n", false,
       "Upload failed at S1."},
      {"non-finite", HEADER + "\n" + good + "\n" + row("Soap", "inf", "2", "0", "S1") + "\n", false,
       "Upload failed at S1."},
      {"duplicate barcode in file",
       HEADER + "\n" + row("A", "1", "2", "0", "A1", "123") + "\n" + row("B", "1", "2", "0", "B1", "123") +
           "\n",
       false,
       "Upload failed at B1. No products were added or updated. Error: barcode '123' appears twice in the "
       "file"},
      {"barcode of another product", HEADER + "\n" + row("Oats", "1", "2", "0", "O1", "999") + "\n", false,
       "Upload failed at O1. No products were added or updated. Error: barcode '999' already belongs to "
       "product"},
      {"new product without a name", HEADER + "\n" + good + "\n,,,,,,,,,,,,,,,,,,,,,,,,\n", false,
       "Upload failed at Row 2. No products were added or updated. Error: Product name is required for new "
       "products in Row 2"},
      {"too many cells", HEADER + "\n" + good + "\n" + row("Soap", "1", "2", "0", "S1") + ",extra\n", false,
       "Upload failed at S1."},
  };
  add_product("OLD", "2", {{"barcode", "999"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = count_products();
    auto result = import(c.text);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
    if (!c.ok) {
      EXPECT_EQ(count_products(), before) << "the catalogue stays as it was";
      if (!result.change_log.empty()) {
        ASSERT_EQ(result.change_log.size(), 1u);
        EXPECT_EQ(result.change_log[0]["action"], "error");
        EXPECT_EQ(result.summary["errors"], 1);
      }
    }
    orm::Session s = db();
    for (const char* sql :
         {"DELETE FROM stock_movement WHERE product_uuid IN (SELECT uuid FROM product WHERE sku != 'OLD')",
          "DELETE FROM bulk_price", "DELETE FROM product WHERE sku != 'OLD'", "DELETE FROM category",
          "DELETE FROM supplier"})
      s.execute(sql);
    s.commit();
  }
  orm::Session s = db();
  EXPECT_EQ(s.query<Category>().count(), 0);
}

TEST_F(Upload, TemplateRoundTripChangesNothing) {
  {
    orm::Session s = db();
    auto c = std::make_shared<Category>();
    c->name = "Grains";
    s.add(c);
    s.commit();
  }
  const std::string rice = add_product("RICE", "7", {{"name", "Rice, long"}, {"expiry_date", "2025-12-31"}});
  post("/inventory/products/" + rice + "/bulk-prices",
       {{"unit_name", "Sack"}, {"quantity_per_unit", "25"}, {"selling_price", "300"}, {"cost_price", "250"}});
  auto t = client().get("/inventory/download_template");
  EXPECT_EQ(t.headers.get("Content-Disposition", ""), "attachment; filename=product_catalog_template.csv");
  const auto rows = csv::parse(t.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "Rice, long");
  EXPECT_EQ(rows[1][9], "") << "no maximum";
  EXPECT_EQ(rows[1][13], "2025-12-31");
  EXPECT_EQ(rows[1][16], "Sack");

  web::RequestOptions o;
  o.form = {{"stock_update_mode", "replace"}};
  o.files = {{"file", "catalog.CSV", "text/csv", t.body}};
  auto r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.last_template().context["summary"]["updated"], 1);
  auto p = by_sku("RICE");
  EXPECT_DOUBLE_EQ(p->stock, 7.0);
  EXPECT_FALSE(p->max_stock_level.has_value()) << "an empty maximum stays no maximum";
  EXPECT_EQ(orm::format_date(*p->expiry_date), "2025-12-31");
  EXPECT_EQ(p->name, "Rice, long");
  orm::Session s = db();
  EXPECT_EQ(s.query<StockMovement>().count(), 1) << "replace to the same stock records nothing";
  auto units =
      s.query<BulkPrice>().where("product_uuid = :p AND COALESCE(deleted, 0) = 0", {{"p", rice}}).all();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_DOUBLE_EQ(units[0]->quantity_per_unit.value_or(0), 25.0);
  EXPECT_EQ(client().get(t.body.empty() ? "" : "/inventory/export").status, 200);
}

TEST_F(Upload, StockEffectsFollowTheMode) {
  const std::string uuid = add_product("RICE", "10", {{"cost_price", "100"}});
  {
    // The cache drifts from the ledger (8 against 10).
    orm::Session s = db();
    s.execute("UPDATE product SET stock = 8 WHERE uuid = :u", {{"u", uuid}});
    s.commit();
  }
  struct Case {
    const char* mode;
    std::string stock, cost;
    double stock_after, ledger_after, cost_after;
    std::string movement;  // type of the new movement, empty for none
  };
  const std::vector<Case> cases = {
      {"update", "50", "0", 8, 10, 100, ""},
      {"Replace", "50", "0", 8, 10, 100, ""},
      {"replace", "12", "0", 12, 12, 100, "reconciliation"},
      {"add", "12", "120", 24, 24, 110, "csv_adjustment"},
      {"add", "0", "90", 24, 24, 90, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.stock);
    std::int64_t before;
    {
      orm::Session s = db();
      before = s.query<StockMovement>().count();
    }
    auto result = import(HEADER + "\n" + row("Rice", c.cost, "150", c.stock, "RICE") + "\n", c.mode);
    ASSERT_TRUE(result.ok) << result.message;
    orm::Session s = db();
    auto p = s.get<Product>(orm::Value(uuid));
    EXPECT_DOUBLE_EQ(p->stock, c.stock_after);
    EXPECT_DOUBLE_EQ(p->calculate_stock_from_movements(s), c.ledger_after);
    EXPECT_NEAR(p->cost_price.value_or(0), c.cost_after, 1e-9);
    auto moves = s.query<StockMovement>().order_by("created_at").all();
    EXPECT_EQ(moves.size(), before + (c.movement.empty() ? 0 : 1));
    if (!c.movement.empty()) {
      EXPECT_EQ(moves.back()->movement_type, c.movement);
    }
  }
  auto created = import(HEADER + "\n" + row("Soap", "2", "3", "5", "SOAP") + "\n", "none");
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(created.change_log[0]["action"], "created");
  EXPECT_DOUBLE_EQ(created.change_log[0]["details"]["initial_stock"].get<double>(), 5.0);
  auto soap = by_sku("SOAP");
  EXPECT_DOUBLE_EQ(soap->stock, 5.0);
  orm::Session s = db();
  auto m = s.query<StockMovement>().where("product_uuid = :p", {{"p", soap->uuid}}).one();
  EXPECT_EQ(m->notes, "Initial stock from CSV: 5 units");
}

TEST_F(Upload, ASkuNamedAgainUpdatesTheProductItsFirstRowCreated) {
  auto result = import(HEADER + "\n" + row("Rice", "10", "15", "4", "R1", "555") + "\n" +
                       row("Rice 5kg", "12", "18", "9", "R1", "555") + "\n");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.summary, (Json{{"created", 1}, {"updated", 1}, {"errors", 0}, {"total", 2}}));
  EXPECT_EQ(result.change_log[1]["action"], "updated");
  EXPECT_EQ(count_products(), 1);
  auto p = by_sku("R1");
  EXPECT_EQ(p->name, "Rice 5kg");
  EXPECT_DOUBLE_EQ(p->selling_price.value_or(0), 18.0);
  EXPECT_DOUBLE_EQ(p->stock, 4.0) << "mode update leaves the stock the first row gave";
}

TEST_F(Upload, NegativeStockIsTakenFromWhatThereIsAndRecordedMissing) {
  add_product("OLD", "2");
  struct Case {
    const char* name;
    std::string row, mode;
    bool is_new;
    double change, missing, stock_after;
    std::int64_t movements_added;
  };
  const std::vector<Case> cases = {
      {"new product", row("Soap", "1", "2", "-2", "S1"), "none", true, 0.0, 2.0, 0.0, 0},
      {"add to a product holding 2", row("Old", "1", "2", "-3", "OLD"), "add", false, -2.0, 3.0, 0.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t before;
    {
      orm::Session s = db();
      before = s.query<StockMovement>().count();
    }
    auto result = import(HEADER + "\n" + c.row + "\n", c.mode);
    ASSERT_TRUE(result.ok) << result.message;
    const Json& details = result.change_log[0]["details"];
    EXPECT_DOUBLE_EQ(details[c.is_new ? "initial_stock" : "stock_adjustment"].get<double>(), c.change);
    EXPECT_DOUBLE_EQ(details["missing_quantity"].get<double>(), c.missing);
    orm::Session s = db();
    auto p = product_by_sku(s, c.is_new ? "S1" : "OLD");
    EXPECT_DOUBLE_EQ(p->stock, c.stock_after);
    EXPECT_EQ(s.query<StockMovement>().count(), before + c.movements_added);
    auto missing = s.query<MissingStock>().where("product_uuid = :p", {{"p", p->uuid}}).one();
    EXPECT_EQ(missing->source_type, "csv_import");
    EXPECT_DOUBLE_EQ(missing->missing_quantity.value_or(0), c.missing);
    EXPECT_EQ(missing->store_uuid, "store-1");
    EXPECT_DOUBLE_EQ(p->missing_quantity, c.missing);
  }

  // What the owner reads on the report page, and the one case the stock cannot cover.
  web::RequestOptions o;
  o.form = {{"stock_update_mode", "none"}};
  o.files = {{"file", "new.csv", "text/csv", HEADER + "\n" + row("Tea", "1", "2", "-4", "TEA") + "\n"}};
  auto r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Initial stock 0.0 · recorded missing 4.0"), std::string::npos);
  auto refused = import(HEADER + "\n" + row("Old", "1", "2", "-1", "OLD") + "\n", "replace");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("Insufficient stock"), std::string::npos) << refused.message;
}

TEST_F(Upload, UploadPageRefusesABadFileAndAcceptsItMended) {
  const std::string good = row("Oats", "2", "3", "6", "OATS", "", ",,,,,,Cereal,,,Bag,yes,Box,12,30,,,,,,");
  const std::string bad = row("Tea", "\"1,5\"", "3", "1", "TEA");
  web::RequestOptions o;
  o.form = {{"stock_update_mode", "update"}};
  o.files = {{"file", "items.csv", "text/csv", HEADER + "\n" + good + "\n" + bad + "\n"}};
  auto r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200);
  const Json& log = r.last_template().context["change_log"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["row"], "TEA");
  EXPECT_EQ(count_products(), 0);
  EXPECT_NE(r.body.find("TEA"), std::string::npos);

  o.files = {{"file", "items.csv", "text/csv",
              HEADER + "\n" + good + "\n" + row("Tea", "1.5", "3", "1", "TEA") + "\n"}};
  r = client().post("/inventory/upload_products", o);
  EXPECT_EQ(r.last_template().context["summary"]["created"], 2);
  auto oats = by_sku("OATS");
  ASSERT_TRUE(oats);
  EXPECT_EQ(oats->base_unit, "Bag");
  orm::Session s = db();
  auto unit = s.query<BulkPrice>().where("product_uuid = :p", {{"p", oats->uuid}}).one();
  EXPECT_DOUBLE_EQ(unit->cost_price.value_or(0), 24.0);

  o.files = {{"file", "items.txt", "text/plain", "x"}};
  r = client().post("/inventory/upload_products", o);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(last_flash(r), "Invalid file type. Please upload a CSV file.");
}

}  // namespace
}  // namespace kov::inventory_testing
