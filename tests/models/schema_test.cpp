// Create-all on an empty encrypted database, read back through SQLite's own catalogue and compared
// with the independently written expected schema; and the order and membership of the table lists.
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <set>

#include "expected_schema.h"
#include "model_test_support.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Every CREATE statement SQLite keeps, in a fixed order.
std::vector<std::string> schema_sql(orm::Session& s) {
  std::vector<std::string> out;
  for (const auto& row : s.execute("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    out.push_back(row.at(0).as_text() + " " + row.at(1).as_text() + ": " +
                  (row.at(2).is_null() ? std::string("-") : row.at(2).as_text()));
  return out;
}

using CreateAll = ModelTest;

TEST_F(CreateAll, YieldsTheExpectedSchema) {
  const auto differences = compare_schema(session().connection().raw());
  EXPECT_TRUE(differences.empty()) << join_lines(differences);
}

// The comparison itself notices a schema that drifted from the expected one.
TEST_F(CreateAll, ComparisonReportsAMissingIndexAndAnExtraTable) {
  session().execute("DROP INDEX ix_product_sku");
  session().execute("CREATE TABLE stray (id INTEGER)");
  session().commit();
  const auto differences = compare_schema(session().connection().raw());
  ASSERT_EQ(differences.size(), 2u) << join_lines(differences);
  EXPECT_NE(differences[0].find("ix_product_sku"), std::string::npos) << differences[0];
  EXPECT_NE(differences[1].find("stray"), std::string::npos) << differences[1];
  EXPECT_TRUE(compare_schema(session().connection().raw(), {"stray"}).size() == 1);
}

TEST_F(CreateAll, SecondRunChangesNothing) {
  const auto before = schema_sql(session());
  auto again = open_session();
  models::create_all(*again);
  again->commit();
  EXPECT_EQ(schema_sql(*again), before);
  EXPECT_TRUE(compare_schema(again->connection().raw()).empty());
}

TEST_F(CreateAll, LeavesTheSchemaHistoryIndexToTheMigrations) {
  auto rows = session().execute(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_stock_movement_product_created'");
  EXPECT_TRUE(rows.empty());
}

TEST(TableLists, AllTablesFollowTheDeclarationOrder) {
  std::vector<std::string> names, expected;
  for (const auto* t : models::all_tables()) names.push_back(t->name());
  for (const auto& t : expected_schema()) expected.push_back(t.name);
  EXPECT_EQ(names.size(), 42u);
  EXPECT_EQ(names, expected);
}

TEST(TableLists, SyncableModelsAreTheTwentySevenInPushOrder) {
  EXPECT_EQ(models::syncable_table_names(), expected_syncable_models());
  ASSERT_EQ(models::SYNCABLE_MODELS.size(), 27u);
  EXPECT_EQ(&models::SYNCABLE_MODELS.front()(), &models::Store::orm_table());
  EXPECT_EQ(&models::SYNCABLE_MODELS.back()(), &models::RecordMerge::orm_table());
  for (const auto* t : models::syncable_models()) {
    EXPECT_TRUE(t->has_tag(models::kSyncTag)) << t->name();
    EXPECT_NE(std::find(models::all_tables().begin(), models::all_tables().end(), t),
              models::all_tables().end());
  }
}

// Parents come first: every reference of a synchronised table points to a table pushed earlier, but
// for the two nullable forward references.
TEST(TableLists, SyncOrderPutsParentsFirst) {
  const auto& order = models::syncable_table_names();
  auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  std::set<std::string> forward;
  for (const auto* t : models::syncable_models()) {
    for (const auto& c : t->columns()) {
      const auto& fk = c.foreign_key();
      if (!fk || fk->table == t->name()) continue;
      if (std::find(order.begin(), order.end(), fk->table) == order.end()) continue;
      if (position(fk->table) > position(t->name())) {
        EXPECT_TRUE(c.nullable()) << t->name() << "." << c.name();
        forward.insert(t->name() + "." + c.name());
      }
    }
  }
  EXPECT_EQ(forward, (std::set<std::string>{"store.owner_id", "purchase_expense.financial_instrument_uuid"}));
}

TEST(TableLists, FamiliesOfTheMixins) {
  std::set<std::string> tenant, roots, soft_delete_only, plain;
  for (const auto* t : models::all_tables()) {
    if (t->has_tag(models::kTenantTag)) {
      tenant.insert(t->name());
    } else if (t->has_tag(models::kSyncTag)) {
      roots.insert(t->name());
    } else if (t->has_tag(models::kSoftDeleteTag)) {
      soft_delete_only.insert(t->name());
    } else {
      plain.insert(t->name());
    }
  }
  EXPECT_EQ(tenant.size(), 28u);
  EXPECT_EQ(roots, (std::set<std::string>{"store", "branch"}));
  EXPECT_EQ(soft_delete_only,
            (std::set<std::string>{"device_activation", "log", "sync_log", "operation_log", "conflict_log",
                                   "audit_log", "security_log", "tenant_violation_log"}));
  EXPECT_EQ(plain, (std::set<std::string>{"sync_meta", "pull_failure", "totp_attempt", "shift_refund"}));
  // The tenant listener runs before the synchronised-record listeners: nearest mixin first.
  const auto& lineage = models::Product::orm_table().lineage();
  ASSERT_GE(lineage.size(), 2u);
  EXPECT_EQ(lineage[0], models::kTenantTag);
  EXPECT_EQ(lineage[1], models::kSyncTag);
}

}  // namespace
}  // namespace kov::testing
