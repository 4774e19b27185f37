// Behaviour every synchronised record shares: construction from named values with its initial vector
// clock, the clock accessors, the JSON-ready row form, and soft delete with its three queries.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/base.h"

namespace kov::models {

// ---- Construction --------------------------------------------------------------------------------

// Assigns each named value to the column of that name (an unknown name is refused with
// std::invalid_argument; a `vector_clock` goes through MutableJSONDict::coerce), then gives the record
// this device's initial clock {DEVICE_UUID: 1} when no clock, or an empty one, was named.
void construct_record(orm::Record& record, const nlohmann::json& fields);

template <class T>
std::shared_ptr<T> make_record(const nlohmann::json& fields = nlohmann::json::object()) {
  auto record = std::make_shared<T>();
  construct_record(*record, fields);
  return record;
}

// ---- Vector clock --------------------------------------------------------------------------------

// The record's clock itself: an entry set in it is written at the next flush.
MutableJSONDict& get_vector_clock(SyncFields& record);
// Replaces the clock: a map, or JSON text of a map ("" counts as "{}"); anything else empties it.
void set_vector_clock(SyncFields& record, const nlohmann::json& clock_value);

// ---- Row form ------------------------------------------------------------------------------------

// A stored timestamp text as ISO 8601 with its offset: "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM", the
// fraction only when not zero, +00:00 where the text has no offset. An offset the text carries is
// kept, not converted. Throws std::invalid_argument for text that is no timestamp.
std::string iso_timestamp(std::string_view stored);

// The record's columns, in table order, as JSON-ready values: null as null, the vector clock as its
// map, timestamps as iso_timestamp, dates as YYYY-MM-DD, fixed point as decimal text with the column's
// scale ("12.500"), numbers, texts and booleans unchanged, JSON columns as parsed. A column that cannot
// be read or converted is null; the other columns are still converted.
nlohmann::ordered_json to_dict(const orm::Record& record, const std::vector<std::string>& exclude = {});
// The same form for a row read without a record: `values` holds every column of the table in table
// order, each as its member holds it (`orm::Column::canonical`), so the answer is what `to_dict` gives
// for the record of that row.
nlohmann::ordered_json row_dict(const orm::Table& table, const std::vector<orm::Value>& values);
// One stored value of the column in that form (a vector clock's text as its text). Throws for a value
// that cannot be converted.
nlohmann::ordered_json row_value(const orm::Column& column, const orm::Value& value);
// The same columns as a plain JSON object, for templates and JSON answers.
inline nlohmann::json record_json(const orm::Record& record) { return nlohmann::json(to_dict(record)); }

// ---- Soft delete ---------------------------------------------------------------------------------

// The SQL condition of each query over a table, by whether the table has `deleted`.
std::string active_condition(const orm::Table& table);   // deleted false or null; else always true
std::string deleted_condition(const orm::Table& table);  // deleted true; else always false

template <class T>
orm::Query<T> active_query(orm::Session& session) {
  auto q = session.query<T>();
  q.where(active_condition(T::orm_table()));
  return q;
}
template <class T>
orm::Query<T> all_query(orm::Session& session) {
  return session.query<T>();
}
template <class T>
orm::Query<T> deleted_query(orm::Session& session) {
  auto q = session.query<T>();
  q.where(deleted_condition(T::orm_table()));
  return q;
}

// Marks the record deleted (stamping `deleted_at`, clearing `last_synced` where the table has them) and
// adds it to the session; a table without `deleted` has the row removed at the next flush instead.
// Neither flushes nor commits.
void safe_delete(orm::Session& session, const std::shared_ptr<orm::Record>& record);
// Clears `deleted`, `deleted_at` and `last_synced` (whatever the record's state) and adds it to the
// session; a table without `deleted` is left alone. Neither flushes nor commits.
void restore(orm::Session& session, const std::shared_ptr<orm::Record>& record);
// Finds the row by uuid among all rows, soft-deletes it and commits the session. False when there is
// no such row, or when any step fails (the session is then rolled back and the failure logged).
bool safe_delete_by_uuid(orm::Session& session, const orm::Table& table, const std::string& record_uuid);

template <class T>
bool safe_delete_by_uuid(orm::Session& session, const std::string& record_uuid) {
  return safe_delete_by_uuid(session, T::orm_table(), record_uuid);
}

}  // namespace kov::models
