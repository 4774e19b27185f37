// The outbound queue: which records get a pending row, the budget over all tables, the collapse of a
// record's pending rows to the newest, the store's pending count, and a user taking the cloud's uuid.
#include "sync/engine/queue.h"

#include <gtest/gtest.h>

#include "models/field_marks.h"
#include "models/model_test_support.h"
#include "services/transaction.h"
#include "sync/engine/remap.h"

namespace kov::sync::testing {
namespace {

using nlohmann::json;

using kov::testing::kBranch;
using kov::testing::kDevice;
using kov::testing::kStore;

// Each test starts from the tenant rows, marked as synced, and an empty outbox, so the rows it
// counts come from what it adds itself. Tests either make real categories and let enqueue_unsynced
// find them, or write outbox rows directly with add_row to set up a queue of an exact shape for
// dedupe_pending and the counts.
class Queue : public kov::testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    // The outbox as a database made before the outbox existed would have it: empty.
    session().execute("DELETE FROM operation_log");
    // With last_synced equal to last_updated, the store and branch rows no longer look unsynced.
    // Without this, enqueue_unsynced would queue them too and the exact totals below would be off.
    session().execute("UPDATE store SET last_synced = last_updated");
    session().execute("UPDATE branch SET last_synced = last_updated");
    session().commit();
  }
  // Passing nullptr as the store leaves store_uuid empty. The record is committed before its uuid
  // is returned, so later SQL in the test can find it.
  std::string add_category(const std::string& name, const char* store = kStore) {
    auto c = std::make_shared<models::Category>();
    c->name = name;
    c->store_uuid = store ? std::optional<std::string>(store) : std::nullopt;
    session().add(c);
    session().commit();
    return c->uuid;
  }
  // The condition is pasted into the SQL as text, so a caller has to quote its own string values.
  // COUNT yields one row even when nothing matches, which is why at(0) can be read without a
  // check.
  std::int64_t count(const std::string& where) {
    return session().execute("SELECT COUNT(*) FROM operation_log WHERE " + where).at(0)[0].as_integer();
  }
  // The records themselves stay and only their outbox rows go. Tests call it after adding records,
  // so that enqueue_unsynced meets unsynced records that have nothing pending.
  void forget_outbox() {
    session().execute("DELETE FROM operation_log");
    session().commit();
  }
  // Writes an outbox row directly, with no category behind it, so the record uuid can be any text.
  // Without marks, changed_fields is NULL, which stands for the whole record.
  void add_row(const std::string& record, const std::string& status, const std::string& when,
               const std::string& store = kStore, const std::string& op = "UPDATE",
               const std::optional<std::string>& marks = std::nullopt) {
    session().execute(
        "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, store_uuid, "
        "retry_count, changed_fields) VALUES (:u, 'category', :r, :op, :t, :s, :store, 0, :m)",
        {{"u", models::new_uuid()},
         {"r", record},
         {"op", op},
         {"t", when},
         {"s", status},
         {"store", store},
         {"m", marks ? orm::Value(*marks) : orm::Value()}});
    session().commit();
  }
};

// Five categories are added and two are expected in the queue: the one never synced and the one
// changed since its sync. The synced one, the one of another store and the one with no store stay
// out.
TEST_F(Queue, QueuesUnsynchronisedRecordsOfTheStoreOnce) {
  const std::string never = add_category("Never synced");
  const std::string synced = add_category("Synced");
  const std::string changed = add_category("Changed since");
  auto other = std::make_shared<models::Store>();
  other->uuid = "99999999-9999-4999-8999-999999999999";
  other->name = "Elsewhere";
  session().add(other);
  session().commit();
  add_category("Other store", "99999999-9999-4999-8999-999999999999");
  add_category("No store", nullptr);
  forget_outbox();
  session().execute("UPDATE category SET last_synced = last_updated WHERE uuid = :u", {{"u", synced}});
  // Set by SQL, so the row has no store whatever happened to the field when the record was added.
  session().execute("UPDATE category SET store_uuid = NULL WHERE name = 'No store'");
  // Run again because the store added above is unsynced, and store rows are queued whichever store
  // is asked for. Left as it was, it would make the total 3 instead of 2.
  session().execute("UPDATE store SET last_synced = last_updated");
  // A last_synced far before last_updated makes the record count as changed since its sync. It is
  // also marked deleted, which shows that a deleted record is still queued.
  session().execute(
      "UPDATE category SET last_synced = '2000-01-01 00:00:00.000000+00:00', deleted = 1 WHERE uuid = :u",
      {{"u", changed}});
  session().commit();

  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice), 2);
  EXPECT_EQ(count("record_uuid = '" + never + "' AND operation = 'INSERT' AND status = 'PENDING'"), 1);
  EXPECT_EQ(count("record_uuid = '" + changed + "'"), 1);
  EXPECT_EQ(count("branch_uuid = '" + std::string(kBranch) + "'"), 2);  // the setting, when none is given
  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice), 0) << "already queued";
}

