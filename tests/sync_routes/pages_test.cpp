// The sync pages through the in-process client: who may open them, the dashboard's values over a
// populated outbox with dead letters, the conflicts and backups lists, and the top bar's badge and the
// clock notice on the pages, both from one read of the outbox. The badge's states and the status rules are the sync service's (tests/services/sync_admin).
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "models/catalogue.h"
#include "models/conflict_notes.h"
#include "models/sync_record.h"
#include "services/sync_admin/failure_words.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/pull.h"
#include "platform/template/detail.h"
#include "support/log_capture.h"
#include "sync/engine/pull_failures.h"
#include "sync/engine/push.h"
#include "sync_fixture.h"

namespace kov::sync_route_testing {
namespace {

using namespace std::chrono_literals;

// Scans the list in order and returns a pointer into the array it was given, so that array must
// outlive the result. It returns nullptr when no entry has that table name.
const Json* find_table(const Json& health, const std::string& table) {
  for (const Json& entry : health)
    if (entry["table"] == table) return &entry;
  return nullptr;
}

TEST_F(SyncTill, PagesAreForOwnersAndAdmins) {
  // Each path is tried by three users. A cashier is redirected with an error flash instead of
  // getting a bare error status, while the owner and the admin get the page itself.
  for (const char* path : {"/sync/dashboard", "/sync/conflicts", "/sync/backups"}) {
    SCOPED_TRACE(path);
    // A new client for each sign-in carries no session or flash over from the previous one, so the
    // single flash expected below can only come from this refusal.
    web::TestClient visitor(app());
    ASSERT_EQ(kov::testing::post_login(visitor, "cashier", "pass-cashier").status, 302);
    const auto refused = visitor.get(path);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(kov::testing::flashes(visitor, refused),
              (Json::array({{"error", "Insufficient permissions"}})));
    for (const char* manager : {"owner", "admin"}) {
      web::TestClient c(app());
      ASSERT_EQ(kov::testing::post_login(c, manager, std::string("pass-") + manager).status, 302);
      EXPECT_EQ(c.get(path).status, 200);
    }
  }
}

TEST_F(SyncTill, DashboardShowsTheOutboxDeadLettersAndTableHealth) {
  // Seeds eight outbox rows. For this store, three products, one customer and one old_table are
  // pending, which gives the total of 5 below, and one sale and one old_table are dead letters,
  // which gives 2. The other store's product row must not show up in either figure.
  for (int i = 0; i < 3; ++i)
    add_outbox({.table = "product", .error = i == 0 ? "HTTP 503" : "", .retries = i});
  add_outbox({.table = "customer", .operation = "UPDATE"});
  add_outbox({.table = "sale", .status = "DEAD_LETTER", .kind = "foreign_key", .error = "missing parent"});
  add_outbox({.table = "product", .store = OTHER_STORE});
  // No synchronised table has this name. Its pending row therefore has to appear in the health
  // list under unmapped_queue, with a pending count of 1, since the dead letter of the same name
  // is not counted as pending.
  add_outbox({.table = "old_table"});
  add_outbox({.table = "old_table", .status = "DEAD_LETTER"});
  // The first duration is how long ago the table was verified and the second how long ago it last
  // synced. Five minutes reads as 0.08 hours (5 / 60, rounded to two places) and three days as
  // 72.0 hours.
  add_meta("category", 5min, 3 * 24 * 60min);
  add_meta("supplier", std::nullopt, 7 * 60min);
  add_meta("product", 5min, std::nullopt, OTHER_STORE);
  // Four cycles, each with its age, duration and two record counts. The one still in progress has
  // no duration, and the failed one belongs to the other store, so it must not lower this till's
  // success rate.
  add_cycle("success", 30min, 2.0, 4, 6);
  add_cycle("partial", 20min, 3.0, 1, 0);
  add_cycle("in_progress", 16min, std::nullopt, 0, 0);
  add_cycle("failed", 10min, 1.0, 0, 0, OTHER_STORE);
  // One conflict is a day old and the other ten days old. Both count in the summary's total of 2,
  // but just the first counts as recent. The third belongs to the other store and is left out of
  // both.
  add_conflict("product", orm::utc_now() - 24h);
  add_conflict("product", orm::utc_now() - 10 * 24h);
  add_conflict("sale", orm::utc_now(), OTHER_STORE);
  // The manager reports "Up to date" together with one dead letter by kind, and the page must let
  // the dead letter win in the label. The null count under the kind "null" has to be tolerated and
  // add nothing: the label says 1. The breakdown further down counts the outbox rows themselves
  // and finds 2.
  manager().status = {
      {"status", "ready"},
      {"status_label", "Up to date"},
      {"pending_operations", 5},
      {"diagnostics", {{"dead_letters", {{"by_kind", {{"foreign_key", 1}, {"null", nullptr}}}}}}}};
  sign_in("owner");
  const auto r = client().get("/sync/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  // A copy of what the page's template was given. The references taken below point into this copy,
  // so the later requests in this test do not disturb them.
  const Json data = r.last_template().values["data"];

  EXPECT_EQ(data["sync_status"]["status_label"], "1 dead letter");
  EXPECT_EQ(data["sync_status"]["pending_operations"], 5);

  const Json& breakdown = data["pending_breakdown"];
  EXPECT_EQ(breakdown["total"], 5);
  EXPECT_EQ(breakdown["by_table"], (Json{{"product", 3}, {"customer", 1}, {"old_table", 1}}));
  EXPECT_EQ(breakdown["by_operation"], (Json{{"INSERT", 4}, {"UPDATE", 1}}));
  EXPECT_EQ(breakdown["recent"].size(), 5u);
  EXPECT_EQ(breakdown["recent"][0]["table_name"], "product");
  EXPECT_EQ(breakdown["dead_letter_total"], 2);
  EXPECT_EQ(breakdown["dead_letter_by_table"], (Json{{"sale", 1}, {"old_table", 1}}));

  const Json& health = data["table_health"];
  ASSERT_EQ(health.size(), 28u);  // the 27 synchronised tables and the unregistered queue
  // The list puts the worst first: the dead-lettered sale is critical and leads, the warnings
  // follow the unregistered queue, and a fresh table comes last.
  EXPECT_EQ(health[0]["table"], "sale");
  EXPECT_EQ(health[0]["status"], "critical");
  EXPECT_EQ(health[0]["issue_count"], 1);
  EXPECT_EQ(health[1]["table"], "unmapped_queue");
  EXPECT_EQ(health[1]["pending_count"], 1);
  EXPECT_EQ(health[1]["error"], "Queued table is not registered in SYNCABLE_MODELS");
  EXPECT_EQ(health[2]["table"], "customer");  // warnings in table order
  EXPECT_EQ(health[3]["table"], "product");
  EXPECT_EQ(health[3]["status"], "warning");
  EXPECT_EQ(health[3]["issue_count"], 3);
  EXPECT_EQ(health[3]["conflicts_count"], 2);
  EXPECT_EQ(health[3]["last_verified"], "Never");  // the other store's checkpoint is not this store's
  const Json* category = find_table(health, "category");
  ASSERT_TRUE(category);
  // Category is fresh although its last sync was 72 hours ago, because it was verified five
  // minutes ago. Supplier has no verification and is judged by its sync of seven hours ago, which
  // makes it only recent.
  EXPECT_EQ((*category)["status"], "fresh");
  EXPECT_EQ((*category)["verified_ago"], 0.08);
  EXPECT_EQ((*category)["hours_ago"], 72.0);
  // The time carries an explicit UTC offset, so a reader of the value cannot take it for local
  // time.
  EXPECT_TRUE((*category)["last_sync"].get<std::string>().ends_with("+00:00"));
  const Json* supplier = find_table(health, "supplier");
  EXPECT_EQ((*supplier)["status"], "recent");
  EXPECT_EQ((*supplier)["hours_ago"], 7.0);
  const Json* branch = find_table(health, "branch");
  // Branch has one local row but no checkpoint, so it reads as never synced, not as fresh or as an
  // error.
  EXPECT_EQ((*branch)["status"], "never");
  EXPECT_EQ((*branch)["status_class"], "dark");
  EXPECT_EQ((*branch)["local_count"], 1);
  EXPECT_EQ(health.back()["status"], "fresh");

  const Json& stats = data["sync_stats"];
  EXPECT_EQ(stats["successful_syncs_30d"], 1);
  EXPECT_EQ(stats["failed_syncs_30d"], 1);  // the partial cycle; the other store's failure is not this till's
  // The cycle in progress is in neither the total nor the rate: one success out of two finished
  // cycles gives 50.0.
  EXPECT_EQ(stats["total_syncs_30d"], 2);
  EXPECT_EQ(stats["success_rate"], 50.0);
  // The average takes the successful cycle alone. With the partial cycle's 3.0 seconds it would be
  // 2.5.
  EXPECT_EQ(stats["avg_duration_seconds"], 2.0);
  // Records pushed are 4 + 1 over the success and the partial cycle. Records synced add the other
  // count as well: 4 + 6 + 1 + 0 = 11.
  EXPECT_EQ(stats["total_records_pushed"], 5);
  EXPECT_EQ(stats["total_records_synced"], 11);

  const Json& history = data["recent_syncs"];
  ASSERT_EQ(history.size(), 3u);
  // History runs from the newest back, at 16, 20 and 30 minutes ago. The cycle stored as in
  // progress 16 minutes ago is shown as stalled, with a null duration since it never ended.
  EXPECT_EQ(history[0]["status"], "stalled");
  EXPECT_EQ(history[0]["duration"], nullptr);
  EXPECT_EQ(history[1]["status"], "partial");
  EXPECT_EQ(history[2]["duration"], 2.0);

  const Json sessions = client().get("/sync/recent-sessions").json();
  EXPECT_EQ(sessions["success"], true);
  // The JSON route must give the same rows as the page, in the same order and with the same
  // stalled wording.
  EXPECT_EQ(sessions["sessions"], history);

  EXPECT_EQ(data["conflict_summary"]["total"], 2);
  EXPECT_EQ(data["conflict_summary"]["recent"], 1);
  EXPECT_FALSE(data["conflict_summary"].contains("legacy"));  // the log is written: nothing is legacy
  EXPECT_EQ(data["store_info"]["name"], "Corner Shop");
  EXPECT_EQ(data["store_info"]["device_count"], 1);
  EXPECT_EQ(data["store_info"]["branch_count"], 1);
  EXPECT_EQ(data["device_info"]["branch_name"], "Main");
  EXPECT_EQ(data["device_info"]["short_uuid"], device_uuid_.substr(0, 8));
  EXPECT_EQ(data["system_health"]["database_ok"], true);
  EXPECT_EQ(data["system_health"]["user_count"], 3);
  EXPECT_EQ(data["system_health"]["data_freshness"], "fresh");
  // Half an hour is the age of the successful cycle. The partial one, 20 minutes ago, does not
  // count as the last sync.
  EXPECT_EQ(data["system_health"]["last_sync_hours_ago"], 0.5);
  EXPECT_EQ(data["recent_operations"].size(), 7u);  // the other store's row is not listed

  // What the owner reads: the tables that are not in step, named with their counts.
  EXPECT_NE(r.body.find("<strong>sale</strong>"), std::string::npos);
  EXPECT_NE(r.body.find("<strong>product</strong>"), std::string::npos);
}

// Losing the manager may cost the page its status section but not the others. With no cycles
// recorded, the success rate is 100 and not a division by zero, while freshness says never_synced,
// so the two have to be read together.
TEST_F(SyncTill, DashboardWithoutAManagerFillsTheOtherSections) {
  without_manager();
  sign_in("admin");
  const Json data = client().get("/sync/dashboard").last_template().values["data"];
  EXPECT_EQ(data["sync_status"]["status_label"], "Sync manager unavailable");
  EXPECT_EQ(data["store_info"]["name"], "Corner Shop");
  EXPECT_EQ(data["sync_stats"]["success_rate"], 100);
  EXPECT_EQ(data["system_health"]["data_freshness"], "never_synced");
}

TEST_F(SyncTill, ConflictsPageListsTheLatestHundredOfThisStore) {
  // The 103 conflicts are one minute apart going back in time, so the page's limit of 100 must
  // drop the three oldest. The other store's conflict is dated an hour ahead: without the store
  // filter it would be the first in the list.
  for (int i = 0; i < 103; ++i) add_conflict("product", orm::utc_now() - std::chrono::minutes(i));
  add_conflict("sale", orm::utc_now() + 1h, OTHER_STORE);
  sign_in("admin");
  const Json conflicts = client().get("/sync/conflicts").last_template().values["conflicts"];
  ASSERT_EQ(conflicts.size(), 100u);
  for (const Json& c : conflicts) EXPECT_EQ(c["store_uuid"], STORE);
  EXPECT_EQ(conflicts[0]["table_name"], "product");
  // Comparing the times as text works because they share one ISO format, in which text order is
  // time order. The comparison can be strict since no two of the conflicts share a minute.
  for (std::size_t i = 1; i < conflicts.size(); ++i)
    EXPECT_LT(conflicts[i]["resolved_at"].get<std::string>(),
              conflicts[i - 1]["resolved_at"].get<std::string>());
}

// Returns the first note with this resolution as a pointer into the array, or nullptr. Where two
// notes share a resolution, as the two merges below do, the table has to be compared as well.
const Json* note_of(const Json& conflicts, const std::string& resolution) {
  for (const Json& c : conflicts)
    if (c["resolution"] == resolution) return &c;
  return nullptr;
}

// Another till of the store, as its device list holds it.
std::shared_ptr<models::DeviceRegistry> add_other_till(orm::Session& s, const std::string& name,
                                                       const std::string& identifier) {
  auto till = std::make_shared<models::DeviceRegistry>();
  till->device_name = name;
  till->stable_identifier = identifier;
  till->store_uuid = STORE;
  till->activation_status = "active";
  till->is_active = true;
  // The till is only added to the caller's session. The caller has to commit before it requests a
  // page, or the page cannot put a name to this till's uuid.
  s.add(till);
  return till;
}

// A field stamp of the cloud's: changed by `winner` at `at`, this till's own change of it given way.
Json gave_way(const std::string& winner, const std::string& at) {
  // The lost entry is keyed by this till's own uuid from the tenant settings. That tells the pull
  // whose change was overruled, where `by` alone names just the winner.
  return {{"at", at}, {"by", winner}, {"lost", {{models::tenant_setting("DEVICE_UUID").value_or(""), at}}}};
}

TEST_F(SyncTill, ConflictsPageSaysInWordsWhatEachNoteMeans) {
  orm::Session s = db();
  const auto back_office = add_other_till(s, "Back office", "back-office");
  // A product edited here; the back office's later edit, which never saw this one, comes with a pull.
  auto cola = std::make_shared<models::Product>();
  cola->name = "Cola";
  cola->sku = "COLA";
  cola->cost_price = 1.0;
  cola->selling_price = 2.0;
  s.add(cola);
  s.commit();
  // The second commit makes the price a change of an existing record, separate from its creation.
  // 2.50 is the value the page must later show as this till's.
  cola->selling_price = 2.5;
  s.commit();
  // One second ahead of now, so the pulled edit is certainly later than the local one committed a
  // moment ago and wins on time.
  const std::string edited_at =
      models::iso_timestamp(orm::format_timestamp(orm::utc_now() + std::chrono::seconds(1)));
  // The incoming vector clock has an entry for the back office and none for this till. Neither
  // edit therefore includes the other, and the pull treats them as concurrent: it keeps the later
  // one and writes the conflict note this test reads.
  sync::engine::apply_one(s, models::Product::orm_table(),
                           {{"uuid", cola->uuid},
                            {"name", "Cola Zero"},
                            {"selling_price", 3.0},
                            {"last_updated", edited_at},
                            {"vector_clock", {{back_office->uuid, 1}}},
                            // The cloud's word that this till's changes of both fields gave way.
                            {"field_stamps", {{"name", gave_way(back_office->uuid, edited_at)},
                                              {"selling_price", gave_way(back_office->uuid, edited_at)}}}},
                           STORE, true);
  // The notes the other settlements write, each of a record the page names.
  struct Kind {
    const char* resolution;
    const char* table;
    Json local;
    const char* sentence;
  };
  const std::string back_office_id = back_office->uuid.substr(0, 8);
  // Each entry pairs a resolution with a fragment of the sentence it must produce. Where the local
  // side is null there is no snapshot to take a name from, and the sentence still has to read
  // properly.
  const std::vector<Kind> kinds = {
      {models::conflicts::kMerged, "category", {{"name", "Drinks"}}, "Two records with the same name became one: this till's category \u201cDrinks\u201d"},
      {models::conflicts::kRenameAsked, "user", {{"username", "sam"}}, "Staff account \u201csam\u201d has a name another store already uses"},
      {models::conflicts::kReversed, "missing_stock", nullptr, "was done on two tills"},
      {models::conflicts::kReapplied, "asset_revaluation_history", nullptr, "this till's change was applied again"},
      {models::conflicts::kRecounted, "pos_shift", nullptr, "its figures were counted again"},
  };
  for (const Kind& k : kinds)
    models::conflicts::note(s, {STORE, k.table, models::new_uuid(), k.local, nullptr, k.resolution});
  // A product of this till that gave way to the store's record of its SKU, which the back office made.
  models::conflicts::note(s, {STORE, "product", models::new_uuid(), {{"name", "Rice"}, {"sku", "RICE-5"}},
                              {{"name", "Rice 5 kg"}, {"sku", "RICE-5"}, {"device_uuid", back_office->uuid}},
                              models::conflicts::kMerged});
  s.commit();

  sign_in("owner");
  const auto r = client().get("/sync/conflicts");
  ASSERT_EQ(r.status, 200);
  const Json conflicts = r.last_template().values["conflicts"];
  const Json* lost = note_of(conflicts, models::conflicts::kRemoteWon);
  ASSERT_NE(lost, nullptr);
  // The record goes by its name after the pull, Cola Zero, while the lost name, Cola, appears only
  // in the list of changes.
  EXPECT_EQ((*lost)["record"], "product \u201cCola Zero\u201d");
  EXPECT_EQ((*lost)["summary"],
            "Product \u201cCola Zero\u201d was edited on this till and on till \u201cBack office\u201d (" +
                back_office_id + ") without either seeing the other; the edit from till \u201cBack office\u201d (" +
                back_office_id + ") was the later and replaced this till's.");
  EXPECT_EQ((*lost)["kept"], "till \u201cBack office\u201d (" + back_office_id + ")'s");
  EXPECT_EQ((*lost)["edited_at"], edited_at);
  // Column names lose their underscores, and prices are written in naira with two decimals, so 2.5
  // becomes 2.50. Name is not money and is shown as it stands.
  EXPECT_EQ((*lost)["changes"], (Json::array({{{"column", "name"}, {"this_till", "Cola"}, {"other", "Cola Zero"}},
                                              {{"column", "selling price"}, {"this_till", "\u20a62.50"}, {"other", "\u20a63.00"}}})));
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.resolution);
    const Json* note = nullptr;
    // Two notes have the resolution kMerged, one for the category and one for the product, so both
    // fields must match here.
    for (const Json& c : conflicts)
      if (c["resolution"] == k.resolution && c["table_name"] == k.table) note = &c;
    ASSERT_NE(note, nullptr);
    EXPECT_NE((*note)["summary"].get<std::string>().find(k.sentence), std::string::npos) << (*note)["summary"];
  }
  std::string by_sku;
  for (const Json& c : conflicts)
    if (c["record"] == "product \u201cRice 5 kg\u201d") by_sku = c["summary"];
  EXPECT_EQ(by_sku, "Two records with the same SKU became one: this till's product \u201cRice 5 kg\u201d gave way to "
                    "the store's record of that SKU, made on till \u201cBack office\u201d (" + back_office_id +
                    "), and everything recorded under it moved to that record.");
  // What the owner reads on the page itself.
  for (const char* words : {"Cola Zero", "Back office", "selling price", "Two records with the same name became one"})
    EXPECT_NE(r.body.find(words), std::string::npos) << words;

