// The sales dashboard: who sees which sales, the day and range windows with the window before, the
// growth, the best sellers and the catalogue the page's stock table loads.
#include <chrono>

#include "platform/tz/tz.h"
#include "sales/sales_fixture.h"

namespace kov::sales_testing {
namespace {

using Dashboard = SalesTill;

// The catalogue endpoint's answer, checked to be a JSON answer.
web::TestResponse catalogue(web::TestClient& c, const std::string& if_none_match = "") {
  web::RequestOptions o;
  // The header is sent when a tag is given. Without one the request is unconditional and the full
  // list comes back.
  if (!if_none_match.empty()) o.headers.set("If-None-Match", if_none_match);
  return c.get("/dashboard/products", o);
}

// Gives back the values handed to the template, not the HTML, so tests can compare figures
// directly. They are copied out, as the response ends with this call. A status other than 200 is
// reported with the body, but the test goes on.
Json page(web::TestClient& c, web::MultiDict query = {}) {
  web::RequestOptions o;
  o.query = std::move(query);
  auto r = c.get("/dashboard/", o);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.last_template().values;
}

// The cashier sees the cashier's own sale, 2 x 100 = 200, while the owner sees both sales of the
// store, (2 + 3) x 100 = 500.
TEST_F(Dashboard, EverySignedInUserReachesItAndSeesTheSalesTheyMay) {
  const std::string rice = add_product({.stock = 100});
  const std::string today = shop_day(0) + " 10:00:00";
  add_sale({.user = cashier_->uuid, .lines = {{.product = rice, .quantity = 2}}, .date = today});
  add_sale({.user = colleague_->uuid, .lines = {{.product = rice, .quantity = 3}}, .date = today});
  // This sale is the owner's own, so it is its store, not its seller, that keeps it out of the
  // owner's figures.
  add_sale({.user = owner_->uuid, .lines = {{.product = rice}}, .date = today, .store = "store-2"});

  const Json mine = page(client());
  EXPECT_EQ(mine["total_sales"], 1);
  EXPECT_EQ(mine["total_revenue"], 200.0);
  EXPECT_EQ(mine["best_selling_products"], Json::parse(R"([{"name": "Rice", "total_quantity": 2.0}])"));

  auto owner = client_of("owner");
  const Json all = page(*owner);
  EXPECT_EQ(all["total_sales"], 2);  // another store's sale is not the owner's to see
  EXPECT_EQ(all["total_revenue"], 500.0);
  EXPECT_EQ(all["chart_labels"], Json({"Rice"}));
  EXPECT_EQ(all["chart_data"], Json({5.0}));
  // Sales are narrowed by user but products are not: the cashier and the owner get the same count
  // and the same catalogue text.
  EXPECT_EQ(all["product_count"], mine["product_count"]);
  EXPECT_EQ(catalogue(*owner).body, catalogue(client()).body);

  // The page answers GET, not POST, and the address without its last slash redirects to the one
  // with it. A visitor who has not signed in is redirected from both the page and the catalogue.
  EXPECT_EQ(owner->post("/dashboard/").status, 405);
  EXPECT_EQ(owner->get("/dashboard").status, 308);
  web::TestClient anonymous(app());
  EXPECT_EQ(anonymous.get("/dashboard/").status, 302);
  EXPECT_EQ(anonymous.get("/dashboard/products").status, 302);
}

TEST_F(Dashboard, WindowsAreHalfOpenDaysWithTheWindowBeforeOfTheSameLength) {
  const std::string rice = add_product({.stock = 100});
  // Each sale is a single line with the default quantity, so its price is also what it adds to the
  // revenue.
  const auto sale_at = [&](const std::string& date, double price) {
    add_sale({.user = cashier_->uuid, .lines = {{.product = rice, .unit_price = price}}, .date = date});
  };
  // The range 8 to 14 March takes 150 + 100 = 250 and the seven days before it 100 + 100 = 200, so
  // growth is 50 / 200 = 25%. The sales sit on the edges of the windows, so a bound that is off by
  // a moment changes a total.
  sale_at("2026-03-01 00:00:00", 100);         // first day of the week before
  sale_at("2026-03-07 23:59:59.999999", 100);  // last moment of the week before
  sale_at("2026-03-08 00:00:00", 150);         // first moment of the range
  // The fraction of a second matters: an end bound of 23:59:59 would lose this sale, while "before
  // midnight of the next day" keeps it.
  sale_at("2026-03-14 23:59:59.400000", 100);  // late on the range's last day
  // Exactly at the excluded end. Its large price would turn 250 into 1250 if the end were counted
  // in.
  sale_at("2026-03-15 00:00:00", 1000);        // after the range
  // Today's 40 against yesterday's 80 gives -50%. Yesterday's 80 against a day without sales gives
  // 100%.
  sale_at(shop_day(0) + " 09:00:00", 40);
  sale_at(shop_day(-1) + " 09:00:00", 80);

  // The last three texts are what the page shows back. They can differ from the window used: a
  // range overrides the period, yet the period sent is still returned.
  struct Case {
    const char* what;
    web::MultiDict query;
    Json revenue, sales, growth;
    std::string start, end, period;
  };
  const std::vector<Case> cases = {
      {"default: today against yesterday", {}, 40.0, 1, -50.0, shop_day(0), shop_day(0), "today"},
      {"yesterday against the day before",
       {{"period", "yesterday"}},
       80.0,
       1,
       100.0,
       shop_day(-1),
       shop_day(-1),
       "yesterday"},
      {"an unknown period counts as today",
       {{"period", "week"}},
       40.0,
       1,
       -50.0,
       shop_day(0),
       shop_day(0),
       "today"},
      {"a range wins over the period; the texts come back as sent",
       {{"period", "yesterday"}, {"start_date", "2026-3-8"}, {"end_date", "2026-03-14"}},
       250.0,
       2,
       25.0,
       "2026-3-8",
       "2026-03-14",
       "yesterday"},
      {"one end of a range alone is ignored",
       {{"start_date", "2026-03-08"}},
       40.0,
       1,
       -50.0,
       shop_day(0),
       shop_day(0),
       "today"},
      {"a reversed range holds no sale",
       {{"start_date", "2026-03-14"}, {"end_date", "2026-03-08"}},
       0,
       0,
       0,
       "2026-03-14",
       "2026-03-08",
       "today"},
  };
  // The sales above are shared by the cases and the requests only read, so the cases do not depend
  // on their order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json v = page(client(), c.query);
    EXPECT_EQ(v["total_revenue"], c.revenue);
    EXPECT_EQ(v["total_sales"], c.sales);
    EXPECT_EQ(v["growth_pct"], c.growth);
    EXPECT_EQ(v["start_date"], c.start);
    EXPECT_EQ(v["end_date"], c.end);
    EXPECT_EQ(v["period"], c.period);
  }
}

// The start is a real date and the end is not, and the pair is dropped as a whole instead of
// keeping the good half.
TEST_F(Dashboard, AnImpossibleDateFallsBackToTodayWithAWarning) {
  const std::string rice = add_product({.stock = 100});
  add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .date = shop_day(0) + " 09:00:00"});
  add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .date = "2026-02-10 09:00:00"});
  // The request is made here and not through page(), because the warning is in the template's
  // context, which page() does not return.
  web::RequestOptions o;
  o.query = {{"start_date", "2026-02-01"}, {"end_date", "2026-02-30"}};
  const auto r = client().get("/dashboard/", o);
  ASSERT_EQ(r.status, 200);
  const Json& v = r.last_template().values;
  EXPECT_EQ(v["total_sales"], 1);
  // The range 1 to 28 February would also hold one sale, so it is this date, not the count above,
  // that shows the default day was used.
  EXPECT_EQ(v["start_date"], shop_day(0));
  // A flashed message is a pair of category and text, and the first one waiting must be this
  // warning.
  EXPECT_EQ(r.last_template().context["session"]["_flashes"][0],
            Json({"warning", "Invalid date; showing the default period."}));
}

