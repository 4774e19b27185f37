// What the till settled between two tills' copies of the store's records, kept in `conflict_log` (a
// table of the till's own, never synchronised) so that the owner reads on the sync page what changed
// and why: whose edit of a row won, which two records of one name became one, what done twice was
// counted once. Nothing is settled silently.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/orm/orm.h"

namespace kov::models::conflicts {

// The kinds of settlement, as `conflict_log.resolution` holds them.
inline constexpr const char* kRemoteWon = "remote_won";  // another till's later edit replaced ours
inline constexpr const char* kLocalWon = "local_won";    // our later edit replaced another till's
inline constexpr const char* kMerged = "merged";         // our record of a name became the store's
inline constexpr const char* kRenameAsked = "rename_asked";  // a name another store holds: waits
inline constexpr const char* kValueTaken = "value_taken";    // a unique value another record holds: waits
inline constexpr const char* kReversed = "reversed";     // done on two tills, undone on this one
inline constexpr const char* kReapplied = "reapplied";   // applied again in turn over another till's
inline constexpr const char* kRecounted = "recounted";   // a closed figure counted again
inline constexpr const char* kRevalued = "revalued";     // revalued on two tills: our entry counts from theirs
inline constexpr const char* kEditsCounted = "edits_counted";  // one sale edited on two tills: both count
inline constexpr const char* kFirstStands = "first_stands";    // resolved on two tills: the first to the cloud stands
inline constexpr const char* kKept = "kept";             // another till's record of a name became ours

struct Note {
  std::string store_uuid;
  std::string table_name;
  std::string record_uuid;
  nlohmann::json local;   // this till's version (or what it held), null when none
  nlohmann::json remote;  // the other version (the store's, another till's), null when none
  std::string resolution; // one of the kinds above
};

// Adds the note to the session (written with the caller's flush or commit; no outbox row: the table is
// not synchronised), keyed `uuid`, or a fresh key when empty.
void note(orm::Session& session, const Note& note, const std::string& uuid = "");

// The key of one merge: the same on every till for the same record giving way in the same store, so
// that the record of the merge and the note of the till that kept its record share it, and a merge
// that till learns of twice (settling it itself, then pulling the record) is noted once.
std::string merge_uuid(const std::string& store_uuid, const std::string& table, const std::string& gave_way_uuid);

}  // namespace kov::models::conflicts
