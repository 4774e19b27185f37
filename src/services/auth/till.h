// A till's enrolment into a store and its way back out: the store and branch an activation answer
// names, the device record that follows it, the first pull's figures, and the deactivation that wipes
// the till's data.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/web/settings.h"
#include "services/auth/signin.h"

namespace kov::services::auth {

using Json = nlohmann::json;

// What an activation answer gives the till.
struct Enrolment {
  std::string store_uuid, branch_uuid, device_key;
  // The cloud's record of this computer, when the answer names one other than the till's own record
  // (the till was enrolled before and its data wiped since): the till takes it up. Empty otherwise.
  std::string device_uuid;
  Json store_data, branch_data;
  std::string store_name, branch_name;  // of the answer itself
};
// Reads the answer; a missing store or branch identifier is an error of the exchange (it throws).
Enrolment read_enrolment(const Json& payload);
// Whether the answer carries a device key at all.
bool has_device_key(const Json& payload);

// How much of the store the enrolment records: the page's form (`full`) keeps the store's location and
// the branch's flags and names the device after the branch and store of their records; the JSON
// endpoint names it after the answer's names.
enum class EnrolmentForm { page, api };

// The store and branch the answer names, created (and flushed, within the caller's write turn) when the
// till lacks them.
void record_store_and_branch(orm::Session& session, const Enrolment& enrolment, EnrolmentForm form);
// The device record active in the answer's store and branch, committed (with what the session's
// transaction already wrote, such as the store and branch above).
void activate_device(orm::Session& session, models::DeviceRegistry& device, const Enrolment& enrolment,
                     EnrolmentForm form);
// The till enrolled by an activation answer, in one write turn, so that a failure leaves nothing of
// it: the store and branch recorded and the device activated, then the till's settings moved to
// the store, branch and device key and, by the page, the settings row made when the till has none.
// An answer that names another device record of this computer makes `device` that record (its uuid
// and the till's DEVICE_UUID become the cloud's), so that the record pushed is the one the cloud holds.
// The page also makes `device` the till's DEVICE_UUID before the device is written. The rows before
// the settings move are written under the settings as they stood (a till not yet enrolled queues none
// of them for the cloud, whose copies they are); the settings row after it. A settings row that fails
// is logged and left out, the enrolment stands; a turn that fails puts the settings back and throws.
void enrol_till(orm::Session& session, web::Settings& settings, models::DeviceRegistry& device,
                const Enrolment& enrolment, EnrolmentForm form);
// The till's settings row of the enrolment, when it has none yet; a failure is logged and rolled back.
void ensure_settings_row(orm::Session& session, const Enrolment& enrolment, const std::string& device_uuid);

// A revoked or suspended till the cloud has activated again: active, in the store and branch the cloud
// names (each kept when the cloud names none). Committed.
void reactivate(orm::Session& session, models::DeviceRegistry& device, const std::string& store_uuid,
                const std::string& branch_uuid);

// The store's live products and users, as the first pull has brought them.
struct StoreCounts {
  std::int64_t products = 0, users = 0;
};
StoreCounts store_counts(orm::Session& session, const std::string& store_uuid);

// Wipes the till's data: every table dropped and made again, unless changes still wait for the cloud
// (counted in the same write transaction as the wipe, so none committed in between is lost). Only an
// owner may, with the password and "DEACTIVATE" typed: refused as forbidden (not an owner, wrong
// password), invalid (not confirmed) or conflict (changes pending). `on_wipe` runs once the wipe is
// decided, before the first table goes. A change of the till's own device record (`own_device_uuid`)
// is not counted: the cloud writes that record anew when the till is enrolled again.
struct Deactivation {
  std::string password, confirm_text;
  std::vector<const orm::Table*> tables;
  std::function<void()> on_wipe;
  std::string own_device_uuid = {};
};
Outcome<Done> deactivate(orm::Session& session, const models::User& user, const Deactivation& request);

}  // namespace kov::services::auth
