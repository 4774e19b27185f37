#include "config/utils.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "config/cipher_pages.h"
#include "config/logging_config.h"
#include "config/path_text.h"
#include "platform/crypto/crypto.h"
#include "platform/sys/clock.h"
#include "platform/sys/files.h"

namespace kov::config {

namespace {

using detail::is_windows;
using detail::join_path;
using detail::lower;
using detail::trim;

// Part of the machine-derived key: the same in every installation, so older databases keep opening.
constexpr std::string_view kApplicationId = "Kovrinda POS v2.3";
static_assert(kApplicationId.size() == 17);

std::string parent_folder(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// The short kind of an operating-system error, as the messages name it.
std::string error_kind(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "PermissionError";
    case ENOENT:
      return "FileNotFoundError";
    case EEXIST:
      return "FileExistsError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    default:
      return "OSError";
  }
}

std::string describe(const std::error_code& ec) { return error_kind(ec.value()) + ": " + ec.message(); }

struct FileRead {
  bool exists = false;
  std::error_code error;
  std::string content;
};

FileRead read_file(const std::string& path) {
  FileRead result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      result.exists = true;
      result.error = {errno, std::generic_category()};
    }
    return result;
  }
  result.exists = true;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = {errno, std::generic_category()};
      break;
    }
    if (n == 0) break;
    result.content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Secret files are owner-only in an owner-only folder (the per-user fallback); in the system-wide
// folder every account of the till must read them, so they keep the default permissions.
mode_t secret_file_mode(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) == 0) return 0600;
  return 0666;
}

using sys::StoreResult;

// Makes path hold content, complete or not at all, without ever replacing an existing file, so readers
// never see a half-written key. Throws std::system_error on any other failure.
StoreResult store_new_file(const std::string& path, std::string_view content, sys::Random& random) {
  return sys::store_file(path, content, secret_file_mode(parent_folder(path)), random, sys::Existing::kKeep);
}

std::string draw_session_key(sys::Random& random) { return crypto::base64url_encode(random.bytes(48)); }

// The key file's key; nullopt when there is no key file. An unreadable or empty key file is an
// error, and is left as it is: it may hold the only key that opens the database.
std::optional<std::string> read_key_file(const std::string& key_path) {
  FileRead file = read_file(key_path);
  if (!file.exists) return std::nullopt;
  if (file.error)
    throw DatabaseKeyError("Database key file " + key_path + " exists but could not be read (" +
                           describe(file.error) +
                           "); it was left as it is. Make it readable to this account.");
  std::string key = trim(file.content);
  if (key.empty())
    throw DatabaseKeyError("Database key file " + key_path +
                           " is empty; it was left as it is. Put the database's key in it, or move it "
                           "away if the database beside it is new.");
  return key;
}

bool set_key(sqlite3* db, const std::string& key) {
  return sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK;
}

// The library counts every allocation under one process-wide lock unless told not to; with a dozen
// request workers that lock, not the database, becomes the bottleneck. Only possible before the
// library is first used, so it runs before any connection of ours is opened (a later call is a no-op).
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

enum class KeyTest { kOpens, kDoesNotOpen };

// Whether key opens the existing database at db_path, tried on a connection of its own. Only "not a
// database" means the key is wrong; a locked or unreadable file is an error of its own, so that a
// busy database is never taken for one without a key.
KeyTest test_key(const std::string& db_path, const std::string& key) {
  configure_library();
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  orm::SqliteHandle db(raw);
  if (rc != SQLITE_OK)
    throw DatabaseError("Could not open the database " + db_path + ": " +
                            (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)),
                        db ? sqlite3_extended_errcode(db.get()) : rc);
  sqlite3_busy_timeout(db.get(), 30000);
  if (!set_key(db.get(), key)) throw DatabaseError("Could not set a key on the database " + db_path);
  const int read = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (read == SQLITE_OK) return KeyTest::kOpens;
  if (read == SQLITE_NOTADB) return KeyTest::kDoesNotOpen;
  throw DatabaseError("Could not read the database " + db_path + ": " + sqlite3_errmsg(db.get()),
                      sqlite3_extended_errcode(db.get()));
}

