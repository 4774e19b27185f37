// What every page tells about this till's clock: that it runs ahead of or behind the cloud's and by how
// much, what that means for the shop's sales, and what to do; or, once the clock is right, that changes
// made while it ran ahead wait for the cloud's time to reach them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/sync_admin/control.h"
#include "services/sync_admin/outbox_counts.h"

namespace kov::services::sync_admin {

using Json = nlohmann::json;

// The store's changes held for the clock (count_outbox's figure). An empty store counts every store's.
ClockHeld clock_held_changes(orm::Session& session, const std::string& store_uuid);

// A span of seconds in plain words, to the minute under an hour, to the minute under a day, to the hour
// beyond: "45 seconds", "1 minute", "10 minutes", "2 hours 5 minutes", "1 day", "3 days 4 hours".
std::string plain_duration(double seconds);

// {state, offset_seconds, offset_text, held, held_until, headline, meaning, advice}, or null when there
// is nothing to tell. `state` is "ahead" or "behind" while the last clock check found the till's clock
// beyond the limit (the cycle was held back), else "waiting" while changes are held for the clock.
Json clock_notice(models::ClockStatus clock_status, std::optional<double> offset_seconds,
                  const ClockHeld& held);

}  // namespace kov::services::sync_admin
