// The loaded cloud schema against the till's descriptors, read from PostgreSQL's catalogue: every
// synchronised table with the same columns, compatible types and nullability, the store-scoped unique
// keys, the foreign keys, and the registrations in push order. This is what keeps the two from drifting.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cloud/cloud_env.h"
#include "gateway/pg.h"
#include "models/registry.h"

namespace kov::cloud::testing {
namespace {

std::string join(const std::vector<std::string>& items, const std::string& sep = "\n  ") {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

const std::string services_arrival_column = "arrived_at";
const std::string first_arrival_column = "first_arrived_at";

std::string tenant_of(const orm::Table& t) { return t.name() == "store" ? "uuid" : "store_uuid"; }

// What PostgreSQL's format_type may call the cloud column of a local type.
bool compatible(const orm::Column& c, const std::string& pg) {
  switch (c.type()) {
    case orm::SqlType::kText:
      // unbounded: a width would refuse what the till holds
      return pg == "text" || pg == "character varying";
    case orm::SqlType::kInteger:
      return pg == "bigint";
    case orm::SqlType::kReal:
      return pg == "double precision";
    case orm::SqlType::kNumeric:
      return pg ==
             "numeric(" + std::to_string(c.spec().precision) + "," + std::to_string(c.spec().scale) + ")";
    case orm::SqlType::kBoolean:
      return pg == "boolean";
    case orm::SqlType::kDateTime:
      return pg == "timestamp with time zone";
    case orm::SqlType::kDate:
      return pg == "date";
    case orm::SqlType::kJson:
      return pg == "jsonb";
    case orm::SqlType::kBlob:
      return pg == "bytea";
  }
  return false;
}

class CloudCatalogue : public ::testing::Test {
 protected:
  PgConnection db{cloud_env().pg_dsn};
};

TEST_F(CloudCatalogue, RegistersTheSynchronisedTablesInPushOrder) {
  PgResult r = db.exec("SELECT table_name, tenant_column FROM kov_cloud.synced_table ORDER BY position");
  std::vector<std::string> got, want;
  for (int i = 0; i < r.rows(); ++i) got.push_back(r.value(i, 0) + ":" + r.value(i, 1));
  for (const orm::Table* t : models::syncable_models()) want.push_back(t->name() + ":" + tenant_of(*t));
  ASSERT_EQ(want.size(), 27u);
  EXPECT_EQ(got, want);

  // every one is under the tenant policy
  PgResult rls = db.exec(
      "SELECT count(*) FROM pg_class c JOIN kov_cloud.synced_table s ON c.oid = format('public.%I', "
      "s.table_name)::regclass WHERE c.relrowsecurity AND c.relforcerowsecurity");
  EXPECT_EQ(rls.value(0, 0), "27");
}

TEST_F(CloudCatalogue, EveryLocalColumnExistsWithACompatibleType) {
  std::vector<std::string> faults;
  for (const orm::Table* t : models::syncable_models()) {
    PgResult r = db.exec(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull FROM pg_attribute a "
        "WHERE a.attrelid = to_regclass(format('public.%I', $1::text)) AND a.attnum > 0 AND NOT "
        "a.attisdropped",
        {t->name()});
    std::map<std::string, std::pair<std::string, bool>> cloud;
    for (int i = 0; i < r.rows(); ++i) cloud[r.value(i, 0)] = {r.value(i, 1), r.value(i, 2) == "t"};
    if (cloud.empty()) {
      faults.push_back(t->name() + ": no cloud table");
      continue;
    }
    for (const auto& c : t->columns()) {
      auto it = cloud.find(c.name());
      if (it == cloud.end()) {
        faults.push_back(t->name() + "." + c.name() + ": missing in the cloud");
        continue;
      }
      const auto& [type, not_null] = it->second;
      if (!compatible(c, type))
        faults.push_back(t->name() + "." + c.name() + ": " + c.sql_type() + " as " + type);
      if (not_null != !c.nullable())
        faults.push_back(t->name() + "." + c.name() + ": NOT NULL " +
                         (not_null ? "only in the cloud" : "lost"));
      cloud.erase(it);
    }
    // The arrival stamp is the cloud's own: it sets it on every write, and the tills page on it.
    cloud.erase(services_arrival_column);
    // So is the first arrival stamp: set once at insert, it orders the rows of a name held twice.
    cloud.erase(first_arrival_column);
    // And the field stamps: when and by whom each field was last changed, for merging edits.
    cloud.erase("field_stamps");
    for (const auto& [name, type] : cloud) faults.push_back(t->name() + "." + name + ": only in the cloud");
  }
  EXPECT_TRUE(faults.empty()) << "  " << join(faults);
}

TEST_F(CloudCatalogue, UniqueKeysAreTheLocalOnesWithinAStoreButIdentities) {
  std::set<std::string> want, got;
  auto key = [](const std::string& table, std::vector<std::string> columns) {
    return table + "(" + join(columns, ",") + ")";
  };
  for (const orm::Table* t : models::syncable_models()) {
    // Identities (users, a till's key) stay unique across stores; every other key, a computer's stable
    // identifier among them, holds within a store.
    auto scoped = [&](std::vector<std::string> columns) {
      const bool global = t->name() == "user" || (t->name() == "device_registry" &&
                                                   columns != std::vector<std::string>{"stable_identifier"});
      if (!global && std::find(columns.begin(), columns.end(), tenant_of(*t)) == columns.end())
        columns.insert(columns.begin(), tenant_of(*t));
      return columns;
    };
    for (const auto& c : t->columns())
      if (c.spec().unique && !c.primary_key()) want.insert(key(t->name(), scoped({c.name()})));
    for (const auto& i : t->indexes())
      if (i.unique) want.insert(key(t->name(), scoped(i.columns)));
  }
  ASSERT_FALSE(want.empty());
  PgResult r = db.exec(
      "SELECT s.table_name, string_agg(a.attname, ',' ORDER BY k.ord) FROM kov_cloud.synced_table s "
      "JOIN pg_constraint c ON c.conrelid = format('public.%I', s.table_name)::regclass AND c.contype = 'u' "
      "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
      "GROUP BY s.table_name, c.oid");
  for (int i = 0; i < r.rows(); ++i) got.insert(r.value(i, 0) + "(" + r.value(i, 1) + ")");
  EXPECT_EQ(got, want);
}

TEST_F(CloudCatalogue, ForeignKeysAreTheLocalOnesButTheForwardReferences) {
  const std::set<std::string> forward = {"store.owner_id", "purchase_expense.financial_instrument_uuid"};
  auto action = [](orm::OnDelete d) {
    switch (d) {
      case orm::OnDelete::kCascade:
        return "c";
      case orm::OnDelete::kSetNull:
        return "n";
      case orm::OnDelete::kRestrict:
        return "r";
      case orm::OnDelete::kSetDefault:
        return "d";
      case orm::OnDelete::kNoAction:
        break;
    }
    return "a";
  };
  const auto& names = models::syncable_table_names();
  const std::set<std::string> synced(names.begin(), names.end());
  std::set<std::string> want, got;
  for (const orm::Table* t : models::syncable_models())
    for (const auto& c : t->columns())
      if (c.foreign_key() && !forward.count(t->name() + "." + c.name()) &&
          synced.count(c.foreign_key()->table))
        want.insert(t->name() + "." + c.name() + "->" + c.foreign_key()->table + "." +
                    c.foreign_key()->column + " " + action(c.foreign_key()->on_delete));
  PgResult r = db.exec(
      "SELECT s.table_name, a.attname, t.relname, ta.attname, c.confdeltype, c.condeferrable "
      "FROM kov_cloud.synced_table s "
      "JOIN pg_constraint c ON c.conrelid = format('public.%I', s.table_name)::regclass AND c.contype = 'f' "
      "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
      "JOIN pg_class t ON t.oid = c.confrelid "
      "JOIN pg_attribute ta ON ta.attrelid = c.confrelid AND ta.attnum = c.confkey[1]");
  for (int i = 0; i < r.rows(); ++i) {
    got.insert(r.value(i, 0) + "." + r.value(i, 1) + "->" + r.value(i, 2) + "." + r.value(i, 3) + " " +
               r.value(i, 4));
    EXPECT_EQ(r.value(i, 5), "f") << "deferred key on " << r.value(i, 0) << "." << r.value(i, 1);
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(got.size(), 40u);
}

// The owner portal reads a period's sales by store and date (summing them from the index alone, which
// holds what the sums read), and their lines by their sales' uuids; without these indexes each read
// walks every row of the store. They come from a file loaded before the tables, so they exist only if
// the registration of the tables put them on. Key columns first, then the included ones.
TEST_F(CloudCatalogue, ThePortalsPeriodReadsHaveTheirIndexes) {
  PgResult r = db.exec(
      "SELECT c.relname, string_agg(a.attname, ',' ORDER BY k.ord) FROM pg_index i "
      "JOIN pg_class c ON c.oid = i.indexrelid "
      "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
      "WHERE c.relname IN ('ix_sale_item_store_sale', 'ix_sale_store_sale_date') GROUP BY c.relname");
  std::map<std::string, std::string> got;
  for (int i = 0; i < r.rows(); ++i) got[r.value(i, 0)] = r.value(i, 1);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"ix_sale_item_store_sale", "store_uuid,sale_uuid"},
                     {"ix_sale_store_sale_date", "store_uuid,sale_date,deleted,total,branch_uuid,payment_mode"}}));
}

}  // namespace
}  // namespace kov::cloud::testing