// Growth is (current - previous) / previous x 100 when the window before took in money. Otherwise
// it is 100 if there is revenue now and 0 if there is none.
TEST_F(Dashboard, GrowthFollowsTheRevenueOfBothWindows) {
  struct Case {
    double previous, current;
    Json growth;
  };
  // In the last row the plain formula would give (30 + 20) / -20 = -250%, a fall where revenue
  // rose. A negative window before is therefore treated like an empty one.
  const std::vector<Case> cases = {{200, 250, 25.0}, {200, 0, -100.0}, {300, 100, -66.66666666666666},
                                   {0, 50, 100.0},   {0, 0, 0},        {-20, 30, 100.0}};
  int day = 0;
  for (const Case& c : cases) {
    const std::string rice = add_product({.stock = 100});
    // Each case on a day of its own in March 2025, with the day before it as the window before.
    const std::string d = "2025-03-" + std::string(day < 4 ? "0" : "") + std::to_string(2 * day + 2);
    // The cases use the pairs 1 and 2, 3 and 4, up to 11 and 12 March, so no sale falls in another
    // case's windows. The two dates reach two digits at different cases (10 at the fifth, 11 at
    // the sixth), hence the different limits for the leading zero.
    const std::string before = "2025-03-" + std::string(day < 5 ? "0" : "") + std::to_string(2 * day + 1);
    day++;
    // A zero means no sale at all, so these cases cover a window without rows.
    if (c.previous != 0)
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = rice, .unit_price = c.previous}},
                .date = before + " 12:00:00"});
    if (c.current != 0)
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = rice, .unit_price = c.current}},
                .date = d + " 12:00:00"});
    SCOPED_TRACE(d);
    // Start and end are the same day, which makes a window of one day, and so the window before it
    // is one day as well.
    EXPECT_EQ(page(client(), {{"start_date", d}, {"end_date", d}})["growth_pct"], c.growth);
  }
}

