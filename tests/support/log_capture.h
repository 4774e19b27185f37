// Records what a named logger writes, for tests that check the log lines of a module.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/logging/logging.h"

namespace kov::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// A sink that keeps every record's level and text, for loggers a test builds itself.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

class LogCapture {
 public:
  using Line = LogLine;

  // Captures `logger` at every level for the life of the object.
  explicit LogCapture(std::string logger)
      : logger_(std::move(logger)), sink_(std::make_shared<CaptureSink>()) {
    logging::add_log_handler(logger_, sink_);
    logging::set_log_level(logger_, spdlog::level::trace);
  }
  ~LogCapture() {
    logging::remove_log_handlers(logger_);
    logging::set_log_level(logger_, spdlog::level::warn);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }

 private:
  std::string logger_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kov::testing
