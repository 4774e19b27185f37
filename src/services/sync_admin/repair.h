// The outbox repair an administrator asks for: failed changes of the till's store queued again.
#pragma once

#include <string>

#include "platform/orm/orm.h"
#include "services/outcome.h"

namespace kov::services::sync_admin {

// Puts the store's failed, skipped and dead-lettered changes back to pending with a fresh count (those
// given up for clock skew included: the next cycle holds them until their time has come), and makes
// the pending changes waiting out a back-off due at once, their count kept so that a refusal that
// persists still ends as a dead letter (a change held for the clock is held again by the next cycle,
// which works its due time out afresh). Only this store's rows: the outbox may hold rows another store
// left on this till. Commits; on a failure rolls back and lets the error through.
Done requeue_failed(orm::Session& session, const std::string& store_uuid);

}  // namespace kov::services::sync_admin
