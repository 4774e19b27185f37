#include "platform/logging/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kov::logging {

namespace {

struct LoggerNode {
  std::vector<spdlog::sink_ptr> handlers;
  std::optional<spdlog::level::level_enum> level;
};

struct Hierarchy {
  std::mutex mutex;
  std::map<std::string, LoggerNode> nodes;
};

Hierarchy& hierarchy() {
  static Hierarchy h;
  return h;
}

std::string parent_name(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Says on standard error that a handler failed, at most once a minute (a disk that is full stays full
// for every record after it). Never throws.
void report_handler_failure(const char* what) noexcept {
  static std::atomic<long long> last_report{0};
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  long long last = last_report.load();
  if (last != 0 && now - last < 60) return;
  if (!last_report.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
  std::fprintf(stderr, "a log handler could not write a record: %s\n", what);
}

// The only sink of every logger made by get_logger: it applies the effective level and hands the
// record to the handlers along the logger's ancestry, keeping the record's own logger name.
class HierarchySink final : public spdlog::sinks::sink {
 public:
  explicit HierarchySink(std::string name) : name_(std::move(name)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::vector<spdlog::sink_ptr> handlers;
    {
      Hierarchy& h = hierarchy();
      std::lock_guard lock(h.mutex);
      spdlog::level::level_enum effective = spdlog::level::warn;
      for (std::string n = name_;; n = parent_name(n)) {
        auto it = h.nodes.find(n);
        if (it != h.nodes.end() && it->second.level) {
          effective = *it->second.level;
          break;
        }
        if (n.empty()) break;
      }
      if (msg.level < effective) return;
      for (std::string n = name_;; n = parent_name(n)) {
        auto it = h.nodes.find(n);
        if (it != h.nodes.end())
          handlers.insert(handlers.end(), it->second.handlers.begin(), it->second.handlers.end());
        if (n.empty()) break;
      }
    }
    for (const auto& handler : handlers) {
      if (!handler->should_log(msg.level)) continue;
      // A handler that cannot write (its file on a full or read-only disk) must neither keep the record
      // from the other handlers nor throw into the code that logged: logging happens in error paths,
      // whose own answer has to reach the person waiting for it.
      try {
        handler->log(msg);
      } catch (const std::exception& e) {
        report_handler_failure(e.what());
      } catch (...) {
        report_handler_failure("unknown error");
      }
    }
    if (handlers.empty() && msg.level >= spdlog::level::warn) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.payload.size()), msg.payload.data());
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  static std::mutex creation_mutex;
  std::lock_guard lock(creation_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<HierarchySink>(name));
  // Levels are decided by the hierarchy, so the logger itself lets everything through.
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_handler(const std::string& name, spdlog::sink_ptr handler) {
  Hierarchy& h = hierarchy();
  std::lock_guard lock(h.mutex);
  h.nodes[name].handlers.push_back(std::move(handler));
}

bool add_log_handler_if_none(const std::string& name, spdlog::sink_ptr handler) {
  Hierarchy& h = hierarchy();
  std::lock_guard lock(h.mutex);
  LoggerNode& node = h.nodes[name];
  if (!node.handlers.empty()) return false;
  node.handlers.push_back(std::move(handler));
  return true;
}

void remove_log_handlers(const std::string& name) {
  Hierarchy& h = hierarchy();
  std::lock_guard lock(h.mutex);
  h.nodes[name].handlers.clear();
}

std::size_t log_handler_count(const std::string& name) {
  Hierarchy& h = hierarchy();
  std::lock_guard lock(h.mutex);
  auto it = h.nodes.find(name);
  return it == h.nodes.end() ? 0 : it->second.handlers.size();
}

void set_log_level(const std::string& name, spdlog::level::level_enum level) {
  Hierarchy& h = hierarchy();
  std::lock_guard lock(h.mutex);
  h.nodes[name].level = level;
}

}  // namespace kov::logging
