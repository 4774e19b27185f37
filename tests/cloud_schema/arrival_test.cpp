// The cloud's arrival stamp on the generated tables: every synchronised table has it with its index,
// the cloud's clock sets it on every write whatever the writer sent, a write that changes nothing a
// till reads keeps it, and a table that already held rows when the stamp came gets them stamped with
// their `last_updated`.
#include <gtest/gtest.h>

#include "cloud/support.h"
#include "gateway/pg.h"
#include "models/registry.h"

namespace kov::cloud::testing {
namespace {

class ArrivalStamp : public ::testing::Test {
 protected:
  PgConnection db{cloud_env().pg_dsn};
  std::string store = new_store();

  // The stored arrival of a row, and the database's clock, as epoch seconds.
  double arrival_of(const std::string& table, const std::string& uuid) {
    PgResult r = db.exec("SELECT extract(epoch FROM arrived_at) FROM public." + table + " WHERE uuid = $1", {uuid});
    return r.rows() == 1 && !r.is_null(0, 0) ? std::stod(r.value(0, 0)) : -1;
  }
  double now() { return std::stod(db.exec("SELECT extract(epoch FROM clock_timestamp())").value(0, 0)); }
  void push(const std::string& table, const json& row) {
    json answer = bulk_upsert(Caller::anon(store), {{table, json::array({row})}});
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
  }
};

TEST_F(ArrivalStamp, EverySynchronisedTableHasItIndexedWithItsTenant) {
  for (const orm::Table* t : models::syncable_models()) {
    SCOPED_TRACE(t->name());
    PgResult column = db.exec(
        "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = to_regclass('public.' || $1) "
        "AND attname = 'arrived_at' AND NOT attisdropped",
        {t->name()});
    ASSERT_EQ(column.rows(), 1);
    EXPECT_EQ(column.value(0, 0), "timestamp with time zone");
    PgResult index = db.exec("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' AND indexname = $1",
                             {"ix_" + t->name() + "_arrival"});
    ASSERT_EQ(index.rows(), 1);
    EXPECT_NE(index.value(0, 0).find(t->name() == "store" ? "(uuid, arrived_at)" : "(store_uuid, arrived_at, uuid)"),
              std::string::npos)
        << index.value(0, 0);
  }
}

TEST_F(ArrivalStamp, TheCloudsClockSetsItOnEveryWriteWhateverTheWriterSent) {
  json row = tenant_row(store, {{"name", "Acme"}, {"arrived_at", "2000-01-01T00:00:00+00:00"}},
                        "2024-05-01T09:00:00+00:00");
  const double before = now();
  push("supplier", row);
  const double first = arrival_of("supplier", row["uuid"]);
  EXPECT_GE(first, before);
  EXPECT_LE(first, now());

  // A newer copy, even one stamped by its till long ago, arrives now.
  row["name"] = "Acme Ltd";
  row["last_updated"] = "2024-05-01T09:30:00+00:00";
  push("supplier", row);
  EXPECT_GT(arrival_of("supplier", row["uuid"]), first);

  // The same copy again, and a stock figure the cloud sets itself, bring nothing new: the stamp stays.
  const double second = arrival_of("supplier", row["uuid"]);
  push("supplier", row);
  EXPECT_EQ(arrival_of("supplier", row["uuid"]), second);
  json tea = tenant_row(store, {{"name", "Tea"}, {"sku", "T1"}, {"cost_price", 1}, {"selling_price", 2}},
                        "2024-05-01T09:00:00+00:00");
  push("product", tea);
  const double stocked = arrival_of("product", tea["uuid"]);
  push("stock_movement", tenant_row(store,
                                    {{"product_uuid", tea["uuid"]},
                                     {"quantity", 4},
                                     {"movement_type", "restock"},
                                     {"previous_stock", 0},
                                     {"current_stock", 4},
                                     {"device_uuid", "d1"}},
                                    "2024-05-01T09:05:00+00:00"));
  EXPECT_EQ(db.exec("SELECT stock FROM public.product WHERE uuid = $1", {tea["uuid"].get<std::string>()}).value(0, 0),
            "4.000");
  EXPECT_EQ(arrival_of("product", tea["uuid"]), stocked);
}

TEST_F(ArrivalStamp, ATableThatHeldRowsGetsThemStampedWithTheirLastUpdated) {
  const std::string table = "kov_arrival_probe_" + new_uuid().substr(0, 8);
  db.exec("CREATE TABLE public." + table +
          " (uuid text PRIMARY KEY, store_uuid text, name text, last_updated timestamptz NOT NULL)");
  db.exec("INSERT INTO public." + table + " VALUES ('a', $1, 'old', '2024-05-01T09:00:00+00:00')", {store});
  db.exec("SELECT kov_cloud.install_arrival_stamp($1, 'store_uuid')", {table});
  db.exec("SELECT kov_cloud.install_arrival_stamp($1, 'store_uuid')", {table});  // a second run changes nothing
  EXPECT_EQ(db.exec("SELECT arrived_at = last_updated FROM public." + table + " WHERE uuid = 'a'").value(0, 0), "t");
  db.exec("INSERT INTO public." + table + " VALUES ('b', $1, 'new', '2024-05-01T09:00:00+00:00')", {store});
  EXPECT_GT(arrival_of(table, "b"), arrival_of(table, "a"));
  db.exec("DROP TABLE public." + table);
}

}  // namespace
}  // namespace kov::cloud::testing
