#include "services/transaction.h"

#include "platform/logging/logging.h"

namespace kov::services {

Refusal WriteTurn::fail(const std::exception& error, std::string_view log_text, std::string sentence) {
  roll_back_logged();
  logging::get_logger("app")->error("{}{}", log_text, error.what());
  return refuse(RefusalKind::failed, std::move(sentence));
}

}  // namespace kov::services
