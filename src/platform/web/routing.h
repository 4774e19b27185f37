// URL rules with converters (<int:id>, <uuid:x>, <path:p>, <float:x>, <name>), the table that
// matches a path and method to an endpoint, and URL building from an endpoint and values.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/web/datastructures.h"

namespace kov::web {

class Request;
class Response;
using Handler = std::function<Response(Request&)>;

// url_for could not build a URL: unknown endpoint, or a rule parameter without a value.
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown at registration for a rule that cannot be parsed.
class RuleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Rule {
 public:
  Rule(std::string rule, std::string endpoint, Handler handler, std::vector<std::string> methods,
       std::string blueprint = "");

  const std::string& rule() const { return rule_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& blueprint() const { return blueprint_; }
  const Handler& handler() const { return handler_; }
  const std::set<std::string>& methods() const { return methods_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // The handler answers OPTIONS itself (otherwise the framework does).
  bool explicit_options() const { return explicit_options_; }

  // Matches a decoded path; on success fills view_args with the converted values.
  bool match(std::string_view path, Json& view_args) const;
  // Builds the path from values holding every argument; nullopt when one is missing or unfit.
  std::optional<std::string> build(const Json& values) const;

  struct Part {
    enum class Kind { kLiteral, kString, kInt, kFloat, kUuid, kPath } kind;
    std::string text;  // literal text, or the argument name
  };
  // Static rules sort before dynamic ones: lower weights win.
  const std::vector<int>& weights() const { return weights_; }

 private:
  bool match_from(std::size_t part, std::string_view rest, Json& args) const;

  std::string rule_;
  std::string endpoint_;
  std::string blueprint_;
  Handler handler_;
  std::set<std::string> methods_;
  std::vector<Part> parts_;
  std::vector<std::string> arguments_;
  std::vector<int> weights_;
  bool explicit_options_ = false;
};

struct MatchResult {
  enum class Kind { kMatched, kNotFound, kMethodNotAllowed, kRedirect } kind = Kind::kNotFound;
  const Rule* rule = nullptr;
  Json view_args = Json::object();
  std::set<std::string> allowed;  // for 405 and automatic OPTIONS
  std::string redirect_path;      // /pos -> /pos/ when only the slashed rule exists
};

class UrlMap {
 public:
  void add(Rule rule);
  MatchResult match(std::string_view path, std::string_view method) const;
  // values: {name: value}; names that are not rule arguments become the query string.
  // Throws BuildError.
  std::string build(const std::string& endpoint, const Json& values) const;
  bool has_endpoint(const std::string& endpoint) const;
  const std::vector<std::unique_ptr<Rule>>& rules() const { return rules_; }

 private:
  std::vector<std::unique_ptr<Rule>> rules_;  // best-first (see Rule::weights)
  std::vector<const Rule*> by_registration_;
};

}  // namespace kov::web
