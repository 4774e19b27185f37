// The schema generator on descriptors made for the test: type mapping, store-scoped unique keys, which
// references become foreign keys, and the refusals that stop a build instead of loading a wrong schema.
#include <gtest/gtest.h>

#include <algorithm>

#include "generator/schema.h"
#include "models/registry.h"

namespace kov::cloud {
namespace {

// Small tables are built in memory and handed to cloud_type, cloud_unique_keys, cloud_references
// and schema_sql, whose results are compared as values or searched as SQL text; no database is
// involved. Row backs each of those tables: make_table starts a builder with the two identity
// columns, and a test binds further members under whatever column names it needs. Tables go in by
// address, in push order, so they must outlive the call and their order is part of the input. The
// last test runs cloud_references over the real models instead.
struct Row : orm::Model<Row> {
  std::string uuid;
  // Plain optional strings, so the column options decide the cloud type: ref becomes numeric(10,
  // 3) in one test and a foreign key in another.
  std::optional<std::string> store_uuid, text, ref, other;
  std::optional<long long> number;
  std::optional<bool> flag;
  std::optional<double> real;
  std::optional<orm::Timestamp> at;
  std::optional<orm::Date> day;
  nlohmann::json data;
  orm::Blob blob;
  static const orm::Table& orm_table();
};

// Hands back the unfinished builder, so a caller can chain more columns and keys before build().
// The store_uuid column is what lets schema_sql accept the table; a test that needs a table
// without it has to start from orm::Table::builder.
orm::Table::Builder<Row> make_table(const std::string& name) {
  auto b = orm::Table::builder<Row>(name);
  b.column("uuid", &Row::uuid, orm::col().length(36).primary_key().index());
  b.column("store_uuid", &Row::store_uuid, orm::col().length(36));
  return b;
}

const orm::Table& Row::orm_table() {
  static const orm::Table t = make_table("row").build();
  return t;
}

const orm::Column& column_of(const orm::Table& t, const std::string& name) { return t.column(name); }

// String lengths are dropped (length(36) and length(128) both give text), while numeric keeps its
// precision and scale, since these are part of the expected type.
TEST(CloudType, MapsEveryLocalTypeWithoutWidths) {
  const orm::Table t = make_table("types")
                           .column("text", &Row::text, orm::col().length(128))
                           .column("other", &Row::other, orm::col().text())
                           .column("ref", &Row::ref, orm::col().numeric(10, 3))
                           .column("number", &Row::number)
                           .column("flag", &Row::flag)
                           .column("real", &Row::real)
                           .column("at", &Row::at)
                           .column("day", &Row::day)
                           .column("data", &Row::data, orm::col().json())
                           .build();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uuid", "text"},
      {"text", "text"},
      {"other", "text"},
      {"ref", "numeric(10, 3)"},
      {"number", "bigint"},
      {"flag", "boolean"},
      {"real", "double precision"},
      {"at", "timestamptz"},
      {"day", "date"},
      {"data", "jsonb"},
  };
  // The column name is streamed because the loop shares one assertion; without it a failure would
  // not say which mapping broke.
  for (const auto& [name, type] : cases) EXPECT_EQ(cloud_type(column_of(t, name)), type) << name;
}

TEST(CloudType, RefusesAColumnWithoutCloudForm) {
  // A single blob column is enough to refuse the whole script, not just the one type look-up.
  const orm::Table t = make_table("blobs").column("blob", &Row::blob).build();
  EXPECT_THROW(cloud_type(t.column("blob")), std::invalid_argument);
  EXPECT_THROW(schema_sql({&t}), std::invalid_argument);
}

TEST(UniqueKeys, HoldWithinAStore) {
  const orm::Table t = make_table("keys")
                           .column("text", &Row::text, orm::col().unique())
                           .column("other", &Row::other, orm::col().unique().index())
                           .column("ref", &Row::ref)
                           .unique("uq_keys_store_ref", {"store_uuid", "ref"})
                           .unique("uq_keys_ref_other", {"ref", "other"})
                           .build();
  // Flattened to name and columns so that one comparison covers both, order included: keys
  // declared on columns come first, named uq_<table>_<column>, then the table's named keys. The
  // primary key on uuid adds no entry.
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& k : cloud_unique_keys(t)) got.emplace_back(k.name, k.columns);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"uq_keys_text", {"store_uuid", "text"}},
      {"uq_keys_other", {"store_uuid", "other"}},
      {"uq_keys_store_ref", {"store_uuid", "ref"}},  // already scoped: unchanged
      {"uq_keys_ref_other", {"store_uuid", "ref", "other"}},
  };
  EXPECT_EQ(got, want);

  // a store row is its own tenant
  const orm::Table store = make_table("store").column("text", &Row::text, orm::col().unique()).build();
  // An ASSERT, because indexing [0] on an empty result would be undefined behaviour.
  ASSERT_EQ(cloud_unique_keys(store).size(), 1u);
  // The scope column here is uuid, although make_table gives this table a store_uuid as well.
  EXPECT_EQ(cloud_unique_keys(store)[0].columns, (std::vector<std::string>{"uuid", "text"}));
  // identities stay unique across stores: sign-in looks a user up by name before it knows the store
  for (const char* name : {"user", "device_registry"}) {
    const orm::Table identity = make_table(name).column("text", &Row::text, orm::col().unique()).build();
    ASSERT_EQ(cloud_unique_keys(identity).size(), 1u) << name;
    EXPECT_EQ(cloud_unique_keys(identity)[0].columns, (std::vector<std::string>{"text"})) << name;
  }
  // but a computer has a till's row in each store it was enrolled in
  const orm::Table tills =
      make_table("device_registry").column("stable_identifier", &Row::text, orm::col().unique()).build();
  // The exemption depends on the column as well as the table: in device_registry a unique text
  // stays global, as checked above, while stable_identifier gets store_uuid put in front.
  ASSERT_EQ(cloud_unique_keys(tills).size(), 1u);
  EXPECT_EQ(cloud_unique_keys(tills)[0].columns, (std::vector<std::string>{"store_uuid", "stable_identifier"}));
  // a table without a tenant column cannot be put under the tenant policy
  const orm::Table lone =
      orm::Table::builder<Row>("lone").column("uuid", &Row::uuid, orm::col().primary_key()).build();
  EXPECT_THROW(schema_sql({&lone}), std::invalid_argument);
}

