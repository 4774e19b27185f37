// What the pull writes down when the cloud's copy of a row replaces a change of this till's that gave
// way to another till's later change of the same field, against the stand-in: one note with the fields
// that gave way, none for a change of another field, for a change made from this till's value, for a
// row this till has not changed since, or for the same value on both; and none for a row held back for
// the till's own waiting change. A row whose note is due that names a record pulled after it waits for
// that record like any other row, and is then taken with its note.
#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "models/conflict_notes.h"
#include "models/field_marks.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "models/wire.h"
#include "sync/engine/pull.h"
#include "sync_pull/standin.h"

namespace kov::sync::engine::testing {
namespace {

namespace cloud = kov::cloud::testing;
using nlohmann::json;

const orm::Table& product_table() { return models::Product::orm_table(); }

// A cloud stamp `seconds` from now.
std::string from_now(int seconds) {
  return models::iso_timestamp(orm::format_timestamp(orm::utc_now() + std::chrono::seconds(seconds)));
}

class PullNotes : public PullStandIn {
 protected:
  // This till pushes with a key of its own device, the other till with another.
  PullNotes() {
    std::string mine, theirs;
    me.header("x-device-key", cloud::seed_device(store, "active", true, false, &mine));
    other_till.header("x-device-key", cloud::seed_device(store, "active", true, false, &theirs));
    till.settings().set("DEVICE_UUID", mine);
    settings.update({{"DEVICE_UUID", mine}});
    other = theirs;
  }
  std::string device() { return till.settings().get("DEVICE_UUID").value(); }

  // A product the till pulled from the cloud.
  json pulled(const std::string& sku) {
    json row = product(sku, stamp(1));
    seed("product", json::array({row}));
    EXPECT_EQ(pull_table(client(), session(), product_table(), store, 50).failed, 0);
    return row;
  }
  std::shared_ptr<models::Product> local(const json& row) {
    session().expire_all();
    return session().get<models::Product>(orm::Value(row["uuid"].get<std::string>()));
  }
  // Renames the product on this till and sets its price (a person's edit: stamped, queued with its
  // marks), and when `pushed`, sends it to the cloud as the push does and lets go of its outbox row.
  void edit_here(const json& row, const std::string& name, bool pushed) {
    auto p = local(row);
    p->name = name;
    p->selling_price = 2.5;
    session().commit();
    if (!pushed) return;
    const std::string uuid = row["uuid"];
    json payload = *models::wire::to_wire(session(), *p);
    const orm::Rows marks =
        session().execute("SELECT changed_fields FROM operation_log WHERE record_uuid = :u", {{"u", uuid}});
    ASSERT_EQ(marks.size(), 1u);
    models::field_marks::put(payload, models::field_marks::from_text(marks[0][0].as_text()));
    ASSERT_EQ(cloud::bulk_upsert(me, {{"product", json::array({payload})}})["errors"], json::array());
    session().execute("DELETE FROM operation_log WHERE record_uuid = :u", {{"u", uuid}});
    session().commit();
  }
  // The other till's change of `fields`, later than anything here, made from the values in `from`,
  // sent to the cloud; the cloud's row afterwards.
  json edited_elsewhere(const json& row, const json& fields, const json& from) {
    json theirs = row;
    theirs.update(fields);
    theirs["last_updated"] = from_now(2);
    theirs["changed_fields"] = json::object();
    for (const auto& [column, value] : fields.items()) theirs["changed_fields"][column] = theirs["last_updated"];
    theirs["changed_from"] = from;
    EXPECT_EQ(cloud::bulk_upsert(other_till, {{"product", json::array({theirs})}})["errors"], json::array());
    const json held = cloud::Caller::anon(store).get("product?uuid=eq." + row["uuid"].get<std::string>()).data();
    return held.empty() ? json() : held[0];
  }
  std::vector<std::shared_ptr<models::ConflictLog>> notes_of(const json& row) {
    return session()
        .query<models::ConflictLog>()
        .where("record_uuid = :u", {{"u", row["uuid"].get<std::string>()}})
        .all();
  }

