/*
 * Carries a raw request through to its response and holds the set-up that this needs: rules,
 * blueprints, hooks, error handlers and templates. handle_request builds the Request, makes it the
 * thread's current one and matches its path; full_dispatch then runs the before hooks and the
 * handler, process_response the after hooks and the session save, and teardown comes last. HTTP
 * errors become pages inside full_dispatch, while other exceptions come back to handle_request and
 * become a 500. Session data stays in the store, and the cookie carries a signed id.
 */
#include "platform/web/app.h"

#include <algorithm>

#include "platform/orm/errors.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/logging.h"
#include "platform/web/login.h"
#include "platform/web/session_cookie.h"
#include "platform/web/static_files.h"
#include "platform/web/url_codec.h"

namespace kov::web {
namespace {

// One pointer per thread, so requests on different threads do not see each other. It is null
// outside a request, and code that a handler starts on another thread does not find the request
// through it.
thread_local Request* t_current_request = nullptr;

// Makes a request the thread's current one for the length of its dispatch.
class CurrentRequestScope {
 public:
  // The earlier pointer is kept, not assumed null: a handler that calls handle() on the same
  // thread gets its own request back afterwards. A copy would restore the pointer a second time,
  // hence no copying.
  explicit CurrentRequestScope(Request& req) : previous_(t_current_request) { t_current_request = &req; }
  ~CurrentRequestScope() { t_current_request = previous_; }
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;

