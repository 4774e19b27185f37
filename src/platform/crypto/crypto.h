// Digests, message authentication, secure random bytes and the text encodings they travel in.
// Thin wrappers over OpenSSL so the rest of the system never touches its C interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kov::crypto {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Raw 20-byte SHA-1, only where a standard names it (name-based uuids); never for secrets.
std::string sha1(std::string_view data);
// Raw HMAC-SHA1 and PBKDF2 over HMAC-SHA1 (`length` bytes), only where a file format names them (the
// encrypted database's pages); throw std::runtime_error if OpenSSL fails.
std::string hmac_sha1(std::string_view key, std::string_view data);
std::string pbkdf2_hmac_sha1(std::string_view password, std::string_view salt, int iterations,
                             std::size_t length);

// Lower-case hexadecimal forms, the way digests are stored and compared in text columns.
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// n bytes from the operating system's secure generator; throws std::runtime_error if it fails.
std::string random_bytes(std::size_t n);
// n random bytes as hexadecimal (2n characters) and as URL-safe base64 without padding.
std::string token_hex(std::size_t n);
std::string token_urlsafe(std::size_t n);

std::string hex_encode(std::string_view bytes);
// Throws std::invalid_argument on odd length or a non-hex character.
std::string hex_decode(std::string_view hex);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // '-' and '_', no padding
// Accept both alphabets, with or without padding; throws std::invalid_argument on bad input.
std::string base64_decode(std::string_view text);

// Percent-encoding (RFC 3986): keeps A-Z a-z 0-9 - . _ ~ and the characters of `safe`; every other
// byte becomes %XX (upper case). Decoding takes '+' as a blank when `plus_as_space`, and throws
// std::invalid_argument on a truncated or malformed escape.
std::string percent_encode(std::string_view text, std::string_view safe = "");
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Compares in time that depends only on the lengths, for secrets and signatures.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kov::crypto
