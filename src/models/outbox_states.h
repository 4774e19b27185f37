// The states an outbox row (`operation_log`) stores in `status` and `error_kind`. Written into local
// databases, compared in statements and shown on the sync pages, so each text stays exactly as it is;
// code names them by these enums, and statements bind their texts as parameters.
#pragma once

#include <array>
#include <span>

#include "models/state_text.h"

namespace kov::models {

// `operation_log.status`.
enum class OutboxStatus {
  // Waits to be sent: untried, waiting out a refusal's back-off, or held (a clash with the store's
  // record, a user name another store holds, a stamp ahead of the cloud's clock; see the error kinds).
  pending,
  // Given up after the last retry; only the repair brings it back.
  dead_letter,
  // Written by older versions and no longer: the repair sends "ERROR" and "SKIPPED" rows again, the
  // damaged-database check counts "FAILED" ones as unsent, and a schema rebuild drops "SENT" ones.
  legacy_error,
  legacy_skipped,
  legacy_failed,
  legacy_sent,
};
inline std::span<const StateName<OutboxStatus>> state_names(OutboxStatus) {
  static constexpr StateName<OutboxStatus> names[] = {
      {OutboxStatus::pending, "PENDING"},      {OutboxStatus::dead_letter, "DEAD_LETTER"},
      {OutboxStatus::legacy_error, "ERROR"},   {OutboxStatus::legacy_skipped, "SKIPPED"},
      {OutboxStatus::legacy_failed, "FAILED"}, {OutboxStatus::legacy_sent, "SENT"}};
  return names;
}

// `operation_log.error_kind`: why the row's last attempt did not go through.
enum class OutboxErrorKind {
  // The record could not be put into the wire form, or is no longer in the local database.
  serialization,
  // The record was stamped ahead of the cloud's clock: held, not counted, until the cloud's time
  // reaches the stamp.
  clock_skew,
  // The cloud has not got the record's parent yet.
  foreign_key,
  // A text the cloud cannot store (a NUL character in it).
  invalid_text,
  // A natural key the store's record holds, or a parent waiting so: waits uncounted.
  conflict,
  // A user name another store holds, or a record of that user: waits uncounted.
  name_taken,
  // Any other failure: the cloud refused, or could not be reached.
  transport,
};
inline std::span<const StateName<OutboxErrorKind>> state_names(OutboxErrorKind) {
  static constexpr StateName<OutboxErrorKind> names[] = {
      {OutboxErrorKind::serialization, "serialization"}, {OutboxErrorKind::clock_skew, "clock_skew"},
      {OutboxErrorKind::foreign_key, "foreign_key"},     {OutboxErrorKind::invalid_text, "invalid_text"},
      {OutboxErrorKind::conflict, "conflict"},           {OutboxErrorKind::name_taken, "name_taken"},
      {OutboxErrorKind::transport, "transport"}};
  return names;
}

// The kinds whose rows wait uncounted for the store's record or the user name to be settled.
inline constexpr std::array kWaitingErrorKinds{OutboxErrorKind::conflict, OutboxErrorKind::name_taken};

}  // namespace kov::models
