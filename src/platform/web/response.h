// What a handler returns: status, headers, cookies and body, and the helpers that build the usual
// answers (redirect, JSON, a file, plain text).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/web/datastructures.h"

namespace kov::web {

struct CookieOptions {
  std::string path = "/";
  std::string domain;
  std::optional<long> max_age;  // none: a browser-session cookie
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";  // "", "Lax", "Strict" or "None"
};

class Response {
 public:
  Response() = default;
  Response(int status, std::string body, std::string content_type);

  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);

  int status = 200;
  std::string body;
  Headers headers;

  // Throws std::invalid_argument for a name or value with CR, LF or NUL (header injection).
  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value);
  std::string content_type() const { return headers.get("Content-Type", ""); }
  std::string location() const { return headers.get("Location", ""); }

  void set_cookie(const std::string& name, const std::string& value, const CookieOptions& options = {});
  void delete_cookie(const std::string& name, const std::string& path = "/");
};

// A redirect to url (302 unless said otherwise); bytes not allowed in a Location are percent-encoded.
Response redirect(const std::string& url, int code = 302);
Response jsonify(const Json& value, int status = 200);
// The file's bytes with the given type; with a download name, as an attachment. A missing or
// unreadable file raises HTTPException(404).
Response send_file(const std::filesystem::path& path, const std::string& content_type,
                   const std::optional<std::string>& download_name = std::nullopt);
// The content type a static file is served with, by its extension.
std::string guess_content_type(const std::filesystem::path& path);

}  // namespace kov::web
