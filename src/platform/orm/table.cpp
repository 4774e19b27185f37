/*
 * Moves values between record members, stored column values and JSON, and assembles the table
 * descriptors that drive those moves. A builder gathers mixin and own columns and finish() merges
 * them into one ordered, checked Table. Column then wraps a member accessor: normalize() gives a
 * value the form its declared type wants, and the JSON conversions sit on top of that. Table's row
 * functions walk the columns in order and delegate to them. Bad declarations, unknown names and
 * unusable timestamps raise ProgrammingError, while null passes through the conversions as null or
 * as the member's empty value.
 */
#include "platform/orm/table.h"

#include <algorithm>
#include <cmath>

namespace kov::orm {

namespace {

// The text of `v`, read in place when it is text: members parse it on every loaded row.
std::string_view text_of(const Value& v, std::string& buf) {
  if (v.is_text()) return v.as_text_ref();
  // A value that is not text is rendered into the caller's buffer. The returned view points into
  // either v or buf, so both must outlive it.
  buf = v.as_text();
  return buf;
}

}  // namespace

// Null gives the default Timestamp, so a member that isn't optional can't tell null from that
// default. Text that won't parse throws instead of quietly becoming the default.
Timestamp ColumnTraits<Timestamp>::from_value(const Value& v) {
  if (v.is_null()) return Timestamp{};
  std::string buf;
  if (auto t = parse_timestamp(text_of(v, buf))) return *t;
  throw ProgrammingError("not a timestamp: " + v.debug_string());
}

Date ColumnTraits<Date>::from_value(const Value& v) {
  if (v.is_null()) return Date{};
  std::string buf;
  if (auto d = parse_date(text_of(v, buf))) return *d;
  throw ProgrammingError("not a date: " + v.debug_string());
}

nlohmann::json ColumnTraits<nlohmann::json>::from_value(const Value& v) {
  if (v.is_null()) return nullptr;
  std::string buf;
  const std::string_view text = text_of(v, buf);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr,
                               /*allow_exceptions=*/false);  // bad text: discarded value
}

Column::Column(std::string name, SqlType member_type, ColumnSpec spec,
               std::shared_ptr<const Accessor> accessor)
    : name_(std::move(name)),
      type_(spec.type.value_or(member_type)),
      opt_(std::move(spec)),
      acc_(std::move(accessor)) {
  // The spec's scale starts at -1, meaning unset. A numeric column needs a real count of decimals
  // both for rounding and for its SQL type, so unset becomes 0. Other types may keep -1, because
  // normalize() uses the factor for numeric columns alone.
  if (type_ == SqlType::kNumeric && opt_.scale < 0) opt_.scale = 0;
  // The member type decides the storage class; a declared type that differs (numeric over a double,
  // JSON over a string) goes through get() to compare.
  plain_ = type_ == member_type && !opt_.empty_is_null;
  empty_null_text_ = type_ == member_type && type_ == SqlType::kText && opt_.empty_is_null;
  scale_factor_ = std::pow(10.0, opt_.scale);
}

bool Column::same(const Record& r, const Value& v) const {
  if (plain_) return acc_->same(r, v);
  // Text whose empty form is null: the member's own comparison, with the empty text standing for null.
  if (empty_null_text_) {
    // A null stored value matches a member that is itself null (an empty optional) or one holding
    // the empty string, since get() turns both into null.
    if (v.is_null()) return acc_->same(r, v) || acc_->same(r, Value(std::string()));
    // Stored empty text never matches here: get() can't return it for such a column, so answering
    // true would disagree with the slow comparison.
    return !(v.is_text() && v.as_text_ref().empty()) && acc_->same(r, v);
  }
  // The member is normalized before comparing. With scale 2, a member of 0.125 is compared as
  // 0.13, the value that would be written.
  return get(r) == v;
}

// Must stay idempotent, because set_normalized() skips it for values that have already been
// through it. Null returns first, so the conversions below never turn a missing value into 0.
Value Column::normalize(Value v) const {
  if (v.is_null()) return v;
  switch (type_) {
    case SqlType::kNumeric:
      // Rounds halves away from zero at the declared scale. With scale 2 the factor is 100, so
      // 0.125 becomes 12.5, then 13, then 0.13.
      return Value(std::round(v.as_real() * scale_factor_) / scale_factor_);
    case SqlType::kReal:
      return v.is_real() ? v : Value(v.as_real());
    case SqlType::kInteger:
    case SqlType::kBoolean:
      return v.is_integer() ? v : Value(static_cast<long long>(v.as_integer()));
    case SqlType::kText:
      if (opt_.empty_is_null && v.is_text() && v.as_text_ref().empty()) return Value();
      return v;
    default:
      return v;
  }
}