 private:
  Request* previous_;
};

// Leaves exactly one slash at the seam: "/shop/" and "/items" give "/shop/items". An empty prefix
// returns the rule untouched, and an empty rule under "/shop" gives "/shop/".
std::string join_rule(const std::string& prefix, const std::string& rule) {
  if (prefix.empty()) return rule;
  std::string p = prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string r = rule;
  while (!r.empty() && r.front() == '/') r.erase(r.begin());
  return p + "/" + r;
}

// Later values replace earlier ones key by key. Nested objects are replaced whole, not merged, and
// a value that is not an object is ignored.
void merge_into(Json& context, const Json& values) {
  if (!values.is_object()) return;
  for (const auto& [k, v] : values.items()) context[k] = v;
}

// A static path stays inside the folder: no "..", no absolute or drive-like parts, no backslashes.
bool is_safe_relative_path(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::size_t start = 0;
  // The <= lets the loop see the empty part after a trailing slash: for "css/" start becomes 4,
  // the size, the part is empty and the name is refused. "a//b" fails in the same way.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == ".." || part == "." || part.empty()) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

bool carries_only_flashes(const Json& data) {
  return data.is_object() && data.size() == 1 && data.contains(kFlashesKey);
}

// The set is sorted, so the Allow header comes out the same each time: GET and POST give "GET,
// POST".
std::string method_list(const std::set<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

}  // namespace

Request* current_request() { return t_current_request; }

App::App(std::filesystem::path static_folder, std::filesystem::path template_folder)
    : static_folder_(std::move(static_folder)),
      template_folder_(std::move(template_folder)),
      templates_(template_folder_.empty() ? tmpl::Environment() : tmpl::Environment(template_folder_)),
      session_store_(std::make_shared<MemorySessionStore>()) {
  if (!static_folder_.empty()) {
    std::error_code ec;
    // Links are resolved once here to spare each static request the work. On failure static_root_
    // stays empty, which tells serve_static to resolve the folder itself.
    std::filesystem::path root = std::filesystem::canonical(static_folder_, ec);
    if (!ec) static_root_ = std::move(root);
  }
  // This handler and the url_for global below capture this, so the App must stay at its address
  // for as long as they can be called.
  add_url_rule("/static/<path:filename>", "static", [this](Request& req) { return serve_static(req); });

  templates_.add_global("url_for", [this](const tmpl::CallArgs& args) {
    if (args.positional.empty() || !args.positional[0].json().is_string()) {
      throw std::invalid_argument("url_for needs an endpoint name");
    }
    Json values = Json::object();
    // Named arguments become the URL's values, including _external and _anchor, which App::url_for
    // takes out again.
    for (const auto& [k, v] : args.named) values[k] = v.json();
    return tmpl::Value(url_for(args.positional[0].json().get<std::string>(), values));
  });
  templates_.add_global("get_flashed_messages", [](const tmpl::CallArgs& args) {
    Request* req = current_request();
    // Without a request there is no session to read, so the template gets an empty list and not an
    // error.
    if (!req) return tmpl::Value(Json::array());
    const tmpl::Value* with = args.get(0, "with_categories");
    const tmpl::Value* filter = args.get(1, "category_filter");
    std::vector<std::string> categories;
    if (filter && filter->json().is_array()) {
      for (const auto& c : filter->json()) {
        if (c.is_string()) categories.push_back(c.get<std::string>());
      }
    }
    return tmpl::Value(get_flashed_messages(*req, with && with->truthy(), categories));
  });
}

App::~App() {
  // Steps run in reverse order of registration, so one can still rely on what was set up before
  // it. Each has its own try: an exception leaving a destructor would end the program, and the
  // steps after it would not run.
  for (auto hook = close_.rbegin(); hook != close_.rend(); ++hook) {
    try {
      (*hook)();
    } catch (const std::exception& e) {
      app_logger()->error("A closing step of the application failed: {}", e.what());
    } catch (...) {
      app_logger()->error("A closing step of the application failed.");
    }
  }
}

void App::add_url_rule(const std::string& rule, const std::string& endpoint, Handler handler,
                       std::vector<std::string> methods) {
  url_map_.add(Rule(rule, endpoint, std::move(handler), std::move(methods)));
}

void App::register_blueprint(const Blueprint& bp) {
  // Checked before anything is added, so a second registration changes nothing.
  if (blueprints_.count(bp.name())) throw std::invalid_argument("blueprint registered twice: " + bp.name());
  for (const auto& r : bp.routes()) {
    url_map_.add(Rule(join_rule(bp.url_prefix(), r.rule), bp.name() + "." + r.function_name, r.handler,
                      r.methods, bp.name()));
  }
  for (const auto& named : bp.named_records()) {
    NamedRecord full = named;
    full.endpoint = bp.name() + "." + named.endpoint;
    // The blueprint's rules must already be in the map for this check, which is why the loop over
    // the routes comes first.
    if (!url_map_.has_endpoint(full.endpoint))
      throw std::invalid_argument("a named record of an endpoint without a rule: " + full.endpoint);
    // The size before the push_back is the index the new record will get. An index stays right
    // when the container grows, where a pointer might not.
    named_by_endpoint_.emplace(full.endpoint, named_records_.size());
    named_records_.push_back(std::move(full));
  }
  for (const auto& function : bp.json_routes()) json_endpoints_.insert(bp.name() + "." + function);
  blueprints_.emplace(bp.name(), bp);
  // Last, so that a callback finds the blueprint and its rules already in place on the App.
  for (const auto& callback : bp.register_callbacks()) callback(*this);
}

std::vector<const NamedRecord*> App::named_records_of(const std::string& endpoint) const {
  std::vector<const NamedRecord*> out;
  auto [first, last] = named_by_endpoint_.equal_range(endpoint);
  // These pointers lead into named_records_, so do not keep them across a later
  // register_blueprint.
  for (auto it = first; it != last; ++it) out.push_back(&named_records_[it->second]);
  return out;
}

const Blueprint* App::blueprint(const std::string& name) const {
  auto it = blueprints_.find(name);
  return it == blueprints_.end() ? nullptr : &it->second;
}

void App::add_template_filter(std::string name, tmpl::Filter filter) {
  templates_.add_filter(std::move(name), std::move(filter));
}

void App::add_template_global(std::string name, tmpl::Function function) {
  templates_.add_global(std::move(name), std::move(function));
}

void App::add_template(std::string name, std::string source) {
  templates_.add_template(std::move(name), std::move(source));
}

// The first call creates the manager and adds the processor that fills current_user; until then
// templates see the anonymous default of template_context. Neither step takes a lock, so make that
// first call during set-up, before several threads serve requests.
LoginManager& App::login_manager() {
  if (!login_manager_) {
    login_manager_ = std::make_unique<LoginManager>();
    context_processor([](Request& req) { return Json{{"current_user", current_user_template_json(req)}}; });
  }
  return *login_manager_;
}

Json App::template_context(Request& req, Json values) {
  Json context = Json::object();
  context["request"] = req.to_template_json();
  context["session"] = req.session().data();
  context["current_user"] = Json{{"is_authenticated", false}, {"is_active", false}, {"is_anonymous", true}};
  // The order decides who wins when a key is set twice: the defaults above give way to the
  // application's processors, those to the blueprint's, and those to the values the page itself
  // passes.
  for (const auto& p : processors_) merge_into(context, p(req));
  if (const Blueprint* bp = blueprint(req.blueprint())) {
    for (const auto& p : bp->context_processors()) merge_into(context, p(req));
  }
  if (values.is_object()) {
    for (auto& [k, v] : values.items()) context[k] = std::move(v);
  }
  return context;
}

Response App::render(Request& req, const std::string& name, Json values) {
  if (!values.is_object()) values = Json::object();
  // Only the test client keeps the page's own values, so only then are they copied.
  Json page = req.rendered_ ? values : Json::object();
  // values is moved from here, so the copy for page has to be taken before this line.
  Json context = template_context(req, std::move(values));
  std::string html;
  try {
    html = templates_.render(name, context);
  } catch (const tmpl::TemplateError& e) {
    app_logger()->error("template {}: {} {} (endpoint {})", e.template_name(), e.line(), e.message(),
                        req.endpoint());
    // Thrown as an HTTP error, so within a handler it is answered by full_dispatch through the
    // registered error handlers. The visitor sees a plain 500, while the template's name and line
    // go to the log. Teardown hooks are then given no error.
    throw HTTPException(500);
  }
  if (req.rendered_) req.rendered_->push_back({name, std::move(page), std::move(context)});
  return Response::html(std::move(html));
}

std::string App::url_for(const std::string& endpoint, const Json& values) const {
  Request* req = current_request();
  std::string name = endpoint;
  if (!name.empty() && name.front() == '.') {
    // A leading dot means the current blueprint: within "shop", ".list" becomes "shop.list".
    // Without a request or a blueprint the dot is dropped, giving "list".
    name = (req && !req->blueprint().empty()) ? req->blueprint() + name : name.substr(1);
  }
  Json rule_values = values.is_object() ? values : Json::object();
  bool external = rule_values.contains("_external") && rule_values["_external"].is_boolean() &&
                  rule_values["_external"].get<bool>();
  std::string anchor = rule_values.contains("_anchor") && rule_values["_anchor"].is_string()
                           ? rule_values["_anchor"].get<std::string>()
                           : "";
  // Both are instructions to this function, not values of the rule, so they must be gone before
  // the URL is built.
  rule_values.erase("_external");
  rule_values.erase("_anchor");
  std::string url = url_map_.build(name, rule_values);
  if (!anchor.empty()) url += "#" + url_quote(anchor, "/?!$&'()*+,;=:@");
  if (external) {
    // Outside a request no host is known, so SERVER_NAME stands in, with http as the scheme.
    std::string base = req ? req->host_url() : "http://" + settings_.get_string("SERVER_NAME", "localhost");
    url = base + url;
  }
  return url;
}

// Finds a missing key at start-up; otherwise it would first show when base_save_session has a
// changed session to store.
void App::check_ready() const {
  if (settings_.get_string("SECRET_KEY").empty()) {
    throw std::runtime_error("SECRET_KEY is not set: the session cookie cannot be signed");
  }
}

// Each failure ends in a fresh Session without an id, never in one that adopts the id from the
// cookie, so base_save_session draws a new id if there is something to store. The signature is
// checked first, so the store is asked only for ids that were signed with the key.
Session App::open_session(Request& req) {
  auto cookie = req.cookies().get(kSessionCookieName);
  if (!cookie) return Session();
  auto id = verify_session_cookie(settings_.get_string("SECRET_KEY"), *cookie);
  if (!id) {
    app_logger()->debug("session cookie with a bad signature ignored (endpoint {})", req.endpoint());
    return Session();
  }
  auto data = session_store_->load(*id);
  if (!data) {
    app_logger()->debug("session cookie for an unknown session ignored (endpoint {})", req.endpoint());
    return Session();
  }
  return Session(*id, std::move(*data));
}

void App::save_session(Request& req, Response& resp) {
  if (session_save_guard_) {
    // The guard receives the normal save as a callback and decides whether and when to run it. The
    // callback holds references to req and resp, so it must not be kept after the guard returns.
    // Whatever the guard throws goes to the caller, since the handling below is skipped.
    session_save_guard_(req, resp, [this, &req, &resp] { base_save_session(req, resp); });
    return;
  }
  // The handler's answer stands whatever happens to the session in its database: what the handler
  // wrote is committed, and telling the person it failed would have them do it again (a full disk
  // refuses the session's save as well). The stored session keeps what it held before this request.
  // A guard installed by the deployment decides for its own store.
  // A request that changed nothing but the session has nothing committed to stand by: its answer
  // becomes the failure's, so a cart line that was not kept is not shown as added.
  const std::string id = req.session_ ? req.session_->id() : std::string();
  try {
    base_save_session(req, resp);
  } catch (const orm::Error& e) {
    app_logger()->error("The session could not be saved after {} (endpoint {}): {}", req.log_name(),
                        req.endpoint().empty() ? "-" : req.endpoint(), e.what());
    if (!id.empty()) {
      std::lock_guard lock(failed_saves_mutex_);
      // Sessions given up on leave their entry behind; a bound keeps that from growing without end.
      if (failed_saves_.size() >= 1000) failed_saves_.clear();
      // Kept under the session's id, so that a later request of the same session can ask for it
      // through last_session_save_failure. A session that had no id yet leaves no entry.
      failed_saves_[id] = std::current_exception();
    }
    if (req.session_only()) resp = handle_exception(req, std::current_exception());
    return;
  }
  // A save that works clears the failure noted earlier for this session.
  if (!id.empty()) {
    std::lock_guard lock(failed_saves_mutex_);
    failed_saves_.erase(id);
  }
}

// The returned pointer shares ownership of the exception, so it stays usable after another thread
// erases the entry. Null means that there is no session, that it has no id yet, or that no failure
// is noted for it.
std::exception_ptr App::last_session_save_failure(const Request& req) const {
  if (!req.session_ || req.session_->id().empty()) return nullptr;
  std::lock_guard lock(failed_saves_mutex_);
  auto it = failed_saves_.find(req.session_->id());
  return it == failed_saves_.end() ? nullptr : it->second;
}

void App::base_save_session(Request& req, Response& resp) {
  if (!req.session_) return;
  // Tells caches that the answer may differ from one cookie to the next, so one person's page is
  // not served to another.
  resp.headers.set("Vary", "Cookie");
  Session& s = *req.session_;
  if (!s.modified()) {
    // An unchanged session is not written again; the store is only told that it was used.
    if (!s.id().empty()) session_store_->touch(s.id());
    return;
  }
  bool browser_has_cookie = req.cookies().contains(kSessionCookieName);
  // A changed session left with no data is ended: its entry leaves the store, and the browser is
  // told to drop the cookie if it sent one.
  if (s.empty()) {
    if (!s.id().empty()) session_store_->remove(s.id());
    if (browser_has_cookie) resp.delete_cookie(std::string(kSessionCookieName));
    return;
  }
  // A visitor without a session whose request found no page, and who was given nothing but a notice,
  // gets no session: each such request would otherwise leave one behind in the store.
  if (s.id().empty() && (!req.url_rule() || resp.status == 404) && carries_only_flashes(s.data())) return;
  std::string key = settings_.get_string("SECRET_KEY");
  if (key.empty()) throw std::runtime_error("SECRET_KEY is not set: the session cookie cannot be signed");
  std::string id = s.id();
  // A renewal moves the data to a new id and removes the old entry, so a cookie with the old id no
  // longer opens the session.
  if (id.empty() || s.renew_requested()) {
    if (!id.empty()) session_store_->remove(id);
    id = new_session_id();
  }
  session_store_->save(id, s.data());
  // The Session object still has its old id here, so the two differ only when a new one was drawn,
  // and a browser with a current cookie is not sent another. Coming after the save, this hands out
  // no id whose save threw.
  if (id != s.id()) {
    CookieOptions options;
    options.secure = settings_.get("SESSION_COOKIE_SECURE", false) == true;
    resp.set_cookie(std::string(kSessionCookieName), sign_session_id(key, id), options);
  }
}

// Tries the blueprint's handler for the status, the blueprint's catch-all under key 0, then the
// same two of the application. A blueprint's catch-all therefore wins over an application handler
// for exactly 404. Null means the built-in page.
const ErrorHandler* App::find_error_handler(const Request& req, int status) const {
  if (const Blueprint* bp = blueprint(req.blueprint())) {
    for (int code : {status, 0}) {
      auto it = bp->error_handlers().find(code);
      if (it != bp->error_handlers().end()) return &it->second;
    }
  }
  for (int code : {status, 0}) {
    auto it = error_handlers_.find(code);
    if (it != error_handlers_.end()) return &it->second;
  }
  return nullptr;
}

Response App::handle_http_exception(Request& req, const HTTPException& e) {
  // What the handler itself throws is not caught here. When called from full_dispatch it leaves
  // that function, and handle_request makes a 500 of it.
  if (const ErrorHandler* handler = find_error_handler(req, e.status())) return (*handler)(req, e);
  return error_page(e);
}

Response App::handle_exception(Request& req, std::exception_ptr error) {
  try {
    // An exception_ptr cannot be inspected directly; throwing it again is how its type and text
    // are reached for the log.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    app_logger()->error("Exception on {} (endpoint {}): {}", req.log_name(),
                        req.endpoint().empty() ? "-" : req.endpoint(), e.what());
  } catch (...) {
    app_logger()->error("Exception on {} (endpoint {}): unknown error", req.log_name(),
                        req.endpoint().empty() ? "-" : req.endpoint());
  }
  HTTPException server_error(500);
  // Only the application's handler for exactly 500 is asked. Blueprint handlers and the catch-all
  // under 0 are not consulted for unhandled errors.
  auto it = error_handlers_.find(500);
  if (it != error_handlers_.end()) {
    try {
      // Called while the request's error is the current exception, so the handler can tell what failed.
      try {
        std::rethrow_exception(error);
      } catch (...) {
        return it->second(req, server_error);
      }
    } catch (const std::exception& e) {
      // After a failing handler the code falls through to the built-in page, so the visitor still
      // gets an answer.
      app_logger()->error("The 500 error handler failed (endpoint {}): {}", req.endpoint(), e.what());
    }
  }
  return error_page(server_error);
}

Response App::full_dispatch(Request& req, const MatchResult& match) {
  try {
    // A path whose rules take other methods names no endpoint, so a hook (a sign-in guard) would
    // take it for an unknown page; no handler runs for it either way, and the answer is 405.
    if (match.kind == MatchResult::Kind::kMethodNotAllowed) {
      Response r = handle_http_exception(req, HTTPException(405));
      r.set_header("Allow", method_list(match.allowed));
      return r;
    }
    for (const auto& hook : before_) {
      // The first hook that returns a response ends the dispatch: later hooks and the handler are
      // skipped. The application's hooks run before the blueprint's, and both run before a 404 or
      // a redirect is given.
      if (auto early = hook(req)) return std::move(*early);
    }
    if (const Blueprint* bp = blueprint(req.blueprint())) {
      for (const auto& hook : bp->before_hooks()) {
        if (auto early = hook(req)) return std::move(*early);
      }
    }
    switch (match.kind) {
      case MatchResult::Kind::kNotFound:
        // Thrown, not returned, so that an unknown page takes the same way through the error
        // handlers as a 404 from a handler.
        throw HTTPException(404);
      case MatchResult::Kind::kMethodNotAllowed:
        throw HTTPException(405);  // answered above
      case MatchResult::Kind::kRedirect: {
        // Matching works on the decoded path, so it is encoded again for the header: "/a b"
        // becomes "/a%20b". The query string is added unchanged, and 308 makes the browser repeat
        // the method and body, so a POST stays a POST.
        std::string target = url_quote(match.redirect_path, "/!$&'()*+,;=:@");
        if (!req.query_string().empty()) target += "?" + req.query_string();
        return redirect(target, 308);
      }
      case MatchResult::Kind::kMatched:
        break;
    }
    if (req.method() == "OPTIONS" && !req.url_rule()->explicit_options()) {
      // Answered by the framework unless a rule asks for OPTIONS itself.
      Response r(200, "", "text/html; charset=utf-8");
      r.set_header("Allow", method_list(match.allowed));
      return r;
    }
    return req.url_rule()->handler()(req);
  } catch (const HTTPException& e) {
    return handle_http_exception(req, e);
  }
}

// Runs for early answers and error pages as well as for a handler's response. The hooks go in
// reverse order, the blueprint's before the application's, mirroring the before hooks. The session
// is saved last, so what a hook changes in it is still stored.
Response App::process_response(Request& req, Response resp) {
  if (const Blueprint* bp = blueprint(req.blueprint())) {
    const auto& hooks = bp->after_hooks();
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) resp = (*it)(req, std::move(resp));
  }
  for (auto it = after_.rbegin(); it != after_.rend(); ++it) resp = (*it)(req, std::move(resp));
  save_session(req, resp);
  return resp;
}

// Each hook has its own try, so one that fails does not keep the rest from releasing what they
// hold. error is null when nothing was left unhandled; the response is already settled and hooks
// cannot change it.
void App::teardown(Request& req, std::exception_ptr error) {
  auto run = [&](const std::vector<TeardownHook>& hooks) {
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
      try {
        (*it)(req, error);
      } catch (const std::exception& e) {
        app_logger()->error("teardown hook failed (endpoint {}): {}", req.endpoint(), e.what());
      } catch (...) {
        app_logger()->error("teardown hook failed (endpoint {})", req.endpoint());
      }
    }
  };
  if (const Blueprint* bp = blueprint(req.blueprint())) run(bp->teardown_hooks());
  run(teardown_);
}

