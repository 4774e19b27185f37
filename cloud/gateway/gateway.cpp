#include "gateway/gateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <iostream>
#include <thread>

#include "platform/crypto/crypto.h"

namespace kov::cloud {
namespace {

using nlohmann::json;

constexpr const char* kJson = "application/json; charset=utf-8";
// The headers a request hands to SQL, as the hosted service does.
constexpr const char* kContextHeaders[] = {"apikey", "x-store-uuid", "x-branch-uuid", "x-device-key",
                                           "x-owner-uuid"};

void log_line(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << "kovrinda-cloud: " << text << std::endl;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void send_error(httplib::Response& res, const ApiError& e) {
  res.status = e.status();
  res.set_content(e.body().dump(), kJson);
}

void send_pg_error(httplib::Response& res, const PgError& e) {
  int status = status_for_sqlstate(e.sqlstate());
  if (status >= 500) log_line("database error " + e.sqlstate() + ": " + e.what());
  json body = {{"code", e.sqlstate()},
               {"message", e.what()},
               {"details", e.detail().empty() ? json(nullptr) : json(e.detail())},
               {"hint", e.hint().empty() ? json(nullptr) : json(e.hint())}};
  res.status = status;
  res.set_content(body.dump(), kJson);
}

// The URL's own query, in its order. The library also folds form-encoded bodies into its parameters;
// a body is never a query here.
QueryParams query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? QueryParams{} : parse_query(std::string_view(req.target).substr(q + 1));
}

json parse_body(const std::string& body) {
  if (body.empty()) return json::object();
  try {
    return json::parse(body);
  } catch (const json::parse_error&) {
    throw ApiError(400, "PGRST102", "Empty or invalid json");
  }
}

std::string query_string(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Loopback only; TCP_NODELAY because the library leaves it off, which costs ~40 ms per keep-alive answer.
void socket_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

const char* role_name(Role role) { return role == Role::service ? "kov_service" : "kov_anon"; }

// After a failed statement: ends the transaction so the connection can go back to the pool. A failure
// here is not reported over the original one; the pool drops a connection that stays unusable.
void roll_back_quietly(PgConnection& conn) {
  if (!conn.healthy() || !conn.in_transaction()) return;
  try {
    conn.exec("ROLLBACK");
  } catch (const PgError&) {
  }
}

}  // namespace

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)), pool_(config_.dsn, config_.pool_size) {
  if (config_.anon_key.empty()) throw std::invalid_argument("the publishable (anon) key is not set");
  for (auto* server : {&server_, &control_server_}) {
    server->set_socket_options(socket_options);
    std::size_t threads = server == &server_ ? config_.threads : 4;
    // The library owns and deletes the queue it is handed.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_keep_alive_max_count(100);
    server->set_keep_alive_timeout(2);
  }
  install_routes();
  if (config_.control_port) install_control_routes();
}

void Gateway::bind() {
  catalogue(true);  // fails early when the database cannot be reached
  port_ = config_.port == 0 ? server_.bind_to_any_port("127.0.0.1") : config_.port;
  if (config_.port != 0 && !server_.bind_to_port("127.0.0.1", config_.port)) port_ = -1;
  if (port_ <= 0) throw std::runtime_error("cannot bind the gateway port");
  if (config_.control_port) {
    int p = *config_.control_port;
    int bound = p == 0 ? control_server_.bind_to_any_port("127.0.0.1")
                       : (control_server_.bind_to_port("127.0.0.1", p) ? p : -1);
    if (bound <= 0) throw std::runtime_error("cannot bind the control port");
    control_port_ = bound;
  }
}

void Gateway::serve() { server_.listen_after_bind(); }
void Gateway::serve_control() {
  if (control_port_) control_server_.listen_after_bind();
}

void Gateway::stop() {
  server_.stop();
  control_server_.stop();
}

Role Gateway::key_role(const std::string& key) const {
  if (key.empty()) return Role::none;
  if (!config_.service_key.empty() && kov::crypto::constant_time_equal(key, config_.service_key))
    return Role::service;
  if (kov::crypto::constant_time_equal(key, config_.anon_key)) return Role::anon;
  return Role::none;
}

Role Gateway::role_of(const httplib::Request& req) const {
  std::string key = req.get_header_value("apikey");
  if (key.empty()) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) key = auth.substr(7);
  }
  return key_role(key);
}

