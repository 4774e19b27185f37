// The upload pages: the template download and its round trip, the upload form and its report.
#include <gtest/gtest.h>
#include <httplib.h>

#include "inventory/inventory_fixture.h"
#include "platform/csv/csv.h"
#include "platform/web/server.h"
#include "services/catalogue/upload_rows.h"

namespace kov::inventory_testing {
namespace {

using models::BulkPrice;
using models::Category;
using models::Product;
using models::StockMovement;
using testing::kUploadHeader;
using testing::upload_row;

// Both helpers open a session of their own on every call, so a check made after a request reads
// the database afresh and not through a session that was open before it.
class Upload : public Catalogue {
 protected:
  std::int64_t count_products() {
    orm::Session s = db();
    return s.query<Product>().count();
  }
  // The session ends on return and the shared pointer keeps the product alive, so callers read its
  // plain columns only. An empty pointer means no such product, which is why tests use the result
  // as a condition.
  std::shared_ptr<Product> by_sku(const std::string& sku) {
    orm::Session s = db();
    return product_by_sku(s, sku);
  }
};

// The downloaded template is posted back unedited, so whatever differs afterwards comes from the
// writer and the reader disagreeing about a cell.
TEST_F(Upload, TemplateRoundTripChangesNothing) {
  {
    // The block closes this session before the first request runs.
    orm::Session s = db();
    auto c = std::make_shared<Category>();
    c->name = "Grains";
    s.add(c);
    s.commit();
  }
  // The comma in the name makes the template quote that cell. Split at bare commas, "Rice, long"
  // would become two cells and push every later column one to the right.
  const std::string rice = add_product("RICE", "7", {{"name", "Rice, long"}, {"expiry_date", "2025-12-31"}});
  post("/inventory/products/" + rice + "/bulk-prices",
       {{"unit_name", "Sack"}, {"quantity_per_unit", "25"}, {"selling_price", "300"}, {"cost_price", "250"}});
  auto t = client().get("/inventory/download_template");
  EXPECT_EQ(t.headers.get("Content-Disposition", ""), "attachment; filename=product_catalog_template.csv");
  const auto rows = csv::parse(t.body);
  // The header and one product. This has to be an ASSERT, as the lines below index into the second
  // row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "Rice, long");
  EXPECT_EQ(rows[1][9], "") << "no maximum";
  EXPECT_EQ(rows[1][13], "2025-12-31");
  EXPECT_EQ(rows[1][16], "Sack");

  web::RequestOptions o;
  o.form = {{"stock_update_mode", "replace"}};
  // The upper-case extension is deliberate: it must be accepted just as ".csv" is.
  o.files = {{"file", "catalog.CSV", "text/csv", t.body}};
  auto r = client().post("/inventory/upload_products", o);
  // A refused upload answers with a redirect, so the status is settled before the report's
  // template is read.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.last_template().context["summary"]["updated"], 1);
  auto p = by_sku("RICE");
  EXPECT_DOUBLE_EQ(p->stock, 7.0);
  EXPECT_FALSE(p->max_stock_level.has_value()) << "an empty maximum stays no maximum";
  EXPECT_EQ(orm::format_date(*p->expiry_date), "2025-12-31");
  EXPECT_EQ(p->name, "Rice, long");
  orm::Session s = db();
  // The single movement dates from adding the product with a stock of 7; setting 7 to 7 must not
  // add a second.
  EXPECT_EQ(s.query<StockMovement>().count(), 1) << "replace to the same stock records nothing";
  // Units marked deleted are left out and a null flag counts as live, so a second live Sack made
  // by the upload would show as two.
  auto units =
      s.query<BulkPrice>().where("product_uuid = :p AND COALESCE(deleted, 0) = 0", {{"p", rice}}).all();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_DOUBLE_EQ(units[0]->quantity_per_unit.value_or(0), 25.0);
  EXPECT_EQ(client().get(t.body.empty() ? "" : "/inventory/export").status, 200);
}

// The upload's own rules (modes, refusals, shortfalls) are tested on the operation; here what the owner
// reads on the report page.
TEST_F(Upload, ReportPageShowsWhatANegativeStockRecordedMissing) {
  web::RequestOptions o;
  o.form = {{"stock_update_mode", "none"}};
  // The page splits the -4 in two: the stock starts at 0.0 and the other 4.0 is reported as
  // missing.
  o.files = {{"file", "new.csv", "text/csv",
              kUploadHeader + "\n" + upload_row("Tea", "1", "2", "-4", "TEA") + "\n"}};
  auto r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Initial stock 0.0 · recorded missing 4.0"), std::string::npos);
  EXPECT_EQ(last_flash(r), "Product data uploaded successfully.");
}

TEST_F(Upload, ReportPageListsWhatItSkippedBesideTheSummary) {
  web::RequestOptions o;
  o.form = {{"stock_update_mode", "update"}};
  // Two cells are unreadable, the date 31/31/2025 (there is no month 31) and the quantity "two",
  // which gives the count of 2 expected below. The Box's readable price of 30 is not counted,
  // though its unit is dropped.
  o.files = {{"file", "new.csv", "text/csv",
              kUploadHeader + "\n" +
                  upload_row("Tea", "1", "2", "3", "TEA", "", ",,,,,,,,31/31/2025,,,Box,two,30,,,,,,") +
                  "\n"}};
  auto r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(last_flash(r), "Product data uploaded successfully.");
  EXPECT_NE(r.body.find("Errors: 0"), std::string::npos) << "a skipped value is no error";
  EXPECT_NE(r.body.find("2 values could not be read and were skipped"), std::string::npos) << r.body;
  // The search runs over raw HTML, where the quotes around the value stand escaped as &#34;.
  EXPECT_NE(r.body.find("Bulk unit 1 (Box) was skipped: the quantity &#34;two&#34; is not a number."),
            std::string::npos);
  EXPECT_NE(r.body.find("Invalid date format for TEA: 31/31/2025"), std::string::npos);
  EXPECT_TRUE(by_sku("TEA")) << "the rest of the row is saved";
}

TEST_F(Upload, UploadPageRefusesABadFileAndAcceptsItMended) {
  const std::string good =
      upload_row("Oats", "2", "3", "6", "OATS", "", ",,,,,,Cereal,,,Bag,yes,Box,12,30,,,,,,");
  // The inner quotes keep 1,5 in one cell, so the row has the right number of columns and fails on
  // the number alone.
  const std::string bad = upload_row("Tea", "\"1,5\"", "3", "1", "TEA");
  web::RequestOptions o;
  o.form = {{"stock_update_mode", "update"}};
  o.files = {{"file", "items.csv", "text/csv", kUploadHeader + "\n" + good + "\n" + bad + "\n"}};
  auto r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200);
  // This refers into the response, so it must be read before r is assigned again below.
  const Json& log = r.last_template().context["change_log"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["row"], "TEA");
  // The good row comes first in the file and still isn't saved: one bad row holds back the whole
  // upload.
  EXPECT_EQ(count_products(), 0);
  EXPECT_NE(r.body.find("TEA"), std::string::npos);

