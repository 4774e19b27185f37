// Values and their Python-like behaviour: printing, truthiness, equality, ordering, formatting.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/template/detail.h"

namespace kov::tmpl {

using namespace detail;

// json_ points at the shared null even for an undefined value, so json() can be dereferenced
// without a check. Code that must tell undefined from none has to ask is_undefined(), because the
// JSON alone looks the same.
Value::Value() : json_(&null_json()) {}

Value::Value(Json j) {
  auto p = std::make_shared<const Json>(std::move(j));
  // The raw pointer is taken before p is moved into keep_, since p is empty after the move. The
  // JSON lives on the heap, so json_ stays valid when the Value itself is copied or moved.
  json_ = p.get();
  keep_ = std::move(p);
  undefined_ = false;
}

Value Value::safe(std::string html) {
  Value v{Json(std::move(html))};
  v.safe_ = true;
  return v;
}

// keep_ stays null here, so copies and children of a borrowed value own nothing either: they all
// depend on the caller keeping j alive.
Value Value::borrowed(const Json& j) {
  Value v;
  v.json_ = &j;
  v.undefined_ = false;
  return v;
}

// Copying keep_ makes an element hold the whole document it sits in, so a list item may outlive
// the Value of its list. The safe flag isn't inherited: strings reached inside a safe value are
// escaped on output.
Value Value::child(const Json& j) const {
  Value v;
  v.keep_ = keep_;
  v.json_ = &j;
  v.undefined_ = false;
  return v;
}

// json_ keeps pointing at the shared null, so json() of an engine object reads as none. This is
// why the functions below test object() before they trust the JSON type.
Value Value::from_object(std::shared_ptr<const detail::Object> object) {
  Value v;
  v.object_ = object.get();
  v.keep_ = std::move(object);
  v.undefined_ = false;
  return v;
}

Value Value::with_safe(bool safe) const& {
  Value v = *this;
  v.safe_ = safe;
  return v;
}

// The overload for temporaries changes the flag in place and moves the value out, which saves a
// round of reference counting on keep_.
Value Value::with_safe(bool safe) && {
  safe_ = safe;
  return std::move(*this);
}

std::string Value::to_string() const { return to_text(*this); }
bool Value::truthy() const { return detail::truthy(*this); }

// With a duplicate name the first entry wins. The pointer refers into named, so it is valid only
// while that vector is left unchanged.
const Value* CallArgs::find(std::string_view name) const {
  for (const auto& [k, v] : named)
    if (k == name) return &v;
  return nullptr;
}

const Value* CallArgs::get(std::size_t index, std::string_view name) const {
  if (index < positional.size()) return &positional[index];
  return find(name);
}

// The base class is initialised first, so the what() text is built from template_name before the
// member initialiser moves the string away.
TemplateError::TemplateError(std::string template_name, int line, const std::string& message)
    : std::runtime_error(template_name + ":" + std::to_string(line) + ": " + message),
      template_name_(std::move(template_name)),
      line_(line),
      message_(message) {}

namespace detail {

// A function-local static is initialised once even when several threads arrive together, and its
// address never changes, so any number of Values can point at it.
const Json& null_json() {
  static const Json j;
  return j;
}

// Booleans count as numbers, as in Python, where True equals 1 and can be added or compared. In
// nlohmann::json is_number_integer() also holds for unsigned values, so is_int covers both integer
// kinds.
bool is_num(const Json& j) { return j.is_number() || j.is_boolean(); }
bool is_int(const Json& j) { return j.is_number_integer() || j.is_boolean(); }

// The range check has to come before the cast, because casting a double that doesn't fit is
// undefined behaviour in C++. The upper bound is exclusive: 2^63 itself is one more than the
// largest int64.
std::optional<std::int64_t> float_to_int(double d) {
  // -2^63 and 2^63 are exact doubles; NaN fails both comparisons.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Floats are truncated toward zero, so -2.7 gives -2, while NaN, infinities and values out of
// range throw. Strings, null, arrays and objects give 0, so callers that must reject them test
// is_int or is_num first.
std::int64_t as_int(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  // The unsigned case must be tested before is_number_integer(), which is true for unsigned values
  // too and would let a large one wrap to a negative number.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw EvalError("integer " + std::to_string(u) + " is too large");
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (auto n = float_to_int(d)) return *n;
    throw EvalError("cannot convert float " + format_float(d) + " to integer");
  }
  return 0;
}

double as_double(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  if (j.is_number()) return j.get<double>();
  return 0.0;
}

// Prints as Python's repr of a float does. to_chars without a precision yields the shortest digits
// that read back as the same double; the code then splits them from the exponent and places the
// point itself. For 1234.5 it gets 1.2345e+03, so digits is 12345 and exp is 3, and four digits go
// before the point.
std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = s.substr(epos + 1);
  // from_chars accepts a leading minus but not a plus, so the plus is removed first.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Python switches to exponent notation when the decimal point would sit past 16 digits or more
  // than four zeros after the point.
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in Python: 0.00001 prints as 1e-05.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    // All digits lie before the point, so the gap is filled with zeros and .0 marks the value as a
    // float: 100.0 has digits 1 and exp 2, hence int_len 3 and two added zeros.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    // The first digit stands at place -exp after the point, so -exp - 1 zeros precede it: 0.00012
    // has exp -4 and gets three zeros before 12.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Appends the str() form, in which a string stands bare. Arrays and objects go to append_repr,
// because Python shows the strings inside a container with quotes.
void append_text(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      out += j.get_ref<const std::string&>();
      break;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += format_float(j.get<double>());
      break;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::null:
      out += "None";
      break;
    default:
      append_repr(out, j);
  }
}

static void append_string_repr(std::string& out, const std::string& s) {
  // Python's choice of quote: single quotes, unless the text holds a single quote and no double
  // one. So it's is printed in double quotes, while a text with both kinds is put in single quotes
  // and its single quotes get a backslash.
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  out.push_back(q);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == q) {
          out.push_back('\\');
          out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Control characters become a two-digit hex escape. The cast to unsigned char matters
          // for the comparison above: without it, UTF-8 bytes from 0x80 up could count as negative
          // and be escaped too.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back(q);
}

// Strings and keys are quoted at every depth, and nested containers recurse. Numbers, booleans and
// null look the same in both forms, so they are left to append_text.
void append_repr(std::string& out, const Json& j) {
  if (j.is_string()) {
    append_string_repr(out, j.get_ref<const std::string&>());
  } else if (j.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : j) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, e);
    }
    out.push_back(']');
  } else if (j.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_string_repr(out, it.key());
      out += ": ";
      append_repr(out, it.value());
    }
    out.push_back('}');
  } else {
    append_text(out, j);
  }
}

