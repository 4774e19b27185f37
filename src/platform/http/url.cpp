#include "platform/http/url.h"

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kov::http {

std::string percent_encode(std::string_view text, std::string_view safe) {
  return crypto::percent_encode(text, safe);
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  return crypto::percent_decode(text, plus_as_space);
}

void set_param(QueryParams& params, const std::string& name, const std::string& value) {
  for (auto& entry : params) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  params.emplace_back(name, value);
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::string with_query(std::string_view url, const QueryParams& params) {
  std::string out(url);
  if (params.empty()) return out;
  out.push_back(out.find('?') == std::string::npos ? '?' : '&');
  out += encode_query(params);
  return out;
}

std::string redact_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  std::string_view scheme;
  std::string_view rest = url;
  if (scheme_end != std::string_view::npos) {
    scheme = url.substr(0, scheme_end + 3);
    rest = url.substr(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t authority_end = rest.find('/');
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string out(scheme);
  out += authority;
  out += path;
  return out;
}

}  // namespace kov::http
