// The stock a balance sheet holds as of a past day, read from the kept monthly running sums of the
// ledger: after every kind of write a till, a pull and the tombstone purge make to the stock movements,
// and writes past the data layer that the sums only meet in their tail, it equals the stock counted
// movement by movement and a plain sum of the ledger, as of days inside a month, on the edges of months
// and years, in a month's first and second half, in a month without a movement in the whole store and
// before any movement, on shop clocks ahead of and behind UTC; and the kept rows, read as the running
// sum of every product and month, equal a fresh build from the ledger. The sums are built again at
// start-up when they are missing, older or no longer fit the ledger.
#include "models/stock_totals.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "finance_dashboard/finance_fixture.h"
#include "migrations/schema_repair.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "models/wire.h"
#include "services/finance/dashboard.h"
#include "services/finance/statements.h"
#include "sync/engine/cleanup.h"
#include "sync/engine/pull.h"

namespace kov::finance_testing {
namespace {

namespace fd = services::finance::dashboard;
namespace fs = services::finance::statements;
using std::chrono::minutes;
using std::chrono::seconds;

// The UTC stamps of the movements: on either side of where a shop day ends at UTC, three hours ahead
// of it (21:00 the day before) and five and a half behind (05:30 the same day), and on the edges of
// months and years.
const char* const STAMPS[] = {
    "2024-12-31 20:59:59.999999", "2024-12-31 21:00:00", "2024-12-31 23:59:59.999999", "2025-01-01 00:00:00",
    "2025-01-01 05:30:00",        "2025-02-14 12:00:00", "2025-02-28 23:59:59.999999", "2025-03-01 00:00:00",
    "2025-03-01 05:29:59",        "2025-07-15 08:00:00", "2026-01-01 00:00:00",
};

// Days on the shop's clock: before any movement, the last and first days of years and months, a day
// inside a month, days of months without movements in the whole store (in their first and second
// half), and the first half of October, whose month sorts as text after "2025-0" and any character.
const char* const DAYS[] = {"2024-12-30", "2024-12-31", "2025-01-01", "2025-02-14",
                            "2025-02-28", "2025-03-01", "2025-04-10", "2025-05-20",
                            "2025-10-03", "2025-12-31", "2026-01-01"};

const seconds OFFSETS[] = {seconds(0), std::chrono::hours(3), -(std::chrono::hours(5) + minutes(30))};

class StockTotals : public FinanceTill {
 protected:
  StockTotals() {
    tea_ = add_product({.name = "Tea", .price = 100, .cost = 20, .stock = 0});
    rice_ = add_product({.name = "Rice", .price = 50, .cost = 7.5, .stock = 0});
  }

  std::string stamp(const std::string& at) { return orm::format_timestamp(*orm::parse_timestamp(at)); }

  // A movement written by the data layer, stamped at `at` (UTC) when given.
  std::string move(const std::string& product, double quantity, const std::string& at = "") {
    orm::Session s = db();
    auto p = s.get<models::Product>(orm::Value(product));
    auto m = p->add_stock_movement(s, quantity, "restock", {});
    s.flush();
    if (!at.empty())
      s.execute("UPDATE stock_movement SET created_at = :t WHERE uuid = :u",
                {{"t", stamp(at)}, {"u", m->uuid}});
    s.commit();
    return m->uuid;
  }
  void sql(const std::string& statement, const orm::Params& params = {}) {
    orm::Session s = db();
    s.execute(statement, params);
    s.commit();
  }
  // A movement row as the cloud sends it, applied as the pull applies it.
  void pull(nlohmann::json row) {
    row.emplace("store_uuid", STORE);
    row.emplace("last_updated", models::iso_timestamp(orm::format_timestamp(models::utcnow())));
    orm::Session s = db();
    sync::engine::apply_one(s, models::StockMovement::orm_table(), row, STORE);
  }
  nlohmann::json pulled_movement(const std::string& uuid, const std::string& product, double quantity,
                                 const std::string& at) {
    return {{"uuid", uuid},
            {"product_uuid", product},
            {"quantity", quantity},
            {"movement_type", "restock"},
            {"previous_stock", 0.0},
            {"current_stock", quantity},
            {"created_at", models::iso_timestamp(stamp(at))},
            {"deleted", false}};
  }