// Undefined gives an empty text while none gives None. An engine object prints as its kind in
// angle brackets, which append_output escapes like other text unless the value is safe.
std::string to_text(const Value& v) {
  if (v.is_undefined()) return {};
  if (v.object()) {
    std::string s(1, '<');
    s += v.object()->kind();
    s += '>';
    return s;
  }
  const Json& j = v.json();
  if (j.is_string()) return j.get_ref<const std::string&>();
  std::string s;
  append_text(s, j);
  return s;
}

// Copies the runs between special characters in one go instead of byte by byte. For a<b it appends
// a, then the entity, sets start to 2, and the final append adds b. The five characters are all
// ASCII, so a multi-byte UTF-8 sequence is never split.
void append_escaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      default:
        // This continues the for loop, not the switch, so an ordinary byte only lengthens the
        // current run.
        continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  append_escaped(out, s);
  return out;
}

// Replaces left to right without overlaps and never rescans inserted text: aa to b in aaa gives
// ba. A negative count means no limit, and 0 leaves the text as it is.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to, std::int64_t count) {
  // An empty search string would be found at pos again and again without moving on, so with no
  // limit the loop below would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (count != 0) {
    const std::size_t p = s.find(from, pos);
    if (p == std::string_view::npos) break;
    out.append(s, pos, p - pos);
    out += to;
    pos = p + from.size();
    if (count > 0) --count;
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