  // The dashboard names the latest of them in a sentence each.
  const Json summary = client().get("/sync/dashboard").last_template().values["data"]["conflict_summary"];
  // At least seven notes exist by now: the lost edit, the five kinds and the rice merge. The
  // dashboard's list stops at five.
  ASSERT_EQ(summary["recent_list"].size(), 5u);
  EXPECT_FALSE(summary["recent_list"][0]["summary"].get<std::string>().empty());
}

// A product keyed as new on this till and on `other_till`, each with its shelf counted: 4 here, 6 there.
std::shared_ptr<models::Product> oil_opened_on_two_tills(orm::Session& s, const std::string& other_till) {
  auto oil = std::make_shared<models::Product>();
  oil->name = "Groundnut Oil";
  oil->sku = "GO-1";
  oil->cost_price = 3000.5;
  oil->selling_price = 3500.0;
  oil->store_uuid = STORE;
  s.add(oil);
  // The product is written before its stock movements are added, since they belong to its record.
  s.flush();
  models::MovementRef opening;
  opening.reference_type = "product_creation";
  oil->add_stock_movement(s, 4, "initial", opening);
  // Both openings are created on this till. The second is then given the other till's uuid before
  // the caller commits, which makes it look like an opening counted there. Changed after the
  // commit, it would need another one to count.
  oil->add_stock_movement(s, 6, "initial", opening)->device_uuid = other_till;
  return oil;
}

// The till whose record was kept lists a merge it learned of from the cloud in its own words, once: the
// shared key, the till whose record gave way, both openings of a product and their sum. The product's
// two openings make no second row of it.
TEST_F(SyncTill, ConflictsPageTellsOnceAMergeIntoThisTillsRecord) {
  orm::Session s = db();
  const auto kiosk = add_other_till(s, "vm", "kiosk");
  const auto oil = oil_opened_on_two_tills(s, kiosk->uuid);
  // In this test the name means the uuid of the record that was given up, and it hides the
  // function gave_way declared above.
  const std::string gave_way = models::new_uuid();
  // With kKept the sides are the other way round from kMerged: the first snapshot is this till's
  // record, which stands, and the second is the one that gave way. The last argument builds the
  // note's identity from the store, the table and the uuid that gave way, so it is tied to this
  // merge and not drawn at random.
  models::conflicts::note(
      s,
      {STORE, "product", oil->uuid, {{"uuid", oil->uuid}, {"name", "Groundnut Oil"}, {"sku", "GO-1"}},
       {{"uuid", gave_way}, {"name", "G. Oil"}, {"sku", "GO-1"}, {"device_uuid", kiosk->uuid}}, models::conflicts::kKept},
      models::conflicts::merge_uuid(STORE, "product", gave_way));
  s.commit();

  sign_in("owner");
  const Json conflicts = client().get("/sync/conflicts").last_template().values["conflicts"];
  // The two openings alone would make the page report a merge, as the next test shows. The kept
  // note already tells of this product, so there must be one row and not two.
  ASSERT_EQ(conflicts.size(), 1u) << conflicts.dump();
  const std::string kiosk_words = "till \u201cvm\u201d (" + kiosk->uuid.substr(0, 8) + ")";
  EXPECT_EQ(conflicts[0]["record"], "product \u201cGroundnut Oil\u201d");
  EXPECT_EQ(conflicts[0]["summary"],
            "Two records with the same SKU became one: the product made on " + kiosk_words +
                " gave way to this till's product \u201cGroundnut Oil\u201d, the store's record of that SKU, and "
                "everything recorded under it moved to this till's record. Each record came with an opening stock "
                "(4.000 on this till and 6.000 on " + kiosk_words + "), and they were added together: 10.000 in "
                "all. If one shelf was counted on two tills, correct the stock with an adjustment.");
  const Json summary = client().get("/sync/dashboard").last_template().values["data"]["conflict_summary"];
  EXPECT_EQ(summary["total"], 1);
  ASSERT_EQ(summary["recent_list"].size(), 1u);
}

// What both tills of a merge read: a product whose record holds the openings of two tills' records (each
// keyed as new with its shelf counted) is told on the till that kept its record too, with both openings
// and their sum; and the figures of an edit read as the other pages show them.
TEST_F(SyncTill, ConflictsPageTellsOpeningsAddedTogetherAndShowsFiguresAsThePagesDo) {
  orm::Session s = db();
  const auto kiosk = add_other_till(s, "vm", "kiosk");
  const auto oil = oil_opened_on_two_tills(s, kiosk->uuid);
  // Values stored as plain numbers on one side and as decimal text on the other must come out in
  // the same form: 12.0 and "8.000" are shown as 12.000 and 8.000.
  const Json mine = {{"values", {{"cost_price", 3200.0}, {"stock", 12.0}, {"min_stock_level", 5.0}, {"purchase_count", 3.0}}}};
  // Fixed-point figures travel as decimal text.
  const Json theirs = {{"till", kiosk->uuid},
                       {"values", {{"cost_price", 3000.5}, {"stock", "8.000"}, {"min_stock_level", 8.0}, {"purchase_count", 4}}}};
  models::conflicts::note(s, {STORE, "product", oil->uuid, mine, theirs, models::conflicts::kRemoteWon});
  s.commit();

  sign_in("owner");
  const Json conflicts = client().get("/sync/conflicts").last_template().values["conflicts"];
  // No note with this resolution was written here. The page derives the row from the product's two
  // opening movements, which come from different tills.
  const Json* merged = note_of(conflicts, models::conflicts::kMerged);
  ASSERT_NE(merged, nullptr);
  const std::string kiosk_words = "till \u201cvm\u201d (" + kiosk->uuid.substr(0, 8) + ")";
  EXPECT_EQ((*merged)["record"], "product \u201cGroundnut Oil\u201d");
  EXPECT_EQ((*merged)["summary"],
            "Product \u201cGroundnut Oil\u201d was keyed as new on two tills, and the two records became one: the "
            "one made on this till stands, and everything recorded under the other moved to it. Each record came "
            "with an opening stock (4.000 on this till and 6.000 on " + kiosk_words + "), and they were added "
            "together: 10.000 in all. If one shelf was counted on two tills, correct the stock with an adjustment.");
  const Json* lost = note_of(conflicts, models::conflicts::kRemoteWon);
  ASSERT_NE(lost, nullptr);
  // The changes come in order of column name, not in the order they were written above. Money gets
  // a naira sign, a thousands separator and two decimals, quantities get three decimals, and a
  // count stays whole, so 3.0 reads as 3.
  EXPECT_EQ((*lost)["changes"],
            (Json::array({{{"column", "cost price"}, {"this_till", "\u20a63,200.00"}, {"other", "\u20a63,000.50"}},
                          {{"column", "min stock level"}, {"this_till", "5.000"}, {"other", "8.000"}},
                          {{"column", "purchase count"}, {"this_till", "3"}, {"other", "4"}},
                          {{"column", "stock"}, {"this_till", "12.000"}, {"other", "8.000"}}})));

  // The dashboard counts the merge with this till's own notes.
  const Json summary = client().get("/sync/dashboard").last_template().values["data"]["conflict_summary"];
  // One is the derived merge and the other the stored note of the lost edit. The dashboard has to
  // count both kinds, or it would disagree with the conflicts page.
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["recent"], 2);
  ASSERT_EQ(summary["recent_list"].size(), 2u);
}

