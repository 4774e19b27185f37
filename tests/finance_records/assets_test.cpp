// Fixed assets: the register's figures and saves, revaluation with its history and equity entry, the
// asset CSV export, and the owners' equity transactions page.
#include <gtest/gtest.h>

#include <chrono>

#include "records_fixture.h"

namespace kov::records_testing {
namespace {

using Flashes = std::vector<std::pair<std::string, std::string>>;

// Drives the asset and owners' equity pages through HTTP requests as a signed-in user, then checks
// the flash message, the redirect, the page's data and the stored rows. The helpers post a form to
// one route each, or read history and equity rows back in the order they were written, so a test
// can index them. Each request commits or refuses on its own, and the tests build on that: later
// steps rely on rows left by earlier ones. A revaluation touches three tables, the asset, its
// history and the equity transactions, and they have to agree.
class Assets : public RecordsTill {
 protected:
  web::TestResponse save_asset(MultiDict form) { return post_form("/finance/assets", std::move(form)); }
  web::TestResponse revalue(MultiDict form) { return post_form("/finance/assets/revalue", std::move(form)); }
  // Posts to the page that records a new transaction unless an edit address is given.
  web::TestResponse equity(MultiDict form, const std::string& url = "/finance/owners_equity") {
    return post_form(url, std::move(form));
  }
  std::vector<std::shared_ptr<models::AssetRevaluationHistory>> history_of(const std::string& asset) {
    orm::Session s = db();
    return sales_testing::SalesTill::copies(s.query<models::AssetRevaluationHistory>()
                                                .filter_by("asset_uuid", orm::Value(asset))
                                                .order_by("rowid")
                                                .all());
  }
  // Reads without any filter, so deleted rows and rows of other stores count as well.
  std::vector<std::shared_ptr<models::OwnerEquityTransaction>> equity_rows() {
    orm::Session s = db();
    return copies(s.query<models::OwnerEquityTransaction>().order_by("rowid").all());
  }
};

TEST_F(Assets, RegisterShowsTotalsCategoriesAndEquity) {
  add_asset({.name = "Van", .category = "Vehicles", .price = 5000, .value = 4000, .date = "2025-06-01"});
  add_asset({.name = "Till", .category = "vehicles", .price = 300, .value = 500, .date = "2025-07-01"});
  // The null category and value here, and the empty category on the next row, are different stored
  // values that the page shows under the same name.
  add_asset({.name = "Shelf", .category = std::nullopt, .price = 200, .value = std::nullopt});
  add_asset({.name = "Desk", .category = "", .price = 100, .value = 100});
  // This asset and the next must stay out of every figure below: one is deleted, the other belongs
  // to another store.
  add_asset({.name = "Sold", .deleted = true});
  add_asset({.name = "Far", .store = OTHER_STORE});
  add_equity("initial_capital", 1000);
  // Deleted, so the withdrawals in the breakdown must read 0 and the transaction list must hold
  // one row.
  add_equity("owner_withdrawal", 50, "2026-01-05", STORE, true);
  const std::string product = add_product(ProductSpec{.stock = 100});
  add_expense({.amount = 4000, .date = "2026-01-02"});  // retained earnings fall below zero
  // The year is read from the clock because the page measures turnover over the current year, so
  // fixed dates would go stale.
  const auto year = static_cast<int>(orm::Date{std::chrono::floor<std::chrono::days>(orm::utc_now())}.year());
  add_sale({cashier_->uuid, {{product, 1, 460}}, 460, std::to_string(year) + "-01-01 00:30:00"});
  // Half an hour before the new year, to show that the turnover leaves out last year's sales:
  // counting it would give 1459 / 4600.
  add_sale({cashier_->uuid, {{product, 1, 999}}, 999, std::to_string(year - 1) + "-12-31 23:30:00"});

  const Json v = page("/finance/assets");
  EXPECT_EQ(v["active_page"], "assets");
  ASSERT_EQ(v["assets"].size(), 4u);
  EXPECT_EQ(v["assets"][0]["name"], "Till");  // latest purchase date first
  // 4000 + 500 + 100: the shelf without a current value counts as nothing here.
  EXPECT_DOUBLE_EQ(v["total_assets"], 4600.0);
  // Prices of 5000, 300, 200 and 100 make 5600. The shelf's price still counts, so an asset
  // without a value appears fully depreciated, and the till that gained value lowers the total.
  EXPECT_DOUBLE_EQ(v["total_depreciation"], 5600.0 - 4600.0);
  EXPECT_DOUBLE_EQ(v["asset_turnover"], 460.0 / 4600.0);
  // The map is keyed by name, so the two groups called "Uncategorized" overwrite each other in it.
  // That is why they are counted separately.
  std::map<std::string, std::pair<int, std::string>> groups;
  int uncategorized = 0;
  for (const Json& c : v["asset_categories"]) {
    if (c["name"] == "Uncategorized") ++uncategorized;
    groups[c["name"]] = {c["count"].get<int>(), c["color"]};
  }
  EXPECT_EQ(uncategorized, 2);  // null and empty categories stay apart
  // Groups form on the exact text, and the colour lookup is just as strict: the lower-case name
  // gets the primary colour.
  EXPECT_EQ(groups["Vehicles"], std::make_pair(1, std::string("warning")));
  EXPECT_EQ(groups["vehicles"], std::make_pair(1, std::string("primary")));
  EXPECT_EQ(groups["Uncategorized"].second, "primary");
  // The breakdown arrives as JSON text inside the page's data, so it is parsed a second time.
  const Json breakdown = Json::parse(v["owners_equity_breakdown"].get<std::string>());
  EXPECT_EQ(
      breakdown.dump(),
      R"({"additional_investments":0.0,"initial_capital":1000.0,"owner_withdrawals":0.0,"retained_earnings":0.0})");
  // The breakdown shows a loss as 0.0, while the equity figures keep the negative amount.
  EXPECT_LT(v["owners_equity"]["retained_earnings"].get<double>(), 0.0);
  EXPECT_EQ(v["equity_transactions"].size(), 1u);
}

TEST_F(Assets, SavesCreateAndEditAndRefuseUnreadableValues) {
  auto r = save_asset({{"name", "Freezer"},
                       {"description", "Chest"},
                       {"purchase_price", "1200"},
                       {"current_value", "1000"},
                       {"purchase_date", "2026-01-10"},
                       {"category", "Inventory"}});
  EXPECT_EQ(flash_of(r), "success|New asset added successfully.");
  std::string uuid;
  {
    // The block closes this session before the next request changes the same row.
    orm::Session s = db();
    auto a = s.query<models::Asset>().one();
    uuid = a->uuid;
    EXPECT_EQ(a->recorded_by_user_uuid, owner_->uuid);
    EXPECT_EQ(a->status, "Active");
    EXPECT_EQ(a->store_uuid, STORE);
  }
  // The same route edits when the form names an asset. The form replaces the whole row:
  // description and category are left out here, and both become null instead of keeping their old
  // values. A negative price and a value of zero are accepted.
  r = save_asset({{"asset_uuid", uuid},
                  {"name", "Freezer 2"},
                  {"purchase_price", "-5"},
                  {"current_value", "0"},
                  {"purchase_date", "2026-01-11"}});
  EXPECT_EQ(flash_of(r), "success|Asset updated successfully.");
  auto a = stored<models::Asset>(uuid);
  EXPECT_EQ(a->name, "Freezer 2");
  EXPECT_EQ(a->description, std::nullopt);
  EXPECT_EQ(a->category, std::nullopt);
  EXPECT_DOUBLE_EQ(*a->purchase_price, -5.0);

  // Each flash is written as category, a bar and the message, and is split at the first bar for
  // the comparison below. Texts with a thousands comma, infinity and days that do not exist are
  // refused like any other unreadable value.
  struct Case {
    MultiDict form;
    std::string flash;
  } cases[] = {
      {{{"name", "X"}, {"purchase_price", "1,000"}, {"current_value", "1"}, {"purchase_date", "2026-01-01"}},
       "danger|An error occurred: Purchase price must be a number."},
      {{{"name", "X"}, {"purchase_price", "inf"}, {"current_value", "1"}, {"purchase_date", "2026-01-01"}},
       "danger|An error occurred: Purchase price must be a number."},
      {{{"name", "X"}, {"purchase_price", "1"}, {"purchase_date", "2026-01-01"}},
       "danger|An error occurred: Current value is required."},
      {{{"name", "X"}, {"purchase_price", "1"}, {"current_value", "1"}, {"purchase_date", "2026-02-30"}},
       "danger|An error occurred: Purchase date must be a date written as YYYY-MM-DD."},
      {{{"name", "X"}, {"purchase_price", "1"}, {"current_value", "1"}},
       "danger|An error occurred: Purchase date is required."},
      {{{"asset_uuid", "nope"},
        {"name", "X"},
        {"purchase_price", "1"},
        {"current_value", "1"},
        {"purchase_date", "2026-01-01"}},
       "danger|An error occurred: Asset not found."},
  };
  for (auto& c : cases) {
    r = save_asset(c.form);
    EXPECT_EQ(r.location(), "/finance/assets");
    // Compares the full list of messages, so a refusal that also reported success would fail.
    EXPECT_EQ(flashes_of(r),
              (Flashes{{c.flash.substr(0, c.flash.find('|')), c.flash.substr(c.flash.find('|') + 1)}}));
  }
  // A missing name is refused at the commit; only the failure is told.
  const auto missing = flashes_of(
      save_asset({{"purchase_price", "1"}, {"current_value", "1"}, {"purchase_date", "2026-01-01"}}));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].first, "danger");
  // Only the freezer is there: none of the refused forms left a row behind.
  EXPECT_EQ(count<models::Asset>(), 1);

