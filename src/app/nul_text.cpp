#include "app/nul_text.h"

#include <optional>
#include <set>

#include "config/logging_config.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/routing.h"

namespace kov::app {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool form_holds_nul(web::Request& req) {
  const std::string mimetype = req.mimetype();
  const std::string& body = req.body();
  // A NUL reaches a url-encoded field only as %00, and a multipart text part only as the byte itself:
  // a body without either needs no parsing here.
  if (mimetype == "application/x-www-form-urlencoded") {
    if (body.find("%00") == std::string::npos && !has_nul(body)) return false;
  } else if (mimetype == "multipart/form-data") {
    if (!has_nul(body)) return false;
  } else {
    return false;
  }
  try {
    for (const auto& [name, value] : req.form().items())
      if (has_nul(name) || has_nul(value)) return true;
  } catch (const web::HTTPException&) {
    // A body that cannot be read is the handler's to refuse, as it would without this check.
  }
  return false;
}

// The query string is decoded text like a form's, and what a handler reads of it may be stored.
bool query_holds_nul(const web::Request& req) {
  if (req.query_string().find("%00") == std::string::npos) return false;
  for (const auto& [name, value] : req.args().items())
    if (has_nul(name) || has_nul(value)) return true;
  return false;
}

bool json_holds_nul(web::Request& req) {
  if (!req.is_json()) return false;
  // JSON writes U+0000 only as an escape (a raw control character is not JSON).
  const std::string& body = req.body();
  if (body.find("u0000") == std::string::npos) return false;
  const std::optional<web::Json> value = req.json_silent();
  return value && holds_nul(*value);
}

// The path and query of a Referer that names this very host, or none (another site, or unreadable).
std::optional<std::string> same_host_referer(const web::Request& req) {
  const std::string referer = req.header("Referer");
  const std::size_t scheme_end = referer.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::size_t host_start = scheme_end + 3;
  const std::size_t path_start = referer.find('/', host_start);
  const std::string host = referer.substr(
      host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
  if (host.empty() || host != req.host()) return std::nullopt;
  if (path_start == std::string::npos) return std::string("/");
  std::string target = referer.substr(path_start);
  if (const std::size_t hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  // "//other.example" would leave this host.
  if (target.rfind("//", 0) == 0) return std::nullopt;
  return target;
}

// Where a refused page form is sent back to, with its flash: the page it was sent from, else the
// same address when it also serves a page.
std::optional<std::string> page_to_return_to(web::Request& req) {
  if (auto referer = same_host_referer(req)) return referer;
  const web::MatchResult match = req.app().url_map().match(req.path(), "GET");
  if (match.kind == web::MatchResult::Kind::kMatched) {
    const std::string& query = req.query_string();
    return req.path() + (query.empty() ? "" : "?" + query);
  }
  return std::nullopt;
}

web::Response refusal(web::Request& req) {
  if (req.wants_json() || req.app().answers_json(req.endpoint()))
    return web::jsonify({{"success", false}, {"error", NUL_TEXT_ERROR}, {"message", NUL_TEXT_ERROR}}, 400);
  if (const auto back = page_to_return_to(req)) {
    web::flash(req, NUL_TEXT_ERROR, "danger");
    return web::redirect(*back);
  }
  return web::Response(
      400,
      std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not "
                  "saved</title></head><body><p>") +
          NUL_TEXT_ERROR +
          " Nothing was saved.</p><p><button type=\"button\" onclick=\"history.back()\">Back "
          "to the form</button></p></body></html>",
      "text/html; charset=utf-8");
}

}  // namespace

bool holds_nul(const nlohmann::json& value) {
  if (value.is_string()) return has_nul(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (has_nul(it.key()) || holds_nul(it.value())) return true;
  } else if (value.is_array()) {
    for (const auto& member : value)
      if (holds_nul(member)) return true;
  }
  return false;
}

web::BeforeRequestHook nul_text_check() {
  return [](web::Request& req) -> std::optional<web::Response> {
    static const std::set<std::string> writing = {"POST", "PUT", "PATCH"};
    if (!writing.count(req.method())) return std::nullopt;
    // A body the server left unread (past its cap) holds nothing to look at: the handler answers it.
    const bool body_read = !req.body_over_limit();
    if (!query_holds_nul(req) && !(body_read && (form_holds_nul(req) || json_holds_nul(req))))
      return std::nullopt;
    config::get_logger("app")->info("Refused {}: its text holds a NUL character", req.log_name());
    return refusal(req);
  };
}

}  // namespace kov::app
