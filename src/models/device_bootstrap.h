// The till's device record at start-up: found by the permanent identifier or created, refreshed, and
// turned into the store, device and branch identifiers the settings take; and the duplicate check.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/tenancy.h"

namespace kov::models {

// The permanent identifier and the computer's metadata record (hostname, system_info, ...), as the
// device identity service gives them.
struct DeviceIdentity {
  std::string identifier;
  nlohmann::json metadata;
};
using IdentifyDevice = std::function<DeviceIdentity()>;

// The till's tenant identifiers, store first: store and branch are empty until the till is enrolled.
struct DeviceBootstrap {
  std::optional<std::string> store_uuid;
  std::string device_uuid;  // the device record's key, never the permanent identifier
  std::optional<std::string> branch_uuid;
};

// Finds the device record whose stable_identifier is the permanent identifier (deleted rows too) or
// creates it, refreshes its metadata, name and last_seen, logs its store link and commits. When that
// fails the session is rolled back and the stored record, if any, is returned as it was (read-only
// fallback); otherwise the failure is thrown. A failure of `identify` is thrown as it is.
DeviceBootstrap get_or_create_store_and_device(orm::Session& session, const IdentifyDevice& identify);

// Pairs of distinct device records sharing one non-empty stable_identifier, in table order; each
// pair is logged. Changes nothing; an empty list on failure (logged, session rolled back).
std::vector<std::pair<std::shared_ptr<DeviceRegistry>, std::shared_ptr<DeviceRegistry>>>
cleanup_duplicate_devices(orm::Session& session);

}  // namespace kov::models
