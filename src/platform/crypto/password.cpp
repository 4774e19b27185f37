/*
 * Hashes passwords into "method$salt$hex" texts and checks a password against such a text. A
 * method string is parsed into a Method, which picks the PBKDF2 or the scrypt derivation, and the
 * raw key is then written as hex. Hashing and checking share that path: hashing joins the three
 * parts, checking cuts them apart and derives again with the stored method and salt. Cost limits
 * are tested before a derivation starts, since a stored text names its own cost. Two exception
 * types separate texts that cannot be read from those that cannot be computed, and the login check
 * at the end turns both into log lines and a plain false.
 */
#include "platform/crypto/password.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kov::crypto {

namespace {

// None of the 62 characters is '$', so a generated salt cannot be confused with the separators of
// the hash text. generate_salt depends on the count: its cut-off of 248 must stay a multiple of
// it.
constexpr std::string_view kSaltAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// This deleter and the two after it let unique_ptr release the OpenSSL handles on every exit, the
// throws included.
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// A method part, parsed, with every missing parameter filled in.
struct Method {
  // Decides which fields count: PBKDF2 uses digest and iterations, scrypt uses n, r and p, and the
  // rest keep their empty or zero start values.
  enum class Scheme { kPbkdf2, kScrypt };
  Scheme scheme = Scheme::kScrypt;
  std::string digest;
  std::uint64_t iterations = 0;
  std::uint64_t n = 0, r = 0, p = 0;

