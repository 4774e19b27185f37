// Shared pieces of the configuration tests: a temporary folder removed afterwards, machine facts
// pointed into it, and a capture of the records of one logger.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "support/temp_dir.h"
#include "platform/sys/testing.h"

namespace kov::config::testing {

using kov::testing::TempDir;

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Linux till whose home is the temporary folder and which may not create "/var/local/Kovrinda", so
// its data folder is the per-user one inside the temporary folder, never a real system folder.
inline void sandbox(sys::TestMachineFacts& facts, const TempDir& dir) {
  facts.os = "linux";
  facts.home = dir / "home";
  facts.temp = dir / "tmp";
  facts.denied_folders = {"/var/local"};
}

struct CapturedRecord {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
};

// Captures the records of one logger (and its children) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string name, spdlog::level::level_enum level = spdlog::level::trace)
      : name_(std::move(name)), sink_(std::make_shared<CaptureSink>()) {
    get_logger(name_);
    set_log_level(name_, level);
    add_log_handler(name_, sink_);
  }
  ~LogCapture() { remove_log_handlers(name_); }
  std::vector<CapturedRecord> records() { return sink_->records(); }
  std::vector<std::string> messages_at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }

 private:
  std::string name_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kov::config::testing
