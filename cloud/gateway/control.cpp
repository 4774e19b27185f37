/*
 * Turns the JSON of control requests into filters, scripted answers and fault settings, and
 * decides which of them strikes a request. The gateway's pre-routing handler calls take first,
 * draw_fault only when no scripted answer matched, and then record, so that the entry can name the
 * fault. Nothing here sleeps, answers or drops a connection; the caller acts on what it is handed.
 * Matching is exact, so header names must arrive in lower case and device keys as digests. The
 * Control methods share one non-recursive mutex, and so none of them may call another.
 */
#include "gateway/control.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kov::cloud {
namespace {

using nlohmann::json;

constexpr const char* kHealthPath = "/auth/v1/health";
// The error text in FaultSetting::from_json spells this limit out and must change with it.
constexpr long long kMaxFaultDelayMs = 120000;

// An empty `wanted` is carried by any request, which is how the clearing methods drop everything
// when given no headers.
bool carries(const std::map<std::string, std::string>& headers,
             const std::map<std::string, std::string>& wanted) {
  for (const auto& [k, v] : wanted) {
    auto it = headers.find(k);
    if (it == headers.end() || it->second != v) return false;
  }
  return true;
}

// Uniform in [0, 1) and in [0, n) from the generator's raw output, so that a seed draws the same
// faults whatever the standard library's distributions do.
double unit(std::mt19937_64& random) { return static_cast<double>(random() >> 11) * 0x1.0p-53; }
// `n` must not be zero: the remainder would be undefined. FaultSetting::from_json refuses empty
// lists for this reason.
std::size_t below(std::mt19937_64& random, std::size_t n) { return static_cast<std::size_t>(random() % n); }

// The inverse of fault_name, found by trying each entry of kFaultKinds: a kind missing from that
// array could not be named in a setting.
FaultKind fault_kind(const std::string& name) {
  for (FaultKind kind : kFaultKinds)
    if (name == fault_name(kind)) return kind;
  throw std::invalid_argument("unknown fault kind '" + name + "'");
}

// The form key_digest gives: "sha256:" and 16 lower-case hex digits.
bool is_digest(const std::string& value) {
  static const std::string prefix = "sha256:";
  // 7 characters of prefix and 16 digits make 23. A digest with upper-case digits does not pass
  // and would be digested once more as if it were a key.
  if (value.size() != prefix.size() + 16 || value.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(value.begin() + static_cast<long>(prefix.size()), value.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  });
}

// A fault that keeps the request from running decides its fate over one that lets it run.
bool stops_the_request(FaultKind kind) { return kind == FaultKind::status || kind == FaultKind::drop_before; }

}  // namespace

// Keeps the first 16 of the 64 hex digits. is_digest tests for exactly this form, so the two must
// change together.
std::string key_digest(const std::string& key) {
  return "sha256:" + kov::crypto::sha256_hex(key).substr(0, 16);
}

bool RequestFilter::matches(const std::string& m, const std::string& path,
                            const std::map<std::string, std::string>& headers,
                            const std::string& query) const {
  if (!method.empty() && method != m) return false;
  // A plain text prefix, not a path segment: "/rest/v1/item" also matches "/rest/v1/items". A path
  // shorter than the prefix compares unequal, and an empty prefix equals any start.
  if (path.compare(0, path_prefix.size(), path_prefix) != 0) return false;
  if (!query_contains.empty() && query.find(query_contains) == std::string::npos) return false;
  return carries(headers, match_headers);
}

RequestFilter RequestFilter::from_json(const json& j) {
  RequestFilter f;
  f.method = j.value("method", "");
  f.path_prefix = j.value("path_prefix", "");
  f.query_contains = j.value("query_contains", "");
  if (j.contains("match_headers") && j["match_headers"].is_object())
    for (const auto& [k, v] : j["match_headers"].items())
      f.match_headers[text::lower(k)] = v.get<std::string>();
  // Requests are recorded and matched with the device key's digest, never the key itself.
  if (auto it = f.match_headers.find("x-device-key"); it != f.match_headers.end() && !is_digest(it->second))
    it->second = key_digest(it->second);
  return f;
}