// The record's one outbox row is dead, so it is queued again. The new PENDING row is added beside
// the dead letter, which keeps its status, hence one row of each at the end.
TEST_F(Queue, ADeadLetterAloneDoesNotCountAsQueued) {
  const std::string rec = add_category("Tea");
  forget_outbox();
  add_row(rec, "DEAD_LETTER", "2024-05-01 10:00:00.000000+00:00");
  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice), 1);
  EXPECT_EQ(count("status = 'PENDING'"), 1);
  EXPECT_EQ(count("status = 'DEAD_LETTER'"), 1);
}

// The store asked for owns nothing here, yet the unsynced store row is still queued. The branch
// row was marked as synced in SetUp and adds nothing to the total.
TEST_F(Queue, StoreRowsAreQueuedWhateverTheirStore) {
  session().execute("UPDATE store SET last_synced = NULL");
  session().commit();
  EXPECT_EQ(engine::enqueue_unsynced(session(), "another-store", kDevice), 1);
  EXPECT_EQ(count("table_name = 'store'"), 1);
}

// The last argument is the budget. Zero means queue nothing, not queue without limit, and a budget
// of 3 over five waiting records stops at exactly 3.
TEST_F(Queue, TheBudgetCoversAllTablesTogether) {
  for (int i = 0; i < 5; ++i) add_category("C" + std::to_string(i));
  forget_outbox();
  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice, std::nullopt, 0), 0);
  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice, std::nullopt, 3), 3);
  EXPECT_EQ(engine::pending_count(session(), kStore), 3);
}

// More candidates than one statement can bind besides its own values: looked up in slices.
TEST_F(Queue, ABudgetBeyondOneStatementsBoundValuesIsQueuedWhole) {
  // The records are added in one session and committed once, rather than through add_category,
  // which would commit 1200 times.
  for (int i = 0; i < 1200; ++i) {
    auto c = std::make_shared<models::Category>();
    c->name = "C" + std::to_string(i);
    c->store_uuid = kStore;
    session().add(c);
  }
  session().commit();
  forget_outbox();
  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice, std::nullopt, 1200), 1200);
  // The second run checks the lookup of records already queued across all the slices: a slice left
  // out of it would queue its records twice and give a total above 0.
  EXPECT_EQ(engine::enqueue_unsynced(session(), kStore, kDevice, std::nullopt, 1200), 0) << "already queued";
}

