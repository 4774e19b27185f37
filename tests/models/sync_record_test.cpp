// Synchronised records on their own: the initial vector clock of a new record, the clock setter, the
// JSON-ready row form and soft delete with its queries, checked against stored rows.
#include "models/sync_record.h"

#include <regex>

#include "model_test_support.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using nlohmann::json;
using spdlog::level::level_enum;

orm::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// ---- Construction and the clock ------------------------------------------------------------------

TEST(Construction, InitialClockFollowsTheNamedValueAndTheDeviceSetting) {
  struct Case {
    const char* name;
    std::optional<json> named_clock;
    std::optional<std::string> device;
    json clock;
  };
  const Case cases[] = {
      {"no clock, device set", std::nullopt, "dev-1", json{{"dev-1", 1}}},
      {"no clock, device unset", std::nullopt, std::nullopt, json::object()},
      {"no clock, device empty", std::nullopt, "", json::object()},
      {"clock as JSON text", json("{\"dev-2\": 4}"), "dev-1", json{{"dev-2", 4}}},
      {"clock as a map", json{{"dev-2", 4}}, "dev-1", json{{"dev-2", 4}}},
      {"empty map", json::object(), "dev-1", json{{"dev-1", 1}}},
      {"empty text", json(""), "dev-1", json{{"dev-1", 1}}},
      {"null", json(nullptr), "dev-1", json{{"dev-1", 1}}},
      {"text of a list stays as coerced", json("[1, 2]"), "dev-1", json::object()},
      {"malformed text stays as coerced", json("{oops"), "dev-1", json::object()},
  };
  for (const auto& c : cases) {
    auto settings = std::make_shared<models::MapTenantSettings>();
    settings->set("DEVICE_UUID", c.device);
    models::set_tenant_settings(settings);
    json fields = {{"name", "Acme"}};
    if (c.named_clock) fields["vector_clock"] = *c.named_clock;
    auto supplier = models::make_record<models::Supplier>(fields);
    EXPECT_EQ(supplier->vector_clock.json(), c.clock) << c.name;
    EXPECT_EQ(supplier->name, "Acme") << c.name;
    EXPECT_TRUE(supplier->uuid.empty()) << c.name << ": the key comes with the insert";
  }
  models::set_tenant_settings(nullptr);
  // Without any settings source (no running application) the clock starts empty.
  EXPECT_EQ(models::make_record<models::Supplier>()->vector_clock.json(), json::object());
}

TEST(Construction, RefusesUnknownNamesAndClocksOfTheWrongKind) {
  EXPECT_THROW(models::make_record<models::Supplier>({{"colour", "red"}}), std::invalid_argument);
  for (const json& clock : {json(5), json::array({1}), json(true)}) {
    try {
      models::make_record<models::Supplier>({{"vector_clock", clock}});
      ADD_FAILURE() << "accepted " << clock.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("vector_clock"), std::string::npos) << e.what();
    }
  }
}

TEST(VectorClock, SetterTakesMapsAndTheirTextOnly) {
  struct Case {
    const char* name;
    json value;
    json clock;
  };
  const Case cases[] = {
      {"map", json{{"a", 2}}, json{{"a", 2}}},
      {"text of a map", json("{\"a\": 3}"), json{{"a", 3}}},
      {"empty text", json(""), json::object()},
      {"number", json(42), json::object()},
      {"text of a list", json("[1, 2]"), json::object()},
      {"malformed text", json("{nope"), json::object()},
      {"null", json(nullptr), json::object()},
  };
  for (const auto& c : cases) {
    models::Supplier s;
    s.vector_clock = models::MutableJSONDict::coerce("vector_clock", json{{"old", 9}});
    models::set_vector_clock(s, c.value);
    EXPECT_EQ(models::get_vector_clock(s).json(), c.clock) << c.name;
  }
}

TEST(VectorClock, GetterReturnsTheRecordsOwnMap) {
  models::Supplier s;
  models::get_vector_clock(s)["dev-1"] = 7;
  EXPECT_EQ(s.vector_clock.json(), (json{{"dev-1", 7}}));
}

// ---- Row form ------------------------------------------------------------------------------------

