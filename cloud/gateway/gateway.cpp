#include "gateway/gateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <iostream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/json/input.h"
#include "platform/text/text.h"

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

// An error answer echoes names and values from the request, which need not be UTF-8 (the header
// values quoted in a 406, say): such bytes are sent as U+FFFD rather than failing the answer.
std::string dump_answer(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_error(httplib::Response& res, const ApiError& e) {
  res.status = e.status();
  res.set_content(dump_answer(e.body()), kJson);
}

// A table or function name (in the decoded path) or a tenant header that is not UTF-8 names nothing
// the database holds, and the headers travel to SQL as JSON text: refused before anything reads them.
void require_utf8(const httplib::Request& req) {
  if (!text::is_valid_utf8(req.path))
    throw ApiError(400, "PGRST100", "failed to parse path", "The path is not valid UTF-8");
  for (const char* name : kContextHeaders)
    if (req.has_header(name) && !text::is_valid_utf8(req.get_header_value(name)))
      throw ApiError(400, "PGRST100", "failed to parse request headers",
                     std::string("The ") + name + " header is not valid UTF-8");
}

// The last resort for an exception no handler caught: a JSON 500 whose text stays in the log (the
// library would otherwise put it in an EXCEPTION_WHAT header).
void answer_uncaught(const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log_line("uncaught error on " + req.method + " " +
           (text::is_valid_utf8(req.path) ? req.path : "(a path not UTF-8)") + ": " + what);
  res.status = 500;
  res.headers.clear();
  res.set_content(json{{"code", "XX000"}, {"message", "internal error"}}.dump(), kJson);
}

void send_pg_error(httplib::Response& res, const PgError& e) {
  int status = status_for_sqlstate(e.sqlstate());
  if (status >= 500) log_line("database error " + e.sqlstate() + ": " + e.what());
  json body = {{"code", e.sqlstate()},
               {"message", e.what()},
               {"details", e.detail().empty() ? json(nullptr) : json(e.detail())},
               {"hint", e.hint().empty() ? json(nullptr) : json(e.hint())}};
  res.status = status;
  res.set_content(dump_answer(body), kJson);
}

// The URL's own query, in its order. The library also folds form-encoded bodies into its parameters;
// a body is never a query here.
QueryParams query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? QueryParams{} : parse_query(std::string_view(req.target).substr(q + 1));
}

// The `name` of the fault setting a control request addresses; empty when it names none.
std::string fault_name_of(const httplib::Request& req) {
  for (const auto& [key, value] : query_of(req))
    if (key == "name") return value;
  return "";
}

// A body refused here never reaches the parser's recursive copies and dumps (see json_input).
json parse_json(const std::string& body) {
  kov::json::input::Parsed parsed = kov::json::input::parse(body);
  switch (parsed.failure) {
    case kov::json::input::Failure::none:
      return std::move(parsed.value);
    case kov::json::input::Failure::too_deep:
      throw ApiError(400, "PGRST102", "Empty or invalid json",
                     "The body is nested deeper than " + std::to_string(kov::json::input::MAX_DEPTH) + " levels");
    case kov::json::input::Failure::number_overflow:
      throw ApiError(400, "PGRST102", "Empty or invalid json", "A number in the body is out of range");
    default:
      throw ApiError(400, "PGRST102", "Empty or invalid json");
  }
}

json parse_body(const std::string& body) {
  if (body.empty()) return json::object();
  return parse_json(body);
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

constexpr const char* kObjectType = "application/vnd.pgrst.object+json; charset=utf-8";

// Whether the request asks for one object (PostgREST's object media type) rather than a list; 406 for
// a media type the gateway does not serve.
bool wants_object(const httplib::Request& req) {
  std::string accept = text::lower(req.get_header_value("Accept"));
  if (accept.empty()) return false;
  if (accept.find("application/vnd.pgrst.object") != std::string::npos) return true;
  for (const char* served : {"*/*", "application/json", "application/*", "application/vnd.pgrst.array"})
    if (accept.find(served) != std::string::npos) return false;
  throw ApiError(406, "PGRST107",
                 "None of these media types are available: " + req.get_header_value("Accept"));
}

void check_single(long long rows) {
  if (rows != 1)
    throw ApiError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                   "The result contains " + std::to_string(rows) + " rows");
}