TEST(References, KeepOnlyWhatAParentFirstPushSatisfies) {
  using orm::OnDelete;
  const orm::Table parent = make_table("parent").build();
  const orm::Table child =
      make_table("child")
          .column("ref", &Row::ref, orm::col().references("parent", "uuid", OnDelete::kSetNull))
          .column("other", &Row::other,
                  orm::col().references("later", "uuid", OnDelete::kNoAction, "fk_named"))
          .column("text", &Row::text, orm::col().references("local_only", "uuid"))
          .column("number", &Row::number)
          .build();
  const orm::Table later =
      make_table("later").column("ref", &Row::ref, orm::col().references("later", "uuid")).build();

  // One expected reference, with column written as table.column; kept means that a foreign key is
  // created.
  struct Want {
    std::string column, target, name;
    bool kept;
  };
  const std::vector<Want> want = {
      {"child.ref", "parent", "fk_child_ref", true},
      {"child.other", "later", "fk_named", false},           // forward: pushed after child
      {"child.text", "local_only", "fk_child_text", false},  // never pushed
      {"later.ref", "later", "fk_later_ref", true},          // to itself: written in one statement
  };
  // The order of this list decides the outcome: child precedes later, so child.other points
  // forward. Omitted references are returned too, which is why four entries are expected;
  // child.number refers to nothing and yields none.
  auto refs = cloud_references({&parent, &child, &later});
  ASSERT_EQ(refs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(refs[i].table + "." + refs[i].column, want[i].column);
    EXPECT_EQ(refs[i].target_table, want[i].target);
    EXPECT_EQ(refs[i].name, want[i].name);
    // omitted holds the reason a key is left out, and an empty string means the key is kept.
    EXPECT_EQ(refs[i].omitted.empty(), want[i].kept) << want[i].column << ": " << refs[i].omitted;
  }
  EXPECT_EQ(refs[0].on_delete, OnDelete::kSetNull);

  std::string sql = schema_sql({&parent, &child, &later});
  EXPECT_NE(sql.find("ALTER TABLE \"child\" ADD CONSTRAINT \"fk_child_ref\" FOREIGN KEY (\"ref\") REFERENCES "
                     "\"parent\" (\"uuid\") ON DELETE SET NULL;"),
            std::string::npos)
      << sql;
  // PostgreSQL checks a key that is not deferrable by the end of each statement, so a parent must
  // already be there when its child is written. A row that points into its own table can still
  // arrive together with its target.
  EXPECT_EQ(sql.find("DEFERRABLE"), std::string::npos);
  EXPECT_EQ(sql.find("ADD CONSTRAINT \"fk_named\""), std::string::npos);
  EXPECT_NE(sql.find("-- no foreign key child.other -> later.uuid"), std::string::npos);
  EXPECT_NE(sql.find("-- no foreign key child.text -> local_only.uuid: local_only is not synchronised"),
            std::string::npos);

  // a forward reference that may not be null could never be pushed parent first
  const orm::Table strict = make_table("strict")
                                .column("ref", &Row::ref, orm::col().not_null().references("parent", "uuid"))
                                .build();
  // The same two tables pass once parent comes first. A nullable forward reference, such as
  // child.other above, is merely omitted; not_null() turns it into a refusal.
  EXPECT_THROW(cloud_references({&strict, &parent}), std::invalid_argument);
  EXPECT_NO_THROW(cloud_references({&parent, &strict}));
}

