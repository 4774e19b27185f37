// What every page tells of the outbox, read in one statement: the figures the top bar's sync badge and
// the clock notice show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::sync_admin {

// The store's changes the push holds until the cloud's time reaches their stamps, and the latest of
// their due times (ISO text, UTC) when there are any.
struct ClockHeld {
  std::int64_t count = 0;
  std::optional<std::string> last_due;
};

struct OutboxCounts {
  std::int64_t pending = 0;       // waiting to be sent, whatever for
  std::int64_t dead_letters = 0;  // given up
  std::int64_t refused = 0;       // pending after the cloud refused them on a try
  ClockHeld held_for_clock;       // pending until the cloud's time reaches their stamps
};

// The store's outbox counts; an empty store counts every store's rows.
OutboxCounts count_outbox(orm::Session& session, const std::string& store_uuid);

}  // namespace kov::services::sync_admin
