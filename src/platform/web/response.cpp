/*
 * Builds the answers handlers return and gives file bodies the descriptor they stream from. The
 * text, HTML, JSON, redirect and file helpers go through the Response constructor, which sets
 * Content-Type through the same header check that guards later headers and cookies, so bad text
 * throws while the answer is being built. A file answer leaves the in-memory body empty and shares
 * ownership of an open file, whose descriptor closes when the last owner lets go.
 */
#include "platform/web/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "platform/text/text.h"
#include "platform/web/http_error.h"
#include "platform/web/url_codec.h"

namespace kov::web {
namespace {

void check_header_text(const std::string& text) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would stop before it.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("header text contains a line break or NUL");
  }
}

// Cookie names are tokens; values avoid the characters that would end or split the cookie.
void check_cookie_text(const std::string& name, const std::string& value) {
  // Taking unsigned char matters: UTF-8 bytes from 0x80 up count as 0x7F or more and are refused,
  // where a signed char would make them negative.
  auto bad = [](unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == ';' || c == ',' || c == '"' || c == '\\';
  };
  // An equals sign is refused only in the name, because the first one ends the name; a value such
  // as "ab==" passes. An empty value passes too, and delete_cookie() depends on that.
  if (name.empty() || std::any_of(name.begin(), name.end(), bad) || name.find('=') != std::string::npos ||
      std::any_of(value.begin(), value.end(), bad)) {
    throw std::invalid_argument("cookie name or value has characters a cookie cannot carry");
  }
}

}  // namespace

std::shared_ptr<const OpenFile> OpenFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The constructor is private, so std::make_shared cannot reach it. The descriptor is handed over
  // before the checks below, so their early return closes it through the destructor.
  std::shared_ptr<OpenFile> f(new OpenFile());
  f->fd_ = fd;
  struct stat st {};
  // Asks the descriptor, not the path, so type, size and times describe the very file that was
  // opened even if the path is replaced meanwhile. A directory can be opened read-only, and is
  // turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  f->size_ = static_cast<std::uint64_t>(st.st_size);
  f->modified_sec_ = st.st_mtim.tv_sec;
  f->modified_nsec_ = st.st_mtim.tv_nsec;
  return f;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes its own offset and leaves the descriptor's position alone, so responses sharing one
// OpenFile do not disturb each other. It may return less than asked, hence the loop.
std::size_t OpenFile::read(std::uint64_t offset, char* data, std::size_t n) const {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, data + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("cannot read a file being sent");
    // End of file: the caller gets a short count, not an error, for instance when the file shrank
    // after open() recorded its size.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::string Response::body_bytes() const {
  if (!file) return body;
  std::string out(file->length, '\0');
  // Trims the zero-filled buffer to what was really read, so a shortened file does not leave
  // trailing NULs.
  out.resize(file->file->read(file->offset, out.data(), out.size()));
  return out;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Not strftime: day and month names must not follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // tm_year counts from 1900 and tm_wday from Sunday as 0: a year of 94 prints as 1994, and
  // weekday 0 as "Sun".
  int n = std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Fills in only what the handler left out, so running it twice on one response changes nothing
// more.
void add_security_headers(Response& resp) {
  if (!resp.headers.contains("X-Content-Type-Options")) resp.headers.set("X-Content-Type-Options", "nosniff");
  // frame-ancestors for current browsers, X-Frame-Options for older ones.
  auto policy = resp.headers.get("Content-Security-Policy");
  if (!policy) {
    resp.headers.set("Content-Security-Policy", "frame-ancestors 'self'");
  } else if (policy->find("frame-ancestors") == std::string::npos) {
    // Adds to the handler's policy without replacing it: "default-src 'self'" becomes "default-src
    // 'self'; frame-ancestors 'self'". A policy that already names frame-ancestors is kept as it
    // is.
    resp.headers.set("Content-Security-Policy", *policy + "; frame-ancestors 'self'");
  }
  if (!resp.headers.contains("X-Frame-Options")) resp.headers.set("X-Frame-Options", "SAMEORIGIN");
}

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

// Each cookie needs its own Set-Cookie line, so this ends in add_header(), not set_header().
void Response::set_cookie(const std::string& name, const std::string& value, const CookieOptions& o) {
  check_cookie_text(name, value);
  std::string line = name + "=" + value;
  if (!o.domain.empty()) line += "; Domain=" + o.domain;
  if (o.max_age) {
    line += "; Max-Age=" + std::to_string(*o.max_age);
    // The past date expires the cookie in clients that know Expires but not Max-Age.
    if (*o.max_age <= 0) line += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  }
  if (!o.path.empty()) line += "; Path=" + o.path;
  if (o.secure) line += "; Secure";
  if (o.http_only) line += "; HttpOnly";
  if (!o.same_site.empty()) line += "; SameSite=" + o.same_site;
  add_header("Set-Cookie", std::move(line));
}

// A browser finds the cookie to drop by name, domain and path, so path must equal the one it was
// set with. No Domain is sent, so this reaches cookies set without one. For "sid" the line is
// "sid=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; HttpOnly; SameSite=Lax".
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
    // The percent sign is not in this list, so existing escapes are not encoded twice: "/a b%20c"
    // becomes "/a%20b%20c". CR and LF turn into %0D and %0A, so they do not make set_header()
    // throw.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 0xF];
    } else {
      location += static_cast<char>(c);
    }
  }
  // HTML escaping is for the page only; the Location header takes the unescaped form, or an "&" in
  // the query would arrive as "&amp;".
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
  // With the replace handler, invalid UTF-8 in a string comes out as U+FFFD; the default handler
  // would throw.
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
  // Only the last suffix counts, in any letter case: "app.min.js" is looked up as ".js" and
  // "LOGO.PNG" as ".png". Keys in the table must therefore be lower case and keep their dot.
  const std::string ext = text::lower(path.extension().string());
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Response send_file(const std::filesystem::path& path, const std::string& content_type,
                   const std::optional<std::string>& download_name) {
  auto file = OpenFile::open(path);
  if (!file) throw HTTPException(404);
  Response r(200, "", content_type);
  // The size is the one recorded at open, and the shared pointer keeps the descriptor open as long
  // as the response lives.
  r.file = FileBody{file, 0, file->size()};
  if (download_name) {
    // The plain form carries an ASCII fallback; filename* carries the exact (UTF-8) name.
    std::string fallback;
    for (unsigned char c : *download_name) {
      // Works byte by byte, so a two-byte letter gives two underscores: "café.pdf" falls back to
      // "caf__.pdf". Quotes and backslashes are replaced because they would end or escape the
      // quoted string.
      fallback += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    }
    r.set_header("Content-Disposition",
                 "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + url_quote(*download_name));
  }
  return r;
}

}  // namespace kov::web
