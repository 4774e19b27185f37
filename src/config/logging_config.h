// Named loggers in a dotted hierarchy over spdlog ("sync" > "sync.engine.manager"), and the one
// stream handler of the sync engine's logger with its "[time] LEVEL in name: message" records.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kov::config {

// The logger called name, created on first use. A record goes to the handlers of its own logger, then
// of each ancestor ("sync.engine" then "sync"), then of the root logger (""); a logger without a level
// of its own takes its nearest ancestor's (the root's is WARNING). A WARNING or worse record that finds
// no handler at all is written to standard error, so that errors are never silent.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

void add_log_handler(const std::string& name, spdlog::sink_ptr handler);
void remove_log_handlers(const std::string& name);
std::size_t log_handler_count(const std::string& name);
void set_log_level(const std::string& name, spdlog::level::level_enum level);

// Formats "[%(asctime)s] %(levelname)s in %(name)s: %(message)s" in local time with comma
// milliseconds and the level names DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::unique_ptr<spdlog::formatter> make_sync_record_formatter();

// Gives the logger `sync` one standard-error handler with the format above (only if it has no handler
// yet) and sets its level to INFO on every call.
void setup_sync_logging();

// Hooks the cloud client and the sync pages call; they log nothing.
template <typename... Args>
void log_sync_summary(Args&&...) {}
template <typename... Args>
void log_table_operation(Args&&...) {}
template <typename... Args>
void log_connection_status(Args&&...) {}

// A scoped timing guard that records nothing.
class LogPerformance {
 public:
  template <typename... Args>
  explicit LogPerformance(Args&&...) {}
};

}  // namespace kov::config