ScriptedAnswer ScriptedAnswer::from_json(const json& j) {
  ScriptedAnswer a;
  a.filter = RequestFilter::from_json(j);
  a.status = j.value("status", 0);
  // A string is sent as it stands, so a script can answer with text that is not JSON; any other
  // value is sent as its JSON text.
  if (j.contains("body")) a.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  a.content_type = j.value("content_type", "application/json");
  if (j.contains("headers") && j["headers"].is_object())
    for (const auto& [k, v] : j["headers"].items())
      a.headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
  a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return a;
}

const char* fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::status:
      return "status";
    case FaultKind::drop_before:
      return "drop_before";
    case FaultKind::drop_after:
      return "drop_after";
    case FaultKind::delay:
      return "delay";
  }
  return "unknown";
}

FaultSetting FaultSetting::from_json(const json& j) {
  if (!j.is_object()) throw std::invalid_argument("the fault setting must be a JSON object");
  // A misspelt key would silently fault more (or less) than the test meant: refuse it.
  for (const auto& [key, value] : j.items()) {
    // "query_contains" is not in the list, so a fault setting that has it is refused although
    // RequestFilter::from_json would read it.
    static const char* known[] = {"rate",   "kinds",       "statuses",      "delay_ms", "seed",
                                  "method", "path_prefix", "match_headers", "name"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return key == k; }))
      throw std::invalid_argument("unknown key '" + key + "'");
  }
  FaultSetting s;
  if (j.contains("name") && !j["name"].is_string()) throw std::invalid_argument("'name' must be text");
  s.name = j.value("name", "");
  s.filter = RequestFilter::from_json(j);
  if (!j.contains("rate") || !j["rate"].is_number()) throw std::invalid_argument("'rate' must be a number");
  s.rate = j["rate"].get<double>();
  // Written as a negation so that a NaN, for which both comparisons are false, is refused too.
  if (!(s.rate >= 0 && s.rate <= 1)) throw std::invalid_argument("'rate' must lie between 0 and 1");
  if (j.contains("kinds")) {
    s.kinds.clear();
    // Repeats are kept and weigh the draw: ["status", "status", "delay"] gives a status about two
    // times in three.
    for (const auto& k : j.at("kinds")) s.kinds.push_back(fault_kind(k.get<std::string>()));
    if (s.kinds.empty()) throw std::invalid_argument("'kinds' names no fault");
  }
  if (j.contains("statuses")) {
    s.statuses = j.at("statuses").get<std::vector<int>>();
    if (s.statuses.empty()) throw std::invalid_argument("'statuses' names no status");
    for (int status : s.statuses)
      if (status < 400 || status > 599) throw std::invalid_argument("a fault status must be 4xx or 5xx");
  }
  if (j.contains("delay_ms")) {
    long long ms = j.at("delay_ms").get<long long>();
    if (ms < 0 || ms > kMaxFaultDelayMs)
      throw std::invalid_argument("'delay_ms' must lie between 0 and 120000");
    s.delay = std::chrono::milliseconds(ms);
  }
  // A seed picked here is stored and shown by to_json, so that a run started without one can still
  // be repeated.
  s.seed = j.contains("seed") ? j.at("seed").get<std::uint64_t>() : std::random_device{}();
  return s;
}

// Uses the key names from_json reads, and the device key is already a digest that from_json leaves
// alone, so this object can be read back as the same setting.
json FaultSetting::to_json() const {
  json kind_names = json::array();
  for (FaultKind kind : kinds) kind_names.push_back(fault_name(kind));
  return {{"name", name},
          {"rate", rate},
          {"kinds", kind_names},
          {"statuses", statuses},
          {"delay_ms", delay.count()},
          {"seed", seed},
          {"method", filter.method},
          {"path_prefix", filter.path_prefix},
          {"match_headers", filter.match_headers}};
}

bool FaultSetting::applies(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers) const {
  // The filter names the probe only when its prefix begins with the whole health path: an empty
  // prefix or "/auth/v1/" spares it.
  if (path == kHealthPath && filter.path_prefix.rfind(kHealthPath, 0) != 0) return false;
  return filter.matches(method, path, headers);
}

void Control::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  recorded_.push_back(std::move(request));
  while (recorded_.size() > kKeptRequests) recorded_.pop_front();
}