// Four rows share one record uuid, but only the two PENDING rows of this store form a group. The
// 10:05 UPDATE stays and the 10:00 INSERT goes; the dead letter and the other store's row are not
// part of the merge.
TEST_F(Queue, DedupeKeepsTheNewestRowOfEachRecordInTheStore) {
  const std::string rec = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  add_row(rec, "PENDING", "2024-05-01 10:00:00.000000+00:00", kStore, "INSERT");
  add_row(rec, "PENDING", "2024-05-01 10:05:00.000000+00:00", kStore, "UPDATE");
  add_row(rec, "DEAD_LETTER", "2024-05-01 09:00:00.000000+00:00");
  add_row(rec, "PENDING", "2024-05-01 09:00:00.000000+00:00", "other-store");

  // The result is the number of rows deleted, not the number left. The second call at the end
  // returns 0, as a merged queue has nothing more to collapse.
  EXPECT_EQ(engine::dedupe_pending(session(), kStore), 1);
  EXPECT_EQ(
      count("status = 'PENDING' AND store_uuid = '" + std::string(kStore) + "' AND operation = 'UPDATE'"), 1);
  EXPECT_EQ(count("operation = 'INSERT'"), 0);
  EXPECT_EQ(count("status = 'DEAD_LETTER'"), 1);
  EXPECT_EQ(count("store_uuid = 'other-store'"), 1);
  EXPECT_EQ(engine::dedupe_pending(session(), kStore), 0);
}

// The row kept for a record stands for every change it replaced: the fields they marked, or the whole
// record while its INSERT waits (the cloud has not had the fields the later change left alone).
TEST_F(Queue, DedupeKeepsTheMarksOfEveryChangeOrTheWholeRecordWhileItsInsertWaits) {
  // The two marks name different fields, so the merged result must hold both keys. Keeping just
  // the newest row's marks would lose the name change.
  const std::string name = R"({"name": {"at": "2024-05-01 10:00:00.000000+00:00"}})";
  const std::string colour = R"({"colour": {"at": "2024-05-01 10:05:00.000000+00:00"}})";
  struct Case {
    const char* label;
    const char* older_operation;
    std::optional<std::string> older_marks;
    json kept_marks;  // null: sent whole
  };
  // In the first case the kept row ends with both name and colour. In the second the kept UPDATE
  // must lose its own colour mark, since sending colour alone would leave out the rest of a record
  // the cloud has not had yet.
  const Case cases[] = {
      {"two updates", "UPDATE", name, [&] {
         json both = json::parse(name);
         both.update(json::parse(colour));
         return both;
       }()},
      {"an insert then an update", "INSERT", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forget_outbox();
    // A fresh uuid for each case, so the SELECT below finds just the rows of this case.
    const std::string rec = models::new_uuid();
    add_row(rec, "PENDING", "2024-05-01 10:00:00.000000+00:00", kStore, c.older_operation, c.older_marks);
    add_row(rec, "PENDING", "2024-05-01 10:05:00.000000+00:00", kStore, "UPDATE", colour);
    EXPECT_EQ(engine::dedupe_pending(session(), kStore), 1);
    const orm::Rows left =
        session().execute("SELECT changed_fields FROM operation_log WHERE record_uuid = :r", {{"r", rec}});
    // Stops the test here if the number of rows is wrong, because the next check reads left[0].
    ASSERT_EQ(left.size(), 1u);
    // A NULL column is passed on as nullopt and comes back as json null, which is what the
    // expected value of a record sent whole compares equal to.
    EXPECT_EQ(models::field_marks::from_text(left[0][0].is_null() ? std::nullopt
                                                                   : std::optional(left[0][0].as_text())),
              c.kept_marks);
  }
}

TEST_F(Queue, DedupeDeletesInChunks) {
  const std::string rec = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  // The recursion adds 1 while i is below 1201, so i runs from 0 to 1201 and makes 1202 rows for
  // one record. Each second gives its own timestamp, from 10:00:00 up to 10:20:01, so there is a
  // single newest row; 1201 are deleted and one is left.
  session().execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
      "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, "
      "store_uuid, retry_count) SELECT printf('op-%04d', i), 'category', :r, 'UPDATE', "
      "printf('2024-05-01 10:%02d:%02d.000000+00:00', i / 60 % 60, i % 60), 'PENDING', :s, 0 FROM n",
      {{"r", rec}, {"s", kStore}});
  session().commit();
  EXPECT_EQ(engine::dedupe_pending(session(), kStore), 1201);
  EXPECT_EQ(engine::pending_count(session(), kStore), 1);
}

