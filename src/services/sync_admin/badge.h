// The top bar's sync badge: whether the till is in step with the cloud, from the outbox and the
// manager's state.
#pragma once

#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/sync_admin/control.h"
#include "services/sync_admin/outbox_counts.h"

namespace kov::services::sync_admin {

using Json = nlohmann::json;

// {state, label, class, pending, dead_letters} or null when the till has no sync manager (no facts).
// `state` is "clock_blocked", "failing", "pending" or "in_step", decided in that order.
Json sync_badge(const OutboxCounts& outbox, const std::optional<SyncControl::Facts>& facts);
// The same over the store's outbox as it stands; an empty store counts every store's outbox rows.
Json sync_badge(orm::Session& session, const std::optional<SyncControl::Facts>& facts,
                const std::string& store_uuid);

}  // namespace kov::services::sync_admin
