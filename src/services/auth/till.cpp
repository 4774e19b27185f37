#include "services/auth/till.h"

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "config/logging_config.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "platform/orm/schema.h"
#include "platform/text/text.h"
#include "services/auth/cloud_rows.h"
#include "services/transaction.h"

namespace kov::services::auth {
namespace {

Json object_member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_object() ? *it : Json::object();
}

}  // namespace

void record_store_and_branch(orm::Session& session, const Enrolment& e, EnrolmentForm form) {
  const bool full = form == EnrolmentForm::page;
  if (!find_store(session, e.store_uuid)) {
    Json fields = {{"uuid", member_or(e.store_data, "uuid", e.store_uuid).value_or("")},
                   {"name", member_or(e.store_data, "name", e.store_name).value_or("")},
                   {"store_uuid", member_or(e.store_data, "store_uuid", e.store_uuid).value_or("")}};
    if (full) {
      auto location = member_or(e.store_data, "location", std::nullopt);
      fields["location"] = location ? Json(*location) : Json(nullptr);
    }
    session.add(models::Store::create(fields));
    session.flush();
  }
  if (!session.query<models::Branch>().filter_by("uuid", orm::Value(e.branch_uuid)).first()) {
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = member_or(e.branch_data, "uuid", e.branch_uuid).value_or("");
    branch->store_uuid = e.store_uuid;
    branch->name = member_or(e.branch_data, "name", e.branch_name).value_or("");
    branch->code = member_or(e.branch_data, "code", "MAIN");
    if (full) {
      branch->is_default =
          e.branch_data.contains("is_default") ? cloud_bool(e.branch_data["is_default"]) : false;
      branch->is_active =
          e.branch_data.contains("is_active") ? cloud_bool(e.branch_data["is_active"], true) : true;
    }
    session.add(branch);
    session.flush();
  }
}

Enrolment read_enrolment(const Json& payload) {
  Enrolment e;
  e.store_uuid = payload.at("store_uuid").get<std::string>();
  e.branch_uuid = payload.at("branch_uuid").get<std::string>();
  e.device_key = json_text(payload, "device_key");
  e.device_uuid = json_text(payload, "device_uuid");
  e.store_data = object_member(payload, "store_data");
  e.branch_data = object_member(payload, "branch_data");
  e.store_name = member_or(payload, "store_name", "").value_or("");
  e.branch_name = member_or(payload, "branch_name", "").value_or("");
  return e;
}

