// The portal's enrolment codes and the fields its forms turn into codes and lifetimes.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/text/text.h"
#include "routes/auth/blueprint.h"
#include "routes/portal/blueprint.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {

std::string generate_activation_code(sys::Random& random) {
  std::string code;
  // 256 is a multiple of 32, so a byte's low five bits are a uniform draw from the alphabet.
  const std::string bytes = random.bytes(12);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += CODE_ALPHABET[static_cast<unsigned char>(bytes[i]) % CODE_ALPHABET.size()];
  }
  return code;
}

std::optional<int> code_lifetime(const std::optional<std::string>& field) {
  const std::string text = field ? text::trimmed(*field) : std::string();
  if (text.empty()) return 60;
  long long minutes = 0;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, minutes);
  if (ec == std::errc::result_out_of_range) return text[0] == '-' ? 15 : 1440;
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(minutes, 15, 1440));
}

namespace {

// The first `count` characters of a UTF-8 text (a character is a lead byte and its continuations).
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0, at = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++at;
  }
  return text.substr(0, at);
}

std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string branch_code(const std::string& typed, const std::string& name) {
  std::string code = text::trimmed(typed);
  if (code.empty()) code = auth::normalised_code(text::trimmed(name));
  return first_characters(ascii_upper(code), 6);
}

}  // namespace kov::routes::portal