TEST_F(SyncTill, BackupsPageListsThePosBackupsBesideTheDatabase) {
  sign_in("owner");
  // Asked before the test creates the folder, the page must answer with an empty list and not an
  // error.
  EXPECT_EQ(client().get("/sync/backups").last_template().values["backups"], Json::array());
  const std::string uri = app().settings().get_string("SQLALCHEMY_DATABASE_URI");
  const std::filesystem::path folder = std::filesystem::path(uri.substr(10)).parent_path() / "backups";
  std::filesystem::create_directories(folder);
  // A file is listed only if its name both starts with pos_ and ends in .db. That rules out
  // pos_1.sqlite by its ending, other.db by its beginning and notes.txt by both. The four bytes of
  // "data" are the size expected below.
  for (const char* name : {"pos_20261201.db", "pos_20261225.db", "notes.txt", "pos_1.sqlite", "other.db"})
    std::ofstream(folder / name) << "data";
  const Json backups = client().get("/sync/backups").last_template().values["backups"];
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0]["name"], "pos_20261225.db");
  EXPECT_EQ(backups[0]["size"], 4);
  EXPECT_EQ(backups[0]["path"], (folder / "pos_20261225.db").string());
  EXPECT_EQ(backups[1]["name"], "pos_20261201.db");

  // The page shows when a file was written on the shop's clock, not the computer's.
  const auto written = std::chrono::sys_days{std::chrono::year{2026} / 12 / 25} + std::chrono::hours(10);
  // The file's time is set to 10:00 UTC, converted to the file clock, whose epoch may differ from
  // the system clock's. With the offset of 7200 seconds set below, the page must show 12:00.
  std::filesystem::last_write_time(
      folder / "pos_20261225.db",
      std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(written)));
  app().settings().set("APP_TIMEZONE_OFFSET", 7200);
  EXPECT_NE(client().get("/sync/backups").body.find("25 Dec 2026 12:00"), std::string::npos);
}