// Twelve products compete for ten places: P0 to P10 sell 1 to 11 units and Crate sells 5.5, so P0
// and P1 drop out.
TEST_F(Dashboard, BestSellersAreTheTenLargestQuantitiesInTheUnitSold) {
  std::vector<std::string> products;
  for (int i = 0; i < 11; ++i)
    products.push_back(add_product({.name = "P" + std::to_string(i), .stock = 1000}));
  const std::string day = shop_day(0) + " 10:00:00";
  for (int i = 0; i < 11; ++i)
    add_sale({.user = cashier_->uuid,
              .lines = {{.product = products[i], .quantity = double(i + 1)}},
              .date = day});
  // Two lines of a bulk unit of 12 and 3.5 pieces: 5.5 units sold, not 27.5 pieces; a removed line
  // of a live sale still counts, a deleted sale does not.
  const std::string crate = add_product({.name = "Crate", .stock = 1000});
  // Each of the two sales is one Dozen and counts as 1, not 12. With the 2.5 below and the removed
  // line of 1, Crate comes to 1 + 1 + 2.5 + 1 = 5.5.
  for (int i = 0; i < 2; ++i)
    add_sale({.user = cashier_->uuid,
              .lines = {{.product = crate, .unit = "Dozen", .per_unit = 12}},
              .date = day});
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = crate, .quantity = 2.5}, {.product = crate, .deleted = true}},
            .date = day});
  // If this sale still counted after being deleted, its 50 would lift Crate from seventh place to
  // first.
  const std::string gone =
      add_sale({.user = cashier_->uuid, .lines = {{.product = crate, .quantity = 50}}, .date = day});
  {
    orm::Session s = db();
    auto sale = s.get<models::Sale>(orm::Value(gone));
    sale->deleted = true;
    s.commit();
  }
  const Json v = page(client());
  // Asserted, since the checks below index into the lists, up to the seventh place.
  ASSERT_EQ(v["chart_labels"].size(), 10u);
  EXPECT_EQ(v["chart_labels"][0], "P10");
  EXPECT_EQ(v["chart_data"][0], 11.0);
  // Six products, P10 down to P5, sold 11 to 6 units, so Crate with 5.5 comes seventh, ahead of P4
  // with 5.
  EXPECT_EQ(v["best_selling_products"][6], Json::parse(R"({"name": "Crate", "total_quantity": 5.5})"));
  for (const auto& label : v["chart_labels"]) EXPECT_NE(label, "P0");
}

