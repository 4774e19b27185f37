#include "services/sync_admin/repair.h"

#include "models/logs.h"
#include "services/transaction.h"

namespace kov::services::sync_admin {

Done requeue_failed(orm::Session& session, const std::string& store_uuid) {
  // A failure rolls the three statements back together; the caller hears of it.
  WriteTurn turn(session);
  // A change given up for clock skew (by a till built before such changes were held) was never at
  // fault: it comes back too, and the next cycle works out when the cloud's time lets it go. Its
  // last error then says so, not that the record must be saved again.
  session.execute(
      "UPDATE operation_log SET last_error = :held WHERE status IN ('ERROR', 'SKIPPED', 'DEAD_LETTER') AND "
      "error_kind = 'clock_skew' AND store_uuid = :store",
      {{"held", models::kClockHoldMessage}, {"store", store_uuid}});
  session.execute(
      "UPDATE operation_log SET status = 'PENDING', retry_count = 0 WHERE status IN ('ERROR', 'SKIPPED', "
      "'DEAD_LETTER') AND store_uuid = :store",
      {{"store", store_uuid}});
  session.execute(
      "UPDATE operation_log SET next_retry_at = NULL WHERE status = 'PENDING' AND next_retry_at IS NOT "
      "NULL AND store_uuid = :store",
      {{"store", store_uuid}});
  turn.commit();
  return {};
}

}  // namespace kov::services::sync_admin
