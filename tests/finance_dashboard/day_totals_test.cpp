// The sales' day totals that the money pages read: after every kind of write a till or a pull makes to
// sales and their lines, each figure read from them equals the same figure recomputed from every sale
// and line, over windows that start and end on the edges of days.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "finance_fixture.h"
#include "models/money_totals.h"
#include "services/day_window.h"
#include "services/finance/figures.h"
#include "services/finance/statements.h"
#include "services/sales/stats.h"
#include "services/sales/totals.h"
#include "sync/engine/sync_flag.h"

namespace kov::finance_testing {
namespace {

namespace fd = services::finance::dashboard;
namespace fs = services::finance::statements;
using Source = fd::SalesBook::Source;

constexpr const char* OTHER_BRANCH = "branch-2";

class DayTotals : public FinanceTill {
 protected:
  DayTotals() {
    orm::Session s = db();
    kov::testing::add_branch(s, OTHER_BRANCH, STORE, "Second");
    s.commit();
  }

  // The figures of a window both ways, within what summing in another order can change.
  void expect_same_takings(const fd::Scope& scope, const fd::DayWindow& w, const std::string& context) {
    orm::Session s = db();
    const fd::Takings totals = fd::SalesBook(s, scope, {w}).takings(w);
    const fd::Takings lines = fd::SalesBook(s, scope, {w}, Source::every_line).takings(w);
    const std::string where =
        context + " window " + orm::format_date(w.first) + ".." + orm::format_date(w.after);
    EXPECT_EQ(totals.sales, lines.sales) << where;
    EXPECT_NEAR(totals.revenue, lines.revenue, 1e-6) << where;
    EXPECT_NEAR(totals.cogs, lines.cogs, 1e-6) << where;
    EXPECT_NEAR(totals.cash_received, lines.cash_received, 1e-6) << where;
  }

  void expect_same_statements(const fd::Scope& scope, fd::Date first, fd::Date last,
                              const std::string& context) {
    orm::Session s = db();
    const auto pl = fs::profit_loss(s, scope, first, last);
    const auto pl_ref = fs::profit_loss(s, scope, first, last, Source::every_line);
    EXPECT_NEAR(pl.total_revenue, pl_ref.total_revenue, 1e-6) << context;
    EXPECT_NEAR(pl.gross_profit, pl_ref.gross_profit, 1e-6) << context;
    EXPECT_NEAR(pl.net_profit, pl_ref.net_profit, 1e-6) << context;
    const auto bs = fs::balance_sheet(s, scope, last);
    const auto bs_ref = fs::balance_sheet(s, scope, last, Source::every_line);
    EXPECT_NEAR(bs.sales_received, bs_ref.sales_received, 1e-6) << context;
    EXPECT_NEAR(bs.cash_on_hand, bs_ref.cash_on_hand, 1e-6) << context;
    // The owners' equity takes the profit of all time up to a day; the assets page a year's from its start.
    const auto midnight = [](fd::Date d) { return orm::Timestamp(std::chrono::sys_days(d)); };
    using Bound = std::optional<orm::Timestamp>;
    for (const auto& [from, until] : {std::pair<Bound, Bound>{std::nullopt, midnight(fd::add_days(last, 1))},
                                      std::pair<Bound, Bound>{midnight(first), std::nullopt},
                                      std::pair<Bound, Bound>{std::nullopt, std::nullopt}})
      EXPECT_NEAR(services::finance::figures::sales_revenue(s, scope.store_uuid, from, until),
                  services::finance::figures::sales_revenue(s, scope.store_uuid, from, until, true), 1e-6)
          << context;
  }