  EXPECT_EQ(flash_of(owner().post("/finance/assets/" + uuid + "/delete")),
            "success|Asset deleted successfully.");
  // Deleting marks the row and keeps it stored, while the register no longer lists it. Doing it
  // twice succeeds both times.
  EXPECT_EQ(stored<models::Asset>(uuid)->deleted, true);
  EXPECT_EQ(page("/finance/assets")["assets"].size(), 0u);
  EXPECT_EQ(flash_of(owner().post("/finance/assets/" + uuid + "/delete")),
            "success|Asset deleted successfully.");
  EXPECT_EQ(owner().post("/finance/assets/nope/delete").status, 404);
  // An asset of another store is answered exactly like one that does not exist.
  EXPECT_EQ(owner().post("/finance/assets/" + add_asset({.store = OTHER_STORE}) + "/delete").status, 404);
}

// The shop goes from 100000 to 150000, then to 120000, then to 120000 again. That makes three
// history rows but two equity entries, +50000 and -30000, which add up to the 20000 shown on the
// register at the end.
TEST_F(Assets, RevaluationKeepsHistoryAndWritesTheEquityChange) {
  const std::string shop = add_asset({.name = "Shop", .price = 90000, .value = 100000});
  auto r = revalue({{"asset_uuid", shop},
                    {"new_value", "150000"},
                    {"revaluation_date", "2026-02-01"},
                    {"reason", "Market"}});
  EXPECT_EQ(flash_of(r),
            "success|Asset Shop revalued successfully. Value changed from ₦100,000.00 to ₦150,000.00");
  // Posted without a reason, which is stored as an empty text and leaves the equity description
  // ending after its colon.
  revalue({{"asset_uuid", shop}, {"new_value", "120000"}, {"revaluation_date", "2026-03-01"}});
  r = revalue({{"asset_uuid", shop},
               {"new_value", "120000"},
               {"revaluation_date", "2026-04-01"},
               {"reason", "Same"}});
  EXPECT_EQ(flash_of(r),
            "success|Asset Shop revalued successfully. Value changed from ₦120,000.00 to ₦120,000.00");

  auto a = stored<models::Asset>(shop);
  EXPECT_DOUBLE_EQ(*a->current_value, 120000.0);
  // A revaluation moves the current value and leaves the price paid alone, so depreciation is
  // still measured from the original cost.
  EXPECT_DOUBLE_EQ(*a->purchase_price, 90000.0);
  EXPECT_EQ(orm::format_date(*a->last_revaluation_date), "2026-04-01");
  EXPECT_EQ(a->revaluation_reason, "Same");
  const auto history = history_of(shop);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(std::make_pair(*history[0]->old_value, *history[0]->new_value),
            std::make_pair(100000.0, 150000.0));
  EXPECT_EQ(std::make_pair(*history[1]->old_value, *history[1]->new_value),
            std::make_pair(150000.0, 120000.0));
  EXPECT_EQ(history[1]->reason, "");
  EXPECT_EQ(history[2]->old_value, history[2]->new_value);
  EXPECT_EQ(history[0]->recorded_by_user_uuid, owner_->uuid);
  const auto eq = equity_rows();
  ASSERT_EQ(eq.size(), 2u);  // no change, no entry
  EXPECT_EQ(eq[0]->transaction_type, "asset_revaluation");
  EXPECT_DOUBLE_EQ(*eq[0]->amount, 50000.0);
  EXPECT_EQ(eq[0]->description, "Revaluation of Shop: Market");
  EXPECT_EQ(eq[0]->related_asset_uuid, shop);
  EXPECT_DOUBLE_EQ(*eq[1]->amount, -30000.0);
  EXPECT_EQ(eq[1]->description, "Revaluation of Shop: ");
  // The sum of the entries equals the last value minus the first, 120000 - 100000. An entry that
  // was missing or written twice would break this.
  EXPECT_DOUBLE_EQ(page("/finance/assets")["owners_equity"]["asset_revaluations"], 20000.0);
}

