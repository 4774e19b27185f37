// Small text helpers shared by the configuration modules: trimming, lower-casing and joining paths in
// the form of the machine they belong to, so Windows paths can be built (and tested) anywhere.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/sys/machine_facts.h"

namespace kov::config::detail {

inline std::string trim(std::string_view text) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

inline bool is_windows(const sys::MachineFacts& facts) { return lower(facts.os_name()).starts_with("win"); }

inline std::string join_path(const sys::MachineFacts& facts, const std::string& base, std::string_view name) {
  const bool windows = is_windows(facts);
  if (base.empty()) return std::string(name);
  if (base.back() == '/' || (windows && base.back() == '\\')) return base + std::string(name);
  return base + (windows ? '\\' : '/') + std::string(name);
}

}  // namespace kov::config::detail
