// The system's named loggers (the process's one registry, in a dotted hierarchy), and the one stream
// handler of the sync engine's logger with its "[time] LEVEL in name: message" records.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>

#include "platform/logging/logging.h"

namespace kov::config {

// The process's one logger registry (see platform/logging/logging.h), under the names the system uses.
using logging::add_log_handler;
using logging::get_logger;
using logging::log_handler_count;
using logging::remove_log_handlers;
using logging::set_log_level;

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
