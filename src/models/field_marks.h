// The fields a change of a record marks: which columns a person (or a computation) changed, when, and
// what each held before. The outbox keeps them beside the change until it is pushed; the push sends
// them with the whole row, and the cloud applies only the marked fields, each only when its change is
// newer than the one it holds. A new record is sent whole, without marks.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::models::field_marks {

// The columns of `table` that a computation over other rows writes (a customer's purchase count, total
// spent, last purchase, scores and segment): they travel and merge like any field, but a change of one
// is nobody's edit, and no conflict names it.
const std::vector<std::string>& computed_columns(std::string_view table);

// The marks of the changes a flush writes of `record`: {column: {"at": ISO stamp, "from": its value
// before, in row form}} for every changed column but the key, the identity, the stamps and clock of
// the row, the till's own columns and the copies of figures summed from other rows.
nlohmann::json of_changes(orm::Session& session, const orm::Record& record,
                          const std::vector<orm::AttributeChange>& changes, const std::string& at);

// The mark of one changed column: {"at": `at`, "from": `before` in row form}.
nlohmann::json mark_of(const orm::Column& column, const orm::Value& before, const std::string& at);

// The text to_text stores for the marks of changed columns, each given with its value before, all
// changed at `at`: written directly, for writers of thousands of records at once.
std::string marks_text(std::vector<std::pair<const orm::Column*, orm::Value>> befores, const std::string& at);

// Adds `fresh` to the marks a waiting change holds: each field takes the newer stamp and keeps the
// value it was first changed from. Null marks (a change of every field) stay null.
void merge(nlohmann::json& held, const nlohmann::json& fresh);

// The marks as the outbox stores them, and read back; unreadable text reads as null (every field).
std::string to_text(const nlohmann::json& marks);
nlohmann::json from_text(const std::optional<std::string>& text);

// Adds the marks to a payload: `changed_fields` ({column: stamp}) and `changed_from` ({column: value}).
// Null marks add nothing: the record counts as changed in every field it carries.
void put(nlohmann::json& payload, const nlohmann::json& marks);

}  // namespace kov::models::field_marks
