// The built-in filters and tests, with Jinja's names, arguments and results.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/template/detail.h"

namespace kov::tmpl::detail {
namespace {

// Widths beyond this are mistakes: refused rather than filling memory.
constexpr std::size_t kMaxWidth = 100000;

// A null result means the argument was not given, so each caller has to test for it and supply its
// own default.
const Value* arg(const CallArgs& a, std::size_t i, std::string_view name) { return a.get(i, name); }

// Undefined and none both count as not given and yield def. Anything else must already be a
// number: a string such as "5" throws instead of being parsed.
std::int64_t int_arg(const CallArgs& a, std::size_t i, std::string_view name, std::int64_t def) {
  const Value* v = arg(a, i, name);
  if (!v || v->is_undefined() || v->json().is_null()) return def;
  if (!is_num(v->json())) throw EvalError("argument '" + std::string(name) + "' must be a number");
  return as_int(v->json());
}

// An explicit none does not select def here, unlike in int_arg. It goes through truthy like any
// other given value.
bool bool_arg(const CallArgs& a, std::size_t i, std::string_view name, bool def) {
  const Value* v = arg(a, i, name);
  return v ? truthy(*v) : def;
}

// Only a missing or undefined argument gives def. A none is turned into text by to_text, so it
// does not select the default.
std::string str_arg(const CallArgs& a, std::size_t i, std::string_view name, std::string def) {
  const Value* v = arg(a, i, name);
  return v && !v->is_undefined() ? to_text(*v) : def;
}

Value text(std::string s) { return Value(Json(std::move(s))); }
// Carries the input's safe mark over to the result, where text() drops it. A filter chooses
// between the two by whether its result may still count as already escaped.
Value text_like(const Value& in, std::string s) { return Value(Json(std::move(s))).with_safe(in.is_safe()); }

// A fixed ASCII set. Unlike std::isspace it does not depend on the locale, and the negative char
// values of UTF-8 bytes need no cast.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty chars stands for whitespace, so passing "" is the same as passing nothing. Otherwise
// chars is a set of bytes, not a prefix or suffix: trim("xyxa", "xy") gives "a".
std::string trim(std::string_view s, std::string_view chars = {}) {
  auto in = [&](char c) { return chars.empty() ? is_ws(c) : chars.find(c) != std::string_view::npos; };
  // The second loop stops at b, so a string made up entirely of strippable characters ends with b
  // == e and yields an empty result instead of a negative length.
  std::size_t b = 0, e = s.size();
  while (b < e && in(s[b])) ++b;
  while (e > b && in(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The items of a sequence as values that share the input's ownership.
std::vector<Value> items_of(const Value& v, const char* filter) {
  std::vector<Value> out;
  // Undefined input and objects give no items rather than an error, so a filter over a missing
  // variable produces an empty result. Null does the same: it matches none of the type branches
  // and is let through by the last test.
  if (v.is_undefined() || v.object()) return out;
  const Json& j = v.json();
  if (j.is_array()) {
    out.reserve(j.size());
    for (const auto& e : j) out.push_back(v.child(e));
  } else if (j.is_object()) {
    // As in Python, iterating a mapping yields its keys; the values are not visited.
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(Json(it.key()));
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // The offsets mark where each character starts, plus the end of the string, so item k is the
    // bytes between two neighbours. For "aé" they are 0, 1 and 3, which gives items of one and two
    // bytes. Cutting by bytes instead would split the é.
    auto offs = utf8_offsets(s);
    for (std::size_t k = 0; k + 1 < offs.size(); ++k)
      out.emplace_back(Json(s.substr(offs[k], offs[k + 1] - offs[k])));
  } else if (!j.is_null()) {
    throw EvalError(std::string(filter) + ": '" + type_name(j) + "' object is not iterable");
  }
  return out;
}

// Copies each item into a fresh array, so the result no longer refers to the input. Safe marks of
// single items are lost here, because a Json element has no place to hold one.
Value list_of(const std::vector<Value>& items) {
  Json out = Json::array();
  for (const auto& v : items) out.push_back(v.json());
  return Value(std::move(out));
}

// Sort key: an attribute path (or several, comma-separated), lower-cased unless case_sensitive.
Json sort_key(const Value& item, const std::string& attribute, bool case_sensitive) {
  // Resolves one path. An empty path means the item itself, which is how callers without an
  // attribute argument end up comparing whole items.
  auto one = [&](std::string_view path) {
    Json k = path.empty() ? item.json() : get_path(item, path).json();
    // Only the key is lower-cased. The callers output the item, so its spelling is unchanged.
    if (!case_sensitive && k.is_string()) k = utf8_lower(k.get_ref<const std::string&>());
    return k;
  };
  // One path gives a bare key. Several give an array holding one key per path, in the order
  // written, and that array is compared as one value: "last, first" yields [last, first], with the
  // space after the comma trimmed off.
  if (attribute.find(',') == std::string::npos) return one(attribute);
  Json keys = Json::array();
  std::size_t pos = 0;
  // The test is <= so that an empty part after a trailing comma still counts: "a," has size 2, pos
  // becomes 2, and the last part is "", which stands for the whole item. The loop ends through the
  // break once no comma is left.
  while (pos <= attribute.size()) {
    std::size_t c = attribute.find(',', pos);
    std::string part = trim(attribute.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    keys.push_back(one(part));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return keys;
}

// json.dumps with Python's separators (", " and ": ").
void python_json(std::string& out, const Json& j) {
  // Only arrays, objects and floats differ from what Json's own dump writes, so just these are
  // handled here. Containers recurse, and the depth of the recursion is the nesting depth of the
  // value.
  switch (j.type()) {
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        python_json(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key is wrapped in a Json string so that dump adds the quotes and escapes. The
        // replace handler substitutes bytes that are not valid UTF-8; the default handler would
        // throw on them.
        out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        python_json(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::number_float: {
      // dump would write null for a NaN or an infinity. Python writes the bare words NaN, Infinity
      // and -Infinity, so non-finite numbers are caught before formatting.
      double d = j.get<double>();
      out +=
          std::isfinite(d) ? format_float(d) : (std::isnan(d) ? "NaN" : (d < 0 ? "-Infinity" : "Infinity"));
      break;
    }
    default:
      out += j.dump(-1, ' ', true, Json::error_handler_t::replace);  // ASCII only, as json.dumps
  }
}

// JSON text made safe inside a <script> element: no character of it can close the element or start
// markup or an entity, and the text still reads back as the same JSON.
std::string escape_for_script(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Encodes byte by byte, so a multi-byte character turns into several escapes: "é" gives %C3%A9.
// for_qs selects the query-string form, where "a b/c" becomes "a+b%2Fc"; without it the result is
// "a%20b/c".
std::string url_quote(std::string_view s, bool for_qs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned copy is needed twice: std::isalnum is undefined for negative values other than
    // EOF, and the shift below must give an index from 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
      out.push_back(ch);
    } else if (for_qs && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Used by the round filter's "common" method: for floats, and for integers when the precision is
// negative. NaN and infinities come back unchanged.
double round_common(double x, std::int64_t precision) {
  if (!std::isfinite(x)) return x;
  if (precision >= 0 && precision < 300) {
    // Fixed notation rounds the exact binary value half-to-even, as Python's round() does.
    char buf[700];
    // The longest finite double has 309 digits before the point. With a sign, the point and at
    // most 299 decimals that makes 610 characters, so buf is large enough and the result code
    // needs no test. Printing and reading back gives the double nearest to the rounded decimal:
    // 2.675 with precision 2 gives 2.67, because the stored value lies just below 2.675.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(precision));
    double out = x;
    std::from_chars(buf, r.ptr, out);
    return out;
  }
  // A negative precision rounds to a multiple of a power of ten. For 1250 and -2, m is 100, 12.5
  // goes to the even neighbour 12 under the default rounding mode, and the result is 1200.
  double m = std::pow(10.0, static_cast<double>(-precision));
  return std::nearbyint(x / m) * m;
}

// The name is looked up for each item, so an unknown test raises its error only once there is an
// item to run it on.
bool run_test(const std::string& name, const Value& v, const CallArgs& args) {
  const TestFn* t = find_test(name);
  if (!t) throw EvalError("no test named '" + name + "'");
  return (*t)(v, args);
}

// select/reject/selectattr/rejectattr: args are [attr,] test, test args...
Value select_impl(const Value& in, const CallArgs& args, bool by_attr, bool keep) {
  // i walks through the positional arguments. For selectattr("n", "gt", 3) it takes "n" as the
  // attribute and "gt" as the test, and leaves 3 in rest as the test's own argument.
  std::size_t i = 0;
  std::string attr;
  if (by_attr) {
    if (args.positional.empty()) throw EvalError("missing attribute name");
    attr = to_text(args.positional[i++]);
  }
  // With no test name the string stays empty, and each item is then judged by its truthiness.
  std::string test = i < args.positional.size() ? to_text(args.positional[i++]) : std::string();
  CallArgs rest;
  for (; i < args.positional.size(); ++i) rest.positional.push_back(args.positional[i]);
  Json out = Json::array();
  for (const Value& item : items_of(in, "select")) {
    Value x = by_attr ? get_path(item, attr) : item;
    bool ok = test.empty() ? truthy(x) : run_test(test, x, rest);
    // keep is true for select and false for reject, so one comparison serves both. The whole item
    // is stored, even when the test looked only at an attribute.
    if (ok == keep) out.push_back(item.json());
  }
  return Value(std::move(out));
}

Value min_max(const Value& in, const CallArgs& args, bool want_max) {
  bool cs = bool_arg(args, 0, "case_sensitive", false);
  std::string attr = str_arg(args, 1, "attribute", "");
  auto items = items_of(in, want_max ? "max" : "min");
  // Empty input gives a default-constructed Value instead of an error. It also has to return here,
  // because items[0] is read next.
  if (items.empty()) return Value();
  std::size_t best = 0;
  Json best_key = sort_key(items[0], attr, cs);
  // The comparison is strict, so the first of several equal items wins: the max of ["b", "B"] is
  // "b" when case is ignored. best_key saves rebuilding the winner's key for every comparison.
  for (std::size_t i = 1; i < items.size(); ++i) {
    Json k = sort_key(items[i], attr, cs);
    int c = json_compare(k, best_key);
    if (want_max ? c > 0 : c < 0) {
      best = i;
      best_key = std::move(k);
    }
  }
  return items[best];
}

// Decodes in a single pass and never rescans what it has written, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string unescape_entities(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t semi = s.find(';', i);
    // An entity body may have at most nine characters. If no semicolon is near enough, the
    // ampersand is copied as ordinary text and scanning goes on right behind it, so nothing is
    // dropped.
    if (semi == std::string::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (ent == "amp")
      rep = "&";
    else if (ent == "lt")
      rep = "<";
    else if (ent == "gt")
      rep = ">";
    else if (ent == "quot")
      rep = "\"";
    else if (ent == "apos")
      rep = "'";
    else if (ent == "nbsp")
      rep = "\xC2\xA0";
    else if (!ent.empty() && ent[0] == '#') {
      // An x or X after the # selects hexadecimal: "&#x41;" and "&#65;" both give "A". A body
      // without digits parses as 0, which the next test turns away.
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                             ? std::strtoul(ent.c_str() + 2, nullptr, 16)
                             : std::strtoul(ent.c_str() + 1, nullptr, 10);
      // Only ASCII code points are decoded. For others rep stays empty and the entity remains as
      // written, so "&#233;" passes through unchanged.
      if (cp > 0 && cp < 0x80) rep = std::string(1, static_cast<char>(cp));
    }
    // Also reached for unknown names. Only the ampersand is written here; the loop then copies the
    // rest of the entity character by character.
    if (rep.empty()) {
      out.push_back('&');
      continue;
    }
    out += rep;
    // Leaves i on the semicolon, and the loop's increment moves past it.
    i = semi;
  }
  return out;
}

// Builds a new map on each call. No entry captures anything, so filters keep no state between
// calls. Where two names are assigned the same lambda, they are aliases.
FilterMap make_filters() {
  FilterMap f;
  f["safe"] = [](const Value& in, const CallArgs&) {
    // A value already marked safe keeps its type and content. Anything else is turned into text
    // before it is marked.
    if (in.is_safe()) return in;
    return Value::safe(to_text(in));
  };
  // The result is marked safe and safe input is returned as it is, so applying the filter twice
  // does not escape twice.
  auto escape = [](const Value& in, const CallArgs&) {
    if (in.is_safe()) return in;
    return Value::safe(escape_html(to_text(in)));
  };
  f["escape"] = escape;
  f["e"] = escape;
  // Ignores the safe mark, so text that is already escaped is escaped again: "&lt;" becomes
  // "&amp;lt;".
  f["forceescape"] = [](const Value& in, const CallArgs&) { return Value::safe(escape_html(to_text(in))); };
  auto def = [](const Value& in, const CallArgs& a) {
    bool boolean = bool_arg(a, 1, "boolean", false);
    // Without boolean only an undefined value is replaced, so an empty string, 0 or none is kept.
    // With it, every falsy value gives way to the default.
    if (in.is_undefined() || (boolean && !truthy(in))) {
      const Value* d = arg(a, 0, "default_value");
      return d ? *d : text("");
    }
    return in;
  };
  f["default"] = def;
  f["d"] = def;
  auto length = [](const Value& in, const CallArgs&) {
    // Undefined counts as length 0, whereas null and numbers reach the throw below. Strings are
    // counted in characters, not bytes, and mappings by their keys.
    if (in.is_undefined()) return Value(Json(0));
    const Json& j = in.json();
    if (j.is_string()) return Value(Json(utf8_length(j.get_ref<const std::string&>())));
    if (j.is_array() || j.is_object()) return Value(Json(j.size()));
    throw EvalError("object of type '" + type_name(in) + "' has no len()");
  };
  f["length"] = length;
  f["count"] = length;
  f["upper"] = [](const Value& in, const CallArgs&) { return text_like(in, utf8_upper(to_text(in))); };
  f["lower"] = [](const Value& in, const CallArgs&) { return text_like(in, utf8_lower(to_text(in))); };
  f["title"] = [](const Value& in, const CallArgs&) { return text_like(in, utf8_title(to_text(in))); };
  f["capitalize"] = [](const Value& in, const CallArgs&) {
    return text_like(in, utf8_capitalize(to_text(in)));
  };
  f["trim"] = [](const Value& in, const CallArgs& a) {
    return text_like(in, trim(to_text(in), str_arg(a, 0, "chars", "")));
  };
  f["replace"] = [](const Value& in, const CallArgs& a) {
    std::string s = to_text(in);
    if (a.positional.size() < 2) throw EvalError("replace needs the old and the new text");
    std::string from = to_text(a.positional[0]), to = to_text(a.positional[1]);
    // The result keeps the input's safe mark, so a piece that is not marked safe must be escaped
    // before it goes in. The old text is escaped too, because the input holds it in that form:
    // searching the safe text "a &amp; b" for "&" has to look for "&amp;".
    if (in.is_safe()) {
      if (!a.positional[0].is_safe()) from = escape_html(from);
      if (!a.positional[1].is_safe()) to = escape_html(to);
    }
    return text_like(in, replace_text(s, from, to, int_arg(a, 2, "count", -1)));
  };
  f["join"] = [](const Value& in, const CallArgs& a) {
    std::string sep = str_arg(a, 0, "d", "");
    std::string attr = str_arg(a, 1, "attribute", "");
    bool any_safe = false;
    auto items = items_of(in, "join");
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += sep;
      Value v = attr.empty() ? items[i] : get_path(items[i], attr);
      any_safe = any_safe || v.is_safe();
      // Items need not be strings, since each is converted here: [1, 2] joined with "-" gives
      // "1-2".
      out += to_text(v);
    }
    (void)any_safe;
    return text(std::move(out));
  };
  f["first"] = [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    // An array's element is taken directly, without building a Value for every item. Strings and
    // mappings go through items_of and give the first character or the first key.
    if (j.is_array()) return j.empty() ? Value() : in.child(j.front());
    auto items = items_of(in, "first");
    return items.empty() ? Value() : items.front();
  };
  f["last"] = [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (j.is_array()) return j.empty() ? Value() : in.child(j.back());
    auto items = items_of(in, "last");
    return items.empty() ? Value() : items.back();
  };
  f["int"] = [](const Value& in, const CallArgs& a) {
    const Value* dv = arg(a, 0, "default");
    // The default is returned exactly as given, without conversion, so it may be of any type.
    Value def = dv ? *dv : Value(Json(0));
    std::int64_t base = int_arg(a, 1, "base", 10);
    const Json& j = in.json();
    if (in.is_undefined() || in.object()) return def;
    if (is_int(j)) return Value(Json(as_int(j)));
    if (j.is_number_float()) {
      // A float that float_to_int gives no integer for falls back to the default instead of being
      // cast, which would be undefined for NaN or an out-of-range value.
      double d = j.get<double>();
      auto n = float_to_int(d);
      return n ? Value(Json(*n)) : def;
    }
    if (j.is_string()) {
      std::string s = trim(j.get_ref<const std::string&>());
      // Underscores are removed as digit separators, so "1_000" gives 1000.
      std::string digits;
      for (char c : s)
        if (c != '_') digits.push_back(c);
      if (!digits.empty()) {
        // strtoll sets errno on error but never clears it, so an older value would make the check
        // after the call reject a good number.
        errno = 0;
        char* end = nullptr;
        std::string body = digits;
        int b = static_cast<int>(base);
        bool neg = false;
        std::size_t k = 0;
        // The sign is split off so that the prefix test below finds "0x" at the front of "-0x1f"
        // as well.
        if (body[0] == '+' || body[0] == '-') {
          neg = body[0] == '-';
          k = 1;
        }
        std::string rest = body.substr(k);
        // A prefix is removed only when it matches the base: "0x1f" with base 16 leaves "1f",
        // which is 31. The size test keeps a bare "0x" from becoming an empty string.
        if (rest.size() > 2 && rest[0] == '0' &&
            ((b == 16 && (rest[1] == 'x' || rest[1] == 'X')) ||
             (b == 8 && (rest[1] == 'o' || rest[1] == 'O')) ||
             (b == 2 && (rest[1] == 'b' || rest[1] == 'B'))))
          rest = rest.substr(2);
        // strtoll would itself skip spaces and accept a sign. Demanding a letter or digit first
        // keeps "--5" and "- 5" from being read as numbers.
        if (!rest.empty() && std::isalnum(static_cast<unsigned char>(rest[0]))) {
          long long n = std::strtoll(rest.c_str(), &end, b);
          // The whole text must be consumed, and errno must still be 0, because strtoll clamps a
          // value beyond 64 bits to the limit rather than failing.
          if (end && *end == '\0' && errno == 0) return Value(Json(neg ? -n : n));
        }
        end = nullptr;
        // Second attempt, for text such as "3.9" or "1e3" that is a number but not an integer
        // literal. It reads s, where underscores are still present, so "1_0.5" stops at the
        // underscore and yields the default. The base plays no part here.
        double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0' && end != s.c_str())
          if (auto n = float_to_int(d)) return Value(Json(*n));
      }
    }
    return def;
  };
  f["float"] = [](const Value& in, const CallArgs& a) {
    const Value* dv = arg(a, 0, "default");
    Value def = dv ? *dv : Value(Json(0.0));
    const Json& j = in.json();
    if (in.is_undefined() || in.object()) return def;
    if (is_num(j)) return Value(Json(as_double(j)));
    if (j.is_string()) {
      std::string s = trim(j.get_ref<const std::string&>());
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // *end must be the terminator, so trailing text such as "1.5kg" gives the default. The test
      // for empty is separate because strtod on "" also ends at the terminator.
      if (!s.empty() && end && *end == '\0') return Value(Json(d));
    }
    return def;
  };
  f["string"] = [](const Value& in, const CallArgs&) {
    // Safe text is returned as it is, since a new Value built from its text would lose the mark.
    if (in.is_safe()) return in;
    return text(to_text(in));
  };
  f["round"] = [](const Value& in, const CallArgs& a) {
    std::int64_t precision = int_arg(a, 0, "precision", 0);
    std::string method = str_arg(a, 1, "method", "common");
    const Json& j = in.json();
    if (in.is_undefined() || !is_num(j) || in.object())
      throw EvalError("type " + type_name(in) + " doesn't define __round__ method");
    if (method == "common") {
      if (is_int(j)) {
        std::int64_t n = as_int(j);
        // An integer has no decimals to round, so a precision of 0 or more returns it unchanged. A
        // negative one goes through double and back to an integer: 1250 with -2 gives 1200.
        if (precision >= 0) return Value(Json(n));
        return Value(Json(as_int(Json(round_common(static_cast<double>(n), precision)))));
      }
      return Value(Json(round_common(as_double(j), precision)));
    }
    if (method != "ceil" && method != "floor") throw EvalError("method must be 'common', 'ceil' or 'floor'");
    // Scales, rounds and scales back: 2.142 with precision 2 and "ceil" becomes 214.2, then 215,
    // then 2.15. The result is a float even for integer input, unlike with "common".
    double m = std::pow(10.0, static_cast<double>(precision));
    double x = as_double(j) * m;
    return Value(Json((method == "ceil" ? std::ceil(x) : std::floor(x)) / m));
  };
  f["abs"] = [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (in.is_undefined() || !is_num(j) || in.object())
      throw EvalError("bad operand type for abs(): '" + type_name(in) + "'");
    if (is_int(j)) {
      std::int64_t n = as_int(j);
      // The smallest 64-bit integer has no positive counterpart, and negating it would be
      // undefined behaviour.
      if (n == std::numeric_limits<std::int64_t>::min()) throw EvalError("integer overflow in abs()");
      return Value(Json(n < 0 ? -n : n));
    }
    return Value(Json(std::fabs(as_double(j))));
  };
  f["truncate"] = [](const Value& in, const CallArgs& a) {
    std::string s = to_text(in);
    std::int64_t length = int_arg(a, 0, "length", 255);
    bool killwords = bool_arg(a, 1, "killwords", false);
    std::string end = str_arg(a, 2, "end", "...");
    std::int64_t leeway = int_arg(a, 3, "leeway", 5);
    // All lengths in this filter are in characters, not bytes, so they can be compared with the
    // length argument and used as indexes into offs.
    auto n = static_cast<std::int64_t>(utf8_length(s));
    auto end_len = static_cast<std::int64_t>(utf8_length(end));
    // The end marker counts towards length, so it has to fit. This also keeps length - end_len,
    // used as an index below, from going negative.
    if (length < end_len)
      throw EvalError("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
    if (leeway < 0) throw EvalError("expected leeway >= 0, got " + std::to_string(leeway));
    // leeway spares text that is only slightly too long: with length 10 and leeway 5, 15
    // characters pass uncut and 16 are shortened.
    if (n - leeway <= length) return text_like(in, std::move(s));
    auto offs = utf8_offsets(s);
    // Past the test above n is greater than length, so the index lies within offs. Cutting at an
    // offset also means no multi-byte character is split.
    std::string head = s.substr(0, offs[static_cast<std::size_t>(length - end_len)]);
    if (!killwords) {
      // Goes back to the last space so that no partial word remains. "foo bar baz" cut to length 9
      // first gives "foo ba", then "foo", and the result is "foo...". A head without a space is
      // kept whole.
      std::size_t sp = head.rfind(' ');
      if (sp != std::string::npos) head.resize(sp);
    }
    // A cut can fall inside a tag or an entity, so this result is not marked safe, while the uncut
    // text above keeps its mark.
    return text(head + end);
  };
  f["tojson"] = [](const Value& in, const CallArgs& a) {
    const Value* indent = arg(a, 0, "indent");
    std::string s;
    // An indent uses dump's own multi-line layout; without one, or with none, python_json writes
    // the text on one line. Both escape non-ASCII characters.
    if (indent && !indent->json().is_null() && !indent->is_undefined())
      s = in.json().dump(static_cast<int>(as_int(indent->json())), ' ', true, Json::error_handler_t::replace);
    else
      python_json(s, in.json());
    // The mark makes a later escape return the text unchanged; otherwise the JSON's double quotes
    // would become entities.
    return Value::safe(escape_for_script(s));
  };
  f["format"] = [](const Value& in, const CallArgs& a) {
    if (!a.named.empty()) throw EvalError("format() takes positional arguments only");
    return text(printf_format(to_text(in), a.positional));
  };
  f["list"] = [](const Value& in, const CallArgs&) {
    // An array is returned as it is. A string becomes the list of its characters and a mapping the
    // list of its keys.
    if (in.json().is_array()) return in;
    return list_of(items_of(in, "list"));
  };
  f["sort"] = [](const Value& in, const CallArgs& a) {
    bool reverse = bool_arg(a, 0, "reverse", false);
    bool cs = bool_arg(a, 1, "case_sensitive", false);
    std::string attr = str_arg(a, 2, "attribute", "");
    auto items = items_of(in, "sort");
    // Each key is built once and stored with its item's index, so comparisons do not repeat the
    // path lookup and lower-casing, and items itself stays in place.
    std::vector<std::pair<Json, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(sort_key(items[i], attr, cs), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
      // Reversing swaps the operands rather than negating the result, which would not be a strict
      // ordering. Items with equal keys therefore keep their input order in both directions.
      return reverse ? json_compare(y.first, x.first) < 0 : json_compare(x.first, y.first) < 0;
    });
    Json out = Json::array();
    for (const auto& k : keys) out.push_back(items[k.second].json());
    return Value(std::move(out));
  };
  f["sum"] = [](const Value& in, const CallArgs& a) {
    std::string attr = str_arg(a, 0, "attribute", "");
    const Value* start = arg(a, 1, "start");
    Json total = start ? start->json() : Json(0);
    for (const Value& item : items_of(in, "sum")) {
      Json x = attr.empty() ? item.json() : get_path(item, attr).json();
      if (!is_num(x) || !is_num(total))
        throw EvalError("unsupported operand type(s) for +: '" + type_name(total) + "' and '" + type_name(x) +
                        "'");
      std::int64_t r;
      // The total stays an integer while both operands are integers and the sum fits into 64 bits.
      // On overflow the builtin reports it, r is ignored, and adding continues in double from
      // there on.
      if (is_int(total) && is_int(x) && !__builtin_add_overflow(as_int(total), as_int(x), &r))
        total = r;
      else
        total = as_double(total) + as_double(x);
    }
    return Value(std::move(total));
  };
  // The two flags of these four entries are by_attr and keep, in that order.
  f["select"] = [](const Value& in, const CallArgs& a) { return select_impl(in, a, false, true); };
  f["reject"] = [](const Value& in, const CallArgs& a) { return select_impl(in, a, false, false); };
  f["selectattr"] = [](const Value& in, const CallArgs& a) { return select_impl(in, a, true, true); };
  f["rejectattr"] = [](const Value& in, const CallArgs& a) { return select_impl(in, a, true, false); };
  f["map"] = [](const Value& in, const CallArgs& a) {
    Json out = Json::array();
    // There are two forms. With attribute= each item is replaced by that attribute; otherwise the
    // first positional argument names a filter to run on each item.
    if (const Value* attr = a.find("attribute")) {
      std::string path = to_text(*attr);
      const Value* def = a.find("default");
      for (const Value& item : items_of(in, "map")) {
        Value v = get_path(item, path);
        // default stands in only for an undefined attribute. One that exists and is null stays
        // null.
        out.push_back(v.is_undefined() && def ? def->json() : v.json());
      }
      return Value(std::move(out));
    }
    if (a.positional.empty()) throw EvalError("map() needs a filter name or attribute=");
    std::string name = to_text(a.positional[0]);
    const FilterMap* filters = current_filters();
    // With no filter map, it is an iterator that belongs to no container and must not be compared,
    // which is why the next line tests filters first.
    auto it = filters ? filters->find(name) : FilterMap::const_iterator();
    if (!filters || it == filters->end()) throw EvalError("no filter named '" + name + "'");
    // The filter's name is taken off the front, so the inner filter finds its own arguments at
    // their usual positions: map("round", 2) calls round with 2 as its first argument.
    CallArgs rest;
    rest.positional.assign(a.positional.begin() + 1, a.positional.end());
    rest.named = a.named;
    // Only the Json of each result is collected, so a safe mark set by the inner filter does not
    // reach the list.
    for (const Value& item : items_of(in, "map")) out.push_back(it->second(item, rest).json());
    return Value(std::move(out));
  };
  f["dictsort"] = [](const Value& in, const CallArgs& a) {
    bool cs = bool_arg(a, 0, "case_sensitive", false);
    std::string by = str_arg(a, 1, "by", "key");
    bool reverse = bool_arg(a, 2, "reverse", false);
    const Json& j = in.json();
    if (in.is_undefined() || j.is_null()) return Value(Json::array());
    if (!j.is_object()) throw EvalError("dictsort: a mapping is required");
    std::vector<std::pair<Json, Json>> pairs;
    for (auto it = j.begin(); it != j.end(); ++it) pairs.emplace_back(Json(it.key()), it.value());
    int idx = by == "value" ? 1 : 0;
    // Lower-cases a copy for comparing, so the output pairs keep the original spelling.
    auto key = [&](const std::pair<Json, Json>& p) {
      Json k = idx ? p.second : p.first;
      if (!cs && k.is_string()) k = utf8_lower(k.get_ref<const std::string&>());
      return k;
    };
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& x, const auto& y) {
      return reverse ? json_compare(key(y), key(x)) < 0 : json_compare(key(x), key(y)) < 0;
    });
    // Each pair becomes a two-element array, key first, whichever of the two was sorted by.
    Json out = Json::array();
    for (auto& p : pairs) out.push_back(Json::array({std::move(p.first), std::move(p.second)}));
    return Value(std::move(out));
  };
  f["items"] = [](const Value& in, const CallArgs&) {
    // Undefined and null give an empty list, so a loop over a missing mapping runs zero times;
    // other non-mappings throw.
    const Json& j = in.json();
    Json out = Json::array();
    if (j.is_object())
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    else if (!in.is_undefined() && !j.is_null())
      throw EvalError("items: a mapping is required");
    return Value(std::move(out));
  };
  f["batch"] = [](const Value& in, const CallArgs& a) {
    std::int64_t n = int_arg(a, 0, "linecount", 1);
    // cur is tested after an item has been added, so its size is at least 1. With n at 0 or below
    // no row would ever be completed.
    if (n <= 0) throw EvalError("batch size must be positive");
    const Value* fill = arg(a, 1, "fill_with");
    Json out = Json::array(), cur = Json::array();
    for (const Value& item : items_of(in, "batch")) {
      cur.push_back(item.json());
      if (static_cast<std::int64_t>(cur.size()) == n) {
        out.push_back(std::move(cur));
        // cur was moved from, so it is set to an empty array again before the next row is
        // collected.
        cur = Json::array();
      }
    }
    if (!cur.empty()) {
      // Only the last row can be short. Five items in rows of three give rows of 3 and 2, and
      // fill_with adds one element to the second. A fill_with of none leaves it short, like
      // leaving the argument out.
      if (fill && !fill->json().is_null())
        while (static_cast<std::int64_t>(cur.size()) < n) cur.push_back(fill->json());
      out.push_back(std::move(cur));
    }
    return Value(std::move(out));
  };
  f["min"] = [](const Value& in, const CallArgs& a) { return min_max(in, a, false); };
  f["max"] = [](const Value& in, const CallArgs& a) { return min_max(in, a, true); };
  f["reverse"] = [](const Value& in, const CallArgs&) {
    // A string is reversed by character, so the bytes of each character stay in order, and comes
    // back as a string. Everything else comes back as a list; for a mapping, one of its keys.
    if (in.json().is_string()) {
      auto items = items_of(in, "reverse");
      std::string out;
      for (auto it = items.rbegin(); it != items.rend(); ++it) out += it->json().get<std::string>();
      return text(std::move(out));
    }
    auto items = items_of(in, "reverse");
    std::reverse(items.begin(), items.end());
    return list_of(items);
  };
  f["unique"] = [](const Value& in, const CallArgs& a) {
    bool cs = bool_arg(a, 0, "case_sensitive", false);
    std::string attr = str_arg(a, 1, "attribute", "");
    // Equality is decided by json_equal, so earlier keys are searched one by one, and the time
    // grows with the number of items times the number of distinct keys.
    std::vector<Json> seen;
    Json out = Json::array();
    for (const Value& item : items_of(in, "unique")) {
      Json k = sort_key(item, attr, cs);
      bool dup = false;
      for (const auto& s : seen) dup = dup || json_equal(s, k);
      // The first item with a given key is the one kept: ["a", "A"] gives ["a"] when case is
      // ignored.
      if (dup) continue;
      seen.push_back(std::move(k));
      out.push_back(item.json());
    }
    return Value(std::move(out));
  };
  f["attr"] = [](const Value& in, const CallArgs& a) {
    if (a.positional.empty()) throw EvalError("attr() needs a name");
    const Json& j = in.json();
    if (!j.is_object()) return Value();
    // The name is used whole as a single key, so a dot in it is part of the key and not a path
    // step.
    auto it = j.find(to_text(a.positional[0]));
    return it == j.end() ? Value() : in.child(*it);
  };
  f["groupby"] = [](const Value& in, const CallArgs& a) {
    std::string attr = str_arg(a, 0, "attribute", "");
    const Value* def = arg(a, 1, "default");
    bool cs = bool_arg(a, 2, "case_sensitive", false);
    auto items = items_of(in, "groupby");
    std::vector<std::pair<Json, std::size_t>> keys;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = get_path(items[i], attr);
      Json k = v.is_undefined() && def ? def->json() : v.json();
      keys.emplace_back(std::move(k), i);
    }
    // Applied only while comparing. The stored keys keep their spelling because they are shown as
    // the grouper.
    auto norm = [&](const Json& k) {
      return !cs && k.is_string() ? Json(utf8_lower(k.get_ref<const std::string&>())) : k;
    };
    // Equal keys must end up next to each other, since the loop below collects only neighbours.
    // The stable sort keeps the items of a group in input order.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
      return json_compare(norm(x.first), norm(y.first)) < 0;
    });
    Json out = Json::array();
    // i jumps from the start of one group to the next instead of counting up. For the keys 1, 1, 2
    // the first pass collects two items and sets i to 2.
    for (std::size_t i = 0; i < keys.size();) {
      Json group = Json::object();
      // The group is named after its first member, so if "A" and "a" fall together, the spelling
      // that came first in the input is shown.
      group["grouper"] = keys[i].first;
      group["list"] = Json::array();
      std::size_t k = i;
      while (k < keys.size() && json_equal(norm(keys[k].first), norm(keys[i].first)))
        group["list"].push_back(items[keys[k++].second].json());
      out.push_back(std::move(group));
      i = k;
    }
    return Value(std::move(out));
  };
  f["center"] = [](const Value& in, const CallArgs& a) {
    std::string s = to_text(in);
    // A negative width is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    auto width = static_cast<std::size_t>(std::max<std::int64_t>(0, int_arg(a, 0, "width", 80)));
    if (width > kMaxWidth) throw EvalError("width too large");
    std::size_t len = utf8_length(s);
    if (len >= width) return text(s);
    // With an odd amount of padding the extra space goes left only if width is odd too, as in
    // Python's str.center. Two characters in width 5 get 2 left and 1 right; three in width 6 get
    // 1 left and 2 right.
    std::size_t pad = width - len, left = pad / 2 + (pad & width & 1);
    return text(std::string(left, ' ') + s + std::string(pad - left, ' '));
  };
  f["indent"] = [](const Value& in, const CallArgs& a) {
    std::string s = to_text(in);
    const Value* w = arg(a, 0, "width");
    // width may also be a string, which then is the padding itself. In that case int_arg must not
    // be called, as it throws on anything that is not a number.
    std::int64_t n = w && w->json().is_string() ? 0 : int_arg(a, 0, "width", 4);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxWidth) throw EvalError("width out of range");
    std::string pad = w && w->json().is_string() ? w->json().get<std::string>()
                                                 : std::string(static_cast<std::size_t>(n), ' ');
    bool first = bool_arg(a, 1, "first", false);
    bool blank = bool_arg(a, 2, "blank", false);
    std::string out;
    std::size_t pos = 0;
    bool is_first = true;
    // The test is <= so that the empty piece after a final newline is handled like any other line.
    // With the defaults "a\nb\n" becomes "a\n    b\n".
    while (pos <= s.size()) {
      std::size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // The first line is padded only if first is set. Lines of nothing but whitespace are copied
      // without padding unless blank is set.
      if ((!is_first || first) && (blank || !trim(line).empty())) out += pad;
      out += line;
      if (nl == std::string::npos) break;
      out += '\n';
      pos = nl + 1;
      is_first = false;
    }
    return text_like(in, std::move(out));
  };
  f["wordcount"] = [](const Value& in, const CallArgs&) {
    std::string s = to_text(in);
    std::int64_t n = 0;
    bool in_word = false;
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      // Every byte of a non-ASCII UTF-8 character is 0x80 or above and counts as part of a word,
      // so "café" is one word. An apostrophe is not, so "don't" counts as two.
      bool w = std::isalnum(u) || c == '_' || u >= 0x80;
      if (w && !in_word) ++n;
      in_word = w;
    }
    return Value(Json(n));
  };
  f["striptags"] = [](const Value& in, const CallArgs&) {
    std::string s = to_text(in), out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Comments are handled before tags because they may contain ">", at which the tag branch
      // would stop too early.
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t e = s.find("-->", i + 4);
        // A comment that is never closed swallows the rest of the text.
        if (e == std::string::npos) break;
        // e + 2 is the position of the closing ">", and the loop's increment steps past it.
        i = e + 2;
        continue;
      }
      if (s[i] == '<') {
        // A "<" with no ">" anywhere after it is not a tag and is kept, so "a < b" survives.
        std::size_t e = s.find('>', i);
        if (e != std::string::npos) {
          i = e;
          continue;
        }
      }
      out.push_back(s[i]);
    }
    std::string collapsed;
    bool space = false;
    for (char c : out) {
      if (is_ws(c)) {
        space = true;
        continue;
      }
      // A run of whitespace is remembered and written as one space only when another character
      // follows and something precedes it. That trims both ends without a separate step.
      if (space && !collapsed.empty()) collapsed.push_back(' ');
      space = false;
      collapsed.push_back(c);
    }
    // Entities are decoded last, so "&lt;b&gt;" ends up as the visible text "<b>" instead of being
    // removed as a tag. The result can therefore contain markup characters and is not marked safe.
    return text(unescape_entities(collapsed));
  };
  f["urlencode"] = [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (j.is_object()) {
      std::string out;
      for (auto it = j.begin(); it != j.end(); ++it) {
        // out is empty only before the first pair, since each pair writes at least "=". {"a b": 1}
        // gives "a+b=1".
        if (!out.empty()) out += '&';
        std::string v;
        append_text(v, it.value());
        out += url_quote(it.key(), true) + "=" + url_quote(v, true);
      }
      return text(std::move(out));
    }
    if (j.is_array()) {
      std::string out;
      for (const auto& p : j) {
        // Entries that are not two-element arrays are skipped without an error.
        if (!p.is_array() || p.size() != 2) continue;
        if (!out.empty()) out += '&';
        std::string k, v;
        append_text(k, p[0]);
        append_text(v, p[1]);
        out += url_quote(k, true) + "=" + url_quote(v, true);
      }
      return text(std::move(out));
    }
    // A single value uses the path form, which leaves slashes alone and writes a space as %20.
    return text(url_quote(to_text(in), false));
  };
  return f;
}

