/*
 * Tests the version comparison, the release lookup with its one-hour cache, the shared update
 * state and the scheduled check. Most lookups run against a scripted feed: a test queues answers,
 * the checker calls the feed's fetch function, and the test then reads the requests it recorded.
 * Time comes from a clock the tests move by hand, so freshness is checked without waiting. The
 * state tests reset the shared state before and after each run, because a check writes to it. The
 * last test uses the real HTTP layer against a server on loopback.
 */
#include "services/updates/checker.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scheduler/scheduler.h"
#include "platform/sys/testing.h"
#include "services/updates/check_job.h"
#include "support/loopback.h"

namespace kov::services::updates {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// --- Version comparison ------------------------------------------------------------------------

struct VersionCase {
  const char* latest;
  const char* current;
  bool newer;
};

// Each case runs as a test of its own, so one wrong comparison does not hide the others.
class IsNewer : public ::testing::TestWithParam<VersionCase> {};

TEST_P(IsNewer, ComparesVersionsNumberByNumber) {
  EXPECT_EQ(is_newer(GetParam().latest, GetParam().current), GetParam().newer)
      << GetParam().latest << " vs " << GetParam().current;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsNewer,
    ::testing::Values(
        VersionCase{"V2.4.0", "2.3.1", true}, VersionCase{"vV2.5", "2.3.1", true},  // every leading v goes
        VersionCase{"2.3.1", "2.3.1", false}, VersionCase{"V2.10", "2.9.9", true},  // numeric, not textual
        VersionCase{"2.3.0", "2.3", true},                                          // longer equal prefix
        VersionCase{"2.3", "2.3.0", false}, VersionCase{" v2.4 ", "2.3.1", true},
        VersionCase{"2. 4", "2.3", true},                                              // blanks within a part
        VersionCase{"2.+4", "2.3", true},                                              // a sign within a part
        VersionCase{"2.04", "2.4", false}, VersionCase{"2.4.0-beta", "2.3.1", false},  // reads as (0)
        VersionCase{"0.0.1", "2.4.0-beta", true}, VersionCase{"2..1", "0", false},
        VersionCase{"2.3.", "0", false}, VersionCase{"", "0", false}, VersionCase{"2.3.1", "", true},
        VersionCase{"0", "-1", true},
        VersionCase{"123456789012345678901234", "123456789012345678901233", true}));

// --- The lookup, against a scripted feed ----------------------------------------------------------

struct Sent {
  std::string url;
  http::Headers headers;
  std::chrono::milliseconds timeout;
};

// Answers in the order given; an answer with status 0 stands for a request that got no answer.
class ScriptedFeed {
 public:
  void answer(int status, std::string body) { answers_.push_back({status, std::move(body)}); }
  void answer_json(const json& body) { answer(200, body.dump()); }
  // Queues the status that fetch() turns into an exception, the way a failed connection reaches
  // the checker.
  void unreachable() { answer(0, ""); }

  // The returned function captures this, so the feed must outlive the checkers that hold it.
  // Answers queued after a checker was made still reach it.
  Fetch fetch() {
    return [this](const std::string& url, const http::Headers& headers, std::chrono::milliseconds timeout) {
      // Recorded before anything can throw, so a request that fails is counted too.
      sent.push_back({url, headers, timeout});
      // The checker takes this for a feed that is down and may fall back quietly, so an unplanned
      // request need not fail a test. Where the number of requests matters, the tests compare the
      // size of sent.
      if (answers_.empty()) throw std::runtime_error("no scripted answer");
      // Copied out before the pop, which destroys the element that front() refers to.
      FetchResult next = answers_.front();
      answers_.pop_front();
      if (next.status == 0) throw std::runtime_error("connection refused");
      return next;
    };
  }

  std::vector<Sent> sent;

 private:
  std::deque<FetchResult> answers_;
};

// The tag becomes the version and also ends the notes address, so a test can tell two releases
// apart by either.
json release(const std::string& tag, json assets = json::array()) {
  return {{"tag_name", tag},
          {"published_at", "2026-11-30T09:00:00Z"},
          {"html_url", "https://example.test/releases/" + tag},
          {"assets", std::move(assets)}};
}

// The two addresses differ in their path, so a mix-up between the download field and the API field
// shows in the comparison.
json asset(const std::string& name) {
  return {{"name", name},
          {"browser_download_url", "https://example.test/download/" + name},
          {"url", "https://example.test/api/assets/" + name}};
}

// Checkers made in one test share the feed and the clock: their requests land in one list, and
// moving the clock ages the records of them all.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  // An empty token stands for none configured, and no Authorization header is sent for it.
  UpdateChecker make(std::string token = "", std::string base = std::string(GITHUB_API_BASE_DEFAULT)) {
    UpdateCheckerOptions options;
    options.api_base = std::move(base);
    // Captured by value, because the function outlives this call's parameter.
    options.token = [token] { return token; };
    options.fetch = feed.fetch();
    options.clock = &clock;
    return UpdateChecker(std::move(options));
  }

