// The process's one registry of named loggers, in a dotted hierarchy over spdlog ("sync" >
// "sync.engine.manager"): every layer asks it for its loggers, so levels and handlers apply to all.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kov::logging {

// The logger called name, created on first use; safe from any thread. A record goes to the handlers
// of its own logger, then of each ancestor ("sync.engine" then "sync"), then of the root logger ("");
// a logger without a level of its own takes its nearest ancestor's (the root's is WARNING). A WARNING
// or worse record that finds no handler at all is written to standard error, so errors are never silent.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

void add_log_handler(const std::string& name, spdlog::sink_ptr handler);
// Adds handler only when the logger has none of its own yet; true when it was added.
bool add_log_handler_if_none(const std::string& name, spdlog::sink_ptr handler);
void remove_log_handlers(const std::string& name);
std::size_t log_handler_count(const std::string& name);
void set_log_level(const std::string& name, spdlog::level::level_enum level);

}  // namespace kov::logging
