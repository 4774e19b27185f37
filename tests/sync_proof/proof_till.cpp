// A real till for the two-till convergence proof and the propagation benchmark: the application
// factory's full start-up, sync manager included, over a data folder given on the command line (so a
// restart after a kill opens the same encrypted database), served on 127.0.0.1 at the given port.
// The cloud address comes from SUPABASE_URL and SUPABASE_ANON_KEY, the sync interval from
// SYNC_TICK_INTERVAL_SECONDS. Runs until killed. Its wall clock runs ahead of the real one by an offset
// the driver sets (shifted_clock.h), so a proof can let time pass without waiting for it.
//
// Test-only pages, open without a signed-in user (only this binary has them):
//   POST /_test/seed        users and customers that no page can create yet
//   GET  /_test/sync_state  the outbox by status, the latest sync cycles, the till's identity
//   GET  /_test/dump        every row of every synchronised table
//   POST /_test/clock       {"offset_seconds": n}: the wall clock from now on
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/factory.h"
#include "app/guard.h"
#include "app/main_program.h"
#include "config/base.h"
#include "decorators/signed_in_user.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/password.h"
#include "platform/sys/random.h"
#include "platform/sys/testing.h"
#include "platform/web/app.h"
#include "sync/sync_utils.h"
#include "sync_proof/shifted_clock.h"

namespace {

using kov::web::Json;

class NoBrowser : public kov::app::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

Json value_json(const kov::orm::Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_integer()) return v.as_integer();
  if (v.is_real()) return v.as_real();
  if (v.is_text()) return v.as_text_ref();
  const kov::orm::Blob& b = v.as_blob();
  return "blob:" + kov::crypto::hex_encode(std::string(b.begin(), b.end()));
}

std::string key_digest(const std::string& key) {
  if (key.empty()) return "";
  return "sha256:" + kov::crypto::sha256_hex(key).substr(0, 16);
}

Json rows_json(kov::orm::Session& session, const std::string& sql) {
  Json rows = Json::array();
  for (const kov::orm::Row& row : session.execute(sql)) {
    Json object = Json::object();
    for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = value_json(row.at(i));
    rows.push_back(std::move(object));
  }
  return rows;
}

// POST /_test/seed (JSON): {"users": [{username, password, role, branch_uuid, email}], "customers": [{name,
// phone, credit_limit}]}. Customers are allowed credit. Written through the data layer, so they are
// stamped and queued for the push like any other change.
kov::web::Response seed(kov::web::Request& req) {
  const Json& body = req.json();
  const std::string store = req.app().settings().get_string("STORE_UUID");
  if (store.empty()) return kov::web::jsonify({{"error", "the till is not enrolled"}}, 409);
  kov::orm::Session& session = kov::decorators::request_session(req);
  Json out = {{"users", Json::array()}, {"customers", Json::array()}};
  for (const Json& u : body.value("users", Json::array())) {
    auto user = std::make_shared<kov::models::User>();
    user->username = u.at("username").get<std::string>();
    user->name = user->username;
    if (u.contains("email")) user->email = u.at("email").get<std::string>();
    user->role = u.value("role", "admin");
    user->active = true;
    user->blocked = false;
    user->store_uuid = store;
    user->branch_uuid = u.value("branch_uuid", req.app().settings().get_string("BRANCH_UUID"));
    user->password_hash =
        kov::crypto::generate_password_hash(u.at("password").get<std::string>(), "pbkdf2:sha256:1000");
    session.add(user);
    session.flush();
    out["users"].push_back(user->uuid);
  }
  for (const Json& c : body.value("customers", Json::array())) {
    auto customer = std::make_shared<kov::models::Customer>();
    customer->name = c.at("name").get<std::string>();
    customer->phone = c.at("phone").get<std::string>();
    customer->allow_credit = true;
    customer->credit_limit = c.value("credit_limit", 0.0);
    customer->store_uuid = store;
    session.add(customer);
    session.flush();
    out["customers"].push_back(customer->uuid);
  }
  session.commit();
  return kov::web::jsonify(out);
}

// GET /_test/sync_state: {"outbox": {status: count}, "charged": pending rows with a retry counted,
// "waiting": the twenty oldest pending rows (table, record, operation, fields, last error), "cycles":
// [the ten latest sync_log rows, newest
// first], "settings": {STORE_UUID, BRANCH_UUID, DEVICE_UUID}, "device_key_digest", "clock_offset_seconds"}.
// The device key is shown only as the digest the stand-in's controls match requests by ("sha256:" and
// the first 16 hex digits of its SHA-256), never as itself.
kov::web::Response sync_state(kov::web::Request& req) {
  kov::orm::Session& session = kov::decorators::request_session(req);
  Json outbox = Json::object();
  for (const kov::orm::Row& row :
       session.execute("SELECT COALESCE(status, ''), count(*) FROM operation_log GROUP BY status"))
    outbox[row.at(0).as_text()] = row.at(1).as_integer();
  const kov::web::Settings& settings = req.app().settings();
  // Queued rows that a failed push charged already: one step nearer to being given up.
  const std::int64_t charged =
      session.execute("SELECT count(*) FROM operation_log WHERE status = 'PENDING' AND retry_count > 0")
          .at(0)
          .at(0)
          .as_integer();
  return kov::web::jsonify(
      {{"outbox", outbox},
       {"charged", charged},
       {"waiting", rows_json(session,
                             "SELECT table_name, record_uuid, operation, changed_fields, last_error, \"timestamp\" "
                             "FROM operation_log WHERE status = 'PENDING' ORDER BY \"timestamp\" LIMIT 20")},
       {"cycles", rows_json(session, "SELECT * FROM sync_log ORDER BY start_time DESC, rowid DESC LIMIT 10")},
       {"settings",
        {{"STORE_UUID", settings.get("STORE_UUID")},
         {"BRANCH_UUID", settings.get("BRANCH_UUID")},
         {"DEVICE_UUID", settings.get("DEVICE_UUID")}}},
       {"device_key_digest", key_digest(settings.get_string("DEVICE_KEY"))},
       {"clock_offset_seconds", kov::sync_proof::clock_offset_seconds()}});
}

