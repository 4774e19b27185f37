// Construction, vector clock, row form and soft delete of synchronised records, written against the
// table descriptors so that every record type gets them without code of its own.
#include "models/sync_record.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "config/logging_config.h"
#include "database/turn.h"

namespace kov::models {

namespace {

// Turns named values into a record, a record or raw row into JSON, and a deletion into a flag on
// the row, all by walking the table's column descriptors. Both row forms, to_dict and row_dict,
// convert through row_value, which hands timestamps to iso_timestamp; conversion errors are thrown
// there and become null one level up, per column. Optional columns such as `deleted` are looked up
// by name first, so a table without them takes another path. Of the soft-delete calls only
// safe_delete_by_uuid commits.
bool has_column(const orm::Table& table, std::string_view name) { return table.find(name) != nullptr; }

// The first point where an initial clock is due: none named, or one that names nothing.
bool clock_is_empty(const nlohmann::json& named) {
  if (named.is_null()) return true;
  if (named.is_object()) return named.empty();
  if (named.is_string()) return named.get_ref<const std::string&>().empty();
  // Any other kind of value counts as a named clock, so no initial one replaces it.
  return false;
}

}  // namespace

void construct_record(orm::Record& record, const nlohmann::json& fields) {
  const orm::Table& table = record.table();
  // Null is accepted as no values at all: both loops below then run zero times and only the clock
  // step remains.
  if (!fields.is_null() && !fields.is_object())
    throw std::invalid_argument("named values of " + table.name() + " must be an object");
  // Null for a record type without SyncFields, which then gets no clock.
  auto* sync = dynamic_cast<SyncFields*>(&record);
  const nlohmann::json* named_clock = nullptr;
  // Refuse an unknown name before anything is assigned, so that a refused record is never half-made.
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (!has_column(table, it.key()))
      throw std::invalid_argument("'" + it.key() + "' is an invalid keyword argument for " + table.name());
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (sync && it.key() == "vector_clock") {
      sync->vector_clock = MutableJSONDict::coerce("vector_clock", it.value());
      // Keeps the value as the caller gave it, since the choice of an initial clock below is made
      // on that and not on the coerced clock. It points into `fields`, so it must not outlive this
      // call.
      named_clock = &it.value();
      continue;
    }
    const orm::Column& column = table.column(it.key());
    column.set(record, column.from_json(it.value()));
  }
  if (!sync || (named_clock && !clock_is_empty(*named_clock))) return;
  std::optional<std::string> device;
  try {
    device = tenant_setting("DEVICE_UUID");
  } catch (const std::exception&) {
    device.reset();  // no reachable settings: the clock starts empty
  }
  // Starts from an empty map, so the result holds this device alone: a device "d1" gives {"d1":
  // 1}, and a missing or empty device id leaves {}.
  sync->vector_clock = MutableJSONDict();
  if (device && !device->empty()) sync->vector_clock[*device] = 1;
}

MutableJSONDict& get_vector_clock(SyncFields& record) { return record.vector_clock; }

void set_vector_clock(SyncFields& record, const nlohmann::json& clock_value) {
  if (clock_value.is_string()) {
    const auto& text = clock_value.get_ref<const std::string&>();
    record.vector_clock = MutableJSONDict::from_text(text.empty() ? "{}" : text);
  } else if (clock_value.is_object()) {
    record.vector_clock = MutableJSONDict::coerce("vector_clock", clock_value);
  } else {
    // Null, numbers and arrays all end here, without an exception.
    record.vector_clock = MutableJSONDict();
  }
}

// ---- Row form ------------------------------------------------------------------------------------

