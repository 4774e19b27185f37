// Translation of REST requests, in the query syntax the cloud client speaks, into parameterised SQL.
// Names are checked against the catalogue and quoted; every value travels as a bound parameter.
#pragma once

#include <nlohmann/json.hpp>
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

// One statement whose single row and column is the answer's JSON text.
struct Statement {
  std::string sql;
  std::vector<PgParam> params;
  std::vector<Oid> types;
  bool void_result = false;  // the answer is JSON null
};

enum class Resolution { none, merge_duplicates, ignore_duplicates };

struct Prefer {
  Resolution resolution = Resolution::none;
  bool representation = false;  // return=representation
};

Prefer parse_prefer(std::string_view header);

// Splits and percent-decodes a URL query ("a=1&b=x%2By"); '+' stays a plus sign, as the clients
// percent-encode blanks.
QueryParams parse_query(std::string_view query);

std::string quote_ident(std::string_view name);

Statement build_select(const TableInfo& table, const QueryParams& query);
Statement build_insert(const TableInfo& table, const QueryParams& query, const nlohmann::json& body,
                       const Prefer& prefer);
Statement build_update(const TableInfo& table, const QueryParams& query, const nlohmann::json& body);

// Picks the overload whose argument names fit the body's keys; 404 when none does.
const FunctionInfo& match_function(std::string_view name, const std::vector<const FunctionInfo*>& candidates,
                                   const nlohmann::json& args);
Statement build_call(const FunctionInfo& function, const nlohmann::json& args);

// The HTTP status of a PostgreSQL error, by its SQL state.
int status_for_sqlstate(std::string_view sqlstate);

// The error the client learns unknown columns from: "Could not find the 'x' column of 't' ...".
ApiError unknown_column(std::string_view table, std::string_view column);

}  // namespace kov::cloud
