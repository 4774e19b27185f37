/*
 * Parses URL patterns into parts once, then uses the same parts in both directions: matching a
 * path to typed arguments, and building a path from values. A malformed pattern throws in the Rule
 * constructor, before the rule can enter a UrlMap. The map keeps two orders over the same rules:
 * best-first by weight for matching, and registration order for building. Matching tries the
 * longest piece for each argument and backs off, while conversion decides whether a piece is
 * acceptable.
 */
#include "platform/web/routing.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/text/text.h"
#include "platform/web/url_codec.h"

namespace kov::web {
namespace {

using Kind = Rule::Part::Kind;

// Tells how far an argument may stretch, not whether it is valid: "1.2.3" passes for a float
// character by character, and convert() refuses it. The default case is a plain string, which
// stops at a slash.
bool fits_class(Kind kind, char c) {
  switch (kind) {
    case Kind::kInt:
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    case Kind::kFloat:
      return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
    case Kind::kUuid:
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
    case Kind::kPath:
      return true;
    default:
      return c != '/';
  }
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes stand exactly at these places, giving groups of 8, 4, 4, 4 and 12 hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

using text::lower;

// Converts a matched piece of path; nullopt when the piece does not fit the converter.
std::optional<Json> convert(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::kInt: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole piece must be used up and must fit 64 bits; a number of 20 nines is refused, not
      // cut down.
      if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
      return Json(v);
    }
    case Kind::kFloat: {
      // Needs exactly one dot with something on both sides: "1.5" fits, while "5", ".5", "5." and
      // "1.2.3" do not.
      auto dot = text.find('.');
      if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size() ||
          text.find('.', dot + 1) != std::string_view::npos) {
        return std::nullopt;
      }
      return Json(std::stod(std::string(text)));
    }
    case Kind::kUuid:
      if (!is_uuid(text)) return std::nullopt;
      // Lower-cased so that handlers see one spelling of an id however the URL wrote it.
      return Json(lower(std::string(text)));
    default:
      return Json(std::string(text));
  }
}

// The text a value takes in a URL (Python's str() for the usual JSON scalars).
std::optional<std::string> to_url_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "True" : "False");
  if (v.is_number()) return v.dump();
  // Null, arrays and objects have no URL text: as a path argument they make Rule::build() fail, in
  // a query they are left out.
  return std::nullopt;
}

}  // namespace

Rule::Rule(std::string rule, std::string endpoint, Handler handler, std::vector<std::string> methods,
           std::string blueprint)
    : rule_(std::move(rule)),
      endpoint_(std::move(endpoint)),
      blueprint_(std::move(blueprint)),
      handler_(std::move(handler)) {
  // The messages use the member rule_, since the parameter has already been moved from.
  if (rule_.empty() || rule_[0] != '/') throw RuleError("URL rule must start with '/': " + rule_);
  if (methods.empty()) methods = {"GET"};
  for (auto m : methods) {
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
    methods_.insert(m);
  }
  // Must be read before OPTIONS is inserted below, or every rule would claim to answer OPTIONS
  // itself.
  explicit_options_ = methods_.count("OPTIONS") > 0;
  if (methods_.count("GET")) methods_.insert("HEAD");
  methods_.insert("OPTIONS");

  // Splits the pattern into literals and arguments: "/pos/<int:id>/edit" gives the literal
  // "/pos/", the integer id and the literal "/edit", with weights 0, 1, 0.
  std::size_t i = 0;
  std::string literal;
  while (i < rule_.size()) {
    if (rule_[i] != '<') {
      literal.push_back(rule_[i++]);
      continue;
    }
    auto close = rule_.find('>', i);
    if (close == std::string::npos) throw RuleError("unclosed '<' in URL rule: " + rule_);
    std::string spec = rule_.substr(i + 1, close - i - 1);
    std::string conv = "string";
    std::string name = spec;
    if (auto colon = spec.find(':'); colon != std::string::npos) {
      conv = spec.substr(0, colon);
      name = spec.substr(colon + 1);
    }
    Kind kind;
    if (conv == "string" || conv == "default") {
      kind = Kind::kString;
    } else if (conv == "int") {
      kind = Kind::kInt;
    } else if (conv == "float") {
      kind = Kind::kFloat;
    } else if (conv == "uuid") {
      kind = Kind::kUuid;
    } else if (conv == "path") {
      kind = Kind::kPath;
    } else {
      throw RuleError("unknown converter '" + conv + "' in URL rule: " + rule_);
    }
    // Names must be unique because each becomes a key in view_args, where a second value would
    // overwrite the first.
    if (name.empty() || std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end()) {
      throw RuleError("missing or repeated argument name in URL rule: " + rule_);
    }
    if (!literal.empty()) parts_.push_back({Kind::kLiteral, std::move(literal)});
    // The string was perhaps just moved from; clearing gives it a known empty state before it
    // collects the next literal.
    literal.clear();
    parts_.push_back({kind, name});
    arguments_.push_back(name);
    i = close + 1;
  }
  if (!literal.empty()) parts_.push_back({Kind::kLiteral, std::move(literal)});
  for (const auto& p : parts_) {
    // Lower is more specific: literal, then int, float and uuid, then string, then path, which can
    // swallow slashes.
    weights_.push_back(p.kind == Kind::kLiteral  ? 0
                       : p.kind == Kind::kString ? 2
                       : p.kind == Kind::kPath   ? 3
                                                 : 1);
  }
}