TEST_F(Assets, RevaluationRefusalsChangeNothing) {
  const std::string van = add_asset({.name = "Van", .value = 800});
  // Has a price but no current value; it is used after the refusals to show which figure a
  // revaluation starts from.
  const std::string bare = add_asset({.name = "Bare", .price = 700, .value = std::nullopt});
  const std::string far = add_asset({.name = "Far", .store = OTHER_STORE});
  const std::string invalid = "error|Invalid value. Please enter a valid number.";
  // The asset is looked up first, so an unknown uuid wins over a bad value or a bad date in the
  // same form. "nan" and 1e13 read as numbers yet get the invalid value message, and an absent
  // value gets a message different from an unreadable one.
  struct Case {
    MultiDict form;
    std::string flash;
  } cases[] = {
      {{{"asset_uuid", van}, {"new_value", "abc"}, {"revaluation_date", "2026-01-01"}}, invalid},
      // The asset it names is looked for before the value is read.
      {{{"asset_uuid", "nope"}, {"new_value", "abc"}, {"revaluation_date", "2026-01-01"}},
       "error|An error occurred: Asset not found."},
      {{{"asset_uuid", van}, {"new_value", "nan"}, {"revaluation_date", "2026-01-01"}}, invalid},
      {{{"asset_uuid", van}, {"new_value", "1e13"}, {"revaluation_date", "2026-01-01"}}, invalid},
      {{{"asset_uuid", van}, {"new_value", "10"}, {"revaluation_date", "2026/01/01"}},
       "error|An error occurred: Revaluation date must be a date written as YYYY-MM-DD."},
      {{{"asset_uuid", van}, {"new_value", "10"}, {"revaluation_date", ""}},
       "error|An error occurred: Revaluation date is required."},
      {{{"asset_uuid", van}, {"revaluation_date", "2026-01-01"}},
       "error|An error occurred: New value is required."},
      {{{"asset_uuid", "nope"}, {"new_value", "10"}, {"revaluation_date", "bad"}},
       "error|An error occurred: Asset not found."},
      {{{"asset_uuid", far}, {"new_value", "10"}, {"revaluation_date", "2026-01-01"}},
       "error|An error occurred: Asset not found."},
  };
  for (auto& c : cases) {
    auto r = revalue(c.form);
    EXPECT_EQ(r.location(), "/finance/assets");
    EXPECT_EQ(flash_of(r), c.flash);
  }
  // After every refusal the value, the history and the equity entries must be as before, since a
  // partial write would leave them disagreeing.
  EXPECT_DOUBLE_EQ(*stored<models::Asset>(van)->current_value, 800.0);
  EXPECT_TRUE(history_of(van).empty());
  EXPECT_TRUE(equity_rows().empty());
  // Without a current value the asset is worth its price.
  auto r = revalue({{"asset_uuid", bare}, {"new_value", "0"}, {"revaluation_date", "2026-01-01"}});
  EXPECT_EQ(flash_of(r), "success|Asset Bare revalued successfully. Value changed from ₦700.00 to ₦0.00");
  // The change is taken from the price of 700, so 0 - 700 is written. A new value of zero is
  // allowed, unlike an amount of zero on the equity page.
  EXPECT_DOUBLE_EQ(*equity_rows().at(0)->amount, -700.0);
}

