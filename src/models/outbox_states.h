// The texts an outbox row (`operation_log`) stores in `status` and `error_kind`. Written into local
// databases, compared in statements and shown on the sync pages, so each text stays exactly as it is;
// code names them by these constants, and statements bind them as parameters.
#pragma once

namespace kov::models {

// `operation_log.status`.
namespace outbox_status {
// Waits to be sent: untried, waiting out a refusal's back-off, or held (a clash with the store's record,
// a user name another store holds, a stamp ahead of the cloud's clock; see the error kinds).
inline constexpr const char* kPending = "PENDING";
// Given up after the last retry; only the repair brings it back.
inline constexpr const char* kDeadLetter = "DEAD_LETTER";
// Written by older versions and no longer: the repair sends "ERROR" and "SKIPPED" rows again, the
// damaged-database check counts "FAILED" ones as unsent, and a schema rebuild drops "SENT" ones.
inline constexpr const char* kLegacyError = "ERROR";
inline constexpr const char* kLegacySkipped = "SKIPPED";
inline constexpr const char* kLegacyFailed = "FAILED";
inline constexpr const char* kLegacySent = "SENT";
}  // namespace outbox_status

// `operation_log.error_kind`: why the row's last attempt did not go through.
namespace outbox_error_kind {
// The record could not be put into the wire form, or is no longer in the local database.
inline constexpr const char* kSerialization = "serialization";
// The record was stamped ahead of the cloud's clock: held, not counted, until the cloud's time reaches
// the stamp.
inline constexpr const char* kClockSkew = "clock_skew";
// The cloud has not got the record's parent yet.
inline constexpr const char* kForeignKey = "foreign_key";
// A text the cloud cannot store (a NUL character in it).
inline constexpr const char* kInvalidText = "invalid_text";
// A natural key the store's record holds, or a parent waiting so: waits uncounted.
inline constexpr const char* kConflict = "conflict";
// A user name another store holds, or a record of that user: waits uncounted.
inline constexpr const char* kNameTaken = "name_taken";
// Any other failure: the cloud refused, or could not be reached.
inline constexpr const char* kTransport = "transport";
}  // namespace outbox_error_kind

}  // namespace kov::models
