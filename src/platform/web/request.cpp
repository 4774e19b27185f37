/*
 * Checks a raw request and offers its parts to handlers. The constructor does the checks on
 * headers, target and Host at once and throws HTTPException, so a Request that exists has passed
 * them. Form, JSON and session are produced at first use and then kept, which is why their
 * accessors are not const. A body over the limit does not fail construction; it gives 413 when
 * something asks for the body.
 */
#include "platform/web/request.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/logging.h"
#include "platform/web/routing.h"
#include "platform/web/url_codec.h"

namespace kov::web {
namespace {

// Exactly 100 still passes; 101 is answered with 431.
constexpr std::size_t kMaxHeaderFields = 100;

// endpoint() and blueprint() return references, so their empty case needs a string that outlives
// the call.
const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

Request::Request(App& app, RawRequest raw) : app_(app), raw_(std::move(raw)) {
  if (raw_.headers.size() > kMaxHeaderFields) throw HTTPException(431);
  // Two Host fields, or two different lengths, leave the request's meaning open: refuse it.
  if (raw_.headers.count("Host") > 1) throw HTTPException(400, "More than one Host header.");
  auto lengths = raw_.headers.get_all("Content-Length");
  // Repeated equal values are accepted. The comparison is by text, so "5" and "05" conflict.
  for (const auto& l : lengths) {
    if (l != lengths.front()) throw HTTPException(400, "Conflicting Content-Length headers.");
  }

  // A view into the member raw_, because the parameter has already been moved from.
  std::string_view target = raw_.target;
  target = target.substr(0, target.find('#'));
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') throw HTTPException(400, "The request target is not a path.");
  // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?c=1" has the
  // path "/a?b" and the query "c=1".
  auto q = target.find('?');
  query_string_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  raw_path_ = std::string(target.substr(0, q));
  try {
    path_ = url_unquote(raw_path_);
    args_ = parse_query(query_string_);
  } catch (const DecodeError& e) {
    app_logger()->info("bad request URL on {}: {}", raw_.method, e.what());
    throw HTTPException(400);
  }
  // Checked on the decoded path, since a "%00" turns into a NUL byte only there.
  if (path_.find('\0') != std::string::npos) throw HTTPException(400);
  // The Host header ends up in absolute URLs (url_for with _external, `next` targets): only a
  // plain host[:port] is taken.
  if (auto host = raw_.headers.get("Host")) {
    // An empty Host passes, as all_of is true for an empty range; host() then answers "localhost".
    // The unsigned char parameter matters because isalnum is undefined for negative values.
    bool plain = std::all_of(host->begin(), host->end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    });
    if (!plain) throw HTTPException(400, "Invalid Host header.");
  }
  // Several Cookie fields are joined as if sent in one: "a=1" and "b=2" give "a=1; b=2".
  std::string cookie_header;
  for (const auto& c : raw_.headers.get_all("Cookie")) {
    cookie_header += (cookie_header.empty() ? "" : "; ") + c;
  }
  cookies_ = parse_cookie_header(cookie_header);
}

// Built from the undecoded path and query, so the result can be placed in a URL again.
std::string Request::full_path() const {
  return query_string_.empty() ? raw_path_ : raw_path_ + "?" + query_string_;
}

std::string Request::host() const {
  std::string host = raw_.headers.get("Host", "");
  return host.empty() ? "localhost" : host;
}
std::string Request::host_url() const { return raw_.scheme + "://" + host(); }
std::string Request::url() const { return host_url() + full_path(); }

std::string Request::mimetype() const { return media_type(content_type()); }

// Structured types count too: "application/problem+json" is JSON, "text/json" is not.
bool Request::is_json() const {
  std::string mt = mimetype();
  return mt == "application/json" ||
         (mt.rfind("application/", 0) == 0 && mt.size() > 5 && mt.compare(mt.size() - 5, 5, "+json") == 0);
}

bool Request::wants_json() const {
  if (is_json() || text::iequals(header("X-Requested-With"), "XMLHttpRequest")) return true;
  const std::string accept = header("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/html") == std::string::npos;
}

const std::string& Request::body() const {
  if (raw_.body_over_limit) throw HTTPException(413);
  return raw_.body;
}

void Request::parse_body() {
  if (raw_.body_over_limit) throw HTTPException(413);
  // Parsed once. A body of another media type leaves the form and files empty without an error.
  if (form_) return;
  form_.emplace();
  std::string mt = mimetype();
  try {
    if (mt == "application/x-www-form-urlencoded") {
      form_->form = parse_query(raw_.body);
    } else if (mt == "multipart/form-data") {
      auto boundary = header_parameter(content_type(), "boundary");
      if (!boundary) throw FormError("multipart body without a boundary");
      *form_ = parse_multipart(raw_.body, *boundary);
    }
  } catch (const std::runtime_error& e) {  // FormError, DecodeError
    // Clears whatever was filled in but leaves form_ set, so a later call, for instance from an
    // error handler, gets an empty form instead of a second 400.
    form_.emplace();
    app_logger()->info("bad form body on {} (endpoint {}): {}", log_name(), endpoint(), e.what());
    throw HTTPException(400);
  }
}

const MultiDict& Request::form() {
  parse_body();
  return form_->form;
}

// Gives the first file sent under the field name, or null. The pointer leads into form_, so it
// must not be kept beyond the request.
const FileStorage* Request::file(const std::string& field) {
  parse_body();
  for (const auto& [name, f] : form_->files) {
    if (name == field) return &f;
  }
  return nullptr;
}

const std::vector<std::pair<std::string, FileStorage>>& Request::files() {
  parse_body();
  return form_->files;
}

// The query string wins: with "?id=1" and a form field id=2 the result is "1". The body is parsed
// only when the query lacks the name, and then this can throw as form() does.
std::optional<std::string> Request::value(const std::string& name) {
  if (auto v = args_.get(name)) return v;
  return form().get(name);
}

// Only a successful parse is kept; after a failure the next call parses the body again and throws
// again.
const Json& Request::json() {
  if (json_) return *json_;
  if (!is_json()) {
    throw HTTPException(400,
                        "Did not attempt to load JSON data because the request Content-Type was not "
                        "'application/json'.");
  }
  if (!parse_json()) {
    switch (json_failure_) {
      case kov::json::input::Failure::too_deep:
        app_logger()->info("JSON body on {} (endpoint {}) nested deeper than {} levels", log_name(),
                           endpoint(), kov::json::input::MAX_DEPTH);
        throw HTTPException(400, "JSON body nested too deeply.");
      case kov::json::input::Failure::number_overflow:
        app_logger()->info("JSON body on {} (endpoint {}) holds a number out of range", log_name(),
                           endpoint());
        throw HTTPException(400, "JSON body holds a number out of range.");
      default:
        // The parser's message quotes the body; log only where it failed.
        app_logger()->info("invalid JSON body on {} (endpoint {}) at byte {}", log_name(), endpoint(),
                           last_json_error_byte_);
        throw HTTPException(400, "Failed to decode JSON object.");
    }
  }
  return *json_;
}

// Answers nothing for another content type or invalid JSON, but a body over the limit still throws
// 413, through body().
std::optional<Json> Request::json_silent() {
  if (!json_ && (!is_json() || !parse_json())) return std::nullopt;
  return json_;
}

bool Request::parse_json() {
  kov::json::input::Parsed parsed = kov::json::input::parse(body());
  // Recorded before the outcome is tested, because json() picks its answer and log line from these
  // two fields.
  json_failure_ = parsed.failure;
  last_json_error_byte_ = parsed.byte;
  if (!parsed.ok()) return false;
  json_ = std::move(parsed.value);
  return true;
}

// Empty as long as no rule is set, as for a URL that matches none.
const std::string& Request::endpoint() const { return rule_ ? rule_->endpoint() : empty_string(); }
const std::string& Request::blueprint() const { return rule_ ? rule_->blueprint() : empty_string(); }

Session& Request::session() {
  // Opened at first use; later calls return the same session, so changes made through one
  // reference are seen by the others.
  if (!session_) session_ = app_.open_session(*this);
  return *session_;
}

// Names the rule and not the requested path, which keeps the path's actual values and the query
// out of the log lines that use it.
std::string Request::log_name() const { return raw_.method + " " + (rule_ ? rule_->rule() : "(no rule)"); }

// Templates get null, not an empty string, for a missing endpoint or blueprint. Here host_url ends
// with a slash, unlike the result of host_url().
Json Request::to_template_json() const {
  return Json{{"method", raw_.method},
              {"path", path_},
              {"full_path", full_path()},
              {"url", url()},
              {"host", host()},
              {"host_url", host_url() + "/"},
              {"scheme", raw_.scheme},
              {"endpoint", rule_ ? Json(rule_->endpoint()) : Json(nullptr)},
              {"blueprint", rule_ && !rule_->blueprint().empty() ? Json(rule_->blueprint()) : Json(nullptr)},
              {"args", args_.to_json()},
              {"view_args", view_args_},
              {"remote_addr", raw_.remote_addr}};
}

}  // namespace kov::web