TEST_F(Assets, ExportWritesLiveAssetsOfTheStore) {
  add_asset({.name = "Van, blue",
             .category = "Vehicles",
             .price = 5000,
             .value = 6000,
             .date = "2026-02-01",
             .user = owner_->uuid});
  add_asset({.name = "Say \"hi\"", .category = "", .price = 250, .value = 1e-05, .date = "2026-01-01"});
  add_asset({.name = "Shelf",
             .category = "Uncategorized",
             .price = 10,
             .value = std::nullopt,
             .date = "2025-01-01"});
  add_asset({.name = "Gone", .deleted = true});
  add_asset({.name = "Far", .store = OTHER_STORE});
  auto r = owner().get("/finance/assets/export");
  ASSERT_EQ(r.status, 200);
  // Tests the start of the header only, because the rest of the file name is not fixed here.
  EXPECT_EQ(r.headers.get("Content-Disposition", "").rfind("attachment;filename=assets_", 0), 0u);
  // Looks at the raw text, since the parsed rows below no longer show that quotes are doubled
  // inside a quoted field.
  EXPECT_NE(r.body.find("\"Say \"\"hi\"\"\""), std::string::npos);
  const auto rows = csv_rows(r);
  // The header and three assets, latest purchase first. The deleted one and the one of the other
  // store are left out.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (csv::Row{"Asset Name", "Category", "Description", "Purchase Date", "Purchase Price",
                               "Current Value", "Depreciation", "Location", "Serial Number", "Recorded By"}));
  // Depreciation is price minus value, so an asset that gained value shows a negative figure: 5000
  // - 6000.
  EXPECT_EQ(rows[1], (csv::Row{"Van, blue", "Vehicles", "", "2026-02-01", "5000.0", "6000.0", "-1000.0", "",
                               "", "owner"}));
  // An empty category is written as "Uncategorized", a missing recorder as "Unknown", and a very
  // small value keeps its exponent form.
  EXPECT_EQ(rows[2], (csv::Row{"Say \"hi\"", "Uncategorized", "", "2026-01-01", "250.0", "1e-05", "249.99999",
                               "", "", "Unknown"}));
  // Columns 5 and 6 are the current value and the depreciation. Without a value both stay empty,
  // so the export does not claim a loss of the full price.
  EXPECT_EQ(rows[3][5], "");
  EXPECT_EQ(rows[3][6], "");
  // Collects the first column for a category filter, starting at 1 to skip the header.
  auto names = [&](const std::string& category) {
    std::vector<std::string> out;
    const auto rs = csv_rows(owner().get("/finance/assets/export?category=" + category));
    for (std::size_t i = 1; i < rs.size(); ++i) out.push_back(rs[i][0]);
    return out;
  };
  EXPECT_EQ(names("Vehicles"), std::vector<std::string>{"Van, blue"});
  EXPECT_EQ(names("vehicles"), std::vector<std::string>{});
  // The filter compares the stored text, not the label in the file: the asset with an empty
  // category prints as "Uncategorized" but is not found under that name.
  EXPECT_EQ(names("Uncategorized"), std::vector<std::string>{"Shelf"});
  // An empty filter means no filter.
  EXPECT_EQ(names("").size(), 3u);
}

