/*
 * Sends HTTP requests as a chosen caller and seeds the stores, tills and rows that tests work on.
 * A Caller collects headers, and its request methods end in transmit(), which opens a client,
 * sends, and copies the outcome into a Reply. Seeding is built on top: new_store() pushes a store
 * row, enrolls a till through seed_device() and records its key in a mutex-guarded map, from which
 * Caller::anon() later takes it. Requests to the test controls take a separate route through
 * control_send(), with their own URL and the service key. Failed seeding throws, while plain
 * requests report failure through the Reply's status.
 */
#include "cloud/support.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kov::cloud::testing {

// A missing header and one with an empty value both give "". The lookup ignores case, as
// httplib::Headers does.
std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

// Guards till_keys, which new_store() writes and device_key_of() reads.
std::mutex keys_mutex;
std::map<std::string, std::string> till_keys;  // store -> the key of the till new_store() made

}  // namespace

Caller Caller::anon(std::string store) {
  // Must come before the next line, which moves store away.
  std::string key = device_key_of(store);
  Caller c = with_key(cloud_env().anon_key, std::move(store));
  // A store that new_store() did not make has no recorded key, so its caller goes out without
  // x-device-key.
  if (!key.empty()) c.header("x-device-key", key);
  return c;
}

std::string device_key_of(const std::string& store) {
  std::lock_guard lock(keys_mutex);
  auto it = till_keys.find(store);
  return it == till_keys.end() ? "" : it->second;
}

Caller Caller::service() { return with_key(cloud_env().service_key); }

Caller Caller::with_key(std::string key, std::string store) {
  Caller c;
  // An empty key leaves out both credentials, which gives a caller that sends none.
  if (!key.empty()) {
    c.headers_.emplace("apikey", key);
    c.headers_.emplace("Authorization", "Bearer " + key);
  }
  if (!store.empty()) c.headers_.emplace("x-store-uuid", store);
  return c;
}

Caller& Caller::header(std::string name, std::string value) {
  // httplib::Headers is a multimap, so without the erase a second call with the same name would
  // send both values.
  headers_.erase(name);
  headers_.emplace(std::move(name), std::move(value));
  return *this;
}

Caller& Caller::read_timeout(std::chrono::milliseconds timeout) {
  read_timeout_ = timeout;
  return *this;
}

Reply Caller::send(const std::string& method, const std::string& target, const std::string& body,
                   const httplib::Headers& extra) const {
  return transmit(method, target, body, extra, false);
}

Reply Caller::transmit(const std::string& method, const std::string& target, const std::string& body,
                       const httplib::Headers& extra, bool encode) const {
  httplib::Client client(cloud_env().url);
  client.set_tcp_nodelay(true);
  // With encode false the target goes out as written, which send() relies on; the other request
  // methods pass true.
  client.set_url_encode(encode);
  client.set_read_timeout(read_timeout_);
  httplib::Headers headers = headers_;
  // These replace the caller's headers of the same name in a local copy, so they hold for this
  // request only.
  for (const auto& [k, v] : extra) {
    headers.erase(k);
    headers.emplace(k, v);
  }
  std::string path = "/rest/v1/" + target;
  // The body is not used for GET and HEAD, and a method not named here goes out as PATCH.
  httplib::Result result = method == "GET"    ? client.Get(path.c_str(), headers)
                           : method == "HEAD" ? client.Head(path.c_str(), headers)
                           : method == "POST" ? client.Post(path.c_str(), headers, body, "application/json")
                           : method == "DELETE"
                               ? client.Delete(path.c_str(), headers, body, "application/json")
                               : client.Patch(path.c_str(), headers, body, "application/json");
  Reply reply;
  // Without a response the Reply keeps status 0, so a connection failure does not throw.
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  reply.headers = result->headers;
  return reply;
}

namespace {

httplib::Headers prefer_header(const std::string& prefer) {
  return prefer.empty() ? httplib::Headers{} : httplib::Headers{{"Prefer", prefer}};
}

}  // namespace

Reply Caller::get(const std::string& target) const { return transmit("GET", target, "", {}, true); }

Reply Caller::post(const std::string& target, const json& body, const std::string& prefer) const {
  return transmit("POST", target, body.dump(), prefer_header(prefer), true);
}

Reply Caller::patch(const std::string& target, const json& body, const std::string& prefer) const {
  return transmit("PATCH", target, body.dump(), prefer_header(prefer), true);
}

Reply Caller::del(const std::string& target, const std::string& prefer) const {
  return transmit("DELETE", target, "", prefer_header(prefer), true);
}

Reply Caller::rpc(const std::string& function, const json& args) const {
  return transmit("POST", "rpc/" + function, args.dump(), prefer_header("return=representation"), true);
}

std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  auto encode = [](const std::string& s) {
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and at two hex digits, so buf
    // holds "%", two digits and the terminator. A comma becomes "%2C".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  std::string q;
  // The first pair gets "?" and later ones "&": {"uuid", "eq.5"} gives "?uuid=eq.5", and an empty
  // list gives "".
  for (const auto& [k, v] : params) q += (q.empty() ? "?" : "&") + encode(k) + "=" + encode(v);
  return q;
}