  // The sales pages' figures from the totals beside the shared computation over every sale and line of
  // the same sales: by window, by day and by product, and the units of every line by product.
  void expect_same_sales_figures(const std::optional<std::string>& store,
                                 const std::optional<std::string>& user, std::optional<fd::Date> first,
                                 std::optional<fd::Date> after, const std::string& context) {
    namespace totals = services::sales::totals;
    namespace stats = services::sales::stats;
    orm::Session s = db();
    totals::Filter filter;
    filter.store = store ? orm::Value(*store) : orm::Value();
    filter.user = user;
    filter.first = first;
    filter.after = after;
    std::string condition = "deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = :store)";
    const std::string window =
        first ? orm::format_date(*first) + ".." + orm::format_date(*after) : "every day";
    orm::Params params = {{"store", filter.store}};
    if (user) {
      condition += " AND user_uuid = :user";
      params.emplace_back("user", *user);
    }
    if (first) {
      const auto w = services::day_window::window_over(*first, fd::add_days(*after, -1));
      condition += " AND " + w.sql;
      params.insert(params.end(), w.params.begin(), w.params.end());
    }
    const auto input = stats::load_sales(s, condition, params, first.has_value());
    const auto ref = stats::compute_sales_stats(input.sales, input.products);
    const std::string where = context + (user ? " one user " : " all users ") + window;

    const totals::Figures sum = totals::sum(s, filter);
    double total = 0;
    for (const auto& sale : input.sales) total += sale.total;
    EXPECT_EQ(sum.sales, ref.sales_count) << where;
    EXPECT_NEAR(sum.total, total, 1e-6) << where;
    EXPECT_NEAR(sum.amount_paid, ref.total_amount_paid, 1e-6) << where;
    EXPECT_NEAR(sum.balance, ref.total_balance, 1e-6) << where;
    EXPECT_NEAR(sum.revenue, ref.total_revenue, 1e-6) << where;
    EXPECT_NEAR(sum.cogs, ref.total_cogs, 1e-6) << where;
    EXPECT_NEAR(sum.discounts, ref.total_discounts, 1e-6) << where;
    EXPECT_NEAR(sum.items, ref.total_items_sold, 1e-6) << where;

    const auto days = totals::by_day(s, filter);
    EXPECT_EQ(days.size(), ref.daily_data.size()) << where;
    for (const auto& [key, d] : ref.daily_data) {
      const auto found = days.find(key == "unknown" ? "" : key);
      ASSERT_NE(found, days.end()) << where << " day " << key;
      EXPECT_EQ(found->second.sales, d.count) << where << " day " << key;
      EXPECT_NEAR(found->second.total, d.revenue, 1e-6) << where << " day " << key;
      EXPECT_NEAR(found->second.gross_profit(), d.profit, 1e-6) << where << " day " << key;
    }

    std::map<std::string, totals::ProductFigures> products;
    const auto sold = totals::by_product(s, filter);
    for (std::size_t i = 1; i < sold.size(); ++i) EXPECT_GE(sold[i - 1].revenue, sold[i].revenue) << where;
    for (const auto& p : sold) products.emplace(p.product_uuid, p);
    if (sold.size() > 1) {
      EXPECT_EQ(totals::by_product(s, filter, 1).at(0).product_uuid, sold[0].product_uuid) << where;
    }
    EXPECT_EQ(products.size(), ref.top_products.size()) << where;
    for (const auto& p : ref.top_products) {
      const auto found = products.find(p.product_uuid);
      ASSERT_NE(found, products.end()) << where << " product " << p.name;
      EXPECT_NEAR(found->second.units, p.units_sold, 1e-6) << where << " product " << p.name;
      EXPECT_NEAR(found->second.revenue, p.revenue, 1e-6) << where << " product " << p.name;
      EXPECT_NEAR(found->second.cogs, p.cogs, 1e-6) << where << " product " << p.name;
    }

    // The best sellers count every line of the sales, removed ones too.
    std::map<std::string, double> units;
    for (const auto& row :
         s.execute("SELECT product_uuid, SUM(quantity) FROM sale_item WHERE sale_uuid IN (SELECT "
                   "uuid FROM sale WHERE " +
                       condition + ") GROUP BY product_uuid",
                   params))
      units[row[0].as_text()] = row[1].as_real();
    const auto most = totals::most_units(s, filter, 100);
    EXPECT_EQ(most.size(), units.size()) << where;
    for (const auto& [product, n] : most)
      EXPECT_NEAR(n, units[product], 1e-6) << where << " units of " << product;
  }