// Strings and numbers, the common cases, are written straight into out without a temporary.
// Everything else is turned into text first and then escaped, so the quotes around strings in a
// printed list come out as entities.
void append_output(std::string& out, const Value& v) {
  if (v.is_undefined()) return;
  const Json& j = v.json();
  if (j.is_string() && !v.object()) {
    const auto& s = j.get_ref<const std::string&>();
    if (v.is_safe())
      out += s;
    else
      append_escaped(out, s);
    return;
  }
  if (j.is_number() && !v.object()) {
    append_text(out, j);  // digits need no escaping
    return;
  }
  std::string s = to_text(v);
  if (v.is_safe())
    out += s;
  else
    append_escaped(out, s);
}

bool truthy(const Value& v) {
  if (v.is_undefined()) return false;
  if (v.object()) return true;
  const Json& j = v.json();
  switch (j.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from 0.0, so it is true, as in Python.
      return j.get<double>() != 0.0;
    case Json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !j.empty();
    default:
      return true;
  }
}

// Numbers compare by value whatever their JSON type, so 1, 1.0 and true are equal. Containers
// recurse through this function instead of using the library's comparison, so that [1] and [1.0]
// are equal as well.
bool json_equal(const Json& a, const Json& b) {
  if (is_num(a) && is_num(b)) {
    if (is_int(a) && is_int(b)) {
      if (a.is_number_unsigned() || b.is_number_unsigned()) return a == b || as_int(a) == as_int(b);
      return as_int(a) == as_int(b);
    }
    return as_double(a) == as_double(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // Keys are unique within an object, so with equal sizes it is enough that every key of a is
      // found in b with an equal value.
      auto jt = b.find(it.key());
      if (jt == b.end() || !json_equal(it.value(), *jt)) return false;
    }
    return true;
  }
  return a == b;
}

// Undefined equals only undefined, not none, although both hold a null JSON. Engine objects are
// equal only when they are the same instance; an object and a plain value differ, since one of the
// two pointers is null.
bool values_equal(const Value& a, const Value& b) {
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  if (a.object() || b.object()) return a.object() == b.object();
  return json_equal(a.json(), b.json());
}

// These are Python's type names, so error messages read as a template author expects them from
// Jinja.
std::string type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "value";
  }
}

std::string type_name(const Value& v) {
  if (v.is_undefined()) return "undefined";
  if (v.object()) return v.object()->kind();
  return type_name(v.json());
}