TEST(RowForm, TimestampTextsBecomeIsoWithTheirOffset) {
  struct Case {
    const char* stored;
    const char* iso;
  };
  const Case cases[] = {
      {"2024-05-01 10:20:30", "2024-05-01T10:20:30+00:00"},
      {"2024-05-01 10:20:30.123456", "2024-05-01T10:20:30.123456+00:00"},
      {"2024-05-01 10:20:30.000000+00:00", "2024-05-01T10:20:30+00:00"},
      {"2024-05-01T10:20:30+01:00", "2024-05-01T10:20:30+01:00"},
      {"2024-05-01T10:20:30.5-0330", "2024-05-01T10:20:30.500000-03:30"},
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::iso_timestamp(c.stored), c.iso) << c.stored;
  for (const char* bad : {"yesterday", "2024-05-01", "2024-05-01 10:20", "2024-05-01X10:20:30",
                          "2024-05-01 10:20:30.", "2024-05-01 10:20:30.1234567", "2024-05-01 10:20:30+01",
                          "2024-05-01 10:20:30+01:0", "2024-05-01 10:20:30Z ", "2024-5-01 10:20:30"})
    EXPECT_THROW(models::iso_timestamp(bad), std::invalid_argument) << bad;
}

TEST(RowForm, ConvertsEachKindOfColumn) {
  models::Expense e;
  e.uuid = "e-1";
  e.created_at = at(2024, 5, 1, 10, 20, 30);
  e.last_updated = at(2024, 5, 1, 10, 20, 30, 123456);
  e.deleted = false;
  e.date = std::chrono::year(2025) / 3 / 1;
  e.amount = 12.5;
  e.description = "Rent";
  e.vector_clock["dev-1"] = 2;
  const auto row = models::to_dict(e);
  EXPECT_EQ(row["created_at"], "2024-05-01T10:20:30+00:00");
  EXPECT_EQ(row["last_updated"], "2024-05-01T10:20:30.123456+00:00");
  EXPECT_EQ(row["deleted"], false);
  EXPECT_TRUE(row["deleted"].is_boolean());
  EXPECT_EQ(row["date"], "2025-03-01");
  EXPECT_EQ(row["amount"], 12.5);
  EXPECT_EQ(row["description"], "Rent");
  EXPECT_EQ(row["vector_clock"], (json{{"dev-1", 2}}));
  EXPECT_TRUE(row["last_synced"].is_null());
  EXPECT_TRUE(row["notes"].is_null());

  models::BulkPrice bulk;
  bulk.quantity_per_unit = 12.5;
  bulk.active = true;
  const auto bulk_row = models::to_dict(bulk);
  EXPECT_EQ(bulk_row["quantity_per_unit"], "12.500");
  EXPECT_EQ(bulk_row["active"], true);
}

TEST(RowForm, KeepsTableOrderAndLeavesOutExcludedColumns) {
  models::Supplier s;
  const auto row = models::to_dict(s, {"vector_clock", "last_synced"});
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  std::vector<std::string> expected;
  for (const auto& name : models::Supplier::orm_table().column_names())
    if (name != "vector_clock" && name != "last_synced") expected.push_back(name);
  EXPECT_EQ(keys, expected);
  // Never flushed: no key and no time stamps yet; null columns are present as null.
  EXPECT_TRUE(row["uuid"].is_null());
  EXPECT_TRUE(row["created_at"].is_null());
  EXPECT_TRUE(row["last_updated"].is_null());
}

// ---- Soft delete ---------------------------------------------------------------------------------

using SoftDelete = ModelTest;

TEST_F(SoftDelete, QueriesSplitLiveAndDeletedRowsWithNullCountingAsLive) {
  add_tenant_rows();
  for (const char* name : {"live", "null", "gone"}) {
    auto s = std::make_shared<models::Supplier>();
    s->uuid = name;
    s->name = name;
    session().add(s);
  }
  session().commit();
  session().execute("UPDATE supplier SET deleted = NULL WHERE uuid = 'null'");
  session().execute("UPDATE supplier SET deleted = 1 WHERE uuid = 'gone'");
  session().commit();
  session().expire_all();
  auto names = [](const std::vector<std::shared_ptr<models::Supplier>>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r->uuid);
    return out;
  };
  EXPECT_EQ(names(models::active_query<models::Supplier>(session()).all()),
            (std::set<std::string>{"live", "null"}));
  EXPECT_EQ(names(models::deleted_query<models::Supplier>(session()).all()), (std::set<std::string>{"gone"}));
  EXPECT_EQ(models::all_query<models::Supplier>(session()).count(), 3);
  // Callers refine the query further.
  EXPECT_EQ(models::active_query<models::Supplier>(session()).where("name = :n", {{"n", "null"}}).count(), 1);
}

