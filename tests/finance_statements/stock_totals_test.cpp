// The stock a balance sheet holds as of a past day, read from the kept period sums of the ledger: after
// every kind of write a till, a pull and the tombstone purge make to the stock movements, it equals the
// stock counted movement by movement and a plain sum of the ledger, as of days inside a month, on the
// edges of months and years and before any movement, on shop clocks ahead of and behind UTC. The sums
// are built again at start-up when they are missing or older.
#include "models/stock_totals.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <functional>
#include <string>
#include <vector>

#include "finance_dashboard/finance_fixture.h"
#include "migrations/schema_repair.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "services/finance/dashboard.h"
#include "services/finance/statements.h"
#include "sync/engine/cleanup.h"
#include "sync/engine/pull.h"

namespace kov::finance_testing {
namespace {

namespace fd = services::finance_dashboard;
namespace fs = services::finance_statements;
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
// inside a month, and a day of a month without movements.
const char* const DAYS[] = {"2024-12-30", "2024-12-31", "2025-01-01", "2025-02-14", "2025-02-28",
                            "2025-03-01", "2025-05-20", "2025-12-31", "2026-01-01"};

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
    sync::engine::_apply_one(s, models::StockMovement::orm_table(), row, STORE);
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
      }
    }
  }

  // The rows the triggers keep, beside the rows a fresh build from the ledger gives.
  void expect_tables_as_rebuilt(const std::string& context) {
    orm::Session s = db();
    const auto read = [&s] {
      std::vector<std::pair<std::string, std::vector<double>>> rows;
      for (const char* table : {models::stock_totals::MONTH_TABLE, models::stock_totals::YEAR_TABLE})
        for (const auto& row : s.execute(std::string("SELECT '") + table +
                                         "|' || period || '|' || product_uuid, movements, quantity FROM " +
                                         table + " ORDER BY 1"))
          rows.push_back({row[0].as_text(), {row[1].as_real(), row[2].as_real()}});
      return rows;
    };
    const auto kept = read();
    s.execute("SAVEPOINT rebuilt");
    models::stock_totals::rebuild(s.connection());
    const auto rebuilt = read();
    s.execute("ROLLBACK TO rebuilt");
    s.execute("RELEASE rebuilt");
    ASSERT_EQ(kept.size(), rebuilt.size()) << context;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i].first, rebuilt[i].first) << context;
      EXPECT_EQ(kept[i].second[0], rebuilt[i].second[0]) << context << " " << kept[i].first;
      EXPECT_NEAR(kept[i].second[1], rebuilt[i].second[1], 1e-9) << context << " " << kept[i].first;
    }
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
       }},
      {"a checkout's lines",
       [&] {
         add_sale({.user = owner_->uuid,
                   .lines = {{.product = tea_, .quantity = 2, .unit_cost = 20.0},
                             {.product = rice_, .quantity = 1.5, .unit_cost = 7.5}},
                   .paid = 275});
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
      {"the tombstone purge",
       [&] {
         orm::Session s = db();
         sync::engine::_apply_one(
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
  };
  for (const Step& step : steps) {
    step.run();
    expect_tables_as_rebuilt(step.what);
    expect_stock_as_counted(step.what);
    if (HasFailure()) break;
  }
  // The steps left rows on every level.
  for (const char* table : {models::stock_totals::MONTH_TABLE, models::stock_totals::YEAR_TABLE})
    EXPECT_GT(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

TEST_F(StockTotals, BuiltAgainAtStartWhenMissingOrOlder) {
  for (std::size_t i = 0; i < 4; ++i) move(tea_, 10.0 + i, STAMPS[i * 3]);
  const auto rows = [this] {
    return count(std::string("SELECT COUNT(*) FROM ") + models::stock_totals::MONTH_TABLE);
  };
  ASSERT_EQ(rows(), 4);
  auto log = std::make_shared<spdlog::logger>("repair", std::make_shared<spdlog::sinks::null_sink_mt>());
  {
    orm::Session s = db();
    EXPECT_FALSE(models::stock_totals::install(s.connection()));  // current: nothing to do
  }
  for (const char* damage : {"UPDATE stock_total_version SET version = 0", "DROP TABLE stock_total_version",
                             "DROP TRIGGER stock_total_update_new", "DROP TABLE stock_movement_month"}) {
    sql(damage);
    {
      orm::Session s = db();
      migrations::repair_database_schema(s.connection(), *log);
    }
    EXPECT_EQ(rows(), 4) << damage;
    expect_tables_as_rebuilt(damage);
    expect_stock_as_counted(damage);
    // The triggers are back too: a new movement reaches the sums.
    move(rice_, 1, "2025-05-20 12:00:00");
    expect_stock_as_counted(std::string(damage) + ", then a new movement");
    sql("DELETE FROM stock_movement WHERE product_uuid = :p", {{"p", rice_}});
  }
}

// Without the sums (a database the start-up has not repaired yet) the sheet counts the movements.
TEST_F(StockTotals, WithoutTheSumsTheSheetCountsTheMovements) {
  for (std::size_t i = 0; i < std::size(STAMPS); ++i) move(tea_, 10.0 + i, STAMPS[i]);
  sql("DROP TABLE stock_movement_year");
  expect_stock_as_counted("without the year sums");
}

}  // namespace
}  // namespace kov::finance_testing
