#include "gateway/control.h"

#include <cctype>

#include "platform/text/text.h"

namespace kov::cloud {
namespace {

bool carries(const std::map<std::string, std::string>& headers,
             const std::map<std::string, std::string>& wanted) {
  for (const auto& [k, v] : wanted) {
    auto it = headers.find(k);
    if (it == headers.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

ScriptedAnswer ScriptedAnswer::from_json(const nlohmann::json& j) {
  ScriptedAnswer a;
  a.method = j.value("method", "");
  a.path_prefix = j.value("path_prefix", "");
  a.status = j.value("status", 0);
  if (j.contains("body")) a.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  a.content_type = j.value("content_type", "application/json");
  if (j.contains("headers") && j["headers"].is_object())
    for (const auto& [k, v] : j["headers"].items())
      a.headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
  if (j.contains("match_headers") && j["match_headers"].is_object())
    for (const auto& [k, v] : j["match_headers"].items()) a.match_headers[text::lower(k)] = v.get<std::string>();
  a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return a;
}

void Control::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  recorded_.push_back(std::move(request));
  while (recorded_.size() > kKeptRequests) recorded_.pop_front();
}

nlohmann::json Control::recorded(const std::map<std::string, std::string>& having) const {
  std::lock_guard lock(mutex_);
  auto list = nlohmann::json::array();
  for (const auto& r : recorded_)
    if (carries(r.headers, having))
      list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", r.headers}});
  return list;
}

void Control::clear_recorded() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
}

void Control::add(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::optional<ScriptedAnswer> Control::take(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& headers) {
  std::lock_guard lock(mutex_);
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (path.compare(0, it->path_prefix.size(), it->path_prefix) != 0) continue;
    if (!carries(headers, it->match_headers)) continue;
    ScriptedAnswer answer = std::move(*it);
    script_.erase(it);
    return answer;
  }
  return std::nullopt;
}

std::size_t Control::scripted() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

void Control::clear_script(const std::map<std::string, std::string>& having) {
  std::lock_guard lock(mutex_);
  std::erase_if(script_, [&](const ScriptedAnswer& a) { return carries(a.match_headers, having); });
}

}  // namespace kov::cloud