// Returns -1, 0 or 1. Numbers and booleans compare with each other, strings by bytes, which for
// UTF-8 is code point order. Any other mix, null and mappings included, throws.
int json_compare(const Json& a, const Json& b) {
  if (is_num(a) && is_num(b)) {
    if (is_int(a) && is_int(b) && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      auto x = as_int(a), y = as_int(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = as_double(a), y = as_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_array() && b.is_array()) {
    // The first unequal pair decides and later elements aren't looked at, so [1, 'a'] against [2,
    // 3] gives -1 without comparing a string to a number. If one list is a prefix of the other,
    // the shorter comes first.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      int c = json_compare(a[i], b[i]);
      if (c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  throw EvalError("'<' not supported between instances of '" + type_name(a) + "' and '" + type_name(b) + "'");
}

// Gives the byte offset at which each code point starts, plus the total size, so code point k
// spans offs[k] to offs[k + 1]. An e with an acute accent followed by an exclamation mark is three
// bytes and yields 0, 2, 3. Continuation bytes, of the form 10xxxxxx, start nothing and are
// skipped.
std::vector<std::size_t> utf8_offsets(std::string_view s) {
  std::vector<std::size_t> offs;
  offs.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offs.push_back(i);
  offs.push_back(s.size());
  return offs;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// ---- printf-style formatting ---------------------------------------------------------------------

static std::string c_format(const std::string& spec, auto value) {
  // Most results fit a small buffer: one pass then, and a second only for a long one.
  char small[64];
  // The conversion in spec must match the C type of value, as the compiler can't check a format
  // built at run time; callers add ll for integers. n leaves out the terminating zero, so a result
  // of 64 characters no longer fits and takes the second pass.
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) throw EvalError("bad format");
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  // snprintf needs room for its terminating zero, hence the extra byte, which the resize removes
  // again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "%.Nf" and "%+.Nf" (no width, no other flag) of a finite number; absent for any other spec.
static std::optional<std::string> fixed_format(const std::string& spec, double value) {
  std::size_t at = 1;
  const bool plus = spec.size() > at && spec[at] == '+';
  if (plus) ++at;
  if (spec.size() <= at + 1 || spec[at] != '.' || !std::isfinite(value)) return std::nullopt;
  int precision = 0;
  for (std::size_t k = at + 1; k < spec.size(); ++k) {
    if (spec[k] < '0' || spec[k] > '9') return std::nullopt;
    precision = precision * 10 + (spec[k] - '0');
  }
  if (precision > 30) return std::nullopt;
  char buf[400];
  // The number is written from the second byte on, which leaves room to put a plus in front
  // without moving the digits. 400 bytes suffice for the largest double: 309 digits, a point, 30
  // decimals and a sign.
  char* start = buf + 1;
  const auto r = std::to_chars(start, buf + sizeof buf, value, std::chars_format::fixed, precision);
  if (r.ec != std::errc()) return std::nullopt;
  if (plus && *start != '-') *--start = '+';
  return std::string(start, r.ptr);
}

// An undefined value or an engine object holds a null JSON and so fails here as well, with its own
// kind named in the message. conv serves only that message.
static double number_arg(const Value& v, char conv) {
  const Json& j = v.json();
  if (!is_num(j) || v.object())
    throw EvalError(std::string("%") + conv + " format: a real number is required, not " + type_name(v));
  return as_double(j);
}

// Walks fmt once and rebuilds each conversion as a C spec holding flags, width and precision, to
// which the matching case adds the length and the letter. Arguments are used strictly in order. As
// in Python's % operator, too few and too many are both errors.
std::string printf_format(std::string_view fmt, const std::vector<Value>& args) {
  std::string out;
  std::size_t next = 0;
  auto take = [&]() -> const Value& {
    if (next >= args.size()) throw EvalError("not enough arguments for format string");
    return args[next++];
  };
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) throw EvalError("incomplete format");
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    std::string spec = "%";
    while (i < fmt.size() && std::string_view("-+ 0#").find(fmt[i]) != std::string_view::npos)
      spec += fmt[i++];
    // Used for the width and again for the precision. A star takes its number from the next
    // argument, before the value itself is taken, so the order of the two calls matters. The
    // limits keep a template from asking for an enormous output.
    auto digits = [&] {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        std::int64_t w = as_int(take().json());
        if (w > 99999 || w < -99999) throw EvalError("format width too large");
        spec += std::to_string(w);
        return;
      }
      std::size_t start = i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec += fmt[i++];
      if (i - start > 5) throw EvalError("format width or precision too large");
    };
    digits();
    if (i < fmt.size() && fmt[i] == '.') {
      spec += fmt[i++];
      digits();
    }
    while (i < fmt.size() && std::string_view("hlLqjzt").find(fmt[i]) != std::string_view::npos) ++i;
    // Length modifiers such as the l in %ld were skipped above: the size of the argument is
    // decided by this code, which adds its own ll, not by the template.
    if (i >= fmt.size()) throw EvalError("incomplete format");
    char conv = fmt[i];
    switch (conv) {
      case 's':
      case 'r': {
        const Value& v = take();
        std::string s;
        // Only a plain JSON value has a repr form with quotes. Undefined and engine objects print
        // the same for both conversions.
        if (conv == 'r' && !v.is_undefined() && !v.object())
          append_repr(s, v.json());
        else
          s = to_text(v);
        out += c_format(spec + "s", s.c_str());
        break;
      }
      case 'd':
      case 'i':
      case 'u': {
        const Value& v = take();
        // An integer prints exactly: through a double, one above 2^53 would lose its last digits.
        long long n = is_int(v.json()) && !v.object() ? as_int(v.json()) : as_int(Json(number_arg(v, conv)));
        out += c_format(spec + "lld", n);
        break;
      }
      case 'x':
      case 'X':
      case 'o': {
        const Value& v = take();
        if (!is_int(v.json())) throw EvalError(std::string("%") + conv + " format: an integer is required");
        long long n = as_int(v.json());
        // Negated as unsigned: -n overflows for the smallest integer.
        auto magnitude =
            n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
        std::string s = c_format(spec + "ll" + conv, magnitude);
        if (n < 0) s.insert(s.find_first_not_of(' '), 1, '-');
        out += s;
        break;
      }
      case 'f': {
        // The page-wide "%.3f" of quantities, without the C library's formatter: a long table prints
        // hundreds of thousands of them. Same digits: both round the exact binary value.
        const double x = number_arg(take(), conv);
        if (auto fast = fixed_format(spec, x)) {
          out += *fast;
        } else {
          out += c_format(spec + conv, x);
        }
        break;
      }
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        out += c_format(spec + conv, number_arg(take(), conv));
        break;
      case 'c': {
        const Value& v = take();
        if (v.json().is_string())
          out += v.json().get_ref<const std::string&>();
        else
          out.push_back(static_cast<char>(as_int(v.json())));
        break;
      }
      default:
        throw EvalError(std::string("unsupported format character '") + conv + "'");
    }
  }
  if (next < args.size()) throw EvalError("not all arguments converted during string formatting");
  return out;
}

// ---- str.format ------------------------------------------------------------------------------------

static std::string group_thousands(const std::string& digits, char sep) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out.push_back(digits[static_cast<std::size_t>(i)]);
    int left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out.push_back(sep);
  }
  return out;
}