struct NotADatabase {};

// Runs one pragma; failures throw with the library's message (pragma texts hold no key).
void exec(sqlite3* db, const char* sql, const std::string& db_path) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return;
  if (rc == SQLITE_NOTADB) throw NotADatabase{};
  throw DatabaseError(std::string(sql) + " failed on " + db_path + ": " + sqlite3_errmsg(db),
                      sqlite3_extended_errcode(db));
}

orm::SqliteHandle open_keyed(const std::string& db_path, const std::string& key) {
  configure_library();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  orm::SqliteHandle db(raw);
  if (rc != SQLITE_OK)
    throw DatabaseError("Could not open the database " + db_path + ": " +
                            (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)),
                        db ? sqlite3_extended_errcode(db.get()) : rc);
  sqlite3_busy_timeout(db.get(), 30000);
  // The key goes through the library's key call as the passphrase: the same derivation as
  // PRAGMA key='...', without ever putting file content into SQL text.
  if (!set_key(db.get(), key)) throw DatabaseError("Could not set the key of the database " + db_path);
  exec(db.get(), "PRAGMA busy_timeout=60000", db_path);
  exec(db.get(), "PRAGMA wal_autocheckpoint=200", db_path);
  exec(db.get(), "PRAGMA synchronous=NORMAL", db_path);
  // Every page read from the file is decrypted and checked again: a grown shop's pages read its
  // customers, sales and lines over and over, and the engine's own 2 MB would keep few of them.
  // 32 MB per connection (a handful are open) keeps a big page's working set.
  exec(db.get(), "PRAGMA cache_size=-32768", db_path);
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      get_logger("app")->debug("[db] busy_timeout confirmed as: ({},)", sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  // Switching to WAL needs the exclusive lock, and SQLite answers "locked" at once, without waiting,
  // when another connection is in the middle of the same switch (two tills starting together).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int rc;
       (rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) != SQLITE_OK;) {
    if (rc == SQLITE_NOTADB) throw NotADatabase{};
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > give_up)
      throw DatabaseError(
          std::string("PRAGMA journal_mode=WAL failed on ") + db_path + ": " + sqlite3_errmsg(db.get()),
          sqlite3_extended_errcode(db.get()));
    sys::system_clock().sleep_for(std::chrono::milliseconds(10));
  }
  exec(db.get(), "PRAGMA foreign_keys=ON", db_path);
  return db;
}

thread_local bool t_fk_disabled = false;

}  // namespace

// --- Folders -------------------------------------------------------------------------------------

std::string get_bundle_dir(const sys::MachineFacts& facts) {
  const std::string exe = facts.executable_path();
  if (exe.empty()) return ".";
  auto pos = exe.find_last_of(is_windows(facts) ? "\\/" : "/");
  if (pos == std::string::npos) return ".";
  return pos == 0 ? exe.substr(0, 1) : exe.substr(0, pos);
}

std::string system_data_folder(const sys::MachineFacts& facts) {
  const std::string os = lower(facts.os_name());
  std::string base;
  if (os.starts_with("win")) {
    base = facts.env("ProgramData").value_or("C:\\ProgramData");
  } else if (os == "linux" || os == "darwin") {
    base = "/var/local";
  } else {
    base = facts.home_dir();
  }
  return join_path(facts, base, "Kovrinda");
}

std::string per_user_data_folder(const sys::MachineFacts& facts) {
  if (is_windows(facts)) {
    auto local = facts.env("LOCALAPPDATA");
    const std::string base =
        local && !trim(*local).empty() ? trim(*local) : join_path(facts, facts.home_dir(), "AppData\\Local");
    return join_path(facts, base, "Kovrinda");
  }
  return join_path(facts, join_path(facts, join_path(facts, facts.home_dir(), ".local"), "share"),
                   "Kovrinda");
}

