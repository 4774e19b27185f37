// How the application meets the data model: its tables and listeners for the database step, the
// device record look-up of the key restore, and the settings the data model's column defaults read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/web/login.h"
#include "platform/web/request.h"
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

// The login manager's user loader: the User whose uuid is user_id, read through the request's database
// session, as a web::UserMixin. None for no such user and for one who is blocked, soft-deleted or not
// active (such a request is signed out). Database errors reach the caller.
std::shared_ptr<web::UserMixin> load_user(web::Request& req, const std::string& user_id);
// The same for the request being dispatched on this thread; none outside a request.
std::shared_ptr<web::UserMixin> load_user(const std::string& user_id);

// The template value `settings`: the settings row as a mapping. On an enrolled till Settings::get_settings
// (made when missing); on an unenrolled one, where no row can be made, the first live row or null.
// Database errors reach the page.
web::Json settings_record(web::Request& req);

// The template value `pending_users`: for a signed-in owner who may approve users, the users of the same
// store (none: the users of no store) that are inactive, not blocked and not deleted, in their template
// form; otherwise an empty list.
web::Json pending_users(web::Request& req);

}  // namespace kov::app
