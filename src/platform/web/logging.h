// The framework's log: the application's named logger "app", from the process's one registry, so the
// program's levels and handlers apply to it.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace kov::web {

std::shared_ptr<spdlog::logger> app_logger();

}  // namespace kov::web