json Control::recorded(const std::map<std::string, std::string>& having) const {
  std::lock_guard lock(mutex_);
  auto list = json::array();
  for (const auto& r : recorded_) {
    if (!carries(r.headers, having)) continue;
    json entry = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", r.headers}};
    if (!r.fault.empty()) entry["fault"] = r.fault;
    if (r.fault_status) entry["fault_status"] = r.fault_status;
    list.push_back(std::move(entry));
  }
  return list;
}

void Control::clear_recorded(const std::map<std::string, std::string>& having) {
  std::lock_guard lock(mutex_);
  std::erase_if(recorded_, [&](const RecordedRequest& r) { return carries(r.headers, having); });
}

void Control::add(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

// Finding and erasing happen under one lock, so two concurrent requests cannot get the same
// answer. Of two answers scripted for one path, 503 then 200, the first request gets 503 and the
// next 200.
std::optional<ScriptedAnswer> Control::take(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& headers,
                                            const std::string& query) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(script_.begin(), script_.end(), [&](const ScriptedAnswer& a) {
    return a.filter.matches(method, path, headers, query);
  });
  if (it == script_.end()) return std::nullopt;
  ScriptedAnswer answer = std::move(*it);
  script_.erase(it);
  return answer;
}

std::size_t Control::scripted() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

// Looks at the headers the answer was scripted with, so one scripted without any survives a
// non-empty `having`.
void Control::clear_script(const std::map<std::string, std::string>& having) {
  std::lock_guard lock(mutex_);
  std::erase_if(script_, [&](const ScriptedAnswer& a) { return carries(a.filter.match_headers, having); });
}

void Control::set_faults(FaultSetting setting) {
  std::lock_guard lock(mutex_);
  // The name and the seed are read before the setting is moved from below. Reseeding makes the
  // same seed start the same sequence again.
  Faults& faults = faults_[setting.name];
  faults.random.seed(setting.seed);
  faults.setting = std::move(setting);
  faults.matched = 0;
  faults.counts.clear();
}

// Only the setting is reset; the entry stays for its counts. An empty name means every setting
// here, while set_faults and faults take it as a name of its own.
void Control::stop_faults(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& [key, faults] : faults_)
    if (name.empty() || key == name) faults.setting.reset();
}

void Control::reset_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// A name never set reads as inactive with zero counts, and every kind is listed even at zero.
json Control::faults(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(name);
  const Faults* faults = it == faults_.end() ? nullptr : &it->second;
  json out = faults && faults->setting ? faults->setting->to_json() : json::object();
  out["active"] = faults && faults->setting.has_value();
  out["matched"] = faults ? faults->matched : 0;
  json injected = json::object();
  for (FaultKind kind : kFaultKinds) {
    std::size_t n = 0;
    if (faults)
      if (auto c = faults->counts.find(kind); c != faults->counts.end()) n = c->second;
    injected[fault_name(kind)] = n;
  }
  out["injected"] = injected;
  return out;
}

std::optional<Fault> Control::draw_fault(const std::string& method, const std::string& path,
                                         const std::map<std::string, std::string>& headers) {
  std::lock_guard lock(mutex_);
  std::optional<Fault> chosen;
  // Every matching setting draws, even once a fault is chosen, so its sequence depends on its own
  // matching requests and not on the other settings.
  for (auto& [name, faults] : faults_) {
    if (!faults.setting || !faults.setting->applies(method, path, headers)) continue;
    const FaultSetting& setting = *faults.setting;
    ++faults.matched;
    // The draw stays below 1, so a rate of 1 always strikes and 0 never does. At 0.25 a draw of
    // 0.24 strikes and 0.25 passes.
    if (unit(faults.random) >= setting.rate) continue;
    Fault fault{setting.kinds[below(faults.random, setting.kinds.size())]};
    if (fault.kind == FaultKind::status)
      fault.status = setting.statuses[below(faults.random, setting.statuses.size())];
    if (fault.kind == FaultKind::delay) fault.delay = setting.delay;
    // Counted even when another setting's fault wins, so the counts of all settings together can
    // exceed the number of requests faulted.
    ++faults.counts[fault.kind];
    // Between faults of equal standing the first in name order stays, the unnamed setting coming
    // before the others.
    if (!chosen || (!stops_the_request(chosen->kind) && stops_the_request(fault.kind))) chosen = fault;
  }
  return chosen;
}

}  // namespace kov::cloud
