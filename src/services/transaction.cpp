/*
 * Ends a failed write turn as a logged refusal, and writes a session's pending records without
 * keeping them there.
 */
#include "services/transaction.h"

#include "platform/logging/logging.h"

namespace kov::services {

Refusal WriteTurn::fail(const std::exception& error, std::string_view log_text, std::string sentence) {
  roll_back_logged();
  logging::get_logger("app")->error("{}{}", log_text, error.what());
  return refuse(RefusalKind::failed, std::move(sentence));
}

void flush_and_let_go(orm::Session& session, const std::vector<std::shared_ptr<orm::Record>>& also) {
  // Copied before the flush, after which these records no longer count as new.
  std::vector<std::shared_ptr<orm::Record>> written = session.new_objects();
  written.insert(written.end(), also.begin(), also.end());
  session.flush();
  for (const auto& record : written)
    if (session.contains(*record)) session.expunge(*record);
}

}  // namespace kov::services
