// Applying one remote row: creation and overwrite under the sync flag, the value conversions (times,
// dates, booleans, decimals, JSON clocks, nulls), the columns never taken from the cloud, and a row
// that fails leaving the rest of the transaction as it was.
#include <gtest/gtest.h>

#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "sync/engine/pull.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {
namespace {

using nlohmann::json;

// The store every test row belongs to by default, and also the store argument handed to apply_one,
// which is why a row without store_uuid still ends up under it.
constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";
// This till's own device. It shows up again as the only key of the clock a record gets when the
// remote clock is null.
constexpr const char* kDevice = "33333333-3333-4333-8333-333333333333";
// The key that product() and stored() fall back on, so two applies without a uuid of their own hit
// the same record: the first creates, the second overwrites.
constexpr const char* kUuid = "44444444-4444-4444-8444-444444444444";

// GoogleTest builds a new fixture for each TEST_F, so each test constructs its own TillDatabase;
// the row counts of 0 and 1 below rely on that.
class Apply : public ::testing::Test {
 protected:
  Apply() : till(kStore, "22222222-2222-4222-8222-222222222222", kDevice) {}

  // A complete remote row, with `extra` laid over it key by key. A key in `extra` replaces the
  // whole value, so a given vector_clock is not merged with {"a": 1}. Passing nullptr sends an
  // explicit null; a test that needs a column absent has to erase it from the result.
  json product(json extra = json::object()) {
    json row = {{"uuid", kUuid},
                {"name", "Tea"},
                {"sku", "TEA"},
                {"cost_price", 1.5},
                {"selling_price", 2.0},
                {"store_uuid", kStore},
                {"last_updated", "2024-05-01T10:00:00+00:00"},
                {"created_at", "2024-04-01T08:00:00+00:00"},
                {"deleted", false},
                {"vector_clock", {{"a", 1}}}};
    row.update(extra);
    return row;
  }
  // With `commit` false the row stays in the session's open transaction, and the caller decides
  // its fate by commit or rollback.
  ApplyResult apply(const json& row, bool commit = true) {
    return apply_one(session(), models::Product::orm_table(), row, kStore, commit);
  }
  orm::Value stored(const std::string& column, const std::string& uuid = kUuid) {
    return till.stored("product", column, uuid);
  }
  orm::Session& session() { return till.session(); }

  TillDatabase till;
};

TEST_F(Apply, CreatesThenOverwritesWithoutQueueingAndMarksSynchronisedAtTheRowsStamp) {
  ApplyResult first = apply(product());
  // The row's last_updated, 10:00, is expected in last_synced as well: the mark comes from the
  // row's stamp, not from the clock of the machine running the test.
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.relationship, "created");
  EXPECT_EQ(stored("last_synced").as_text(), "2024-05-01 10:00:00.000000+00:00");
  EXPECT_EQ(stored("last_updated").as_text(), "2024-05-01 10:00:00.000000+00:00");

  // An older remote row still wins; uuid and created_at stay the record's own.
  ApplyResult second = apply(product({{"name", "Green tea"},
                                      {"last_updated", "2024-04-01T00:00:00Z"},
                                      {"created_at", "2020-01-01T00:00:00Z"},
                                      {"last_synced", "2030-01-01T00:00:00Z"}}));
  // The remote last_synced of 2030 is ignored; last_synced follows last_updated back to 2024-04-01
  // instead.
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.relationship, "remote_applied");
  EXPECT_EQ(stored("name").as_text(), "Green tea");
  EXPECT_EQ(stored("last_updated").as_text(), "2024-04-01 00:00:00.000000+00:00");
  EXPECT_EQ(stored("last_synced").as_text(), "2024-04-01 00:00:00.000000+00:00");
  EXPECT_EQ(stored("created_at").as_text(), "2024-04-01 08:00:00.000000+00:00");
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM operation_log"), 0);
  // The flag was absent before the applies, so it must be absent again, not merely false.
  EXPECT_FALSE(session().info().contains(models::kIsSyncOperation));
}

