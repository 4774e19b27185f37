// The cloud service as the tills meet it in the tests: the program's application built for APP_ENV
// "render" over the cloud stand-in with the real tables, its mail going to a loopback SMTP peer, served
// on a free loopback port by the real web server.
#pragma once

#include <memory>
#include <string>

#include "app/factory.h"
#include "auth/peers.h"
#include "cloud/support.h"
#include "platform/web/server.h"
#include "support/testing_till.h"

namespace kov::service_testing {

namespace cloud = kov::cloud::testing;
using nlohmann::json;

class CloudServicePeer {
 public:
  // `mail_port` 0: no mail account configured (MAIL_USERNAME and the rest left empty).
  explicit CloudServicePeer(int mail_port, web::Json extra_settings = web::Json::object()) {
    till_.facts.environment["APP_ENV"] = "render";
    app::CreateAppOptions o = till_.options();
    o.settings["TESTING"] = true;
    o.settings["SUPABASE_URL"] = cloud::cloud_env().url;
    o.settings["SUPABASE_ANON_KEY"] = cloud::cloud_env().anon_key;
    o.settings["SUPABASE_SERVICE_ROLE_KEY"] = cloud::cloud_env().service_key;
    o.settings["RENDER_PORTAL_URL"] = "https://portal.example.test";
    if (mail_port) {
      o.settings["MAIL_SERVER"] = "127.0.0.1";
      o.settings["MAIL_PORT"] = mail_port;
      o.settings["MAIL_USE_TLS"] = false;
      o.settings["MAIL_USERNAME"] = "till";
      o.settings["MAIL_PASSWORD"] = "mail-pass";
      o.settings["MAIL_DEFAULT_SENDER"] = "Kovrinda <cloud@portal.example.test>";
    }
    o.settings.update(extra_settings);
    app_ = app::create_app(true, o);
    web::ServerOptions so;
    so.host = "127.0.0.1";
    so.port = 0;
    so.threads = 16;
    server_ = std::make_unique<web::Server>(*app_, so);
    server_->start();
  }
  ~CloudServicePeer() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  web::App& app() { return *app_; }

 private:
  kov::testing::TestingTill till_{true};
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
};

// A till enrolled in a fresh cloud store: its registry uuid and device key, as its settings hold them.
struct CloudTill {
  std::string store, device_uuid, device_key;
};
inline CloudTill enrolled_till(const std::string& store = cloud::new_store(),
                               const std::string& status = "active", bool is_active = true,
                               bool revoked = false) {
  CloudTill t;
  t.store = store;
  t.device_key = cloud::seed_device(store, status, is_active, revoked, &t.device_uuid);
  return t;
}

// A cloud user row of the store, written with the service role.
inline void cloud_user(const std::string& store, const std::string& email, const std::string& role,
                       const std::string& name = "Olga Owner", bool blocked = false, bool deleted = false) {
  json row = {{"uuid", cloud::new_uuid()},
              {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
              {"vector_clock", json::object()},
              {"store_uuid", store},
              {"username", "u_" + cloud::new_uuid().substr(0, 12)},
              {"name", name},
              {"email", email},
              {"password_hash", "x"},
              {"role", role},
              {"active", true},
              {"blocked", blocked},
              {"deleted", deleted}};
  cloud::Reply r = cloud::Caller::service().post("user", row);
  if (r.status != 201) throw std::runtime_error("cloud user not written: " + r.body);
}

}  // namespace kov::service_testing
