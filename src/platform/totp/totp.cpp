/*
 * Makes base32 secrets, generates and checks time-based one-time codes through liboath, and builds
 * the otpauth URI that carries a secret to an authenticator app. Both code_at and verify decode
 * the secret into a Key and hand it to code_for, so generating and checking share one calculation.
 * decode_secret first runs liboath's initialisation, whose result is kept for the life of the
 * process.
 */
#include "platform/totp/totp.h"

#include <liboath/oath.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kov::totp {
namespace {

constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The result is static, so a failed initialisation is not retried: each later call throws again.
// Threads arriving during the first call wait for it to finish.
void ensure_oath() {
  static std::once_flag once;
  static int rc = OATH_OK;
  std::call_once(once, [] { rc = oath_init(); });
  if (rc != OATH_OK) throw std::runtime_error(std::string("liboath init failed: ") + oath_strerror(rc));
}

// Decoded key bytes, wiped before they are freed.
struct KeyDeleter {
  // The pointer alone does not tell its length, so the deleter carries it; code_for also reads it
  // as the key length.
  std::size_t size = 0;
  void operator()(char* p) const {
    // Writes through a volatile pointer keep the compiler from dropping them as stores to memory
    // about to be freed.
    volatile char* v = p;
    for (std::size_t i = 0; i < size; ++i) v[i] = 0;
    std::free(p);
  }
};
using Key = std::unique_ptr<char, KeyDeleter>;

Key decode_secret(std::string_view secret) {
  ensure_oath();
  std::string upper(secret);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  char* out = nullptr;
  std::size_t len = 0;
  int rc = oath_base32_decode(upper.data(), upper.size(), &out, &len);
  // Takes ownership before the result is checked, so the throw below also wipes and frees what was
  // decoded.
  Key key(out, KeyDeleter{len});
  for (char& c : upper) c = 0;
  if (rc != OATH_OK || len == 0) throw std::invalid_argument("TOTP secret is not valid base32");
  return key;
}

std::string code_for(const Key& key, std::int64_t unix_time) {
  // One byte more than the digits, for the terminating zero liboath writes.
  char out[DIGITS + 1] = {};
  int rc =
      oath_totp_generate(key.get(), key.get_deleter().size, static_cast<time_t>(unix_time),
                         static_cast<unsigned>(PERIOD_SECONDS), OATH_TOTP_DEFAULT_START_TIME, DIGITS, out);
  if (rc != OATH_OK) throw std::runtime_error(std::string("TOTP generation failed: ") + oath_strerror(rc));
  return std::string(out, DIGITS);
}

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Unsigned, so that bytes above 0x7F index HEX correctly: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
}

}  // namespace

std::string random_base32_secret(std::size_t length) {
  std::string bytes = crypto::random_bytes(length);
  std::string secret(length, 'A');
  // 256 is a multiple of 32, so the low five bits of a uniform byte are uniform.
  for (std::size_t i = 0; i < length; ++i) {
    // For example, 0xE5 & 0x1F is 5, which selects 'F'.
    secret[i] = BASE32_ALPHABET[static_cast<unsigned char>(bytes[i]) & 0x1F];
  }
  return secret;
}

std::string code_at(std::string_view secret, std::int64_t unix_time) {
  if (unix_time < 0) throw std::invalid_argument("TOTP time before the epoch");
  return code_for(decode_secret(secret), unix_time);
}

bool verify(std::string_view secret, std::string_view code, std::int64_t unix_time, int window) {
  Key key = decode_secret(secret);
  if (window < 0) throw std::invalid_argument("TOTP window must not be negative");
  bool well_formed = code.size() == static_cast<std::size_t>(DIGITS);
  for (char c : code) well_formed = well_formed && c >= '0' && c <= '9';
  // A malformed code is still compared against a code-sized text, so that its refusal takes
  // the same time as a wrong code's.
  std::string typed = well_formed ? std::string(code) : std::string(DIGITS, 'x');
  bool match = false;
  // Runs through the whole window even after a match, so the time taken does not tell which step
  // matched. A window of 1 tries the previous, current and next periods.
  for (int step = -window; step <= window; ++step) {
    const std::int64_t t = unix_time + step * PERIOD_SECONDS;
    if (t < 0) continue;  // no step before the epoch
    match |= crypto::constant_time_equal(code_for(key, t), typed);
  }
  return well_formed && match;
}

std::string provisioning_uri(std::string_view secret, std::string_view account, std::string_view issuer) {
  std::string uri = "otpauth://totp/";
  if (!issuer.empty()) {
    append_percent_encoded(uri, issuer);
    // This colon stays literal as the separator, while one inside the issuer or account becomes
    // "%3A".
    uri += ':';
  }
  append_percent_encoded(uri, account);
  uri += "?secret=";
  append_percent_encoded(uri, secret);
  if (!issuer.empty()) {
    uri += "&issuer=";
    append_percent_encoded(uri, issuer);
  }
  return uri;
}

}  // namespace kov::totp
