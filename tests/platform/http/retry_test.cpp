/*
 * Drives the retry layer against real loopback servers and a scripted fake sender. Most tests are
 * tables: each row names a method, the failures or statuses to produce and a policy, then states
 * how many requests must go out, which waits must be asked for and how the call must end. Waits go
 * to a recording sleeper instead of the clock, so long delays cost no test time. The policy
 * arithmetic and the Retry-After parser are checked on their own first, as the tables build on
 * their results.
 */
#include "platform/http/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/http/http_helpers.h"
#include "support/loopback.h"

namespace kov::http {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The transport policy the cloud client runs under: 3 retries, factor 0.5, POST included.
RetryPolicy cloud_policy() {
  RetryPolicy p;
  p.total = 3;
  p.backoff_factor = 0.5;
  p.retry_methods = {"HEAD", "GET", "OPTIONS", "POST", "PUT", "DELETE"};
  return p;
}

// Stands in for real sleeping. The returned callable captures this, so the log has to outlive the
// call it is passed to, and each wait is kept in order, zero waits included.
struct SleepLog {
  std::vector<Ms> waits;
  Sleeper sleeper() {
    return [this](Ms d) { waits.push_back(d); };
  }
};

// The first retry has no wait. From the second on the wait is factor * 2^(n-1) seconds: n=2 gives
// 0.5 * 2 = 1 s, n=3 gives 2 s, n=4 would give 4 s and is cut to the 3 s cap.
TEST(RetryPolicy, BackOffDoublesFromTheSecondRetryUpToItsCap) {
  RetryPolicy p;
  p.backoff_factor = 0.5;
  p.backoff_max = 3s;
  std::vector<Ms> waits;
  for (int n = 1; n <= 5; ++n) waits.push_back(p.backoff(n));
  EXPECT_EQ(waits, (std::vector<Ms>{0ms, 1000ms, 2000ms, 3000ms, 3000ms}));
  // A factor of zero switches the back-off off for later retries too.
  p.backoff_factor = 0;
  EXPECT_EQ(p.backoff(4), 0ms);
}

TEST(RetryPolicy, ReadsRetryAfterAsSecondsOrHttpDate) {
  using std::chrono::sys_days;
  // Fixed at 06:00:00 UTC, so the date 06:00:30 below is 30 s ahead and 05:00:00 is an hour past,
  // which counts as zero rather than as a negative wait.
  const auto now = std::chrono::system_clock::time_point(sys_days(std::chrono::year{2026} / 12 / 21)) + 6h;
  EXPECT_EQ(parse_retry_after("7", now), Ms(7000));
  EXPECT_EQ(parse_retry_after(" 0 ", now), Ms(0));
  EXPECT_EQ(parse_retry_after("Mon, 21 Dec 2026 06:00:30 GMT", now), Ms(30000));
  EXPECT_EQ(parse_retry_after("Mon, 21 Dec 2026 05:00:00 GMT", now), Ms(0));
  // A negative number is treated as unreadable, unlike a past date. The nullopt is what lets the
  // caller fall back to its own back-off.
  EXPECT_EQ(parse_retry_after("-3", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("", now), std::nullopt);
}

// A server that answers /seq with the statuses the test queued, one per request; 200 once the
// queue is empty.
class RetryOverHttp : public ::testing::Test {
 protected:
  // An empty retry_after means the header is left out of the answer.
  struct Answer {
    int status;
    std::string retry_after;
  };
  void SetUp() override {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread queues answers and reads
      // the counter, so both sides take the mutex.
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (answers_.empty()) {
        res.status = 200;
        res.set_content("done", "text/plain");
        return;
      }
      Answer a = answers_.front();
      answers_.pop_front();
      res.status = a.status;
      if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
      res.set_content("status " + std::to_string(a.status), "text/plain");
    };
    auto& s = server_.server();
    s.Get("/seq", handler);
    s.Post("/seq", handler);
    s.Put("/seq", handler);
    s.Patch("/seq", handler);
    s.Delete("/seq", handler);
    server_.start();
  }
  // The server has to stop here and not in its destructor: server_ is declared before the mutex
  // and the queue its handler uses, so those are destroyed first.
  void TearDown() override {
    client_.reset();
    server_.stop();
  }
  // Starts a table row afresh: leftover answers are replaced and the counter returns to zero,
  // which lets one server and one client serve the whole table.
  void queue(const std::vector<Answer>& answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
    attempts_ = 0;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  kov::testing::HttpServer server_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>(direct());
  std::mutex mutex_;
  std::deque<Answer> answers_;
  int attempts_ = 0;
};

TEST_F(RetryOverHttp, StatusSequences) {
  // The attempts include the first request, so a row has one more attempt than it has sleeps.
  struct Case {
    const char* name;
    std::string method;
    std::vector<Answer> answers;
    RetryPolicy policy;
    int attempts;
    std::vector<Ms> sleeps;
    int status;  // the answer handed back, or 0 when RetriesExhausted is thrown
  };
  // With raise_on_status off, the last bad answer is returned once the retries are used up,
  // instead of being thrown as RetriesExhausted.
  RetryPolicy lenient = cloud_policy();
  lenient.raise_on_status = false;
  RetryPolicy no_retries = cloud_policy();
  // A total of zero still sends the first request. A retryable status then counts as exhausted at
  // once and throws.
  no_retries.total = 0;
  RetryPolicy ignore_header = cloud_policy();
  ignore_header.respect_retry_after = false;
  const RetryPolicy one_shot = RetryPolicy::one_shot(3, 0.5);

  // With a total of 3, four queued failures use up the first request and its three retries. A
  // readable Retry-After on 429 or 503 replaces the computed wait for that retry only: after 500
  // then 503 with "3", the waits are 0 ms and 3000 ms, not 1000 ms. A header of 86400 seconds is
  // 24 hours and is cut to 6.
  const std::vector<Case> cases = {
      {"503 twice then 200", "GET", {{503, ""}, {503, ""}}, cloud_policy(), 3, {0ms, 1000ms}, 200},
      {"every retried status",
       "PUT",
       {{429, ""}, {500, ""}, {502, ""}, {504, ""}},
       cloud_policy(),
       4,
       {0ms, 1000ms, 2000ms},
       0},
      {"exhausted, answer handed back",
       "GET",
       {{503, ""}, {503, ""}, {503, ""}, {503, ""}},
       lenient,
       4,
       {0ms, 1000ms, 2000ms},
       503},
      {"PATCH is never retried", "PATCH", {{503, ""}}, cloud_policy(), 1, {}, 503},
      {"statuses outside the list pass", "GET", {{501, ""}}, cloud_policy(), 1, {}, 501},
      {"client errors pass", "POST", {{404, ""}}, cloud_policy(), 1, {}, 404},
      {"Retry-After replaces the back-off", "POST", {{429, "5"}}, cloud_policy(), 2, {5000ms}, 200},
      {"Retry-After on 503", "GET", {{500, ""}, {503, "3"}}, cloud_policy(), 3, {0ms, 3000ms}, 200},
      {"Retry-After capped at six hours", "GET", {{429, "86400"}}, cloud_policy(), 2, {6h}, 200},
      {"Retry-After ignored on 500", "GET", {{500, "9"}}, cloud_policy(), 2, {0ms}, 200},
      {"Retry-After not respected", "GET", {{429, "9"}, {429, "9"}}, ignore_header, 3, {0ms, 1000ms}, 200},
      {"unreadable Retry-After falls back",
       "GET",
       {{503, "x"}, {503, "x"}},
       cloud_policy(),
       3,
       {0ms, 1000ms},
       200},
      {"no retries at all", "GET", {{503, ""}}, no_retries, 1, {}, 0},
      {"one-shot POST: 5xx handed back", "POST", {{503, ""}}, one_shot, 1, {}, 503},
      {"one-shot POST: 429 re-sent", "POST", {{429, ""}, {429, "2"}}, one_shot, 3, {0ms, 2000ms}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue(c.answers);
    SleepLog log;
    Request request = make_request(c.method, server_.url("/seq"), c.method == "GET" ? "" : "{}");
    if (c.status == 0) {
      try {
        // The call must throw here, so reaching the next line is itself a failure.
        send_with_retry(*client_, request, c.policy, log.sleeper());
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.failure(), Failure::RetriesExhausted);
        // The error carries the status of the last answer: 504 in the row that goes through 429,
        // 500, 502 and 504.
        EXPECT_EQ(e.status(), c.answers.back().status);
      }
    } else {
      EXPECT_EQ(send_with_retry(*client_, request, c.policy, log.sleeper()).status, c.status);
    }
    EXPECT_EQ(attempts(), c.attempts);
    EXPECT_EQ(log.waits, c.sleeps);
  }
}

// PATCH is not in the cloud policy's method list, yet it is retried here: a refused connection
// means the server has seen nothing of the request, so sending it again cannot repeat an effect.
TEST_F(RetryOverHttp, RefusedConnectionsAreRetriedForEveryMethod) {
  const std::string url = "http://127.0.0.1:" + std::to_string(kov::testing::refused_port()) + "/seq";
  for (const RetryPolicy& policy : {cloud_policy(), RetryPolicy::one_shot(2, 0.5)}) {
    SleepLog log;
    try {
      send_with_retry(*client_, make_request("PATCH", url, "{}"), policy, log.sleeper());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Running out of retries on a transport failure reports that failure itself, not
      // RetriesExhausted.
      EXPECT_EQ(e.failure(), Failure::ConnectFailed);
    }
    // One wait goes before each retry, so the two policies give 3 and 2 entries.
    EXPECT_EQ(log.waits.size(), static_cast<std::size_t>(policy.total));
  }
}

// Failures are easier to script with a fake sender than with a network.
class ScriptedSender : public Sender {
 public:
  // Throws the given failures in order, one per send, then answers 200 from there on.
  explicit ScriptedSender(std::vector<Failure> failures) : failures_(failures.begin(), failures.end()) {}
  Response send(const Request&) override {
    // Counted before the throw, so failed sends are included.
    ++calls;
    if (failures_.empty()) {
      Response ok;
      ok.status = 200;
      return ok;
    }
    Failure f = failures_.front();
    failures_.pop_front();
    throw Error(f, "scripted " + std::string(failure_name(f)));
  }
  int calls = 0;

 private:
  std::deque<Failure> failures_;
};

TEST(SendWithRetry, TransportFailures) {
  // An empty thrown means the call must come back with the 200.
  struct Case {
    const char* name;
    std::string method;
    std::vector<Failure> failures;
    RetryPolicy policy;
    int calls;
    std::vector<Ms> sleeps;
    std::optional<Failure> thrown;
  };
  // Allows retries only for failures before the request went out, so a reset is final even for
  // GET.
  RetryPolicy cautious = cloud_policy();
  cautious.retry_after_send = false;
  // Connection failures are retried whatever the method, later ones only where policy and method
  // allow it. The kinds draw on one budget: in the mixed row the first three failures use up the
  // three retries, and the fourth, a time-out, is what the caller gets.
  const std::vector<Case> cases = {
      {"connect failures, any method",
       "PATCH",
       {Failure::ConnectFailed, Failure::ConnectFailed},
       cloud_policy(),
       3,
       {0ms, 1000ms},
       std::nullopt},
      {"connect failures use up the budget",
       "GET",
       std::vector<Failure>(4, Failure::ConnectFailed),
       cloud_policy(),
       4,
       {0ms, 1000ms, 2000ms},
       Failure::ConnectFailed},
      {"time-out retried for GET", "GET", {Failure::Timeout}, cloud_policy(), 2, {0ms}, std::nullopt},
      {"reset retried for POST", "POST", {Failure::Transport}, cloud_policy(), 2, {0ms}, std::nullopt},
      {"time-out never retried for PATCH",
       "PATCH",
       {Failure::Timeout},
       cloud_policy(),
       1,
       {},
       Failure::Timeout},
      {"after-send retry switched off", "GET", {Failure::Transport}, cautious, 1, {}, Failure::Transport},
      {"one-shot POST: time-out not re-sent",
       "POST",
       {Failure::Timeout},
       RetryPolicy::one_shot(3, 0.5),
       1,
       {},
       Failure::Timeout},
      {"one-shot POST: refused connection re-sent",
       "POST",
       {Failure::ConnectFailed},
       RetryPolicy::one_shot(3, 0.5),
       2,
       {0ms},
       std::nullopt},
      {"invalid request never retried",
       "GET",
       {Failure::InvalidRequest},
       cloud_policy(),
       1,
       {},
       Failure::InvalidRequest},
      {"mixed failures share one budget",
       "GET",
       {Failure::ConnectFailed, Failure::Timeout, Failure::Transport, Failure::Timeout},
       cloud_policy(),
       4,
       {0ms, 1000ms, 2000ms},
       Failure::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSender sender(c.failures);
    SleepLog log;
    std::optional<Failure> thrown;
    try {
      // The address is never contacted, as the fake sender ignores its request.
      EXPECT_EQ(send_with_retry(sender, make_request(c.method, "http://x/"), c.policy, log.sleeper()).status,
                200);
    } catch (const Error& e) {
      thrown = e.failure();
    }
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(sender.calls, c.calls);
    EXPECT_EQ(log.waits, c.sleeps);
  }
}

// The server gets a one-shot call exactly once even when its answer never arrives.
TEST(SendWithRetry, OneShotPostReachesTheServerOnceOnTimeOut) {
  kov::testing::HttpServer server;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int received = 0;
  server.server().Post("/activate", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++received;
    // Waiting gives up the mutex, so the test thread can take it below while the answer is held
    // back. The 5 s limit keeps a failed test from blocking the server thread for good.
    cv.wait_for(lock, 5s, [&] { return released; });
    res.set_content("{}", "application/json");
  });
  server.start();
  {
    Client client(direct());
    SleepLog log;
    Request request = make_request("POST", server.url("/activate"), "{}");
    // These limits are far below the 5 s the handler may hold its answer, so the client gives up
    // first.
    request.timeouts = make_timeouts(2000ms, 100ms, 0ms);
    EXPECT_THROW(send_with_retry(client, request, RetryPolicy::one_shot(3, 0.5), log.sleeper()), Error);
    // Even an immediate retry would leave a 0 ms entry, so an empty log shows that none was tried.
    EXPECT_TRUE(log.waits.empty());
  }
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the handler cannot miss the change between testing the flag and
    // going to sleep.
    released = true;
    EXPECT_EQ(received, 1);
  }
  // Wakes the handler before the stop, so that it need not sit out its 5 s.
  cv.notify_all();
  server.stop();
}

}  // namespace
}  // namespace kov::http
