/*
 * Wraps OpenSSL's hashes, keyed hashes, key derivation and random source, and converts bytes to
 * and from hex, base64 and percent-encoded text. The hash functions return raw bytes in a
 * std::string, and the hex and token forms pass such bytes through the encoders further down. A
 * failing OpenSSL call throws std::runtime_error, while text that cannot be decoded throws
 * std::invalid_argument. No state is kept between calls, so they need no particular order.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kov::crypto {

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  // The result is 32 raw bytes, which may include zero bytes, so the string is built from the
  // length and not from a terminator.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("sha1 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// Returns the raw 32-byte code; a caller that needs printable text uses hmac_sha256_hex. HMAC
// reports failure with a null pointer, unlike the digest calls, which return 1 on success.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    throw std::runtime_error("hmac_sha256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    throw std::runtime_error("hmac_sha1 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// Derives exactly `length` raw bytes. The same password, salt, iteration count and length must be
// used again to get the same key, so a caller has to keep the last three with whatever it stores.
std::string pbkdf2_hmac_sha1(std::string_view password, std::string_view salt, int iterations,
                             std::size_t length) {
  // The string is sized beforehand because OpenSSL writes straight into its buffer.
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha1(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("pbkdf2_hmac_sha1 failed");
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes need no call to the generator and give an empty string. A failure throws, so the
  // zero-filled buffer is never returned as if it were random.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  return out;
}

// The argument counts random bytes, not characters: 16 bytes give 32 hex digits here and 22
// characters in the URL form, which has no padding.
std::string token_hex(std::size_t n) { return hex_encode(random_bytes(n)); }
std::string token_urlsafe(std::size_t n) { return base64url_encode(random_bytes(n)); }

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 8 to 15 and not
  // to a negative one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

namespace {
// Takes both letter cases and returns -1 for anything else, which hex_decode and percent_decode
// turn into an exception.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex text has an odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("hex text has a non-hex character");
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. One or
// two bytes left at the end give two or three characters, filled up to four with "=" only when
// `pad` is set. The single byte "M" (77) gives indexes 19 and 16, so "TQ==" padded and "TQ"
// without.
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18 & 63], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18 & 63], alphabet[v >> 12 & 63]};
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {alphabet[v >> 18 & 63], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63]};
    if (pad) out += "=";
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Reads both the standard and the URL alphabet, with or without padding, so it takes the output of
// either encoder above. Line breaks and blanks are refused like other foreign characters.
std::string base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over holds 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) throw std::invalid_argument("base64 text has an impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else throw std::invalid_argument("base64 text has a character outside its alphabet");
    // Older bits run off the top of the unsigned value harmlessly, since at most the lowest 14 are
    // still needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "TQ" the two characters give 12 bits: the upper eight are 77, "M", and the remaining
    // four are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" gives
// "%C3%A9". Characters in `safe` pass unchanged; a "%" in the text is itself escaped unless listed
// there.
std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || safe.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

// With `plus_as_space`, "a+b%2B" becomes "a b+": an escaped plus stays a plus because decoded
// bytes are not looked at again.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end throws instead of reading past
      // it.
      if (i + 2 >= text.size()) throw std::invalid_argument("truncated percent escape");
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) throw std::invalid_argument("malformed percent escape");
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // settled first. Its time does not depend on where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kov::crypto
