/*
 * Percent-encodes and decodes text, splits query strings and Cookie headers into name/value pairs,
 * and escapes text for HTML. Query names and values go through url_unquote, so one bad escape
 * fails the whole query with DecodeError. Cookie parsing decodes nothing: it drops pairs it cannot
 * use and leaves escapes in the values as they were sent.
 */
#include "platform/web/url_codec.h"

#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kov::web {
std::string url_quote(std::string_view text, std::string_view safe) {
  return crypto::percent_encode(text, safe);
}

std::string url_unquote(std::string_view text, bool plus_as_space) {
  std::string out;
  try {
    out = crypto::percent_decode(text, plus_as_space);
  } catch (const std::invalid_argument&) {
    throw DecodeError("malformed percent-encoding");
  }
  // The check needs the decoded bytes: %FF is plain ASCII as sent and only turns into invalid
  // UTF-8 here.
  if (!is_valid_utf8(out)) throw DecodeError("decoded text is not UTF-8");
  return out;
}

MultiDict parse_query(std::string_view query) {
  MultiDict out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // npos + 1 wraps to 0, so without this test the last pair would be read again for ever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splitting comes before decoding, so escaped separators stay in the text: a%3Db=1%262 gives
    // the name a=b and the value 1&2.
    std::string name = url_unquote(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : url_unquote(pair.substr(eq + 1), true);
    out.add(std::move(name), std::move(value));
  }
  return out;
}

std::string encode_query(const MultiDict& values) {
  std::string out;
  for (const auto& [k, v] : values.items()) {
    if (!out.empty()) out.push_back('&');
    out += url_quote(k);
    out.push_back('=');
    out += url_quote(v);
  }
  return out;
}

MultiDict parse_cookie_header(std::string_view header) {
  MultiDict out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = text::trim_blanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = text::trim_blanks(pair.substr(eq + 1));
    // The length test keeps a lone quote, which is both first and last character, from being
    // stripped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    out.add(std::string(text::trim_blanks(pair.substr(0, eq))), std::string(value));
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace kov::web
