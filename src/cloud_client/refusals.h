// What a failed call of the cloud means to the caller that made it. A cloud function refuses by raising,
// and its reason reaches the till only as a marker inside the error's text (the client passes the
// cloud's answer on in its message); these readers are the one place that looks for the markers. Each
// call's markers are tried in the order its callers rely on, so a text holding two reads as the first.
// Callers decide on the codes, never on an error's text.
#pragma once

#include <exception>

namespace kov::services {

// activate_pos_device, for the enrolment page and its JSON endpoint.
enum class ActivationFailure {
  kInvalidCode,            // "INVALID_CODE": no such code, or expired, or used already
  kStoreOrBranchNotFound,  // "STORE_NOT_FOUND" or "BRANCH_NOT_FOUND"
  kServiceUnavailable,  // "not found" in any case, or "404": the cloud lacks the function ("RPC not found")
  kNoConnection,        // "timeout" or "connection" in any case: the last attempt timed out or broke off
  kOther,
};
ActivationFailure activation_failure(const std::exception& error);

// onboard_new_owner, for the owner's registration on a till.
enum class OnboardingFailure {
  kDuplicate,  // "USERNAME_TAKEN", "EMAIL_TAKEN" or "DUPLICATE", in any case
  kOther,
};
OnboardingFailure onboarding_failure(const std::exception& error);

// register_owner, sent before the portal makes a new store.
enum class OwnerRegistrationFailure {
  kAlreadyRegistered,  // "USERNAME_TAKEN" in any case: the owner is in the cloud already
  kOther,
};
OwnerRegistrationFailure owner_registration_failure(const std::exception& error);

// The portal's writes of a new store and its first branch.
enum class StoreWriteFailure {
  kDuplicate,      // "DUPLICATE", or PostgreSQL's "duplicate key", as written
  kOwnerNotFound,  // "OWNER_NOT_FOUND"
  kOther,
};
StoreWriteFailure store_write_failure(const std::exception& error);

// The availability probe of the bulk upsert, for a failure other than the cloud's refusal.
enum class ProbeFailure {
  kNoConnection,  // "timeout", "timed out" or "connection" in any case: worth no new verdict
  kOther,
};
ProbeFailure probe_failure(const std::exception& error);

}  // namespace kov::services
