// The one logger registry: every factory of a name hands out the same logger, from any thread, and the
// levels and handlers set on the registry apply to the framework's logger.
#include "platform/logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/web/logging.h"
#include "support/log_capture.h"

namespace kov::web {
namespace {

TEST(LoggerRegistry, EightThreadsAskingTwoFactoriesGetOneLogger) {
  for (int round = 0; round < 50; ++round) {
    spdlog::drop("app");  // every round races for a logger that does not exist yet
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<spdlog::logger>> got(kThreads);
    std::vector<std::string> errors(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          got[i] = i % 2 ? app_logger() : logging::get_logger("app");
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", thread " + std::to_string(i));
      EXPECT_EQ(errors[i], "");
      EXPECT_EQ(got[i], got[0]);
    }
  }
}

TEST(LoggerRegistry, TheFrameworkLoggerFollowsTheRegistrysLevelsAndHandlers) {
  spdlog::drop("app");
  auto framework = app_logger();  // made first by the framework, configured afterwards
  {
    kov::testing::LogCapture capture("app");
    framework->debug("shown at the captured level");
    logging::set_log_level("app", spdlog::level::err);
    framework->warn("below the level");
    framework->error("at the level");
    EXPECT_EQ(capture.lines(),
              (std::vector<kov::testing::LogLine>{{spdlog::level::debug, "shown at the captured level"},
                                                  {spdlog::level::err, "at the level"}}));
  }
}

}  // namespace
}  // namespace kov::web