  o.files = {{"file", "items.csv", "text/csv",
              kUploadHeader + "\n" + good + "\n" + upload_row("Tea", "1.5", "3", "1", "TEA") + "\n"}};
  r = client().post("/inventory/upload_products", o);
  // Both rows count as created, which also shows that the refused attempt left no OATS behind to
  // be updated.
  EXPECT_EQ(r.last_template().context["summary"]["created"], 2);
  auto oats = by_sku("OATS");
  ASSERT_TRUE(oats);
  EXPECT_EQ(oats->base_unit, "Bag");
  orm::Session s = db();
  auto unit = s.query<BulkPrice>().where("product_uuid = :p", {{"p", oats->uuid}}).one();
  // The row gives no cost for the Box, so it is worked out: 12 per box times the row's cost of 2
  // is 24.
  EXPECT_DOUBLE_EQ(unit->cost_price.value_or(0), 24.0);

  o.files = {{"file", "items.txt", "text/plain", "x"}};
  r = client().post("/inventory/upload_products", o);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(last_flash(r), "Invalid file type. Please upload a CSV file.");
}

// A big file is no fault in itself: one of ordinary rows imports whole, a cell of exactly the reader's
// limit included; one cell past that limit refuses the file in words that name the limit, and keeps
// nothing.
TEST_F(Upload, AFilePastTheCellLimitIsRefusedNamingItAndABigOrdinaryFileImports) {
  constexpr std::size_t kCellLimit = 128 * 1024;
  // One comma before the description and eighteen after it make 19, the same as in the other
  // hand-written row endings here, so each cell stays under its header.
  const auto row_with_description = [](const std::string& sku, const std::string& description) {
    return upload_row("Item " + sku, "1", "2", "3", sku, "", "," + description + std::string(18, ','));
  };
  web::RequestOptions o;
  o.form = {{"stock_update_mode", "update"}};

  std::string huge =
      kUploadHeader + "\n" + row_with_description("TEA", std::string(40 * 1024 * 1024, 'x')) + "\n";
  o.files = {{"file", "catalog.csv", "text/csv", std::move(huge)}};
  auto r = client().post("/inventory/upload_products", o);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(last_flash(r), "Error reading CSV file: a cell on line 2 is longer than 128 KiB.");
  EXPECT_EQ(count_products(), 0);

  // Over 12 MiB of rows with long descriptions, the first at the limit exactly.
  const std::string line(4000, 'd');
  std::string big = kUploadHeader + "\n" + row_with_description("P0", std::string(kCellLimit, 'd')) + "\n";
  // P0 is already written, so the counter starts at 1. It serves as the next SKU number and, once
  // the loop ends, as the total of rows, roughly three thousand.
  int rows = 1;
  for (; big.size() < 12 * 1024 * 1024; ++rows)
    big += row_with_description("P" + std::to_string(rows), line) + "\n";
  o.files = {{"file", "catalog.csv", "text/csv", std::move(big)}};
  r = client().post("/inventory/upload_products", o);
  ASSERT_EQ(r.status, 200) << last_flash(r);
  EXPECT_EQ(last_flash(r), "Product data uploaded successfully.");
  EXPECT_EQ(r.last_template().context["summary"]["created"], rows);
  EXPECT_EQ(count_products(), rows);
  // The cell at the limit is stored at full length, not cut short.
  EXPECT_EQ(by_sku("P0")->description->size(), kCellLimit);
}

// A file past the server's body cap never reaches the reader: the till's server leaves the body unread,
// and the upload page says which limit the file passed, over a real socket as a browser sends it.
TEST_F(Upload, AFileOverTheBodyCapIsRefusedNamingTheCap) {
  web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which start() returns.
  options.port = 0;
  options.threads = 2;
  options.payload_max_length = 1024 * 1024;
  web::Server server(app(), options);
  const int port = server.start();
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(30, 0);
  // The browser borrows the test client's session, so that client can later read the message left
  // by the refusal.
  browser.set_default_headers({{"Cookie", "session=" + client().cookie("session").value_or("")}});

  std::string file = kUploadHeader + "\n";
  // The loop stops once the file alone is past the cap, before the multipart framing adds its own
  // bytes.
  for (int n = 0; file.size() <= options.payload_max_length; ++n)
    file += upload_row("Item", "1", "2", "3", "SKU-" + std::to_string(n)) + "\n";
  const httplib::MultipartFormDataItems form{{"stock_update_mode", "update", "", ""},
                                             {"file", file, "catalog.csv", "text/csv"}};
  auto refused = browser.Post("/inventory/upload_products", form);
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->get_header_value("Location"), "/inventory/upload_products");
  const std::string cookie = refused->get_header_value("Set-Cookie");
  // "session=" is 8 characters long: from "session=abc; Path=/" the semicolon is at 11, so 3
  // characters are taken, "abc". With no semicolon the length is huge and substr stops at the end
  // of the text.
  if (!cookie.empty()) client().set_cookie("session", cookie.substr(8, cookie.find(';') - 8));
  EXPECT_EQ(last_flash(client().get("/inventory/upload_products")),
            "Error reading CSV file: the file is larger than 1 MiB.");
  EXPECT_EQ(count_products(), 0);

  // Another page past the cap still answers 413: only the upload words its refusal.
  auto other =
      browser.Post("/inventory/add", std::string(2 * 1024 * 1024, 'x'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(other) << httplib::to_string(other.error());
  EXPECT_EQ(other->status, 413);
  server.stop();
}

}  // namespace
}  // namespace kov::inventory_testing