TEST_F(Assets, EquityPageRecordsAndListsTransactions) {
  // The amount is read before the type is checked, so an empty type with the amount "x" reports
  // the amount. Zero and negative amounts are refused, and the upper limit lies between
  // 9999999999999.99, which is saved, and 10000000000000, which is not. The type is not held to a
  // fixed list: "gift" is saved, and the message turns its text into a title.
  struct Case {
    MultiDict form;
    std::string flash;
  } cases[] = {
      {{{"transaction_type", "initial_capital"}, {"amount", "0"}, {"date", "2026-01-01"}},
       "error|Transaction type and valid amount are required."},
      {{{"transaction_type", "initial_capital"}, {"amount", "-5"}, {"date", "2026-01-01"}},
       "error|Transaction type and valid amount are required."},
      {{{"transaction_type", ""}, {"amount", "5"}, {"date", "2026-01-01"}},
       "error|Transaction type and valid amount are required."},
      {{{"transaction_type", ""}, {"amount", "x"}, {"date", "2026-01-01"}},
       "error|Invalid amount. Please enter a valid number."},
      {{{"transaction_type", "initial_capital"}, {"amount", "inf"}, {"date", "2026-01-01"}},
       "error|Invalid amount. Please enter a valid number."},
      {{{"transaction_type", "initial_capital"}, {"amount", "10000000000000"}, {"date", "2026-01-01"}},
       "error|Invalid amount. Please enter a valid number."},
      {{{"transaction_type", "initial_capital"}, {"amount", "5"}, {"date", ""}},
       "error|An error occurred: Date is required."},
      {{{"transaction_type", "initial_capital"}, {"amount", "5"}, {"date", "5 Jan"}},
       "error|An error occurred: Date must be a date written as YYYY-MM-DD."},
      {{{"transaction_type", "initial_capital"}, {"amount", "5"}},
       "error|An error occurred: Date is required."},
      {{{"transaction_type", "initial_capital"}, {"date", "2026-01-01"}},
       "error|An error occurred: Amount is required."},
      {{{"transaction_type", "owner_withdrawal"}, {"amount", "200"}, {"date", "2026-01-03"}},
       "success|Owner Withdrawal recorded successfully."},
      {{{"transaction_type", "retained_earnings_adjustment"}, {"amount", "20.005"}, {"date", "2026-01-04"}},
       "success|Retained Earnings Adjustment recorded successfully."},
      {{{"transaction_type", "gift"}, {"amount", "999"}, {"date", "2026-01-05"}},
       "success|Gift recorded successfully."},
      {{{"transaction_type", "initial_capital"},
        {"amount", "9999999999999.99"},
        {"date", "2026-01-01"},
        {"reference", "Bank"}},
       "success|Initial Capital recorded successfully."},
  };
  for (auto& c : cases) {
    auto r = equity(c.form);
    EXPECT_EQ(r.location(), "/finance/owners_equity");
    EXPECT_EQ(flash_of(r), c.flash);
  }
  const auto rows = equity_rows();
  // One row for each of the four successes, in the order of the cases, so index 0 is the
  // withdrawal and 1 the adjustment.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_DOUBLE_EQ(*rows[1]->amount, 20.0);  // kept to two decimals
  EXPECT_EQ(rows[0]->recorded_by_user_uuid, owner_->uuid);
  // The form had no reference field, and an empty text is stored in its place.
  EXPECT_EQ(rows[0]->reference, "");
  const Json v = page("/finance/owners_equity");
  EXPECT_EQ(v.size(), 3u);
  // The page offers the same equity figures under two names, and both must stay equal.
  EXPECT_EQ(v["equity_data"], v["owners_equity"]);
  EXPECT_DOUBLE_EQ(v["equity_data"]["owner_withdrawals"], 200.0);
  // There are no sales or expenses in this test, so the adjustment alone makes up the retained
  // earnings.
  EXPECT_DOUBLE_EQ(v["equity_data"]["retained_earnings"], 20.0);
  // Capital plus the adjustment minus the withdrawal. The gift of 999 is listed but belongs to no
  // known type, so it is not in the total.
  EXPECT_DOUBLE_EQ(v["equity_data"]["total_equity"], 9999999999999.99 + 20.0 - 200.0);
  EXPECT_EQ(v["equity_transactions"][0]["transaction_type"], "gift");  // latest date first
}

