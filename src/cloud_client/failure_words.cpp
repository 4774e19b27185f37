/*
 * Turns the exception that ended a sync cycle into one sentence for the shop. Errors other than
 * CloudError go to orm::person_text; a CloudError is sorted by its kind, and the HTTP status
 * matters only for a refusal.
 */
#include "cloud_client/failure_words.h"

#include "cloud_client/supabase_client.h"
#include "platform/orm/errors.h"

namespace kov::cloud_client {

std::string cycle_failure_words(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for another type instead of throwing, which is
  // what the next line tests.
  const auto* cloud = dynamic_cast<const CloudError*>(&error);
  if (!cloud) return orm::person_text(error);
  switch (cloud->kind()) {
    case CloudFailureKind::kNoAnswer:
      return "The cloud cannot be reached: check this till's internet connection. Sales and changes are "
             "kept on this till and sent once the cloud answers.";
    case CloudFailureKind::kServerFailed:
      return "The cloud has a fault of its own and took nothing of this sync. Sales and changes are kept "
             "on this till and sent at the next sync; if this lasts for hours, contact support.";
    case CloudFailureKind::kRefused:
      // These two statuses concern the key itself, so waiting for the next sync is not offered as
      // the cure; another refusal, such as 409, gets the general sentence below.
      if (cloud->status() == 401 || cloud->status() == 403)
        return "The cloud does not accept this till's key. If the till was removed from the store in the "
               "owner portal, enrol it again; otherwise contact support. Sales and changes are kept on "
               "this till.";
      return "The cloud refused this sync's request. Sales and changes are kept on this till and sent "
             "again at the next sync; if this lasts, contact support.";
    case CloudFailureKind::kMissingParent:
      return "The cloud lacks a record these changes depend on. It is sent first at the next sync; "
             "nothing needs doing.";
    case CloudFailureKind::kNotOffered:
      return "The cloud does not offer what this till asks of it: the cloud may be of an older version "
             "than this till. Contact support; sales and changes are kept on this till.";
    // Leaves the switch for the shared sentence at the end. Without a default label, a compiler's
    // switch warning can point out a kind added later.
    case CloudFailureKind::kUnexpected:
      break;
  }
  // The client's account of an answer of the wrong shape may carry the answer itself: the log has it.
  return unreadable_answer_words();
}

std::string unreadable_answer_words() {
  return "The cloud's answer could not be read (a network that shows its own page, such as a hotel's or "
         "a shop centre's, answers this way). Sales and changes are kept on this till and sent again at "
         "the next sync; if this lasts, contact support.";
}

}  // namespace kov::cloud_client