std::string get_data_folder(sys::MachineFacts& facts) {
  const std::string system_folder = system_data_folder(facts);
  std::error_code ec = facts.create_folders(system_folder, false);
  if (!ec) return system_folder;
  if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted)
    throw std::system_error(ec, "Could not create the data folder " + system_folder);

  // The temporary folder would be the obvious fall-back, but it is emptied at boot on many systems
  // and would take every sale with it; a per-user folder persists.
  const std::string folder = per_user_data_folder(facts);
  ec = facts.create_folders(folder, true);
  if (ec) throw std::system_error(ec, "Could not create the data folder " + folder);

  static std::mutex warned_mutex;
  static std::set<std::string> warned;
  bool first;
  {
    std::lock_guard lock(warned_mutex);
    first = warned.insert(folder).second;
  }
  if (first) {
    get_logger("app")->warn(
        "Data folder: no permission to create the system-wide folder {}, so this till keeps its database "
        "and keys in the per-user folder {}, which other accounts of this computer do not see.",
        system_folder, folder);
  }
  return folder;
}

std::string get_db_path(sys::MachineFacts& facts) {
  return join_path(facts, get_data_folder(facts), "pos.db");
}

// --- Session key ---------------------------------------------------------------------------------

std::string session_key_path(sys::MachineFacts& facts) {
  return join_path(facts, get_data_folder(facts), "session_key");
}

SessionKey mint_session_key(const std::string& path, sys::Random& random) {
  const std::string key = draw_session_key(random);
  try {
    if (store_new_file(path, key + "\n", random) == StoreResult::kStored) return {key, true};
  } catch (const std::system_error& e) {
    get_logger("app")->error(
        "SECRET_KEY: could not create {} ({}). This run signs sessions with a throwaway key, so anyone "
        "signed in has to sign in again after a restart, but the till still works and nothing on disk "
        "was changed. Check that the data directory is writable, or set SECRET_KEY.",
        path, describe(e.code()));
    return {key, false};
  }
  // Another start stored its key between our read and our write: that key is the installation's.
  FileRead file = read_file(path);
  std::string existing = trim(file.content);
  if (!file.error && !existing.empty()) return {existing, true};
  return {key, false};
}

SessionKey get_or_create_secret_key_at(const std::string& path, sys::Random& random) {
  FileRead file = read_file(path);
  if (!file.exists) return mint_session_key(path, random);
  if (file.error) {
    get_logger("app")->error(
        "SECRET_KEY: {} exists but could not be read ({}). This run signs sessions with a throwaway key, "
        "so anyone signed in has to sign in again, and the file has been left exactly as it is. Put a "
        "key in it, set SECRET_KEY, or delete it and let the next start create one.",
        path, describe(file.error));
    return {draw_session_key(random), false};
  }
  std::string key = trim(file.content);
  if (key.empty()) {
    get_logger("app")->error(
        "SECRET_KEY: {} is empty, so this run signs sessions with a throwaway key and anyone signed in "
        "has to sign in again. The file was left untouched; delete it to let the next start create a "
        "key, or set SECRET_KEY.",
        path);
    return {draw_session_key(random), false};
  }
  return {key, true};
}

SessionKey get_or_create_secret_key(sys::MachineFacts& facts, sys::Random& random) {
  return get_or_create_secret_key_at(session_key_path(facts), random);
}

// --- Encrypted database connection ----------------------------------------------------------------

std::string machine_derived_key(const sys::MachineFacts& facts) {
  auto mac = facts.mac_address();
  if (!mac) return {};
  const std::string material =
      std::to_string(*mac) + "|" + facts.host_name() + "|" + std::string(kApplicationId);
  return crypto::sha256_hex(material).substr(0, 32);
}