TEST_F(Apply, NeverTakesTheStockAndTombstonesTravelBothWays) {
  apply(product({{"stock", 99}, {"deleted", true}, {"deleted_at", "2024-05-01T09:00:00Z"}}));
  // The remote 99 is dropped, and the new record starts at 0.
  EXPECT_DOUBLE_EQ(stored("stock").as_real(), 0.0);
  EXPECT_EQ(stored("deleted").as_integer(), 1);  // created as a tombstone
  // A raw UPDATE goes past any Product object the session has loaded. The commit and expire_all
  // make the next apply start from the stored 4, so that a 4 afterwards proves the remote 99 was
  // refused again.
  session().execute("UPDATE product SET stock = 4 WHERE uuid = :u", {{"u", kUuid}});
  session().commit();
  session().expire_all();
  apply(product({{"stock", 99}, {"deleted", false}, {"deleted_at", nullptr}}));
  EXPECT_DOUBLE_EQ(stored("stock").as_real(), 4.0);
  EXPECT_EQ(stored("deleted").as_integer(), 0);  // revived
  EXPECT_TRUE(stored("deleted_at").is_null());
}

// The push takes the cloud's copy of a stale record by these same rules.
TEST_F(Apply, AdoptingTheCloudsCopyKeepsTheRecordsOwnColumnsAndComputesTheStock) {
  apply(product());
  // The stock can only come from movements, so one restock of 5 is applied to give the product a
  // figure that differs from the 999 sent later.
  json restock = {{"uuid", "55555555-5555-4555-8555-555555555555"},
                  {"product_uuid", kUuid},
                  {"quantity", 5},
                  {"movement_type", "restock"},
                  {"previous_stock", 0},
                  {"current_stock", 5},
                  {"store_uuid", kStore},
                  {"device_uuid", kDevice},
                  {"last_updated", "2024-05-01T10:01:00+00:00"}};
  ApplyResult moved = apply_one(session(), models::StockMovement::orm_table(), restock, kStore);
  // Applying a movement reports which product it touched, and that product's stock already reads
  // 5.
  EXPECT_EQ(moved.products, (TouchedProducts{kUuid}));
  EXPECT_DOUBLE_EQ(stored("stock").as_real(), 5.0);

  // adopt_cloud_copy works on an object the session has loaded, unlike apply_one, which is given
  // only the row. The test commits the result itself.
  auto held = session().get<models::Product>(orm::Value(kUuid));
  ASSERT_TRUE(held);
  adopt_cloud_copy(session(), *held, product({{"name", "Cloud tea"},
                                              {"stock", 999},
                                              {"id", 42},
                                              {"uuid", "66666666-6666-4666-8666-666666666666"},
                                              {"created_at", "2020-01-01T00:00:00Z"},
                                              {"last_updated", "2024-05-02T08:00:00Z"}}));
  EXPECT_DOUBLE_EQ(held->stock, 5.0);  // the object the session holds sees the ledger's figure too
  session().commit();
  // These reads look the record up by kUuid, so they also show that the foreign uuid in the
  // cloud's copy did not replace the key.
  EXPECT_EQ(stored("name").as_text(), "Cloud tea");
  EXPECT_DOUBLE_EQ(stored("stock").as_real(), 5.0);
  EXPECT_EQ(stored("created_at").as_text(), "2024-04-01 08:00:00.000000+00:00");
  EXPECT_EQ(stored("last_updated").as_text(), "2024-05-02 08:00:00.000000+00:00");
  EXPECT_EQ(stored("last_synced").as_text(), "2024-05-02 08:00:00.000000+00:00");
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM operation_log"), 0);
  EXPECT_FALSE(session().info().contains(models::kIsSyncOperation));
}

TEST_F(Apply, ClocksTenantAndKeysOfACreatedRecord) {
  // Null and empty clocks differ: null on creation means no clock came, and the till starts one at
  // {kDevice: 1}, while an empty object is kept empty.
  apply(product({{"vector_clock", nullptr}}));
  EXPECT_EQ(json::parse(stored("vector_clock").as_text()), json({{kDevice, 1}}));  // this till's first clock
  // A row the cloud made itself comes with an empty clock and names no till: every till keeps both as
  // they are, and claims it for none.
  for (const json& empty : {json::object(), json("{}")}) {
    // Each round needs a fresh uuid and a sku cut from it, because a repeated sku is refused as a
    // duplicate.
    const std::string uuid = models::new_uuid();
    apply(product({{"uuid", uuid}, {"sku", "E-" + uuid.substr(0, 8)}, {"vector_clock", empty},
                   {"device_uuid", nullptr}}));
    EXPECT_EQ(json::parse(stored("vector_clock", uuid).as_text()), json::object()) << empty.dump();
    EXPECT_TRUE(stored("device_uuid", uuid).is_null()) << stored("device_uuid", uuid).debug_string();
  }
  // An overwrite takes the remote clock as it is, an empty one included.
  apply(product({{"vector_clock", "{}"}}));
  // The record held {kDevice: 1} from the first apply, so an empty object here shows replacement,
  // not a merge.
  EXPECT_EQ(json::parse(stored("vector_clock").as_text()), json::object());

  json without_store = product({{"uuid", "55555555-5555-4555-8555-555555555555"}, {"sku", "S2"}});
  without_store.erase("store_uuid");
  apply(without_store);
  EXPECT_EQ(stored("store_uuid", "55555555-5555-4555-8555-555555555555").as_text(), kStore);

  // Without a uuid the record gets a generated key, 36 characters in text form. It must differ
  // from kUuid, or the row would have landed on the existing product.
  json keyless = product({{"sku", "S3"}});
  keyless.erase("uuid");
  ApplyResult made = apply(keyless);
  const std::string key = models::Product::orm_table().get(*made.record, "uuid").as_text();
  EXPECT_EQ(key.size(), 36u);
  EXPECT_NE(key, kUuid);
}