// An empty store uuid counts the pending rows of every store, so r1 and r2 give 2. The dead letter
// is left out of both counts.
TEST_F(Queue, PendingCountLeavesDeadLettersOut) {
  add_row("r1", "PENDING", "2024-05-01 10:00:00.000000+00:00");
  add_row("r2", "PENDING", "2024-05-01 10:00:00.000000+00:00", "other-store");
  add_row("r3", "DEAD_LETTER", "2024-05-01 10:00:00.000000+00:00");
  EXPECT_EQ(engine::pending_count(session(), kStore), 1);
  EXPECT_EQ(engine::pending_count(session(), ""), 2);
}

// Two rows refer to the user: the sale through user_uuid and the store through owner_id. The remap
// returns 2 for them, moves both to the new uuid and queues both.
TEST_F(Queue, AUserTakingTheCloudsUuidKeepsItsRecordsAndQueuesThem) {
  auto user = std::make_shared<models::User>();
  user->username = "owner";
  user->password_hash = "pbkdf2:sha256:1$salt$0000";
  session().add(user);
  session().commit();
  auto sale = std::make_shared<models::Sale>();
  sale->user_uuid = user->uuid;
  sale->total = 5.0;
  session().add(sale);
  session().execute("UPDATE store SET owner_id = :u", {{"u", user->uuid}});
  session().commit();
  forget_outbox();
  // With the outbox emptied and the sale marked as synced, the pending rows checked at the end can
  // come only from the turn below.
  session().execute("UPDATE sale SET last_synced = last_updated");
  session().commit();

  const std::string cloud_uuid = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
  // The references and the user's own uuid change in one commit. After the remap and before the
  // UPDATE, the sale and the store name a uuid that no user has yet, a state that must not be
  // committed by itself.
  services::WriteTurn turn(session());
  EXPECT_EQ(engine::remap_user_references(session(), user->uuid, cloud_uuid), 2);
  session().execute("UPDATE \"user\" SET uuid = :n WHERE uuid = :o", {{"n", cloud_uuid}, {"o", user->uuid}});
  turn.commit();

  EXPECT_EQ(stored("sale", "user_uuid", sale->uuid).as_text(), cloud_uuid);
  EXPECT_EQ(stored("store", "owner_id", kStore).as_text(), cloud_uuid);
  EXPECT_EQ(count("table_name = 'sale' AND record_uuid = '" + sale->uuid + "' AND status = 'PENDING'"), 1)
      << "the changed sale is pushed again, after its user";
  EXPECT_EQ(count("table_name = 'store' AND status = 'PENDING'"), 1);
}

