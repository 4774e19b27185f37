// The balance sheet over a store that touches every account: cash and credit sales, expenses, an asset
// and its revaluation, owners' capital and a withdrawal, stock with its ledger and a shrinkage; then an
// overpaid sale and the store credit it leaves, and stock bought on credit and a loan, each partly paid.
#include <gtest/gtest.h>

#include "finance_dashboard/finance_fixture.h"
#include "models/finance.h"
#include "models/money_ledger.h"
#include "services/finance/dashboard.h"
#include "services/finance/statements.h"
#include "support/till_rows.h"

namespace kov::finance_testing {
namespace {

namespace fd = services::finance::dashboard;
namespace fs = services::finance::statements;

// Figures as of the end of 31 March 2026:
//   stock      100 bought at 20, less 2 + 1 sold and 3 found missing: 94 x 20 = 1,880
//   sales      cash 2 x 100 paid in full; credit 1 x 100 with 30 paid, 70 owed
//   expenses   250 (a deleted one of 99 left out)
//   asset      bought for 1,000, revalued to 1,300 (revaluation 300 in equity)
//   equity     capital 5,000, investment 1,000, withdrawal 400 (a deleted one of 77 left out)
//   cash       230 received + 6,000 invested - 250 - 1,000 - 1,880 - 400 = 2,700
//   assets     2,700 + 1,880 + 70 + 1,300 = 5,950
//   equity     5,000 + 1,000 + (300 revenue - 250 expenses) + 300 - 400 = 5,950
// In April: a sale of 100 and an expense of 40, which a sheet as of March leaves out.
class Balance : public FinanceTill {
 protected:
  Balance() {
    stock_ = add_product({.name = "Tea", .price = 100, .cost = 20, .stock = 0});
    move(stock_, 100, "initial", "2026-02-01 09:00:00");
    customer_ = add_customer(true, 1000);
    add_sale({.user = owner_->uuid,
              .lines = {{.product = stock_, .quantity = 2, .unit_cost = 20.0}},
              .paid = 200,
              .date = "2026-03-05 10:00:00"});
    add_sale({.user = owner_->uuid,
              .lines = {{.product = stock_, .unit_cost = 20.0}},
              .paid = 30,
              .date = "2026-03-06 10:00:00",
              .customer = customer_});
    stamp_sale_movements("2026-03-06 10:00:00");
    move(stock_, -3, "missing", "2026-03-20 10:00:00");
    add_expense({.date = "2026-03-10", .amount = 250});
    add_expense({.date = "2026-03-10", .amount = 99, .deleted = true});
    add_asset_record(1000, 1300, "2026-03-01");
    add_equity("asset_revaluation", 300, "2026-03-15");
    add_equity("initial_capital", 5000, "2026-01-01");
    add_equity("additional_investment", 1000, "2026-02-01");
    add_equity("owner_withdrawal", 400, "2026-03-30");
    add_equity("owner_withdrawal", 77, "2026-03-30", true);
    // Another store's rows count for nothing.
    add_expense({.date = "2026-03-10", .amount = 60, .store = OTHER_STORE});
    add_equity("initial_capital", 900, "2026-01-01", false, OTHER_STORE);
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 500}},
              .paid = 500,
              .date = "2026-03-05 10:00:00",
              .store = OTHER_STORE});
    // The fixture's Soap plays no part in the stock figures.
    orm::Session s = db();
    s.execute("UPDATE product SET cost_price = 0 WHERE uuid = :p", {{"p", product_}});
    s.commit();
  }

  void move(const std::string& product, double quantity, const std::string& type, const std::string& at) {
    orm::Session s = db();
    auto p = s.get<models::Product>(orm::Value(product));
    auto m = p->add_stock_movement(s, quantity, type, {});
    s.flush();
    s.execute("UPDATE stock_movement SET created_at = :t WHERE uuid = :u",
              {{"t", orm::format_timestamp(*orm::parse_timestamp(at))}, {"u", m->uuid}});
    s.commit();
  }
  // Sales write their movements now; date them on the day of the sales.
  void stamp_sale_movements(const std::string& at) {
    orm::Session s = db();
    s.execute("UPDATE stock_movement SET created_at = :t WHERE movement_type = 'sale'",
              {{"t", orm::format_timestamp(*orm::parse_timestamp(at))}});
    s.commit();
  }
  void add_asset_record(double price, double value, const std::string& bought) {
    auto a = std::make_shared<models::Asset>();
    a->name = "Freezer";
    a->category = "Equipment & Machinery";
    a->purchase_date = orm::parse_date(bought);
    a->purchase_price = price;
    a->current_value = value;
    a->store_uuid = STORE;
    save(a);
  }
  void add_equity(const std::string& type, double amount, const std::string& date, bool deleted = false,
                  const std::string& store = STORE) {
    auto e = std::make_shared<models::OwnerEquityTransaction>();
    e->transaction_type = type;
    e->amount = amount;
    e->date = orm::parse_date(date);
    e->store_uuid = store;
    e->deleted = deleted;
    save(e);
  }
  fs::BalanceSheet sheet(const std::string& day) {
    orm::Session s = db();
    return fs::balance_sheet(s, {std::string(STORE), std::chrono::seconds(0)}, *orm::parse_date(day));
  }

  std::string stock_, customer_;
};

