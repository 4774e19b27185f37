// The stores this machine's own database knows of an owner: what the portal falls back on when the
// cloud names none (a till that registered its store, a cloud that cannot be reached).
#pragma once

#include <optional>
#include <string>

#include "cloud_client/supabase_client.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"

namespace kov::services::portal {

using Json = nlohmann::json;

// The earliest-created live store the user owns, or none.
std::optional<std::string> first_owned_store(orm::Session& session, const std::string& owner);
// The live stores the user owns in the portal's store form {uuid, name, location, owner_id}; when
// there are none, the live store `linked` (the user's own store) if there is one.
Json owned_local_stores(orm::Session& session, const std::string& owner, const std::string& linked);
// One live store as the portal shows the active store {uuid, name, location}, or none.
std::optional<Json> local_store(orm::Session& session, const std::string& uuid);

// This till's own settings row of the store (the receipt texts and branding it prints with), as the
// settings page shows a settings row; none when it holds no live row of that store.
std::optional<Json> local_settings(orm::Session& session, const std::string& store_uuid);

// Makes `store_uuid` the user's own store when the user has none yet (the first store an owner
// creates), and commits.
void adopt_store(orm::Session& session, models::User& user, const std::string& store_uuid);

}  // namespace kov::services::portal
