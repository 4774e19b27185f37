// The write turn: it holds the write lock, reads again what the caller holds, and leaves nothing
// written unless it was committed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "models/tenancy.h"
#include "services/operation_test.h"
#include "services/transaction.h"

namespace kov::services {
namespace {

// What an operation throws when it fails halfway.
struct OperationFailed : std::exception {};

class WriteTurnTest : public testing::OperationTest {
 protected:
  // True when another connection can become the writer at once.
  bool lock_is_free() {
    auto other = open_session();
    other->connection().exec("PRAGMA busy_timeout = 0");
    try {
      other->connection().exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      return false;
    }
    other->connection().exec("ROLLBACK");
    return true;
  }
  std::int64_t products() {
    return session().execute("SELECT COUNT(*) FROM product").at(0).at(0).as_integer();
  }
};

// However the turn ends before a commit (an early return, a refusal, a thrown failure), what it wrote
// is gone and the lock is free; a committed turn keeps its work.
TEST_F(WriteTurnTest, EndsInACommitOrLeavesNothing) {
  struct Case {
    const char* name;
    bool commit;
    bool throws;
    std::int64_t stored;
  };
  const Case cases[] = {
      {"left without a commit", false, false, 0},
      {"left by a failure", false, true, 0},
      {"committed", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session().execute("DELETE FROM product");
    session().commit();
    try {
      WriteTurn turn(session());
      EXPECT_FALSE(lock_is_free()) << "the turn holds the write lock from its start";
      add_product("R1");
      session().flush();
      if (c.throws) throw OperationFailed();
      if (c.commit) turn.commit();
    } catch (const OperationFailed&) {
    }
    EXPECT_FALSE(session().in_transaction());
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(products(), c.stored);
  }
}

// A data-model step that keeps what it writes (a settings row made on first use) commits on its own
// only outside a turn: inside one, the caller's turn decides, and a caller that gives up takes the
// step's row back with the rest.
TEST_F(WriteTurnTest, AKeptWriteInsideATurnEndsWithThatTurn) {
  struct Case {
    const char* name;
    bool in_turn;
    std::int64_t stored;
  };
  const Case cases[] = {
      {"on its own", false, 1},
      {"inside a turn left without a commit", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session().execute("DELETE FROM product");
    session().commit();
    {
      std::optional<WriteTurn> turn;
      if (c.in_turn) turn.emplace(session());
      database::write_kept(session(), [&] { add_product("R1"); });
      EXPECT_EQ(session().in_transaction(), c.in_turn);
    }
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(products(), c.stored);
  }
}

// A record read before the lock may hold what another till has since replaced: the turn reads it again,
// both the records handed to it and those the session looks up afterwards.
TEST_F(WriteTurnTest, ReadsAgainWhatWasReadBeforeTheLock) {
  auto held = add_product("R1");
  auto other_product = add_product("R2");
  held->stock = 5;
  other_product->stock = 5;
  session().commit();
  const std::string other_uuid = other_product->uuid;
  ASSERT_EQ(held->stock, 5);
  {
    auto other = open_session();
    other->execute("UPDATE product SET stock = 2");
    other->commit();
  }
  WriteTurn turn(session(), {held.get()});
  EXPECT_EQ(held->stock, 2) << "the held record shows the stored stock";
  EXPECT_EQ(session().get<models::Product>(orm::Value(other_uuid))->stock, 2);
}

// A transaction that has written already is the writer: the turn goes on in it, keeps its unsaved
// values, and a rollback takes the earlier writes with it.
TEST_F(WriteTurnTest, GoesOnInATransactionThatHasWritten) {
  auto product = add_product("R1");
  session().flush();
  product->stock = 7;  // unsaved
  {
    WriteTurn turn(session(), {product.get()});
    EXPECT_EQ(product->stock, 7);
    EXPECT_TRUE(turn.open());
  }
  EXPECT_EQ(products(), 0) << "the unfinished turn rolled the whole transaction back";
}

// A helper may commit the caller's transaction itself: the turn then leaves alone the next transaction
// the session begins, and a commit of the ended turn is refused.
TEST_F(WriteTurnTest, LeavesALaterTransactionAlone) {
  {
    WriteTurn turn(session());
    add_product("R1");
    session().commit();
    EXPECT_FALSE(turn.open());
    add_product("R2");
    session().flush();  // a new transaction, not the turn's
    EXPECT_THROW(turn.commit(), std::logic_error);
  }
  EXPECT_TRUE(session().in_transaction());
  session().commit();
  EXPECT_EQ(products(), 2);
}

// A write that fails answers through the turn: rolled back, and refused as failed in the operation's
// own sentence; guard() does the same around a writing part that throws and passes a result through.
TEST_F(WriteTurnTest, AFailedWriteIsRolledBackAndRefused) {
  {
    WriteTurn turn(session());
    add_product("R1");
    session().flush();
    const Refusal refused = turn.fail(std::runtime_error("disk I/O error"), "Error saving: ", "Not saved.");
    EXPECT_EQ(refused.kind, RefusalKind::failed);
    EXPECT_EQ(refused.message, "Not saved.");
    EXPECT_FALSE(turn.open());
  }
  EXPECT_EQ(products(), 0);
  EXPECT_TRUE(lock_is_free());

  for (const bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "throws" : "returns");
    WriteTurn turn(session());
    const Outcome<int> out = turn.guard("Error saving: ", "Not saved.", [&] {
      add_product("R2");
      session().flush();
      if (throws) throw std::runtime_error("constraint failed");
      turn.commit();
      return 7;
    });
    ASSERT_EQ(out.ok(), !throws);
    if (throws) {
      EXPECT_EQ(out.refusal().message, "Not saved.");
    } else {
      EXPECT_EQ(out.value(), 7);
    }
  }
  EXPECT_EQ(products(), 1) << "only the part that returned is kept";
}

// The settings row a finder makes inside a turn is the turn's: it goes with the turn's rollback and
// stays with its commit, and the turn is not ended under the caller.
TEST_F(WriteTurnTest, ASettingsRowMadeInATurnGoesWithTheTurn) {
  const auto settings_rows = [&] {
    return session().execute("SELECT COUNT(*) FROM settings").at(0).at(0).as_integer();
  };
  session().execute("DELETE FROM settings");
  session().commit();
  {
    WriteTurn turn(session());
    ASSERT_TRUE(models::Settings::get_settings(session()));
    EXPECT_TRUE(turn.open());
  }
  EXPECT_EQ(settings_rows(), 0);
  {
    WriteTurn turn(session());
    ASSERT_TRUE(models::Settings::get_settings(session()));
    turn.commit();
  }
  EXPECT_EQ(settings_rows(), 1);
}

// end_reads lets go of the request's snapshot: what another connection committed since is seen.
TEST_F(WriteTurnTest, EndReadsSeesWhatOthersCommitted) {
  auto product = add_product("R1");
  product->stock = 5;
  session().commit();
  EXPECT_EQ(products(), 1);  // the snapshot starts here
  {
    auto other = open_session();
    other->execute("UPDATE product SET stock = 3");
    other->commit();
  }
  end_reads(session());
  EXPECT_FALSE(session().in_transaction());
  EXPECT_EQ(product->stock, 3) << "a held record is read again";
}


// A long job writing in turns lets a turn that waits for the lock go first: between two of its turns it
// waits until the waiting turn has the lock, and not at all when nobody waits.
TEST_F(WriteTurnTest, ALongJobLetsAWaitingTurnInBetweenTwoOfItsOwn) {
  const auto start = std::chrono::steady_clock::now();
  database::let_waiting_writers_in(std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "nobody waited";

  auto job = open_session();
  auto waiting = open_session();
  std::optional<WriteTurn> held(std::in_place, *job);
  std::atomic<bool> got_in{false};
  std::atomic<bool> may_leave{false};
  std::thread writer([&] {
    WriteTurn turn(*waiting);
    got_in = true;
    // Holds the lock until the test has looked, so that "the waiting turn has it" can be seen.
    while (!may_leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    turn.rollback();
  });
  // The writer must be waiting for the lock the job holds before the job lets go of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (database::waiting_writers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(database::waiting_writers(), 1);
  EXPECT_FALSE(got_in);
  held->commit();
  held.reset();
  database::let_waiting_writers_in(std::chrono::seconds(20));
  // The job has let go, so whoever holds the lock now is the turn that waited.
  EXPECT_FALSE(lock_is_free()) << "the job's next turn would have gone before the waiting one";
  may_leave = true;
  writer.join();
  EXPECT_TRUE(got_in);
}

}  // namespace
}  // namespace kov::services
