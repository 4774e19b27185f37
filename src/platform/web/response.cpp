#include "platform/web/response.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/text/text.h"
#include "platform/web/http_error.h"
#include "platform/web/url_codec.h"

namespace kov::web {
namespace {

void check_header_text(const std::string& text) {
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("header text contains a line break or NUL");
  }
}

// Cookie names are tokens; values avoid the characters that would end or split the cookie.
void check_cookie_text(const std::string& name, const std::string& value) {
  auto bad = [](unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == ';' || c == ',' || c == '"' || c == '\\';
  };
  if (name.empty() || std::any_of(name.begin(), name.end(), bad) || name.find('=') != std::string::npos ||
      std::any_of(value.begin(), value.end(), bad)) {
    throw std::invalid_argument("cookie name or value has characters a cookie cannot carry");
  }
}

}  // namespace

Response::Response(int status_code, std::string content, std::string content_type)
    : status(status_code), body(std::move(content)) {
  set_header("Content-Type", std::move(content_type));
}

Response Response::text(std::string body, int status, std::string content_type) {
  return Response(status, std::move(body), std::move(content_type));
}

Response Response::html(std::string body, int status) {
  return Response(status, std::move(body), "text/html; charset=utf-8");
}

void Response::set_header(std::string name, std::string value) {
  check_header_text(name);
  check_header_text(value);
  headers.set(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  check_header_text(name);
  check_header_text(value);
  headers.add(std::move(name), std::move(value));
}

void Response::set_cookie(const std::string& name, const std::string& value, const CookieOptions& o) {
  check_cookie_text(name, value);
  std::string line = name + "=" + value;
  if (!o.domain.empty()) line += "; Domain=" + o.domain;
  if (o.max_age) {
    line += "; Max-Age=" + std::to_string(*o.max_age);
    if (*o.max_age <= 0) line += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  }
  if (!o.path.empty()) line += "; Path=" + o.path;
  if (o.secure) line += "; Secure";
  if (o.http_only) line += "; HttpOnly";
  if (!o.same_site.empty()) line += "; SameSite=" + o.same_site;
  add_header("Set-Cookie", std::move(line));
}

void Response::delete_cookie(const std::string& name, const std::string& path) {
  CookieOptions o;
  o.path = path;
  o.max_age = 0;
  set_cookie(name, "", o);
}

Response redirect(const std::string& url, int code) {
  // Keep what is already a valid URL as it is; encode spaces, controls and non-ASCII bytes.
  std::string location;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 0xF];
    } else {
      location += static_cast<char>(c);
    }
  }
  std::string escaped = html_escape(location);
  Response r = Response::html(
      "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
      "<p>You should be redirected automatically to the target URL: <a href=\"" +
          escaped + "\">" + escaped + "</a>. If not, click the link.\n",
      code);
  r.set_header("Location", location);
  return r;
}

Response jsonify(const Json& value, int status) {
  return Response(status, value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                  "application/json");
}

std::string guess_content_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
  };
  const std::string ext = text::lower(path.extension().string());
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Response send_file(const std::filesystem::path& path, const std::string& content_type,
                   const std::optional<std::string>& download_name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw HTTPException(404);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HTTPException(404);
  std::ostringstream data;
  data << in.rdbuf();
  Response r(200, std::move(data).str(), content_type);
  if (download_name) {
    // The plain form carries an ASCII fallback; filename* carries the exact (UTF-8) name.
    std::string fallback;
    for (unsigned char c : *download_name) {
      fallback += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    }
    r.set_header("Content-Disposition",
                 "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + url_quote(*download_name));
  }
  return r;
}

}  // namespace kov::web
