#include "config/cipher_pages.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/orm/sqlite_handle.h"

namespace kov::config {
namespace {

// The page format of SQLCipher 3, the library the till is built with: a 16-byte salt heading the file,
// the page key by PBKDF2-HMAC-SHA1 of the passphrase over the salt, the HMAC key by two more rounds of
// it over the salt with every byte XOR 0x3a, and at the end of each page a 16-byte IV, the 20-byte
// HMAC-SHA1 of the page's encrypted bytes with the IV and its page number (4 bytes, little-endian),
// padded to 48 bytes. Another major version lays its pages out otherwise, and is not read here.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kHmacSize = 20;
constexpr std::size_t kReserve = 48;
constexpr std::size_t kKeySize = 32;
constexpr unsigned char kHmacSaltMask = 0x3a;
constexpr int kHmacRounds = 2;
constexpr std::int64_t kPagesChecked = 64;

std::optional<std::string> pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::string> out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text) out = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return out;
}

struct Format {
  std::size_t page_size = 0;
  int kdf_rounds = 0;
};

// What the library keyed with `key` says of its pages; none when it is not SQLCipher 3 with HMACs on.
// These pragmas answer from the connection's settings and read nothing of the file.
std::optional<Format> library_format(const std::string& db_path, const std::string& key) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  orm::SqliteHandle db(raw);
  if (rc != SQLITE_OK || sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())) != SQLITE_OK)
    return std::nullopt;
  const auto version = pragma_text(db.get(), "PRAGMA cipher_version");
  const auto page_size = pragma_text(db.get(), "PRAGMA cipher_page_size");
  const auto rounds = pragma_text(db.get(), "PRAGMA kdf_iter");
  const auto hmac = pragma_text(db.get(), "PRAGMA cipher_use_hmac");
  if (!version || !version->starts_with("3.") || !page_size || !rounds || hmac != "1") return std::nullopt;
  Format f;
  try {
    f.page_size = std::stoul(*page_size);
    f.kdf_rounds = std::stoi(*rounds);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (f.page_size <= kReserve + kSaltSize || f.kdf_rounds <= 0) return std::nullopt;
  return f;
}

}  // namespace

LaterPages key_on_later_pages(const std::string& db_path, const std::string& key) {
  const std::optional<Format> format = library_format(db_path, key);
  if (!format) return LaterPages::kCannotTell;
  const std::size_t page_size = format->page_size;

  std::ifstream in(db_path, std::ios::binary);
  if (!in) return LaterPages::kCannotTell;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::int64_t pages = size > 0 ? size / static_cast<std::streamoff>(page_size) : 0;
  if (pages < 2) return LaterPages::kCannotTell;
  std::string salt(kSaltSize, '\0');
  in.seekg(0);
  if (!in.read(salt.data(), static_cast<std::streamsize>(kSaltSize))) return LaterPages::kCannotTell;

  const std::string page_key = crypto::pbkdf2_hmac_sha1(key, salt, format->kdf_rounds, kKeySize);
  std::string hmac_salt = salt;
  for (char& c : hmac_salt) c = static_cast<char>(static_cast<unsigned char>(c) ^ kHmacSaltMask);
  const std::string hmac_key = crypto::pbkdf2_hmac_sha1(page_key, hmac_salt, kHmacRounds, kKeySize);

  // Damage runs over neighbouring pages (a disk sector, a block of a copy), so the pages checked are
  // spread over the whole file; the first that authenticates settles it.
  const std::int64_t step = std::max<std::int64_t>(1, (pages - 1 + kPagesChecked - 1) / kPagesChecked);
  const std::size_t signed_bytes = page_size - kReserve + kIvSize;
  std::string page(page_size, '\0');
  for (std::int64_t number = 2; number <= pages; number += step) {
    in.seekg(static_cast<std::streamoff>((number - 1) * static_cast<std::int64_t>(page_size)));
    if (!in.read(page.data(), static_cast<std::streamsize>(page_size))) return LaterPages::kCannotTell;
    std::string signed_part = page.substr(0, signed_bytes);
    for (int shift = 0; shift < 32; shift += 8)
      signed_part.push_back(static_cast<char>((static_cast<std::uint32_t>(number) >> shift) & 0xff));
    if (crypto::constant_time_equal(crypto::hmac_sha1(hmac_key, signed_part),
                                    std::string_view(page).substr(signed_bytes, kHmacSize)))
      return LaterPages::kOpen;
  }
  return LaterPages::kDoNotOpen;
}

}  // namespace kov::config