  // The stock value of the store's products at the end of `day`: their stock now less the live
  // movements stamped since, at their cost price, summed by the database.
  double plain_sum(const fd::Scope& scope, fd::Date day) {
    orm::Session s = db();
    return s
        .execute(
            "SELECT TOTAL((p.stock - (SELECT TOTAL(m.quantity) FROM stock_movement m WHERE m.product_uuid = "
            "p.uuid AND m.deleted IS NOT 1 AND m.created_at >= :e)) * p.cost_price) FROM product p WHERE "
            "p.deleted IS NOT 1 AND (p.store_uuid IS NULL OR p.store_uuid = :s)",
            {{"e", fd::utc_bound(fd::add_days(day, 1), scope.shop_offset)}, {"s", *scope.store_uuid}})
        .at(0)[0]
        .as_real();
  }

  void expect_stock_as_counted(const std::string& context) {
    orm::Session s = db();
    for (const seconds offset : OFFSETS) {
      const fd::Scope scope{std::string(STORE), offset};
      for (const char* text : DAYS) {
        const fd::Date day = *orm::parse_date(text);
        const std::string where =
            context + ", as of " + text + " at " + std::to_string(offset.count() / 60) + " min from UTC";
        const double kept = fs::balance_sheet(s, scope, day).inventory_value;
        EXPECT_NEAR(kept, fs::balance_sheet(s, scope, day, fd::SalesBook::Source::every_line).inventory_value,
                    1e-6)
            << where;
        EXPECT_NEAR(kept, plain_sum(scope, day), 1e-6) << where;
        // The sheet reads the sums only where they are the cheaper read; each read on its own.
        EXPECT_NEAR(fs::stock_value_as_of(s, scope, day, fs::StockRead::sums), kept, 1e-6)
            << where << ", sums";
        EXPECT_NEAR(fs::stock_value_as_of(s, scope, day, fs::StockRead::one_by_one), kept, 1e-6)
            << where << ", one by one";
      }
    }
  }

  // The rows kept, with the tail and the pending rows folded in, beside the rows a fresh build from
  // the ledger gives, read as what they mean: every product's running sum at every month either holds
  // (no row before a product's first month: 0; after the latest month: the latest's), which lets the
  // kept rows begin earlier or reach later than a build's where movements were moved or removed; and
  // the pending rows by product and month. The database is left as it was, tail and all.
  void expect_tables_as_rebuilt(const std::string& context) {
    orm::Session s = db();
    struct Kept {
      std::map<std::string, std::map<std::string, double>> rows;  // product -> month -> through
      std::map<std::string, double> pending;                      // product|month -> quantity
      std::optional<std::string> latest;
      std::int64_t covered = -1;
      double at(const std::string& product, std::string month) const {
        if (latest && month > *latest) month = *latest;
        const auto of = rows.find(product);
        if (of == rows.end()) return 0;
        const auto found = of->second.find(month);
        return found == of->second.end() ? 0 : found->second;
      }
    };
    const auto read = [&s] {
      Kept k;
      for (const auto& row : s.execute(std::string("SELECT product_uuid, period, through FROM ") +
                                       models::stock_totals::MONTH_TABLE))
        k.rows[row[0].as_text()][row[1].as_text()] = row[2].as_real();
      for (const auto& row :
           s.execute(std::string("SELECT product_uuid || '|' || period, SUM(quantity) FROM ") +
                     models::stock_totals::PENDING_TABLE + " GROUP BY 1 HAVING ABS(SUM(quantity)) > 1e-12"))
        k.pending[row[0].as_text()] = row[1].as_real();
      const auto mark = models::stock_totals::mark(s.connection());
      if (mark) {
        k.latest = mark->latest;
        k.covered = mark->covered;
      }
      return k;
    };
    s.execute("SAVEPOINT rebuilt");
    models::stock_totals::fold(s.connection());
    const Kept kept = read();
    models::stock_totals::rebuild(s.connection());
    const Kept rebuilt = read();
    s.execute("ROLLBACK TO rebuilt");
    s.execute("RELEASE rebuilt");
    EXPECT_EQ(kept.covered, rebuilt.covered) << context;
    ASSERT_TRUE(rebuilt.latest) << context;
    EXPECT_GE(kept.latest.value_or(""), *rebuilt.latest) << context;
    for (const Kept* k : {&kept, &rebuilt})
      for (const auto& [product, months] : k->rows) {
        // Dense: a row for every month from the product's first to the latest.
        ASSERT_FALSE(months.empty());
        std::string month = months.begin()->first;
        for (const auto& [period, through] : months) {
          EXPECT_EQ(period, month) << context << ": " << product << " has no row for " << month;
          month = models::stock_totals::next_month(period);
        }
        EXPECT_EQ(months.rbegin()->first, *k->latest) << context << " " << product;
        for (const auto& [period, through] : months)
          EXPECT_NEAR(kept.at(product, period), rebuilt.at(product, period), 1e-9)
              << context << " " << product << " " << period;
      }
    EXPECT_EQ(kept.pending.size(), rebuilt.pending.size()) << context;
    for (const auto& [key, quantity] : rebuilt.pending) {
      const auto found = kept.pending.find(key);
      EXPECT_TRUE(found != kept.pending.end() && std::abs(found->second - quantity) < 1e-9)
          << context << " pending " << key;
    }
  }

