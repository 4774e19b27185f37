// The till's own standing in the cloud: at each cycle it reads its device_registry row there, so that
// a till the owner revoked stops, and one the owner re-enabled or moved works again.
#pragma once

#include <spdlog/logger.h>

#include "cloud_client/supabase_client.h"
#include "platform/orm/orm.h"
#include "platform/web/settings.h"

namespace kov::sync::engine {

enum class DeviceStanding {
  kUnknown,  // no enrolled record here, or the cloud did not answer: nothing changed
  kActive,   // the cloud row is active; the record matches it and the tenant settings are in place
  kShut,     // revoked, suspended or pending: the record says so, and the till must not sync
};

// Reads the cloud row of the settings' DEVICE_UUID with the local record's own store and key (a revoked
// till still reads its own row), copies its state (activation status, active flag, revocation time and
// reason, store and branch) onto the local record. A shut till keeps its settings until the request
// guard, seeing the record, refuses its next request and drops them; an active one gets DEVICE_KEY,
// STORE_UUID and BRANCH_UUID back from the record when they are missing. Never throws. `unanswered`,
// when given, tells whether the read got no answer at all (refused, timed out, unreadable).
DeviceStanding check_own_device(web::Settings& settings, orm::Session& session,
                                cloud_client::SupabaseClient& client, spdlog::logger& log,
                                bool* unanswered = nullptr);

}  // namespace kov::sync::engine
