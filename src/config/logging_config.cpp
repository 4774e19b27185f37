/*
 * Turns spdlog messages into single-line text records and sends those of the `sync` logger to
 * standard error. The setup function builds a sink, gives it the formatter and then attaches it;
 * from there the sink calls the formatter for each record it writes.
 */
#include "config/logging_config.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <ctime>

namespace kov::config {

namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      // Reached by `off`, which is a threshold rather than a severity.
      return "NOTSET";
  }
}

class SyncRecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    // Keeps only the part below a second: 1700000000045 ms leaves 45, which the zero-padded format
    // prints as ",045".
    const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    std::tm local{};
    // Fills this call's own struct, where `localtime` would share one static buffer between
    // threads.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    auto append = [&dest](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    append("[");
    append(stamp);
    append(ms);
    append("] ");
    append(level_name(msg.level));
    append(" in ");
    append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(": ");
    // The payload is a view with no terminating null promised, so its length must go along.
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("\n");
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<SyncRecordFormatter>();
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_sync_record_formatter() {
  return std::make_unique<SyncRecordFormatter>();
}

void setup_sync_logging() {
  get_logger("sync");
  auto handler = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Set before the sink is attached, so no record leaves in spdlog's default layout.
  handler->set_formatter(make_sync_record_formatter());
  logging::add_log_handler_if_none("sync", std::move(handler));
  set_log_level("sync", spdlog::level::info);
}

}  // namespace kov::config