std::shared_ptr<const Catalogue> Gateway::catalogue(bool refresh) {
  std::lock_guard lock(catalogue_mutex_);
  // A name the catalogue lacks makes the caller reload it, so tables and functions created after the
  // start are served without a restart. Misses are rare (an unknown table or column), loads cheap.
  if (!catalogue_ || refresh) {
    auto conn = pool_.acquire();
    catalogue_ = std::make_shared<const Catalogue>(Catalogue::load(*conn));
  }
  return catalogue_;
}

std::string Gateway::run(Role role, const httplib::Request& req, const Statement& st, bool read_only) {
  json headers = json::object();
  for (const char* name : kContextHeaders)
    if (req.has_header(name)) headers[name] = req.get_header_value(name);
  auto conn = pool_.acquire();
  try {
    conn->exec(read_only ? "BEGIN READ ONLY" : "BEGIN");
    conn->exec(
        "SELECT set_config('role', $1, true), set_config('request.headers', $2, true), "
        "set_config('request.method', $3, true), set_config('request.path', $4, true)",
        {std::string(role_name(role)), headers.dump(), req.method, req.path});
    PgResult result = conn->exec(st.sql, st.params, st.types);
    conn->exec("COMMIT");
    if (st.void_result || result.rows() == 0 || result.is_null(0, 0)) return "null";
    return result.value(0, 0);
  } catch (...) {
    roll_back_quietly(*conn);
    throw;
  }
}

template <typename Fn>
void Gateway::guarded(const httplib::Request& req, httplib::Response& res, Fn&& fn) {
  try {
    Role role = role_of(req);
    if (role == Role::none) throw ApiError(401, "PGRST301", "Invalid API key");
    try {
      fn(role, *catalogue(false));
    } catch (const ApiError& e) {
      // A name that is not (yet) known: look at the database again once, then answer.
      if (e.status() != 404 && e.code() != "PGRST204") throw;
      fn(role, *catalogue(true));
    }
  } catch (const ApiError& e) {
    send_error(res, e);
  } catch (const PgError& e) {
    send_pg_error(res, e);
  } catch (const std::exception& e) {
    log_line(std::string("internal error: ") + e.what());
    res.status = 500;
    res.set_content(json{{"code", "XX000"}, {"message", "internal error"}}.dump(), kJson);
  }
}