  // Spells out every parameter, so "pbkdf2" comes back as "pbkdf2:sha256:1000000". A stored text
  // therefore still verifies after the defaults change.
  std::string text() const {
    if (scheme == Scheme::kPbkdf2) return "pbkdf2:" + digest + ":" + std::to_string(iterations);
    return "scrypt:" + std::to_string(n) + ":" + std::to_string(r) + ":" + std::to_string(p);
  }
};

// Keeps empty parts and returns at least one part even for empty text, which is why parse_method
// may call front() unchecked. "scrypt:32768:8:1" gives four parts; "pbkdf2:" gives two, the second
// empty.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// Plain decimal digits only; nullopt for anything else or a value past 2^63.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum in the loop
  // cannot wrap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Reads only the form of the method; whether the digest exists and the cost is acceptable is left
// to the derive functions. scrypt takes all three parameters or none, while pbkdf2 may stop after
// the digest.
Method parse_method(std::string_view method) {
  const std::vector<std::string_view> parts = split(method, ':');
  const std::string_view scheme = parts.front();
  const std::size_t args = parts.size() - 1;
  Method m;
  if (scheme == "scrypt") {
    m.scheme = Method::Scheme::kScrypt;
    if (args == 0) {
      m.n = kDefaultScryptN;
      m.r = kDefaultScryptR;
      m.p = kDefaultScryptP;
      return m;
    }
    if (args != 3) throw PasswordHashError("'scrypt' takes 3 arguments.");
    auto n = parse_count(parts[1]), r = parse_count(parts[2]), p = parse_count(parts[3]);
    if (!n || !r || !p) throw PasswordHashError("'scrypt' takes 3 arguments.");
    m.n = *n;
    m.r = *r;
    m.p = *p;
    return m;
  }
  if (scheme == "pbkdf2") {
    m.scheme = Method::Scheme::kPbkdf2;
    if (args > 2) throw PasswordHashError("'pbkdf2' takes 2 arguments.");
    // An empty name, as in "pbkdf2:", passes here and is refused later by fetch_digest.
    m.digest = args >= 1 ? std::string(parts[1]) : "sha256";
    m.iterations = kDefaultPbkdf2Iterations;
    if (args == 2) {
      auto iterations = parse_count(parts[2]);
      if (!iterations || *iterations == 0) throw PasswordHashError("Invalid pbkdf2 iteration count.");
      m.iterations = *iterations;
    }
    return m;
  }
  throw PasswordHashError("Invalid hash method '" + std::string(method) + "'.");
}

// The digest by the name a hash text gives it ("sha256", also "sha3_256" for "SHA3-256").
std::unique_ptr<EVP_MD, MdFree> fetch_digest(const std::string& name) {
  std::unique_ptr<EVP_MD, MdFree> md;
  if (!name.empty()) {
    // The mark lets the pop below drop the errors a failed fetch leaves on the thread's OpenSSL
    // queue, where a later caller could take them for its own.
    ERR_set_mark();
    md.reset(EVP_MD_fetch(nullptr, name.c_str(), nullptr));
    if (!md && name.find('_') != std::string::npos) {
      std::string dashed = name;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      md.reset(EVP_MD_fetch(nullptr, dashed.c_str(), nullptr));
    }
    ERR_pop_to_mark();
  }
  // An extendable-output digest has no fixed length to derive and is no HMAC digest.
  if (!md || (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF) != 0 || EVP_MD_get_size(md.get()) <= 0)
    throw UnsupportedHashError("unsupported hash type " + name);
  return md;
}

std::string derive_pbkdf2(const Method& m, std::string_view password, std::string_view salt) {
  // Besides bounding the work, this keeps the count within int, which the cast in the OpenSSL call
  // relies on.
  if (m.iterations > kMaxPbkdf2Iterations)
    throw UnsupportedHashError("unsupported pbkdf2 cost: more than " + std::to_string(kMaxPbkdf2Iterations) +
                               " iterations");
  auto md = fetch_digest(m.digest);
  if (password.size() > INT_MAX || salt.size() > INT_MAX)
    throw std::length_error("password or salt too long");
  // The key is as long as the digest: 32 bytes for sha256, so 64 hex characters in the text.
  std::string key(static_cast<std::size_t>(EVP_MD_get_size(md.get())), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(m.iterations), md.get(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("pbkdf2 derivation failed");
  }
  return key;
}

std::string derive_scrypt(const Method& m, std::string_view password, std::string_view salt) {
  // A power of two has a single set bit, which n & (n - 1) clears: 32768 & 32767 is 0, while 24 &
  // 23 leaves 16.
  const bool power_of_two = m.n >= 2 && (m.n & (m.n - 1)) == 0;
  if (!power_of_two || m.r == 0 || m.p == 0) throw PasswordHashError("Invalid scrypt parameters.");
  // The scheme's own memory limit, 132·N·r·p bytes, which also bounds the work (N·r·p). Each factor
  // is checked first so that the product cannot overflow.
  const auto too_costly = [&] {
    // With each factor at most 2^28 the 128-bit product stays below 2^92. The defaults come to 132
    // * 32768 * 8 * 1 = 34603008 bytes, against a limit of 268435456.
    if (m.n > kMaxScryptMemory || m.r > kMaxScryptMemory || m.p > kMaxScryptMemory) return true;
    return static_cast<unsigned __int128>(132) * m.n * m.r * m.p > kMaxScryptMemory;
  };
  if (too_costly())
    throw UnsupportedHashError("unsupported scrypt cost: memory limit above " +
                               std::to_string(kMaxScryptMemory) + " bytes");

  ERR_set_mark();
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr));
  ERR_pop_to_mark();
  if (!kdf) throw UnsupportedHashError("scrypt is unsupported on this platform");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::runtime_error("scrypt context allocation failed");

  // The cost check has to come first: it keeps this 64-bit product from overflowing and the 32-bit
  // casts from losing bits. These locals must live until the derive call, because params holds
  // pointers to them.
  std::uint64_t n = m.n, mem = 132 * m.n * m.r * m.p;
  std::uint32_t r = static_cast<std::uint32_t>(m.r), p = static_cast<std::uint32_t>(m.p);
  // OpenSSL only reads the buffers; an empty one still needs a valid pointer.
  char empty = '\0';
  void* pass_ptr = password.empty() ? &empty : const_cast<char*>(password.data());
  void* salt_ptr = salt.empty() ? &empty : const_cast<char*>(salt.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass_ptr, password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_ptr, salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &mem),
      OSSL_PARAM_construct_end(),
  };
  // scrypt has no natural output length; these texts carry 64 bytes, so 128 hex characters.
  std::string key(64, '\0');
  ERR_set_mark();
  const int ok = EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
  ERR_pop_to_mark();
  // The limit above is met, so a refusal means parameters the scheme itself rejects (a block too small
  // for its own memory limit, N too large for r).
  if (ok != 1) throw PasswordHashError("Invalid scrypt parameters.");
  return key;
}

std::string derive_hex(const Method& m, std::string_view password, std::string_view salt) {
  const std::string key = m.scheme == Method::Scheme::kPbkdf2 ? derive_pbkdf2(m, password, salt)
                                                              : derive_scrypt(m, password, salt);
  return hex_encode(key);
}

