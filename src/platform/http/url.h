// Percent-encoding of URL parts and query strings, and a form of a URL that is safe to log.
// Encoding keeps the RFC 3986 unreserved characters and writes every other byte as %XX.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Gives the first parameter called `name` this value, or appends one when there is none.
void set_param(QueryParams& params, const std::string& name, const std::string& value);

// Keeps A-Z a-z 0-9 - . _ ~ and the characters of `safe`; every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view text, std::string_view safe = "");
// Decodes %XX escapes (and '+' as a blank when `plus_as_space`); throws std::invalid_argument on a
// malformed escape.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// "a=1&b=x%20y": names and values encoded, in the given order.
std::string encode_query(const QueryParams& params);
// Appends the encoded params to the URL with '?' or '&'; the URL itself is taken as it is.
std::string with_query(std::string_view url, const QueryParams& params);

// scheme://host[:port]/path without user information, query or fragment: query strings and
// user information may carry keys, so error texts and log lines use this form only.
std::string redact_url(std::string_view url);

}  // namespace kov::http
