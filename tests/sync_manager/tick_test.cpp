// The sync tick over scripted steps: the skipped form while a till write runs, the push rounds and
// their four exits, the gate checked before each round and before the pull, and both result forms.
#include <gtest/gtest.h>

#include <deque>

#include "sync/pos_lock.h"
#include "sync_manager/support.h"

namespace kov::sync::engine::testing {
namespace {

class Tick : public ManagerTest {
 protected:
  // Scripted steps: `pending` is what each count answers in turn (the last repeats), each push round
  // answers has_more from `more` (the last repeats) and pushes `per_round`; `gate(n)` says whether a
  // till write is in progress at the n-th look (from 1).
  TickSteps steps() {
    TickSteps s;
    s.pos_is_writing = [this] { return gate(++gate_looks); };
    s.pending_count = [this](orm::Session&, const std::string& store) {
      EXPECT_EQ(store, kStoreA);
      ++counts;
      const std::int64_t n = pending.front();
      if (pending.size() > 1) pending.pop_front();
      return n;
    };
    s.enqueue_unsynced = [this](orm::Session&, const std::string&, const std::string& device,
                                const std::optional<std::string>& branch) {
      EXPECT_EQ(device, kDeviceA);
      EXPECT_EQ(branch, kBranchA);
      ++enqueues;
      return std::int64_t{4};
    };
    s.dedupe_pending = [this](orm::Session&, const std::string&) {
      ++dedupes;
      return std::int64_t{1};
    };
    s.push_all = [this](orm::Session&, PushContext&, const std::string&, std::int64_t limit) {
      EXPECT_EQ(limit, 1000);
      ++rounds;
      const bool has_more = more.front();
      if (more.size() > 1) more.pop_front();
      PushAllResult r;
      r.pushed = per_round;
      r.settled = per_round;
      r.has_more = has_more;
      r.failure = round_failure;
      r.answered = round_answered;
      r.held = held_per_round;
      return r;
    };
    s.pull_all = [this](cloud_client::SupabaseClient&, orm::Session&, const std::string&, bool force_full) {
      pulls.push_back(force_full);
      return PullResult{9, 0, 0};
    };
    return s;
  }
  TickResult run(bool force_full = false) {
    PushContext push{*client, {}, {}};
    return sync_tick(till.session(), push, kStoreA, kDeviceA, kBranchA, kTickPushLimit, force_full, steps());
  }