bool Rule::match(std::string_view path, Json& view_args) const {
  // Most rules start with a literal ("/pos/"): reject on it before building anything.
  if (!parts_.empty() && parts_[0].kind == Kind::kLiteral &&
      path.substr(0, parts_[0].text.size()) != parts_[0].text) {
    return false;
  }
  Json args = Json::object();
  if (!match_from(0, path, args)) return false;
  // The caller's view_args is written only on success, so a failed match leaves it untouched.
  view_args = std::move(args);
  return true;
}

bool Rule::match_from(std::size_t index, std::string_view rest, Json& args) const {
  // Leftover path text means no match; a rule has to cover the path to its end.
  if (index == parts_.size()) return rest.empty();
  const Part& part = parts_[index];
  if (part.kind == Kind::kLiteral) {
    if (rest.substr(0, part.text.size()) != part.text) return false;
    return match_from(index + 1, rest.substr(part.text.size()), args);
  }
  // Since the loop below stops at length 1, an argument never matches an empty piece.
  std::size_t longest = 0;
  while (longest < rest.size() && fits_class(part.kind, rest[longest])) ++longest;
  // Longest piece first, giving back characters when what follows does not match.
  for (std::size_t len = longest; len > 0; --len) {
    // For "/<name>.<ext>" and "/a.b.c", name first takes "a.b.c", then "a.b." and then "a.b",
    // where the literal dot fits and ext becomes "c". A piece that does not convert is skipped and
    // a shorter one tried.
    auto value = convert(part.kind, rest.substr(0, len));
    if (!value) continue;
    if (match_from(index + 1, rest.substr(len), args)) {
      // Stored only after the rest has matched, so abandoned attempts leave nothing in args.
      args[part.text] = std::move(*value);
      return true;
    }
  }
  return false;
}

std::optional<std::string> Rule::build(const Json& values) const {
  std::string out;
  for (const auto& part : parts_) {
    if (part.kind == Kind::kLiteral) {
      out += part.text;
      continue;
    }
    if (!values.is_object() || !values.contains(part.text)) return std::nullopt;
    const Json& v = values.at(part.text);
    std::optional<std::string> text;
    if (part.kind == Kind::kInt) {
      // A negative integer is refused because a path piece for this converter is made of digits
      // only.
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0) text = v.dump();
      if (v.is_string() && convert(Kind::kInt, v.get<std::string>())) text = v.get<std::string>();
    } else if (part.kind == Kind::kFloat) {
      if (v.is_number()) text = v.dump();
      // convert() demands a dot, so the integer 3 has to be written "3.0" for the URL to match its
      // own rule.
      if (text && text->find('.') == std::string::npos) *text += ".0";
    } else if (part.kind == Kind::kUuid) {
      if (v.is_string() && is_uuid(v.get<std::string>())) text = v.get<std::string>();
    } else {
      text = to_url_text(v);
    }
    // Empty text is refused as well, since match_from() would not accept an empty piece.
    if (!text || text->empty()) return std::nullopt;
    // A slash stays a separator only in a path argument; elsewhere it is part of the value and is
    // not exempt from quoting.
    out += url_quote(*text, part.kind == Kind::kPath ? "/" : "");
  }
  return out;
}

void UrlMap::add(Rule rule) {
  auto owned = std::make_unique<Rule>(std::move(rule));
  // The raw pointer stays good while rules_ grows and shifts, because the unique_ptr moves and the
  // Rule itself does not.
  by_registration_.push_back(owned.get());
  // Stable: among equal weights the earlier rule stays first.
  auto pos = std::upper_bound(rules_.begin(), rules_.end(), owned,
                              [](const auto& a, const auto& b) { return a->weights() < b->weights(); });
  // Weights compare element by element, so "/a/<int:x>" with {0, 1} goes before "/a/<x>" with {0,
  // 2}.
  rules_.insert(pos, std::move(owned));
}

