/*
 * Looks up the logger named "app" in the platform's logging registry.
 */
#include "platform/web/logging.h"

#include "platform/logging/logging.h"

namespace kov::web {

std::shared_ptr<spdlog::logger> app_logger() { return logging::get_logger("app"); }

}  // namespace kov::web
