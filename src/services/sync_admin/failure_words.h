// What a failure of the sync means for the shop, in the till's own sentences: the page shows these,
// never the cloud's answer (a status line, a JSON body, a database's refusal), which goes to the log.
#pragma once

#include <optional>
#include <string>

#include "models/outbox_states.h"

namespace kov::services::sync_admin {

// The sentence of a failed sync cycle is the cloud client's (cloud_client/failure_words.h): the sync
// engine words its own failures with it.

// One change of the outbox as the sync page tells why it has not gone: by the kind of its last
// refusal (models/outbox_states.h), whether it was given up, and, for the texts the till writes itself
// (a name or e-mail held elsewhere, a NUL in a text, a clock ahead), that text.
struct RefusedChange {
  std::string table_name;
  std::optional<models::OutboxErrorKind> error_kind;  // none: no kind, or a text of no known kind
  std::string last_error;
  bool given_up = false;
  bool own_device = false;  // the change is of this till's own device record
};
std::string change_failure_words(const RefusedChange& change);

// A pulled change this till could not apply yet.
std::string pull_failure_words(const std::string& table_name);

}  // namespace kov::services::sync_admin
