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
  using Status = models::OutboxStatus;
  // Rows given up by this version, and those older versions left in states no longer written.
  const orm::Params given_up{{"error", text_of(Status::legacy_error)},
                             {"skipped", text_of(Status::legacy_skipped)},
                             {"dead", text_of(Status::dead_letter)},
                             {"store", store_uuid}};
  orm::Params held = given_up;
  held.emplace_back("held", models::kClockHoldMessage);
  held.emplace_back("clock", models::text_of(models::OutboxErrorKind::clock_skew));
  session.execute(
      "UPDATE operation_log SET last_error = :held WHERE status IN (:error, :skipped, :dead) AND "
      "error_kind = :clock AND store_uuid = :store",
      held);
  orm::Params again = given_up;
  again.emplace_back("pending", text_of(Status::pending));
  session.execute(
      "UPDATE operation_log SET status = :pending, retry_count = 0 WHERE status IN (:error, :skipped, "
      ":dead) AND store_uuid = :store",
      again);
  session.execute(
      "UPDATE operation_log SET next_retry_at = NULL WHERE status = :pending AND next_retry_at IS NOT "
      "NULL AND store_uuid = :store",
      {{"pending", text_of(Status::pending)}, {"store", store_uuid}});
  turn.commit();
  return {};
}

}  // namespace kov::services::sync_admin
