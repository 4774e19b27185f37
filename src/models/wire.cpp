#include "models/wire.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "models/catalogue.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/json/input.h"
#include "platform/text/text.h"
#include "platform/tz/tz.h"

namespace kov::models::wire {

namespace {

// ---- The record types -----------------------------------------------------------------------------

// What a record type does differently from the plain row form. Types without an entry send
// models::to_dict and keep only `last_synced` to themselves.
struct RecordWire {
  std::function<nlohmann::ordered_json(orm::Session&, orm::Record&)> row_form;
  std::vector<std::string> local_only = {"last_synced"};
};

const RecordWire& record_wire(const orm::Table& table) {
  static const RecordWire plain{[](orm::Session&, orm::Record& r) { return models::to_dict(r); }};
  static const std::map<const orm::Table*, RecordWire> types = {
      // Its bulk prices travel with it; its stock is this till's cache of its ledger, which the cloud
      // never receives and never overwrites.
      {&Product::orm_table(),
       {[](orm::Session& s, orm::Record& r) { return static_cast<Product&>(r).to_dict(s); },
        {"last_synced", "stock"}}},
      // A password reset is the till's own: its token never leaves it.
      {&User::orm_table(), {[](orm::Session&, orm::Record& r) { return static_cast<User&>(r).to_dict(); }}},
  };
  auto it = types.find(&table);
  return it == types.end() ? plain : it->second;
}

bool is_local_only(const orm::Table& table, const std::string& key) {
  for (const std::string& c : record_wire(table).local_only)
    if (c == key) return true;
  return false;
}

// Columns an overwrite never takes from the cloud besides the local-only ones: the key and the
// creation time are the record's own, and `last_updated` is set from the row's stamp by the caller.
constexpr const char* kRecordsOwn[] = {"uuid", "last_updated", "id", "created_at"};

bool kept_on_update(const orm::Table& table, const std::string& key) {
  for (const char* f : kRecordsOwn)
    if (key == f) return true;
  return is_local_only(table, key);
}

// The text without its fractions of a second: every point followed by one or more digits, with them.
std::string without_fractions(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Writes one converted value into its column. Text that a time, date or boolean column cannot read
// is refused here, so the row fails as a whole instead of storing a wrong value.
void assign(orm::Record& record, const orm::Column& column, const Json& value) {
  if (column.name() == "vector_clock") {
    if (auto* sync = dynamic_cast<SyncFields*>(&record)) {
      sync->vector_clock = MutableJSONDict::coerce("vector_clock", value);
      return;
    }
  }
  if (!value.is_null()) {
    switch (column.type()) {
      case orm::SqlType::kDateTime:
        if (!value.is_string() || !orm::parse_timestamp(value.get<std::string>()))
          throw std::invalid_argument(column.name() + ": not a date and time: " + value.dump());
        break;
      case orm::SqlType::kDate:
        if (!value.is_string() || !orm::parse_date(value.get<std::string>()))
          throw std::invalid_argument(column.name() + ": not a date: " + value.dump());
        break;
      case orm::SqlType::kBoolean:
        if (!value.is_boolean() && !value.is_number())
          throw std::invalid_argument(column.name() + ": not a boolean: " + value.dump());
        break;
      default:
        break;
    }
  }
  column.set(record, column.from_json(value));
}

bool is_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// ---- To the wire ----------------------------------------------------------------------------------

const std::vector<std::string>& local_only_columns(const orm::Table& table) {
  return record_wire(table).local_only;
}

std::optional<Json> to_wire(orm::Session& session, orm::Record& record) {
  const RecordWire& type = record_wire(record.table());
  Json row = Json(type.row_form(session, record));
  if (!row.is_object() || row.empty() || !row.contains("uuid")) return std::nullopt;
  for (const std::string& column : type.local_only) row.erase(column);
  auto it = row.find("last_updated");
  if (it == row.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
    return std::nullopt;
  return row;
}

// ---- From the wire --------------------------------------------------------------------------------

orm::Timestamp wire_timestamp(const std::optional<std::string>& stamp) {
  if (!stamp || stamp->empty()) return utcnow();
  std::string s;
  for (char c : *stamp) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s += c;
    }
  }
  s = std::string(text::trim(s));
  if (auto t = orm::parse_timestamp(s)) return *t;
  if (auto t = orm::parse_timestamp(without_fractions(s))) return *t;
  throw std::invalid_argument("Invalid isoformat string: '" + *stamp + "'");
}

orm::Timestamp wire_timestamp(const Json& value) {
  if (value.is_null()) return utcnow();
  if (!value.is_string()) throw std::invalid_argument("a time stamp must be text, not " + value.dump());
  return wire_timestamp(std::optional<std::string>(value.get<std::string>()));
}

Json from_wire_value(const orm::Table& model, const std::string& key, const Json& value) {
  if (value.is_null()) return nullptr;
  if (key == "vector_clock") {
    if (value.is_object()) return value;
    if (value.is_string()) {
      // Another till's text: too deep a document would overflow the stack when copied.
      kov::json::input::Parsed decoded = kov::json::input::parse(value.get<std::string>());
      return decoded.ok() ? std::move(decoded.value) : Json::object();
    }
    return Json::object();
  }
  const orm::Column* column = model.find(key);
  if (!column || !value.is_string()) return value;
  const std::string raw = value.get<std::string>();
  switch (column->type()) {
    case orm::SqlType::kDateTime:
      try {
        return orm::format_timestamp(wire_timestamp(std::optional<std::string>(raw)));
      } catch (const std::exception&) {
        return value;
      }
    case orm::SqlType::kDate: {
      const auto date = orm::parse_date(raw.substr(0, raw.find('T')));
      return date ? Json(orm::format_date(*date)) : value;
    }
    case orm::SqlType::kBoolean: {
      const std::string word = text::lower(raw);
      if (word == "true") return true;
      if (word == "false") return false;
      return value;
    }
    default:
      return value;
  }
}

std::shared_ptr<orm::Record> from_wire(const orm::Table& model, const Json& data,
                                       const std::string& store_uuid) {
  if (!data.is_object())
    throw std::invalid_argument("a remote row of " + model.name() + " must be an object");
  auto record = model.create();
  Json clock;  // null: the record gets this till's initial clock
  bool named_store = false;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    const orm::Column* column = model.find(key);
    if (!column || is_local_only(model, key)) continue;
    Json value = from_wire_value(model, key, it.value());
    if (key == "vector_clock") {
      clock = std::move(value);
      continue;
    }
    if (key == "store_uuid") named_store = true;
    // A row the cloud holds with no till named (made on the portal or by the cloud itself) is taken as
    // it is: the till's own device is no default for it.
    if (key == "device_uuid" && value.is_null()) record->keep_null(key);
    assign(*record, *column, value);
  }
  if (!named_store && model.find("store_uuid")) model.set(*record, "store_uuid", orm::Value(store_uuid));
  // A clock the cloud sends is the row's, an empty one included (a row the cloud made itself), as an
  // overwrite takes it: every till then keeps the same one. Only a row that comes with none gets this
  // till's first clock.
  auto* sync = dynamic_cast<SyncFields*>(record.get());
  if (sync && clock.is_object())
    set_vector_clock(*sync, clock);
  else if (model.find("vector_clock"))
    construct_record(*record, Json{{"vector_clock", clock}});
  return record;
}

void update_from_wire(orm::Record& record, const Json& data) {
  if (!data.is_object()) return;
  const orm::Table& model = record.table();
  for (auto it = data.begin(); it != data.end(); ++it) {
    const orm::Column* column = model.find(it.key());
    if (!column || kept_on_update(model, it.key())) continue;
    assign(record, *column, from_wire_value(model, it.key(), it.value()));
  }
}

// ---- Column kinds ---------------------------------------------------------------------------------

Json to_wire_value(const Json& value, WireKind kind, int scale) {
  if (value.is_null()) return value;
  switch (kind) {
    case WireKind::Timestamp:
    case WireKind::Date: {
      if (!value.is_string()) return value;
      std::optional<tz::DateTime> parsed = tz::parse_iso_datetime(value.get<std::string>());
      if (!parsed) return value;
      if (kind == WireKind::Date) return tz::format_iso(parsed->local, std::nullopt).substr(0, 10);
      // A time stored without zone is UTC, never the computer's local time.
      return tz::format_iso(parsed->local, parsed->offset.value_or(std::chrono::seconds(0)));
    }
    case WireKind::Uuid: {
      if (!value.is_string()) return value;
      std::string text = value.get<std::string>();
      std::string digits = text;
      if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
        digits =
            text.substr(0, 8) + text.substr(9, 4) + text.substr(14, 4) + text.substr(19, 4) + text.substr(24);
      }
      if (digits.size() != 32 || !is_hex(digits)) return value;
      digits = text::lower(digits);
      return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
             digits.substr(16, 4) + "-" + digits.substr(20);
    }
    case WireKind::Decimal: {
      if (value.is_number_float() && scale >= 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", scale, value.get<double>());
        return std::string(buf);
      }
      if (value.is_number_integer() && scale > 0) {
        return value.dump() + "." + std::string(static_cast<std::size_t>(scale), '0');
      }
      if (value.is_number()) return value.dump();
      return value;
    }
    case WireKind::Boolean:
      if (value.is_number()) return value.get<double>() != 0.0;
      return value;
    case WireKind::Json:
      if (value.is_string()) {
        kov::json::input::Parsed parsed = kov::json::input::parse(value.get<std::string>());
        if (parsed.ok()) return std::move(parsed.value);
      }
      return value;
    case WireKind::Text:
    case WireKind::Integer:
    case WireKind::Real:
      return value;
  }
  return value;
}

Json with_wire_values(const Json& record, const WireColumns* columns) {
  Json row = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    const WireColumn* column = nullptr;
    if (columns != nullptr) {
      for (const WireColumn& c : *columns) {
        if (c.name == it.key()) column = &c;
      }
    }
    row[it.key()] = column ? to_wire_value(it.value(), column->kind, column->scale) : it.value();
  }
  return row;
}

}  // namespace kov::models::wire