// ---- Badge ---------------------------------------------------------------------------------------------

TEST_F(SyncTill, BadgeOnEveryPageOfASignedInUser) {
  sign_in("cashier");
  add_outbox({});
  const auto page = client().get("/sync/status");  // a JSON answer renders nothing
  EXPECT_EQ(page.status, 200);
  const auto till = client().get("/pos/");
  ASSERT_EQ(till.status, 200);
  // The badge is read from the template's context and not from the page's own values, because it
  // is shared by the pages and not supplied by this one.
  const Json badge = till.last_template().context["sync_badge"];
  EXPECT_EQ(badge["state"], "pending");
  EXPECT_FALSE(badge.contains("url"));  // a cashier has no sync page to go to
  EXPECT_NE(till.body.find("1 pending"), std::string::npos);
  // The pending row is still in the outbox, but without a manager there is no badge at all, not
  // one with a zero or stale count.
  without_manager();
  EXPECT_EQ(client().get("/pos/").last_template().context["sync_badge"], nullptr);
}

// Statements that read the outbox, on every connection a request opens. Process-wide, since a pooled
// connection keeps its hook for as long as it lives.
std::atomic<int> outbox_reads{0};
// SQLite calls this as each traced statement starts, with the SQL text in the last argument. The
// match is on the exact text FROM operation_log, so inserts into the table are not counted, and a
// statement counts once however often it names the table.
int count_outbox_reads(unsigned type, void*, void*, void* text) {
  if (type == SQLITE_TRACE_STMT && text && std::strstr(static_cast<const char*>(text), "FROM operation_log"))
    ++outbox_reads;
  return 0;
}

