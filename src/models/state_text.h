// The texts of named states (a user's role, a missing-stock record's status, a till's activation): code
// compares the enum, and only the row, a statement's parameter or a JSON answer holds the text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/orm/value.h"

namespace kov::models {

// One state and the text stored for it.
template <class E>
struct StateName {
  E state;
  std::string_view text;
};

// Each state enum declares, beside the model that owns its column, the table of its texts:
//   std::span<const StateName<E>> state_names(E);
// found by argument-dependent lookup (the argument only picks the enum).
template <class E>
std::string text_of(E state) {
  for (const auto& n : state_names(E{}))
    if (n.state == state) return std::string(n.text);
  return {};
}

// The state a stored or received text names exactly (letter case and spaces count); none for any
// other text, which the row keeps as it came and which equals no state in any check.
template <class E>
std::optional<E> state_named(std::string_view text) {
  for (const auto& n : state_names(E{}))
    if (n.text == text) return n.state;
  return std::nullopt;
}
// As above, for a column that may hold no text.
template <class E>
std::optional<E> state_held(const std::optional<std::string>& text) {
  return text ? state_named<E>(*text) : std::nullopt;
}

// The state a JSON row's member names (a cloud row, a request body); none when the member is missing,
// holds no text, or names no known state.
template <class E>
std::optional<E> state_in(const nlohmann::json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return state_named<E>(it->template get_ref<const std::string&>());
}

// Whether `state` is one of `states` (a text of no known state is none of them).
template <class E, class States>
bool one_of(const std::optional<E>& state, const States& states) {
  if (!state) return false;
  for (const E s : states)
    if (s == *state) return true;
  return false;
}

// A statement's condition `column IN (...)` over the texts of `states`, bound as parameters named
// `prefix` followed by 0, 1, ...
struct StateCondition {
  std::string sql;
  orm::Params params;
};
template <class States>
StateCondition states_condition(const std::string& column, const States& states, const std::string& prefix) {
  StateCondition out;
  std::string marks;
  int i = 0;
  for (const auto state : states) {
    const std::string name = prefix + std::to_string(i++);
    marks += (marks.empty() ? ":" : ", :") + name;
    out.params.emplace_back(name, orm::Value(text_of(state)));
  }
  out.sql = column + " IN (" + marks + ")";
  return out;
}

// As above with the texts written into the statement, for a statement that binds its parameters by
// position (a list of keys in slices) or is kept as one constant text: each text comes from the enum's own
// table, never from input, and holds no quote.
template <class States>
std::string states_literal_condition(const std::string& column, const States& states) {
  std::string marks;
  for (const auto state : states) marks += (marks.empty() ? "'" : ", '") + text_of(state) + "'";
  return column + " IN (" + marks + ")";
}

}  // namespace kov::models
