// The framework's log: the application's named logger "app", created on first use when the
// program has not configured it.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace kov::web {

std::shared_ptr<spdlog::logger> app_logger();

}  // namespace kov::web