// Reads spec strictly in Python's order: fill and alignment, sign, 0, width, grouping, precision,
// type. Then it builds the digits without a sign, adds sign and padding, and pads the rest by code
// points. An empty spec is plain str(), so True stays True, while any numeric spec prints it as 1.
std::string format_spec(const Value& v, std::string_view spec) {
  if (spec.empty()) return to_text(v);
  char fill = ' ', align = 0, sign = '-', type = 0, group = 0;
  std::size_t i = 0;
  // The second character is tested first, so that an alignment character can itself serve as fill.
  // In *^9 the fill is a star, the alignment is centre and the width 9.
  if (spec.size() >= 2 && std::string_view("<>^=").find(spec[1]) != std::string_view::npos) {
    fill = spec[0];
    align = spec[1];
    i = 2;
  } else if (std::string_view("<>^=").find(spec[0]) != std::string_view::npos) {
    align = spec[0];
    i = 1;
  }
  if (i < spec.size() && std::string_view("+- ").find(spec[i]) != std::string_view::npos) sign = spec[i++];
  if (i < spec.size() && spec[i] == '0') {
    // A leading 0 means zero fill between sign and digits, unless the spec already named an
    // alignment.
    fill = '0';
    if (!align) align = '=';
    ++i;
  }
  std::size_t width = 0;
  // The bound in the loop keeps the sum from overflowing on a long run of digits. Such a width is
  // then refused by the checks below.
  while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9' && width < 1000000)
    width = width * 10 + static_cast<std::size_t>(spec[i++] - '0');
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) group = spec[i++];
  int prec = -1;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    prec = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9' && prec < 1000000)
      prec = prec * 10 + (spec[i++] - '0');
  }
  if (i < spec.size()) type = spec[i++];
  if (i != spec.size()) throw EvalError("invalid format specifier '" + std::string(spec.substr(0, 20)) + "'");
  if (width > 100000 || prec > 1000) throw EvalError("format width or precision too large");

  const Json& j = v.json();
  std::string body;
  bool negative = false;
  bool numeric = is_num(j) && !v.object() && type != 's';
  if (numeric) {
    char t = type;
    if (!t) t = is_int(j) ? 'd' : 'g';
    if (t == 'd' || t == 'n') {
      if (!is_int(j)) throw EvalError("unknown format code 'd' for object of type 'float'");
      long long n = as_int(j);
      negative = n < 0;
      // The magnitude is taken as unsigned, because the smallest int64 has no positive
      // counterpart.
      body =
          std::to_string(negative ? -static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n));
      if (group) body = group_thousands(body, group);
    } else if (t == 'f' || t == 'F' || t == 'e' || t == 'E' || t == 'g' || t == 'G' || t == '%') {
      double d = as_double(j);
      // The percent type scales first and then formats like f: 0.256 with .1% gives 25.6%.
      if (t == '%') d *= 100;
      negative = std::signbit(d) && !(d == 0 && !std::signbit(d));
      double a = std::fabs(d);
      // With neither type nor precision a float prints as str() shows it, not with the six
      // significant digits that g would give.
      if (!type && prec < 0) {
        body = format_float(a);
      } else {
        char ct = t == '%' ? 'f' : t;
        body = c_format("%." + std::to_string(prec < 0 ? 6 : prec) + ct, a);
      }
      if (group) {
        // Only the integer part is grouped. Searching for the first non-digit instead of a point
        // also stops at an exponent or at the letters of inf and nan.
        std::size_t dot = body.find_first_not_of("0123456789");
        std::string ip = body.substr(0, dot);
        body = group_thousands(ip, group) + (dot == std::string::npos ? "" : body.substr(dot));
      }
      if (t == '%') body += '%';
    } else {
      throw EvalError(std::string("unknown format code '") + t + "'");
    }
    std::string signs = negative ? "-" : (sign == '+' ? "+" : (sign == ' ' ? " " : ""));
    // This padding goes between the sign and the digits: -42 with 06d becomes -00042. The body
    // then has its full width, so the general padding at the end finds nothing to do.
    if (align == '=' && body.size() + signs.size() < width)
      body = signs + std::string(width - body.size() - signs.size(), fill) + body;
    else
      body = signs + body;
    if (!align) align = '>';
  } else {
    body = to_text(v);
    if (prec >= 0) {
      auto offs = utf8_offsets(body);
      // For text the precision is a maximum length in code points. offs holds one entry more than
      // there are code points, so the test means that prec is below the length, and the cut never
      // falls inside a character.
      if (static_cast<std::size_t>(prec) + 1 < offs.size()) body.resize(offs[static_cast<std::size_t>(prec)]);
    }
    if (!align) align = '<';
  }
  std::size_t len = utf8_length(body);
  if (len >= width) return body;
  std::size_t pad = width - len;
  switch (align) {
    case '<':
      return body + std::string(pad, fill);
    case '^':
      // When the padding is odd the extra fill goes to the right: 3 is split into 1 and 2.
      return std::string(pad / 2, fill) + body + std::string(pad - pad / 2, fill);
    default:
      return std::string(pad, fill) + body;
  }
}

