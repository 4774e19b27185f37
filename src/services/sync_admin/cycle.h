// One sync cycle started by a person or another till (the manual sync, the full reconciliation), and
// how it ended: ran, held back by the clock check, failed in this very attempt, or refused because
// another cycle held the manager.
#pragma once

#include "platform/orm/orm.h"
#include "services/sync_admin/clock_notice.h"
#include "services/sync_admin/control.h"

namespace kov::services::sync_admin {

struct CycleResult {
  enum class Kind { ran, clock_blocked, failed, busy };
  Kind kind = Kind::ran;
  // For a clock block: the manager's message and measured offset, as its status gives them.
  Json clock_message;
  Json clock_offset_seconds;
  // For a cycle that ran: the store's changes it left held until the cloud's time reaches their stamps.
  ClockHeld held_for_clock;
};

// Runs one cycle in the calling thread. The request's own read transaction ends first, so that the
// cycle's writes never wait for it.
CycleResult run_cycle(orm::Session& session, SyncControl& manager, bool manual, bool force_full);

}  // namespace kov::services::sync_admin