struct Conversion {
  const char* column;
  json remote;
  json expected;  // the converted value; null for a conversion that keeps the remote value
};

TEST(ConvertValue, FollowsTheColumnsDeclaredType) {
  const orm::Table& p = models::Product::orm_table();
  // Times end in UTC with six fractional digits: 10:00+01:00 becomes 09:00, and .123456789 is cut
  // to .123456. Text that does not fit a time, date or boolean column passes through unchanged. A
  // clock that cannot be parsed, including one nested 200000 deep, becomes an empty object, but
  // any valid JSON text keeps its shape, even an array.
  const Conversion cases[] = {
      {"last_restock_date", "2024-05-01T10:00:00Z", "2024-05-01 10:00:00.000000+00:00"},
      {"last_restock_date", "2024-05-01T10:00:00+00:00", "2024-05-01 10:00:00.000000+00:00"},
      {"last_restock_date", "2024-05-01T10:00:00+01:00", "2024-05-01 09:00:00.000000+00:00"},
      {"last_restock_date", "2024-05-01 10:00:00", "2024-05-01 10:00:00.000000+00:00"},
      {"last_restock_date", "2024-05-01T10:00:00.123456789Z", "2024-05-01 10:00:00.123456+00:00"},
      {"last_restock_date", "2024-05-01", "2024-05-01 00:00:00.000000+00:00"},
      {"last_restock_date", "soon", "soon"},
      {"expiry_date", "2025-01-31T23:00:00+00:00", "2025-01-31"},
      {"expiry_date", "2025-01-31 23:00:00", "2025-01-31"},
      {"expiry_date", "", ""},
      {"active", "TRUE", true},
      {"active", "False", false},
      {"active", " true", " true"},
      {"name", "true", "true"},
      {"missing_quantity", "1.250", "1.250"},
      {"description", nullptr, nullptr},
      {"not_a_column", "2024-05-01", "2024-05-01"},
      {"vector_clock", R"({"a": 2})", {{"a", 2}}},
      {"vector_clock", "not json", json::object()},
      {"vector_clock", 5, json::object()},
      {"vector_clock", "[1, 2]", json::array({1, 2})},
      {"vector_clock", "null", nullptr},
      {"vector_clock", std::string(200000, '[') + std::string(200000, ']'), json::object()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convert_pulled_value(p, c.column, c.remote), c.expected) << c.column << " " << c.remote.dump();
}

TEST(ParseTimestamp, ReadsISOTextAndRefusesTheRest) {
  EXPECT_EQ(orm::format_timestamp(parse_pulled_timestamp(std::optional<std::string>(" 2024-05-01T10:00:00Z "))),
            "2024-05-01 10:00:00.000000+00:00");
  // Empty text and null both mean "now", so the moment is taken before the calls and the results
  // may not be earlier.
  const auto before = models::utcnow();
  EXPECT_GE(parse_pulled_timestamp(std::optional<std::string>("")), before);
  EXPECT_GE(parse_pulled_timestamp(nlohmann::json()), before);
  // Surrounding blanks are trimmed in the first case, yet text of blanks alone is an error, unlike
  // the empty string.
  for (const char* bad : {"   ", "yesterday", "2024-13-01"})
    EXPECT_THROW(parse_pulled_timestamp(std::optional<std::string>(bad)), std::invalid_argument) << bad;
  EXPECT_THROW(parse_pulled_timestamp(json(12)), std::invalid_argument);
}

TEST_F(Apply, KeepsTheCloudsUpdatedAtWhereTheDataModelWouldStampItAnew) {
  // An overwrite that changes other columns but not updated_at keeps it: another till wrote it.
  apply(product({{"updated_at", "2024-05-01T10:00:00+00:00"}}));
  apply(product({{"name", "Green tea"},
                 {"updated_at", "2024-05-01T10:00:00+00:00"},
                 {"last_updated", "2024-05-01T11:00:00+00:00"}}));
  EXPECT_EQ(stored("name").as_text(), "Green tea");
  EXPECT_EQ(stored("updated_at").as_text(), "2024-05-01 10:00:00.000000+00:00");
  // The mark that holds back the stamping must be gone after the apply, or the local edit below
  // would keep the cloud's time too.
  EXPECT_FALSE(session().info().contains(orm::Session::kKeepOnUpdateColumns));

  // A till's own change still stamps it.
  auto local = session().get<models::Product>(orm::Value(std::string(kUuid)));
  ASSERT_TRUE(local);
  local->name = "Black tea";
  session().commit();
  // Timestamps in this format sort as text, so any stamp from 2025 on is greater than "2025",
  // while the pulled 2024-05-01 is smaller.
  EXPECT_GT(stored("updated_at").as_text(), "2025");
}

TEST_F(Apply, ARowThatFailsLeavesNothingAndTheEarlierRowsStay) {
  apply(product(), /*commit=*/false);
  session().info()[models::kIsSyncOperation] = true;  // as the pull holds it
  // The first four rows would create products; the last two address the existing one through
  // kUuid. The final row pairs a valid name with an unusable time, so a half-applied overwrite
  // would show up as "Changed".
  const json failing[] = {
      product({{"uuid", "66666666-6666-4666-8666-666666666666"}, {"sku", "TEA"}}),  // unique sku
      product({{"uuid", "77777777-7777-4777-8777-777777777777"}, {"sku", "D"}, {"expiry_date", ""}}),
      product({{"uuid", "88888888-8888-4888-8888-888888888888"}, {"sku", "V"}, {"vector_clock", "[1]"}}),
      product({{"uuid", "99999999-9999-4999-8999-999999999999"}, {"sku", "B"}, {"active", "yes"}}),
      product({{"sku", "U"}, {"last_updated", "not a time"}}),
      product({{"name", "Changed"}, {"last_restock_date", "soon"}}),  // an overwrite refused
  };
  for (const auto& row : failing) EXPECT_ANY_THROW(apply(row, false)) << row.dump();
  // The caller set the flag, so failed rows must leave it true for the rows that follow.
  EXPECT_EQ(std::any_cast<bool>(session().info()[models::kIsSyncOperation]), true);
  // Committing after the failures shows that each bad row was undone by itself: the uncommitted
  // first product survives, and nothing else is stored.
  session().commit();
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product"), 1);
  EXPECT_EQ(stored("name").as_text(), "Tea");
}

TEST_F(Apply, WithoutCommitTheCallersRollbackRemovesTheRow) {
  apply(product(), false);
  session().rollback();
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM product"), 0);
}

TEST_F(Apply, APulledSaleBringsNoInstrumentOfItsOwn) {
  // The sale below names this user, so the user is applied first.
  apply_one(session(), models::User::orm_table(),
             {{"uuid", "55555555-5555-4555-8555-555555555555"},
              {"username", "ada"},
              {"password_hash", "x"},
              {"last_updated", "2024-05-01T10:00:00Z"}},
             kStore);
  // Paid 4 of 10 with 6 outstanding, a credit sale, yet applying it must add no
  // financial_instrument row.
  json sale = {{"uuid", kUuid},
               {"store_uuid", kStore},
               {"user_uuid", "55555555-5555-4555-8555-555555555555"},
               {"total", 10.0},
               {"amount_paid", 4.0},
               {"balance", 6.0},
               {"last_updated", "2024-05-01T10:00:00Z"}};
  apply_one(session(), models::Sale::orm_table(), sale, kStore);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM sale"), 1);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM financial_instrument"), 0);
}

TEST_F(Apply, SyncTurnPutsTheFlagBack) {
  // Two starting states are tried, a flag present as false and no flag at all, because restoring
  // has to tell them apart: the first returns to false, the second to absent.
  session().info()[models::kIsSyncOperation] = false;
  {
    SyncTurn turn(session());
    turn.commit();
  }
  EXPECT_EQ(std::any_cast<bool>(session().info()[models::kIsSyncOperation]), false);
  session().info().erase(models::kIsSyncOperation);
  {
    SyncTurn turn(session());
    turn.commit();
  }
  EXPECT_FALSE(session().info().contains(models::kIsSyncOperation));
}

}  // namespace
}  // namespace kov::sync::engine::testing