// A rule that fits the path but not the method does not end the search: with GET and POST
// registered as separate rules on one path, a POST passes over the first and finds the second.
MatchResult UrlMap::match(std::string_view path, std::string_view method) const {
  MatchResult result;
  const Rule* first_path_match = nullptr;
  Json first_args;
  for (const auto& rule : rules_) {
    Json args;
    if (!rule->match(path, args)) continue;
    // Gathers methods over all rules that fit the path, so a 405 can list them together. On an
    // early return the set covers only the rules seen so far.
    result.allowed.insert(rule->methods().begin(), rule->methods().end());
    if (!first_path_match) {
      first_path_match = rule.get();
      // Copied, not moved, because this same rule may still be the wanted one and hand over args
      // below.
      first_args = args;
    }
    bool wanted =
        method == "OPTIONS" ? rule->explicit_options() : rule->methods().count(std::string(method)) > 0;
    if (wanted) {
      result.kind = MatchResult::Kind::kMatched;
      result.rule = rule.get();
      result.view_args = std::move(args);
      return result;
    }
  }
  if (first_path_match) {
    // OPTIONS is answered for the first rule of the path, with every method the path allows.
    result.kind = method == "OPTIONS" ? MatchResult::Kind::kMatched : MatchResult::Kind::kMethodNotAllowed;
    if (method == "OPTIONS") {
      result.rule = first_path_match;
      result.view_args = std::move(first_args);
    }
    return result;
  }
  // Reached only when no rule fits the path under any method. The retry with a slash ignores the
  // method too, so "/pos" redirects to "/pos/" if that rule exists at all.
  if (!path.empty() && path.back() != '/') {
    std::string slashed = std::string(path) + "/";
    for (const auto& rule : rules_) {
      Json args;
      if (rule->match(slashed, args)) {
        result.kind = MatchResult::Kind::kRedirect;
        result.redirect_path = slashed;
        return result;
      }
    }
  }
  return result;
}

bool UrlMap::has_endpoint(const std::string& endpoint) const {
  return std::any_of(by_registration_.begin(), by_registration_.end(),
                     [&](const Rule* r) { return r->endpoint() == endpoint; });
}

// The first registered rule of the endpoint that can be built wins, even if a later one uses more
// of the values. With "/list" registered before "/list/<int:page>", a page of 2 gives
// "/list?page=2"; in the reverse order it gives "/list/2".
std::string UrlMap::build(const std::string& endpoint, const Json& values) const {
  // The conditional yields a temporary, which this reference keeps alive to the end of the
  // function. Anything but an object counts as no values.
  const Json& vals = values.is_object() ? values : Json::object();
  std::vector<std::string> missing;
  bool known = false;
  for (const Rule* rule : by_registration_) {
    if (rule->endpoint() != endpoint) continue;
    known = true;
    auto path = rule->build(vals);
    if (!path) {
      for (const auto& a : rule->arguments()) {
        // Only absent names are noted; a value that is present but unfit leaves the list empty,
        // which the last message uses to tell the two cases apart.
        if (!vals.contains(a)) missing.push_back(a);
      }
      continue;
    }
    MultiDict query;
    for (const auto& [k, v] : vals.items()) {
      const auto& args = rule->arguments();
      if (std::find(args.begin(), args.end(), k) != args.end()) continue;
      if (v.is_array()) {
        // A list repeats its key: a tag of ["a", "b"] adds two query entries named tag.
        for (const auto& item : v) {
          if (auto t = to_url_text(item)) query.add(k, *t);
        }
      } else if (auto t = to_url_text(v)) {
        query.add(k, *t);
      }
    }
    return query.empty() ? *path : *path + "?" + encode_query(query);
  }
  if (!known) throw BuildError("Could not build url for endpoint '" + endpoint + "': no such endpoint.");
  std::string names;
  // Names gather over every rule tried, so one that two rules lack appears twice.
  for (const auto& m : missing) names += (names.empty() ? "'" : ", '") + m + "'";
  throw BuildError("Could not build url for endpoint '" + endpoint + "'. Did you forget to specify values [" +
                   names + "]?" + (names.empty() ? " (a value does not fit its converter)" : ""));
}

}  // namespace kov::web