// Doubled braces stand for one brace, and a lone closing brace is copied as it is. Each field is
// looked up by automatic index, number or name, followed along its path if it has one, and printed
// through format_spec.
std::string python_format(std::string_view fmt, const CallArgs& args) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') ++i;
      out.push_back('}');
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    std::size_t end = fmt.find('}', i);
    if (end == std::string_view::npos) throw EvalError("single '{' encountered in format string");
    std::string_view field = fmt.substr(i + 1, end - i - 1);
    std::string_view spec;
    // The colon is looked for first, so an exclamation mark after it belongs to the spec, where it
    // may be a fill character.
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    if (auto bang = field.find('!'); bang != std::string_view::npos) field = field.substr(0, bang);
    // A field may continue with .attr or [key] after its name.
    std::size_t split = field.find_first_of(".[");
    std::string_view head = field.substr(0, split);
    const Value* v = nullptr;
    if (head.empty()) {
      // Empty fields count on their own: auto_index doesn't move for fields with a number or a
      // name, so both kinds may be mixed in one string.
      v = auto_index < args.positional.size() ? &args.positional[auto_index] : nullptr;
      ++auto_index;
    } else if (head.find_first_not_of("0123456789") == std::string_view::npos) {
      std::size_t n = static_cast<std::size_t>(std::stoul(std::string(head)));
      v = n < args.positional.size() ? &args.positional[n] : nullptr;
    } else {
      v = args.find(head);
    }
    if (!v) throw EvalError("format: no argument for field '{" + std::string(field) + "}'");
    Value val = *v;
    if (split != std::string_view::npos) {
      std::string path;
      // Both ways of access become one dotted path: for a[0].b the rest [0].b turns into .0.b, and
      // the first point is dropped before get_path follows it.
      for (char ch : field.substr(split))
        if (ch == '[' || ch == '.')
          path.push_back('.');
        else if (ch != ']')
          path.push_back(ch);
      val = get_path(val, std::string_view(path).substr(1));
    }
    out += format_spec(val, spec);
    // The loop's own increment then steps past the closing brace.
    i = end;
  }
  return out;
}

}  // namespace detail
}  // namespace kov::tmpl