  // The rows the triggers keep, beside the rows a fresh build from the sales gives: the same keys, and
  // figures within what adding and taking away in another order can change.
  void expect_tables_as_rebuilt(const std::string& context) {
    orm::Session s = db();
    struct Row {
      std::string key;
      std::vector<double> figures;
    };
    const auto read = [&s] {
      std::vector<Row> rows;
      for (const char* sql : {"SELECT day || '|' || store_uuid || '|' || store_set || '|' || branch_uuid || "
                              "'|' || branch_set || '|' "
                              "|| user_uuid, sales, total, amount_paid, balance, received, revenue, cogs, "
                              "discounts, items FROM "
                              "sale_day_total ORDER BY 1",
                              "SELECT day || '|' || store_uuid || '|' || store_set || '|' || branch_uuid || "
                              "'|' || branch_set || '|' "
                              "|| user_uuid || '|' || product_uuid, lines, live_lines, units, all_units, "
                              "revenue, cogs, uncosted FROM "
                              "sale_day_product ORDER BY 1",
                              "SELECT day || '|' || store_uuid || '|' || store_set || '|' || branch_uuid || "
                              "'|' || branch_set || '|' "
                              "|| user_uuid || '|' || product_uuid, lines, live_lines, units, all_units, "
                              "revenue, cogs, uncosted FROM "
                              "sale_month_product ORDER BY 1",
                              "SELECT day || '|' || store_uuid || '|' || store_set || '|' || branch_uuid || "
                              "'|' || branch_set || '|' "
                              "|| user_uuid || '|' || product_uuid, lines, live_lines, units, all_units, "
                              "revenue, cogs, uncosted FROM "
                              "sale_year_product ORDER BY 1"}) {
        for (const auto& row : s.execute(sql)) {
          Row r{row[0].as_text(), {}};
          for (std::size_t i = 1; i < row.size(); ++i) r.figures.push_back(row[i].as_real());
          rows.push_back(std::move(r));
        }
      }
      return rows;
    };
    const auto kept = read();
    s.execute("SAVEPOINT rebuilt");
    models::money_totals::rebuild(s.connection());
    const auto rebuilt = read();
    s.execute("ROLLBACK TO rebuilt");
    s.execute("RELEASE rebuilt");
    ASSERT_EQ(kept.size(), rebuilt.size()) << context;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i].key, rebuilt[i].key) << context;
      for (std::size_t f = 0; f < kept[i].figures.size(); ++f)
        EXPECT_NEAR(kept[i].figures[f], rebuilt[i].figures[f], 1e-6)
            << context << " " << kept[i].key << " #" << f;
    }
  }
};

// Dates on the edges of days and of months: their first instant, a moment inside, their last microsecond.
std::string sale_date(std::mt19937& rng) {
  static const char* const kDays[] = {"2026-02-28", "2026-03-01", "2026-03-09", "2026-03-10",
                                      "2026-03-11", "2026-03-12", "2026-03-31", "2026-04-01"};
  static const char* const kTimes[] = {"00:00:00", "12:30:00", "23:59:59.999999"};
  return std::string(kDays[rng() % 8]) + " " + kTimes[rng() % 3];
}

