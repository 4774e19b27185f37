// The wire form of every synchronised record type: what the push sends comes back through the pull as
// the same record, but for the columns a type keeps to itself, and each type adds only what it says.
#include "models/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "models/registry.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {
namespace {

using nlohmann::json;
namespace wire = models::wire;

constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherStore = "99999999-9999-4999-8999-999999999999";

// A value of the column's type that every wire conversion must keep: a fraction of a second, a
// decimal exact at any scale, a clock naming two devices.
orm::Value sample(const orm::Column& column) {
  if (column.name() == "vector_clock") return orm::Value(R"({"d1":2,"d2":5})");
  if (column.name() == "uuid") return orm::Value("44444444-4444-4444-8444-444444444444");
  if (column.name() == "store_uuid") return orm::Value(kOtherStore);
  switch (column.type()) {
    case orm::SqlType::kInteger:
      return orm::Value(7);
    case orm::SqlType::kReal:
      return orm::Value(2.25);
    case orm::SqlType::kNumeric:
      return orm::Value(12.5);
    case orm::SqlType::kBoolean:
      return orm::Value(true);
    case orm::SqlType::kDateTime:
      return orm::Value("2024-05-01 10:00:00.250000+00:00");
    case orm::SqlType::kDate:
      return orm::Value("2024-05-01");
    case orm::SqlType::kJson:
      return orm::Value(R"({"a":[1,"b"]})");
    case orm::SqlType::kText:
    case orm::SqlType::kBlob:
      break;
  }
  return orm::Value("v-" + column.name());
}

// What a record type does differently on the wire; every other type sends its columns as they are.
struct TypeWire {
  std::vector<std::string> added;  // members beyond the columns
  std::vector<std::string> kept;   // columns never sent (besides last_synced)
};
const std::map<std::string, TypeWire> kDifferences = {
    {"product", {{"bulk_prices"}, {"stock"}}},
    {"user", {{}, {"reset_token", "reset_token_expires"}}},
};

class Wire : public ::testing::Test {
 protected:
  Wire() : till(kStore, "22222222-2222-4222-8222-222222222222", "33333333-3333-4333-8333-333333333333") {}
  TillDatabase till;
};

TEST_F(Wire, EveryRecordTypeComesBackFromTheWireAsItWasSent) {
  ASSERT_EQ(models::syncable_models().size(), 27u);
  for (const orm::Table* model : models::syncable_models()) {
    const std::string& table = model->name();
    const auto found = kDifferences.find(table);
    const TypeWire type = found == kDifferences.end() ? TypeWire{} : found->second;
    std::set<std::string> kept(type.kept.begin(), type.kept.end());
    kept.insert("last_synced");

    auto sent = model->create();
    for (const orm::Column& column : model->columns()) column.set(*sent, sample(column));
    const std::optional<json> payload = wire::to_wire(till.session(), *sent);
    ASSERT_TRUE(payload) << table;

    std::set<std::string> expected(type.added.begin(), type.added.end());
    for (const orm::Column& column : model->columns())
      if (!kept.count(column.name())) expected.insert(column.name());
    std::set<std::string> members;
    for (auto it = payload->begin(); it != payload->end(); ++it) members.insert(it.key());
    EXPECT_EQ(members, expected) << table;

    const auto back = wire::from_wire(*model, *payload, kStore);
    for (const orm::Column& column : model->columns()) {
      if (kept.count(column.name())) continue;
      EXPECT_EQ(column.get(*back), column.get(*sent)) << table << "." << column.name();
    }
  }
}

// The push's form of a cloud row (text decimals, "T" stamps with their offset) and the cloud's own
// (numbers, "Z") both land as the stored values; an overwrite keeps what is the record's own.
TEST_F(Wire, AnOverwriteTakesTheRowButKeepsTheRecordsOwnColumns) {
  const orm::Table& model = models::Product::orm_table();
  auto record = model.create();
  for (const orm::Column& column : model.columns()) column.set(*record, sample(column));
  const orm::Value own_uuid = model.get(*record, "uuid"), own_created = model.get(*record, "created_at");
  wire::update_from_wire(*record, {{"uuid", "66666666-6666-4666-8666-666666666666"},
                                   {"id", 99},
                                   {"created_at", "2020-01-01T00:00:00Z"},
                                   {"last_updated", "2030-01-01T00:00:00Z"},
                                   {"last_synced", "2030-01-01T00:00:00Z"},
                                   {"stock", 999},
                                   {"cost_price", "3.500"},
                                   {"expiry_date", "2026-02-03T00:00:00+00:00"},
                                   {"active", "FALSE"},
                                   {"deleted_at", "2024-06-01T08:00:00Z"}});
  EXPECT_EQ(model.get(*record, "uuid"), own_uuid);
  EXPECT_EQ(model.get(*record, "created_at"), own_created);
  EXPECT_EQ(model.get(*record, "last_updated").as_text(), "2024-05-01 10:00:00.250000+00:00");
  EXPECT_EQ(model.get(*record, "last_synced").as_text(), "2024-05-01 10:00:00.250000+00:00");
  EXPECT_DOUBLE_EQ(model.get(*record, "stock").as_real(), 12.5);
  EXPECT_DOUBLE_EQ(model.get(*record, "cost_price").as_real(), 3.5);
  EXPECT_EQ(model.get(*record, "expiry_date").as_text(), "2026-02-03");
  EXPECT_EQ(model.get(*record, "active").as_integer(), 0);
  EXPECT_EQ(model.get(*record, "deleted_at").as_text(), "2024-06-01 08:00:00.000000+00:00");
}

}  // namespace
}  // namespace kov::sync::engine::testing
