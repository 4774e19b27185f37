// Test controls of the gateway: a record of the last requests' headers and a script of answers that
// replace (or delay) the next matching requests. Served only on a separate loopback port when enabled.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kov::cloud {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct ScriptedAnswer {
  std::string method;       // empty: any method
  std::string path_prefix;  // empty: any path
  // Headers (lower-case names) the request must carry with these values, so that concurrent test
  // suites sharing one stand-in script only their own requests (each uses its own x-store-uuid).
  std::map<std::string, std::string> match_headers;
  int status = 0;  // 0: no answer of its own, the request runs normally after the delay
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer from_json(const nlohmann::json& j);
};

class Control {
 public:
  static constexpr std::size_t kKeptRequests = 200;

  void record(RecordedRequest request);
  // The recorded requests, oldest first, that carry all the given headers (lower-case names).
  nlohmann::json recorded(const std::map<std::string, std::string>& having = {}) const;
  void clear_recorded();

  void add(ScriptedAnswer answer);
  // Removes and returns the first scripted answer that matches the request.
  std::optional<ScriptedAnswer> take(const std::string& method, const std::string& path,
                                     const std::map<std::string, std::string>& headers);
  std::size_t scripted() const;
  // Drops the unused answers whose match_headers hold all the given pairs (all answers when none given).
  void clear_script(const std::map<std::string, std::string>& having = {});

 private:
  mutable std::mutex mutex_;
  std::deque<RecordedRequest> recorded_;
  std::deque<ScriptedAnswer> script_;
};

}  // namespace kov::cloud
