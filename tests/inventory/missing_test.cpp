/*
 * Drives the missing-stock pages over HTTP and checks what they leave in the database. The tests
 * create products and missing records through the fixture, post found and written-off quantities,
 * then read back the record, the product's stock and the movement ledger. The register and history
 * tests instead seed records with chosen dates, statuses and costs, and compare the values handed
 * to the page template with sums worked out by hand. Most records start with 10 missing, the
 * quantity add_missing gives when a test sets none.
 */
#include "purchase_fixture.h"

// A record is described by the fields its test sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kov::inventory_testing {
namespace {

// ---- Resolving ---------------------------------------------------------------------------------

struct ResolveCase {
  // The quantities are kept as the text typed into the form, because the expected flash and the
  // movement note repeat them in that form.
  const char* found;
  const char* writeoff;
  const char* flash;
  const char* category;
  // The found part alone is added: 6 found and 4 written off take 5 to 11, while 10 written off
  // leave it at 5.
  double stock_after;  // from 5
  // Stays "missing" while a quantity is pending. Once complete it tells how: resolve:found,
  // resolve:lost, or resolve:partial when the same request both found and wrote off.
  const char* status;
  const char* resolution;
  double remaining;
};

TEST_F(MissingStockTill, ResolutionsRestoreFoundStockAndWriteOffTheRest) {
  const ResolveCase cases[] = {
      {"4", "", "Rice: 4 found & restored. 6 still pending.", "warning", 9, "missing", "partial", 6},
      {"6", "4", "Rice: 6 found & restored, 4 written off. Fully resolved.", "success", 11, "resolve:partial",
       "complete", 0},
      {"", "10", "Rice: 10 written off. Fully resolved.", "success", 5, "resolve:lost", "complete", 0},
      {"", "9.9995", "Rice: 9.9995 written off. Fully resolved.", "success", 5, "resolve:lost", "complete",
       0},
      {"10.001", "", "Rice: 10.001 found & restored. Fully resolved.", "success", 15.001, "resolve:found",
       "complete", 0},
  };
  // Each case gets its own product and record, so the starting point is again 5 in stock and 10
  // missing.
  for (const auto& c : cases) {
    const std::string rice = add_product("Rice", 5, 100.0);
    const std::string uuid = add_missing({.product = rice, .branch = std::string(kAnnex)});
    auto r = resolve(uuid, c.found, c.writeoff);
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/inventory/missing-stock");
    EXPECT_EQ(flash_pair(r), Json::array({c.category, c.flash})) << c.found << "/" << c.writeoff;
    EXPECT_NEAR(product(rice)->stock, c.stock_after, 0.0005) << c.found;
    auto rec = record(uuid);
    EXPECT_EQ(rec->status, c.status) << c.found;
    EXPECT_EQ(rec->resolution_status, c.resolution) << c.found;
    EXPECT_NEAR(*rec->remaining_quantity, c.remaining, 0.0005) << c.found;
    // The product carries a missing quantity of its own, which must follow the record's remainder;
    // with one record per product the two are equal.
    EXPECT_NEAR(product(rice)->missing_quantity, c.remaining, 0.0005) << c.found;
    EXPECT_EQ(rec->resolved_by, std::optional<std::string>(admin_->uuid));
    auto ms = movements(rice);
    // A write-off moves no stock, so it leaves no ledger row. A found quantity leaves exactly one,
    // even when the same request also wrote something off.
    if (std::string(c.found).empty()) {
      EXPECT_TRUE(ms.empty());
    } else {
      ASSERT_EQ(ms.size(), 1u);
      EXPECT_EQ(ms[0]->movement_type, std::optional<std::string>("missing_found"));
      EXPECT_EQ(ms[0]->reference_type, std::optional<std::string>("missing_stock"));
      EXPECT_EQ(ms[0]->reference_uuid, std::optional<std::string>(uuid));
      // The movement belongs to the branch of the missing record, here the annex.
      EXPECT_EQ(ms[0]->branch_uuid, std::optional<std::string>(kAnnex));
      EXPECT_EQ(ms[0]->notes, "Missing stock found: " + std::string(c.found) + " Piece");
      EXPECT_DOUBLE_EQ(*ms[0]->previous_stock, 5);
    }
    orm::Session s = db();
    // Empties the tables for the next round, which adds a product called Rice again. Movements and
    // missing records go before the product they name.
    s.execute("DELETE FROM stock_movement");
    s.execute("DELETE FROM missing_stock");
    s.execute("DELETE FROM product");
    s.commit();
  }
}

// The cases share one record, so a request that wrongly went through would also upset the later
// ones: their messages count on 10 remaining. A total of 0.0005 is too small to count as a
// quantity, and 6 + 4.0011 = 10.0011 is just over what the tolerance lets pass. The pair -5 and 10
// sums to 5, within the remainder, yet is refused for its negative part.
TEST_F(MissingStockTill, RefusedResolutionsChangeNothing) {
  const std::string rice = add_product("Rice", 5, 100.0);
  const std::string uuid = add_missing({.product = rice});
  const struct {
    const char* found;
    const char* writeoff;
    const char* flash;
  } cases[] = {
      {"", "", "Enter at least some quantity to resolve."},
      {"0", "0.0005", "Enter at least some quantity to resolve."},
      {"10.5", "", "Resolution total (10.5) exceeds remaining quantity (10)."},
      {"6", "4.0011", "Resolution total (10.0011) exceeds remaining quantity (10)."},
      {"nan", "", "Found quantity must be a number."},
      {"", "inf", "Written-off quantity must be a number."},
      {"lots", "", "Found quantity must be a number."},
      {"-5", "10", "Error resolving missing stock: Found quantity (-5.0) cannot be negative"},
  };
  for (const auto& c : cases) {
    auto r = resolve(uuid, c.found, c.writeoff);
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(flash_pair(r), Json::array({"danger", c.flash})) << c.found << "/" << c.writeoff;
  }
  // Read once after the loop: the record, the stock and the ledger must be untouched by the whole
  // series of refusals.
  auto rec = record(uuid);
  EXPECT_DOUBLE_EQ(*rec->remaining_quantity, 10);
  EXPECT_DOUBLE_EQ(rec->found_quantity, 0);
  EXPECT_DOUBLE_EQ(rec->writeoff_quantity, 0);
  EXPECT_EQ(rec->resolution_status, "pending");
  EXPECT_DOUBLE_EQ(product(rice)->stock, 5);
  EXPECT_TRUE(movements(rice).empty());
}

// Two quantities share the form: a refusal names the one that is no number, whatever kind of no
// number it is, and the record, stock and ledger stay as they were.
TEST_F(MissingStockTill, AQuantityThatIsNoNumberIsRefusedByName) {
  const std::string rice = add_product("Rice", 5, 100.0);
  const std::string uuid = add_missing({.product = rice});
  // Several of these would get past a plain strtod: it reads nan, inf and the hexadecimal 0x10 as
  // numbers, turns 1e999 into infinity, and in the C locale stops at the comma of "1,5" and
  // returns 1. A change of number parsing has to keep refusing them.
  const char* const unreadable[] = {"two", "nan", "NaN", "inf", "-Infinity", "1e999", "0x10", "1,5"};
  const struct {
    bool found;  // which of the two is the unreadable one
    const char* other;
    const char* flash;
  } fields[] = {
      {true, "", "Found quantity must be a number."},
      {true, "2", "Found quantity must be a number."},
      {false, "", "Written-off quantity must be a number."},
      {false, "2", "Written-off quantity must be a number."},
  };
  for (const auto& f : fields) {
    for (const char* bad : unreadable) {
      SCOPED_TRACE(std::string(f.found ? "found " : "written off ") + bad + ", other " + f.other);
      // With "2" as the other quantity the request is half valid; it is still refused whole, which
      // the remaining 10 checked at the end confirms.
      auto r = f.found ? resolve(uuid, bad, f.other) : resolve(uuid, f.other, bad);
      ASSERT_EQ(r.status, 302);
      EXPECT_EQ(flash_pair(r), Json::array({"danger", f.flash}));
    }
  }
  // Both unreadable: the first of the form is named.
  EXPECT_EQ(flash_pair(resolve(uuid, "two", "three")),
            Json::array({"danger", "Found quantity must be a number."}));
  auto rec = record(uuid);
  EXPECT_DOUBLE_EQ(*rec->remaining_quantity, 10);
  EXPECT_EQ(rec->resolution_status, "pending");
  EXPECT_DOUBLE_EQ(product(rice)->stock, 5);
  EXPECT_TRUE(movements(rice).empty());
}

// The status tells what the completing request did, not the totals. Here 4 are found first and 6
// written off later, which ends as resolve:lost; the same kind of split sent in one request ends
// as resolve:partial. The two quantities on the record do add up over both requests.
TEST_F(MissingStockTill, SecondResolutionCompletesAndAThirdIsTurnedAway) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string uuid = add_missing({.product = rice});
  ASSERT_EQ(resolve(uuid, "4", "").status, 302);
  // A Referer on the till's own host decides where a successful resolution returns to, and the
  // redirect keeps just its path.
  const web::Headers back = {{"Referer", "http://localhost/inventory/product/" + rice + "/missing-history"}};
  auto r = resolve(uuid, "", "6", back);
  EXPECT_EQ(r.location(), "/inventory/product/" + rice + "/missing-history");
  auto rec = record(uuid);
  EXPECT_EQ(rec->status, "resolve:lost");
  EXPECT_DOUBLE_EQ(rec->found_quantity, 4);
  EXPECT_DOUBLE_EQ(rec->writeoff_quantity, 6);