TEST_F(Balance, EveryAccountBalancesToTheCent) {
  const auto r = owner().get("/finance/reports/balance_sheet?as_of_date=2026-03-31");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.last_template().name, "finance/balance_sheet.html");
  const Json& v = r.last_template().values;
  EXPECT_EQ(v.size(), 13u);
  EXPECT_EQ(v["active_page"], "balance_sheet");
  EXPECT_EQ(v["as_of_date"], "2026-03-31");
  EXPECT_EQ(v["current_assets"],
            Json({{"Cash at Hand", 2700.0}, {"Inventory", 1880.0}, {"Accounts Receivable", 70.0}}));
  EXPECT_DOUBLE_EQ(v["inventory_value_raw"].get<double>(), 1880);
  EXPECT_DOUBLE_EQ(v["total_current_assets"].get<double>(), 4650);
  EXPECT_DOUBLE_EQ(v["total_fixed_assets"].get<double>(), 1300);
  ASSERT_EQ(v["fixed_assets"].size(), 1u);
  EXPECT_EQ(v["fixed_assets"][0]["name"], "Freezer");
  EXPECT_DOUBLE_EQ(v["total_assets"].get<double>(), 5950);
  EXPECT_DOUBLE_EQ(v["total_liabilities"].get<double>(), 0);
  EXPECT_EQ(v["debts"], Json::array());
  const Json& e = v["owners_equity"];
  EXPECT_DOUBLE_EQ(e["initial_capital"].get<double>(), 5000);
  EXPECT_DOUBLE_EQ(e["owner_withdrawals"].get<double>(), 400);
  EXPECT_DOUBLE_EQ(e["retained_earnings"].get<double>(), 50);
  EXPECT_DOUBLE_EQ(e["total_equity"].get<double>(), 5950);
  EXPECT_DOUBLE_EQ(v["total_equity_and_liabilities"].get<double>(), 5950);
  EXPECT_EQ(v["balance_check"].get<double>(), 0.0);
  EXPECT_NE(r.body.find("Balanced"), std::string::npos);
  EXPECT_NE(r.body.find("id=\"bs-cash\">2,700.00"), std::string::npos);
}

TEST_F(Balance, APastDateValuesTheStockItHeldThen) {
  // Before the sales and the shrinkage: 100 units, no sale, no expense, no asset, capital and
  // investment only. Cash 6,000 - 2,000 = 4,000; assets 6,000 = equity 6,000.
  const fs::BalanceSheet feb = sheet("2026-02-28");
  EXPECT_DOUBLE_EQ(feb.inventory_value, 2000);
  EXPECT_DOUBLE_EQ(feb.cash_on_hand, 4000);
  EXPECT_DOUBLE_EQ(feb.total_assets, 6000);
  EXPECT_DOUBLE_EQ(feb.total_equity, 6000);
  EXPECT_EQ(feb.difference(), 0.0);
  // The last day of March counts a sale at its last second; April's first midnight does not.
  add_sale({.user = owner_->uuid,
            .lines = {{.product = stock_, .unit_cost = 20.0}},
            .paid = 100,
            .date = "2026-04-01 00:00:00"});
  add_expense({.date = "2026-04-01", .amount = 40});
  const fs::BalanceSheet march = sheet("2026-03-31");
  EXPECT_DOUBLE_EQ(march.sales_received, 230);
  EXPECT_DOUBLE_EQ(march.expenses_paid, 250);
  EXPECT_EQ(march.difference(), 0.0);
  EXPECT_EQ(sheet("2026-04-01").difference(), 0.0);
}

// A product whose opening stock has no movement (an older row) still counts its whole stock: the day's
// quantity is today's stock less the movements since. Soap holds 999 now, after one unit sold today.
TEST_F(Balance, StockWithoutAnOpeningMovementCountsInFull) {
  orm::Session s = db();
  s.execute("UPDATE product SET cost_price = 2 WHERE uuid = :p", {{"p", product_}});
  s.commit();
  const fs::BalanceSheet b = sheet("2026-03-31");
  EXPECT_DOUBLE_EQ(b.inventory_value, 1880 + 1000 * 2);
  EXPECT_EQ(b.difference(), 0.0);
  EXPECT_DOUBLE_EQ(sheet(orm::format_date(routes::common::shop_today(app()))).inventory_value, 1880 + 999 * 2);
}

