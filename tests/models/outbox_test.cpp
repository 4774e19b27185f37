// The change outbox hooks: one pending row per changed synchronised record and kind of change, in the
// change's own transaction; soft deletes; silence for sync writes; a hook failure fails the commit.
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "model_test_support.h"
#include "models/field_marks.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;

using OutboxRow = std::tuple<std::string, std::string, std::string>;  // table, operation, status

// Fixture for the change outbox: a test changes records through the shared session, commits, and
// then reads operation_log to see what the hooks queued. outbox() and count_rows() open a session
// of their own, so they see committed rows and nothing still pending. only_row() reads through the
// shared session instead, so a test can edit the row it gets and commit that edit.
class Outbox : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    clear_outbox();
  }

  // Changes still pending in the shared session are committed by this call as well and could queue
  // rows into the log just emptied, so a test commits its starting records first.
  void clear_outbox() {
    session().execute("DELETE FROM operation_log");
    session().commit();
  }

  // Outbox rows of one record (or all of them), oldest first, as stored.
  std::vector<OutboxRow> outbox(const std::string& record_uuid = {}) {
    std::vector<OutboxRow> out;
    auto fresh = open_session();
    // The table name breaks ties between equal timestamps. Two rows of one record share the table,
    // so their order rests on the timestamp alone.
    for (const auto& row : fresh->execute(
             "SELECT table_name, operation, status FROM operation_log WHERE :r = '' OR record_uuid = :r "
             "ORDER BY \"timestamp\", table_name",
             {{"r", record_uuid}}))
      out.emplace_back(row[0].as_text(), row[1].as_text(), row[2].as_text());
    return out;
  }
  // Does not stop the test on a wrong count: with no row it returns null, with several the first
  // one.
  std::shared_ptr<models::OperationLog> only_row(const std::string& record_uuid) {
    auto rows =
        session().query<models::OperationLog>().filter_by("record_uuid", orm::Value(record_uuid)).all();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? nullptr : rows.front();
  }
  std::int64_t count_rows(const std::string& table) {
    auto fresh = open_session();
    return fresh->execute("SELECT COUNT(*) FROM " + orm::quote_identifier(table)).at(0).at(0).as_integer();
  }

  // Leaves the customer pending; its uuid is filled in by the next flush or commit. The phone also
  // goes into the name, so "0809" gives "Customer 0809", the old value the field mark test
  // expects.
  std::shared_ptr<models::Customer> add_customer(const std::string& phone) {
    auto c = std::make_shared<models::Customer>();
    c->name = "Customer " + phone;
    c->phone = phone;
    session().add(c);
    return c;
  }
  std::shared_ptr<models::User> add_user() {
    auto u = std::make_shared<models::User>();
    u->username = "cashier";
    u->password_hash = "h";
    session().add(u);
    return u;
  }
};

// ---- One row per changed record and transaction ----------------------------------------------------

TEST_F(Outbox, CheckoutQueuesEveryRecordInItsOwnTransaction) {
  // The committed pass has to run first: the rolled back pass expects exactly one sale in the
  // table, the one the first pass left.
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    clear_outbox();
    const std::string tag = commit ? "c" : "r";
    auto user = add_user();
    user->username = "cashier-" + tag;
    std::vector<std::shared_ptr<models::Product>> products;
    std::vector<std::shared_ptr<models::Customer>> customers;
    for (int i = 0; i < 3; ++i) {
      products.push_back(add_product(tag + "-SKU-" + std::to_string(i)));
      customers.push_back(add_customer(tag + "-080" + std::to_string(i)));
    }
    // Writes user, products and customers ahead of the sale, so that the customers' later change
    // counts as an UPDATE and not as part of their INSERT.
    session().commit();
    clear_outbox();

    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = user->uuid;
    // Set by hand because the sale items below copy it before any flush could fill it in.
    sale->uuid = models::new_uuid();
    sale->total = 45;
    session().add(sale);
    for (int i = 0; i < 3; ++i) {
      auto item = std::make_shared<models::SaleItem>();
      item->sale_uuid = sale->uuid;
      item->product_uuid = products[i]->uuid;
      item->quantity = 1;
      item->unit_price = 15;
      item->line_total = 15;
      session().add(item);
      auto movement = std::make_shared<models::StockMovement>();
      movement->product_uuid = products[i]->uuid;
      movement->quantity = -1;
      movement->movement_type = "sale";
      movement->previous_stock = 5;
      movement->current_stock = 4;
      session().add(movement);
      // Accounts for the three customer UPDATE rows. The products' own stock is not assigned, so
      // no product row is expected.
      customers[i]->total_spent = 15.0;
    }
    if (commit) {
      session().commit();
    } else {
      // The flush makes the hooks write their rows inside the open transaction. Without it the
      // rollback would have no rows to take back and the empty outbox would prove nothing.
      session().flush();
      session().rollback();
    }

    const auto rows = outbox();
    if (!commit) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(count_rows("sale"), 1) << "only the committed run's sale";
      continue;
    }
    // Counts rows per table and operation: 3 + 1 + 3 + 3 = 10. Comparing the whole map also fails
    // on a kind that is not listed.
    std::map<std::pair<std::string, std::string>, int> kinds;
    for (const auto& [table, op, status] : rows) {
      EXPECT_EQ(status, "PENDING");
      ++kinds[{table, op}];
    }
    EXPECT_EQ(kinds, (std::map<std::pair<std::string, std::string>, int>{{{"customer", "UPDATE"}, 3},
                                                                         {{"sale", "INSERT"}, 1},
                                                                         {{"sale_item", "INSERT"}, 3},
                                                                         {{"stock_movement", "INSERT"}, 3}}));
    auto row = only_row(sale->uuid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->store_uuid, kStore);
    EXPECT_EQ(row->device_uuid, kDevice);
    EXPECT_EQ(row->branch_uuid, kBranch);
  }
}

