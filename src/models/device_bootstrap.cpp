// Start-up look-up of the till's own device record, with the read-only fallback that lets a till whose
// database refuses the start-up write still start with the identifiers it already has.
#include "models/device_bootstrap.h"

#include <spdlog/spdlog.h>

#include "config/logging_config.h"
#include "database/turn.h"
#include "models/sync_record.h"

namespace kov::models {

namespace {

// Resolves this computer's permanent identifier to one device row, written under a write turn when
// the database allows it and merely read when it does not. Both paths use the same lookup, so
// where several rows share the identifier they agree on the one with the lowest rowid. The
// duplicate check works apart from them and only reports such rows.
std::shared_ptr<DeviceRegistry> find_by_identifier(orm::Session& session, const std::string& identifier) {
  return session.query<DeviceRegistry>()
      .where("stable_identifier = :id", {{"id", identifier}})
      .order_by("rowid")
      .first();
}

std::string or_none(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "None"; }

// Metadata that is not an object, or whose hostname is missing or not a string, gives nullopt
// rather than an exception. An empty hostname string still counts as a value.
std::optional<std::string> hostname_of(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("hostname");
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

DeviceBootstrap get_or_create_store_and_device(orm::Session& session, const IdentifyDevice& identify) {
  const DeviceIdentity identity = identify();  // outside the fallback: its failure reaches the caller
  auto log = config::get_logger("app");
  try {
    // Taken before the lookup, so that finding the row and inserting it fall within one turn. Its
    // scope is the try block: it is destroyed before the handler below reads again.
    database::WriteTurn turn(session);
    auto device = find_by_identifier(session, identity.identifier);
    if (!device) {
      log->info("Creating new device record");
      device = std::make_shared<DeviceRegistry>();
      construct_record(*device, nlohmann::json::object());
      device->device_name = hostname_of(identity.metadata).value_or("Kovrinda Terminal");
      device->stable_identifier = identity.identifier;
      device->device_metadata = identity.metadata;
      device->last_synced.reset();
      device->created_at = utcnow();
      device->last_seen = utcnow();
      device->store_uuid.reset();
      session.add(device);
      // A refused insert throws here, before the creation is logged; the row is still uncommitted
      // until the commit further down.
      session.flush();
      log->info("New Device created: {}", device->uuid);
    } else {
      log->info("Device found: {}", device->uuid);
      device->device_metadata = identity.metadata;
      // Without a hostname a known device keeps its present name; the default name is for new rows
      // only.
      if (auto name = hostname_of(identity.metadata)) device->device_name = *name;
      device->last_seen = utcnow();
    }
    if (device->store_uuid && !device->store_uuid->empty()) {
      if (auto store = session.get<Store>(orm::Value(*device->store_uuid))) {
        log->info("Device linked to store: {}", or_none(store->name));
      } else {
        // Not a failure: the store identifier is still returned, though its row is absent.
        log->warn("Device is activated, but Store record ({}) not found locally yet.", *device->store_uuid);
      }
    } else {
      log->info("Device not linked to any store yet");
    }
    // A commit that throws also lands in the handler, so no result is returned from uncommitted
    // changes.
    turn.commit();
    DeviceBootstrap result{device->store_uuid, device->uuid, device->branch_uuid};
    log->info("Returning: Device={}, Store={}, Branch={}", result.device_uuid, or_none(result.store_uuid),
              or_none(result.branch_uuid));
    return result;
  } catch (const std::exception& e) {
    // The turn has rolled back (a rollback that failed too is logged): the fallback reads on a fresh
    // statement.
    log->critical("Failed to get/create device: {}", e.what());
    log->info("Attempting read-only fallback to retrieve device details...");
    try {
      if (auto stored = find_by_identifier(session, identity.identifier)) {
        log->info("Read-only fallback successful. Device: {}", stored->uuid);
        return DeviceBootstrap{stored->store_uuid, stored->uuid, stored->branch_uuid};
      }
    } catch (const std::exception& fallback) {
      log->error("Read-only fallback failed: {}", fallback.what());
    }
    // Reached when no row was found or the fallback itself failed; the inner handler has ended by
    // then, so this rethrows the first exception, not the fallback's.
    throw;
  }
}

std::vector<std::pair<std::shared_ptr<DeviceRegistry>, std::shared_ptr<DeviceRegistry>>>
cleanup_duplicate_devices(orm::Session& session) {
  std::vector<std::pair<std::shared_ptr<DeviceRegistry>, std::shared_ptr<DeviceRegistry>>> pairs;
  auto log = config::get_logger("app");
  try {
    const auto devices = session.query<DeviceRegistry>().all();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto& a = devices[i];
      if (!a->stable_identifier || a->stable_identifier->empty()) continue;
      // Starting past i gives each pair once and never a row with itself: three rows sharing an
      // identifier give 3 pairs, four give 6. The count logged below is therefore of pairs, not
      // devices.
      for (std::size_t j = i + 1; j < devices.size(); ++j) {
        const auto& b = devices[j];
        if (a->stable_identifier == b->stable_identifier && a->uuid != b->uuid) pairs.emplace_back(a, b);
      }
    }
    if (!pairs.empty()) {
      log->warn("Found {} duplicate devices", pairs.size());
      for (const auto& [a, b] : pairs) log->warn("  - {} vs {}", a->uuid, b->uuid);
    }
    return pairs;
  } catch (const std::exception& e) {
    // Its own try keeps a failure to end the reads from escaping, so the original error is still
    // logged.
    try {
      database::end_reads(session);
    } catch (const std::exception&) {
      // nothing more to undo
    }
    log->error("Error in cleanup_duplicate_devices: {}", e.what());
    // Callers get the same empty list as when there are no duplicates; only the log tells the two
    // apart.
    return {};
  }
}

}  // namespace kov::models