// What a fault does to the request, from the pre-routing handler: Handled when it must not run.
httplib::Server::HandlerResponse inject(const Fault& fault, httplib::Response& res) {
  switch (fault.kind) {
    case FaultKind::status:
      res.status = fault.status;
      res.set_content(json{{"code", std::to_string(fault.status)},
                           {"message", "Injected fault"},
                           {"details", "the stand-in failed this request on purpose (POST /faults)"},
                           {"hint", nullptr}}
                          .dump(),
                      kJson);
      return httplib::Server::HandlerResponse::Handled;
    case FaultKind::drop_before:
      RestServer::drop_answer();
      return httplib::Server::HandlerResponse::Handled;
    case FaultKind::drop_after:
      // The request runs and commits; only its answer is lost.
      RestServer::drop_answer();
      return httplib::Server::HandlerResponse::Unhandled;
    case FaultKind::delay:
      RestServer::hold_answer(fault.delay);
      return httplib::Server::HandlerResponse::Unhandled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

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
  for (httplib::Server* server : {static_cast<httplib::Server*>(&server_), &control_server_}) {
    server->set_socket_options(socket_options);
    std::size_t threads = server == &server_ ? config_.threads : 4;
    // The library owns and deletes the queue it is handed.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_keep_alive_max_count(100);
    server->set_keep_alive_timeout(2);
    server->set_exception_handler(answer_uncaught);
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

// The bearer token decides the role, as in PostgREST; an apikey, when sent, must be a valid key too.
Role Gateway::role_of(const httplib::Request& req) const {
  std::string apikey = req.get_header_value("apikey");
  Role by_apikey = key_role(apikey);
  if (!apikey.empty() && by_apikey == Role::none) return Role::none;
  std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) return by_apikey;
  if (auth.rfind("Bearer ", 0) != 0) return Role::none;
  return key_role(auth.substr(7));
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

Answer Gateway::run(Role role, const httplib::Request& req, const Statement& st, RunMode mode,
                    const std::function<void(const Answer&)>& check) {
  json headers = json::object();
  for (const char* name : kContextHeaders)
    if (req.has_header(name)) headers[name] = req.get_header_value(name);
  auto conn = pool_.acquire();
  try {
    conn->exec(mode.read_only ? "BEGIN READ ONLY" : "BEGIN");
    conn->exec(
        "SELECT set_config('role', $1, true), set_config('request.headers', $2, true), "
        "set_config('request.method', $3, true), set_config('request.path', $4, true)",
        {std::string(role_name(role)), headers.dump(), req.method, req.path});
    // What the tenant headers prove, once per request; the policies read the outcome. The statement
    // time-out, as the hosted cloud gives its request roles, holds from the request's own statement on.
    std::string proof =
        conn->exec(
                "SELECT kov_cloud.authorise_request(), "
                "set_config('statement_timeout', kov_cloud.request_statement_timeout(), true)")
            .value(0, 0);
    if (role == Role::anon && mode.table && proof == "unknown")
      throw ApiError(401, "PGRST301", "The device key is not valid for this store");
    PgResult result = conn->exec(st.sql, st.params, st.types);
    Answer answer;
    if (st.void_result || result.rows() == 0 || result.is_null(0, 0)) {
      answer.body = "null";
    } else {
      answer.body = result.value(0, 0);
    }
    if (result.rows() > 0 && result.columns() > 1) answer.rows = std::stoll(result.value(0, 1));
    if (st.counted && result.rows() > 0) answer.total = std::stoll(result.value(0, 2));
    if (check) check(answer);
    conn->exec("COMMIT");
    return answer;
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
    require_utf8(req);
    try {
      fn(role, *catalogue(false));
    } catch (const ApiError& e) {
      // A name that is not (yet) known: look at the database again once, then answer.
      if (e.status() != 404 && e.code() != "PGRST204" && e.code() != "PGRST200") throw;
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
    RecordedRequest rec{req.method, req.path, query_string(req), {}, {}, 0};
    auto tag = [this](const std::string& key) {
      Role role = key_role(key);
      return std::string(role == Role::service ? "service" : role == Role::anon ? "anon" : "invalid");
    };
    for (const auto& [name, value] : req.headers) {
      std::string key = text::lower(name);
      // the library's own entries for the peer's address
      if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
        continue;
      // Keys are recorded by the role they carry, never by their value.
      if (key == "apikey") {
        rec.headers[key] = tag(value);
      } else if (key == "x-device-key") {
        rec.headers[key] = key_digest(value);
      } else if (key == text::lower(kItemsRangeHeader)) {
        rec.headers["range"] = value;
      } else if (key == "authorization") {
        rec.headers[key] = value.rfind("Bearer ", 0) == 0 ? "Bearer " + tag(value.substr(7)) : "invalid";
      } else {
        rec.headers[key] = value;
      }
    }
    // A scripted answer is what its test asked for; random faults only strike the others.
    auto answer = control_.take(req.method, req.path, rec.headers, rec.query);
    std::optional<Fault> fault;
    if (!answer) fault = control_.draw_fault(req.method, req.path, rec.headers);
    if (fault) {
      rec.fault = fault_name(fault->kind);
      rec.fault_status = fault->status;
    }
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
    return fault ? inject(*fault, res) : httplib::Server::HandlerResponse::Unhandled;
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
  server_.Post(R"(/rest/v1/rpc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    call_function(req, res, false);
  });
  server_.Get(R"(/rest/v1/rpc/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) { call_function(req, res, true); });
  server_.Get(R"(/rest/v1/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) { get_table(req, res); });
  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    auto handler = [this, method](const httplib::Request& req, httplib::Response& res) {
      write_table(req, res, method);
    };
    std::string_view m = method;
    if (m == "POST") server_.Post(R"(/rest/v1/([^/]+))", handler);
    if (m == "PATCH") server_.Patch(R"(/rest/v1/([^/]+))", handler);
    if (m == "DELETE") server_.Delete(R"(/rest/v1/([^/]+))", handler);
  }
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string message = res.status == 404 ? "Not found" : "Request refused";
    res.set_content(json{{"code", std::to_string(res.status)}, {"message", message}}.dump(), kJson);
  });
}

namespace {

const TableInfo& table_of(const Catalogue& cat, const httplib::Request& req) {
  const TableInfo* table = cat.table(req.matches[1].str());
  if (!table)
    throw ApiError(404, "PGRST205",
                   "Could not find the table 'public." + req.matches[1].str() + "' in the schema cache");
  return *table;
}

}  // namespace

void Gateway::get_table(const httplib::Request& req, httplib::Response& res) {
  guarded(req, res, [&](Role role, const Catalogue& cat) {
    const TableInfo& table = table_of(cat, req);
    bool object = wants_object(req);
    Prefer prefer = parse_prefer(req.get_header_value("Prefer"));
    QueryParams query = query_of(req);
    Window window =
        window_of(query, req.get_header_value(kItemsRangeHeader), req.get_header_value("Range-Unit"));
    Statement st = build_select(table, query, &cat, window, prefer.count);
    Answer answer = run(role, req, st, {true, true}, [&](const Answer& a) {
      if (object) check_single(a.rows);
    });
    // As PostgREST: "first-last/total" ("*" without a count), 206 for a part of a counted total, 416
    // for a range that starts past its end.
    std::string total = answer.total ? std::to_string(*answer.total) : "*";
    std::string range = answer.rows > 0 ? std::to_string(window.offset) + "-" +
                                              std::to_string(window.offset + answer.rows - 1)
                                        : "*";
    res.set_header("Content-Range", range + "/" + total);
    if (answer.total && window.offset > *answer.total)
      throw ApiError(416, "PGRST103", "Requested range not satisfiable",
                     "An offset of " + std::to_string(window.offset) + " was requested, but there are only " +
                         total + " rows.");
    res.status = answer.total && answer.rows < *answer.total ? 206 : 200;
    if (object) {
      res.set_content(json::parse(answer.body).at(0).dump(), kObjectType);
    } else {
      res.set_content(answer.body, kJson);
    }
  });
}

void Gateway::write_table(const httplib::Request& req, httplib::Response& res, const std::string& method) {
  guarded(req, res, [&](Role role, const Catalogue& cat) {
    const TableInfo& table = table_of(cat, req);
    bool object = wants_object(req);
    Prefer prefer = parse_prefer(req.get_header_value("Prefer"));
    QueryParams query = query_of(req);
    Statement st;
    if (method == "DELETE") {
      st = build_delete(table, query, &cat);
    } else if (method == "PATCH") {
      st = build_update(table, query, parse_body(req.body), &cat);
    } else {
      st = build_insert(table, query, parse_body(req.body), prefer, &cat);
    }
    // A single object asked of a write that touched another number of rows undoes the write.
    Answer answer = run(role, req, st, {false, true}, [&](const Answer& a) {
      if (object && prefer.representation) check_single(a.rows);
    });
    std::string range = method == "POST" || answer.rows <= 0 ? "*" : "0-" + std::to_string(answer.rows - 1);
    res.set_header("Content-Range", range + "/" + (prefer.count ? std::to_string(answer.rows) : "*"));
    if (prefer.representation) {
      res.status = method == "POST" ? 201 : 200;
      if (object) {
        res.set_content(json::parse(answer.body).at(0).dump(), kObjectType);
      } else {
        res.set_content(answer.body, kJson);
      }
    } else {
      res.status = method == "POST" ? 201 : 204;
    }
  });
}

void Gateway::call_function(const httplib::Request& req, httplib::Response& res, bool by_get) {
  guarded(req, res, [&](Role role, const Catalogue& cat) {
    bool object = wants_object(req);
    json args = json::object();
    if (by_get) {
      // The query's parameters are the named arguments, each read as its argument's type.
      for (const auto& [key, value] : query_of(req)) args[key] = value;
    } else {
      args = parse_body(req.body);
    }
    if (!args.is_object()) throw ApiError(400, "PGRST102", "the arguments must be a JSON object");
    std::string name = req.matches[1].str();
    const FunctionInfo& function = match_function(name, cat.functions(name), args);
    // By GET the call runs read-only, so a function that writes is refused (25006, 405) as in PostgREST.
    Answer answer = run(role, req, build_call(function, args, by_get), {by_get, false}, [&](const Answer& a) {
      if (object && function.returns_set) check_single(static_cast<long long>(json::parse(a.body).size()));
    });
    if (object && function.returns_set) {
      res.set_content(json::parse(answer.body).at(0).dump(), kObjectType);
    } else {
      res.set_content(answer.body, kJson);
    }
  });
}

void Gateway::install_control_routes() {
  auto& s = control_server_;
  // The controls change what every till sees: the service key alone may use them.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (role_of(req) == Role::service) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_content(json{{"code", "PGRST301"}, {"message", "the test controls need the service key"}}.dump(),
                    kJson);
    return httplib::Server::HandlerResponse::Handled;
  });
  // GET /requests?x-store-uuid=S: only the requests that carried that header value.
  s.Get("/requests", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> having;
    for (const auto& [k, v] : query_of(req)) having[text::lower(k)] = v;
    res.set_content(json{{"requests", control_.recorded(having)}}.dump(), kJson);
  });
  // DELETE /requests[?x-store-uuid=S]: forgets those requests only, so that tests sharing the stand-in
  // keep each other's.
  s.Delete("/requests", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> having;
    for (const auto& [k, v] : query_of(req)) having[text::lower(k)] = v;
    control_.clear_recorded(having);
    res.status = 204;
  });
  s.Post("/script", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = parse_json(req.body);
      for (const auto& a : body.at("answers")) control_.add(ScriptedAnswer::from_json(a));
      res.set_content(json{{"scripted", control_.scripted()}}.dump(), kJson);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(dump_answer(json{{"message", e.what()}}), kJson);
    }
  });
  // DELETE /script?x-store-uuid=S: only the answers scripted for that store.
  s.Delete("/script", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> having;
    for (const auto& [k, v] : query_of(req)) having[text::lower(k)] = v;
    if (auto it = having.find("x-device-key"); it != having.end()) it->second = key_digest(it->second);
    control_.clear_script(having);
    res.status = 204;
  });
  // {"name", "rate", "kinds", "statuses", "delay_ms", "seed", "method", "path_prefix", "match_headers"}:
  // replaces the fault setting of that name; answers it as GET /faults does.
  s.Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      FaultSetting setting = FaultSetting::from_json(parse_json(req.body));
      const std::string name = setting.name;
      control_.set_faults(std::move(setting));
      res.set_content(control_.faults(name).dump(), kJson);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(dump_answer(json{{"message", e.what()}}), kJson);
    }
  });
  // GET /faults[?name=N]: the counts of that setting (of the unnamed one without a name).
  s.Get("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(control_.faults(fault_name_of(req)).dump(), kJson);
  });
  // DELETE /faults[?name=N]: stops that setting (every setting without a name); answers its final
  // counts (the unnamed one's without a name).
  s.Delete("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = fault_name_of(req);
    control_.stop_faults(name);
    res.set_content(control_.faults(name).dump(), kJson);
  });
  // {"offset_seconds": n, "skew_allowance_seconds": m}: either key may be left out.
  s.Post("/clock", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = parse_json(req.body);
      std::vector<std::pair<std::string, double>> changes;
      if (body.contains("offset_seconds"))
        changes.emplace_back("clock_offset_seconds", body.at("offset_seconds").get<double>());
      if (body.contains("skew_allowance_seconds"))
        changes.emplace_back("clock_skew_allowance_seconds", body.at("skew_allowance_seconds").get<double>());
      res.set_content(set_config(changes), kJson);
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(dump_answer(json{{"message", e.what()}}), kJson);
    }
  });
  // Back to a fresh state: nothing recorded, scripted or faulted, the clock unmoved, the default allowance.
  s.Post("/reset", [this](const httplib::Request&, httplib::Response& res) {
    control_.clear_recorded();
    control_.clear_script();
    control_.reset_faults();
    try {
      res.set_content(set_config({{"clock_offset_seconds", 0}, {"clock_skew_allowance_seconds", 300}}),
                      kJson);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(dump_answer(json{{"message", e.what()}}), kJson);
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
