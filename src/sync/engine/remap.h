// When a till's own record gives way to the store's record of the same natural key (a user name at
// sign-in, a category or product name met in the push or the pull), every local record that names the
// old uuid must name the new one, or it is left pointing at nobody. The cloud cannot hold rows of the
// old uuid: its foreign keys are immediate and the push goes parents first, so rows that name a parent
// are stored only after it, and the cloud's unique keys refuse a second parent of the same key. The
// records are therefore changed as ordinary local changes, queued for the push after the parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/orm/session.h"

namespace kov::sync::engine {

// One record whose reference was moved.
struct Repointed {
  const orm::Table* table = nullptr;
  std::string uuid;
};

// Points every reference to `old_uuid` of table `target` (the foreign keys the table descriptors
// declare, in every table of the data model) at `new_uuid`, through the data model (so each changed
// synchronised record is stamped and queued at the next flush), and defers the local foreign-key checks
// to the commit so that the caller may drop or rewrite the old row in the same transaction. A table that
// keeps one row per referenced record (a unique key over the reference) is left to the old row's
// delete rule: its rows are the till's own caches of that record. Runs inside the caller's write turn,
// which it neither flushes nor commits; must not run under the sync-operation flag.
std::vector<Repointed> remap_references(orm::Session& session, const std::string& target,
                                        const std::string& old_uuid, const std::string& new_uuid);

// remap_references for the user table. Returns the number of records changed.
std::int64_t remap_user_references(orm::Session& session, const std::string& old_uuid,
                                   const std::string& new_uuid);

}  // namespace kov::sync::engine