// Draws rounds of random bytes until the salt is full, so a later round makes up for rejected
// bytes. A byte of 65 gives index 3, 'D'; 248 to 255 are dropped because they would favour the
// first eight characters.
std::string generate_salt(std::size_t length) {
  if (length == 0) throw std::invalid_argument("salt length must be at least 1");
  std::string salt;
  salt.reserve(length);
  // Rejection sampling keeps every character equally likely: 248 is the largest multiple of 62 in a byte.
  while (salt.size() < length) {
    for (unsigned char b : random_bytes(length)) {
      if (b < 248 && salt.size() < length) salt.push_back(kSaltAlphabet[b % kSaltAlphabet.size()]);
    }
  }
  return salt;
}

using text::lower;

}  // namespace

// '$' is refused in the salt because verify_password_hash cuts at the first two '$' and would read
// such a salt short. An empty salt is accepted.
std::string hash_password_with_salt(std::string_view password, std::string_view method,
                                    std::string_view salt) {
  if (salt.find('$') != std::string_view::npos) throw std::invalid_argument("a salt may not contain '$'");
  const Method m = parse_method(method);
  std::string hex = derive_hex(m, password, salt);
  return m.text() + "$" + std::string(salt) + "$" + hex;
}

std::string generate_password_hash(std::string_view password, std::string_view method,
                                   std::size_t salt_length) {
  return hash_password_with_salt(password, method, generate_salt(salt_length));
}

// Whatever follows the second '$', further '$' included, is taken as the digest. An empty method
// part, as in "$a$b", throws instead of answering false, since parse_method knows no such scheme.
bool verify_password_hash(std::string_view password_hash, std::string_view password) {
  const std::size_t first = password_hash.find('$');
  if (first == std::string_view::npos) return false;
  const std::size_t second = password_hash.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  const Method m = parse_method(password_hash.substr(0, first));
  const std::string_view salt = password_hash.substr(first + 1, second - first - 1);
  const std::string_view expected = password_hash.substr(second + 1);
  return constant_time_equal(derive_hex(m, password, salt), expected);
}

bool check_password_hash(std::string_view password_hash, std::string_view password) noexcept {
  try {
    return verify_password_hash(password_hash, password);
  } catch (...) {
    return false;
  }
}

bool check_password(spdlog::logger& log, std::string_view username,
                    const std::optional<std::string>& password_hash, std::string_view password,
                    const PasswordVerifier& verify) {
  // Dereferences password_hash, so it may run only once the test for a missing hash has passed.
  auto unsupported = [&] {
    log.warn("User {} attempted login with unsupported hash format. Password migration may be required.",
             username);
    if (password_hash->starts_with("scrypt:")) {
      log.error(
          "User {} has scrypt hash but system doesn't support it. Run password migration or use temporary "
          "password from migration.",
          username);
    }
    return false;
  };
  auto unexpected = [&](std::string_view error) {
    log.error("Unexpected password check error for {}: {}", username, error);
    return false;
  };
  // The outer try is needed because an exception thrown by a log call inside an inner handler is
  // not caught by the handlers beside it.
  try {
    if (!password_hash) return unexpected("no password hash is stored");
    // The two specific types must be caught before std::exception, their common base, or the
    // message search would decide for them as well. A wrong password is no exception: verify
    // returns false and nothing is logged here.
    try {
      return verify(*password_hash, password);
    } catch (const UnsupportedHashError&) {
      return unsupported();
    } catch (const PasswordHashError& e) {
      // A malformed text is not a missing platform feature, even when its message names scrypt.
      return unexpected(e.what());
    } catch (const std::exception& e) {
      // Other exceptions have no telling type, so the message decides, in any letter case:
      // "Unsupported digest" counts as a missing scheme, "out of memory" as unexpected.
      const std::string text = lower(e.what());
      if (text.find("scrypt") != std::string::npos || text.find("unsupported") != std::string::npos)
        return unsupported();
      return unexpected(e.what());
    } catch (...) {
      return unexpected("unknown error");
    }
  } catch (...) {
    // Sign-in answers "wrong password" rather than failing the request, even when logging fails.
    return false;
  }
}

}  // namespace kov::crypto
