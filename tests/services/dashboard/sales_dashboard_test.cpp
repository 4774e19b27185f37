// The sales dashboard's reads: a window's figures against the window before, the best sellers of the
// user's store, the products counted and listed for the store, and the catalogue's tag.
#include "services/dashboard/sales_dashboard.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "migrations/catalogue_version.h"
#include "models/catalogue.h"
#include "models/money_totals.h"
#include "models/stock_sales.h"
#include "services/customers/customer_operations.h"

namespace kov::testing {
namespace {

namespace dashboard = services::dashboard;
using orm::Date;

// The parse result is dereferenced unchecked, so the text must be a valid date.
Date day(const char* text) { return *orm::parse_date(text); }

// Sets up products and sales in the test database, then reads them back through the dashboard.
// Helpers commit each row, so a test can call them in any order as long as a product exists before
// its sale.
class SalesDashboard : public ShopOperations {
 protected:
  // The base fixture goes first, since the two installs below run on its session's connection. The
  // catalogue step demands a logger, and the null sink keeps its lines out of the test output.
  void SetUp() override {
    ShopOperations::SetUp();
    models::money_totals::install(session().connection());
    spdlog::logger quiet("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
    migrations::ensure_catalogue_version(session().connection(), quiet);
  }

  // The returned object stays attached to the session: a test can change a field and commit to
  // store it, as the catalogue test does with a deletion and a new location.
  std::shared_ptr<models::Product> product(const std::optional<std::string>& name,
                                           const std::string& store = kStore) {
    auto p = std::make_shared<models::Product>();
    p->name = name;
    p->sku = "sku-" + std::to_string(++serial_);
    p->cost_price = 5.0;
    p->selling_price = 10.0;
    p->store_uuid = store;
    session().add(p);
    session().commit();
    return p;
  }

  // A sale of one line of `quantity` at 10 each.
  void sale(const models::Product& p, double quantity, const std::string& date) {
    auto s = std::make_shared<models::Sale>();
    s->user_uuid = kActorUser;
    s->total = quantity * 10;
    s->amount_paid = quantity * 10;
    s->balance = 0.0;
    s->sale_date = orm::parse_timestamp(date);
    session().add(s);
    // The line below refers to the sale by uuid, so the sale is written first.
    session().flush();
    auto item = std::make_shared<models::SaleItem>();
    item->sale_uuid = s->uuid;
    item->product_uuid = p.uuid;
    item->quantity = quantity;
    item->base_unit_quantity = quantity;
    item->unit_price = 10.0;
    item->line_total = quantity * 10;
    session().add(item);
    session().commit();
  }

  // With no store, the filter carries a null value in place of a uuid, and the same absent store
  // goes in as the last argument.
  dashboard::DashboardFigures figures(const char* start, const char* end,
                                      const std::optional<std::string>& store = std::string(kStore)) {
    const dashboard::Visible visible{false, store ? orm::Value(*store) : orm::Value(), std::nullopt};
    return dashboard::dashboard_figures(session(), visible, day(start), day(end), store);
  }

  // Raised before use, so the first sku is sku-1 and no two products in a test share one.
  int serial_ = 0;
};

// The seven days from 8 to 14 March are set against 1 to 7 March: 15 + 10 units at 10 give 250
// against 100, a growth of 150 / 100, or 150%. With nothing before, any takings count as 100%;
// with nothing in either window there is no growth figure at all.
TEST_F(SalesDashboard, AWindowIsSetAgainstTheWindowBeforeOfTheSameLength) {
  auto rice = product("Rice");
  sale(*rice, 10, "2026-03-07 23:59:59");  // last moment of the week before
  sale(*rice, 15, "2026-03-08 00:00:00");  // first moment of the range
  sale(*rice, 10, "2026-03-14 23:00:00");
  sale(*rice, 100, "2026-03-16 00:00:00");  // after the range, a day later
  struct Case {
    const char* what;
    const char* start;
    const char* end;
    double revenue, previous;
    std::optional<double> growth;
  } cases[] = {
      {"a week against the week before", "2026-03-08", "2026-03-14", 250, 100, 150.0},
      {"only this window took anything", "2026-03-16", "2026-03-16", 1000, 0, 100.0},
      {"a day against a better one", "2026-03-08", "2026-03-08", 150, 100, 50.0},
      {"neither window took anything", "2026-04-01", "2026-04-02", 0, 0, std::nullopt},
      {"a reversed window holds nothing", "2026-03-14", "2026-03-08", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = figures(c.start, c.end);
    EXPECT_DOUBLE_EQ(f.current.total, c.revenue);
    EXPECT_DOUBLE_EQ(f.previous.total, c.previous);
    // Asserted first, because the value is dereferenced below only on the strength of the expected
    // one.
    ASSERT_EQ(f.growth_pct.has_value(), c.growth.has_value());
    if (c.growth) {
      EXPECT_DOUBLE_EQ(*f.growth_pct, *c.growth);
    }
  }
  EXPECT_TRUE(figures("2026-03-14", "2026-03-08").best_sellers.empty());
}

// The other store's 9 units would top the list if they were counted. The product with an empty
// name is listed as "Unknown" and still counts among the three.
TEST_F(SalesDashboard, BestSellersAreTheStoresProductsByQuantity) {
  auto rice = product("Rice");
  auto beans = product("Beans");
  auto nameless = product("");
  auto far = product("Far", kOtherStore);
  sale(*rice, 2, "2026-03-10 09:00:00");
  sale(*beans, 5, "2026-03-10 10:00:00");
  sale(*nameless, 1, "2026-03-10 11:00:00");
  sale(*far, 9, "2026-03-10 12:00:00");
  const auto f = figures("2026-03-10", "2026-03-10");
  ASSERT_EQ(f.best_sellers.size(), 3u);  // another store's product is left out
  EXPECT_EQ(f.best_sellers[0].name, "Beans");
  EXPECT_DOUBLE_EQ(f.best_sellers[0].quantity, 5);
  EXPECT_EQ(f.best_sellers[1].name, "Rice");
  EXPECT_EQ(f.best_sellers[2].name, "Unknown");
  ASSERT_TRUE(f.store);
  EXPECT_EQ(f.store->uuid, kStore);
  EXPECT_EQ(f.product_count, 3);
  // A user without a store sees products without one only, and no store.
  const auto unscoped = figures("2026-03-10", "2026-03-10", std::nullopt);
  EXPECT_FALSE(unscoped.store);
  EXPECT_EQ(unscoped.product_count, 0);
}

// Only rice is both live and in the store. A barcode never set is listed as an empty string, while
// a stock level never set is null.
TEST_F(SalesDashboard, TheCatalogueListsTheStoresLiveProductsAndItsTagFollowsThem) {
  auto rice = product("Rice");
  auto gone = product("Gone");
  gone->deleted = true;
  product("Far", kOtherStore);
  session().commit();
  const auto entries = dashboard::catalogue_entries(session(), std::string(kStore));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], rice->uuid);
  EXPECT_EQ(entries[0]["name"], "Rice");
  EXPECT_EQ(entries[0]["barcode"], "");
  EXPECT_EQ(entries[0]["selling_price"], 10.0);
  EXPECT_EQ(entries[0]["max_stock_level"], nullptr);
  EXPECT_TRUE(dashboard::catalogue_entries(session(), std::nullopt).empty());

  // Two reads with no change between them must give the same tag, and another store or no store
  // must give a different one. The later edit touches only the location, which is enough to change
  // the tag.
  const auto tag = dashboard::catalogue_tag(session(), std::string(kStore));
  ASSERT_TRUE(tag);
  EXPECT_EQ(dashboard::catalogue_tag(session(), std::string(kStore)), tag);
  EXPECT_NE(dashboard::catalogue_tag(session(), std::string(kOtherStore)), tag);
  EXPECT_NE(dashboard::catalogue_tag(session(), std::nullopt), tag);
  session().commit();
  rice->location = "Shelf 2";
  session().commit();
  EXPECT_NE(dashboard::catalogue_tag(session(), std::string(kStore)), tag);
}

}  // namespace
}  // namespace kov::testing
