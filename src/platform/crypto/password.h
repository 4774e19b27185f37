// Password hashes in the "method$salt$hex" text form that every till and the portal store and verify:
// PBKDF2-HMAC (the user record's scheme) and scrypt (the default scheme), generated and checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace kov::crypto {

// The method that new passwords on the user record are hashed with; the text gets ":1000000" added.
inline constexpr std::string_view kPbkdf2Method = "pbkdf2:sha256";
// The default scheme, which the text writes as "scrypt:32768:8:1".
inline constexpr std::string_view kScryptMethod = "scrypt";

inline constexpr std::uint64_t kDefaultPbkdf2Iterations = 1000000;
inline constexpr std::uint64_t kDefaultScryptN = 32768;
inline constexpr std::uint64_t kDefaultScryptR = 8;
inline constexpr std::uint64_t kDefaultScryptP = 1;
inline constexpr std::size_t kDefaultSaltLength = 16;

// Stored texts come from other machines, so their cost is bounded: a text asking for more is refused
// instead of tying up a request thread for minutes or allocating gigabytes. Both limits are several
// times the defaults above.
inline constexpr std::uint64_t kMaxPbkdf2Iterations = 10000000;
inline constexpr std::uint64_t kMaxScryptMemory = 256ull * 1024 * 1024;  // the 132·N·r·p bytes limit

// A hash text that this system cannot read: an unknown scheme, a wrong number of parameters or a
// parameter out of range. The message names the method part only, never the salt or the digest.
class PasswordHashError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A well-formed text whose scheme, digest or cost this platform does not compute. The message names
// the scheme ("scrypt", "pbkdf2") or says "unsupported".
class UnsupportedHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new hash text of password under method with a fresh salt of salt_length letters and digits drawn
// from the secure generator. Methods: "scrypt" or "scrypt:N:r:p"; "pbkdf2", "pbkdf2:<digest>" or
// "pbkdf2:<digest>:<iterations>"; missing parameters take the defaults above. Throws
// PasswordHashError / UnsupportedHashError for a method it cannot hash with, std::invalid_argument for
// salt_length 0, std::runtime_error when the random source fails.
std::string generate_password_hash(std::string_view password, std::string_view method = kScryptMethod,
                                   std::size_t salt_length = kDefaultSaltLength);

// The hash text of password under method with the given salt (salt must not contain "$"). For
// repeatable texts; new passwords take generate_password_hash.
std::string hash_password_with_salt(std::string_view password, std::string_view method,
                                    std::string_view salt);

// Whether password matches the stored text, the digests compared in constant time. A text with fewer
// than two "$" answers false. Throws PasswordHashError for an unreadable method part ("Invalid hash
// method '<m>'.", "'scrypt' takes 3 arguments.", "'pbkdf2' takes 2 arguments.") and
// UnsupportedHashError for what the platform cannot compute or a cost above the limits.
bool verify_password_hash(std::string_view password_hash, std::string_view password);

// verify_password_hash that answers false instead of throwing, for callers with nothing to report.
bool check_password_hash(std::string_view password_hash, std::string_view password) noexcept;

// The signature of verify_password_hash, so tests can stand in a platform that lacks a scheme.
using PasswordVerifier = std::function<bool(std::string_view password_hash, std::string_view password)>;

// The user record's password check: whether password matches the user's stored hash. It never throws
// and never logs the password or the hash. A hash this platform cannot compute answers false with the
// WARNING "User <username> attempted login with unsupported hash format. Password migration may be
// required." (plus an ERROR line when the hash is an scrypt text); any other failure, a missing hash
// included, answers false with the ERROR "Unexpected password check error for <username>: <error>".
bool check_password(spdlog::logger& log, std::string_view username,
                    const std::optional<std::string>& password_hash, std::string_view password,
                    const PasswordVerifier& verify = verify_password_hash);

}  // namespace kov::crypto