std::string get_sqlcipher_encryption_key(const std::string& db_path, const sys::MachineFacts& facts,
                                         sys::Random& random) {
  const std::string key_path = db_path + ".key";
  if (auto key = read_key_file(key_path)) return *key;

  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0 && st.st_size > 0) {
    const std::string derived = machine_derived_key(facts);
    if (!derived.empty() && test_key(db_path, derived) == KeyTest::kOpens) {
      try {
        store_new_file(key_path, derived, random);
      } catch (const std::system_error& e) {
        get_logger("app")->warn(
            "[db] could not store the database key in {} ({}); it is derived again on the next connection.",
            key_path, describe(e.code()));
      }
      return derived;
    }
    // A connection that raced us may have stored the key (it does so before creating the database).
    if (auto key = read_key_file(key_path)) return *key;
    // Writing a new key here would tie the database for good to a key that cannot open it.
    throw DatabaseKeyError("Database key not found for " + db_path + ": there is no key file " + key_path +
                           " and the key derived from this machine does not open the database. Nothing "
                           "was written; restore the key file that belongs to this database.");
  }

  const std::string key = crypto::hex_encode(random.bytes(16));
  try {
    if (store_new_file(key_path, key, random) == StoreResult::kStored) return key;
  } catch (const std::system_error& e) {
    throw DatabaseKeyError("Could not store a new database key in " + key_path + " (" + describe(e.code()) +
                           "); the database was not created.");
  }
  if (auto stored = read_key_file(key_path)) return *stored;
  throw DatabaseKeyError("Database key file " + key_path + " disappeared while it was being read.");
}

namespace {

// Opens path under key with the fixed connection settings; key_path names the key in errors.
orm::SqliteHandle open_under_key(const std::string& path, const std::string& key,
                                 const std::string& key_path) {
  // Two openers of a database that does not exist yet each draw their own salt; the one that writes
  // second then reads the other's first page with a page key from its own salt and sees "not a
  // database". Opening again reads the salt now on disk, so a new database is retried a few times.
  for (int attempt = 1;; ++attempt) {
    struct stat st {};
    const bool is_new = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
    try {
      return open_keyed(path, key);
    } catch (const NotADatabase&) {
      if (is_new && attempt < 4) continue;
    }
    // The library refused the first page under this key: the key is another file's, or that page is
    // damaged (cipher_pages.h). Only when no later page opens either is it said to be the key.
    if (key_on_later_pages(path, key) == LaterPages::kDoNotOpen)
      throw DatabaseKeyError("The key in " + key_path + " does not open the database " + path +
                                 ": the file was encrypted with another key (a database copied from "
                                 "another till, say), or is not an encrypted database; neither file was "
                                 "changed.",
                             SQLITE_NOTADB);
    throw DatabaseError("The first page of the database " + path + " does not open under the key in " +
                            key_path + " while its other pages do, or they cannot be checked: the file is "
                            "damaged; neither file was changed.",
                        SQLITE_NOTADB);
  }
}

}  // namespace

orm::SqliteHandle create_encrypted_connection(const std::string& db_path, const sys::MachineFacts& facts,
                                              sys::Random& random) {
  const std::string key = get_sqlcipher_encryption_key(db_path, facts, random);
  return open_under_key(db_path, key, db_path + ".key");
}

std::string session_db_path(const std::string& db_path) { return db_path + ".sessions"; }

orm::SqliteHandle create_session_connection(const std::string& db_path, const sys::MachineFacts& facts,
                                            sys::Random& random) {
  const std::string key = get_sqlcipher_encryption_key(db_path, facts, random);
  return open_under_key(session_db_path(db_path), key, db_path + ".key");
}

orm::SqliteHandle create_encrypted_connection(const std::string& db_path) {
  return create_encrypted_connection(db_path, sys::system_machine_facts(), sys::system_random());
}

FkDisabledGuard::FkDisabledGuard() { t_fk_disabled = true; }
FkDisabledGuard::~FkDisabledGuard() { t_fk_disabled = false; }
FkDisabledGuard fk_disabled() { return FkDisabledGuard(); }
bool fk_disabled_on_this_thread() { return t_fk_disabled; }

}  // namespace kov::config
