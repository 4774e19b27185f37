// The registry's handlers: one that cannot write (a full disk, say) neither throws into the code that
// logged nor keeps the record from the logger's other handlers.
#include "platform/logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov {
namespace {

struct Thrown {};  // not a std::exception, as a library's own type might be

class FailingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FailingSink(bool standard) : standard_(standard) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (standard_) throw std::runtime_error("No space left on device");
    throw Thrown{};
  }
  void flush_() override {}

 private:
  bool standard_;
};

class KeptSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

TEST(Logging, AHandlerThatCannotWriteNeitherThrowsNorKeepsTheRecordFromTheOthers) {
  const std::string name = "disk-fault-test";
  auto kept = std::make_shared<KeptSink>();
  logging::add_log_handler(name, std::make_shared<FailingSink>(true));
  logging::add_log_handler(name, std::make_shared<FailingSink>(false));
  logging::add_log_handler(name, kept);
  EXPECT_NO_THROW(logging::get_logger(name)->error("sale {} not recorded", 1));
  EXPECT_NO_THROW(logging::get_logger(name + ".child")->critical("again"));
  EXPECT_EQ(kept->lines, (std::vector<std::string>{"sale 1 not recorded", "again"}));
  logging::remove_log_handlers(name);
}

}  // namespace
}  // namespace kov