TEST_F(SyncTill, APageReadsTheOutboxOnceForTheBadgeAndTheClockNotice) {
  const auto original = app().extension<orm::Database>(app::DB_EXTENSION);
  const orm::ConnectionFactory factory = original->factory();
  // Replaces the app's database with one that opens the same connections, with the same events and
  // options, but hooks each connection as it is created. A hook set on a single connection would
  // miss reads made through another one.
  app().set_extension(app::DB_EXTENSION, std::make_shared<orm::Database>(
                                             [factory] {
                                               orm::SqliteHandle h = factory();
                                               sqlite3_trace_v2(h.get(), SQLITE_TRACE_STMT,
                                                                &count_outbox_reads, nullptr);
                                               return h;
                                             },
                                             original->events(), original->options()));
  // Two rows, one ordinary and one held for clock skew. The badge counts both as pending, while
  // the notice counts just the held one.
  add_outbox({});
  add_outbox({.table = "sale", .kind = "clock_skew", .error = "ahead of the cloud's time"});
  struct Case {
    const char* user;  // null: signed out
    const char* path;
  };
  const std::vector<Case> cases = {
      {nullptr, "/auth/login"}, {"cashier", "/pos/"}, {"owner", "/sync/conflicts"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.user) sign_in(c.user);
    // Reset after the sign-in, whose own requests may read the outbox too. From here on only the
    // page under test is counted.
    outbox_reads = 0;
    const auto r = client().get(c.path);
    ASSERT_EQ(r.status, 200);
    // The count is one for the signed-out page as well: it has no badge but still needs the read
    // for the clock notice.
    EXPECT_EQ(outbox_reads, 1);
    const Json& values = r.last_template().context;
    EXPECT_EQ(values["clock_notice"]["state"], "waiting") << values["clock_notice"].dump();
    EXPECT_EQ(values["clock_notice"]["held"], 1);
    EXPECT_NE(r.body.find(tmpl::detail::escape_html("1 change made while this till's clock ran ahead waits")),
              std::string::npos);
    if (c.user) {
      EXPECT_EQ(values["sync_badge"]["pending"], 2) << values["sync_badge"].dump();
      EXPECT_NE(r.body.find("2 pending"), std::string::npos);
    } else {
      EXPECT_EQ(values["sync_badge"], nullptr);
    }
    // Ends the session so that the next case starts signed out, whichever user it then signs in.
    client().get("/auth/logout?force=1");
  }
}

