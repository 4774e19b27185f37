// What the push benchmarks share: a store and its tills enrolled in the cloud stand-in through the
// service role, a till's encrypted database opened as its start-up leaves it, rows written there as
// the pull writes them (already in the cloud, nothing to push), and the cloud client of an enrolled
// till.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cloud_client/supabase_client.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "migrations/read_indexes.h"
#include "models/registry.h"
#include "platform/crypto/crypto.h"
#include "platform/http/client.h"
#include "platform/orm/orm.h"
#include "platform/web/settings.h"

namespace kov::bench {

inline void expect_status(const httplib::Result& r, int status, const char* what) {
  if (!r || r->status != status)
    throw std::runtime_error(std::string(what) +
                             " failed: " + (r ? std::to_string(r->status) + " " + r->body : "none"));
}

// Writes the cloud's rows of a store and its tills as enrolment does, with the service key.
class Enrolment {
 public:
  Enrolment(const std::string& url, const std::string& service_key)
      : admin_(url), headers_{{"apikey", service_key}, {"Authorization", "Bearer " + service_key}} {}

  void store(const std::string& store_uuid, const std::string& name) {
    expect_status(admin_.Post("/rest/v1/store", headers_,
                              nlohmann::json{{"uuid", store_uuid},
                                             {"name", name},
                                             {"created_at", kStamp},
                                             {"vector_clock", nlohmann::json::object()},
                                             {"last_updated", kStamp}}
                                  .dump(),
                              "application/json"),
                  201, "store");
  }

  struct Till {
    std::string device;  // the till's stable identifier (its DEVICE_UUID)
    std::string key;     // its device key
  };

  // An active till of the store.
  Till till(const std::string& store_uuid, const std::string& name) {
    Till t{models::new_uuid(), "dk-" + crypto::token_hex(16)};
    expect_status(admin_.Post("/rest/v1/device_registry", headers_,
                              nlohmann::json{{"uuid", models::new_uuid()},
                                             {"store_uuid", store_uuid},
                                             {"stable_identifier", t.device},
                                             {"device_name", name},
                                             {"activation_status", "active"},
                                             {"is_active", true},
                                             {"device_key", t.key},
                                             {"created_at", kStamp},
                                             {"vector_clock", nlohmann::json::object()},
                                             {"last_updated", kStamp}}
                                  .dump(),
                              "application/json"),
                  201, "till");
    return t;
  }

  httplib::Client& admin() { return admin_; }
  const httplib::Headers& headers() const { return headers_; }

 private:
  static constexpr const char* kStamp = "2024-05-01T10:00:00+00:00";
  httplib::Client admin_;
  httplib::Headers headers_;
};

// A session on the till database at `path` (made when missing), as the application opens it.
inline std::unique_ptr<orm::Session> open_till_session(const std::string& path) {
  return std::make_unique<orm::Session>(config::create_encrypted_connection(path), models::make_events());
}

// The schema of a new till database and the indexes the till's start-up adds for its reads. Commits.
inline void create_till_schema(orm::Session& session) {
  models::create_all(session);
  migrations::create_read_indexes(session.connection(), *config::get_logger("app"));
  session.commit();
}

// Adds `record` as the pull writes a cloud row: no outbox row, and synchronised as it stands, so that
// neither the outbox listener nor a later enqueue_unsynced sends it back. Commits.
template <typename Record>
void add_as_pulled(orm::Session& session, std::shared_ptr<Record> record) {
  const auto now = models::utcnow();
  record->last_updated = now;
  record->last_synced = now;
  session.info()[models::kIsSyncOperation] = true;
  session.add(record);
  session.commit();
  session.info().erase(models::kIsSyncOperation);
}

// The client options of an enrolled till whose settings are `settings`, sending through `transport`
// (none: the client's own).
inline cloud_client::SupabaseClientOptions till_client_options(
    web::Settings& settings, const std::string& store, const std::string& branch, const Enrolment::Till& till,
    std::shared_ptr<http::Sender> transport = nullptr) {
  settings.update({{"STORE_UUID", store},
                   {"BRANCH_UUID", branch},
                   {"DEVICE_UUID", till.device},
                   {"DEVICE_KEY", till.key}});
  cloud_client::SupabaseClientOptions options;
  options.settings = &settings;
  options.portal_values = [] { return cloud_client::PortalValues{}; };
  options.transport = std::move(transport);
  return options;
}

}  // namespace kov::bench