  // How many movements the sums have not met yet.
  std::int64_t tail() {
    orm::Session s = db();
    const auto mark = models::stock_totals::covered(s.connection());
    if (!mark) return -1;
    return s.execute("SELECT COUNT(*) FROM stock_movement WHERE rowid > :r", {{"r", *mark}})
        .at(0)[0]
        .as_integer();
  }

  // A movement written straight into the ledger, past the data layer, stamped at `at` (UTC), or with
  // the very text `at` when `as_text`.
  void insert_raw(const std::string& uuid, const std::string& product, double quantity, const std::string& at,
                  bool as_text = false) {
    sql("INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
        "current_stock, "
        "created_at, deleted, store_uuid, last_updated, vector_clock) VALUES (:u, :p, :q, 'restock', 0, :q, "
        ":t, 0, "
        ":s, :t, '{}')",
        {{"u", uuid},
         {"p", product},
         {"q", quantity},
         {"t", as_text ? at : stamp(at)},
         {"s", std::string(STORE)}});
  }

  std::int64_t count(const std::string& statement) {
    orm::Session s = db();
    return s.execute(statement).at(0)[0].as_integer();
  }

  std::string tea_, rice_;
  std::vector<std::string> written_;  // the movements of the first step, in the order of STAMPS
};

TEST_F(StockTotals, FollowEveryWriteToTheLedger) {
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"movements written by the data layer on every edge",
       [&] {
         double quantity = 100;
         for (const char* at : STAMPS) {
           written_.push_back(move(tea_, quantity, at));
           move(rice_, quantity / 4 + 0.125, at);
           quantity -= 7;
         }
         move(tea_, -3);  // today
         EXPECT_EQ(tail(), 0) << "every flush folds what it wrote";
       }},
      {"a checkout's lines",
       [&] {
         add_sale({.user = owner_->uuid,
                   .lines = {{.product = tea_, .quantity = 2, .unit_cost = 20.0},
                             {.product = rice_, .quantity = 1.5, .unit_cost = 7.5}},
                   .paid = 275});
         EXPECT_EQ(tail(), 0);
       }},
      {"written past the data layer, one into a month with later rows: the sums' tail",
       [&] {
         insert_raw("raw-1", tea_, 6.5, "2025-02-14 09:00:00");
         insert_raw("raw-2", rice_, -2, "2025-12-31 21:30:00");
         insert_raw("raw-3", tea_, 4, "2024-11-30 23:59:59.999999");  // before any other month
         EXPECT_EQ(tail(), 3);
       }},
      {"a movement of the tail edited and one removed before they are folded",
       [&] {
         sql("UPDATE stock_movement SET quantity = 8.25, created_at = :t WHERE uuid = 'raw-1'",
             {{"t", stamp("2025-03-01 00:00:00")}});
         sql("DELETE FROM stock_movement WHERE uuid = 'raw-2'");
       }},
      {"the tail folded by the next flush",
       [&] {
         move(rice_, 2.5, "2025-07-15 09:00:00");
         EXPECT_EQ(tail(), 0);
       }},
      {"stamps the rows do not keep: a clock decades ahead, a text that is no stamp, and one that sorts "
       "between September and October",
       [&] {
         insert_raw("odd-1", tea_, 3, "2099-03-01 00:00:00");
         insert_raw("odd-2", rice_, 2, "not a stamp", true);
         insert_raw("odd-3", tea_, 1.5, "2025-0a", true);
         move(tea_, 0.5);
         EXPECT_EQ(tail(), 0);
         EXPECT_EQ(count("SELECT COUNT(*) FROM stock_total_pending"), 3) << "waiting among the pending";
       }},
      {"a movement stamped months ahead of today's, as a till's clock may be: every product's rows go on "
       "into the months between",
       [&] {
         const std::string latest_before = *models::stock_totals::mark(db().connection())->latest;
         insert_raw("ahead-1", rice_, 4,
                    orm::format_timestamp(models::utcnow() + std::chrono::days(75)).substr(0, 19));
         move(tea_, 0.25);
         const std::string latest = *models::stock_totals::mark(db().connection())->latest;
         EXPECT_GT(latest, models::stock_totals::next_month(latest_before));
         EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM stock_month_end WHERE period = '") + latest + "'"),
                   2);
       }},
      {"the sync bookkeeping's update of every movement",
       [&] {
         sql("UPDATE stock_movement SET last_synced = :t, vector_clock = '{\"a\": 1}'",
             {{"t", stamp("2026-01-02 00:00:00")}});
       }},
      {"a quantity edited",
       [&] {
         sql("UPDATE stock_movement SET quantity = 41.5 WHERE uuid = :u", {{"u", written_[5]}});
       }},
      {"a date moved to another year",
       [&] {
         sql("UPDATE stock_movement SET created_at = :t WHERE uuid = :u",
             {{"t", stamp("2024-12-31 22:00:00")}, {"u", written_[9]}});
       }},
      {"a movement backdated before its product's first month",
       [&] {
         move(rice_, 6, "2023-06-15 10:00:00");
         EXPECT_EQ(count("SELECT COUNT(*) FROM stock_total_pending WHERE period = '2023-06'"), 1)
             << "the new stamp waits among the pending rows for the next fold";
       }},
      {"a date moved within its day across a shop's midnight",
       [&] {
         sql("UPDATE stock_movement SET created_at = :t WHERE uuid = :u",
             {{"t", stamp("2025-03-01 05:30:00")}, {"u", written_[8]}});
       }},
      {"a movement moved to another product",
       [&] {
         sql("UPDATE stock_movement SET product_uuid = :p WHERE uuid = :u",
             {{"p", rice_}, {"u", written_[3]}});
       }},
      {"soft-deleted by the data layer",
       [&] {
         orm::Session s = db();
         s.get<models::StockMovement>(orm::Value(written_[6]))->deleted = true;
         s.commit();
       }},
      {"a movement whose flag is null, which counts as live",
       [&] {
         sql("UPDATE stock_movement SET deleted = NULL WHERE uuid = :u", {{"u", written_[1]}});
       }},
      {"restored",
       [&] {
         sql("UPDATE stock_movement SET deleted = 0 WHERE uuid = :u", {{"u", written_[6]}});
       }},
      {"pulled: new movements, one on a month's last microsecond",
       [&] {
         pull(pulled_movement("pulled-1", tea_, 12, "2025-02-28 23:59:59.999999"));
         pull(pulled_movement("pulled-2", rice_, -4, "2025-12-31 23:30:00"));
         pull(pulled_movement("pulled-3", tea_, 5, "2025-05-20 10:00:00"));
       }},
      {"pulled: the cloud's change of a quantity",
       [&] {
         auto row = pulled_movement("pulled-2", rice_, -9, "2025-12-31 23:30:00");
         pull(row);
       }},
      {"pulled: deleted on another till long ago, and one arriving deleted",
       [&] {
         const std::string long_ago =
             models::iso_timestamp(orm::format_timestamp(models::utcnow() - std::chrono::days(200)));
         auto gone = pulled_movement("pulled-1", tea_, 12, "2025-02-28 23:59:59.999999");
         gone["deleted"] = true;
         gone["deleted_at"] = long_ago;
         pull(gone);
         auto arriving = pulled_movement("pulled-4", rice_, 30, "2025-01-01 00:00:00");
         arriving["deleted"] = true;
         arriving["deleted_at"] = long_ago;
         pull(arriving);
       }},
      {"a pulled page's new rows, written outside the session, as the pull writes them",
       [&] {
         orm::Session s = db();
         for (const auto& row : {pulled_movement("paged-1", rice_, 7, "2025-04-02 10:00:00"),
                                 pulled_movement("paged-2", tea_, -1.25, "2025-10-01 00:00:00")}) {
           nlohmann::json stamped = row;
           stamped["store_uuid"] = STORE;
           stamped["last_updated"] = models::iso_timestamp(orm::format_timestamp(models::utcnow()));
           s.insert_now(*models::wire::from_wire(models::StockMovement::orm_table(), stamped, STORE));
         }
         s.commit();
         EXPECT_EQ(tail(), 2) << "counted by the sheet until the pull's commit folds them";
       }},
      {"those rows folded where the pull commits its pages",
       [&] {
         orm::Session s = db();
         models::stock_totals::fold(s.connection());
         s.commit();
         EXPECT_EQ(tail(), 0);
       }},
      {"the tombstone purge",
       [&] {
         orm::Session s = db();
         sync::engine::apply_one(
             s, models::DeviceRegistry::orm_table(),
             {{"uuid", "device-seen"},
              {"store_uuid", STORE},
              {"stable_identifier", "machine-seen"},
              {"is_active", true},
              {"last_seen", models::iso_timestamp(orm::format_timestamp(models::utcnow()))},
              {"last_updated", models::iso_timestamp(orm::format_timestamp(models::utcnow()))}},
             STORE);
         const std::int64_t before = count("SELECT COUNT(*) FROM stock_movement");
         orm::Session purge = db();
         EXPECT_GE(sync::engine::run_cleanup(purge), 2);
         EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movement"), before - 2);
       }},
      {"a live movement removed for good",
       [&] {
         sql("DELETE FROM stock_movement WHERE uuid = :u", {{"u", written_[10]}});
       }},
      {"the ledger's last movement removed, and its rowid taken again past the data layer",
       [&] {
         sql("DELETE FROM stock_movement WHERE rowid = (SELECT MAX(rowid) FROM stock_movement)");
         EXPECT_EQ(tail(), 0);
         insert_raw("raw-4", rice_, 11, "2025-05-20 08:00:00");
         EXPECT_EQ(tail(), 1);
       }},
  };
  for (const Step& step : steps) {
    step.run();
    expect_tables_as_rebuilt(step.what);
    expect_stock_as_counted(step.what);
    if (HasFailure()) break;
  }
  // The steps left rows for both products.
  EXPECT_EQ(
      count(std::string("SELECT COUNT(DISTINCT product_uuid) FROM ") + models::stock_totals::MONTH_TABLE), 2);
}