bool has_device_key(const Json& payload) {
  auto it = payload.find("device_key");
  if (it == payload.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return !it->empty();
}

namespace {

void activate(models::DeviceRegistry& device, const Enrolment& e, EnrolmentForm form) {
  device.store_uuid = e.store_uuid;
  device.branch_uuid = e.branch_uuid;
  device.activation_status = models::text_of(models::Activation::active);
  device.is_active = true;
  device.device_key = e.device_key;
  if (form == EnrolmentForm::page) {
    device.last_sync_at = models::utcnow();
    device.revoked_at = std::nullopt;
    device.revoked_reason = std::nullopt;
    device.device_name = json_text(e.branch_data, "name") + " \u2014 " + json_text(e.store_data, "name");
  } else {
    device.device_name = e.branch_name + " \u2014 " + e.store_name;
  }
}

}  // namespace

void activate_device(orm::Session& session, models::DeviceRegistry& device, const Enrolment& e,
                     EnrolmentForm form) {
  WriteTurn turn(session, {&device});
  activate(device, e, form);
  turn.commit();
}

namespace {

// The settings an enrolment moves; a turn that fails puts them back as they stood.
constexpr const char* ENROLMENT_SETTINGS[] = {"STORE_UUID", "BRANCH_UUID", "DEVICE_KEY", "DEVICE_UUID"};

// The till's own device record becomes the cloud's record of this computer, inside the caller's write
// turn: renamed to its uuid, or dropped for it when the till holds that record already. Nothing names
// the record of an unenrolled till, and nothing of it is queued (the till has no store yet). Returns
// the record now in the session.
std::shared_ptr<models::DeviceRegistry> take_up_device_record(orm::Session& session,
                                                              models::DeviceRegistry& own,
                                                              const std::string& cloud_uuid) {
  session.flush();
  const std::string own_uuid = own.uuid;
  session.expunge(own);
  auto suspended = session.no_autoflush();
  if (session.execute("SELECT 1 FROM device_registry WHERE uuid = :u", {{"u", cloud_uuid}}).empty()) {
    session.execute("UPDATE device_registry SET uuid = :new, device_uuid = CASE WHEN device_uuid = :old "
                    "THEN :new ELSE device_uuid END WHERE uuid = :old",
                    {{"new", cloud_uuid}, {"old", own_uuid}});
  } else {
    session.execute("DELETE FROM device_registry WHERE uuid = :old", {{"old", own_uuid}});
  }
  config::get_logger("app")->info("This till takes up the store's record of its device: {} (was {})",
                                  cloud_uuid, own_uuid);
  return session.get<models::DeviceRegistry>(orm::Value(cloud_uuid));
}

// Adds the enrolment's settings row when the till has none, inside the caller's write turn. A row that
// fails is rolled back to its savepoint and logged; the rest of the turn stands. True when added.
bool add_settings_row(orm::Session& session, const Enrolment& e, const std::string& device_uuid) {
  if (session.query<models::Settings>().first()) return false;
  try {
    auto savepoint = session.begin_nested();
    auto row = std::make_shared<models::Settings>();
    row->store_uuid = e.store_uuid;
    row->device_uuid = device_uuid;
    row->branch_uuid = e.branch_uuid;
    session.add(row);
    savepoint.commit();
    return true;
  } catch (const std::exception& err) {
    config::get_logger("app")->error("Failed to create settings after activation: {}", err.what());
    return false;
  }
}

}  // namespace

void enrol_till(orm::Session& session, web::Settings& settings, models::DeviceRegistry& device,
                const Enrolment& e, EnrolmentForm form) {
  auto log = config::get_logger("app");
  const bool page = form == EnrolmentForm::page;
  std::string device_uuid = device.uuid;
  WriteTurn turn(session, {&device});
  record_store_and_branch(session, e, form);
  if (page && settings.get_string("DEVICE_UUID") != device_uuid) {
    settings.set("DEVICE_UUID", device_uuid);
    log->info("Using existing device for activation: {}", device_uuid);
  }
  std::vector<std::pair<std::string, std::optional<Json>>> before;
  for (const char* name : ENROLMENT_SETTINGS)
    before.emplace_back(name, settings.contains(name) ? std::optional(settings.get(name)) : std::nullopt);
  std::shared_ptr<models::DeviceRegistry> taken;
  if (!e.device_uuid.empty() && e.device_uuid != device_uuid) {
    taken = take_up_device_record(session, device, e.device_uuid);
    if (!taken) throw std::runtime_error("the device record taken up is missing");
    device_uuid = e.device_uuid;
  }
  activate(taken ? *taken : device, e, form);
  session.flush();

  settings.update({{"STORE_UUID", e.store_uuid},
                   {"BRANCH_UUID", e.branch_uuid},
                   {"DEVICE_KEY", e.device_key},
                   {"DEVICE_UUID", device_uuid}});
  bool settings_row = false;
  try {
    if (page) settings_row = add_settings_row(session, e, device_uuid);
    turn.commit();
  } catch (...) {
    for (const auto& [name, value] : before) {
      if (value)
        settings.set(name, *value);
      else
        settings.erase(name);
    }
    throw;
  }
  if (settings_row) log->info("Settings created for activated device");
}

void ensure_settings_row(orm::Session& session, const Enrolment& e, const std::string& device_uuid) {
  try {
    WriteTurn turn(session);
    if (!add_settings_row(session, e, device_uuid)) return;
    turn.commit();
    config::get_logger("app")->info("Settings created for activated device");
  } catch (const std::exception& err) {
    // The turn has rolled back as it went out of scope.
    config::get_logger("app")->error("Failed to create settings after activation: {}", err.what());
  }
}

void reactivate(orm::Session& session, models::DeviceRegistry& device, const std::string& store_uuid,
                const std::string& branch_uuid) {
  // A branch the owner moved the till to arrives with the next pull.
  ForeignKeysOff off(session);
  WriteTurn turn(session, {&device});
  device.activation_status = models::text_of(models::Activation::active);
  device.is_active = true;
  device.revoked_at = std::nullopt;
  device.revoked_reason = std::nullopt;
  // The record is what start-up reads: it follows the cloud, or a restart would return the till to the
  // branch it was moved away from.
  if (!store_uuid.empty()) device.store_uuid = store_uuid;
  if (!branch_uuid.empty()) device.branch_uuid = branch_uuid;
  turn.commit();
}

StoreCounts store_counts(orm::Session& session, const std::string& store_uuid) {
  const orm::Params params = {{"store", orm::Value(store_uuid)}};
  const std::string live = "store_uuid = :store AND deleted IS NOT 1";
  return {session.query<models::Product>().where(live, params).count(),
          session.query<models::User>().where(live, params).count()};
}

Outcome<Done> deactivate(orm::Session& session, const models::User& user, const Deactivation& request) {
  if (!user.has_role(models::Role::owner))
    return refuse(RefusalKind::forbidden, "Only store owners can deactivate this device.");
  if (!user.check_password(request.password))
    return refuse(RefusalKind::forbidden, "Incorrect password. Deactivation cancelled.");
  if (text::upper(text::trim(request.confirm_text)) != "DEACTIVATE")
    return refuse("Please type \"DEACTIVATE\" to confirm.");
  end_reads(session);  // the foreign keys can be turned off only between transactions
  {
    ForeignKeysOff off(session);
    // Wiping the tables would lose every change the cloud has not received yet. The count and the
    // wipe are one write transaction, so a sale committed by another worker in between is counted.
    WriteTurn turn(session);
    const auto pending =
        session.query<models::OperationLog>()
            .where("status = :pending AND NOT (table_name = 'device_registry' AND record_uuid IS :own)",
                   {{"pending", orm::Value(models::text_of(models::OutboxStatus::pending))},
                    {"own", orm::Value(request.own_device_uuid)}})
            .count();
    if (pending > 0) {
      return refuse(RefusalKind::conflict,
                    "Deactivation cancelled: " +
                        (pending == 1 ? std::string("1 change has")
                                      : std::to_string(pending) + " changes have") +
                        " not been synchronised yet. Sync first.");
    }
    if (request.on_wipe) request.on_wipe();
    for (const orm::Table* table : request.tables)
      session.execute("DROP TABLE IF EXISTS " + orm::quote_identifier(table->name()));
    turn.commit();
  }
  WriteTurn turn(session);
  orm::create_all(session, request.tables);
  turn.commit();
  return Done{};
}

}  // namespace kov::services::auth