std::string new_uuid() {
  std::string b = crypto::random_bytes(16);
  // Sets the version 4 and variant bits of a random UUID: a byte 0xB7 here becomes 0x47, and 0xD3
  // at index 8 becomes 0x93.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = crypto::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string iso_from_now(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The fixed "+00:00" is right because gmtime_r fills tm in UTC; fractions of a second are
  // dropped.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

json store_row(const std::string& store, const std::string& last_updated) {
  // uuid and store_uuid are the same value, which makes the store its own tenant.
  return {{"uuid", store},
          {"name", "Store " + store.substr(0, 8)},
          {"store_uuid", store},
          {"device_uuid", "d1"},
          {"last_updated", last_updated},
          {"created_at", last_updated},
          {"deleted", false},
          {"vector_clock", {{"d1", 1}}}};
}

json tenant_row(const std::string& store, json fields, const std::string& last_updated) {
  json row = {{"store_uuid", store},
              {"last_updated", last_updated},
              {"created_at", last_updated},
              {"deleted", false},
              {"vector_clock", json::object()}};
  if (!fields.contains("uuid")) row["uuid"] = new_uuid();
  // Merged last so that the caller's fields win over the defaults, even over the last_updated
  // argument.
  row.update(fields);
  return row;
}

json bulk_upsert(const Caller& caller, const std::vector<std::pair<std::string, json>>& batches) {
  json list = json::array();
  for (const auto& [table, records] : batches) list.push_back({{"table", table}, {"records", records}});
  Reply reply = caller.rpc("sync_bulk_upsert", {{"payload", {{"batches", list}}}});
  // Only the HTTP status is checked. A refused batch still answers 200 with an entry in "errors",
  // so callers must look there themselves.
  if (reply.status != 200)
    throw std::runtime_error("sync_bulk_upsert " + std::to_string(reply.status) + ": " + reply.body);
  return reply.data();
}

std::string seed_device(const std::string& store, const std::string& status, bool is_active, bool revoked,
                        std::string* device_uuid) {
  std::string key = "dk-" + crypto::token_hex(16);
  // substr(3, 6) skips the "dk-" prefix, so the name shows the six characters after it.
  json device = tenant_row(store, {{"stable_identifier", new_uuid()},
                                   {"device_name", "till " + key.substr(3, 6)},
                                   {"activation_status", status},
                                   {"is_active", is_active},
                                   {"device_key", key}});
  if (revoked) device["revoked_at"] = "2024-05-02T10:00:00+00:00";
  Reply r = Caller::service().post("device_registry", device);
  if (r.status != 201)
    throw std::runtime_error("device seed failed " + std::to_string(r.status) + ": " + r.body);
  // Written only once the row was created; a null pointer means the caller does not want the uuid.
  if (device_uuid) *device_uuid = device["uuid"];
  return key;
}

std::string new_store() {
  std::string store = new_uuid();
  json answer = bulk_upsert(Caller::service(), {{"store", json::array({store_row(store)})}});
  // bulk_upsert() does not throw for table errors, so they are caught here before a till is
  // enrolled for the store.
  if (!answer["errors"].empty()) throw std::runtime_error("store push failed: " + answer.dump());
  std::string key = seed_device(store);
  // Locked only after the HTTP calls, so other threads do not wait on them, and a key is recorded
  // only if both steps succeeded.
  std::lock_guard lock(keys_mutex);
  till_keys[store] = key;
  return store;
}

std::string issue_portal_key(const std::string& owner, const std::string& store) {
  Reply r = Caller::service().rpc("issue_portal_key", {{"p_owner_uuid", owner}, {"p_store_uuid", store}});
  if (r.status != 200)
    throw std::runtime_error("portal key failed " + std::to_string(r.status) + ": " + r.body);
  return r.data().get<std::string>();
}

// Keeps the first 16 hex digits of the hash, that is 8 of its 32 bytes.
std::string recorded_key(const std::string& key) { return "sha256:" + crypto::sha256_hex(key).substr(0, 16); }

namespace {

Reply control_send(const std::string& method, const std::string& target, const std::string& body) {
  if (cloud_env().control_url.empty()) throw std::runtime_error("the test controls are off");
  httplib::Client client(cloud_env().control_url);
  httplib::Headers key = {{"apikey", cloud_env().service_key},
                          {"Authorization", "Bearer " + cloud_env().service_key}};
  httplib::Result result = method == "GET"      ? client.Get(target.c_str(), key)
                           : method == "DELETE" ? client.Delete(target.c_str(), key)
                                                : client.Post(target.c_str(), key, body, "application/json");
  // Only status and body are filled in; headers stay empty for control replies.
  Reply reply;
  if (result) {
    reply.status = result->status;
    reply.body = result->body;
  }
  return reply;
}

}  // namespace

Reply control_post(const std::string& path, const json& body) {
  return control_send("POST", path, body.dump());
}
// Sends the text unparsed but still labelled as JSON, so a body that is not valid JSON can be
// sent.
Reply control_post_text(const std::string& path, const std::string& body) {
  return control_send("POST", path, body);
}
Reply control_get(const std::string& target) { return control_send("GET", target, ""); }
Reply control_delete(const std::string& target) { return control_send("DELETE", target, ""); }

ClockOffset::ClockOffset(double seconds) {
  // If this throws, the object was never built and its destructor does not run.
  if (control_post("/clock", {{"offset_seconds", seconds}}).status != 200)
    throw std::runtime_error("cannot move the server clock");
}

// Sets the offset to 0 instead of restoring an earlier one, so the end of a nested ClockOffset
// also cancels the outer one.
ClockOffset::~ClockOffset() { control_post("/clock", {{"offset_seconds", 0}}); }

std::vector<std::string> uuids_of(const json& rows) {
  std::vector<std::string> out;
  // Throws if a row has no uuid or one that is not a string; duplicates are kept.
  for (const auto& r : rows) out.push_back(r.at("uuid").get<std::string>());
  return out;
}

}  // namespace kov::cloud::testing
