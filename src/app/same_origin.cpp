#include "app/same_origin.h"

#include <algorithm>
#include <set>
#include <utility>

#include "config/logging_config.h"
#include "platform/text/text.h"
#include "platform/web/request.h"
#include "platform/web/url_codec.h"

namespace kov::app {
namespace {

// A host and the port it names, if it names one ("example.com", "[::1]:8080").
struct Authority {
  std::string host;  // in lower case; an IPv6 address keeps its brackets
  std::optional<int> port;
};

std::optional<int> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "host", "host:port", "[v6]" or "[v6]:port"; none for anything else, credentials ("user@host")
// included, which no browser puts in an Origin or Referer.
std::optional<Authority> parse_authority(std::string_view text) {
  if (text.empty() || text.find_first_of("@ \t/\\?#") != std::string_view::npos) return std::nullopt;
  std::string_view host = text, port;
  bool has_port = false;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      host = text.substr(0, colon);
      has_port = true;
      port = text.substr(colon + 1);
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  Authority out{text::lower(host), std::nullopt};
  // "host:" names no port: the scheme's default, as URL parsers read it.
  if (has_port && !port.empty()) {
    out.port = parse_port(port);
    if (!out.port) return std::nullopt;
  }
  return out;
}

std::optional<int> default_port(std::string_view scheme) {
  if (text::iequals(scheme, "http")) return 80;
  if (text::iequals(scheme, "https")) return 443;
  return std::nullopt;
}

// The scheme and authority of an absolute http(s) URL: an Origin ("https://shop.example") or a
// Referer (which also has a path).
std::optional<std::pair<std::string, Authority>> parse_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = text::lower(url.substr(0, sep));
  if (!default_port(scheme)) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
  std::optional<Authority> authority = parse_authority(rest);
  if (!authority) return std::nullopt;
  return std::make_pair(std::move(scheme), std::move(*authority));
}

// What the log may say of the refused origin: its scheme, host and port, never a Referer's path or
// query (another site's links can carry its own secrets).
std::string origin_for_log(std::string_view source) {
  if (source == "null") return "null";
  const auto parsed = parse_origin(source);
  if (!parsed) return "an unreadable value";
  std::string out = parsed->first + "://" + parsed->second.host;
  if (parsed->second.port) out += ":" + std::to_string(*parsed->second.port);
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

web::Response refusal(const web::Request& req) {
  if (req.wants_json()) return web::jsonify({{"success", false}, {"error", CROSS_SITE_REFUSED_ERROR}}, 403);
  const std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Request refused</title></head>"
      "<body><h1>Request refused</h1><p>" +
      web::html_escape(CROSS_SITE_REFUSED_ERROR) + "</p></body></html>\n";
  return web::Response(403, page, "text/html; charset=utf-8");
}

}  // namespace

bool names_same_origin(std::string_view source, std::string_view host, std::string_view scheme) {
  const auto origin = parse_origin(source);
  const auto own = parse_authority(host);
  const auto own_default = default_port(scheme).value_or(80);
  if (!origin || !own || origin->second.host != own->host) return false;
  const int origin_default = *default_port(origin->first);
  const int origin_port = origin->second.port.value_or(origin_default);
  const int own_port = own->port.value_or(own_default);
  // Behind a TLS proxy the page is https://shop (443) and the request says Host: shop over http: a
  // port left to its scheme's default on both sides is the same site.
  const bool both_default = origin_port == origin_default && own_port == own_default;
  return both_default || origin_port == own_port;
}

std::optional<std::string> claimed_origin(const web::Request& req) {
  for (const char* name : {"Origin", "Referer"}) {
    const std::vector<std::string> values = req.headers().get_all(name);
    if (values.empty() || (values.size() == 1 && values.front().empty())) continue;
    // Two values cannot both be the page's own; neither is trusted.
    if (values.size() > 1) return std::string();
    return values.front();
  }
  return std::nullopt;
}

web::BeforeRequestHook make_same_origin_check() {
  return [](web::Request& req) -> std::optional<web::Response> {
    static const std::set<std::string> writing = {"POST", "PUT", "PATCH", "DELETE"};
    if (!writing.count(req.method())) return std::nullopt;
    const std::optional<std::string> source = claimed_origin(req);
    if (!source) return std::nullopt;
    const auto hosts = req.headers().get_all("Host");
    if (hosts.size() == 1 && names_same_origin(*source, hosts.front(), req.scheme())) return std::nullopt;
    config::get_logger("app")->warn("Refused a cross-site {} from {}", req.log_name(),
                                    origin_for_log(*source));
    return refusal(req);
  };
}

}  // namespace kov::app