// Which rows of a store's outbox a merge leaves, and with which marks, for the shapes a queue takes.
TEST_F(Queue, DedupeLeavesTheNewestRowOfEachTableAndRecordWithTheMarksOfAllItsChanges) {
  // One outbox row to insert. The defaults describe a waiting row of this store without marks, so
  // an INSERT can be written with three values.
  struct Row {
    const char* table;
    const char* op;
    const char* at;  // minutes past ten
    const char* status = "PENDING";
    const char* store = kStore;
    std::optional<std::string> marks = std::nullopt;
  };
  struct Left {
    const char* table;
    const char* at;
    json marks;  // null: sent whole
  };
  // Each mark names a different field, so the keys of the merged result show which rows
  // contributed to it.
  const std::string a = R"({"name":{"at":"a"}})", b = R"({"colour":{"at":"b"}})",
                    c = R"({"size":{"at":"c"}})";
  // Builds the expected union of marks. On a shared key the later text would win, but the fields
  // used here do not overlap.
  const auto marks = [](std::initializer_list<std::string> texts) {
    json all = json::object();
    for (const auto& t : texts) all.update(json::parse(t));
    return all;
  };
  struct Case {
    const char* label;
    std::vector<Row> rows;
    std::int64_t removed;
    std::vector<Left> left;  // the store's waiting rows after, newest first
  };
  // The merging cases list their rows out of time order, so the newest must be found by timestamp
  // and not by insertion. In the second case the rows go in as 01, 03, 02, and 03 has to remain
  // with all three fields. In the third the INSERT is neither first nor newest, yet it still makes
  // the kept row whole.
  const std::vector<Case> cases = {
      {"a lone change keeps its marks",
       {{"category", "UPDATE", "01", "PENDING", kStore, a}},
       0,
       {{"category", "01", marks({a})}}},
      {"three updates merge into the newest",
       {{"category", "UPDATE", "01", "PENDING", kStore, a},
        {"category", "UPDATE", "03", "PENDING", kStore, c},
        {"category", "UPDATE", "02", "PENDING", kStore, b}},
       2,
       {{"category", "03", marks({a, b, c})}}},
      {"an insert under two updates: sent whole",
       {{"category", "UPDATE", "03", "PENDING", kStore, c},
        {"category", "INSERT", "01"},
        {"category", "UPDATE", "02", "PENDING", kStore, b}},
       2,
       {{"category", "03", nullptr}}},
      {"the same record in two tables is two records",
       {{"category", "UPDATE", "01", "PENDING", kStore, a},
        {"product", "UPDATE", "02", "PENDING", kStore, b}},
       0,
       {{"product", "02", marks({b})}, {"category", "01", marks({a})}}},
      {"dead letters and other stores' rows are left alone",
       {{"category", "UPDATE", "02", "PENDING", kStore, b},
        {"category", "UPDATE", "01", "DEAD_LETTER", kStore, a},
        {"category", "UPDATE", "03", "PENDING", "other-store", c}},
       0,
       {{"category", "02", marks({b})}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    forget_outbox();
    // Every row is for the record rec-1, so two rows belong to different records only through
    // their table name.
    for (const Row& r : k.rows)
      session().execute(
          "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, "
          "store_uuid, "
          "retry_count, changed_fields) VALUES (:u, :t, 'rec-1', :op, :at, :s, :store, 0, :m)",
          {{"u", models::new_uuid()},
           {"t", r.table},
           {"op", r.op},
           {"at", std::string("2024-05-01 10:") + r.at + ":00.000000+00:00"},
           {"s", r.status},
           {"store", r.store},
           {"m", r.marks ? orm::Value(*r.marks) : orm::Value()}});
    session().commit();
    // Counts the rows a merge must not touch, dead letters and other stores' rows, to compare with
    // the same count after it.
    const std::int64_t others =
        count("NOT (status = 'PENDING' AND store_uuid = '" + std::string(kStore) + "')");
    EXPECT_EQ(engine::dedupe_pending(session(), kStore), k.removed);
    const orm::Rows left = session().execute(
        "SELECT table_name, timestamp, changed_fields FROM operation_log WHERE status = 'PENDING' AND "
        "store_uuid "
        "= :s ORDER BY timestamp DESC",
        {{"s", kStore}});
    // The loop below indexes k.left by the position in left, so a difference in size must end the
    // test first.
    ASSERT_EQ(left.size(), k.left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i][0].as_text(), k.left[i].table);
      // The minutes are the two characters at offset 14: the date and the space take 11 and "10:"
      // takes 3.
      EXPECT_EQ(left[i][1].as_text().substr(14, 2), k.left[i].at);
      EXPECT_EQ(models::field_marks::from_text(left[i][2].is_null() ? std::nullopt
                                                                    : std::optional(left[i][2].as_text())),
                k.left[i].marks);
    }
    EXPECT_EQ(count("NOT (status = 'PENDING' AND store_uuid = '" + std::string(kStore) + "')"), others);
  }
}