  r = resolve(uuid, "1", "", back);
  EXPECT_EQ(r.location(), "/inventory/missing-stock");
  EXPECT_EQ(flash_pair(r), Json::array({"warning", "This missing stock record is already fully resolved."}));
  // Still the 4 from the first resolution: the refused third request added nothing.
  EXPECT_DOUBLE_EQ(product(rice)->stock, 4);

  // A page of another site is never where the resolution sends the owner back to.
  const std::string other = add_missing({.product = rice});
  // (Sent from the till's own page: a request whose only header names another site is refused first.)
  r = resolve(other, "1", "",
              {{"Origin", "http://localhost"}, {"Referer", "http://evil.example/inventory/missing-stock"}});
  EXPECT_EQ(r.location(), "/inventory/missing-stock");
}

// Another store's record gets the same 404 as a uuid that exists nowhere, and so does the history
// of that store's product. The record is then read straight from the database to show that its 10
// are still pending.
TEST_F(MissingStockTill, RecordsOfAnotherStoreAreNotFound) {
  const std::string rice = add_product("Rice", 0, 100.0, "store-2");
  const std::string uuid = add_missing({.product = rice, .store = "store-2"});
  EXPECT_EQ(resolve(uuid, "1", "").status, 404);
  EXPECT_EQ(resolve("no-such-record", "1", "").status, 404);
  EXPECT_EQ(client().get("/inventory/product/" + rice + "/missing-history").status, 404);
  EXPECT_DOUBLE_EQ(*record(uuid)->remaining_quantity, 10);
}