namespace kov::tmpl::detail {
namespace {

// Simple one-to-one case mapping for Latin-1, Latin Extended-A, Greek and Cyrillic; other code
// points are left as they are (no locale, no special casing such as ß to SS).
char32_t cp_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return 'I';
  // In these ranges capital and small letters alternate with the capital on the even code point,
  // so clearing the low bit gives the capital. The ranges on the next line have it on the odd one.
  // Dotless i is handled earlier because its capital is plain I, not its neighbour.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c - 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  // The final form of sigma shares its capital with the ordinary one, so lowering the result gives
  // the ordinary sigma, not the final one.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3C9) return c - 32;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 37;
  if (c == 0x3CC) return 0x38C;
  if (c >= 0x3CD && c <= 0x3CE) return c - 63;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Mirrors cp_upper range by range, and map_case relies on both to tell whether a character has
// case at all. A range added to one therefore needs its counterpart in the other.
char32_t cp_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // The capital of y with diaeresis lies outside Latin-1 while its small letter is inside, so
  // neither the offset of 32 nor the alternating rule fits it.
  if (c == 0x178) return 0xFF;
  if (c == 0x130) return 'i';
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c : c + 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c >= 0x38E && c <= 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Decodes one code point at s[i] (advancing i); an invalid byte comes back as itself with ok=false.
char32_t decode(std::string_view s, std::size_t& i, bool& ok) {
  auto b = static_cast<unsigned char>(s[i]);
  ok = true;
  // The leading bits give the length: 110 starts two bytes, 1110 three and 11110 four. A stray
  // continuation byte gets 0 and is treated as invalid, as is a sequence cut off by the end of the
  // text.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ok = false;
    ++i;
    return b;
  }
  char32_t c = len == 1 ? b : (b & (0x7F >> len));
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      ok = false;
      // Only the lead byte is skipped, so decoding resumes at the very next byte and a valid
      // character after a broken sequence isn't lost.
      ++i;
      return b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

// mode: 'U' upper, 'L' lower, 'T' Jinja's title filter, 'C' capitalize, 'P' Python's str.title().
std::string map_case(std::string_view s, char mode) {
  std::string out;
  out.reserve(s.size());
  bool start = true;
  bool first = true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    bool ok;
    char32_t c = decode(s, i, ok);
    if (!ok) {
      // An invalid byte is copied unchanged instead of being encoded as a code point, which would
      // turn it into two bytes. It doesn't count as a letter or a separator either, so start and
      // first keep their values.
      out.push_back(s[at]);
      continue;
    }
    char32_t m = c;
    switch (mode) {
      case 'U':
        m = cp_upper(c);
        break;
      case 'L':
        m = cp_lower(c);
        break;
      case 'C':
        m = first ? cp_upper(c) : cp_lower(c);
        break;
      case 'T': {
        // Here only white space, hyphens and opening brackets begin a new word, so it's 3rd
        // becomes It's 3rd. Mode P begins one after any character without case, which gives It'S
        // 3Rd.
        bool sep = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' ||
                   c == '(' || c == '{' || c == '[' || c == '<';
        m = sep ? c : (start ? cp_upper(c) : cp_lower(c));
        start = sep;
        break;
      }
      case 'P': {
        bool cased = cp_upper(c) != c || cp_lower(c) != c;
        m = cased ? (start ? cp_upper(c) : cp_lower(c)) : c;
        start = !cased;
        break;
      }
    }
    first = false;
    append_utf8(out, m);
  }
  return out;
}

}  // namespace

std::string utf8_upper(std::string_view s) { return map_case(s, 'U'); }
std::string utf8_lower(std::string_view s) { return map_case(s, 'L'); }
std::string utf8_title(std::string_view s) { return map_case(s, 'T'); }
std::string utf8_capitalize(std::string_view s) { return map_case(s, 'C'); }
std::string utf8_python_title(std::string_view s) { return map_case(s, 'P'); }

// The inverse of decode: each continuation byte carries six bits and the lead byte the rest. The
// euro sign, 0x20AC, needs three bytes and becomes E2 82 AC. The four-byte form is valid UTF-8
// only up to 0x10FFFF, so cp must not exceed that.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kov::tmpl::detail
