// Helpers of the stand-in's tests: HTTP calls with a key and a store's headers, fresh uuids, times,
// seeding rows through the synchronisation function, and the test controls.
#pragma once

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_env.h"

namespace kov::cloud::testing {

using nlohmann::json;

struct Reply {
  int status = 0;  // 0: no answer (connection failed or timed out)
  std::string body;
  httplib::Headers headers;
  json data() const { return body.empty() ? json() : json::parse(body); }
  std::string header(const std::string& name) const;
};

// A caller of the stand-in: one key and, optionally, a store (x-store-uuid) and other headers.
class Caller {
 public:
  // The publishable key; for a store made by new_store(), with that store's till key (x-device-key).
  static Caller anon(std::string store = "");
  static Caller service();
  static Caller with_key(std::string key, std::string store = "");

  Caller& header(std::string name, std::string value);
  Caller& read_timeout(std::chrono::milliseconds timeout);

  Reply get(const std::string& target) const;
  Reply post(const std::string& target, const json& body, const std::string& prefer = "") const;
  Reply patch(const std::string& target, const json& body, const std::string& prefer = "") const;
  Reply del(const std::string& target, const std::string& prefer = "") const;
  Reply rpc(const std::string& function, const json& args = json::object()) const;
  // Any method (HEAD included), with extra headers (Range, Accept, ...); the target goes out exactly as
  // written, so a test can send what a browser client sends ('+' for a blank, raw parentheses).
  Reply send(const std::string& method, const std::string& target, const std::string& body,
             const httplib::Headers& extra) const;

 private:
  Reply transmit(const std::string& method, const std::string& target, const std::string& body,
                 const httplib::Headers& extra, bool encode) const;
  httplib::Headers headers_;
  std::chrono::milliseconds read_timeout_{15000};
};

// "?k=v&..." with every value percent-encoded, as the cloud client sends them.
std::string query(const std::vector<std::pair<std::string, std::string>>& params);

std::string new_uuid();
// ISO 8601 UTC text with "+00:00", `offset` from now.
std::string iso_from_now(std::chrono::seconds offset);

// A store row (its own tenant) in the wire form, and a tenant row of a store.
json store_row(const std::string& store, const std::string& last_updated = "2024-05-01T10:00:00+00:00");
json tenant_row(const std::string& store, json fields,
                const std::string& last_updated = "2024-05-01T10:00:00+00:00");

// Calls sync_bulk_upsert with the batches in order; returns the answer.
json bulk_upsert(const Caller& caller, const std::vector<std::pair<std::string, json>>& batches);
// A new store with its row and an active till pushed through the service role; Caller::anon(store)
// speaks for it with that till's key.
std::string new_store();
// The key of the till new_store() enrolled for the store; empty for another store.
std::string device_key_of(const std::string& store);
// Another till of the store, with a fresh key, pushed through the service role; answers its key.
// `status` and `is_active` as the registry keeps them; `revoked` sets revoked_at.
std::string seed_device(const std::string& store, const std::string& status = "active", bool is_active = true,
                        bool revoked = false, std::string* device_uuid = nullptr);
// A portal key of the owner for the store, issued through the service role.
std::string issue_portal_key(const std::string& owner, const std::string& store);
// How the test controls show a device key.
std::string recorded_key(const std::string& key);

// The test controls (they take the service key).
Reply control_post(const std::string& path, const json& body);
Reply control_post_text(const std::string& path, const std::string& body);
Reply control_get(const std::string& target);
Reply control_delete(const std::string& target);

// Moves the server clock for the life of the object.
class ClockOffset {
 public:
  explicit ClockOffset(double seconds);
  ~ClockOffset();
  ClockOffset(const ClockOffset&) = delete;
  ClockOffset& operator=(const ClockOffset&) = delete;
};

// The uuids of a list of rows, in order.
std::vector<std::string> uuids_of(const json& rows);

}  // namespace kov::cloud::testing