TEST(SchemaSql, QuotesNamesAndRegistersParentsFirst) {
  // user is a reserved word in PostgreSQL, so it works as a table name only when quoted. A quote
  // inside a name or literal is escaped by doubling it.
  EXPECT_EQ(quote_identifier("user"), "\"user\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_literal("it's"), "'it''s'");

  const orm::Table store = make_table("store").build();
  const orm::Table user = make_table("user").column("text", &Row::text, orm::col().not_null()).build();
  std::string sql = schema_sql({&store, &user});
  // Pins uuid as the first column, and NOT NULL although make_table sets only primary_key() on it.
  EXPECT_NE(sql.find("CREATE TABLE \"user\" (\n  \"uuid\" text NOT NULL,\n"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"text\" text NOT NULL"), std::string::npos);
  // The second argument is the tenant column: uuid for store itself, store_uuid for user.
  auto first = sql.find("SELECT kov_cloud.register_synced_table('store', 'uuid');");
  auto second = sql.find("SELECT kov_cloud.register_synced_table('user', 'store_uuid');");
  // Both positions must be real before they are compared: npos is the largest value, so a lost
  // second call would otherwise satisfy first < second.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // "COMMIT;\n" is 8 characters long, so a last match at size() - 8 means the script ends with it
  // and nothing runs after the commit.
  EXPECT_EQ(sql.rfind("COMMIT;\n"), sql.size() - 8);
}

TEST(SchemaSql, CarriesConstantDefaultsOfNumbersAndFlags) {
  // default_value is rendered from the typed value, so 0.0 comes out as 0, while the
  // server_default text "0.0" is carried as written. A string default_value is left out of the
  // schema.
  const orm::Table t =
      make_table("defaults")
          .column("number", &Row::number, orm::col().not_null().default_value(orm::Value(5LL)))
          .column("flag", &Row::flag, orm::col().default_value(orm::Value(true)))
          .column("real", &Row::real, orm::col().not_null().default_value(orm::Value(0.0)))
          .column("ref", &Row::ref, orm::col().numeric(10, 3).server_default("0.0"))
          .column("text", &Row::text, orm::col().default_value(orm::Value("computed")))
          .build();
  std::string sql = schema_sql({&t});
  // The trailing commas matter: "text" text, matches only if no DEFAULT follows the type.
  for (const char* clause : {"\"number\" bigint NOT NULL DEFAULT 5,", "\"flag\" boolean DEFAULT true,",
                             "\"real\" double precision NOT NULL DEFAULT 0,",
                             "\"ref\" numeric(10, 3) DEFAULT 0.0,", "\"text\" text,"})
    EXPECT_NE(sql.find(clause), std::string::npos) << clause << "\n" << sql;
}

// The model's own push order has exactly two forward references; a new one would lose its key
// silently, so it must be looked at.
TEST(ModelReferences, OnlyTheTwoForwardReferencesGoWithoutKey) {
  std::vector<std::string> omitted;
  std::size_t kept = 0;
  // A forward reference that may not be null would throw here and fail the test before anything is
  // counted.
  for (const auto& r : cloud_references(models::syncable_models())) {
    if (r.omitted.empty()) {
      ++kept;
    } else {
      omitted.push_back(r.table + "." + r.column + " -> " + r.target_table);
    }
  }
  // Compared in order, so swapping these two in the push order fails as well as adding a third.
  EXPECT_EQ(omitted, (std::vector<std::string>{"store.owner_id -> user",
                                               "purchase_expense.financial_instrument_uuid -> "
                                               "financial_instrument"}));
  // A lower bound, so that new models need no edit here, yet references that vanish from the
  // result without being listed as omitted are still noticed.
  EXPECT_GT(kept, 40u);
}

}  // namespace
}  // namespace kov::cloud
