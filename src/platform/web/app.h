// The web application: settings, URL rules and blueprints, request hooks, templates, the browser
// session and the dispatch of one request to its handler. Served by Server (through HttpHandler) or
// by TestClient.
#pragma once

#include <any>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/template/template.h"
#include "platform/web/blueprint.h"
#include "platform/web/hooks.h"
#include "platform/web/http_handler.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/routing.h"
#include "platform/web/session.h"
#include "platform/web/settings.h"

namespace kov::web {

class LoginManager;

// Rules, blueprints, hooks and the session store are set up before serving; settings and
// template filters may change while requests run.
class App : public HttpHandler {
 public:
  // The static folder is served under /static/<path:filename> (endpoint "static"); templates are
  // read from the template folder. Either may be empty.
  explicit App(std::filesystem::path static_folder = {}, std::filesystem::path template_folder = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }
  const std::filesystem::path& static_folder() const { return static_folder_; }
  const std::filesystem::path& template_folder() const { return template_folder_; }

  // methods: {"GET"} when empty; HEAD follows GET, OPTIONS is answered automatically.
  void add_url_rule(const std::string& rule, const std::string& endpoint, Handler handler,
                    std::vector<std::string> methods = {"GET"});
  // Adds its rules and hooks (a copy: later changes to `bp` do not count), then runs its
  // on_register callbacks. Names must be unique.
  void register_blueprint(const Blueprint& bp);
  const Blueprint* blueprint(const std::string& name) const;
  const UrlMap& url_map() const { return url_map_; }
  // Every value of a request that a registered route declares as naming a record, in registration
  // order; and those of one endpoint.
  const std::vector<NamedRecord>& named_records() const { return named_records_; }
  std::vector<const NamedRecord*> named_records_of(const std::string& endpoint) const;
  // Whether the endpoint's blueprint declares that it answers JSON.
  bool answers_json(const std::string& endpoint) const { return json_endpoints_.count(endpoint) > 0; }

  // Application-wide hooks, run in installation order (after-request hooks in reverse).
  void before_request(BeforeRequestHook hook) { before_.push_back(std::move(hook)); }
  void after_request(AfterRequestHook hook) { after_.push_back(std::move(hook)); }
  void teardown_request(TeardownHook hook) { teardown_.push_back(std::move(hook)); }
  void context_processor(ContextProcessor processor) { processors_.push_back(std::move(processor)); }
  // status 0: any HTTPException. A 500 handler also answers uncaught exceptions, called while the
  // exception is current (std::current_exception()).
  void errorhandler(int status, ErrorHandler handler) { error_handlers_[status] = std::move(handler); }

  // Templates. A filter or global of the same name replaces the earlier one.
  void add_template_filter(std::string name, tmpl::Filter filter);
  void add_template_global(std::string name, tmpl::Function function);
  void add_template(std::string name, std::string source);
  // Renders with the merged context (framework values, processors, then the page's values) and
  // records the render for the test client. A template error is logged and answered with a 500.
  // The values are taken by value: a page passing a large list moves it in rather than copying it.
  Response render(Request& req, const std::string& name, Json values);
  Json template_context(Request& req, Json values);

  // URL of an endpoint; "." + name means the current request's blueprint. Values that are not
  // rule arguments become the query string; `_external` (true) prefixes scheme://host and
  // `_anchor` adds a fragment. Throws BuildError.
  std::string url_for(const std::string& endpoint, const Json& values = Json::object()) const;

  // The session store (a MemorySessionStore until another is set).
  void set_session_store(std::shared_ptr<SessionStore> store) { session_store_ = std::move(store); }
  SessionStore& session_store() { return *session_store_; }
  // Wraps the end-of-request session save: the guard gets the request, the response about to go out and
  // the framework's own save, which it may skip, call or call again. Set up before serving.
  using SessionSaveGuard = std::function<void(Request&, Response&, const std::function<void()>& base_save)>;
  void set_session_save_guard(SessionSaveGuard guard) { session_save_guard_ = std::move(guard); }
  bool has_session_save_guard() const { return static_cast<bool>(session_save_guard_); }