// Shows three ways a sold product can be gone or incomplete. One marked deleted keeps its name in
// the chart, one with an empty name is labelled Unknown, and one whose row no longer exists is
// dropped.
TEST_F(Dashboard, AMissingProductIsLeftOutAndANamelessOneIsUnknown) {
  const std::string kept = add_product({.name = "Kept", .stock = 100});
  const std::string nameless = add_product({.name = "Nameless", .stock = 100});
  const std::string removed = add_product({.name = "Removed", .stock = 100});
  const std::string erased = add_product({.name = "Erased", .stock = 100});
  const std::string day = shop_day(0) + " 10:00:00";
  // The falling quantities fix the order of the labels, so the result can be compared as one list.
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = kept, .quantity = 4},
                      {.product = nameless, .quantity = 3},
                      {.product = removed, .quantity = 2},
                      {.product = erased, .quantity = 1}},
            .date = day});
  {
    orm::Session s = db();
    s.get<models::Product>(orm::Value(nameless))->name = std::string();
    s.get<models::Product>(orm::Value(removed))->deleted = true;
    s.commit();
    // A row removed behind the data layer's back, its lines left pointing at it.
    s.execute("PRAGMA foreign_keys = OFF");
    s.execute("DELETE FROM product WHERE uuid = :u", {{"u", erased}});
    s.commit();
  }
  const Json v = page(client());
  EXPECT_EQ(v["chart_labels"], Json({"Kept", "Unknown", "Removed"}));
}

TEST_F(Dashboard, TheCatalogueIsServedSafelyApartFromThePage) {
  // The name holds what could break a page or a script: a closing script tag, quotes, an ampersand
  // and a character outside ASCII, given as its UTF-8 bytes.
  const std::string odd = add_product({.name = "Bad</script><b>'x'&\xe2\x82\xa6", .stock = 12.5});
  // Of these three just the inactive product belongs in the catalogue. The deleted one and the
  // other store's are left out, which makes two with the odd one.
  add_product({.name = "Hidden", .active = false});
  add_product({.name = "Gone", .deleted = true});
  add_product({.name = "Far", .store = "store-2"});
  const Json v = page(client());
  EXPECT_FALSE(v.contains("all_products_full_data"));  // the page no longer carries the catalogue
  auto r = catalogue(client());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.content_type().find("application/json"), std::string::npos);
  // The checks on the raw text come before parsing, because parsing turns the escapes back into
  // the characters and would hide how they were written.
  const std::string text = r.body;
  EXPECT_EQ(text.find("</script>"), std::string::npos);
  EXPECT_NE(text.find("\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(text.find("\\u20a6"), std::string::npos);  // the naira sign, written in ASCII
  const Json products = Json::parse(text);
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(v["product_count"], 2);
  for (const auto& p : products) {
    // The other product is Hidden, listed with active false so that the table can show it as such.
    if (p["id"] != odd) {
      EXPECT_EQ(p["active"], false);
      continue;
    }
    EXPECT_EQ(p["name"], "Bad</script><b>'x'&\xe2\x82\xa6");
    EXPECT_EQ(p["stock"], 12.5);
    // Values that were not set differ by member: the barcode comes as empty text, the expiry date
    // and maximum stock as null.
    EXPECT_EQ(p["barcode"], "");
    EXPECT_EQ(p["expiry_date"], nullptr);
    EXPECT_EQ(p["max_stock_level"], nullptr);
  }
  const auto body = client().get("/dashboard/").body;
  EXPECT_EQ(body.find("Bad</script>"), std::string::npos);
  EXPECT_NE(body.find("/dashboard/products"), std::string::npos);  // where the script loads it from
}

TEST_F(Dashboard, ABrowserHoldingTheCurrentCatalogueIsToldItIsNotModified) {
  const std::string rice = add_product({.name = "Rice"});
  auto first = catalogue(client());
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.headers.get("ETag", "");
  // An empty tag must stop the test, because catalogue() would leave the header out and the next
  // request would not be conditional.
  ASSERT_FALSE(tag.empty());

  auto again = catalogue(client(), tag);
  // A 304 has no body, as the browser reuses its own copy, but it repeats the tag that copy is
  // held under.
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.get("ETag", ""), tag);

  // Any member the table may show changes the tag, also one the till's own list does not watch.
  {
    orm::Session s = db();
    s.get<models::Product>(orm::Value(rice))->description = "Long grain";
    s.commit();
  }
  auto changed = catalogue(client(), tag);
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.get("ETag", ""), tag);
  EXPECT_EQ(Json::parse(changed.body).at(0)["description"], "Long grain");
}