// A long queue merged in slices: each record's rows are read together, whichever slice it falls in,
// and the records with one row are left as they are.
TEST_F(Queue, DedupeOfManyRecordsOverSeveralTablesLeavesOneRowEach) {
  // Makes 3000 records with one INSERT each, 1000 in each of three tables by i % 3. The statement
  // after it adds an UPDATE for every record whose number does not divide by 4. The number is read
  // from the fifth character on, so rec-00007 gives 7 and gets a second row, while rec-00008 keeps
  // one.
  session().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, store_uuid, "
      "retry_count, changed_fields) SELECT printf('op-%05d', i), CASE i % 3 WHEN 0 THEN 'category' WHEN 1 "
      "THEN "
      "'product' ELSE 'customer' END, printf('rec-%05d', i), 'INSERT', '2024-05-01 10:00:00.000000+00:00', "
      "'PENDING', :s, 0, NULL FROM n",
      {{"s", kStore}});
  // A later change of every record but each fourth, marked.
  session().execute(
      "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, store_uuid, "
      "retry_count, changed_fields) SELECT 'later-' || uuid, table_name, record_uuid, 'UPDATE', "
      "'2024-05-01 10:05:00.000000+00:00', status, store_uuid, 0, '{\"name\":{\"at\":\"x\"}}' FROM "
      "operation_log "
      "WHERE CAST(substr(record_uuid, 5) AS INTEGER) % 4 <> 0");
  session().commit();
  // 3000 less the 750 multiples of 4 gives 2250 second rows, 5250 rows in all. Each pair loses its
  // INSERT, so 2250 are removed and 3000 remain.
  EXPECT_EQ(engine::dedupe_pending(session(), kStore), 2250);
  EXPECT_EQ(count("1=1"), 3000);
  EXPECT_EQ(count("operation = 'INSERT'"), 750) << "the records changed once keep their row";
  // The updates were inserted with a mark on name, so a NULL here shows that the merge cleared it.
  EXPECT_EQ(count("operation = 'UPDATE' AND changed_fields IS NULL"), 2250)
      << "each sent whole, its insert waiting";
  // Counts the table and record pairs that still have more than one row.
  EXPECT_EQ(session()
                .execute("SELECT COUNT(*) FROM (SELECT 1 FROM operation_log GROUP BY table_name, record_uuid "
                         "HAVING COUNT(*) > 1)")
                .at(0)[0]
                .as_integer(),
            0);
  EXPECT_EQ(engine::dedupe_pending(session(), kStore), 0);
}

// What is due: the store's waiting rows but those still waiting out a pause.
TEST_F(Queue, DueCountLeavesOutTheRowsStillInTheirPause) {
  // Taken once and used for the rows and the calls alike, so the row due exactly now is compared
  // with the same instant.
  const orm::Timestamp now = models::utcnow();
  struct Row {
    const char* status;
    const char* store;
    // Without a value next_retry_at is stored as NULL, which means the row is not in a pause.
    std::optional<orm::Timestamp> retry_at;
  };
  const Row rows[] = {
      {"PENDING", kStore, std::nullopt},
      {"PENDING", kStore, now - std::chrono::minutes(1)},
      {"PENDING", kStore, now},
      {"PENDING", kStore, now + std::chrono::minutes(5)},
      {"PENDING", "other-store", std::nullopt},
      {"PENDING", "other-store", now + std::chrono::minutes(5)},
      {"DEAD_LETTER", kStore, std::nullopt},
  };
  for (const Row& r : rows) {
    session().execute(
        "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, store_uuid, "
        "retry_count, next_retry_at) VALUES (:u, 'category', :u, 'UPDATE', :t, :s, :store, 0, :at)",
        {{"u", models::new_uuid()},
         {"t", orm::format_timestamp(now)},
         {"s", r.status},
         {"store", r.store},
         {"at", r.retry_at ? orm::Value(orm::format_timestamp(*r.retry_at)) : orm::Value()}});
  }
  session().commit();
  // Three of this store's rows are due: the one without a retry time, the one a minute past and
  // the one due exactly now, so the limit is inclusive. The row five minutes ahead and the dead
  // letter are left out.
  EXPECT_EQ(engine::due_count(session(), kStore, now), 3);
  // The other store adds its row without a retry time, 3 + 1 = 4; its row five minutes ahead is
  // still paused.
  EXPECT_EQ(engine::due_count(session(), "", now), 4) << "every store's";
  // Ten minutes on, the pause of five minutes has ended and that row counts too, while the dead
  // letter still does not.
  EXPECT_EQ(engine::due_count(session(), kStore, now + std::chrono::minutes(10)), 4);
}

}  // namespace
}  // namespace kov::sync::testing
