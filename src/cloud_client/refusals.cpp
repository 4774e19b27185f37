#include "cloud_client/refusals.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace kov::services {
namespace {

bool holds_any(const std::string& text, std::initializer_list<std::string_view> markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Markers read "in any case" are looked for, in lower case, in the lower-cased text.
std::string folded(const std::exception& error) { return text::lower(error.what()); }

}  // namespace

ActivationFailure activation_failure(const std::exception& error) {
  const std::string text = error.what();
  if (holds_any(text, {"INVALID_CODE"})) return ActivationFailure::kInvalidCode;
  if (holds_any(text, {"STORE_NOT_FOUND", "BRANCH_NOT_FOUND"}))
    return ActivationFailure::kStoreOrBranchNotFound;
  // The lower-case words are matched in any case, so "Store Not Found" without its marker reads as
  // a missing service, never as a missing store.
  const std::string any_case = text::lower(text);
  if (holds_any(any_case, {"not found"}) || holds_any(text, {"404"}))
    return ActivationFailure::kServiceUnavailable;
  if (holds_any(any_case, {"timeout", "connection"})) return ActivationFailure::kNoConnection;
  return ActivationFailure::kOther;
}

OnboardingFailure onboarding_failure(const std::exception& error) {
  return holds_any(folded(error), {"username_taken", "email_taken", "duplicate"})
             ? OnboardingFailure::kDuplicate
             : OnboardingFailure::kOther;
}

OwnerRegistrationFailure owner_registration_failure(const std::exception& error) {
  return holds_any(folded(error), {"username_taken"}) ? OwnerRegistrationFailure::kAlreadyRegistered
                                                      : OwnerRegistrationFailure::kOther;
}

StoreWriteFailure store_write_failure(const std::exception& error) {
  const std::string text = error.what();
  if (holds_any(text, {"DUPLICATE", "duplicate key"})) return StoreWriteFailure::kDuplicate;
  if (holds_any(text, {"OWNER_NOT_FOUND"})) return StoreWriteFailure::kOwnerNotFound;
  return StoreWriteFailure::kOther;
}

ProbeFailure probe_failure(const std::exception& error) {
  return holds_any(folded(error), {"timeout", "timed out", "connection"}) ? ProbeFailure::kNoConnection
                                                                          : ProbeFailure::kOther;
}

}  // namespace kov::services
