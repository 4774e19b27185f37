// What a handler returns: status, headers, cookies and body, and the helpers that build the usual
// answers (redirect, JSON, a file, plain text).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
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

// A file opened for reading. The descriptor stays valid while a response streams it, even when
// the file is renamed or removed meanwhile.
class OpenFile {
 public:
  // Null when the path is not a regular file that can be read.
  static std::shared_ptr<const OpenFile> open(const std::filesystem::path& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::uint64_t size() const { return size_; }
  std::time_t modified() const { return modified_sec_; }
  long modified_nsec() const { return modified_nsec_; }
  // Up to n bytes from offset; fewer only at the end of the file. Throws std::runtime_error.
  std::size_t read(std::uint64_t offset, char* data, std::size_t n) const;

 private:
  OpenFile() = default;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::time_t modified_sec_ = 0;
  long modified_nsec_ = 0;
};

// A body streamed from a file instead of held in memory: `length` bytes from `offset`.
struct FileBody {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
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
  // When set, the body is this part of a file and `body` is not sent.
  std::optional<FileBody> file;

  std::uint64_t body_size() const { return file ? file->length : body.size(); }
  // The bytes sent: `body`, or the file part read whole (for tests).
  std::string body_bytes() const;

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
// The file, streamed, with the given type; with a download name, as an attachment. A missing or
// unreadable file raises HTTPException(404).
Response send_file(const std::filesystem::path& path, const std::string& content_type,
                   const std::optional<std::string>& download_name = std::nullopt);
// The content type a static file is served with, by its extension.
std::string guess_content_type(const std::filesystem::path& path);
// A time as HTTP writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
// The headers every answer carries: no content-type sniffing, and no framing by other sites.
void add_security_headers(Response& resp);

}  // namespace kov::web