// The tag is a version the database raises on every write the table could show: a change of any shown
// column, a product added, removed, moved out of the store or deleted, by any path (the pull writes
// rows straight into the table). A write the table cannot show keeps a browser's list current.
TEST_F(Dashboard, EveryChangeTheStockTableCouldShowChangesTheCatalogueTag) {
  const std::string rice = add_product({.name = "Rice"});
  add_product({.name = "Beans"});
  // The order of the rows matters. The row 'p-new' is added, renamed, marked deleted and then
  // erased, and each step needs the one before. Rice leaves the store after the updates of its
  // columns, since changes to a product of another store are not what those rows are about.
  const struct {
    const char* change;
    const char* sql;
  } changes[] = {
      {"name", "UPDATE product SET name = 'Brown rice' WHERE uuid = :p"},
      {"barcode", "UPDATE product SET barcode = '4006381333931' WHERE uuid = :p"},
      {"sku", "UPDATE product SET sku = 'RICE-2' WHERE uuid = :p"},
      {"description", "UPDATE product SET description = 'Long grain' WHERE uuid = :p"},
      {"cost price", "UPDATE product SET cost_price = 55 WHERE uuid = :p"},
      {"selling price", "UPDATE product SET selling_price = 120 WHERE uuid = :p"},
      {"stock", "UPDATE product SET stock = 4.5 WHERE uuid = :p"},
      {"minimum stock", "UPDATE product SET min_stock_level = 3 WHERE uuid = :p"},
      {"maximum stock", "UPDATE product SET max_stock_level = 90 WHERE uuid = :p"},
      {"category", "UPDATE product SET category_uuid = NULL WHERE uuid = :p"},
      {"supplier", "UPDATE product SET supplier_uuid = NULL WHERE uuid = :p"},
      {"active", "UPDATE product SET active = 0 WHERE uuid = :p"},
      {"created", "UPDATE product SET created_at = '2026-01-02 08:00:00.000000+00:00' WHERE uuid = :p"},
      {"updated", "UPDATE product SET updated_at = '2026-01-03 08:00:00.000000+00:00' WHERE uuid = :p"},
      {"expiry", "UPDATE product SET expiry_date = '2027-05-01' WHERE uuid = :p"},
      {"location", "UPDATE product SET location = 'Aisle 3' WHERE uuid = :p"},
      {"image", "UPDATE product SET image_url = '/static/rice.png' WHERE uuid = :p"},
      {"last restock", "UPDATE product SET last_restock_date = '2026-02-01 09:00:00.000000' WHERE uuid = :p"},
      {"last sale", "UPDATE product SET last_sold_date = '2026-02-02 09:00:00.000000' WHERE uuid = :p"},
      {"a product added",
       "INSERT INTO product (uuid, name, sku, cost_price, selling_price, stock, missing_quantity, base_unit, store_uuid, "
       "deleted, created_at, vector_clock) VALUES ('p-new', 'Salt', 'SALT', 1, 2, 1, 0, 'Piece', 'store-1', 0, "
       "'2026-01-01 08:00:00.000000+00:00', '{}')"},
      {"the key", "UPDATE product SET uuid = 'p-renamed' WHERE uuid = 'p-new'"},
      {"deleted", "UPDATE product SET deleted = 1 WHERE uuid = 'p-renamed'"},
      {"moved to another store", "UPDATE product SET store_uuid = 'store-2' WHERE uuid = :p"},
      {"removed", "DELETE FROM product WHERE uuid = 'p-renamed'"},
  };
  std::string tag = catalogue(client()).headers.get("ETag", "");
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    // Confirms that the tag held is current before the change, so the 200 below can be put down to
    // this one statement.
    ASSERT_EQ(catalogue(client(), tag).status, 304);
    {
      orm::Session s = db();
      // The statements about the added row carry their key in the text and have no :p, so the
      // parameter is bound just where the text contains it.
      s.execute(c.sql, std::string(c.sql).find(":p") != std::string::npos ? orm::Params{{"p", rice}}
                                                                            : orm::Params{});
      s.commit();
    }
    const auto after = catalogue(client(), tag);
    ASSERT_EQ(after.status, 200);
    EXPECT_NE(after.headers.get("ETag", ""), tag);
    // The next case starts from the new tag. With the first one kept, each later request would
    // differ anyway and prove nothing about its own change.
    tag = after.headers.get("ETag", "");
  }
  // Rice has moved to another store and the added product is erased.
  EXPECT_EQ(Json::parse(catalogue(client()).body).size(), 1u) << "Beans is all that is left here";
  {
    orm::Session s = db();
    // There is no WHERE, so Beans, which is still listed, is written as well. The tag must stay
    // valid although a shown row was touched.
    s.execute("UPDATE product SET last_synced = '2026-03-01 00:00:00', vector_clock = '{\"t\": 2}'");
    s.commit();
  }
  EXPECT_EQ(catalogue(client(), tag).status, 304) << "sync stamps are not shown";
}