// A tail of most of the ledger, as a first pull leaves it, is summed by building the rows again in one
// pass; what the sheet reads is the same.
TEST_F(StockTotals, ATailOfMostOfTheLedgerIsSummedInOnePass) {
  move(tea_, 40, STAMPS[0]);
  {
    orm::Session s = db();
    orm::Statement insert(
        s.connection().raw(),
        "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
        "current_stock, created_at, deleted, store_uuid, last_updated, vector_clock) VALUES (:u, "
        ":p, :q, 'restock', 0, :q, :t, 0, :s, :t, '{}')");
    for (int i = 0; i < 1500; ++i) {
      insert.bind({{"u", "bulk-" + std::to_string(i)},
                   {"p", i % 3 ? tea_ : rice_},
                   {"q", (i % 7) - 2.5},
                   {"t", stamp(STAMPS[static_cast<std::size_t>(i) % std::size(STAMPS)])},
                   {"s", std::string(STORE)}});
      insert.step();
      insert.reset();
    }
    s.commit();
  }
  EXPECT_EQ(tail(), 1500);
  expect_stock_as_counted("with the tail counted by the sheet");
  move(rice_, 2, STAMPS[5]);
  EXPECT_EQ(tail(), 0);
  expect_tables_as_rebuilt("after the fold");
  expect_stock_as_counted("after the fold");
}

