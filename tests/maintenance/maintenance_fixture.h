// Shared pieces of the maintenance tests: encrypted databases in a temporary folder, a logger that
// keeps its lines, and a snapshot of a schema to compare two runs.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "config/utils.h"
#include "platform/orm/connection.h"
#include "platform/sys/testing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kov::maintenance_testing {

// A database under its own key file, opened as the till opens its own.
struct Encrypted {
  sys::TestMachineFacts facts;
  sys::TestRandom random;
  orm::Connection open(const std::string& path) {
    return orm::Connection(config::create_encrypted_connection(path, facts, random));
  }
};

struct CapturedLogger {
  std::shared_ptr<kov::testing::CaptureSink> sink = std::make_shared<kov::testing::CaptureSink>();
  spdlog::logger log{"maintenance-test", sink};
  CapturedLogger() { log.set_level(spdlog::level::trace); }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& l : sink->lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  bool has_prefix(spdlog::level::level_enum level, const std::string& prefix) {
    for (const auto& l : sink->lines())
      if (l.level == level && l.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int count_level(spdlog::level::level_enum level) {
    int n = 0;
    for (const auto& l : sink->lines()) n += l.level == level;
    return n;
  }
};

// Every object of the schema with its SQL text: equal snapshots mean nothing was created, altered,
// rebuilt or dropped.
inline std::string schema_snapshot(orm::Connection& c) {
  std::string out;
  for (const auto& row : c.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    out +=
        row[0].as_text() + " " + row[1].as_text() + ": " + (row[2].is_null() ? "" : row[2].as_text()) + "\n";
  return out;
}

inline std::int64_t scalar(orm::Connection& c, const std::string& sql) {
  return c.query(sql)[0][0].as_integer();
}

}  // namespace kov::maintenance_testing