  cloud::Caller me = cloud::Caller::with_key(cloud::cloud_env().anon_key, store);
  cloud::Caller other_till = cloud::Caller::with_key(cloud::cloud_env().anon_key, store);
  std::string other;  // the other till's device
};

TEST_F(PullNotes, AChangeOfThisTillsThatGaveWayIsNotedWhenTheCloudsCopyReplacesIt) {
  struct Case {
    const char* what;
    bool edit_here;
    json theirs;     // the other till's changed fields
    bool saw_mine;   // made from this till's values, not the ones before them
    std::size_t notes;
  };
  const std::vector<Case> cases = {
      {"a change of the same field that never saw this till's", true, {{"name", "Theirs"}}, false, 1},
      {"a change of the same field made from this till's", true, {{"name", "Theirs"}}, true, 0},
      {"a change of another field", true, {{"cost_price", 1.75}}, false, 0},
      {"no change here since the last pull", false, {{"name", "Theirs"}}, false, 0},
      {"the same value on both", true, {{"name", "Mine"}}, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool by_page : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (by_page ? ", a page at once" : ", one row"));
      const json row = pulled("N" + std::to_string(++n));
      if (c.edit_here) edit_here(row, "Mine", true);
      json from = json::object();
      for (const auto& [column, value] : c.theirs.items())
        from[column] = c.saw_mine && column == "name" ? json("Mine") : row[column];
      const json held = edited_elsewhere(row, c.theirs, from);
      ASSERT_TRUE(held.is_object());
      if (by_page) {
        ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50).failed, 0);
      } else {
        apply_one(session(), product_table(), held, store, true);
      }
      for (const auto& [column, value] : c.theirs.items())  // the later change stands
        EXPECT_EQ(models::wire::from_wire_value(product_table(), column, held[column]), value) << column;
      EXPECT_EQ(local(row)->name.value_or(""), held["name"].get<std::string>());
      const auto notes = notes_of(row);
      ASSERT_EQ(notes.size(), c.notes);
      if (notes.empty()) continue;
      const auto& note = *notes[0];
      EXPECT_EQ(note.resolution, models::conflicts::kRemoteWon);
      EXPECT_EQ(note.store_uuid, store);
      EXPECT_EQ(note.table_name, "product");
      const json mine = json::parse(note.local_data.value());
      const json kept = json::parse(note.remote_data.value());
      EXPECT_EQ(mine["till"], device());
      EXPECT_EQ(kept["till"], other);
      EXPECT_EQ(models::wire::wire_timestamp(kept["edited_at"]), models::wire::wire_timestamp(held["last_updated"]));
      EXPECT_EQ(mine["values"], (json{{"name", "Mine"}})) << "only the field that gave way";
      EXPECT_EQ(kept["values"], (json{{"name", "Theirs"}}));
    }
  }
  // Once taken, the cloud's copy is this till's: reading it again notes nothing more.
  ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50, /*force_full=*/true).failed, 0);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM conflict_log"), 2);
}

TEST_F(PullNotes, AReplacedEditWhoseRowNamesARecordPulledLaterWaitsForItAndIsNotedOnce) {
  const json row = pulled("R1");
  edit_here(row, "Mine", true);
  // The other till files the product under a category of its own making, in the same change that
  // renamed it; this pull reaches the products before the categories.
  json shelf = cloud::tenant_row(store, {{"name", "Their shelf"}}, stamp(1));
  ASSERT_EQ(cloud::bulk_upsert(other_till, {{"category", json::array({shelf})}})["errors"], json::array());
  const json held = edited_elsewhere(row, {{"name", "Theirs"}, {"category_uuid", shelf["uuid"]}},
                                     {{"name", row["name"]}, {"category_uuid", nullptr}});
  ASSERT_TRUE(held.is_object());
  const PullResult r =
      pull_all(client(), session(), store, {&product_table(), &models::Category::orm_table()}, true);
  EXPECT_EQ(r.failed, 0);
  const auto now = local(row);
  EXPECT_EQ(now->name.value_or(""), "Theirs");
  EXPECT_EQ(now->category_uuid.value_or(""), shelf["uuid"].get<std::string>());
  const auto notes = notes_of(row);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(json::parse(notes[0]->local_data.value())["values"], (json{{"name", "Mine"}}));
}

TEST_F(PullNotes, ARowHeldBackForTheTillsOwnChangeKeepsItsFieldsTakesTheOthersAndNotesNothing) {
  // The other till's change reaches the cloud first; this till's own, not yet pushed, waits for its
  // push, which the cloud merges field by field (the till whose change gives way is told there).
  // Meanwhile the till takes the other till's change of a field its own leaves alone.
  for (const int seconds : {-5, 2}) {
    SCOPED_TRACE(seconds);
    const json row = pulled("H" + std::to_string(seconds + 10));
    json theirs = row;
    theirs["name"] = "Theirs";
    theirs["min_stock_level"] = 8;
    theirs["last_updated"] = from_now(seconds);
    ASSERT_EQ(cloud::bulk_upsert(other_till, {{"product", json::array({theirs})}})["errors"], json::array());
    edit_here(row, "Mine", /*pushed=*/false);
    for (int pull = 0; pull < 2; ++pull)
      ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50, /*force_full=*/true).failed, 0);
    EXPECT_EQ(local(row)->name.value_or(""), "Mine");  // waits for the push
    EXPECT_DOUBLE_EQ(local(row)->selling_price.value_or(0), 2.5);
    EXPECT_EQ(local(row)->min_stock_level, 8);  // the other till's field
    EXPECT_TRUE(notes_of(row).empty());
    const orm::Rows waiting = session().execute(
        "SELECT changed_fields FROM operation_log WHERE record_uuid = :u AND status = 'PENDING'",
        {{"u", row["uuid"].get<std::string>()}});
    ASSERT_EQ(waiting.size(), 1u) << "the change still waits, with its own fields only";
    EXPECT_FALSE(models::field_marks::from_text(waiting[0][0].as_text()).contains("min_stock_level"));
  }
}

}  // namespace
}  // namespace kov::sync::engine::testing
