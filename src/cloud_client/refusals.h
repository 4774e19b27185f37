// What the cloud said of a failed call, and what that means to the caller that made it. The cloud's
// answer is read here once, where it arrives: PostgREST's JSON error body into its members (SQL state,
// the function's marker, message, details, hint) and each entry of the bulk upsert's `errors` into its
// SQL state. Callers decide on those members, and on the failure's kind and status, by equality.
//
// This is also the one reader of the cloud's words: where a caller's contract still names words of an
// error's text (a transport failure's "timeout", a refusal's "not found" in any case, a missing parent's
// "foreign key" in an answer that sends no SQL state), the test is made in refusals.cpp and nowhere else.
// Each call's rules are tried in the order its callers rely on, so a failure holding two reads as the
// first.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::cloud_client {

// --- The cloud's answer, read into its members ------------------------------------------------------

// The SQL states the till decides on.
namespace sql_state {
inline constexpr std::string_view kForeignKeyViolation = "23503";  // the row's parent is missing
inline constexpr std::string_view kUniqueViolation = "23505";      // another row holds the key
}  // namespace sql_state

// PostgREST's error body, {"code", "message", "details", "hint"}. A cloud function refuses by raising
// its marker as its message, alone or among other words ("INVALID_CODE", "USERNAME_TAKEN").
struct CloudAnswer {
  // The body was a JSON object. Otherwise the members below are empty, but for what `sql_state`,
  // `column` and `constraint` read from the body's text.
  bool read = false;
  std::string code;  // as sent: an SQL state ("23503") or PostgREST's own code ("PGRST204")
  // `code` when it is an SQL state; for an answer that sends none, the state PostgreSQL's own wording
  // names ("violates foreign key constraint": 23503, "duplicate key value": 23505); else empty.
  std::string sql_state;
  std::string message, details, hint;
  // The words (runs of letters, digits and underscores) of the code, message, details and hint, in
  // that order: a cloud function's marker is one of them.
  std::vector<std::string> markers;
  // The column a refusal says the table lacks (PostgREST's "Could not find the 'c' column",
  // PostgreSQL's "column t.c does not exist"); empty when it names none.
  std::string column;
  // The unique constraint a unique violation names (... unique constraint "uq_user_email").
  std::string constraint;

  // A marker equal to `marker` as written, or in any case of letters.
  bool has_marker(std::string_view marker) const;
  bool has_marker_any_case(std::string_view marker) const;

  static CloudAnswer of_body(std::string_view body);
};

// One table's entry in a bulk upsert's `errors`, {"table", "code", "error"}.
struct BatchError {
  std::string code;  // the entry's own `code`; empty when it sent none
  // `code`; for an entry without one, the state that heads its text ("23503: ...", the form the cloud
  // function writes), else 23503 when its text names a missing parent (names_missing_parent), else
  // empty.
  std::string sql_state;
  std::string text;        // its `error`: empty when absent or null
  std::string constraint;  // the unique constraint a unique violation names
};

// A list member of the bulk upsert's answer (`errors`, `batches`, a batch's `accepted` …): a missing or
// null one reads as empty; one of another shape raises std::runtime_error in the words the push charges.
const nlohmann::json& bulk_answer_list(const nlohmann::json& object, const char* name);

// The first entry of the answer's `errors` that names `table`; none when no entry does, or when the
// answer is not an object. Raises std::runtime_error, in the words the push charges, when `errors` is
// not a list, an entry is not a mapping, or an `error` is not text.
std::optional<BatchError> table_error(const nlohmann::json& answer, const std::string& table);

// Whether a text names a missing parent: "23503" (its SQL state), or "foreign key" in any case. For
// a cloud text that carries no SQL state of its own.
bool names_missing_parent(std::string_view text);

// --- What each call's callers read of a failure -----------------------------------------------------
// For a failure that carries the cloud's answer (a refusal or a server failure with a JSON body), the
// rules read its members; for one that does not (a transport failure after the last attempt, an answer
// that is not JSON, an error that is not the cloud's), they read the failure's text.

// activate_pos_device, for the enrolment page and its JSON endpoint.
enum class ActivationFailure {
  kInvalidCode,            // marker "INVALID_CODE": no such code, or expired, or used already
  kStoreOrBranchNotFound,  // marker "STORE_NOT_FOUND" or "BRANCH_NOT_FOUND"
  // The cloud lacks the function (404, "RPC not found"), or its words say "not found" in any case
  // or "404".
  kServiceUnavailable,
  kNoConnection,  // "timeout" or "connection" in any case: the last attempt timed out or broke off
  kOther,
};
ActivationFailure activation_failure(const std::exception& error);

// onboard_new_owner, for the owner's registration on a till.
enum class OnboardingFailure {
  kDuplicate,  // marker "USERNAME_TAKEN", "EMAIL_TAKEN" or "DUPLICATE", in any case
  kOther,
};
OnboardingFailure onboarding_failure(const std::exception& error);

// register_owner, sent before the portal makes a new store.
enum class OwnerRegistrationFailure {
  kAlreadyRegistered,  // marker "USERNAME_TAKEN" in any case: the owner is in the cloud already
  kOther,
};
OwnerRegistrationFailure owner_registration_failure(const std::exception& error);

// The portal's writes of a new store and its first branch.
enum class StoreWriteFailure {
  kDuplicate,      // marker "DUPLICATE" as written, or a unique violation (PostgreSQL's "duplicate key")
  kOwnerNotFound,  // marker "OWNER_NOT_FOUND"
  kOther,
};
StoreWriteFailure store_write_failure(const std::exception& error);

// The portal's write of a new user.
enum class UserWriteFailure {
  // A unique violation naming uq_user_username: another account holds the user name, perhaps one of
  // another store that the portal's reads do not see.
  kUsernameTaken,
  kOther,
};
UserWriteFailure user_write_failure(const std::exception& error);

// The availability probe of the bulk upsert, for a failure other than the cloud's refusal.
enum class ProbeFailure {
  kNoConnection,  // "timeout", "timed out" or "connection" in any case: worth no new verdict
  kOther,
};
ProbeFailure probe_failure(const std::exception& error);

}  // namespace kov::cloud_client
