#include "services/sync_admin/outbox_counts.h"

#include "models/outbox_states.h"
#include "platform/tz/tz.h"
#include "services/sync_admin/status.h"

namespace kov::services::sync_admin {

OutboxCounts count_outbox(orm::Session& session, const std::string& store) {
  orm::Params params{{"pending", models::text_of(models::OutboxStatus::pending)},
                     {"dead", models::text_of(models::OutboxStatus::dead_letter)},
                     {"clock", models::text_of(models::OutboxErrorKind::clock_skew)}};
  const std::string where = store_condition(store, params);
  // Each figure is a count over index entries alone (the read indexes on the outbox's status and store):
  // a page never reads the waiting rows themselves, however many wait. A change is held for the clock
  // while the cloud's last answer to it was a clock-skew refusal; refused, while it failed on a try.
  const std::string pending = "status = :pending AND " + where;
  const orm::Rows rows = session.execute(
      "SELECT (SELECT COUNT(*) FROM operation_log WHERE " + pending +
          "), (SELECT COUNT(*) FROM operation_log WHERE status = :dead AND " + where +
          "), (SELECT COUNT(*) FROM operation_log WHERE retry_count > 0 AND " + pending +
          "), COUNT(*), MAX(next_retry_at) FROM operation_log WHERE last_error IS NOT NULL AND error_kind = "
          ":clock AND " +
          pending,
      params);
  OutboxCounts out;
  out.pending = rows.at(0)[0].as_integer();
  out.dead_letters = rows[0][1].as_integer();
  out.refused = rows[0][2].as_integer();
  out.held_for_clock.count = rows[0][3].as_integer();
  if (!rows[0][4].is_null()) {
    if (auto due = orm::parse_timestamp(rows[0][4].as_text()))
      out.held_for_clock.last_due = tz::format_iso(*due);
  }
  return out;
}

}  // namespace kov::services::sync_admin