  std::function<bool(int)> gate = [](int) { return false; };
  std::deque<std::int64_t> pending{0};
  std::deque<bool> more{false};
  std::int64_t per_round = 250;
  std::optional<std::string> round_failure;
  bool round_answered = false;  // a request of the round got an answer
  std::int64_t held_per_round = 0;
  int gate_looks = 0, counts = 0, enqueues = 0, dedupes = 0, rounds = 0;
  std::vector<bool> pulls;
};

TEST_F(Tick, ATillWriteInProgressAtTheStartSkipsAllWork) {
  gate = [](int) { return true; };
  pending = {6};
  const auto r = run(true);
  EXPECT_EQ(
      r.dump(),
      R"({"pushed":0,"pulled":0,"conflicts":0,"backlog_drained":false,"remaining":6,"skipped":"pos_active"})");
  EXPECT_EQ(enqueues + dedupes + rounds, 0);
  EXPECT_TRUE(pulls.empty());
}

TEST_F(Tick, RealGateRaisedByATillWriteSkipsTheTick) {
  PosWriteScope checkout;
  PushContext push{*client, {}, {}};
  const auto r = sync_tick(till.session(), push, kStoreA, kDeviceA, kBranchA);
  EXPECT_EQ(r["skipped"], "pos_active");
}

TEST_F(Tick, NothingPendingPullsAtOnceAndReportsTheFullForm) {
  pending = {2, 0, 0};  // before queueing, first pass, last
  const auto r = run(true);
  EXPECT_EQ(r.dump(),
            R"({"pushed":0,"pulled":9,"conflicts":0,"backlog_drained":true,"remaining":0,"pending_before":2,)"
            R"("enqueued":4,"deduped":1,"rounds":0,"force_full":true})");
  EXPECT_EQ(pulls, std::vector<bool>{true}) << "force_full reaches the pull";
}

TEST_F(Tick, PushRoundsEndOnTheirExits) {
  struct Case {
    const char* label;
    std::deque<std::int64_t> pending;
    std::deque<bool> more;
    std::function<bool(int)> gate;  // by look: 1 = start, then one per pass that pushes, then the pull
    int rounds;
    bool drained;
    bool pulled;
    std::int64_t per_round = 1;
    std::int64_t held = 0;
  } cases[] = {
      {"the last round reports nothing more",
       {5, 5},
       {true, true, false},
       [](int) { return false; },
       3,
       true,
       true},
      {"every round has more: the cap", {5, 5}, {true}, [](int) { return false; }, 20, false, false},
      {"the 20th round reports nothing more",
       {5, 5},
       {true, true, true, true, true, true, true, true, true, true,
        true, true, true, true, true, true, true, true, true, false},
       [](int) { return false; },
       20,
       true,
       true},
      {"a till write after the second round",
       {5, 5},
       {true},
       [](int look) { return look >= 4; },
       2,
       false,
       false},
      {"drained, but a till write holds the pull off",
       {5, 0},
       {true},
       [](int look) { return look >= 2; },
       0,
       true,
       false},
      {"rows left pending drain through has_more only",
       {5, 5, 5, 0},
       {true},
       [](int) { return false; },
       2,
       true,
       true},
      // Another round would send the same rows into the same answer.
      {"a round that settled nothing", {5, 5}, {true}, [](int) { return false; }, 1, false, false, 0},
      // Those rows wait for parents that wait out a back-off: the other tills' changes still come.
      {"a round that only held rows back for their parents",
       {5, 5},
       {true},
       [](int) { return false; },
       1,
       false,
       true,
       0,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pending = c.pending;
    more = c.more;
    gate = c.gate;
    gate_looks = rounds = 0;
    pulls.clear();
    per_round = c.per_round;
    held_per_round = c.held;
    const auto r = run();
    EXPECT_EQ(r["rounds"], c.rounds);
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(r["backlog_drained"], c.drained);
    EXPECT_EQ(pulls.size(), c.pulled ? 1u : 0u);
    EXPECT_EQ(r["pulled"], c.pulled ? 9 : 0);
    EXPECT_FALSE(r.contains("skipped"));
  }
}

TEST_F(Tick, PushedSumsTheRoundsAndRemainingIsCountedAfterThePull) {
  pending = {1, 8, 8, 3};  // before, pass 1, pass 2, after the pull
  more = {true, false};
  per_round = 250;
  const auto r = run();
  EXPECT_EQ(r["pushed"], 500);
  EXPECT_EQ(r["pending_before"], 1);
  EXPECT_EQ(r["remaining"], 3);
}

// Rows waiting out the back-off of a refusal do not hold the pull off: "drained" means nothing is due.
TEST_F(Tick, RowsThatAreNotYetDueDoNotHoldThePullOff) {
  TickSteps s = steps();
  pending = {3};
  std::deque<std::int64_t> due = {2, 0};
  s.due_count = [&](orm::Session&, const std::string&) {
    const std::int64_t n = due.front();
    if (due.size() > 1) due.pop_front();
    return n;
  };
  more = {true};
  per_round = 2;
  PushContext push{*client, {}, {}};
  const auto r = sync_tick(till.session(), push, kStoreA, kDeviceA, kBranchA, kTickPushLimit, false, s);
  EXPECT_EQ(r["rounds"], 1);
  EXPECT_EQ(r["backlog_drained"], true);
  EXPECT_EQ(pulls.size(), 1u);
  EXPECT_EQ(r["remaining"], 3) << "the waiting rows are still reported as queued";
}

// A round in which the cloud failed every request and nothing moved ends the tick without a pull, as
// a failure of the cycle; the outbox stays as it was.
TEST_F(Tick, ARoundOfCloudFailuresEndsTheTickWithoutAPull) {
  pending = {5};
  more = {true};
  per_round = 0;
  round_failure = "Server error 503: down";
  try {
    run();
    FAIL();
  } catch (const CloudFailingError& e) {
    EXPECT_NE(std::string(e.what()).find("Server error 503: down"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rounds, 1);
  EXPECT_TRUE(pulls.empty());
}

// A round the cloud answered in part (a batch answered, the read of its records' copies failed with a
// 5xx) that settled nothing: the failure is those requests', not the cloud's, so the other tills'
// changes are still pulled while those rows stay queued.
TEST_F(Tick, ARoundTheCloudAnsweredInPartStillPulls) {
  pending = {5};
  more = {true};
  per_round = 0;
  round_failure = "Server error 500: bad row";
  round_answered = true;
  PushContext push{*client, {}, {}};
  const auto r = sync_tick(till.session(), push, kStoreA, kDeviceA, kBranchA, kTickPushLimit, false, steps());
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(pulls.size(), 1u);
  EXPECT_EQ(r["backlog_drained"], false);
  EXPECT_EQ(r["remaining"], 5);
}

TEST_F(Tick, AFailingStepLeavesTheTick) {
  TickSteps s = steps();
  s.push_all = [](orm::Session&, PushContext&, const std::string&, std::int64_t) -> PushAllResult {
    throw std::runtime_error("no such table: operation_log");
  };
  pending = {3};
  PushContext push{*client, {}, {}};
  EXPECT_THROW(sync_tick(till.session(), push, kStoreA, kDeviceA, kBranchA, kTickPushLimit, false, s),
               std::runtime_error);
  EXPECT_TRUE(pulls.empty());
}

}  // namespace
}  // namespace kov::sync::engine::testing
