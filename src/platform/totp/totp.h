// Time-based one-time passwords (RFC 6238 with HMAC-SHA-1, 6 digits, 30-second steps) for
// authenticator apps: shared secrets in base32, codes, verification and the otpauth:// address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov::totp {

inline constexpr int DIGITS = 6;
inline constexpr std::int64_t PERIOD_SECONDS = 30;

// length characters drawn uniformly from the RFC 4648 base32 alphabet (A-Z, 2-7) with the
// secure random source; 32 characters carry 160 bits.
std::string random_base32_secret(std::size_t length = 32);

// The code of the 30-second step that holds unix_time, as 6 digits with leading zeros.
// The secret is base32, letter case ignored, padding optional; throws std::invalid_argument
// (without echoing the secret) when it is not valid base32 or is empty, or the time is negative.
std::string code_at(std::string_view secret, std::int64_t unix_time);

// Whether code equals the code of unix_time's step or of one of the `window` steps before or
// after it (window 0: the current step only). Every step of the window is compared, in time that
// does not depend on where or whether the code matches. A code that is not exactly 6 digits is
// refused. Throws like code_at for a bad secret.
bool verify(std::string_view secret, std::string_view code, std::int64_t unix_time, int window = 0);

// "otpauth://totp/<issuer>:<account>?secret=<secret>&issuer=<issuer>", issuer and account
// percent-encoded (only RFC 3986 unreserved characters stay as they are, a blank is "%20").
// Digits, period and algorithm are left to the apps' defaults, which are the ones used here.
// An empty issuer gives the label "<account>" and no issuer parameter.
std::string provisioning_uri(std::string_view secret, std::string_view account, std::string_view issuer);

}  // namespace kov::totp