TEST_F(Balance, SettlingACreditSaleMovesReceivableToCash) {
  orm::Session s = db();
  // The rest paid on the sale's receivable: the sale's amount paid and the receivable follow the entry.
  auto receivable =
      s.query<models::FinancialInstrument>().filter_by("customer_uuid", orm::Value(customer_)).first();
  ASSERT_TRUE(receivable);
  models::money::move_to(s, *receivable, 0.0, models::money::kSaleOwed);
  s.commit();
  const fs::BalanceSheet b = sheet("2026-03-31");
  EXPECT_DOUBLE_EQ(b.receivables, 0);
  EXPECT_DOUBLE_EQ(b.cash_on_hand, 2770);
  EXPECT_EQ(b.difference(), 0.0);
}

// An overpaid sale leaves the excess owed to the customer as a debt, so it balances.
TEST_F(Balance, AnOverpaymentIsOwedToTheCustomerAndBalances) {
  add_sale({.user = owner_->uuid,
            .lines = {{.product = stock_, .unit_cost = 20.0}},
            .paid = 120,
            .date = "2026-03-25 10:00:00",
            .customer = customer_});
  stamp_sale_movements("2026-03-25 10:00:00");
  const fs::BalanceSheet b = sheet("2026-03-31");
  EXPECT_DOUBLE_EQ(b.sales_received, 350);
  EXPECT_DOUBLE_EQ(b.total_liabilities, 20);
  ASSERT_EQ(b.debts.size(), 1u);
  EXPECT_EQ(b.difference(), 0.0);
}

// Store credit spent at the till came in as cash once, as the overpayment that made it: the sale that
// spends it takes in only what the customer paid, so cash and the customer's debt fall together.
TEST_F(Balance, StoreCreditSpentAtTheTillIsCountedOnce) {
  add_sale({.user = owner_->uuid,
            .lines = {{.product = stock_, .unit_cost = 20.0}},
            .paid = 120,
            .date = "2026-03-25 10:00:00",
            .customer = customer_});
  owner().post("/pos/new_cart");
  ASSERT_EQ(owner().post("/pos/add_to_cart", script_form({{"product_uuid", stock_}})).json()["success"],
            true);
  const auto sold = owner().post(
      "/pos/checkout",
      script_form({{"payment_mode", "Cash"}, {"amount_paid", "80"}, {"customer_uuid", customer_}}));
  ASSERT_EQ(sold.status, 200) << sold.body;
  const fs::BalanceSheet b = sheet(orm::format_date(routes::common::shop_today(app())));
  // 230 + 120 + 80 taken; the 20 of store credit is spent and owed no more.
  EXPECT_DOUBLE_EQ(b.sales_received, 430);
  EXPECT_DOUBLE_EQ(b.total_liabilities, 0);
  EXPECT_NEAR(b.difference(), 0, 0.005);
}

