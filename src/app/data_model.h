// How the application meets the data model: its tables and listeners for the database step, the
// device record look-up of the key restore, and the settings the data model's column defaults read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/web/settings.h"

namespace kov::app {

struct DeviceRecord;

// Every table of the data model, and its ten listeners.
std::vector<const orm::Table*> data_model_tables();
std::shared_ptr<const orm::Events> data_model_events();

// The device record whose uuid is device_uuid, read in a session of its own; none when there is none.
std::optional<DeviceRecord> find_device_record(orm::Database& db, const std::string& device_uuid);

// Points the data model's settings (STORE_UUID, BRANCH_UUID, DEVICE_UUID, TESTING ...) at settings
// until the returned object goes; afterwards the data model reads no setting from them. The latest
// binding wins.
std::shared_ptr<void> bind_data_model_settings(const web::Settings& settings);

}  // namespace kov::app
