// Test controls of the gateway: a record of the last requests' headers, a script of answers that
// replace (or delay) the next matching requests, and random faults injected into a share of the
// matching requests. Served only on a separate loopback port when enabled.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kov::cloud {

// How the test controls show and match a device or portal key: a short digest, never its value.
std::string key_digest(const std::string& key);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string fault;                           // the fault injected into it, if any
  int fault_status = 0;                        // the status of a "status" fault
};

// Which requests a scripted answer or the faults apply to.
struct RequestFilter {
  std::string method;       // empty: any method
  std::string path_prefix;  // empty: any path
  // Headers (lower-case names) the request must carry with these values, so that concurrent test
  // suites sharing one stand-in script only their own requests (each uses its own x-store-uuid).
  // An x-device-key is kept as its digest, as requests are recorded; one given as a digest already
  // (a test that only knows a till by the digest) is kept as it is.
  std::map<std::string, std::string> match_headers;
  // Text the request's query must hold (scripted answers only): empty, any query.
  std::string query_contains;

  bool matches(const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& headers, const std::string& query = "") const;
  // Reads "method", "path_prefix", "match_headers" (the key itself for x-device-key) and
  // "query_contains".
  static RequestFilter from_json(const nlohmann::json& j);
};

struct ScriptedAnswer {
  RequestFilter filter;
  int status = 0;  // 0: no answer of its own, the request runs normally after the delay
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer from_json(const nlohmann::json& j);
};

enum class FaultKind { status, drop_before, drop_after, delay };
inline constexpr FaultKind kFaultKinds[] = {FaultKind::status, FaultKind::drop_before, FaultKind::drop_after,
                                            FaultKind::delay};
const char* fault_name(FaultKind kind);

// Random failures for a share of the matching requests, drawn from a seeded generator so that a run
// can be repeated (the order of concurrent requests aside). Settings of different names are active
// side by side (a store's unreliable cloud and one till's lost connection at once).
struct FaultSetting {
  std::string name;  // empty: the setting a request without a name addresses
  RequestFilter filter;
  double rate = 0;  // the probability that a matching request fails
  std::vector<FaultKind> kinds{std::begin(kFaultKinds), std::end(kFaultKinds)};
  std::vector<int> statuses{500, 502, 503};
  std::chrono::milliseconds delay{6000};
  std::uint64_t seed = 0;

  // Throws std::invalid_argument for a setting that is not understood; without "seed", a random one.
  static FaultSetting from_json(const nlohmann::json& j);
  nlohmann::json to_json() const;
  // The health probe fails only when the filter names it: a till that saw it fail would just take
  // itself offline, which is not the failure a fault test is after.
  bool applies(const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& headers) const;
};

// One injected fault: what the gateway does with the request instead of answering it normally.
struct Fault {
  FaultKind kind;
  int status = 0;                      // for FaultKind::status
  std::chrono::milliseconds delay{0};  // for FaultKind::delay
};

class Control {
 public:
  // Tests of many stores share one stand-in and read their own requests back: enough are kept that a
  // busy neighbour does not push a test's requests out before it reads them.
  static constexpr std::size_t kKeptRequests = 20000;

  void record(RecordedRequest request);
  // The recorded requests, oldest first, that carry all the given headers (lower-case names).
  nlohmann::json recorded(const std::map<std::string, std::string>& having = {}) const;
  // Forgets the recorded requests that carry all the given headers (every request without any).
  void clear_recorded(const std::map<std::string, std::string>& having = {});

  void add(ScriptedAnswer answer);
  // Removes and returns the first scripted answer that matches the request.
  std::optional<ScriptedAnswer> take(const std::string& method, const std::string& path,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& query = "");
  std::size_t scripted() const;
  // Drops the unused answers whose match_headers hold all the given pairs (all answers when none given).
  void clear_script(const std::map<std::string, std::string>& having = {});

  // Replaces the fault setting of the same name and starts its counts afresh.
  void set_faults(FaultSetting setting);
  // Stops injecting by the named setting (every setting when `name` is empty); the counts stay
  // readable until the next setting of that name or a reset.
  void stop_faults(const std::string& name = "");
  // Forgets every setting and its counts.
  void reset_faults();
  // Of the named setting: {"active", the setting's fields while active, "matched", "injected":
  // {kind: count}}.
  nlohmann::json faults(const std::string& name = "") const;
  // Draws whether a request fails, and how, from every active setting that matches it (each counts
  // its own). When several strike, one that keeps the request from running (a status, a drop before)
  // wins over one that lets it run: a till cut off stays cut off under a merely unreliable cloud.
  std::optional<Fault> draw_fault(const std::string& method, const std::string& path,
                                  const std::map<std::string, std::string>& headers);

 private:
  struct Faults {
    std::optional<FaultSetting> setting;  // none once stopped
    std::mt19937_64 random;
    std::size_t matched = 0;
    std::map<FaultKind, std::size_t> counts;
  };
  mutable std::mutex mutex_;
  std::deque<RecordedRequest> recorded_;
  std::deque<ScriptedAnswer> script_;
  std::map<std::string, Faults> faults_;  // by name
};

}  // namespace kov::cloud
