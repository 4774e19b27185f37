#pragma once
// Reads by a list of keys ("... WHERE uuid IN (...)"): SQLite 3.15 binds at most 999 values to one
// statement, so a list of keys of any length is read in slices, each one statement.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/orm/value.h"

namespace kov::orm {

// The most values SQLite binds to one statement here.
inline constexpr std::size_t kMostBoundValues = 999;

using KeySlice = std::vector<Value>;

// The keys without repeats (the first of each kept, in order) and without null keys, cut into slices of
// at most `per_slice` keys. `per_slice` is kept within 1 and kMostBoundValues; a statement that binds
// other values beside its keys asks for room_for_keys(those values). No keys give no slices.
std::vector<KeySlice> key_slices(const std::vector<Value>& keys, std::size_t per_slice = kMostBoundValues);

template <class Range>
std::vector<KeySlice> key_slices_of(const Range& keys, std::size_t per_slice = kMostBoundValues) {
  std::vector<Value> values;
  for (const auto& k : keys) values.emplace_back(k);
  return key_slices(values, per_slice);
}

// How many keys a statement that binds `other_values` values besides them can take.
std::size_t room_for_keys(std::size_t other_values);

// ":<prefix>0, :<prefix>1, ..." for the slice's keys, their parameters added to `params`.
std::string bind_slice(const KeySlice& slice, const std::string& prefix, Params& params);

// "?, ?, ..." `width` times, and `values` followed by the slice's keys with null in the places a shorter
// slice lacks: one text, so one prepared statement, serves every slice of that width.
std::string padded_marks(std::size_t width);
std::vector<Value> padded_values(const KeySlice& slice, std::size_t width, std::vector<Value> values = {});

}  // namespace kov::orm