// A second change reuses the waiting row: its timestamp moves on and last_error is emptied, while
// retry_count and error_kind stay. A DEAD_LETTER row is left alone, and the next change gets a new
// PENDING row beside it.
TEST_F(Outbox, PendingRowIsRenewedAndADeadLetterIsNot) {
  auto c = add_customer("0801");
  session().commit();
  clear_outbox();

  c->name = "First";
  session().commit();
  const auto first = only_row(c->uuid);
  ASSERT_TRUE(first);
  // Copied by value, since the later query may return this same object with its new time.
  const auto first_time = *first->timestamp;
  first->retry_count = 3;
  first->error_kind = "transport";
  first->last_error = "timed out";
  session().commit();

  c->name = "Second";
  session().commit();
  auto renewed = only_row(c->uuid);
  ASSERT_TRUE(renewed);
  session().refresh(*renewed);
  EXPECT_EQ(renewed->operation, "UPDATE");
  EXPECT_GT(*renewed->timestamp, first_time);
  EXPECT_EQ(renewed->retry_count, 3);
  EXPECT_EQ(renewed->error_kind, "transport");
  EXPECT_FALSE(renewed->last_error);

  renewed->status = "DEAD_LETTER";
  session().commit();
  c->name = "Third";
  session().commit();
  EXPECT_EQ(outbox(c->uuid), (std::vector<OutboxRow>{{"customer", "UPDATE", "DEAD_LETTER"},
                                                     {"customer", "UPDATE", "PENDING"}}));
}

// A change marks the fields it touched, when, and what each held before; a later change of the
// waiting record adds its own fields and keeps what each was first changed from. A new record marks
// nothing (it is sent whole), nor do the copies of figures summed from other rows.
TEST_F(Outbox, AChangeMarksTheFieldsItTouchedAndWhatTheyHeld) {
  auto c = add_customer("0809");
  c->credit_limit = 1000;
  session().commit();
  EXPECT_FALSE(only_row(c->uuid)->changed_fields) << "a new record is sent whole";
  clear_outbox();

  c->credit_limit = 2000;
  session().commit();
  nlohmann::json marks = models::field_marks::from_text(only_row(c->uuid)->changed_fields);
  ASSERT_TRUE(marks.is_object());
  EXPECT_EQ(marks.size(), 1u) << marks.dump();
  ASSERT_TRUE(marks.contains("credit_limit")) << marks.dump();
  EXPECT_TRUE(marks["credit_limit"]["at"].is_string());
  EXPECT_EQ(marks["credit_limit"]["from"], nlohmann::json(1000.0)) << marks.dump();

  const std::string first_at = marks["credit_limit"]["at"];
  // The limit goes 1000, 2000, 2500 over the commits; the mark has to keep 1000, not the 2000 it
  // held just before this change.
  c->credit_limit = 2500;
  c->name = "Renamed";
  session().commit();
  auto row = only_row(c->uuid);
  session().refresh(*row);
  marks = models::field_marks::from_text(row->changed_fields);
  EXPECT_EQ(marks["credit_limit"]["from"], nlohmann::json(1000.0)) << "still what it was first changed from";
  // Compared as text. Equal is allowed, since two commits can fall on the same tick.
  EXPECT_GE(marks["credit_limit"]["at"].get<std::string>(), first_at);
  EXPECT_EQ(marks["name"]["from"], "Customer 0809");
  for (const char* never : {"last_updated", "vector_clock", "last_synced", "current_credit_balance"})
    EXPECT_FALSE(marks.contains(never)) << never;
}