std::string Column::sql_type() const {
  switch (type_) {
    case SqlType::kInteger:
      return "INTEGER";
    case SqlType::kReal:
      return "FLOAT";
    case SqlType::kNumeric:
      return "NUMERIC(" + std::to_string(opt_.precision) + ", " + std::to_string(opt_.scale) + ")";
    case SqlType::kText:
      return opt_.length > 0 ? "VARCHAR(" + std::to_string(opt_.length) + ")" : "TEXT";
    case SqlType::kBoolean:
      return "BOOLEAN";
    case SqlType::kDateTime:
      return "DATETIME";
    case SqlType::kDate:
      return "DATE";
    case SqlType::kJson:
      return "JSON";
    case SqlType::kBlob:
      return "BLOB";
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum.
  return "TEXT";
}

namespace {

const char* kHex = "0123456789abcdef";

}  // namespace

nlohmann::json Column::to_json(const Value& v) const {
  if (v.is_null()) return nullptr;
  switch (type_) {
    case SqlType::kInteger:
      return v.as_integer();
    case SqlType::kReal:
    case SqlType::kNumeric:
      return v.as_real();
    case SqlType::kBoolean:
      return v.as_bool();
    case SqlType::kJson:
      // The stored text is parsed so that the document nests in the output instead of appearing as
      // a quoted string.
      return ColumnTraits<nlohmann::json>::from_value(v);
    case SqlType::kBlob: {
      std::string hex;
      // Two lowercase digits per byte, high half first: 0x4f gives "4f". from_json() reads the
      // same order back.
      for (auto b : v.is_blob() ? v.as_blob() : Blob()) hex += kHex[b >> 4], hex += kHex[b & 15];
      return hex;
    }
    default:
      return v.as_text();
  }
}

Value Column::from_json(const nlohmann::json& j) const {
  if (j.is_null()) return Value();
  switch (type_) {
    case SqlType::kJson:
      // A JSON null has already returned as a null value, so the text "null" is not stored for it.
      return Value(j.dump());
    case SqlType::kBoolean:
      if (j.is_boolean()) return Value(j.get<bool>());
      if (j.is_number()) return Value(j.get<double>() != 0);
      if (j.is_string()) return Value(j.get<std::string>() == "true" || j.get<std::string>() == "1");
      break;
    case SqlType::kInteger:
      if (j.is_number_integer()) return Value(j.get<long long>());
      // A fractional number loses its fraction toward zero, so 2.9 is stored as 2.
      if (j.is_number()) return Value(static_cast<long long>(j.get<double>()));
      if (j.is_boolean()) return Value(j.get<bool>());
      if (j.is_string()) return normalize(Value(j.get<std::string>()));
      break;
    case SqlType::kReal:
    case SqlType::kNumeric:
      if (j.is_number()) return normalize(Value(j.get<double>()));
      if (j.is_string()) return normalize(Value(j.get<std::string>()));
      break;
    case SqlType::kBlob:
      if (j.is_string()) {
        auto s = j.get<std::string>();
        Blob b;
        // OR with 0x20 folds upper-case letters to lower case, so "4F" and "4f" both give 4 * 16 +
        // 15 = 79.
        auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        for (std::size_t i = 0; i + 1 < s.size(); i += 2)
          b.push_back(static_cast<std::uint8_t>(nib(s[i]) * 16 + nib(s[i + 1])));
        return Value(std::move(b));
      }
      break;
    case SqlType::kDateTime:
      if (j.is_string()) {
        // Keep the one stored form: normalise any accepted timestamp text to it.
        if (auto t = parse_timestamp(j.get<std::string>())) return Value(format_timestamp(*t));
        throw ProgrammingError("column " + name_ + ": not a timestamp");
      }
      break;
    default:
      if (j.is_string()) return normalize(Value(j.get<std::string>()));
      // Numbers, booleans, arrays and objects are kept as their JSON text, so 12 becomes "12".
      return Value(j.dump());
  }
  throw ProgrammingError("column " + name_ + ": JSON value of the wrong kind");
}

void CollectionBase::add_record(std::shared_ptr<Record> r) {
  // Has to run before items_ changes, because the first touch copies the current members as the
  // snapshot that changed() compares against. Adding a record already present, by pointer, leaves
  // the two lists equal and so counts as no change.
  touch();
  loaded_ = true;
  for (const auto& i : items_)
    if (i == r) return;
  items_.push_back(std::move(r));
}

void CollectionBase::remove_record(const Record& r) {
  touch();
  // Matches by address, not by key or member values, so a copy of a record removes nothing.
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& i) { return i.get() == &r; }),
               items_.end());
}

const Column* Table::find(std::string_view column) const {
  int i = index_of(column);
  return i < 0 ? nullptr : &columns_[static_cast<std::size_t>(i)];
}

