// What the owner's operations share: the owner's event line, and the commit of an action followed by
// that line.
#pragma once

#include <memory>
#include <string>

#include "models/logs.h"
#include "platform/orm/session.h"
#include "services/transaction.h"

namespace kov::services::owner {

// The owner's event line: stored as given (its time is the row's own) in a turn of its own. A failure
// reaches the calling action, whose own change is already committed.
inline void log_event(orm::Session& session, const std::string& message) {
  WriteTurn turn(session);
  auto line = std::make_shared<models::Log>();
  line->message = message;
  session.add(line);
  turn.commit();
}

// The action's own write: added and committed with the turn; then its event line.
inline void save_and_log(WriteTurn& turn, const std::shared_ptr<orm::Record>& record,
                         const std::string& event) {
  turn.session().add(record);
  turn.commit();
  log_event(turn.session(), event);
}

inline std::string owner_says(const models::User& owner) {
  return "Owner '" + owner.username.value_or("") + "'";
}

}  // namespace kov::services::owner
