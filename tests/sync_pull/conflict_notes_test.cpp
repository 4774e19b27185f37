// What the pull writes down when the cloud's copy of a row replaces an edit this till made that the
// copy never saw, against the stand-in: one note with both versions, none for a row this till has not
// edited since, for a copy that holds its edit, or for copies that differ only in what no person
// edits; and the "this till's edit wins" note of a row held back for the till's own pending change.
#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "models/conflict_notes.h"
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
  // Renames the product on this till (a person's edit: stamped, queued), and when `pushed`, sends it
  // to the cloud as the push does and lets go of its outbox row.
  void edit_here(const json& row, const std::string& name, bool pushed) {
    auto p = local(row);
    p->name = name;
    p->selling_price = 2.5;
    session().commit();
    if (!pushed) return;
    seed("product", json::array({*models::wire::to_wire(session(), *p)}));
    session().execute("DELETE FROM operation_log WHERE record_uuid = :u", {{"u", row["uuid"].get<std::string>()}});
    session().commit();
  }
  // The other till's version of the row, later than anything here, sent to the cloud.
  json edited_elsewhere(const json& row, json fields, json clock) {
    json theirs = row;
    theirs.update(fields);
    theirs["last_updated"] = from_now(2);
    theirs["vector_clock"] = std::move(clock);
    seed("product", json::array({theirs}));
    return theirs;
  }
  long long my_count(const json& row) {
    return local(row)->vector_clock.json().value(device(), 0LL);
  }
  std::vector<std::shared_ptr<models::ConflictLog>> notes_of(const json& row) {
    return session()
        .query<models::ConflictLog>()
        .where("record_uuid = :u", {{"u", row["uuid"].get<std::string>()}})
        .all();
  }

  const std::string other = cloud::new_uuid();  // the other till, as clocks name it
};

TEST_F(PullNotes, AnEditThisTillMadeIsNotedWhenACopyThatNeverSawItReplacesIt) {
  struct Case {
    const char* what;
    bool edit_here;
    json theirs;    // the other till's values
    bool saw_mine;  // its clock holds this till's edit
    std::size_t notes;
  };
  const std::vector<Case> cases = {
      {"an edit the other till never saw", true, {{"name", "Theirs"}}, false, 1},
      {"an edit the other till saw before its own", true, {{"name", "Theirs"}}, true, 0},
      {"no edit here since the last pull", false, {{"name", "Theirs"}}, false, 0},
      {"the same edit on both, copies and bookkeeping apart",
       true,
       {{"name", "Mine"}, {"selling_price", 2.5}, {"last_sold_date", "2024-05-03T09:00:00+00:00"}, {"stock", 40}},
       false,
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool by_page : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (by_page ? ", a page at once" : ", one row"));
      const json row = pulled("N" + std::to_string(++n));
      if (c.edit_here) edit_here(row, "Mine", true);
      json clock = {{other, 1}};
      if (c.saw_mine) clock[device()] = my_count(row);
      const json theirs = edited_elsewhere(row, c.theirs, clock);
      if (by_page) {
        ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50).failed, 0);
      } else {
        _apply_one(session(), product_table(), theirs, store, true);
      }
      ASSERT_EQ(local(row)->name.value_or(""), c.theirs["name"].get<std::string>());  // the later edit stands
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
      // The same moment; the cloud writes it in its own way (no trailing zeros in the fraction).
      EXPECT_EQ(models::wire::wire_timestamp(kept["edited_at"]), models::wire::wire_timestamp(theirs["last_updated"]));
      EXPECT_EQ(mine["values"]["name"], "Mine");
      EXPECT_EQ(mine["values"]["selling_price"], 2.5);
      EXPECT_EQ(kept["values"]["name"], "Theirs");
      EXPECT_EQ(kept["values"]["selling_price"], 2.0);
      for (const char* unedited : {"uuid", "stock", "last_updated", "vector_clock", "last_synced", "created_at"})
        EXPECT_FALSE(mine["values"].contains(unedited)) << unedited;
    }
  }
  // Once taken, the cloud's copy is this till's: reading it again notes nothing more.
  ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50, /*force_full=*/true).failed, 0);
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM conflict_log"), 2);
}

TEST_F(PullNotes, ARowHeldBackForTheTillsLaterEditIsNotedOnceAsThisTillsWin) {
  const json row = pulled("H1");
  // The other till's edit reaches the cloud first; this till's own, later and not yet pushed, will
  // replace it there.
  json theirs = row;
  theirs["name"] = "Theirs";
  theirs["last_updated"] = from_now(-5);
  theirs["vector_clock"] = {{other, 1}};
  seed("product", json::array({theirs}));
  edit_here(row, "Mine", /*pushed=*/false);

  for (int pull = 0; pull < 2; ++pull)
    ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50, /*force_full=*/true).failed, 0);
  EXPECT_EQ(local(row)->name.value_or(""), "Mine");  // waits for the push
  const auto notes = notes_of(row);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->resolution, models::conflicts::kLocalWon);
  const json mine = json::parse(notes[0]->local_data.value());
  const json lost = json::parse(notes[0]->remote_data.value());
  EXPECT_EQ(mine["values"]["name"], "Mine");
  EXPECT_EQ(lost["values"]["name"], "Theirs");
  EXPECT_EQ(lost["till"], other);

  // An edit here that is older than the other till's loses at the push, which notes it; the pull
  // does not.
  const json older = pulled("H2");
  edit_here(older, "Mine", /*pushed=*/false);
  json later = older;
  later["name"] = "Theirs";
  later["last_updated"] = from_now(2);
  later["vector_clock"] = {{other, 1}};
  seed("product", json::array({later}));
  ASSERT_EQ(pull_table(client(), session(), product_table(), store, 50).failed, 0);
  EXPECT_TRUE(notes_of(older).empty());
}

}  // namespace
}  // namespace kov::sync::engine::testing