// The first flush queues the INSERT and the second an UPDATE. The email, written by the commit,
// renews that UPDATE row, so three writes leave two rows.
TEST_F(Outbox, TwoFlushesOfOneTransactionGiveAnInsertAndAnUpdate) {
  auto c = add_customer("0802");
  session().flush();
  c->name = "Renamed";
  session().flush();
  c->email = "a@b.c";
  session().commit();
  EXPECT_EQ(outbox(c->uuid),
            (std::vector<OutboxRow>{{"customer", "INSERT", "PENDING"}, {"customer", "UPDATE", "PENDING"}}));
}

// The session lets go of the outbox rows the hook writes once they are written, so that a job writing
// many records holds no row per record; a later change in the same session finds its row again by
// query and renews it. A row the caller holds stays held, and the caller's later change of it is
// written.
TEST_F(Outbox, TheHookLetsGoOfItsRowsButNotOfOneTheCallerHolds) {
  auto c = add_customer("0810");
  session().commit();
  // Fetches the uuid with plain SQL so that the look-up does not itself load the row object into
  // the session; held() then gives the object the session has for that key, or null.
  const auto held_row = [&](const std::string& record_uuid) {
    const auto rows = session().execute("SELECT uuid FROM operation_log WHERE record_uuid = :r", {{"r", record_uuid}});
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? nullptr : session().held(models::OperationLog::orm_table(), rows[0][0]);
  };
  EXPECT_FALSE(held_row(c->uuid)) << "the new row, once written";
  clear_outbox();

  c->name = "First";
  session().flush();
  EXPECT_FALSE(held_row(c->uuid)) << "the renewed row, once written";
  c->credit_limit = 500;
  // A second renewal within one transaction: the marks of both flushes must end up on the one row.
  session().flush();
  EXPECT_FALSE(held_row(c->uuid));
  session().commit();
  auto row = only_row(c->uuid);
  ASSERT_TRUE(row);
  const nlohmann::json marks = models::field_marks::from_text(row->changed_fields);
  EXPECT_TRUE(marks.contains("name") && marks.contains("credit_limit")) << marks.dump();

  // The caller holds the row now: the hook renews that very object and leaves it held.
  c->email = "c@d.e";
  session().commit();
  // Compares pointers, not values: the session must still have the caller's own object.
  EXPECT_EQ(held_row(c->uuid), row);
  EXPECT_TRUE(models::field_marks::from_text(row->changed_fields).contains("email"));
  row->retry_count = 2;
  session().commit();
  EXPECT_EQ(stored("operation_log", "retry_count", row->uuid), orm::Value(2));
  EXPECT_EQ(outbox(c->uuid), (std::vector<OutboxRow>{{"customer", "UPDATE", "PENDING"}}));
}

// A released row rolled back with its change: the next change of the record writes a row of its own.
TEST_F(Outbox, AReleasedRowRolledBackIsWrittenAgainByTheNextChange) {
  auto c = add_customer("0811");
  session().commit();
  clear_outbox();
  c->name = "Undone";
  session().flush();
  session().rollback();
  EXPECT_TRUE(outbox(c->uuid).empty());
  {
    // Rolls back to the savepoint while the outer transaction stays open, so the hook's row has to
    // vanish without a full rollback.
    auto sp = session().begin_nested();
    c->name = "Undone in a savepoint";
    session().flush();
    sp.rollback();
  }
  EXPECT_TRUE(outbox(c->uuid).empty());
  c->name = "Kept";
  // A hook that took the undone rows for still present would try to renew a row that is gone, and
  // this commit would queue nothing.
  session().commit();
  EXPECT_EQ(outbox(c->uuid), (std::vector<OutboxRow>{{"customer", "UPDATE", "PENDING"}}));
}