Response App::handle(RawRequest raw, std::vector<RenderedTemplate>* rendered) {
  Response resp = handle_request(std::move(raw), rendered);
  // Added here and not inside handle_request, which has several returns, so that requests refused
  // before dispatch get the headers too.
  add_security_headers(resp);
  return resp;
}

bool App::takes_body(const std::string& method, const std::string& target) const {
  if (method == "GET" || method == "HEAD" || method == "TRACE") return false;
  std::string_view path = target;
  path = path.substr(0, path.find_first_of("?#"));
  if (path.substr(0, 7) == "http://" || path.substr(0, 8) == "https://") {
    auto slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  try {
    MatchResult match = url_map_.match(url_unquote(path), method);
    // Unknown paths, redirects and refused methods reach no handler, so nobody would read the
    // body.
    if (match.kind != MatchResult::Kind::kMatched) return false;
    // This must stay in step with the OPTIONS test in full_dispatch, which answers without the
    // handler unless the rule asks for OPTIONS.
    return method != "OPTIONS" || match.rule->explicit_options();
  } catch (const std::exception&) {  // a path that cannot be decoded: dispatch answers it
    return false;
  }
}

Response App::handle_request(RawRequest raw, std::vector<RenderedTemplate>* rendered) {
  std::unique_ptr<Request> req;
  try {
    // If this throws there is no Request to give to hooks, error handlers or teardown, so the
    // built-in page is returned directly.
    req = std::make_unique<Request>(*this, std::move(raw));
  } catch (const HTTPException& e) {
    app_logger()->info("request refused before dispatch: {}", e.what());
    return error_page(e);
  } catch (const std::exception& e) {
    app_logger()->error("request could not be read: {}", e.what());
    return error_page(HTTPException(400));
  }
  req->rendered_ = rendered;
  // Declared after req and therefore destroyed before it, so the thread's pointer never refers to
  // a request that is already gone.
  CurrentRequestScope scope(*req);

  MatchResult match = url_map_.match(req->path(), req->method());
  if (match.rule) {
    // Stored before dispatch, because full_dispatch takes the handler from the request and
    // serve_static its file name from the view arguments.
    req->rule_ = match.rule;
    req->view_args_ = match.view_args;
  }

  std::exception_ptr unhandled;
  Response resp;
  try {
    resp = full_dispatch(*req, match);
  } catch (...) {
    // Kept beyond the error page, because teardown hooks are told what went wrong.
    unhandled = std::current_exception();
    resp = handle_exception(*req, unhandled);
  }
  try {
    resp = process_response(*req, std::move(resp));
  } catch (...) {
    // The handler succeeded, but an after hook or the session save threw. The 500 page made here
    // does not pass through process_response again, so no after hook sees it and the session is
    // not saved with it.
    if (!unhandled) {
      unhandled = std::current_exception();
      resp = handle_exception(*req, unhandled);
    } else {
      // The error response was consumed by the failing hook; answer a plain one.
      app_logger()->error("after-request processing failed on an error page (endpoint {})", req->endpoint());
      resp = error_page(HTTPException(500));
    }
  }
  teardown(*req, unhandled);
  return resp;
}

Response App::serve_static(Request& req) {
  std::string name = req.view_args().value("filename", "");
  // A missing filename arrives as the empty string, which is_safe_relative_path refuses. Bad names
  // get the same 404 as an unknown page.
  if (static_folder_.empty() || !is_safe_relative_path(name)) throw HTTPException(404);
  if (!static_root_.empty()) return serve_static_file(req, static_root_, name);
  // A folder that did not exist when the application was built is resolved at each request.
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(static_folder_, ec);
  if (ec) throw HTTPException(404);
  return serve_static_file(req, root, name);
}

Response render(const std::string& name, Json values) {
  Request* req = current_request();
  if (!req) throw std::logic_error("render() called outside a request");
  return req->app().render(*req, name, std::move(values));
}

std::string url_for(const std::string& endpoint, const Json& values) {
  Request* req = current_request();
  // App::url_for also works without a request, but this function finds its App through the current
  // one and so cannot.
  if (!req) throw std::logic_error("url_for() called outside a request");
  return req->app().url_for(endpoint, values);
}

}  // namespace kov::web
