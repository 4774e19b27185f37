// Whether a bearer key lets another till call this till's sync endpoints.
#pragma once

#include <string>

#include "platform/orm/orm.h"

namespace kov::services::sync_admin {

// True when the key belongs to an enrolled, active, live device of `store_uuid` (of any store when
// it is empty): a till of another store holds a valid key too, but not for this till's state.
bool device_key_admits(orm::Session& session, const std::string& key, const std::string& store_uuid);

}  // namespace kov::services::sync_admin