void Gateway::install_routes() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!config_.control_port) return httplib::Server::HandlerResponse::Unhandled;
    RecordedRequest rec{req.method, req.path, query_string(req), {}};
    auto tag = [this](const std::string& key) {
      Role role = key_role(key);
      return std::string(role == Role::service ? "service" : role == Role::anon ? "anon" : "invalid");
    };
    for (const auto& [name, value] : req.headers) {
      std::string key = lower(name);
      // the library's own entries for the peer's address
      if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
        continue;
      // Keys are recorded by the role they carry, never by their value.
      if (key == "apikey") {
        rec.headers[key] = tag(value);
      } else if (key == "authorization") {
        rec.headers[key] = value.rfind("Bearer ", 0) == 0 ? "Bearer " + tag(value.substr(7)) : "invalid";
      } else {
        rec.headers[key] = value;
      }
    }
    auto answer = control_.take(req.method, req.path, rec.headers);
    control_.record(std::move(rec));
    if (answer) {
      std::this_thread::sleep_for(answer->delay);
      if (answer->status > 0) {
        res.status = answer->status;
        for (const auto& [k, v] : answer->headers) res.set_header(k.c_str(), v);
        res.set_content(answer->body, answer->content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_.Get("/auth/v1/health", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(req, res, [&](Role, const Catalogue&) {
      res.set_content(json{{"name", "kovrinda-cloud"}, {"description", "cloud database stand-in"}}.dump(),
                      kJson);
    });
  });
  server_.Get("/rest/v1/", [this](const httplib::Request& req, httplib::Response& res) {
    guarded(req, res, [&](Role, const Catalogue& cat) {
      res.set_content(json{{"tables", cat.table_names()}}.dump(), kJson);
    });
  });
  server_.Post(R"(/rest/v1/rpc/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) { call_function(req, res); });
  server_.Get(R"(/rest/v1/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) { get_table(req, res); });
  server_.Post(R"(/rest/v1/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) { write_table(req, res, false); });
  server_.Patch(R"(/rest/v1/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { write_table(req, res, true); });
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string message = res.status == 404 ? "Not found" : "Request refused";
    res.set_content(json{{"code", std::to_string(res.status)}, {"message", message}}.dump(), kJson);
  });
}

void Gateway::get_table(const httplib::Request& req, httplib::Response& res) {
  guarded(req, res, [&](Role role, const Catalogue& cat) {
    const TableInfo* table = cat.table(req.matches[1].str());
    if (!table)
      throw ApiError(404, "PGRST205",
                     "Could not find the table 'public." + req.matches[1].str() + "' in the schema cache");
    Statement st = build_select(*table, query_of(req));
    res.set_content(run(role, req, st, true), kJson);
  });
}

void Gateway::write_table(const httplib::Request& req, httplib::Response& res, bool patch) {
  guarded(req, res, [&](Role role, const Catalogue& cat) {
    const TableInfo* table = cat.table(req.matches[1].str());
    if (!table)
      throw ApiError(404, "PGRST205",
                     "Could not find the table 'public." + req.matches[1].str() + "' in the schema cache");
    Prefer prefer = parse_prefer(req.get_header_value("Prefer"));
    json body = parse_body(req.body);
    Statement st =
        patch ? build_update(*table, query_of(req), body) : build_insert(*table, query_of(req), body, prefer);
    std::string rows = run(role, req, st, false);
    if (prefer.representation) {
      res.status = patch ? 200 : 201;
      res.set_content(rows, kJson);
    } else {
      res.status = patch ? 204 : 201;
    }
  });
}

void Gateway::call_function(const httplib::Request& req, httplib::Response& res) {
  guarded(req, res, [&](Role role, const Catalogue& cat) {
    json args = parse_body(req.body);
    if (!args.is_object()) throw ApiError(400, "PGRST102", "the arguments must be a JSON object");
    std::string name = req.matches[1].str();
    const FunctionInfo& function = match_function(name, cat.functions(name), args);
    res.set_content(run(role, req, build_call(function, args), false), kJson);
  });
}

void Gateway::install_control_routes() {
  auto& s = control_server_;
  // GET /requests?x-store-uuid=S: only the requests that carried that header value.
  s.Get("/requests", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> having;
    for (const auto& [k, v] : query_of(req)) having[lower(k)] = v;
    res.set_content(json{{"requests", control_.recorded(having)}}.dump(), kJson);
  });
  s.Delete("/requests", [this](const httplib::Request&, httplib::Response& res) {
    control_.clear_recorded();
    res.status = 204;
  });
  s.Post("/script", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = json::parse(req.body);
      for (const auto& a : body.at("answers")) control_.add(ScriptedAnswer::from_json(a));
      res.set_content(json{{"scripted", control_.scripted()}}.dump(), kJson);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(json{{"message", e.what()}}.dump(), kJson);
    }
  });
  // DELETE /script?x-store-uuid=S: only the answers scripted for that store.
  s.Delete("/script", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> having;
    for (const auto& [k, v] : query_of(req)) having[lower(k)] = v;
    control_.clear_script(having);
    res.status = 204;
  });
  // {"offset_seconds": n, "skew_allowance_seconds": m}: either key may be left out.
  s.Post("/clock", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = json::parse(req.body);
      std::vector<std::pair<std::string, double>> changes;
      if (body.contains("offset_seconds"))
        changes.emplace_back("clock_offset_seconds", body.at("offset_seconds").get<double>());
      if (body.contains("skew_allowance_seconds"))
        changes.emplace_back("clock_skew_allowance_seconds", body.at("skew_allowance_seconds").get<double>());
      res.set_content(set_config(changes), kJson);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(json{{"message", e.what()}}.dump(), kJson);
    }
  });
  // Back to a fresh state: nothing recorded or scripted, the clock unmoved, the default allowance.
  s.Post("/reset", [this](const httplib::Request&, httplib::Response& res) {
    control_.clear_recorded();
    control_.clear_script();
    try {
      res.set_content(set_config({{"clock_offset_seconds", 0}, {"clock_skew_allowance_seconds", 300}}),
                      kJson);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(json{{"message", e.what()}}.dump(), kJson);
    }
  });
}

std::string Gateway::set_config(const std::vector<std::pair<std::string, double>>& changes) {
  auto conn = pool_.acquire();
  try {
    conn->exec("BEGIN");
    conn->exec("SELECT set_config('role', 'kov_service', true)");
    for (const auto& [key, value] : changes)
      conn->exec("UPDATE kov_cloud.config SET value = $1 WHERE key = $2", {std::to_string(value), key});
    auto now = conn->exec("SELECT public.sync_server_time()::text");
    conn->exec("COMMIT");
    return now.value(0, 0);
  } catch (...) {
    roll_back_quietly(*conn);
    throw;
  }
}

}  // namespace kov::cloud
