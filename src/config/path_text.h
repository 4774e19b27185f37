// Small text helpers shared by the configuration modules: trimming, lower-casing and joining paths in
// the form of the machine they belong to, so Windows paths can be built (and tested) anywhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/sys/machine_facts.h"
#include "platform/text/text.h"

namespace kov::config::detail {

using text::lower;

// As text::trim, as a string of its own.
inline std::string trim(std::string_view s) { return std::string(text::trim(s)); }

inline bool is_windows(const sys::MachineFacts& facts) { return lower(facts.os_name()).starts_with("win"); }

inline std::string join_path(const sys::MachineFacts& facts, const std::string& base, std::string_view name) {
  const bool windows = is_windows(facts);
  if (base.empty()) return std::string(name);
  if (base.back() == '/' || (windows && base.back() == '\\')) return base + std::string(name);
  return base + (windows ? '\\' : '/') + std::string(name);
}

}  // namespace kov::config::detail