// ---- The clock notice ----------------------------------------------------------------------------------

TEST_F(SyncTill, EveryPageSaysWhenTheTillsClockIsOffAndByHowMuch) {
  struct Case {
    const char* name;
    models::ClockStatus clock_status;
    std::optional<double> offset;
    bool held_change;
    const char* state;     // null: no notice
    const char* headline;  // part of it
  };
  // The offset in seconds is rounded to a readable unit and its sign picks the wording. 600.4
  // gives 10 minutes, 86395 is five seconds short of a day and still reads as 1 day, and -361
  // reads as 6 minutes behind. The last case has a correct clock, so its notice comes from the
  // held change alone.
  const std::vector<Case> cases = {
      {"10 minutes ahead", models::ClockStatus::blocked, 600.4, false, "ahead",
       "clock is 10 minutes ahead of the cloud's clock"},
      {"a day ahead", models::ClockStatus::blocked, 86395.0, false, "ahead", "clock is 1 day ahead"},
      {"6 minutes behind", models::ClockStatus::blocked, -361.0, false, "behind",
       "clock is 6 minutes behind the cloud's clock"},
      {"in step", models::ClockStatus::verified, 3.0, false, nullptr, nullptr},
      {"not checked", models::ClockStatus::unavailable, std::nullopt, false, nullptr, nullptr},
      {"put right, a change waits", models::ClockStatus::verified, 1.0, true, "waiting",
       "1 change made while this till's clock ran ahead waits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager().current.clock_status = c.clock_status;
    manager().current.clock_offset_seconds = c.offset;
    if (c.held_change)
      add_outbox({.table = "sale", .kind = "clock_skew", .error = "ahead of the cloud's time"});
    // The sign-in page comes first while nobody is signed in, and the cashier signs in only for
    // the second path. The logout at the end of each pass restores that state for the next case.
    for (const char* path : {"/auth/login", "/pos/"}) {  // signed out too: a cashier sees it at sign-in
      SCOPED_TRACE(path);
      if (std::string(path) == "/pos/") sign_in("cashier");
      const auto r = client().get(path);
      ASSERT_EQ(r.status, 200);
      const Json notice = r.last_template().context["clock_notice"];
      if (!c.state) {
        EXPECT_EQ(notice, nullptr);
        // Looks for the notice's element as well as its value, so an empty box left on the page
        // would fail too.
        EXPECT_EQ(r.body.find("data-testid=\"clock-notice\""), std::string::npos);
      } else {
        EXPECT_EQ(notice["state"], c.state);
        EXPECT_NE(notice["headline"].get<std::string>().find(c.headline), std::string::npos) << notice.dump();
        // On the page as the layout shows it (escaped as any text).
        EXPECT_NE(r.body.find(tmpl::detail::escape_html(notice["headline"].get<std::string>())),
                  std::string::npos);
        // The advice depends on the cause. A wrong clock asks for the date, time and time zone to
        // be put right, while changes held back by an earlier skew need nothing from the user.
        EXPECT_NE(r.body.find(c.held_change ? "sent by themselves" : "date, time and time zone"),
                  std::string::npos);
      }
      client().get("/auth/logout?force=1");
    }
    orm::Session s = db();
    // Empties the outbox between cases, since a held change left behind would raise a waiting
    // notice in a case that expects none.
    s.execute("DELETE FROM operation_log");
    s.commit();
  }
}

TEST_F(SyncTill, GuardedCallsGiveTheirOwnResultOrTheFallbackOnce) {
  sign_in("owner");
  int calls = 0;
  // The test route runs whatever operation is set here, and the counter shows how often it was
  // really called.
  guarded_operation = [&calls] {
    ++calls;
    return Json(nullptr);
  };
  EXPECT_EQ(client().get("/_test/guarded").json(), nullptr);  // a null result is a result
  kov::testing::LogCapture log("app");
  guarded_operation = [&calls]() -> Json {
    ++calls;
    throw std::runtime_error("no such table: sync_log");
  };
  EXPECT_EQ(client().get("/_test/guarded").json(), (Json{{"fallback", true}}));
  // An OperationalError counts as a lost connection: the guard reconnects and tries once more,
  // then gives the fallback. An ordinary exception gives the fallback at once. The calls add up to
  // 1 + 1 + 2 = 4.
  guarded_operation = [&calls]() -> Json {
    ++calls;
    throw orm::OperationalError("disk I/O error", 10);
  };
  EXPECT_EQ(client().get("/_test/guarded").json(), (Json{{"fallback", true}}));
  EXPECT_EQ(calls, 4);  // the lost connection is tried twice, never a third time
  std::vector<std::string> errors;
  for (const auto& line : log.lines())
    if (line.level == spdlog::level::err) errors.push_back(line.text);
  // The plain failure logs one line. The lost connection logs two, one for the first attempt and
  // one for the retry, in that order.
  EXPECT_EQ(errors, (std::vector<std::string>{"Error during probe operation: no such table: sync_log",
                                              "Database disconnection during probe operation: disk I/O error",
                                              "Failed to reconnect during probe operation: disk I/O error"}));
}

}  // namespace
}  // namespace kov::sync_route_testing