// Days 8, 16 and 24 are deleted, which leaves 22 of the 25. The latest twenty of those drop days 1
// and 2, so the list ends on 3 January. If deleted rows were removed after the limit was applied,
// the list would be too short.
TEST_F(Assets, EquityPageListsTheTwentyLatestLiveTransactions) {
  for (int i = 1; i <= 25; ++i) {
    char date[16];
    // The day is padded to two digits to give a full date, which needs 11 of the 16 bytes with its
    // terminator.
    std::snprintf(date, sizeof date, "2026-01-%02d", i);
    add_equity("additional_investment", i, date, STORE, i % 8 == 0);
  }
  // The newest date of all, so it would head the list if the store were not checked.
  add_equity("additional_investment", 1, "2027-01-01", OTHER_STORE);
  const Json list = page("/finance/owners_equity")["equity_transactions"];
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["date"], "2026-01-25");
  EXPECT_EQ(list[19]["date"], "2026-01-03");
}

TEST_F(Assets, EquityEditAndDelete) {
  const std::string t = add_equity("initial_capital", 100);
  const std::string revaluation = add_equity("asset_revaluation", -50);
  // Reference and description are absent from the form, and the edit stores both as empty texts.
  auto r = equity({{"transaction_type", "additional_investment"}, {"amount", "150"}, {"date", "2026-02-01"}},
                  "/finance/owners_equity/edit/" + t);
  EXPECT_EQ(flash_of(r), "success|Equity transaction updated successfully.");
  auto row = stored<models::OwnerEquityTransaction>(t);
  EXPECT_EQ(row->transaction_type, "additional_investment");
  EXPECT_DOUBLE_EQ(*row->amount, 150.0);
  EXPECT_EQ(row->reference, "");
  EXPECT_EQ(row->description, "");
  // An edit must also have an amount above zero, so a downward revaluation cannot be saved again
  // with its own amount of -50. Unreadable amounts are reported in different words here than when
  // recording.
  struct Case {
    std::string uuid;
    MultiDict form;
    std::string flash;
  } cases[] = {
      {revaluation,
       {{"transaction_type", "asset_revaluation"}, {"amount", "-50"}, {"date", "2026-01-05"}},
       "error|Transaction type and valid amount are required."},
      {t,
       {{"transaction_type", "initial_capital"}, {"amount", "abc"}, {"date", "2026-01-05"}},
       "error|Error updating equity transaction: Amount must be a number."},
      {t,
       {{"transaction_type", "initial_capital"}, {"date", "2026-01-05"}},
       "error|Error updating equity transaction: Amount is required."},
      {t,
       {{"transaction_type", "initial_capital"}, {"amount", "5"}, {"date", "5 Jan"}},
       "error|Error updating equity transaction: Date must be a date written as YYYY-MM-DD."},
      {"nope",
       {{"transaction_type", "initial_capital"}, {"amount", "5"}, {"date", "2026-01-05"}},
       "error|Error updating equity transaction: Equity transaction not found."},
  };
  for (auto& c : cases) EXPECT_EQ(flash_of(equity(c.form, "/finance/owners_equity/edit/" + c.uuid)), c.flash);
  // The refused edits must leave the values of the one successful edit in place.
  EXPECT_DOUBLE_EQ(*stored<models::OwnerEquityTransaction>(t)->amount, 150.0);
  EXPECT_EQ(stored<models::OwnerEquityTransaction>(t)->transaction_type, "additional_investment");

  EXPECT_EQ(flash_of(owner().post("/finance/owners_equity/delete/" + t)),
            "success|Equity transaction deleted successfully.");
  // What remains listed is the revaluation, whose edit was refused above.
  EXPECT_EQ(page("/finance/owners_equity")["equity_transactions"].size(), 1u);
  EXPECT_EQ(flash_of(owner().post("/finance/owners_equity/delete/nope")),
            "error|Error deleting equity transaction: Equity transaction not found.");
  // Editing and deleting answer to POST alone, so following a plain link cannot change the books.
  EXPECT_EQ(owner().get("/finance/owners_equity/delete/" + revaluation).status, 405);
  EXPECT_EQ(owner().get("/finance/owners_equity/edit/" + revaluation).status, 405);
}

}  // namespace
}  // namespace kov::records_testing
