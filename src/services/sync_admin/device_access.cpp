/*
 * Finds the device by its key and refuses an unknown one; a device without a store fails whenever
 * a store is asked for.
 */
#include "services/sync_admin/device_access.h"

#include "models/tenancy.h"

namespace kov::services::sync_admin {

bool device_key_admits(orm::Session& session, const std::string& key, const std::string& store_uuid) {
  auto device = session.query<models::DeviceRegistry>().filter_by("device_key", orm::Value(key)).first();
  return device && device->is_live_and_active() &&
         (store_uuid.empty() || device->store_uuid.value_or("") == store_uuid);
}

}  // namespace kov::services::sync_admin
