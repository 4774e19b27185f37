// An in-process browser for tests: sends requests through App::handle (the same dispatch as the
// server, without sockets), keeps cookies between requests and reports the templates rendered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/app.h"

namespace kov::web {

struct TestUpload {
  std::string field;
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string data;
};

struct RequestOptions {
  MultiDict query = {};                  // appended to the URL's own query
  MultiDict form = {};                   // url-encoded, or multipart fields when files are given
  std::vector<TestUpload> files = {};    // makes the body multipart/form-data
  std::optional<Json> json = {};         // body as application/json
  std::optional<std::string> body = {};  // a raw body (with `content_type`)
  std::string content_type = {};
  Headers headers = {};
  bool follow_redirects = false;
  std::string remote_addr = "127.0.0.1";
};

struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::vector<RenderedTemplate> templates;  // every render of the (last) request
  std::vector<std::string> redirects;       // locations followed, in order

  Json json() const;  // throws nlohmann::json::parse_error for a body that is not JSON
  std::string location() const { return headers.get("Location", ""); }
  std::string content_type() const { return headers.get("Content-Type", ""); }
  // The last template rendered; throws std::logic_error when none was.
  const RenderedTemplate& last_template() const;
};

class TestClient {
 public:
  explicit TestClient(App& app) : app_(app) {}

  TestResponse get(const std::string& url, RequestOptions options = {}) { return open("GET", url, options); }
  TestResponse post(const std::string& url, RequestOptions options = {}) {
    return open("POST", url, options);
  }
  TestResponse put(const std::string& url, RequestOptions options = {}) { return open("PUT", url, options); }
  TestResponse patch(const std::string& url, RequestOptions options = {}) {
    return open("PATCH", url, options);
  }
  TestResponse del(const std::string& url, RequestOptions options = {}) {
    return open("DELETE", url, options);
  }
  TestResponse head(const std::string& url, RequestOptions options = {}) {
    return open("HEAD", url, options);
  }
  TestResponse open(const std::string& method, const std::string& url, RequestOptions options = {});

  std::optional<std::string> cookie(const std::string& name) const;
  void set_cookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void delete_cookie(const std::string& name) { cookies_.erase(name); }
  void clear_cookies() { cookies_.clear(); }

 private:
  TestResponse send(const std::string& method, const std::string& url, const RequestOptions& options);
  void store_cookies(const Headers& headers);

  App& app_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace kov::web