TEST_F(Outbox, AssigningTheSameValueThroughTheSessionStillQueuesAnUpdate) {
  auto c = add_customer("0803");
  session().commit();
  clear_outbox();
  // set() counts as a change even when the value is equal; the hook follows the change and does
  // not compare values.
  session().set(*c, "name", orm::Value(*c->name));
  session().commit();
  EXPECT_EQ(outbox(c->uuid), (std::vector<OutboxRow>{{"customer", "UPDATE", "PENDING"}}));
}

TEST_F(Outbox, NewRecordsAreCompleted) {
  auto c = std::make_shared<models::Customer>();
  c->name = "Ada";
  c->phone = "0804";
  // A value for the hook to clear: a record made on this device starts as not yet pushed, so NULL
  // is expected in the table.
  c->last_synced = models::utcnow();
  session().add(c);
  session().commit();
  EXPECT_EQ(c->uuid.size(), 36u);
  EXPECT_TRUE(c->created_at);
  EXPECT_EQ(c->store_uuid, kStore);
  EXPECT_EQ(c->device_uuid, kDevice);
  EXPECT_TRUE(stored("customer", "last_synced", c->uuid).is_null());
  EXPECT_EQ(outbox(c->uuid), (std::vector<OutboxRow>{{"customer", "INSERT", "PENDING"}}));
}

// ---- Deletes ---------------------------------------------------------------------------------------

TEST_F(Outbox, DeletingALiveRecordSoftDeletesIt) {
  auto p = add_product("DEL-1");
  session().commit();
  p->last_synced = models::utcnow();  // pushed once
  session().commit();
  clear_outbox();
  // The tracker is static and can carry entries from elsewhere; clearing it ties the later hit to
  // this delete.
  models::DeviceDeletionTracker::clear();

  // For a live record the hook turns the removal into an update of the row, which stays in the
  // table as a tombstone. Emptying last_synced makes it count as not pushed again.
  session().remove(p);
  session().commit();
  EXPECT_EQ(stored("product", "deleted", p->uuid), orm::Value(true));
  EXPECT_FALSE(stored("product", "deleted_at", p->uuid).is_null());
  EXPECT_TRUE(stored("product", "last_synced", p->uuid).is_null());
  EXPECT_TRUE(models::DeviceDeletionTracker::was_deleted_by_device(p->uuid));
  EXPECT_EQ(outbox(p->uuid), (std::vector<OutboxRow>{{"product", "DELETE", "PENDING"}}));

  // A tombstone deleted again leaves the table, with nothing more to push.
  clear_outbox();
  session().remove(p);
  session().commit();
  EXPECT_EQ(count_rows("product"), 0);
  EXPECT_TRUE(outbox(p->uuid).empty());
}

// The operation follows the change of the flag, without any remove(): false to true gives DELETE,
// true to false gives UPDATE. The log is emptied in between so that the first row is not part of
// the second result.
TEST_F(Outbox, SettingTheDeletedFlagQueuesADeleteAndClearingItAnUpdate) {
  auto p = add_product("DEL-2");
  session().commit();
  clear_outbox();
  p->deleted = true;
  session().commit();
  EXPECT_EQ(outbox(p->uuid), (std::vector<OutboxRow>{{"product", "DELETE", "PENDING"}}));
  clear_outbox();
  p->deleted = false;
  session().commit();
  EXPECT_EQ(outbox(p->uuid), (std::vector<OutboxRow>{{"product", "UPDATE", "PENDING"}}));
}

TEST_F(Outbox, RecordsOutsideTheSynchronisedTypesQueueNothing) {
  auto event = std::make_shared<models::Log>();
  event->message = "till opened";
  session().add(event);
  // Of a synchronised type, but already deleted when first written, so it is stored without an
  // outbox row.
  auto born_deleted = add_product("DEL-3");
  born_deleted->deleted = true;
  session().commit();
  EXPECT_EQ(count_rows("product"), 1) << "a record born deleted is stored";
  // A type outside the synchronised ones has no soft delete; its row is gone after the commit.
  session().remove(event);
  session().commit();
  EXPECT_EQ(count_rows("log"), 0);
  EXPECT_TRUE(outbox().empty());
}

// ---- Silence ---------------------------------------------------------------------------------------