namespace {

// Whether `text` at `at` holds `n` ASCII digits.
bool digits_at(std::string_view text, std::size_t at, std::size_t n) {
  // Running past the end answers false, so callers can probe near the end of a text without
  // checking its length first.
  if (at + n > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.begin() + static_cast<std::ptrdiff_t>(at + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Read by hand rather than with a regular expression: every timestamp of every row serialised for the
// cloud or a page comes through here.
std::string iso_timestamp(std::string_view stored) {
  const auto refuse = [&] { return std::invalid_argument("not a timestamp: " + std::string(stored)); };
  // YYYY-MM-DD, "T" or " ", HH:MM:SS
  if (stored.size() < 19 || !digits_at(stored, 0, 4) || stored[4] != '-' || !digits_at(stored, 5, 2) ||
      stored[7] != '-' || !digits_at(stored, 8, 2) || (stored[10] != 'T' && stored[10] != ' ') ||
      !digits_at(stored, 11, 2) || stored[13] != ':' || !digits_at(stored, 14, 2) || stored[16] != ':' ||
      !digits_at(stored, 17, 2))
    throw refuse();
  // Only the shape has been checked, digits and separators, not the ranges of month or hour.
  // "2024-03-05 07:08:09" becomes "2024-03-05T07:08:09".
  std::string out = std::string(stored.substr(0, 10)) + "T" + std::string(stored.substr(11, 8));
  std::size_t at = 19;
  std::string fraction;
  if (at < stored.size() && stored[at] == '.') {
    // Takes at most six digits. A seventh is left unread and makes the end check below refuse the
    // text; a dot with no digit after it is refused at once.
    std::size_t n = 0;
    while (n < 6 && digits_at(stored, at + 1 + n, 1)) ++n;
    if (n == 0) throw refuse();
    fraction = std::string(stored.substr(at + 1, n));
    at += 1 + n;
  }
  // Padding comes before the zero test, so every spelling of zero is dropped alike: ".5" gives
  // ".500000", while ".000" and no fraction both give nothing.
  fraction.resize(6, '0');
  if (fraction != "000000") out += "." + fraction;
  std::string offset = "+00:00";
  if (at < stored.size() && stored[at] == 'Z') {
    ++at;
  } else if (at < stored.size() && (stored[at] == '+' || stored[at] == '-')) {
    // ±HH:MM or ±HHMM
    const bool colon = at + 3 < stored.size() && stored[at + 3] == ':';
    // In "+05:30" the minutes start four characters after the sign, in "+0530" three; both come
    // out as "+05:30".
    const std::size_t minutes = at + (colon ? 4 : 3);
    if (!digits_at(stored, at + 1, 2) || !digits_at(stored, minutes, 2)) throw refuse();
    offset = std::string(1, stored[at]) + std::string(stored.substr(at + 1, 2)) + ":" +
             std::string(stored.substr(minutes, 2));
    at = minutes + 2;
  }
  // Everything must have been consumed: text after the offset, or after the seconds when there is
  // none, is refused.
  if (at != stored.size()) throw refuse();
  return out + offset;
}

namespace {

nlohmann::ordered_json column_entry(const orm::Record& record, const orm::Column& column) {
  const orm::Value value = column.get(record);
  if (value.is_null()) return nullptr;
  if (column.name() == "vector_clock") {
    // The clock is taken from the member as a map, because row_value would treat it as an ordinary
    // column and not build the map.
    if (const auto* sync = dynamic_cast<const SyncFields*>(&record)) return sync->vector_clock.json();
  }
  return row_value(column, value);
}

}  // namespace

nlohmann::ordered_json row_dict(const orm::Table& table, const std::vector<orm::Value>& values) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  const auto& columns = table.columns();
  // Stops at the shorter of the two lists, so columns without a value are left out of the object
  // rather than set to null.
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    const orm::Column& column = columns[i];
    try {
      if (values[i].is_null())
        row[column.name()] = nullptr;
      else if (column.name() == "vector_clock")
        row[column.name()] = MutableJSONDict::from_text(values[i].as_text()).json();
      else
        row[column.name()] = row_value(column, values[i]);
    } catch (const std::exception&) {
      // Same rule as in to_dict: a value that fails to convert becomes null and the loop goes on.
      row[column.name()] = nullptr;
    }
  }
  return row;
}

nlohmann::ordered_json row_value(const orm::Column& column, const orm::Value& value) {
  if (value.is_null()) return nullptr;
  switch (column.type()) {
    case orm::SqlType::kDateTime:
      return iso_timestamp(value.as_text());
    case orm::SqlType::kDate: {
      // Parsed and formatted again, so text that is no date throws instead of passing through.
      const auto date = orm::parse_date(value.as_text());
      if (!date) throw std::invalid_argument("not a date");
      return orm::format_date(*date);
    }
    case orm::SqlType::kNumeric: {
      // A negative scale is raised to 0, since printf ignores a negative precision and would print
      // six decimals. With scale 3, 12.5 becomes "12.500".
      const int scale = std::max(column.spec().scale, 0);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", scale, value.as_real());
      return std::string(buf);
    }
    case orm::SqlType::kJson: {
      // Malformed text throws, and the ordered type keeps the keys in their stored order.
      auto parsed = nlohmann::ordered_json::parse(value.as_text());
      return parsed;
    }
    default:
      return nlohmann::ordered_json(column.to_json(value));
  }
}

nlohmann::ordered_json to_dict(const orm::Record& record, const std::vector<std::string>& exclude) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  for (const orm::Column& column : record.table().columns()) {
    // An excluded column is absent from the result, which differs from the null of an unreadable
    // one.
    if (std::find(exclude.begin(), exclude.end(), column.name()) != exclude.end()) continue;
    try {
      row[column.name()] = column_entry(record, column);
    } catch (const std::exception&) {
      row[column.name()] = nullptr;  // one unreadable column never costs the whole row
    }
  }
  return row;
}

// ---- Soft delete ---------------------------------------------------------------------------------

std::string active_condition(const orm::Table& table) {
  // In SQL a null flag does not satisfy `deleted = 0`, so it needs its own test. The parentheses
  // keep the OR together when a query joins further conditions with AND.
  return has_column(table, "deleted") ? "(deleted = 0 OR deleted IS NULL)" : "1 = 1";
}

std::string deleted_condition(const orm::Table& table) {
  // A null flag does not match here, so no row meets both this condition and the active one.
  return has_column(table, "deleted") ? "deleted = 1" : "1 = 0";
}

namespace {

std::string record_uuid_text(const orm::Record& record) {
  const orm::Table& table = record.table();
  if (!has_column(table, "uuid")) return "None";
  const orm::Value v = table.get(record, "uuid");
  return v.is_null() ? "None" : v.as_text();
}

}  // namespace

void safe_delete(orm::Session& session, const std::shared_ptr<orm::Record>& record) {
  const orm::Table& table = record->table();
  auto log = config::get_logger("app");
  if (!has_column(table, "deleted")) {
    // There is no flag to set, so the row itself goes and restore cannot bring it back.
    session.remove(record);
    log->warn("Hard deleted {} {} (no soft delete support)", table.name(), record_uuid_text(*record));
    return;
  }
  table.set(*record, "deleted", orm::Value(true));
  if (has_column(table, "deleted_at")) table.set(*record, "deleted_at", now_value());
  // cleanup_old_deleted_records takes only tombstones whose `last_synced` is set, so clearing it
  // keeps this one from being purged until it is stamped as synchronised again.
  if (has_column(table, "last_synced")) table.set(*record, "last_synced", orm::Value());
  session.add(record);
  log->info("Soft deleted {} {}", table.name(), record_uuid_text(*record));
}

void restore(orm::Session& session, const std::shared_ptr<orm::Record>& record) {
  const orm::Table& table = record->table();
  if (!has_column(table, "deleted")) return;
  table.set(*record, "deleted", orm::Value(false));
  if (has_column(table, "deleted_at")) table.set(*record, "deleted_at", orm::Value());
  // Cleared as in safe_delete, so the row no longer counts as synchronised in its restored state.
  if (has_column(table, "last_synced")) table.set(*record, "last_synced", orm::Value());
  session.add(record);
  config::get_logger("app")->info("Restored {} {}", table.name(), record_uuid_text(*record));
}

bool safe_delete_by_uuid(orm::Session& session, const orm::Table& table, const std::string& record_uuid) {
  try {
    orm::QueryCore query(session, table);
    // No active condition is added, so a row already deleted is found too and gets a fresh
    // `deleted_at`.
    query.filter_by("uuid", orm::Value(record_uuid));
    auto record = query.first();
    // No such row leaves the caller's pending work as it was, uncommitted.
    if (!record) return false;
    // The turn begins only once there is a row to change; safe_delete just marks the record, and
    // the commit makes it last.
    database::WriteTurn turn(session);
    safe_delete(session, record);
    turn.commit();
    return true;
  } catch (const std::exception& e) {
    // False alone does not tell a missing row from a failure; only the failure leaves a log entry.
    config::get_logger("app")->error("Failed to delete {} {}: {}", table.name(), record_uuid, e.what());
    return false;
  }
}

}  // namespace kov::models
