/*
 * Asks the cloud for this till's own registry row, copies the answer onto the local record and
 * turns it into a standing. The record is committed before the standing is judged, so a shut till
 * is already recorded as shut when the caller hears of it. Settings are touched last, and only for
 * an active till. An exception on the way ends as kUnknown, logged at debug level.
 */
#include "sync/engine/device_state.h"

#include <exception>
#include <optional>
#include <string>

#include "database/sync_turn.h"
#include "models/tenancy.h"
#include "platform/tz/tz.h"

namespace kov::sync::engine {
namespace {

using Json = nlohmann::json;

// A missing key, a JSON null, another type and an empty string all come back as none, so callers
// test for one kind of absence.
std::optional<std::string> text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Anything but a JSON true or the texts "true" and "True" counts as false, the number 1 included,
// so an unclear answer never makes a till active.
bool flag(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && (*it == "true" || *it == "True");
}

}  // namespace

DeviceStanding check_own_device(web::Settings& settings, orm::Session& session,
                                cloud_client::SupabaseClient& client, spdlog::logger& log, bool* unanswered) {
  if (unanswered) *unanswered = false;
  try {
    const std::string device_uuid = settings.get_string("DEVICE_UUID");
    if (device_uuid.empty()) return DeviceStanding::kUnknown;
    // Store and key are taken from the record because the settings may have lost theirs, the very
    // case mended at the end.
    auto record = session.get<models::DeviceRegistry>(orm::Value(device_uuid));
    if (!record || !record->device_key || record->device_key->empty() || !record->store_uuid ||
        record->store_uuid->empty())
      return DeviceStanding::kUnknown;

    cloud_client::RequestOptions options;
    options.params = {
        {"select", "uuid,store_uuid,branch_uuid,activation_status,is_active,revoked_at,revoked_reason"},
        {"uuid", "eq." + device_uuid}};
    options.headers.set("x-store-uuid", *record->store_uuid);
    options.headers.set("x-device-key", *record->device_key);
    options.retries = 0;
    // Bounded like the clock probe: a till whose cloud stays silent signs in and sells without waiting
    // out re-sent reads; the next cycle asks again.
    options.timeout = cloud_client::CloudTimeout{5, 5};
    options.repeatable = false;
    options.resends = 1;
    options.require_json = true;  // a proxy's page in the cloud's place is no answer
    const Json rows = client.make_request("GET", "device_registry", std::move(options));
    // An empty list is no verdict: the record keeps its last known state.
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return DeviceStanding::kUnknown;
    const Json& row = rows[0];

    const std::optional<std::string> status = text(row, "activation_status");
    const bool active = flag(row, "is_active");
    const std::optional<std::string> revoked_at_text = text(row, "revoked_at");
    const std::optional<orm::Timestamp> revoked_at =
        revoked_at_text ? tz::parse_iso(*revoked_at_text) : std::nullopt;
    const std::optional<std::string> reason = text(row, "revoked_reason");
    {
      // The cloud's copy, written as the pull writes rows: not a change of this till to push back.
      database::SyncTurn turn(session);
      // These four are assigned even when none: a null revoked_at from the cloud clears an old
      // revocation here. Store and branch below change only when the cloud names one, so the
      // record's store stays filled for the settings.
      record->activation_status = status;
      record->is_active = active;
      record->revoked_at = revoked_at;
      record->revoked_reason = reason;
      if (auto store = text(row, "store_uuid")) record->store_uuid = store;
      if (auto branch = text(row, "branch_uuid")) record->branch_uuid = branch;
      turn.commit();
    }

    // All three must agree: status active and is_active true with a revoked_at time still gives
    // kShut.
    const bool live =
        models::state_held<models::Activation>(status) == models::Activation::active && active && !revoked_at;
    if (!live) {
      log.warn("This till is {} in the cloud; it does not synchronise until the owner re-enables it",
               status.value_or("not active"));
      return DeviceStanding::kShut;
    }
    if (settings.get_string("STORE_UUID").empty() || settings.get_string("DEVICE_KEY").empty()) {
      settings.update({{"STORE_UUID", *record->store_uuid},
                       {"BRANCH_UUID", record->branch_uuid ? Json(*record->branch_uuid) : Json(nullptr)},
                       {"DEVICE_KEY", *record->device_key}});
      log.info("This till is active again in the cloud: store={}", *record->store_uuid);
    }
    return DeviceStanding::kActive;
  } catch (const cloud_client::APIConnectionError& e) {
    // Only a connection error sets the flag; other failures return the same kUnknown with it left
    // false.
    if (unanswered) *unanswered = true;
    log.debug("Own device check got no answer: {}", e.what());
    return DeviceStanding::kUnknown;
  } catch (const std::exception& e) {
    log.debug("Own device check skipped: {}", e.what());
    return DeviceStanding::kUnknown;
  }
}

}  // namespace kov::sync::engine
