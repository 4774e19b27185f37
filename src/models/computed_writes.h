// Computed columns of many records written at once: a computation over the whole customer base (the
// scoring) changes a few columns of each of thousands of records, and loading each as a record of the
// session, comparing it and flushing it costs many times the writes themselves.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::models {

// The values a computation gives some of a record's computed columns (field_marks::computed_columns),
// each as its member would hold it.
struct ComputedValues {
  std::string uuid;
  std::vector<std::pair<std::string, orm::Value>> values;
};

// Writes the values into the records of `table` with plain statements, as a flush of each record would
// write them: the record's row is read again here, only the columns whose value differs are set, with
// the stamps of a change (stamp_change), and its outbox row is renewed or added with marks naming only
// those columns (queue_plain_changes). A record that is gone or deleted is left as it is, and so is one
// whose values are already the given ones. Call it inside a write turn; the session's own pending work
// is flushed first, and a record it holds is expired. Answers how many records were changed.
// A column that is not a computed column of the table is refused with std::invalid_argument.
std::size_t write_computed_values(orm::Session& session, const orm::Table& table,
                                  const std::vector<ComputedValues>& records);

}  // namespace kov::models