// Stock bought on credit is paid from cash only as far as it is paid: 10 Tea for 200, 50 paid with the
// order and 30 later, leaves 120 owed to the supplier. A loan of 1,000 brings its cash; 400 repaid
// leaves 600 owed. As of the end of March:
//   cash      2,700 - 80 paid to the supplier + 1,000 borrowed - 400 repaid = 3,220
//   assets    3,220 + 2,080 stock + 70 receivable + 1,300 fixed = 6,670
//   sides     720 owed + 5,950 equity = 6,670
TEST_F(Balance, StockBoughtOnCreditAndALoanBalanceToTheKobo) {
  web::RequestOptions order;
  order.json = {{"date", "2026-03-26"},
                {"amount_paid", 50},
                {"items", Json::array({{{"product_uuid", stock_}, {"quantity", 10}, {"unit_cost", 20}}})}};
  const auto bought = owner().post("/inventory/purchases/new", order);
  ASSERT_EQ(bought.status, 201) << bought.body;
  {
    orm::Session s = db();
    s.execute("UPDATE stock_movement SET created_at = :t WHERE movement_type = 'purchase'",
              {{"t", orm::format_timestamp(*orm::parse_timestamp("2026-03-26 10:00:00"))}});
    s.commit();
  }
  web::RequestOptions payment;
  payment.json = Json::object({{"amount", 30}});
  const std::string purchase = bought.json()["purchase_uuid"];
  ASSERT_EQ(owner().post("/inventory/purchases/" + purchase + "/pay", payment).status, 200);

  web::RequestOptions loan;
  loan.form = {{"lender_or_debtor_name", "Bank"},
               {"amount", "1000"},
               {"start_date", "2026-03-28"},
               {"status", "Outstanding"}};
  owner().post("/finance/financial_instruments?type=Debt", loan);
  std::string loan_uuid;
  {
    orm::Session s = db();
    auto found = s.query<models::FinancialInstrument>().where("lender_or_debtor_name = 'Bank'").first();
    ASSERT_TRUE(found);
    loan_uuid = found->uuid;
  }
  web::RequestOptions repaid;
  repaid.form = {{"instrument_uuid", loan_uuid}, {"payment_amount", "400"}};
  owner().post("/finance/financial_instruments?type=Debt", repaid);

  const auto r = owner().get("/finance/reports/balance_sheet?as_of_date=2026-03-31");
  ASSERT_EQ(r.status, 200);
  const Json& v = r.last_template().values;
  EXPECT_NEAR(v["current_assets"]["Cash at Hand"].get<double>(), 3220, 1e-9);
  EXPECT_NEAR(v["inventory_value_raw"].get<double>(), 2080, 1e-9);
  EXPECT_NEAR(v["total_assets"].get<double>(), 6670, 1e-9);
  EXPECT_NEAR(v["total_liabilities"].get<double>(), 720, 1e-9);
  EXPECT_EQ(v["debts"].size(), 2u);
  EXPECT_NEAR(v["total_equity_and_liabilities"].get<double>(), 6670, 1e-9);
  EXPECT_LT(v["balance_check"].get<double>(), 0.005);
  EXPECT_NE(r.body.find("Balance check: <span id=\"bs-difference\">0.00</span>. Balanced"),
            std::string::npos);

  // Before the loan the supplier's debt alone stands against the stock it paid for; a debt paid off
  // stays listed at 0 and changes nothing.
  add_instrument({.type = "Debt", .balance = 0, .status = "Paid Off", .name = "Old supplier"});
  const fs::BalanceSheet before_loan = sheet("2026-03-27");
  EXPECT_NEAR(before_loan.total_liabilities, 120, 1e-9);
  EXPECT_EQ(before_loan.debts.size(), 2u);
  EXPECT_NEAR(before_loan.difference(), 0, 0.005);
  EXPECT_NEAR(sheet(orm::format_date(routes::common::shop_today(app()))).difference(), 0, 0.005);
}

TEST_F(Balance, AnEmptyStoreHasAnEmptySheetThatBalances) {
  orm::Session s = db();
  const fs::BalanceSheet b = fs::balance_sheet(
      s, {std::string("store-without-rows"), std::chrono::seconds(0)}, routes::common::shop_today(app()));
  // Rows without a store are local rows of every store; the fixture has none.
  EXPECT_DOUBLE_EQ(b.total_assets, 0);
  EXPECT_DOUBLE_EQ(b.total_equity_and_liabilities, 0);
  EXPECT_TRUE(b.fixed_assets.empty());
  EXPECT_TRUE(b.debts.empty());
  const auto today = owner().get("/finance/reports/balance_sheet");
  ASSERT_EQ(today.status, 200);
  EXPECT_EQ(today.last_template().values["as_of_date"], orm::format_date(routes::common::shop_today(app())));
}


// The printed statements head with the shop's own name, never with the set-up placeholder, and with
// no name line at all when the shop is named nowhere.
using StatementHeading = FinanceTill;

TEST_F(StatementHeading, NamesTheShopOrNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> business_name;  // none keeps the set-up default
    std::string store;
    std::optional<std::string> heading;  // none: no name line
  };
  const Case cases[] = {
      {"the set-up default gives way to the store", std::nullopt, "Corner Shop", "Corner Shop"},
      {"the shop's own name", "Ada Mart", "Corner Shop", "Ada Mart"},
      {"named nowhere", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      orm::Session s = db();
      s.get<models::Store>(orm::Value(STORE))->name = c.store;
      models::Settings::get_settings(s)->business_name = c.business_name.value_or(models::kDefaultBusinessName);
      s.commit();
    }
    for (const char* page : {"/finance/reports/balance_sheet", "/finance/reports/profit_loss"}) {
      SCOPED_TRACE(page);
      const auto r = owner().get(page);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body.find("My Business"), std::string::npos);
      if (c.heading) {
        EXPECT_NE(r.body.find("<div class=\"fw-semibold\">" + *c.heading + "</div>"), std::string::npos);
        EXPECT_NE(r.body.find(" · " + *c.heading + "</title>"), std::string::npos);
      } else {
        EXPECT_EQ(r.body.find(" · "), std::string::npos) << "no name in the title";
      }
    }
  }
}

}  // namespace
}  // namespace kov::finance_testing