  ScriptedFeed feed;
  // A fixed start well past zero leaves room to set the clock back, as one test does by five
  // hours.
  sys::TestClock clock{sys::Clock::time_point(seconds(1'800'000'000))};
};

TEST_F(UpdateCheckerTest, AsksTheLatestReleaseWithTheFeedsMediaTypeOnly) {
  UpdateChecker checker = make();
  feed.answer_json(release("v2.4.0"));
  ASSERT_TRUE(checker.get_latest_release());
  ASSERT_EQ(feed.sent.size(), 1u);
  EXPECT_EQ(feed.sent[0].url, "https://api.github.com/repos/kovrinda/kovrinda/releases/latest");
  // A count of one rules out further headers that the checks by name would miss.
  EXPECT_EQ(feed.sent[0].headers.size(), 1u);
  EXPECT_EQ(feed.sent[0].headers.get("Accept"), "application/vnd.github+json");
  EXPECT_FALSE(feed.sent[0].headers.contains("Authorization"));
  EXPECT_EQ(feed.sent[0].timeout, seconds(10));
}

// The scheme of the base address decides: the same token goes out over https and is held back over
// http, where it could be read on the way.
TEST_F(UpdateCheckerTest, SendsTheTokenAsBearerOnlyOverHttps) {
  UpdateChecker secure = make("tok-123");
  feed.answer_json(release("v2.4.0"));
  secure.get_latest_release();
  EXPECT_EQ(feed.sent.back().headers.get("Authorization"), "Bearer tok-123");

  // The base ends in a slash and the expected address has just one before repos, so the trailing
  // slash must be dropped on joining. No connection is made here; the scripted feed answers.
  UpdateChecker plain = make("tok-123", "http://127.0.0.1:9/");
  feed.answer_json(release("v2.4.0"));
  plain.get_latest_release();
  EXPECT_EQ(feed.sent.back().url, "http://127.0.0.1:9/repos/kovrinda/kovrinda/releases/latest");
  EXPECT_FALSE(feed.sent.back().headers.contains("Authorization"));
}

// File endings match whatever their case, so Setup.EXE is the Windows installer. The AppImage
// fills linux_url as well as its own two fields, while the Debian package fills just its own.
TEST_F(UpdateCheckerTest, RecordNamesEveryKindOfAsset) {
  UpdateChecker checker = make();
  feed.answer_json(release("v2.4.0", {asset("Setup.EXE"), asset("app.AppImage"), asset("app.deb")}));
  const auto record = checker.get_latest_release();
  ASSERT_TRUE(record);
  // The whole JSON is compared, so an unexpected key fails the test as much as a missing one.
  EXPECT_EQ(record->to_json(),
            (json{{"version", "v2.4.0"},
                  {"published_at", "2026-11-30T09:00:00Z"},
                  {"release_notes_url", "https://example.test/releases/v2.4.0"},
                  {"windows_url", "https://example.test/download/Setup.EXE"},
                  {"windows_api_url", "https://example.test/api/assets/Setup.EXE"},
                  {"linux_url", "https://example.test/download/app.AppImage"},
                  {"linux_appimage_url", "https://example.test/download/app.AppImage"},
                  {"linux_appimage_api_url", "https://example.test/api/assets/app.AppImage"},
                  {"linux_deb_url", "https://example.test/download/app.deb"},
                  {"linux_deb_api_url", "https://example.test/api/assets/app.deb"}}));
}

// A key is left out when no asset fills it, but present and empty when the asset has no addresses.
// Readers of the JSON can tell the two apart.
TEST_F(UpdateCheckerTest, AssetSelection) {
  struct Case {
    const char* name;
    json assets;
    json expected_assets;  // the record's asset entries
  };
  const Case cases[] = {
      {"other files fill nothing", {asset("notes.txt")}, json::object()},
      {"the last of two installers wins",
       {asset("old.exe"), asset("new.exe")},
       {{"windows_url", "https://example.test/download/new.exe"},
        {"windows_api_url", "https://example.test/api/assets/new.exe"}}},
      {"a Debian package alone is not the Linux download",
       {asset("app.deb")},
       {{"linux_deb_url", "https://example.test/download/app.deb"},
        {"linux_deb_api_url", "https://example.test/api/assets/app.deb"}}},
      {"an asset without addresses gives empty ones",
       {json{{"name", "Setup.exe"}}},
       {{"windows_url", ""}, {"windows_api_url", ""}}},
  };
  for (const Case& c : cases) {
    // A new checker for each case: the clock stands still, so a shared one would keep serving the
    // first case's record.
    UpdateChecker checker = make();
    feed.answer_json(release("v2.4.0", c.assets));
    const auto record = checker.get_latest_release();
    ASSERT_TRUE(record) << c.name;
    json assets = record->to_json();
    for (const char* key : {"version", "published_at", "release_notes_url"}) assets.erase(key);
    EXPECT_EQ(assets, c.expected_assets) << c.name;
  }
}

// An empty object still counts as a release. Absent assets are accepted, whereas assets of the
// wrong type are an error, as AnswerThatIsNotAReleaseIsAnError shows.
TEST_F(UpdateCheckerTest, MissingFieldsReadAsEmptyTexts) {
  UpdateChecker checker = make();
  feed.answer_json(json::object());
  const auto record = checker.get_latest_release();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->to_json(), (json{{"version", ""}, {"published_at", ""}, {"release_notes_url", ""}}));
  // Without a version there is nothing to compare: the default state.
  const UpdateState state = checker.check_for_update("2.3.1");
  EXPECT_FALSE(state.update_available);
  EXPECT_FALSE(state.latest);
}

TEST_F(UpdateCheckerTest, ServesTheRecordForAnHourThenAsksAgain) {
  UpdateChecker checker = make();
  feed.answer_json(release("v2.4.0"));
  const auto first = checker.get_latest_release();
  clock.advance(seconds(3599));
  EXPECT_EQ(checker.get_latest_release(), first);
  // Equal records alone prove little: with no answer queued, a lookup would fail and fall back to
  // the same record. The count shows that none was made.
  EXPECT_EQ(feed.sent.size(), 1u);

  clock.advance(seconds(1));  // exactly an hour: stale
  feed.answer_json(release("v2.5.0"));
  EXPECT_EQ(checker.get_latest_release()->version, "v2.5.0");
  EXPECT_EQ(feed.sent.size(), 2u);
}

TEST_F(UpdateCheckerTest, ForcedRefreshAlwaysAsks) {
  UpdateChecker checker = make();
  feed.answer_json(release("v2.4.0"));
  feed.answer_json(release("v2.4.1"));
  // Leaves a fresh v2.4.0 record, which a plain second call would return without asking.
  checker.get_latest_release();
  EXPECT_EQ(checker.get_latest_release(/*force_refresh=*/true)->version, "v2.4.1");
  EXPECT_EQ(feed.sent.size(), 2u);
}

// After the step back the record's age is minus five hours, which still counts as fresh. The
// second step lands 3599 seconds after the fetch, one second short of stale. A single request in
// total shows that neither call asked again.
TEST_F(UpdateCheckerTest, ClockSetBackKeepsTheRecordFreshUntilAnHourPastTheFetch) {
  UpdateChecker checker = make();
  feed.answer_json(release("v2.4.0"));
  checker.get_latest_release();
  clock.advance(-std::chrono::hours(5));
  checker.get_latest_release();
  clock.advance(std::chrono::hours(5) + seconds(3599));
  checker.get_latest_release();
  EXPECT_EQ(feed.sent.size(), 1u);
}

TEST_F(UpdateCheckerTest, FailedLookupsFallBackToTheLastRecordUnchanged) {
  struct Case {
    const char* name;
    int status;  // 0: no answer at all
    const char* body;
  };
  const Case failures[] = {{"unreachable", 0, ""},
                           {"rate limited", 403, R"({"message":"rate limit"})"},
                           {"no release", 404, R"({"message":"Not Found"})"},
                           {"server error", 500, ""},
                           {"body not JSON", 200, "<html>oops</html>"}};
  for (const Case& c : failures) {
    // Before any success there is no record, so the state is the default.
    UpdateChecker fresh = make();
    feed.answer(c.status, c.body);
    EXPECT_FALSE(fresh.get_latest_release()) << c.name;
    // A failure is not remembered, so the second call asks again and needs its own answer. One
    // left in the queue would reach the next checker in place of v2.4.0.
    feed.answer(c.status, c.body);
    EXPECT_FALSE(fresh.check_for_update("2.3.1").latest) << c.name;

    UpdateChecker known = make();
    feed.answer_json(release("v2.4.0"));
    const auto record = known.get_latest_release();
    feed.answer(c.status, c.body);
    // Forced, because the record is still fresh and a plain call would not reach the queued
    // failure.
    EXPECT_EQ(known.get_latest_release(/*force_refresh=*/true), record) << c.name;
    // The failure did not renew the record: an hour after the success the feed is asked again.
    clock.advance(seconds(3600));
    feed.answer_json(release("v2.5.0"));
    EXPECT_EQ(known.get_latest_release()->version, "v2.5.0") << c.name;
  }
}

// A body that is JSON but not shaped like a release raises an error, unlike a failed request or a
// body that is not JSON, which fall back quietly. If assets is given it must be an array of
// objects: null, an object and a list holding a number are refused.
TEST_F(UpdateCheckerTest, AnswerThatIsNotAReleaseIsAnError) {
  const char* bodies[] = {"[]", R"({"tag_name":"v9","assets":{}})", R"({"tag_name":"v9","assets":[1]})",
                          R"({"tag_name":"v9","assets":null})"};
  for (const char* body : bodies) {
    UpdateChecker checker = make();
    feed.answer(200, body);
    EXPECT_THROW(checker.check_for_update("2.3.1"), ReleaseFormatError) << body;
  }
}

TEST_F(UpdateCheckerTest, ComparesTheLatestReleaseWithTheRunningVersion) {
  UpdateChecker checker = make();
  feed.answer_json(release("V2.4.0"));
  const UpdateState newer = checker.check_for_update("2.3.1");
  EXPECT_TRUE(newer.update_available);
  ASSERT_TRUE(newer.latest);
  // The leading V is ignored in the comparison but kept in the record.
  EXPECT_EQ(newer.latest->version, "V2.4.0");

  // Same version: no update, and the record is still reported.
  const UpdateState same = checker.check_for_update("2.4.0");
  EXPECT_FALSE(same.update_available);
  EXPECT_EQ(same.latest, newer.latest);
}

// --- The update state -----------------------------------------------------------------------------

class UpdateStateTest : public UpdateCheckerTest {
 protected:
  // The state and the configured checker live outside the fixture, so without these resets one
  // test's result would leak into the next.
  void SetUp() override { reset_update_state(); }
  void TearDown() override {
    reset_update_state();
    // Replaces a checker whose options point at this fixture's feed and clock, which are destroyed
    // soon after.
    configure_update_checker({});
  }
};

TEST_F(UpdateStateTest, StartsWithoutAnUpdateOrARelease) {
  // An unknown release is written as null, not left out.
  EXPECT_EQ(get_update_state()->to_json(), (json{{"update_available", false}, {"latest", nullptr}}));
}

TEST_F(UpdateStateTest, CheckReplacesTheStateAndAFailedOneKeepsIt) {
  UpdateChecker checker = make();
  feed.answer_json(release("v2.4.0", {asset("app.deb")}));
  run_update_check("2.3.1", checker);
  const auto after_success = get_update_state();
  EXPECT_TRUE(after_success->update_available);
  EXPECT_EQ(after_success->latest->linux_deb_url, "https://example.test/download/app.deb");
  // The same object each time a page asks, not a copy.
  EXPECT_EQ(get_update_state(), after_success);

  UpdateChecker broken = make();
  // Valid JSON but not a release, so the check fails with a format error. run_update_check keeps
  // that error to itself; otherwise the call below would end the test.
  feed.answer(200, "[1, 2]");
  run_update_check("2.3.1", broken);
  EXPECT_EQ(get_update_state(), after_success);

  // A failed lookup before any success gives the default state, which replaces the current one.
  UpdateChecker unreachable = make();
  feed.unreachable();
  run_update_check("2.3.1", unreachable);
  EXPECT_FALSE(get_update_state()->update_available);
  EXPECT_FALSE(get_update_state()->latest);
}

TEST_F(UpdateStateTest, ScheduledJobChecksEverySixHoursWithTheVersionOfTheRun) {
  UpdateCheckerOptions options;
  options.fetch = feed.fetch();
  options.clock = &clock;
  // The job is given no checker and uses the configured one, so this comes before any run.
  configure_update_checker(std::move(options));
  scheduler::ManualScheduler scheduler;
  std::string running_version = "2.3.1";
  // The version is read through the reference when the job runs, so the later change to 2.4.0
  // reaches the second run without adding the job again.
  add_update_check_job(scheduler, [&] { return running_version; });
  scheduler.start();

  const auto jobs = scheduler.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "check_for_updates");
  EXPECT_EQ(jobs[0].name, "Check For Updates");
  EXPECT_EQ(jobs[0].interval, std::chrono::hours(6));
  // The first run waits a full interval; adding the job does not run it at once.
  EXPECT_EQ(jobs[0].next_run, scheduler.now() + std::chrono::hours(6));

  scheduler.advance(std::chrono::hours(6) - std::chrono::milliseconds(1));
  // run_due() returns the number of jobs it ran: none a millisecond early, one at exactly six
  // hours.
  EXPECT_EQ(scheduler.run_due(), 0u);
  scheduler.advance(std::chrono::milliseconds(1));
  feed.answer_json(release("v2.4.0"));
  EXPECT_EQ(scheduler.run_due(), 1u);
  EXPECT_TRUE(get_update_state()->update_available);

  running_version = "2.4.0";
  scheduler.advance(std::chrono::hours(6));
  // The scheduler keeps its own time, so the checker's clock must move as well. Otherwise the
  // first run's record would still be fresh and the second run would send no request.
  clock.advance(std::chrono::hours(6));
  feed.answer_json(release("v2.4.0"));
  EXPECT_EQ(scheduler.run_due(), 1u);
  EXPECT_FALSE(get_update_state()->update_available);
  EXPECT_EQ(feed.sent.size(), 2u);
  // The job refers to running_version, which is destroyed before the scheduler, so the scheduler
  // is stopped first.
  scheduler.shutdown();
}

// --- Over the HTTP client layer, against a feed on loopback ---------------------------------------

TEST(UpdateCheckerOverHttp, ReadsCannedAnswersFromALoopbackFeed) {
  testing::HttpServer feed;
  // The handler reads these by reference when a request arrives, so assigning to them between
  // lookups changes the next answer.
  std::string answer_body;
  int answer_status = 200;
  std::string accept_seen;
  bool authorization_seen = false;
  feed.server().Get("/repos/kovrinda/kovrinda/releases/latest",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      accept_seen = req.get_header_value("Accept");
                      authorization_seen = req.has_header("Authorization");
                      res.status = answer_status;
                      // The client keeps no connection open, so stopping the feed never waits for one.
                      res.set_header("Connection", "close");
                      res.set_content(answer_body, "application/json");
                    });
  feed.start();

