// Translation of REST requests, in the query syntax the cloud client speaks, into parameterised SQL.
// Names are checked against the catalogue and quoted; every value travels as a bound parameter.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/catalogue.h"
#include "gateway/pg.h"

namespace kov::cloud {

// A refusal with its HTTP status and the JSON error body fields the client reads.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, const std::string& message, std::string details = {},
           std::string hint = {})
      : std::runtime_error(message),
        status_(status),
        code_(std::move(code)),
        details_(std::move(details)),
        hint_(std::move(hint)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  nlohmann::json body() const;

 private:
  int status_;
  std::string code_;
  std::string details_;
  std::string hint_;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// One statement whose single row is the answer: the JSON text, then (for table requests) the number of
// rows in it, then (for a counted read) the number of rows the filters match without the range.
struct Statement {
  std::string sql;
  std::vector<PgParam> params;
  std::vector<Oid> types;
  bool void_result = false;  // the answer is JSON null
  bool counted = false;      // a third column holds the total
};

enum class Resolution { none, merge_duplicates, ignore_duplicates };

struct Prefer {
  Resolution resolution = Resolution::none;
  bool representation = false;   // return=representation
  bool count = false;            // count=exact (planned and estimated are answered exactly too)
  bool missing_default = false;  // missing=default: a key a row lacks takes its column default
};

Prefer parse_prefer(std::string_view header);

// The rows a read asks for: the query's limit and offset within the Range header's items, if any.
struct Window {
  long long offset = 0;
  std::optional<long long> limit;
};

// From the query's limit/offset and a "Range: first-[last]" header (Range-Unit absent or "items");
// 416 (PGRST103) for a range whose last item comes before its first.
Window window_of(const QueryParams& query, std::string_view range, std::string_view range_unit);

// Splits and percent-decodes a URL query ("a=1&b=x%2By"); '+' is a blank, as in any form-encoded query
// (the clients that mean a plus sign send %2B). A name or value that does not decode to UTF-8 is
// refused (400, PGRST100): no column, function argument or text value can hold it, and the refusal
// must not echo it.
QueryParams parse_query(std::string_view query);

// The catalogue serves embedded resources ("select=name,category(name)"); without one they are refused.
// A window replaces the query's own limit and offset.
Statement build_select(const TableInfo& table, const QueryParams& query, const Catalogue* catalogue = nullptr,
                       const std::optional<Window>& window = std::nullopt, bool count = false);
Statement build_insert(const TableInfo& table, const QueryParams& query, const nlohmann::json& body,
                       const Prefer& prefer, const Catalogue* catalogue = nullptr);
Statement build_update(const TableInfo& table, const QueryParams& query, const nlohmann::json& body,
                       const Catalogue* catalogue = nullptr);
Statement build_delete(const TableInfo& table, const QueryParams& query,
                       const Catalogue* catalogue = nullptr);

// Picks the overload whose argument names fit the body's keys; 404 when none does.
const FunctionInfo& match_function(std::string_view name, const std::vector<const FunctionInfo*>& candidates,
                                   const nlohmann::json& args);
// `as_text`: the arguments are the query's text values (rpc by GET), each read as its argument's type.
Statement build_call(const FunctionInfo& function, const nlohmann::json& args, bool as_text = false);

// The HTTP status of a PostgreSQL error, by its SQL state.
int status_for_sqlstate(std::string_view sqlstate);

// The error the client learns unknown columns from: "Could not find the 'x' column of 't' ...".
ApiError unknown_column(std::string_view table, std::string_view column);

}  // namespace kov::cloud
