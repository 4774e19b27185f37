/*
 * Cuts a key list into slices that fit one statement and builds the SQL marks and values for them,
 * named through bind_slice or positional through padded_marks and padded_values. The positional
 * pair needs the same width, or marks and keys differ in number.
 */
#include "platform/orm/key_slices.h"

#include <algorithm>
#include <set>

namespace kov::orm {

namespace {

// Repeated keys are those equal in type and value, as they are bound.
struct StorageLess {
  bool operator()(const Value::Storage* a, const Value::Storage* b) const { return *a < *b; }
};

}  // namespace

std::vector<KeySlice> key_slices(const std::vector<Value>& keys, std::size_t per_slice) {
  per_slice = std::clamp<std::size_t>(per_slice, 1, kMostBoundValues);
  std::vector<KeySlice> out;
  // Holds pointers into `keys`, which outlives the set, so no key is copied just to spot repeats.
  std::set<const Value::Storage*, StorageLess> seen;
  for (const Value& key : keys) {
    if (key.is_null() || !seen.insert(&key.storage()).second) continue;
    // With per_slice 2, the keys 5, 5, null, 7, 9 give the slices 5, 7 and 9.
    if (out.empty() || out.back().size() == per_slice) out.emplace_back().reserve(per_slice);
    out.back().push_back(key);
  }
  return out;
}

std::size_t room_for_keys(std::size_t other_values) {
  // At 999 or more other values the unsigned subtraction would reach zero or wrap, so the answer
  // stays at 1.
  return other_values < kMostBoundValues ? kMostBoundValues - other_values : 1;
}

std::string bind_slice(const KeySlice& slice, const std::string& prefix, Params& params) {
  std::string marks;
  for (std::size_t i = 0; i < slice.size(); ++i) {
    const std::string name = prefix + std::to_string(i);
    marks += (i ? ", :" : ":") + name;
    params.emplace_back(name, slice[i]);
  }
  return marks;
}

std::string padded_marks(std::size_t width) {
  std::string marks;
  for (std::size_t i = 0; i < width; ++i) marks += i ? ", ?" : "?";
  return marks;
}

std::vector<Value> padded_values(const KeySlice& slice, std::size_t width, std::vector<Value> values) {
  const std::size_t taken = std::min(width, slice.size());
  values.insert(values.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(taken));
  // Default values are null: width 4, keys 7, 9 and leading value 1 give 1, 7, 9, null, null.
  values.resize(values.size() + width - taken);
  return values;
}

}  // namespace kov::orm