// POST /_test/clock (JSON): {"offset_seconds": n} sets how far the till's wall clock runs ahead of the
// real one, kept in the data folder for a restart.
std::filesystem::path g_clock_file;

kov::web::Response set_clock(kov::web::Request& req) {
  const Json& body = req.json();
  if (!body.contains("offset_seconds") || !body["offset_seconds"].is_number_integer())
    return kov::web::jsonify({{"error", "offset_seconds must be a whole number"}}, 400);
  kov::sync_proof::set_clock_offset(body["offset_seconds"].get<long long>(), g_clock_file);
  return kov::web::jsonify({{"clock_offset_seconds", kov::sync_proof::clock_offset_seconds()}});
}

// GET /_test/dump: {table: [rows ordered by uuid]} over the synchronised tables, every column as
// stored.
kov::web::Response dump(kov::web::Request& req) {
  kov::orm::Session& session = kov::decorators::request_session(req);
  Json tables = Json::object();
  // The session's one read transaction makes the tables one consistent picture while a cycle runs.
  for (const std::string& name : kov::models::syncable_table_names())
    tables[name] = rows_json(session, "SELECT * FROM \"" + name + "\" ORDER BY uuid");
  return kov::web::jsonify(tables);
}

// The machine as the till sees it: every folder inside the data folder (the system-wide data folder
// refused, so the per-user one below `home` is used), the cloud's address from the environment.
void describe_machine(kov::sys::TestMachineFacts& facts, const std::filesystem::path& data) {
  facts.os = "linux";
  facts.home = (data / "home").string();
  facts.temp = (data / "tmp").string();
  facts.host = data.filename().string();
  facts.denied_folders = {"/var/local"};
  const std::filesystem::path bundle = data / "bundle";
  std::filesystem::create_directories(bundle);
  std::filesystem::create_directories(facts.temp);
  facts.executable = (bundle / "kovrinda").string();
  facts.environment["LOCAL_DB"] = (data / "pos.db").string();
  const char* source = std::getenv("KOV_SOURCE_DIR");
  const std::filesystem::path tree = source ? source : ".";
  for (const char* folder : {"templates", "static"}) {
    if (!std::filesystem::exists(bundle / folder))
      std::filesystem::create_directory_symlink(std::filesystem::absolute(tree / folder), bundle / folder);
  }
  // APP_ENV "render" (with the keys only the cloud service holds) makes this process the cloud service
  // from the configuration's load on, as on the host.
  for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RENDER_PORTAL_URL", "APP_ENV",
                           "SUPABASE_SERVICE_ROLE_KEY", "SESSION_DATABASE_URL"}) {
    if (const char* value = std::getenv(name)) facts.environment[name] = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: proof_till <port> <data folder>\n";
    return 2;
  }
  const std::filesystem::path data = std::filesystem::absolute(argv[2]);
  // Before anything reads the time: a till restarted after a kill keeps the clock it had.
  g_clock_file = data / "clock_offset";
  kov::sync_proof::load_clock_offset(g_clock_file);
  kov::sys::TestMachineFacts facts;
  describe_machine(facts, data);
  const kov::config::Config config = kov::config::Config::load(facts, kov::sys::system_random(), nullptr);

  kov::app::CreateAppOptions options;
  options.config = &config;
  options.machine = &facts;
  options.local_ip = [] { return std::string("127.0.0.1"); };
  if (const char* tick = std::getenv("SYNC_TICK_INTERVAL_SECONDS"))
    options.settings["SYNC_TICK_INTERVAL_SECONDS"] = std::stoi(tick);
  options.services.blueprints = [](const kov::routes::network::LocalIp& ip) {
    auto blueprints = kov::app::default_blueprints(ip);
    kov::web::Blueprint testing("proof_test", "/_test");
    testing.route("/seed", {"POST"}, seed, "seed");
    testing.route("/sync_state", {"GET"}, sync_state, "sync_state");
    testing.route("/dump", {"GET"}, dump, "dump");
    testing.route("/clock", {"POST"}, set_clock, "clock");
    blueprints.push_back(std::move(testing));
    return blueprints;
  };
  auto identity = std::make_shared<kov::sync::DeviceIdentityService>(facts, kov::sys::system_random());
  options.services.guard = [identity](kov::web::App& app, const std::set<std::string>& always_public) {
    std::set<std::string> open = always_public;
    open.insert({"proof_test.seed", "proof_test.sync_state", "proof_test.dump", "proof_test.clock"});
    return kov::app::make_guard(app, open,
                                [identity] { return identity->get_unique_device_identifier().identifier; });
  };
  NoBrowser browser;
  kov::app::MainOptions main;
  main.host = "127.0.0.1";
  main.port = std::stoi(argv[1]);
  main.threads = 4;
  main.browser = &browser;
  return kov::app::run_main([&] { return kov::app::create_app(true, options); }, main);
}
