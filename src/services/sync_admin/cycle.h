// One sync cycle started by a person or another till (the manual sync, the full reconciliation), and
// how it ended: ran, held back by the clock check, failed in this very attempt, or refused because
// another cycle held the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/sync_admin/clock_notice.h"
#include "services/sync_admin/control.h"

namespace kov::services::sync_admin {

using Json = nlohmann::json;

struct CycleResult {
  // running: not done when the wait ended, it goes on in the background.
  enum class Kind { ran, running, clock_blocked, failed, busy };
  Kind kind = Kind::ran;
  // For a failure: why, when the manager says.
  std::string reason;
  // For a clock block: the manager's message and measured offset, as its status gives them.
  Json clock_message;
  Json clock_offset_seconds;
  // For a cycle that ran: the store's changes it left held until the cloud's time reaches their stamps.
  ClockHeld held_for_clock;
};

// Runs one cycle in the calling thread; with a `budget`, waits for it no longer than that (a manager
// that cannot bound its cycles runs it in full). The request's own read transaction ends first, so
// that the cycle's writes never wait for it. A cycle a person asked for (`manual`) first ends the
// pause of every change of the store that waits out a back-off after a refused try, so that it is sent
// in this cycle (release_back_offs).
CycleResult run_cycle(orm::Session& session, SyncControl& manager, bool manual, bool force_full,
                      std::optional<std::chrono::milliseconds> budget = std::nullopt);

// Makes the store's pending changes that wait out a back-off due now, in a write turn of its own:
// those held for a stamp ahead of the cloud's clock, or for a name or value another record holds,
// keep waiting (no retry mends them sooner). Returns how many were made due.
std::int64_t release_back_offs(orm::Session& session, const std::string& store_uuid);

}  // namespace kov::services::sync_admin
