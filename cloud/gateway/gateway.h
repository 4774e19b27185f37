// The REST gateway of the cloud stand-in: /rest/v1/<table>, /rest/v1/rpc/<function> and /auth/v1/health
// over PostgreSQL, each request one transaction under its key's role with its tenant headers in SQL.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/catalogue.h"
#include "gateway/control.h"
#include "gateway/http_server.h"
#include "gateway/pg.h"
#include "gateway/rest.h"

namespace kov::cloud {

struct GatewayConfig {
  std::string dsn;                  // the database, as a role that may switch to the two request roles
  int port = 0;                     // 0: pick a free one
  std::optional<int> control_port;  // test controls; none unless given (0: pick a free one)
  std::string anon_key;             // publishable key: requests run as kov_anon, under the tenant policies
  std::string service_key;          // service-role key: requests run as kov_service; empty disables it
  std::size_t pool_size = 10;
  // more than the connections two tills' clients keep alive (10 each), so idle ones never starve a new one
  std::size_t threads = 32;
};

enum class Role { none, anon, service };

// What a statement answered: the JSON text, and for table requests the rows in it and the total.
struct Answer {
  std::string body;
  long long rows = -1;
  std::optional<long long> total;
};

// How the request may run: read-only (GET and HEAD) and whether its device key must prove something
// (table requests; server functions decide for themselves, since sign-in and enrolment come before a key).
struct RunMode {
  bool read_only = false;
  bool table = false;
};
class Gateway {
 public:
  explicit Gateway(GatewayConfig config);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds 127.0.0.1 (and the control port when configured); throws when a port cannot be had.
  void bind();
  int port() const { return port_; }
  std::optional<int> control_port() const { return control_port_; }
  // Serves until stop(); call from one thread each.
  void serve();
  void serve_control();
  void stop();

 private:
  void install_routes();
  void install_control_routes();
  Role role_of(const httplib::Request& req) const;
  Role key_role(const std::string& key) const;
  std::shared_ptr<const Catalogue> catalogue(bool refresh);
  // Runs the statement in one transaction under the role with the request's tenant context; `check`
  // sees the answer before the commit and may throw to undo the request.
  Answer run(Role role, const httplib::Request& req, const Statement& st, RunMode mode,
             const std::function<void(const Answer&)>& check = {});
  template <typename Fn>
  void guarded(const httplib::Request& req, httplib::Response& res, Fn&& fn);

  void get_table(const httplib::Request& req, httplib::Response& res);
  void write_table(const httplib::Request& req, httplib::Response& res, const std::string& method);
  void call_function(const httplib::Request& req, httplib::Response& res, bool by_get);
  // Writes settings of the stand-in (kov_cloud.config) and answers the server time after the change.
  std::string set_config(const std::vector<std::pair<std::string, double>>& changes);

  GatewayConfig config_;
  PgPool pool_;
  RestServer server_;
  httplib::Server control_server_;
  Control control_;
  int port_ = 0;
  std::optional<int> control_port_;

  std::mutex catalogue_mutex_;
  std::shared_ptr<const Catalogue> catalogue_;
};

}  // namespace kov::cloud