TEST_F(StockTotals, BuiltAgainAtStartWhenMissingOrOlder) {
  for (std::size_t i = 0; i < 4; ++i) move(tea_, 10.0 + i, STAMPS[i * 3]);
  const auto rows = [this] {
    return count(std::string("SELECT COUNT(*) FROM ") + models::stock_totals::MONTH_TABLE);
  };
  // Every month from 2024-12 to 2025-07, and on to this month, where each movement was written first.
  ASSERT_GE(rows(), 8);
  auto log = std::make_shared<spdlog::logger>("repair", std::make_shared<spdlog::sinks::null_sink_mt>());
  {
    orm::Session s = db();
    EXPECT_FALSE(models::stock_totals::install(s.connection()));  // current: nothing to do
  }
  for (const char* damage :
       {"UPDATE stock_total_version SET version = 0", "DROP TABLE stock_total_version",
        "DROP TRIGGER stock_total_update", "DROP TRIGGER stock_total_delete",
        "DROP INDEX stock_month_end_by_month", "DROP TABLE stock_total_pending", "DROP TABLE stock_month_end",
        "DROP TABLE stock_total_mark",
        // The mark names another row than its own, as after the ledger's rows were numbered again.
        "UPDATE stock_total_mark SET covered_uuid = 'another'"}) {
    sql(damage);
    {
      orm::Session s = db();
      migrations::repair_database_schema(s.connection(), *log);
    }
    EXPECT_EQ(rows(), 8) << damage << ": every month from the first movement's to the last's";
    expect_tables_as_rebuilt(damage);
    expect_stock_as_counted(damage);
    // The triggers are back too: a new movement reaches the sums.
    move(rice_, 1, "2025-05-20 12:00:00");
    expect_stock_as_counted(std::string(damage) + ", then a new movement");
    sql("DELETE FROM stock_movement WHERE product_uuid = :p", {{"p", rice_}});
  }
}

