// What the sync pages and endpoints use of the application's sync manager: one cycle, its status, the
// connection probe, the re-queue and purge actions, and the manager's own state as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "models/cycle_states.h"

namespace kov::services::sync_admin {

using Json = nlohmann::json;

class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // One cycle in the calling thread; false when it did not run (busy, clock block, failure, no store).
  virtual bool sync(bool manual, bool force_full) = 0;
  // How a cycle that someone waits for stood when the wait ended.
  struct Waited {
    enum class Kind { completed, running, failed, clock_blocked, busy, not_run };
    Kind kind = Kind::not_run;
    std::string reason;  // failed: why
  };
  // One cycle waited for at most `budget`: what it did not finish by then it finishes in the
  // background; a cycle already running is waited for within the budget, then this one runs. None
  // when the manager cannot bound its cycles (then the caller runs sync()).
  virtual std::optional<Waited> sync_within(bool /*manual*/, bool /*force_full*/,
                                            std::chrono::milliseconds /*budget*/) {
    return std::nullopt;
  }
  // The manager's status object, or its error form {status: "error", error}.
  virtual Json get_status() = 0;
  // Probes the cloud and records whether the till is online; a failure reaches the caller.
  virtual bool test_connection() = 0;
  // Queues every record of the store again; returns the number of outbox rows added.
  virtual std::int64_t force_upsert_all() = 0;
  // Purges old synchronised tombstones; returns the number purged.
  virtual std::int64_t cleanup_orphaned_data() = 0;
  virtual std::optional<std::string> store_uuid() = 0;

  // The manager's own state as it stands, read without touching the database: what the badge and the
  // endpoints' answers need to tell a clock block, a failure and a busy manager apart.
  struct Facts {
    bool is_syncing = false;
    models::ClockStatus clock_status = models::ClockStatus::unknown;
    // The till's clock minus the cloud's as the last clock check measured it; none when it could not.
    std::optional<double> clock_offset_seconds;
    int consecutive_failures = 0;
    std::optional<models::AttemptStatus> last_attempt_status;
    std::optional<std::string> last_attempt_at;  // ISO text
    bool offline = false;  // the last cycle found no cloud at all
  };
  virtual Facts facts() = 0;
};

}  // namespace kov::services::sync_admin
