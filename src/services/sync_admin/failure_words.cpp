/*
 * Picks the owner's sentence for a change that did not go out or come in, by comparing the
 * refusal's kind from the special cases to the general one. The first match returns, so the order
 * of the tests is part of the result.
 */
#include "services/sync_admin/failure_words.h"

namespace kov::services::sync_admin {

using Kind = models::OutboxErrorKind;

// A change without a kind equals none of the kinds compared here and so reaches the general
// sentence at the end.
std::string change_failure_words(const RefusedChange& change) {
  const std::optional<Kind> kind = change.error_kind;
  // The texts the till writes itself already say what the owner can do.
  if (kind == Kind::name_taken || kind == Kind::invalid_text || kind == Kind::clock_skew)
    return change.last_error;
  // Must stand before the general conflict test, which would otherwise tell the owner that a
  // device conflict settles itself.
  if (kind == Kind::conflict && change.table_name == "device_registry")
    return change.own_device
               ? "The cloud holds an earlier record of this computer from when this till was enrolled "
                 "before, and refuses a second one. Deactivate this till and enrol it again: it then takes "
                 "up that record. Nothing of the shop is lost."
               : "The cloud holds another record of this till's computer. It is settled when that till is "
                 "enrolled again.";
  if (kind == Kind::conflict)
    return "Another record of the store already has this name or code. This till takes the store's record "
           "at its next sync and moves everything recorded under its own to it; nothing needs doing.";
  // `given_up` decides whether the owner must act: a waiting change goes by itself, a given-up one
  // needs the retry.
  if (kind == Kind::foreign_key)
    return change.given_up
               ? "The cloud never received a record this change depends on, so it was given up. Use "
                 "\"Retry failed changes\" once that record has been sent."
               : "The cloud has not got a record this change depends on yet. It is sent by itself once "
                 "that record has gone; nothing needs doing.";
  // The advice is the same whether or not the change was given up.
  if (kind == Kind::serialization)
    return "This change could not be read from the till's database (its record may have been removed). "
           "Use \"Retry failed changes\"; if it fails again, contact support.";
  // Takes each remaining kind as well as none, so every change gets a sentence.
  return change.given_up
             ? "The cloud refused this change at every try, so it was given up. Use \"Retry failed "
               "changes\" to send it again; if the cloud refuses it again, contact support."
             : "The cloud did not take this change at its last try. It is sent again by itself (\"Sync "
               "now\" sends it at once); if it keeps failing, contact support.";
}

// The table name alone chooses the sentence; the cause of the failure is not passed in.
std::string pull_failure_words(const std::string& table_name) {
  if (table_name == "user")
    return "A staff account from the cloud could not be added on this till: an account of this till "
           "already has its user name or e-mail. Give one of the two another e-mail; it is added at the "
           "next sync.";
  return "This change from the cloud could not be applied on this till yet. It is tried again at every "
         "sync; if it stays, contact support.";
}

}  // namespace kov::services::sync_admin
