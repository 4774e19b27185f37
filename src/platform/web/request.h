// The request a handler sees: method, path, arguments, form, files, JSON body, headers, cookies,
// the matched endpoint, the browser session and request-scoped values (`g`).
#pragma once

#include <any>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/input.h"
#include "platform/web/datastructures.h"
#include "platform/web/form_parser.h"
#include "platform/web/session.h"

namespace kov::web {

class App;
class Rule;

// A request as it arrives, before the framework reads it: from the socket or from the test client.
struct RawRequest {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  Headers headers;
  std::string body;
  std::string remote_addr;
  int server_port = 0;  // the local port the request came in on; 0 when not over a socket
  std::string scheme = "http";
  // Not 0: the body was longer than this many bytes, the server's cap, and was left unread.
  std::size_t body_over_limit = 0;
};

// One render() during a request, as the test client reports it.
struct RenderedTemplate {
  std::string name;
  Json values;   // what the page passed
  Json context;  // everything the template saw
};

// Values that live for one request (the data layer keeps its session here).
class RequestGlobals {
 public:
  void set(const std::string& name, std::any value) { values_[name] = std::move(value); }
  bool contains(const std::string& name) const { return values_.count(name) > 0; }
  void erase(const std::string& name) { values_.erase(name); }
  // Null when absent or of another type.
  template <class T>
  T* get_if(const std::string& name) {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // Throws std::out_of_range when absent, std::bad_any_cast when of another type.
  template <class T>
  T& get(const std::string& name) {
    return std::any_cast<T&>(values_.at(name));
  }
  template <class T, class Make>
  T& get_or_create(const std::string& name, Make make) {
    if (T* v = get_if<T>(name)) return *v;
    values_[name] = make();
    return get<T>(name);
  }

 private:
  std::unordered_map<std::string, std::any> values_;
};

class Request {
 public:
  // Throws HTTPException(400/431) for a target or headers that cannot be read.
  Request(App& app, RawRequest raw);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return raw_.method; }
  const std::string& path() const { return path_; }  // decoded
  const std::string& query_string() const { return query_string_; }
  std::string full_path() const;  // path?query, as sent
  std::string host() const;
  const std::string& scheme() const { return raw_.scheme; }
  std::string host_url() const;  // scheme://host
  std::string url() const;       // scheme://host/path?query
  const std::string& remote_addr() const { return raw_.remote_addr; }
  int server_port() const { return raw_.server_port; }

  const MultiDict& args() const { return args_; }
  // The form fields of a url-encoded or multipart body; throws HTTPException(400) for a broken one.
  const MultiDict& form();
  const FileStorage* file(const std::string& field);
  const std::vector<std::pair<std::string, FileStorage>>& files();
  // args first, then form (Flask's `values`).
  std::optional<std::string> value(const std::string& name);

  // The body as sent; throws HTTPException(413) when the server left it unread (body_over_limit).
  const std::string& body() const;
  // Not 0: the body passed the server's cap of this many bytes and is not here. form(), file(),
  // files(), json() and json_silent() then throw HTTPException(413).
  std::size_t body_over_limit() const { return raw_.body_over_limit; }
  std::string content_type() const { return raw_.headers.get("Content-Type", ""); }
  std::string mimetype() const;
  // application/json or application/<anything>+json.
  bool is_json() const;
  // Whether the sender reads the answer as a script does: a JSON body, an XMLHttpRequest, or an Accept
  // header that asks for JSON and not for a page.
  bool wants_json() const;
  // Throws HTTPException(400) when the body is not JSON or not sent as JSON. A body nested deeper than
  // kov::json::input::MAX_DEPTH, or holding a number beyond a double's range, is not JSON here either.
  const Json& json();
  std::optional<Json> json_silent();
  // Why the body was refused as JSON by the last json() or json_silent(); none before either ran,
  // after a success, and for a body not sent as JSON.
  kov::json::input::Failure json_failure() const { return json_failure_; }

  const Headers& headers() const { return raw_.headers; }
  std::string header(std::string_view name, std::string_view fallback = "") const {
    return raw_.headers.get(name, fallback);
  }
  const MultiDict& cookies() const { return cookies_; }

  // Empty when no rule matched.
  const std::string& endpoint() const;
  const std::string& blueprint() const;
  const Json& view_args() const { return view_args_; }
  const Rule* url_rule() const { return rule_; }

  App& app() { return app_; }
  const App& app() const { return app_; }
  Session& session();
  // Marks the session as the only thing this request changes (a cart's lines, which cart is open): if
  // the session then cannot be saved, the answer says the change failed instead of the handler's.
  void mark_session_only() { session_only_ = true; }
  bool session_only() const { return session_only_; }
  RequestGlobals& g() { return g_; }

  // The `request` value templates see.
  Json to_template_json() const;
  // What log lines name the request by: the method and the matched rule's pattern (a path can
  // carry a token, a pattern cannot), or "(no rule)".
  std::string log_name() const;

 private:
  friend class App;
  void parse_body();
  // Parses the body into json_, or records why it is not JSON; false then.
  bool parse_json();

  App& app_;
  RawRequest raw_;
  std::string path_;
  std::string raw_path_;  // as sent, still encoded
  std::string query_string_;
  MultiDict args_;
  MultiDict cookies_;
  const Rule* rule_ = nullptr;
  Json view_args_ = Json::object();
  std::optional<ParsedForm> form_;
  std::optional<Json> json_;
  kov::json::input::Failure json_failure_ = kov::json::input::Failure::none;
  std::size_t last_json_error_byte_ = 0;
  std::optional<Session> session_;
  bool session_only_ = false;
  RequestGlobals g_;
  std::vector<RenderedTemplate>* rendered_ = nullptr;
};

// The request being dispatched on this thread, or null outside dispatch.
Request* current_request();

}  // namespace kov::web