const Column& Table::column(std::string_view column) const {
  if (auto c = find(column)) return *c;
  throw ProgrammingError("table " + name_ + " has no column '" + std::string(column) + "'");
}

int Table::index_of(std::string_view column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].name() == column) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> Table::column_names() const {
  std::vector<std::string> out;
  for (const auto& c : columns_) out.push_back(c.name());
  return out;
}

const Relationship& Table::relationship(std::string_view name) const {
  for (const auto& r : relationships_)
    if (r.name == name) return r;
  throw ProgrammingError("table " + name_ + " has no relationship '" + std::string(name) + "'");
}

bool Table::has_tag(std::string_view tag) const {
  return std::find(lineage_.begin(), lineage_.end(), tag) != lineage_.end();
}

nlohmann::json Table::to_json(const Record& r, const std::vector<std::string>& exclude) const {
  // Starts as an object so that excluding every column yields {} and not null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& c : columns_) {
    if (std::find(exclude.begin(), exclude.end(), c.name()) != exclude.end()) continue;
    j[c.name()] = c.to_json(c.get(r));
  }
  return j;
}

std::vector<std::string> Table::from_json(Record& r, const nlohmann::json& j) const {
  std::vector<std::string> set;
  if (!j.is_object()) throw ProgrammingError("table " + name_ + ": row JSON must be an object");
  for (const auto& c : columns_) {
    // Looking up by column leaves unknown keys ignored and returns names in table order. An absent
    // key leaves the member alone, while a key present with null is applied and reported as set.
    // If a conversion throws, columns earlier in the order have already been changed.
    auto it = j.find(c.name());
    if (it == j.end()) continue;
    c.set(r, c.from_json(*it));
    set.push_back(c.name());
  }
  return set;
}

void TableBuilderBase::add_mixin(const Mixin& m) {
  // When mixins share a tag or a column name, the first one added wins, so the order of mixin()
  // calls matters.
  for (const auto& t : m.lineage_)
    if (std::find(lineage_.begin(), lineage_.end(), t) == lineage_.end()) lineage_.push_back(t);
  for (const auto& c : m.columns_) {
    bool seen = std::any_of(mixin_columns_.begin(), mixin_columns_.end(),
                            [&](const Column& x) { return x.name() == c.name(); });
    if (!seen) mixin_columns_.push_back(c);
  }
  for (const auto& a : m.table_args_) mixin_args_.push_back(a);
}

void TableBuilderBase::add_column(Column c) {
  for (const auto& x : own_columns_)
    if (x.name() == c.name()) throw ProgrammingError("column " + c.name() + " declared twice");
  own_columns_.push_back(std::move(c));
}

// Copies the builder's lists instead of moving them out, so the builder keeps its declarations.
// Mixin columns come first, with an own column taking the place of its namesake: mixin columns id,
// created and own columns name, created give id, created (own), name.
Table TableBuilderBase::finish(std::string name, std::function<std::shared_ptr<Record>()> factory) {
  Table t;
  t.name_ = std::move(name);
  t.factory_ = std::move(factory);
  t.lineage_ = lineage_;
  std::vector<bool> used(own_columns_.size(), false);
  for (const auto& mc : mixin_columns_) {
    bool replaced = false;
    for (std::size_t i = 0; i < own_columns_.size(); ++i) {
      if (own_columns_[i].name() == mc.name()) {
        t.columns_.push_back(own_columns_[i]);
        used[i] = replaced = true;
      }
    }
    if (!replaced) t.columns_.push_back(mc);
  }
  for (std::size_t i = 0; i < own_columns_.size(); ++i)
    if (!used[i]) t.columns_.push_back(own_columns_[i]);

  int pks = 0;
  for (std::size_t i = 0; i < t.columns_.size(); ++i) {
    // The comma keeps both the position and the count under the condition. pk_ is an index into
    // the merged list, so it can be found only after merging.
    if (t.columns_[i].primary_key()) t.pk_ = i, ++pks;
  }
  if (pks != 1) throw ProgrammingError("table " + t.name_ + " needs exactly one primary-key column");

  // Mixin indexes are built here because their names depend on the table's name.
  if (own_indexes_.empty()) {
    for (const auto& a : mixin_args_) t.indexes_.push_back(a(t.name_));
  } else {
    t.indexes_ = own_indexes_;
  }
  // Checked against the merged columns, so an index may name a column that came from a mixin.
  for (const auto& i : t.indexes_)
    for (const auto& c : i.columns)
      if (t.index_of(c) < 0) throw ProgrammingError("index " + i.name + " names unknown column " + c);
  t.relationships_ = relationships_;
  return t;
}

}  // namespace kov::orm
