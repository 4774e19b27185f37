// Percent-encoding of URL parts and the parsing of query strings and Cookie headers.
// Decoding is strict: bad escapes and text that is not UTF-8 are refused, never passed on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "platform/web/datastructures.h"

namespace kov::web {

// Thrown for malformed percent-encoding or invalid UTF-8 in decoded text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encodes every byte outside the unreserved set (and outside `safe`).
std::string url_quote(std::string_view text, std::string_view safe = "");
// Decodes %XX escapes (and '+' as a blank when plus_as_space); throws DecodeError.
std::string url_unquote(std::string_view text, bool plus_as_space = false);
// a=1&b=2 with '+' for blanks; throws DecodeError.
MultiDict parse_query(std::string_view query);
std::string encode_query(const MultiDict& values);
// "a=b; c=d" into name/value pairs, surrounding quotes removed; never throws.
MultiDict parse_cookie_header(std::string_view header);
using text::is_valid_utf8;
// Escapes &, <, >, " and ' for HTML text and attributes.
std::string html_escape(std::string_view text);

}  // namespace kov::web