// ---- tests -------------------------------------------------------------------------------------------

const Value& first_arg(const CallArgs& a, const char* test) {
  // Only positional arguments count. The reference returned points into a, so it must not outlive
  // the call's arguments.
  if (a.positional.empty()) throw EvalError(std::string("test '") + test + "' needs an argument");
  return a.positional[0];
}

// Returns json_compare's result, of which lt, le, gt and ge use only the sign. An undefined value
// on either side throws instead of being given a place in the order.
int compare_values(const Value& v, const CallArgs& a, const char* test) {
  const Value& o = first_arg(a, test);
  if (v.is_undefined() || o.is_undefined()) throw EvalError("cannot compare an undefined value");
  return json_compare(v.json(), o.json());
}

// Used ahead of the type checks, so an undefined value or an object fails them instead of being
// judged by what json() returns for it.
bool plain(const Value& v) { return !v.is_undefined() && !v.object(); }

const std::unordered_map<std::string, TestFn>& tests() {
  // Built on the first call; the language guarantees that concurrent first calls build it only
  // once. The table is not changed afterwards, so the pointers find_test hands out stay valid.
  static const std::unordered_map<std::string, TestFn> t = [] {
    std::unordered_map<std::string, TestFn> m;
    m["defined"] = [](const Value& v, const CallArgs&) { return !v.is_undefined(); };
    m["undefined"] = [](const Value& v, const CallArgs&) { return v.is_undefined(); };
    m["none"] = [](const Value& v, const CallArgs&) { return plain(v) && v.json().is_null(); };
    m["boolean"] = [](const Value& v, const CallArgs&) { return plain(v) && v.json().is_boolean(); };
    m["true"] = [](const Value& v, const CallArgs&) {
      return plain(v) && v.json().is_boolean() && v.json().get<bool>();
    };
    m["false"] = [](const Value& v, const CallArgs&) {
      return plain(v) && v.json().is_boolean() && !v.json().get<bool>();
    };
    m["number"] = [](const Value& v, const CallArgs&) { return plain(v) && is_num(v.json()); };
    m["integer"] = [](const Value& v, const CallArgs&) { return plain(v) && v.json().is_number_integer(); };
    m["float"] = [](const Value& v, const CallArgs&) { return plain(v) && v.json().is_number_float(); };
    m["string"] = [](const Value& v, const CallArgs&) { return plain(v) && v.json().is_string(); };
    m["mapping"] = [](const Value& v, const CallArgs&) { return plain(v) && v.json().is_object(); };
    m["iterable"] = [](const Value& v, const CallArgs&) {
      return plain(v) && (v.json().is_array() || v.json().is_object() || v.json().is_string());
    };
    // Copies the entry just assigned, so "iterable" has to be set first. A mapping therefore
    // passes as a sequence too.
    m["sequence"] = m["iterable"];
    m["callable"] = [](const Value& v, const CallArgs&) { return v.object() && v.object()->callable(); };
    m["escaped"] = [](const Value& v, const CallArgs&) { return v.is_safe(); };
    m["even"] = [](const Value& v, const CallArgs&) {
      if (!plain(v) || !is_int(v.json())) throw EvalError("'even' needs an integer");
      return as_int(v.json()) % 2 == 0;
    };
    m["odd"] = [](const Value& v, const CallArgs&) {
      if (!plain(v) || !is_int(v.json())) throw EvalError("'odd' needs an integer");
      // The remainder takes the sign of the left operand, so -3 % 2 is -1. Testing for == 1 would
      // miss negative odd numbers.
      return as_int(v.json()) % 2 != 0;
    };
    m["divisibleby"] = [](const Value& v, const CallArgs& a) {
      // The divisor is checked before v is looked at, so a zero divisor throws even if v is not a
      // number.
      std::int64_t n = as_int(first_arg(a, "divisibleby").json());
      if (n == 0) throw EvalError("division by zero");
      // fmod also covers floats: 4.0 is divisible by 2, while 4.5 leaves 0.5 and is not.
      return plain(v) && is_num(v.json()) && std::fmod(as_double(v.json()), static_cast<double>(n)) == 0;
    };
    TestFn eq = [](const Value& v, const CallArgs& a) { return values_equal(v, first_arg(a, "eq")); };
    m["eq"] = m["equalto"] = m["=="] = eq;
    TestFn ne = [](const Value& v, const CallArgs& a) { return !values_equal(v, first_arg(a, "ne")); };
    m["ne"] = m["!="] = ne;
    TestFn lt = [](const Value& v, const CallArgs& a) { return compare_values(v, a, "lt") < 0; };
    m["lt"] = m["<"] = m["lessthan"] = lt;
    TestFn le = [](const Value& v, const CallArgs& a) { return compare_values(v, a, "le") <= 0; };
    m["le"] = m["<="] = le;
    TestFn gt = [](const Value& v, const CallArgs& a) { return compare_values(v, a, "gt") > 0; };
    m["gt"] = m[">"] = m["greaterthan"] = gt;
    TestFn ge = [](const Value& v, const CallArgs& a) { return compare_values(v, a, "ge") >= 0; };
    m["ge"] = m[">="] = ge;
    m["sameas"] = [](const Value& v, const CallArgs& a) {
      const Value& o = first_arg(a, "sameas");
      // Two undefined values are the same; an undefined and a defined one are not. Objects are
      // compared by identity next, and only plain values by content.
      if (v.is_undefined() || o.is_undefined()) return v.is_undefined() && o.is_undefined();
      if (v.object() || o.object()) return v.object() == o.object();
      // Json's == treats 1 and 1.0 as equal, so the types are compared as well to keep them apart.
      return v.json().type() == o.json().type() && v.json() == o.json();
    };
    m["in"] = [](const Value& v, const CallArgs& a) {
      const Json& c = first_arg(a, "in").json();
      // For text this is a substring search. The type test must come first, because
      // get<std::string>() throws on anything that is not a string.
      if (c.is_string())
        return v.json().is_string() &&
               c.get_ref<const std::string&>().find(v.json().get<std::string>()) != std::string::npos;
      if (c.is_array()) {
        // A match counts only if v is a plain value, so an undefined value or an object is never
        // reported as contained.
        for (const auto& e : c)
          if (json_equal(e, v.json())) return plain(v);
        return false;
      }
      // For a mapping the keys are searched, not the values.
      if (c.is_object()) return v.json().is_string() && c.contains(v.json().get<std::string>());
      return false;
    };
    // As str.islower()/isupper(): no letter of the other case and at least one cased letter.
    m["lower"] = [](const Value& v, const CallArgs&) {
      std::string s = to_text(v);
      // "a1" passes. "123" equals both its lower and its upper form, so the second half rejects
      // it.
      return s == utf8_lower(s) && s != utf8_upper(s);
    };
    m["upper"] = [](const Value& v, const CallArgs&) {
      std::string s = to_text(v);
      return s == utf8_upper(s) && s != utf8_lower(s);
    };
    return m;
  }();
  return t;
}

}  // namespace

FilterMap builtin_filters() { return make_filters(); }

// The result is null for an unknown name. Otherwise it points into the static table, so callers
// neither own nor free it.
const TestFn* find_test(const std::string& name) {
  const auto& t = tests();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace kov::tmpl::detail

namespace kov::tmpl {

// Gives the same text as the tojson filter without an indent, but as a plain string that carries
// no safe mark.
std::string html_safe_json(const Json& value) {
  std::string text;
  detail::python_json(text, value);
  return detail::escape_for_script(text);
}

}  // namespace kov::tmpl