// ---- The register ------------------------------------------------------------------------------

TEST_F(MissingStockTill, RegisterFiltersRecordsButNotTheOverview) {
  // The quantities 1 to 9 differ, so a quantity is enough to identify a record in the lists below.
  // 8 is deleted and 9 belongs to store-2; neither may show up in a list or a sum.
  const std::string rice = add_product("Rice", 9, 100.0);
  const std::string soap = add_product("ABC Soap", 0, 10.0);
  // This record and the next lie a minute apart on either side of a month's end. They show that
  // date_to takes in its whole day, that date_from starts at midnight, and that the trends split
  // the months there.
  add_missing({.product = rice, .quantity = 1, .created = "2024-03-31 23:59:00"});
  add_missing({.product = soap,
               .quantity = 2,
               .unit_cost = 10,
               .created = "2024-04-01 00:00:00",
               .category = "theft"});
  add_missing({.product = rice, .quantity = 3, .status = "partial", .created = "2024-02-01 08:00:00"});
  add_missing({.product = rice,
               .quantity = 4,
               .status = "resolve:lost",
               .resolution = "complete",
               .branch = std::string(kAnnex),
               .remaining = 0.0});
  add_missing({.product = soap,
               .quantity = 5,
               .status = "writeoff",
               .resolution = "complete",
               .unit_cost = 10,
               .remaining = 0.0});
  add_missing({.product = rice,
               .quantity = 6,
               .status = "resolve:found",
               .resolution = "complete",
               .remaining = 0.0});
  add_missing({.product = rice,
               .quantity = 7,
               .status = "resolve:partial",
               .resolution = "complete",
               .remaining = 0.0});
  add_missing({.product = rice, .quantity = 8, .deleted = true});
  add_missing({.product = rice, .quantity = 9, .store = "store-2"});

  // The page values hold the quantity as text, hence stod. Sorting leaves the order of the rows
  // out of the comparison.
  const auto quantities = [](const Json& v) {
    std::vector<double> out;
    for (const auto& r : v["records"]) out.push_back(std::stod(r["missing_quantity"].get<std::string>()));
    std::sort(out.begin(), out.end());
    return out;
  };
  // No status parameter means the status "missing", while an empty one means no status filter.
  // That is why the searches without a status find 2 but not 5, the other soap record, and why
  // date_to does not list 3, which is from February but partial. The filter "lost" covers both
  // resolve:lost and writeoff. The search is trimmed and ignores case.
  const struct {
    std::string query;
    std::vector<double> listed;
  } cases[] = {
      {"", {1, 2}},
      {"?status=", {1, 2, 3, 4, 5, 6, 7}},
      {"?status=partial", {3}},
      {"?status=lost", {4, 5}},
      {"?status=found", {6}},
      {"?status=resolve:partial", {7}},
      {"?status=&shrinkage_category=theft", {2}},
      {"?status=&branch_uuid=" + std::string(kAnnex), {4}},
      {"?product_search=%20abc%20", {2}},
      {"?date_to=2024-03-31", {1}},
      {"?date_from=2024-04-01&date_to=2024-04-01", {2}},
  };
  Json first_summary;
  for (const auto& c : cases) {
    const Json v = register_page(c.query);
    EXPECT_EQ(quantities(v), c.listed) << c.query;
    // The unfiltered first case supplies the summary, and the filtered ones must repeat it
    // unchanged.
    if (first_summary.is_null()) first_summary = v["summary"];
    EXPECT_EQ(v["summary"], first_summary) << c.query;
  }
  const Json& s = first_summary;
  // Records 1, 2 and 3: a partial one still counts as unresolved.
  EXPECT_EQ(s["unresolved_count"], 3);
  EXPECT_DOUBLE_EQ(s["unresolved_quantity"].get<double>(), 6);
  // 1 and 3 of rice at 100, 2 of soap at 10.
  EXPECT_DOUBLE_EQ(s["unresolved_cost_value"].get<double>(), 420);
  EXPECT_EQ(s["writeoff_count"], 2);
  EXPECT_EQ(s["lost_count"], 2);
  // Quantity 4 at 100 and 5 at 10. Record 7, with status resolve:partial, counts neither here nor
  // among the found.
  EXPECT_DOUBLE_EQ(s["writeoff_cost_value"].get<double>(), 450);
  EXPECT_EQ(s["found_count"], 1);
  // Inventory 900 and 420 pending.
  EXPECT_DOUBLE_EQ(s["missing_rate"].get<double>(), 420.0 / 1320.0 * 100);
  // The score is 100 less the missing rate, rounded to one decimal: 420 / 1320 is 31.818 percent,
  // which gives 68.2. The rate itself stays unrounded.
  EXPECT_DOUBLE_EQ(s["health_score"].get<double>(), 68.2);

  const Json v = register_page();
  // Month, cost and number of records, whatever their status. March holds 1, 4, 6 and 7 at 100 and
  // 5 at 10, so 1800 + 50 = 1850 over five records.
  EXPECT_EQ(v["monthly_trends"],
            Json::parse(R"([["2024-02", 300.0, 1], ["2024-03", 1850.0, 5], ["2024-04", 20.0, 1]])"));
  EXPECT_EQ(v["branch_writeoffs"].size(), 2u);
  // The costliest product comes first: 400 for rice against 50 for soap.
  EXPECT_EQ(v["product_writeoffs"][0], Json::array({"Rice", 400.0}));
  // Neither write-off has a category, so they share one null group. The theft record is unresolved
  // and does not appear.
  EXPECT_EQ(v["category_writeoffs"], Json::parse(R"([[null, 450.0]])"));
  EXPECT_EQ(v["filters"]["status"], "missing");
  // The branch filter offers this store's branches only; the names of all serve the rows.
  std::vector<std::string> offered;
  for (const auto& b : v["branches"]) offered.push_back(b["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"Annex", "Main"}));
  EXPECT_EQ(v["branch_map"]["branch-other"], "Elsewhere");
}

TEST_F(MissingStockTill, InvalidDatesAreIgnoredWithAWarning) {
  // An unreadable date drops its filter instead of emptying the list, so the record is still
  // shown. The start date comes back in the form as typed, without the spaces around it.
  const std::string rice = add_product("Rice", 1, 100.0);
  add_missing({.product = rice});
  auto r = client().get("/inventory/missing-stock?date_from=%2031/03/2024%20&date_to=tomorrow");
  ASSERT_EQ(r.status, 200);
  const Json& v = r.last_template().values;
  EXPECT_EQ(v["records"].size(), 1u);
  EXPECT_EQ(v["filters"]["date_from"], "31/03/2024");
  EXPECT_NE(r.body.find("Invalid start date. Use YYYY-MM-DD."), std::string::npos);
  EXPECT_NE(r.body.find("Invalid end date. Use YYYY-MM-DD."), std::string::npos);
}

// With no stock and nothing missing the rate would be 0 divided by 0; the page must answer 0 and
// full health.
TEST_F(MissingStockTill, EmptyRegisterIsHealthy) {
  const Json v = register_page();
  EXPECT_EQ(v["records"], Json::array());
  EXPECT_EQ(v["summary"]["health_score"], 100.0);
  EXPECT_EQ(v["summary"]["missing_rate"], 0.0);
  EXPECT_EQ(v["monthly_trends"], Json::array());
}

// ---- One product's history ---------------------------------------------------------------------

TEST_F(MissingStockTill, HistorySumsTheProductsRecords) {
  const std::string rice = add_product("Rice", 0, 100.0);
  const std::string soap = add_product("Soap", 0, 100.0);
  add_missing({.product = rice, .quantity = 10, .created = "2024-01-01 00:00:00"});
  const std::string partial = add_missing({.product = rice, .quantity = 4, .created = "2024-02-01 00:00:00"});
  const std::string done = add_missing({.product = rice, .quantity = 2, .created = "2024-03-01 00:00:00"});
  add_missing({.product = rice, .quantity = 50, .deleted = true});
  add_missing({.product = soap, .quantity = 3});
  ASSERT_EQ(resolve(partial, "1", "").status, 302);
  ASSERT_EQ(resolve(done, "1", "1").status, 302);

  auto r = client().get("/inventory/product/" + rice + "/missing-history");
  ASSERT_EQ(r.status, 200);
  const Json& v = r.last_template().values;
  ASSERT_EQ(v["records"].size(), 3u);
  // Newest first: the record created in March leads.
  EXPECT_EQ(v["records"][0]["uuid"], done);
  // Missing: 10 + 4 + 2 = 16, without the deleted 50 and the soap. Pending: the untouched 10 and
  // the 3 left of the 4, so two active records. The cost is 16 at 100, counted on everything that
  // went missing, including the 2 found again.
  EXPECT_EQ(v["summary"],
            Json::parse(R"({"total_records": 3, "total_missing_qty": 16.0, "total_found_qty": 2.0,
      "total_writeoff_qty": 1.0, "total_lost_qty": 1.0, "active_pending_qty": 13.0, "active_count": 2,
      "total_cost_lost": 1600.0})"));
  EXPECT_EQ(v["branch_map"][kMain], "Main");
  EXPECT_EQ(client().get("/inventory/product/no-such/missing-history").status, 404);
}

}  // namespace
}  // namespace kov::inventory_testing
