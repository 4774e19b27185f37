// When a till's own user takes the uuid the cloud knows for the same user name, every local record
// that names the old uuid must name the new one, or it is left pointing at nobody. The cloud cannot
// hold rows of the old uuid: its foreign keys are immediate and the push goes parents first, so rows
// that name a user are stored only after that user, and the cloud's unique user name per store refuses
// a second user of the same name. The records are therefore changed as ordinary local changes, queued
// for the push after the user.
#pragma once

#include <cstdint>
#include <string>

#include "platform/orm/session.h"

namespace kov::sync::engine {

// Points every reference to user `old_uuid` in the synchronised tables at `new_uuid`, through the
// data model (so each changed record is stamped and queued), and defers the local foreign-key checks to
// the commit so that the caller may rewrite the user's own key in the same transaction. Runs inside the
// caller's write turn, which it neither flushes nor commits; must not run under the sync-operation flag.
// Returns the number of records changed.
std::int64_t remap_user_references(orm::Session& session, const std::string& old_uuid,
                                   const std::string& new_uuid);

}  // namespace kov::sync::engine
