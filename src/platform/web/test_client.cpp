/*
 * Drives the app in-process: it builds a RawRequest from the options, passes it straight to the
 * app's handle() and copies the answer into a TestResponse. Cookies from each answer go into a jar
 * that later requests send back, so one client acts like one browser. open() adds redirect
 * following on top of send(), which makes exactly one request.
 */
#include "platform/web/test_client.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/web/url_codec.h"

namespace kov::web {

Json TestResponse::json() const { return Json::parse(body); }

const RenderedTemplate& TestResponse::last_template() const {
  // back() on an empty vector would be undefined, so a test that expected a page gets a clear
  // error.
  if (templates.empty()) throw std::logic_error("no template was rendered");
  return templates.back();
}

std::optional<std::string> TestClient::cookie(const std::string& name) const {
  auto it = cookies_.find(name);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

void TestClient::store_cookies(const Headers& headers) {
  for (const auto& line : headers.get_all("Set-Cookie")) {
    auto semi = line.find(';');
    // Without a semicolon `semi` is npos and the whole line is the pair. Attributes such as Path
    // are not kept, so a cookie goes with each later request.
    std::string pair = line.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = pair.substr(0, eq);
    std::string value = pair.substr(eq + 1);
    bool expired = line.find("Max-Age=0") != std::string::npos;
    if (expired) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
}

TestResponse TestClient::send(const std::string& method, const std::string& url, const RequestOptions& o) {
  RawRequest raw;
  raw.method = method;
  raw.target = url;
  raw.remote_addr = o.remote_addr;
  std::string host = "localhost";
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
    auto start = url.find("//") + 2;
    auto slash = url.find('/', start);
    host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    raw.scheme = url.substr(0, url.find(':'));
  }
  if (!o.query.empty())
    raw.target += (url.find('?') == std::string::npos ? "?" : "&") + encode_query(o.query);
  raw.headers.add("Host", host);
  std::string content_type = o.content_type;
  // The first body source present wins: files (with the form fields as further parts), then form,
  // json and raw body. The first two replace a given content type, JSON only fills in a missing
  // one.
  if (!o.files.empty()) {
    std::string boundary = "----kovtest" + crypto::token_hex(8);
    std::string body;
    for (const auto& [k, v] : o.form.items()) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    for (const auto& f : o.files) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" +
              f.filename + "\"\r\nContent-Type: " + f.content_type + "\r\n\r\n" + f.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    raw.body = std::move(body);
    content_type = "multipart/form-data; boundary=" + boundary;
  } else if (!o.form.empty()) {
    raw.body = encode_query(o.form);
    content_type = "application/x-www-form-urlencoded";
  } else if (o.json) {
    raw.body = o.json->dump();
    if (content_type.empty()) content_type = "application/json";
  } else if (o.body) {
    raw.body = *o.body;
  }
  if (!content_type.empty()) raw.headers.add("Content-Type", content_type);
  if (!raw.body.empty()) raw.headers.add("Content-Length", std::to_string(raw.body.size()));
  for (const auto& [k, v] : o.headers.items()) raw.headers.add(k, v);
  // A Cookie header given by the test replaces the jar for this request.
  if (!cookies_.empty() && !o.headers.contains("Cookie")) {
    std::string line;
    for (const auto& [k, v] : cookies_) line += (line.empty() ? "" : "; ") + k + "=" + v;
    raw.headers.add("Cookie", line);
  }

  TestResponse out;
  Response resp = app_.handle(std::move(raw), &out.templates);
  out.status = resp.status;
  out.headers = std::move(resp.headers);
  // A file answer has its content in resp.file, so body_bytes() fetches it; a HEAD answer keeps
  // its headers but shows no body.
  if (method != "HEAD") out.body = resp.file ? resp.body_bytes() : std::move(resp.body);
  store_cookies(out.headers);
  return out;
}

TestResponse TestClient::open(const std::string& method_name, const std::string& url,
                              RequestOptions options) {
  std::string method = method_name;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  TestResponse resp = send(method, url, options);
  std::vector<std::string> followed;
  std::string current_method = method;
  // A 304, or another 3xx without a Location, ends the loop and is returned as it is.
  while (options.follow_redirects && resp.status >= 300 && resp.status < 400 && !resp.location().empty()) {
    // Twenty redirects are followed; one more throws, so a redirect loop ends the test instead of
    // hanging it.
    if (followed.size() >= 20) throw std::runtime_error("too many redirects");
    followed.push_back(resp.location());
    // 307/308 repeat the request; the others turn into a GET without a body, as browsers do.
    RequestOptions next;
    next.headers = options.headers;
    if (resp.status == 307 || resp.status == 308) {
      next = options;
    } else {
      current_method = current_method == "HEAD" ? "HEAD" : "GET";
    }
    // The original query is not added again, because the Location carries its own.
    next.query = MultiDict();
    next.follow_redirects = false;
    resp = send(current_method, resp.location(), next);
  }
  // Set at the end because each send() returns a new TestResponse; the last one gets the whole
  // trail, in order.
  resp.redirects = std::move(followed);
  return resp;
}

}  // namespace kov::web
