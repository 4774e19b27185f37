// The auth blueprint's public helpers: the first-pull mark, the e-mail pattern, device mode, the
// enrolment code's canonical form and digest, and the reading of a cloud function's answer.
#include <locale.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <regex>

#include "platform/crypto/crypto.h"
#include "routes/auth/parts.h"

namespace kov::routes::auth {

using parts::setting_text;

bool first_pull_pending(const web::Session& session, const std::string& store_uuid) {
  const Json marked = session.get(FIRST_PULL_SESSION_KEY);
  return !store_uuid.empty() && marked.is_string() && marked.get<std::string>() == store_uuid;
}

bool is_email(std::string_view text) {
  static const std::regex pattern(EMAIL_PATTERN);
  std::string subject(text);
  if (!subject.empty() && subject.back() == '\n') subject.pop_back();
  return std::regex_match(subject, pattern);
}

bool device_mode(const web::Settings& settings) { return setting_text(settings, "STORE_UUID").has_value(); }

bool enrolled_till(const web::Settings& settings) {
  return device_mode(settings) && !parts::is_cloud_service(settings);
}

std::string normalised_code(std::string_view raw) {
  // Codes are typed on any keyboard: letters and digits of every script count, upper-cased with the C
  // library's Unicode tables, and every separator is dropped. Bytes that are not UTF-8 count as
  // themselves when they are ASCII letters or digits.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  std::string normal;
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < raw.size()) {
    wchar_t wc = 0;
    const std::size_t used =
        utf8 ? std::mbrtowc(&wc, raw.data() + at, raw.size() - at, &state) : static_cast<std::size_t>(-1);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      const unsigned char c = static_cast<unsigned char>(raw[at]);
      if (c < 0x80 && std::isalnum(c)) normal += static_cast<char>(std::toupper(c));
      ++at;
      state = {};
      continue;
    }
    if (std::iswalnum(static_cast<wint_t>(wc))) {
      char out[MB_LEN_MAX] = {};
      std::mbstate_t out_state{};
      const std::size_t n =
          std::wcrtomb(out, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &out_state);
      if (n != static_cast<std::size_t>(-1)) normal.append(out, n);
    }
    at += used;
  }
  if (utf8) uselocale(previous);
  return normal;
}

std::string hash_code(std::string_view raw) { return crypto::sha256_hex(normalised_code(raw)); }

Json activation_rpc_payload(const Json& result) {
  if (result.is_array()) return !result.empty() && result[0].is_object() ? result[0] : Json::object();
  if (!result.is_object()) return Json::object();
  auto data = result.find("data");
  if (data != result.end() && data->is_array())
    return !data->empty() && (*data)[0].is_object() ? (*data)[0] : Json::object();
  if (data != result.end() && data->is_object()) return *data;
  return result;
}

}  // namespace kov::routes::auth
