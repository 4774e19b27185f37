// Typed SQL values (null, integer, real, text, blob), the named parameters of a statement, result rows,
// and the one stored text form of timestamps and dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kov::orm {

using Blob = std::vector<std::uint8_t>;

// One SQLite value. Booleans are stored as the integers 0 and 1.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}

  bool is_null() const { return v_.index() == 0; }
  bool is_integer() const { return v_.index() == 1; }
  bool is_real() const { return v_.index() == 2; }
  bool is_text() const { return v_.index() == 3; }
  bool is_blob() const { return v_.index() == 4; }

  // Conversions between the storage classes follow SQLite's own (text to number parses a prefix-free
  // number or fails); asking a null for a value is an error.
  std::int64_t as_integer() const;
  double as_real() const;
  std::string as_text() const;
  const Blob& as_blob() const;
  const std::string& as_text_ref() const;  // text values only
  std::string take_text() &&;              // moves a text value out; converts others
  bool as_bool() const { return as_integer() != 0; }

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const = default;

  // For messages and identity keys; never used to build SQL.
  std::string debug_string() const;

 private:
  Storage v_;
};

// Named parameters of one statement, written `:name` in the SQL text and given here without the colon.
using Params = std::vector<std::pair<std::string, Value>>;

// One result row; column names are shared by all rows of a result.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  const Value& operator[](std::string_view column) const;  // throws ProgrammingError for an unknown name
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const Value& operator[](int i) const { return values_.at(static_cast<std::size_t>(i)); }
  const Value& at(std::size_t i) const { return values_.at(i); }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};
using Rows = std::vector<Row>;

// Timestamps are UTC instants with microsecond precision. They are stored as fixed-width text
// "YYYY-MM-DD HH:MM:SS.ffffff+00:00", so text order is time order and the zone is explicit. Reading
// also accepts a 'T' separator, fewer fraction digits, 'Z' or another offset (converted to UTC) and no
// zone at all (read as UTC).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Date = std::chrono::year_month_day;  // stored as "YYYY-MM-DD"

Timestamp utc_now();
std::string format_timestamp(Timestamp t);
constexpr std::size_t kTimestampTextSize = 32;
void format_timestamp_to(Timestamp t, char (&out)[kTimestampTextSize]);  // no terminating NUL
std::optional<Timestamp> parse_timestamp(std::string_view text);
std::string format_date(Date d);
// The same text without a string, for a year of four digits; false (nothing written) for any other.
constexpr std::size_t kDateTextSize = 10;
bool format_date_to(Date d, char (&out)[kDateTextSize]);
std::optional<Date> parse_date(std::string_view text);  // also takes the date part of a timestamp text

}  // namespace kov::orm
