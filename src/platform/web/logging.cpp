#include "platform/web/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace kov::web {

std::shared_ptr<spdlog::logger> app_logger() {
  if (auto logger = spdlog::get("app")) return logger;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto logger = spdlog::get("app")) return logger;
  return spdlog::stderr_color_mt("app");
}

}  // namespace kov::web
