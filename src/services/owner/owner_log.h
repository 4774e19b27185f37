// What the owner's operations share: the owner's event line, the write of an action followed by that
// line, and the guard that turns a failed write into the action's refusal.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "config/logging_config.h"
#include "models/logs.h"
#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::owner {

// The owner's event line: stored as given (its time is the row's own) and committed. A failure
// reaches the calling action, whose own change is already committed.
inline void log_event(orm::Session& session, const std::string& message) {
  auto line = std::make_shared<models::Log>();
  line->message = message;
  session.add(line);
  session.commit();
}

// The action's own write: added and committed; then its event line.
inline void save_and_log(orm::Session& session, const std::shared_ptr<orm::Record>& record,
                         const std::string& event) {
  session.add(record);
  session.commit();
  log_event(session, event);
}

inline std::string owner_says(const models::User& owner) {
  return "Owner '" + owner.username.value_or("") + "'";
}

// Runs the write block `body` and answers what it returns; a failure inside rolls back, logs
// `log_text` and the failure's text at error level and answers the refusal `refusal_text`.
template <class Body>
auto guarded(orm::Session& session, const char* log_text, const char* refusal_text, Body&& body)
    -> Outcome<std::invoke_result_t<Body&>> {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      session.rollback();
    } catch (...) {
      // The refusal is answered whatever the rollback does.
    }
    config::get_logger("app")->error("{}{}", log_text, e.what());
    return refuse(RefusalKind::failed, refusal_text);
  }
}

// Ends what a refused action began (its write lock, its reads) and answers the refusal.
inline Refusal refused(orm::Session& session, RefusalKind kind, std::string message) {
  session.rollback();
  return refuse(kind, std::move(message));
}

}  // namespace kov::services::owner