namespace kov::sync_route_testing {
namespace {

TEST_F(SyncTill, DashboardListsThePulledRowsNotAppliedYet) {
  {
    orm::Session s = db();
    // The same record fails twice and must end up as one row with two tries, not as two rows.
    sync::engine::remember_pull_failure(s, STORE, "stock_movement", "m-1", "FOREIGN KEY constraint failed");
    sync::engine::remember_pull_failure(s, STORE, "stock_movement", "m-1", "FOREIGN KEY constraint failed");
    // The final false keeps this from counting as a try. The row waits for this till's own change
    // to go first, so it shows as waiting with zero tries.
    sync::engine::remember_pull_failure(s, STORE, "product", "p-1", sync::engine::kWaitingForOwnChange,
                                        false);
    sync::engine::remember_pull_failure(s, OTHER_STORE, "product", "p-2", "not this store's");
    s.commit();
  }
  sign_in("owner");
  const auto r = client().get("/sync/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = r.last_template().values["pull_failures"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["table"], "stock_movement");
  EXPECT_EQ(rows[0]["record"], "m-1");
  // The page gives a sentence chosen by table in place of the stored database error, and the check
  // on the body below makes sure the raw text appears nowhere else on the page.
  EXPECT_EQ(rows[0]["error"], services::sync_admin::pull_failure_words("stock_movement"));
  EXPECT_EQ(r.body.find("FOREIGN KEY constraint failed"), std::string::npos) << "the database's words stay in the log";
  EXPECT_EQ(rows[0]["tries"], 2);
  EXPECT_EQ(rows[0]["waiting"], false);
  EXPECT_TRUE(rows[0]["since"].is_string());
  EXPECT_EQ(rows[1]["record"], "p-1");
  EXPECT_EQ(rows[1]["waiting"], true);
  EXPECT_EQ(rows[1]["tries"], 0);
  EXPECT_NE(r.body.find("m-1"), std::string::npos);
}

// The changes the cloud has not taken are listed with the record they are (its name, a NUL in it
// shown), the reason and their state; untried and other stores' rows are not.
TEST_F(SyncTill, DashboardListsTheChangesTheCloudHasNotTaken) {
  auto product = std::make_shared<models::Product>();
  // The length is given explicitly because a string built from the bare literal would stop at the
  // NUL. Nine is four letters, the NUL and four more letters.
  product->name = std::string("Cola\0Zero", 9);
  product->store_uuid = STORE;
  product->sku = "COLA";
  product->cost_price = 1;
  product->selling_price = 2;
  {
    orm::Session s = db();
    s.add(product);
    s.commit();
  }
  const auto charged = [&](const std::string& table, const std::string& record, const std::string& reason,
                           models::OutboxErrorKind kind, int times) {
    auto op = kov::testing::sync_rows::outbox({.table = table}, STORE, 90);
    op->record_uuid = record;
    // The failures are charged through the push engine's own function before the row is saved, so
    // status, retry count and next retry time are what it would set. One failure leaves the row
    // PENDING with a retry time, and MAX_RETRY_ATTEMPTS of them turn it into a DEAD_LETTER.
    for (int i = 0; i < times; ++i) sync::engine::record_failure(*op, reason, kind);
    orm::Session s = db();
    s.add(op);
    s.commit();
    return op->uuid;
  };
  const std::string reason = sync::engine::nul_text_reason({"name"});
  charged("product", product->uuid, reason, models::OutboxErrorKind::invalid_text, 1);
  charged("sale", "sale-1", "missing parent", models::OutboxErrorKind::foreign_key,
          sync::engine::MAX_RETRY_ATTEMPTS);
  add_outbox({.table = "customer"});  // not tried yet
  add_outbox({.table = "product", .store = OTHER_STORE, .error = "elsewhere", .retries = 1});
  sign_in("owner");
  const auto r = client().get("/sync/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = r.last_template().values["data"]["refused_changes"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // Keyed by table so that the checks do not depend on the order of the rows.
  std::map<std::string, Json> by_table;
  for (const Json& row : rows) by_table[row["table_name"].get<std::string>()] = row;
  const Json& held = by_table["product"];
  EXPECT_EQ(held["record_uuid"], product->uuid);
  // The three bytes are the UTF-8 form of U+2400, the visible symbol for NUL. The owner can see
  // where the character sits, and no real NUL reaches the page, as the last check confirms.
  EXPECT_EQ(held["record_name"], "Cola\xE2\x90\x80Zero");
  EXPECT_EQ(held["reason"], reason);
  EXPECT_EQ(held["error_kind"], "invalid_text");
  EXPECT_EQ(held["status"], "PENDING");
  EXPECT_EQ(held["retry_count"], 1);
  EXPECT_TRUE(held["next_retry_at"].is_string());
  EXPECT_EQ(by_table["sale"]["status"], "DEAD_LETTER");
  // No sale with this uuid was created, so there is no name to look up and the field is null. The
  // row is still listed.
  EXPECT_TRUE(by_table["sale"]["record_name"].is_null());
  // What the owner reads on the page.
  EXPECT_NE(r.body.find("Changes the cloud has not taken"), std::string::npos);
  EXPECT_NE(r.body.find("Cola\xE2\x90\x80Zero"), std::string::npos);
  EXPECT_NE(r.body.find("Text cannot contain a NUL character, and this record&#39;s name holds one"),
            std::string::npos);
  EXPECT_NE(r.body.find(product->uuid), std::string::npos);
  EXPECT_EQ(r.body.find('\0'), std::string::npos);
}

// What the cloud answered stays behind the page: each refused change is told in the till's words, by
// the kind of its refusal, with what the owner can do.
TEST_F(SyncTill, DashboardTellsRefusalsInTheTillsWordsNeverTheCloudsAnswer) {
  // The device_registry case uses this till's own uuid, since its advice to deactivate and enrol
  // again is about this till and not another one of the store.
  const std::string own_device = app().settings().get_string("DEVICE_UUID");
  const std::string injected =
      R"(Server error 503: {"code":"503","details":null,"hint":null,"message":"Injected fault"})";
  const std::string clash =
      R"(23505: duplicate key value violates unique constraint "uq_device_registry_stable_identifier")";
  struct Case {
    const char* name;
    std::string table, record;
    models::OutboxErrorKind kind;
    std::string error;
    bool given_up;
    const char* says;  // a part of the sentence shown
  };
  const std::vector<Case> cases = {
      {"a cloud fault", "product", "p-9", models::OutboxErrorKind::transport, injected, false,
       "sent again by itself"},
      {"given up", "customer", "c-9", models::OutboxErrorKind::transport, injected, true,
       "Retry failed changes"},
      {"this till's device record", "device_registry", own_device, models::OutboxErrorKind::conflict, clash,
       false, "Deactivate this till and enrol it again"},
      {"an e-mail held by another account", "user", "u-9", models::OutboxErrorKind::name_taken,
       sync::engine::natural_keys::kEmailTakenMessage, false, "Give one of the two accounts another e-mail"},
  };
  for (const Case& c : cases) {
    auto op = kov::testing::sync_rows::outbox({.table = c.table}, STORE, 90);
    op->record_uuid = c.record;
    // A name already taken is put on hold with a time and is not charged as a failed attempt. The
    // other kinds go through record_failure, as a real push refusal would.
    if (c.kind == models::OutboxErrorKind::name_taken) {
      sync::engine::natural_keys::hold(*op, c.error, c.kind, orm::utc_now());
    } else {
      sync::engine::record_failure(*op, c.error, c.kind);
      // Sets the final state directly, which spares the test from charging failures up to the
      // retry limit.
      if (c.given_up) op->status = "DEAD_LETTER";
    }
    orm::Session s = db();
    s.add(op);
    s.commit();
  }
  sign_in("owner");
  const auto r = client().get("/sync/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = r.last_template().values["data"]["refused_changes"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are matched by record uuid, which differs in each case, so their order on the page does
    // not matter.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& j) { return j["record_uuid"] == c.record; });
    ASSERT_NE(row, rows.end()) << rows.dump();
    EXPECT_NE((*row)["reason"].get<std::string>().find(c.says), std::string::npos) << (*row)["reason"];
  }
  // Fragments of both cloud answers, searched for in the whole page and not just in the refused
  // changes, because other sections also list outbox rows.
  for (const char* raw : {"Injected fault", "Server error", "23505", "uq_device_registry"})
    EXPECT_EQ(r.body.find(raw), std::string::npos) << raw;
  EXPECT_NE(r.body.find("waiting for another e-mail on one of the two accounts"), std::string::npos);
}

}  // namespace
}  // namespace kov::sync_route_testing