// Without the sums (a database the start-up has not repaired yet), or with sums that no longer fit the
// ledger, the sheet counts the movements, and no flush folds into sums that are not to be trusted.
TEST_F(StockTotals, WithoutTheSumsTheSheetCountsTheMovements) {
  for (std::size_t i = 0; i < std::size(STAMPS); ++i) move(tea_, 10.0 + i, STAMPS[i]);
  const auto months = [this] {
    return count(std::string("SELECT COUNT(*) FROM ") + models::stock_totals::MONTH_TABLE);
  };
  const std::int64_t kept = months();
  sql("UPDATE stock_total_mark SET covered_uuid = 'another'");
  EXPECT_EQ(tail(), -1);
  move(tea_, 5, "2025-09-09 09:00:00");
  EXPECT_EQ(months(), kept) << "folded into sums that do not fit the ledger";
  expect_stock_as_counted("with a mark that names another row");
  // A ledger rebuilt as a new table loses the triggers: edits then no longer reach the sums.
  sql("UPDATE stock_total_mark SET covered_uuid = (SELECT uuid FROM stock_movement WHERE rowid = covered)");
  sql("DROP TRIGGER stock_total_update");
  sql("UPDATE stock_movement SET quantity = quantity + 1");
  expect_stock_as_counted("without the trigger for edits");
  sql("DROP TABLE stock_month_end");
  expect_stock_as_counted("without the monthly sums");
}

}  // namespace
}  // namespace kov::finance_testing