TEST_F(DayTotals, FollowEveryWriteToSalesAndTheirLines) {
  // KOV_TEST_SEED replays a failed run.
  const char* replay = std::getenv("KOV_TEST_SEED");
  const unsigned seed =
      replay ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string rice = add_product(ProductSpec{.name = "Rice", .cost = 40, .stock = 1e6});
  const std::string oil = add_product(ProductSpec{.name = "Oil", .cost = 70, .stock = 1e6});
  const std::vector<std::string> products = {product_, rice, oil};
  const std::vector<std::string> users = {owner_->uuid, colleague_->uuid};
  std::vector<std::string> sales;
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto money = [&] { return static_cast<double>(rng() % 100000) / 100; };

  for (int step = 0; step < 120; ++step) {
    const unsigned kind = sales.empty() ? 0 : rng() % 9;
    std::string what;
    if (kind <= 1) {
      // A checkout through the data layer: lines with and without a captured cost, some removed.
      SaleSpec spec{.user = pick(users), .lines = {}, .paid = money(), .date = sale_date(rng)};
      for (unsigned n = 1 + rng() % 3; n > 0; --n)
        spec.lines.push_back(Line{.product = pick(products),
                                  .quantity = 1.0 + rng() % 4,
                                  .unit_price = money(),
                                  .unit_cost = rng() % 4 ? std::optional<double>(money()) : std::nullopt,
                                  .discount = static_cast<double>(rng() % 3 * 5),
                                  .deleted = rng() % 6 == 0});
      sales.push_back(add_sale(spec));
      what = "sale";
    } else if (kind == 2) {
      // Rows a pull writes: raw, under the sync flag, of another branch or of no store at all.
      orm::Session s = db();
      sync::engine::SyncFlag flag(s);
      const std::string uuid = "pulled-" + std::to_string(step);
      const bool storeless = rng() % 3 == 0;
      s.execute(
          "INSERT INTO sale (uuid, store_uuid, branch_uuid, user_uuid, created_at, sale_date, total, "
          "amount_paid, "
          "balance, applied_credit, payment_mode, deleted, vector_clock, last_updated) VALUES (:u, :st, :br, "
          ":user, "
          ":d, :d, :t, :p, 0, :c, 'Cash', 0, '{}', :d)",
          {{"u", uuid},
           {"st", storeless ? orm::Value() : orm::Value(STORE)},
           {"br", rng() % 2 ? orm::Value(OTHER_BRANCH) : orm::Value()},
           {"user", pick(users)},
           // The stored form of a time, which the pull writes from the cloud's text.
           {"d", orm::format_timestamp(*orm::parse_timestamp(sale_date(rng)))},
           {"t", money()},
           {"p", rng() % 4 ? orm::Value(money()) : orm::Value()},
           {"c", money() / 10}});
      for (int n = 0; n < 2; ++n)
        s.execute(
            "INSERT INTO sale_item (uuid, sale_uuid, product_uuid, store_uuid, created_at, unit_name, "
            "quantity, "
            "unit_price, discount, line_total, unit_cost_price, deleted, vector_clock, last_updated) VALUES "
            "(:u, :s, "
            ":p, :st, '2026-03-10 00:00:00.000000+00:00', 'Piece', :q, :price, 0, :lt, :cost, 0, '{}', "
            "'2026-03-10 00:00:00.000000+00:00')",
            {{"u", uuid + "-line-" + std::to_string(n)},
             {"s", uuid},
             {"p", pick(products)},
             {"st", STORE},
             {"q", 1.0 + rng() % 3},
             {"price", money()},
             {"lt", money()},
             {"cost", rng() % 3 ? orm::Value(money()) : orm::Value()}});
      s.commit();
      sales.push_back(uuid);
      what = "pulled sale";
    } else if (kind == 3) {
      // An edit through the data layer: a line's quantity and total, and the sale's own figures.
      orm::Session s = db();
      const auto sale = s.get<models::Sale>(orm::Value(pick(sales)));
      if (sale) {
        for (const auto& item : sale->sale_items.items()) {
          if (rng() % 2) continue;
          item->quantity = 1.0 + rng() % 5;
          item->line_total = money();
          if (rng() % 4 == 0) item->deleted = !item->deleted.value_or(false);
        }
        sale->total = money();
        sale->amount_paid = money();
        if (rng() % 3 == 0) sale->sale_date = orm::parse_timestamp(sale_date(rng));
      }
      s.commit();
      what = "edit";
    } else if (kind == 4 || kind == 5) {
      // Soft delete and restore of a sale, or of one of its lines.
      orm::Session s = db();
      const std::string table = kind == 4 ? "sale" : "sale_item";
      const std::string uuid = pick(sales);
      s.execute(kind == 4
                    ? "UPDATE sale SET deleted = NOT IFNULL(deleted, 0) WHERE uuid = :u"
                    : "UPDATE sale_item SET deleted = NOT IFNULL(deleted, 0) WHERE rowid = (SELECT rowid "
                      "FROM sale_item WHERE sale_uuid = :u LIMIT 1)",
                {{"u", uuid}});
      s.commit();
      what = "soft delete or restore of a " + table;
    } else if (kind == 6) {
      // A hard delete: what refers to the sale first, as the sale's removal does, or a single line.
      orm::Session s = db();
      const std::string uuid = pick(sales);
      if (rng() % 3 == 0) {
        s.execute(
            "DELETE FROM sale_item WHERE rowid = (SELECT rowid FROM sale_item WHERE sale_uuid = :u LIMIT 1)",
            {{"u", uuid}});
      } else {
        s.execute("DELETE FROM instrument_ledger_entry WHERE instrument_uuid IN (SELECT uuid FROM "
                  "financial_instrument WHERE related_sale_uuid = :u)",
                  {{"u", uuid}});
        s.execute("DELETE FROM financial_instrument WHERE related_sale_uuid = :u", {{"u", uuid}});
        s.execute("DELETE FROM sale_item WHERE sale_uuid = :u", {{"u", uuid}});
        s.execute("DELETE FROM sale WHERE uuid = :u", {{"u", uuid}});
        sales.erase(std::find(sales.begin(), sales.end(), uuid));
      }
      s.commit();
      what = "hard delete";
    } else if (kind == 7) {
      // A line moved to another sale, and a sale moved to another branch or store.
      orm::Session s = db();
      s.execute(
          "UPDATE sale_item SET sale_uuid = :to WHERE rowid = (SELECT rowid FROM sale_item WHERE sale_uuid "
          "= :from LIMIT 1)",
          {{"to", pick(sales)}, {"from", pick(sales)}});
      s.execute("UPDATE sale SET branch_uuid = :b, store_uuid = :st WHERE uuid = :u",
                {{"b", rng() % 2 ? orm::Value(sales_testing::BRANCH) : orm::Value(OTHER_BRANCH)},
                 {"st", rng() % 5 ? orm::Value(STORE) : orm::Value(OTHER_STORE)},
                 {"u", pick(sales)}});
      s.commit();
      what = "moved line or sale";
    } else {
      // A product's cost changes: lines without a captured cost follow it.
      orm::Session s = db();
      s.execute("UPDATE product SET cost_price = :c WHERE uuid = :u",
                {{"c", money()}, {"u", pick(products)}});
      s.commit();
      what = "product cost";
    }

    const std::string context = "step " + std::to_string(step) + " (" + what + ")";
    expect_tables_as_rebuilt(context);
    for (const auto& scope :
         {fd::Scope{STORE, std::chrono::seconds(0)}, fd::Scope{std::nullopt, std::chrono::seconds(0)}}) {
      for (int first = 8; first <= 13; ++first)
        expect_same_takings(
            scope,
            {orm::Date{std::chrono::year{2026}, std::chrono::March, std::chrono::day(first)},
             orm::Date{std::chrono::year{2026}, std::chrono::March, std::chrono::day(first + 1)}},
            context);
      const fd::Date start{std::chrono::year{2026}, std::chrono::March, std::chrono::day{10}};
      const fd::Date end{std::chrono::year{2026}, std::chrono::March, std::chrono::day{11}};
      expect_same_takings(scope, {start, fd::add_days(end, 2)}, context);
      expect_same_statements(scope, start, end, context);
      const auto march = [](int d) {
        return fd::Date{std::chrono::year{2026}, std::chrono::March, std::chrono::day(d)};
      };
      const auto on = [](int y, unsigned m, int d) {
        return fd::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day(d)};
      };
      // Windows within a month, of a whole month, across months (whole months read by month) and none;
      // windows whose partial months hold sales outside them or not (a month without any there is
      // read whole): the first and last days of March hold sales in some steps and not in others; and
      // windows of whole years or widened to them (read by year), with sales in them or none.
      const std::vector<std::pair<std::optional<fd::Date>, std::optional<fd::Date>>> windows = {
          {start, fd::add_days(end, 1)},
          {march(1), fd::add_days(march(31), 1)},
          {fd::add_days(march(1), -9), fd::add_days(march(31), 10)},
          {march(10), fd::add_days(march(31), 1)},
          {march(2), march(31)},
          {fd::add_days(march(1), -19), march(9)},
          {march(10), fd::add_days(march(31), 15)},
          {on(2026, 1, 1), on(2027, 1, 1)},
          {on(2025, 12, 20), march(9)},
          {on(2025, 6, 15), on(2026, 4, 6)},
          {march(10), on(2026, 6, 15)},
          {on(2025, 3, 1), on(2025, 9, 1)},
          {std::nullopt, std::nullopt}};
      for (const auto& user : {std::optional<std::string>(), std::optional<std::string>(colleague_->uuid)})
        for (const auto& [from, to] : windows)
          expect_same_sales_figures(scope.store_uuid, user, from, to, context);
    }
    if (HasFailure()) break;
  }
}

TEST_F(DayTotals, RebuiltWhenMissingOrBehind) {
  add_sale(SaleSpec{.user = owner_->uuid, .lines = {Line{.product = product_}}, .paid = 100});
  const auto rows = [this] {
    orm::Session s = db();
    return s.execute("SELECT COUNT(*) FROM sale_day_total").at(0)[0].as_integer();
  };
  ASSERT_EQ(rows(), 1);
  // The installed set is current: nothing to do.
  {
    orm::Session s = db();
    EXPECT_FALSE(models::money_totals::install(s.connection()));
  }
  // An older version, or a dropped trigger, or a dropped table: built again from the sales.
  for (const char* damage : {"UPDATE money_total_version SET version = 0",
                             "DROP TRIGGER money_total_line_insert", "DROP TABLE sale_day_total"}) {
    orm::Session s = db();
    s.execute(damage);
    EXPECT_TRUE(models::money_totals::install(s.connection())) << damage;
    s.commit();
    EXPECT_EQ(rows(), 1) << damage;
  }
}

}  // namespace
}  // namespace kov::finance_testing