  sys::TestClock clock;
  UpdateCheckerOptions options;
  // The fetch option stays unset, so the checker makes real HTTP requests.
  options.api_base = feed.url("");
  options.token = [] { return std::string("tok-123"); };
  options.clock = &clock;
  // Copied, not moved, because the options are used again below with another base.
  UpdateChecker checker(options);

  answer_body = release("v2.4.0", {asset("app.AppImage")}).dump();
  const UpdateState state = checker.check_for_update("2.3.1");
  EXPECT_TRUE(state.update_available);
  ASSERT_TRUE(state.latest);
  EXPECT_EQ(state.latest->linux_url, "https://example.test/download/app.AppImage");
  EXPECT_EQ(accept_seen, "application/vnd.github+json");
  EXPECT_FALSE(authorization_seen);  // plain http: the token stays home

  answer_status = 404;
  // The clock never moves here, so the lookup has to be forced to reach the server.
  EXPECT_EQ(checker.get_latest_release(true), state.latest);
  answer_status = 200;
  answer_body = "not json";
  EXPECT_EQ(checker.get_latest_release(true), state.latest);
  feed.stop();

  options.api_base = "http://127.0.0.1:" + std::to_string(testing::refused_port());
  UpdateChecker unreachable(options);
  // With no earlier record to fall back on, a refused connection gives an empty result and no
  // exception.
  EXPECT_FALSE(unreachable.get_latest_release());
}

}  // namespace
}  // namespace kov::services::updates