TEST_F(Outbox, SilentSessionsQueueNothingAndDeleteForReal) {
  // One way to silence the hooks; each closure must be enough by itself.
  struct Case {
    const char* name;
    std::function<void()> silence;
  };
  const Case cases[] = {
      {"sync operation", [this] { session().info()[models::kIsSyncOperation] = true; }},
      {"testing mode", [this] { settings().set("TESTING", "true"); }},
      {"no store", [this] { settings().set("STORE_UUID", ""); }},
      {"no device", [this] { settings().set("DEVICE_UUID", std::nullopt); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Committed while the hooks still queue, so the removal below meets an ordinary live record
    // that would otherwise be soft deleted.
    auto p = add_product("SIL-" + std::to_string(++n));
    session().commit();
    clear_outbox();

    c.silence();
    auto store = std::make_shared<models::Store>();
    store->name = "Pulled";
    store->uuid = models::new_uuid();
    // Kept as given in silence, whereas NewRecordsAreCompleted shows it emptied for a local
    // record.
    store->last_synced = models::utcnow();
    session().add(store);
    session().remove(p);
    session().commit();
    EXPECT_TRUE(outbox().empty());
    EXPECT_TRUE(stored("product", "uuid", p->uuid).is_null()) << "removed from its table";
    EXPECT_FALSE(stored("store", "last_synced", store->uuid).is_null()) << "stored as written";

    // Undoes all four ways, whichever this case used. Otherwise the next case could pass because
    // of the previous one's silence.
    session().info().erase(models::kIsSyncOperation);
    settings().set("TESTING", std::nullopt);
    settings().set("STORE_UUID", kStore);
    settings().set("DEVICE_UUID", kDevice);
  }
}

// ---- Failures --------------------------------------------------------------------------------------

TEST_F(Outbox, AFailingOutboxWriteFailsTheCommit) {
  struct Case {
    const char* name;
    const char* sql;
    const char* log_line;  // an error line the hooks write, or "" when the flush itself fails
  };
  const Case cases[] = {
      {"look-up fails", "ALTER TABLE operation_log RENAME TO operation_log_away",
       "Failed to create operation log: "},
      {"insert refused",
       "CREATE TRIGGER no_outbox BEFORE INSERT ON operation_log BEGIN SELECT RAISE(ABORT, 'outbox full'); "
       "END",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = open_session();  // holds no outbox rows of earlier tests
    models::create_all(*writer);   // the outbox table back after the rename
    writer->commit();
    writer->execute(c.sql);
    // Committed on its own, so the rollback of the product's transaction does not undo the break.
    writer->commit();
    LogCapture log("app");

    // Built by hand because it has to go through the writer and not the shared session. Both cases
    // can use the same SKU, as the first one's product is not stored.
    auto p = std::make_shared<models::Product>();
    p->name = "Rice";
    p->sku = "FAIL-1";
    p->cost_price = 1;
    p->selling_price = 2;
    writer->add(p);
    EXPECT_ANY_THROW(writer->commit());
    EXPECT_EQ(count_rows("product"), 0) << "the business change is not committed without its outbox row";
    if (*c.log_line) {
      bool found = false, guard_line = false;
      for (const auto& line : log.lines()) {
        // rfind(text, 0) == 0 tests for a prefix. The failed look-up must leave two lines, one for
        // the operation log and one from the handler around it.
        found = found || line.text.rfind(c.log_line, 0) == 0;
        guard_line = guard_line || line.text.rfind("Error in enhanced_before_flush_handler: ", 0) == 0;
      }
      EXPECT_TRUE(found);
      EXPECT_TRUE(guard_line);
    }
  }
}

TEST_F(Outbox, AFailedFlushLeavesNoKeysBehind) {
  auto c = add_customer("0805");
  auto p = add_product("BROKEN");
  p->name.reset();  // refused by the database, after the hook queued both records
  EXPECT_ANY_THROW(session().flush());
  ASSERT_FALSE(c->uuid.empty());
  p->name = "Rice";
  // Must give one INSERT row per record. Keys remembered from the failed flush could make the hook
  // take both for already queued and skip them.
  session().add(c);  // the same records, with the uuids the failed flush gave them, written again
  session().add(p);
  session().commit();
  EXPECT_EQ(outbox(c->uuid), (std::vector<OutboxRow>{{"customer", "INSERT", "PENDING"}}));
  EXPECT_EQ(outbox(p->uuid), (std::vector<OutboxRow>{{"product", "INSERT", "PENDING"}}));
}

}  // namespace
}  // namespace kov::testing