TEST_F(SoftDelete, TablesWithoutTheFlagHaveNoDeletedRows) {
  auto op = std::make_shared<models::OperationLog>();
  op->table_name = "supplier";
  op->record_uuid = "x";
  op->operation = "INSERT";
  session().add(op);
  session().commit();
  EXPECT_EQ(models::active_query<models::OperationLog>(session()).count(), 1);
  EXPECT_EQ(models::all_query<models::OperationLog>(session()).count(), 1);
  EXPECT_EQ(models::deleted_query<models::OperationLog>(session()).count(), 0);

  LogCapture log("app");
  models::restore(session(), op);  // nothing to restore, nothing said
  EXPECT_TRUE(log.lines().empty());
  models::safe_delete(session(), op);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], (LogCapture::Line{level_enum::warn, "Hard deleted operation_log " + op->uuid +
                                                                    " (no soft delete support)"}));
  EXPECT_EQ(session().deleted_objects().size(), 1u) << "the row goes at the caller's flush";
  session().flush();
  EXPECT_EQ(session().execute("SELECT COUNT(*) FROM operation_log")[0][0].as_integer(), 0);
}

TEST_F(SoftDelete, DeleteAndRestoreStampTheRecordAndLeaveTheCommitToTheCaller) {
  add_tenant_rows();
  auto s = std::make_shared<models::Supplier>();
  s->name = "Acme";
  session().add(s);
  session().commit();
  s->last_synced = models::utcnow();
  session().commit();
  const auto clock_before = s->vector_clock.json().value(kDevice, 0);

  LogCapture log("app");
  models::safe_delete(session(), s);
  EXPECT_TRUE(s->deleted.value_or(false));
  ASSERT_TRUE(s->deleted_at);
  EXPECT_FALSE(s->last_synced);
  session().commit();
  EXPECT_EQ(stored("supplier", "deleted", s->uuid).as_integer(), 1);
  EXPECT_EQ(s->vector_clock.json().value(kDevice, 0), clock_before + 1) << "a soft delete is significant";
  const auto first_deleted_at = *s->deleted_at;

  models::safe_delete(session(), s);  // again: a new time, not synced again
  EXPECT_GE(*s->deleted_at, first_deleted_at);
  session().commit();

  s->last_synced = models::utcnow();
  session().commit();
  models::restore(session(), s);
  EXPECT_FALSE(s->deleted.value_or(true));
  EXPECT_FALSE(s->deleted_at);
  EXPECT_FALSE(s->last_synced);
  session().commit();
  EXPECT_TRUE(stored("supplier", "deleted_at", s->uuid).is_null());

  models::restore(session(), s);  // restoring a live record still clears and logs
  const std::vector<LogCapture::Line> expected = {
      {level_enum::info, "Soft deleted supplier " + s->uuid},
      {level_enum::info, "Soft deleted supplier " + s->uuid},
      {level_enum::info, "Restored supplier " + s->uuid},
      {level_enum::info, "Restored supplier " + s->uuid},
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(SoftDelete, ByUuidCommitsAndAnswersWhetherItDeleted) {
  add_tenant_rows();
  auto s = std::make_shared<models::Supplier>();
  s->name = "Acme";
  session().add(s);
  session().commit();

  EXPECT_TRUE(models::safe_delete_by_uuid<models::Supplier>(session(), s->uuid));
  auto other = open_session();
  EXPECT_EQ(
      other->execute("SELECT deleted FROM supplier WHERE uuid = :u", {{"u", s->uuid}})[0][0].as_integer(), 1);
  // An already deleted record is found and deleted again.
  EXPECT_TRUE(models::safe_delete_by_uuid<models::Supplier>(session(), s->uuid));

  // No such row: false, and the caller's pending work stays pending.
  auto pending = std::make_shared<models::Supplier>();
  pending->name = "Pending";
  session().add(pending);
  LogCapture log("app");
  EXPECT_FALSE(models::safe_delete_by_uuid<models::Supplier>(session(), "no-such-uuid"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(other->execute("SELECT uuid FROM supplier WHERE name = 'Pending'").empty()) << "not committed";
  EXPECT_TRUE(session().contains(*pending));
  session().rollback();

  // A failing commit: false, everything pending is gone, one error line.
  auto broken = std::make_shared<models::Customer>();  // no name, no phone: refused by the database
  session().add(broken);
  EXPECT_FALSE(models::safe_delete_by_uuid<models::Supplier>(session(), s->uuid));
  EXPECT_EQ(broken->state(), orm::ObjectState::kTransient);
  ASSERT_FALSE(log.lines().empty());
  const auto failure = log.lines().back();
  EXPECT_EQ(failure.level, level_enum::err);
  EXPECT_EQ(failure.text.rfind("Failed to delete supplier " + s->uuid + ": ", 0), 0u) << failure.text;
}

}  // namespace
}  // namespace kov::testing