// A database whose counter could not be set up still tags the list, by its content.
TEST_F(Dashboard, WithoutItsCounterTheCatalogueIsTaggedByItsContent) {
  const std::string rice = add_product({.name = "Rice"});
  {
    orm::Session s = db();
    // In LIKE an underscore stands for any one character, so it is escaped to match the literal
    // name. The trailing % takes in each trigger whose name begins this way.
    for (const auto& row : s.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                     "'dashboard\\_catalogue\\_version%' ESCAPE '\\'"))
      s.execute("DROP TRIGGER " + row[0].as_text());
    // The triggers go first. One left behind that writes to this table would make the product
    // update below fail once the table is gone.
    s.execute("DROP TABLE dashboard_catalogue_version");
    s.commit();
  }
  const std::string tag = catalogue(client()).headers.get("ETag", "");
  ASSERT_FALSE(tag.empty());
  // With nothing changed the same content gives the same tag again, so the browser's copy still
  // counts as current.
  EXPECT_EQ(catalogue(client(), tag).status, 304);
  {
    orm::Session s = db();
    // With the counter gone, the new location in the list itself is what has to change the tag.
    s.execute("UPDATE product SET location = 'Aisle 3' WHERE uuid = :p", {{"p", rice}});
    s.commit();
  }
  EXPECT_EQ(catalogue(client(), tag).status, 200);
}

}  // namespace
}  // namespace kov::sales_testing
