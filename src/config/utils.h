// Where the till's files live (bundle folder, data folder, database path), the persistent session
// key beside the database, and the only way the system opens its encrypted local database.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/orm/sqlite_handle.h"
#include "platform/sys/machine_facts.h"
#include "platform/sys/random.h"

namespace kov::config {

// --- Folders -------------------------------------------------------------------------------------

// The folder beside the executable: it holds `static`, `templates` and the optional `.env` file.
std::string get_bundle_dir(const sys::MachineFacts& facts = sys::system_machine_facts());

// The system-wide data folder every account of the computer shares (not created here).
std::string system_data_folder(const sys::MachineFacts& facts);
// The persistent per-user folder used when the system-wide one may not be created.
std::string per_user_data_folder(const sys::MachineFacts& facts);

// The data folder, created with its parents on every call: the system-wide one, or the per-user one
// (mode 0700, with a warning logged once) when creating the system-wide one is not permitted. Any
// other failure throws std::system_error.
std::string get_data_folder(sys::MachineFacts& facts = sys::system_machine_facts());
// The database "pos.db" in the data folder; creates the folder like get_data_folder.
std::string get_db_path(sys::MachineFacts& facts = sys::system_machine_facts());

// --- Session key ---------------------------------------------------------------------------------

// A session key and whether it is stored (true: read from or written to the session-key file, so it
// survives a restart; false: a throwaway key for this run).
struct SessionKey {
  std::string key;
  bool stored = false;
};

// "session_key" in the data folder (which this creates).
std::string session_key_path(sys::MachineFacts& facts);
// Draws a key and stores it at path unless a file is already there (then its key is adopted).
SessionKey mint_session_key(const std::string& path, sys::Random& random);
// The key stored at path, or a new one stored there when no file exists. Never stops start-up and
// never rewrites an existing file: an unreadable or empty file gives a throwaway key and an ERROR log.
SessionKey get_or_create_secret_key_at(const std::string& path, sys::Random& random);
SessionKey get_or_create_secret_key(sys::MachineFacts& facts, sys::Random& random);

// --- Encrypted database connection ----------------------------------------------------------------

// The database cannot be opened as asked (open, key or pragma failure). Texts never hold the key.
// `code` is SQLite's extended result code of the failure (0 when the failure is not SQLite's).
class DatabaseError : public std::runtime_error {
 public:
  explicit DatabaseError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};
// No usable key: an unreadable or empty key file, a key that does not open the database (code
// SQLITE_NOTADB: no page of the file opens under it, cipher_pages.h), or an existing database that
// neither a key file nor the machine-derived key opens. A first page that the key does not open while
// later pages do is damage: a DatabaseError with SQLITE_NOTADB, never this.
class DatabaseKeyError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The 32 lower-case hexadecimal characters derived from the machine (hardware address, host name),
// with which older tills encrypted their database; empty when the machine has no hardware address.
std::string machine_derived_key(const sys::MachineFacts& facts);

// The key of the database at db_path, from the key file db_path + ".key". Without a key file: an
// existing database gets the machine-derived key if it opens it (then stored), a new database a new
// random key, stored before the database is created. A key file is never replaced.
std::string get_sqlcipher_encryption_key(const std::string& db_path, const sys::MachineFacts& facts,
                                         sys::Random& random);

// Opens db_path (creating it when missing) with its key and the fixed connection settings: lock wait
// 60 s, WAL journal checkpointed every 200 pages, synchronous NORMAL, foreign keys on. The connection
// may be used from any thread.
orm::SqliteHandle create_encrypted_connection(const std::string& db_path, const sys::MachineFacts& facts,
                                              sys::Random& random);
orm::SqliteHandle create_encrypted_connection(const std::string& db_path);

// The file beside the database that keeps the browser sessions (never synchronised, never in a backup
// of the shop's data): db_path + ".sessions".
std::string session_db_path(const std::string& db_path);
// Opens session_db_path(db_path), creating it when missing, under the key of the database at db_path
// and with the same connection settings.
orm::SqliteHandle create_session_connection(const std::string& db_path, const sys::MachineFacts& facts,
                                            sys::Random& random);

// Sets the calling thread's foreign-key flag for the guard's scope. Connections ignore it: every
// connection turns foreign-key enforcement on.
class FkDisabledGuard {
 public:
  FkDisabledGuard();
  ~FkDisabledGuard();
  FkDisabledGuard(const FkDisabledGuard&) = delete;
  FkDisabledGuard& operator=(const FkDisabledGuard&) = delete;
};
[[nodiscard]] FkDisabledGuard fk_disabled();
bool fk_disabled_on_this_thread();

}  // namespace kov::config
