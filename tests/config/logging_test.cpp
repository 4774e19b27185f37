// The sync logger: its record format, its single handler and the levels its children inherit.
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "config/logging_config.h"
#include "test_support.h"

namespace kov::config {
namespace {

// Runs body with standard error sent to a file and returns what was written there.
template <typename Body>
std::string capture_stderr(Body body) {
  // Declared first and so destroyed last: the folder must outlive the read at the end.
  testing::TempDir dir;
  const std::string path = dir / "stderr";
  // Empties the buffer while descriptor 2 still leads to the real standard error, so earlier
  // output stays out of the capture.
  std::fflush(stderr);
  // The descriptor is swapped, not the stderr stream, so output is caught whether it goes through
  // stdio or straight to descriptor 2.
  const int saved = ::dup(2);
  std::FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), 2);
  body();
  // Must come before descriptor 2 is restored, or buffered text would miss the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(file);
  return testing::read_text(path);
}

TEST(SyncRecordFormat, ReadsLikeAPythonLogRecord) {
  struct Case {
    spdlog::level::level_enum level;
    const char* name;
  };
  // Python's level names are expected, where spdlog's own would be the lower-case "warning" and
  // "error".
  const Case cases[] = {{spdlog::level::debug, "DEBUG"},
                        {spdlog::level::info, "INFO"},
                        {spdlog::level::warn, "WARNING"},
                        {spdlog::level::err, "ERROR"},
                        {spdlog::level::critical, "CRITICAL"}};
  // The record shows local time, so the zone is pinned to make the expected text the same on any
  // machine; tzset makes the C library read the change.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1797833303 seconds after the epoch is 2026-12-21 06:08:23 UTC, and the remaining 123
  // milliseconds follow the comma.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797833303123LL));
  auto formatter = make_sync_record_formatter();
  for (const auto& c : cases) {
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, "sync.guards", c.level, "clock skew 3s");
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    EXPECT_EQ(std::string(out.data(), out.size()),
              std::string("[2026-12-21 06:08:23,123] ") + c.name + " in sync.guards: clock skew 3s\n");
  }
  unsetenv("TZ");
  tzset();
}

TEST(SyncLogging, OneHandlerPrintsEachRecordOnceAndChildrenInheritInfo) {
  remove_log_handlers("sync");
  setup_sync_logging();
  // Setting up twice must not attach a second handler, which would print each record twice.
  setup_sync_logging();
  EXPECT_EQ(log_handler_count("sync"), 1u);

  // The child has no level set here, so it takes info from "sync": its info record passes and its
  // debug record is dropped.
  const std::string printed = capture_stderr([] {
    get_logger("sync.engine.manager")->info("tick started");
    get_logger("sync.engine.manager")->debug("not shown");
    get_logger("sync")->warn("clock skew");
  });
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (\w+) in ([\w.]+): (.*))");
  std::vector<std::string> records;
  std::istringstream in(printed);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // The whole line must match, so stray text on standard error fails the test as well.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    records.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{"INFO|sync.engine.manager|tick started", "WARNING|sync|clock skew"}));
}

TEST(SyncLogging, ExistingHandlerIsKeptButTheLevelBecomesInfo) {
  remove_log_handlers("sync");
  set_log_level("sync", spdlog::level::err);
  // The capture itself counts as the existing handler, so setup adds none and the count stays at
  // one. Setup still has to lower the level from err to info, or the child's info record would not
  // arrive.
  testing::LogCapture capture("sync", spdlog::level::err);
  setup_sync_logging();
  EXPECT_EQ(log_handler_count("sync"), 1u);
  get_logger("sync.retry")->info("retrying");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "sync.retry");
}

// A record is checked against the level of the logger it was sent to. Debug on "app.db" passes
// there and still reaches the capture on its ancestor "app", although that one stands at info;
// debug sent to "app" itself is dropped.
TEST(NamedLoggers, OwnLevelOverridesTheAncestors) {
  testing::LogCapture capture("app", spdlog::level::info);
  set_log_level("app.db", spdlog::level::debug);
  get_logger("app.db")->debug("shown");
  get_logger("app")->debug("hidden");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "shown");
}

}  // namespace
}  // namespace kov::config