  // Creates the login manager on first call and installs its `current_user` context processor.
  LoginManager& login_manager();
  LoginManager* find_login_manager() { return login_manager_.get(); }

  // Objects that live as long as the application and that its handlers reach by name (the database,
  // the mail sender, the sync manager). Setting a name again replaces the object. Set up before serving.
  template <class T>
  void set_extension(const std::string& name, std::shared_ptr<T> object) {
    extensions_[name] = std::move(object);
  }
  // Null when absent or held as another type.
  template <class T>
  std::shared_ptr<T> extension(const std::string& name) const {
    auto it = extensions_.find(name);
    if (it == extensions_.end()) return nullptr;
    const auto* object = std::any_cast<std::shared_ptr<T>>(&it->second);
    return object ? *object : nullptr;
  }
  bool has_extension(const std::string& name) const { return extensions_.count(name) > 0; }
  // Run first when the application is destroyed, newest first, while every extension is still there:
  // where a thread of its own that reaches the application is stopped.
  void on_close(std::function<void()> hook) { close_.push_back(std::move(hook)); }

  // Throws std::runtime_error when the app cannot serve: SECRET_KEY empty.
  void check_ready() const override;

  // Dispatches one request: hooks, handler, error handlers, session, teardown. Never throws.
  // Every answer carries the security headers (see add_security_headers).
  Response handle(RawRequest raw, std::vector<RenderedTemplate>* rendered);
  Response handle(RawRequest raw) override { return handle(std::move(raw), nullptr); }
  // Whether a request with this method and target (as sent) reaches a handler that reads a body:
  // false for GET, HEAD and TRACE and for targets no rule serves with that method. The server
  // answers such requests without reading the body they announce.
  bool takes_body(const std::string& method, const std::string& target) const override;

  // For Request: the session named by the request's cookie, or a new empty one.
  Session open_session(Request& req);
  // Why the last save of the request's session failed, when it did: the stored session then lacks what
  // that request changed. Null when its last save went through (or it has none).
  std::exception_ptr last_session_save_failure(const Request& req) const;

 private:
  Response handle_request(RawRequest raw, std::vector<RenderedTemplate>* rendered);
  Response full_dispatch(Request& req, const MatchResult& match);
  Response handle_http_exception(Request& req, const HTTPException& e);
  Response handle_exception(Request& req, std::exception_ptr error);
  Response process_response(Request& req, Response resp);
  void save_session(Request& req, Response& resp);
  void base_save_session(Request& req, Response& resp);
  void teardown(Request& req, std::exception_ptr error);
  const ErrorHandler* find_error_handler(const Request& req, int status) const;
  Response serve_static(Request& req);

  Settings settings_;
  std::filesystem::path static_folder_;
  std::filesystem::path static_root_;  // static_folder_ with its links resolved; empty if it did not exist
  std::filesystem::path template_folder_;
  UrlMap url_map_;
  std::vector<NamedRecord> named_records_;
  std::multimap<std::string, std::size_t> named_by_endpoint_;  // index into named_records_
  std::set<std::string> json_endpoints_;
  std::map<std::string, Blueprint> blueprints_;
  std::vector<BeforeRequestHook> before_;
  std::vector<AfterRequestHook> after_;
  std::vector<TeardownHook> teardown_;
  std::vector<ContextProcessor> processors_;
  std::map<int, ErrorHandler> error_handlers_;
  tmpl::Environment templates_;
  std::shared_ptr<SessionStore> session_store_;
  SessionSaveGuard session_save_guard_;
  // Sessions whose last save failed, by id, with the failure.
  mutable std::mutex failed_saves_mutex_;
  std::map<std::string, std::exception_ptr> failed_saves_;
  std::unique_ptr<LoginManager> login_manager_;
  std::vector<std::function<void()>> close_;
  // Last, so destroyed first: a background loop held here stops while the rest of the app exists.
  std::map<std::string, std::any> extensions_;
};

// render() and url_for() for the request being dispatched on this thread.
Response render(const std::string& name, Json values = Json::object());
std::string url_for(const std::string& endpoint, const Json& values = Json::object());

}  // namespace kov::web
