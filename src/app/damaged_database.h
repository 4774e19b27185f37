// A database that fails its integrity check is never served as if sound: every request but a static
// file answers a page saying the database is damaged and how to recover, and nothing is written into it.
// A database that the key file beside it does not open is held the same way, with a page that says so
// and what to do; neither file is touched.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sqlcipher/sqlite3.h>

#include "platform/orm/sqlite_handle.h"
#include "platform/web/app.h"

namespace kov::app {

inline constexpr const char* DAMAGED_DATABASE_EXTENSION = "damaged_database";  // DamagedDatabase
inline constexpr const char* DAMAGED_DATABASE_MESSAGE =
    "The database on this till is damaged and cannot be used; nothing more is written to it until it "
    "is replaced.";
inline constexpr const char* WRONG_KEY_MESSAGE =
    "The database key on this till does not open its database file. Put back the key file that belongs "
    "to this database, or move the database aside and enrol the till again; until then nothing is read "
    "from or written to either file.";

// Why the till's database cannot be used: its pages are damaged, or the key file's key is not its key
// (config/cipher_pages.h tells the two apart when the first read is refused).
enum class DatabaseFault { damaged, wrong_key };

struct IntegrityResult {
  bool sound = true;
  std::string detail;  // the engine's first finding when not sound
  DatabaseFault fault = DatabaseFault::damaged;
};

// PRAGMA quick_check over a connection of its own from `open`, made read-only before it reads. Damaged:
// a first row other than "ok", or the engine answering "malformed" or "not a database" (also while
// opening). The wrong key: opening refused as a key that opens no page of the file. Other failures (no
// key file, a missing folder, the check interrupted) reach the caller.
// `running`, when given, is handed the check's connection once it is open and null before it closes
// (so that another thread may interrupt the check).
IntegrityResult quick_check(const std::function<orm::SqliteHandle()>& open,
                            const std::function<void(sqlite3*)>& running = {});

// What an error says is wrong with the file: damaged (SQLITE_CORRUPT, SQLITE_NOTADB), or the wrong key
// (config::DatabaseKeyError with SQLITE_NOTADB); none for any other error.
std::optional<DatabaseFault> database_fault(std::exception_ptr error);

// The damage state of the till's database, shared by start-up, the request hooks and the sync gate.
// `damaged()` holds for either fault: the file is not served, the sync stops, nothing is written.
class DamagedDatabase {
 public:
  DamagedDatabase(std::filesystem::path db_path, std::function<orm::SqliteHandle()> open);

  bool damaged() const { return state_.load() != kSound; }
  // The fault first marked; damaged when none was.
  DatabaseFault fault() const {
    return state_.load() == kWrongKey ? DatabaseFault::wrong_key : DatabaseFault::damaged;
  }
  // Records the fault (logged once, with the detail); true the first time. A later fault changes
  // nothing.
  bool mark(const std::string& detail, DatabaseFault fault = DatabaseFault::damaged);

  // What the page shows: the newest backups beside the database (path, time), and the number of changes
  // not yet sent to the cloud, absent when the damaged file cannot give it.
  struct Recovery {
    struct Backup {
      std::string path;
      std::string modified;  // local time, "YYYY-MM-DD HH:MM"
    };
    std::vector<Backup> backups;
    std::optional<long long> unsent_changes;
  };
  Recovery recovery() const;
  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  std::filesystem::path db_path_;
  std::function<orm::SqliteHandle()> open_;
  static constexpr int kSound = 0, kDamaged = 1, kWrongKey = 2;
  std::atomic<int> state_{kSound};
  mutable std::mutex mutex_;
  mutable std::optional<Recovery> recovery_;  // read once: the file does not change while damaged
};

// The damage page (HTML) or, for a JSON request, {"error": DAMAGED_DATABASE_MESSAGE}; status 503. For
// the wrong key, the key page and WRONG_KEY_MESSAGE.
web::Response damaged_database_response(web::Request& req, const DamagedDatabase& state);

// What a request that failed on an error (not a damaged file) answers: a request that asks for JSON
// gets {"success": false, "message": <sentence>}; a write the disk refused (full, read-only) is said in
// a plain sentence, as JSON or as a small page; anything else keeps the framework's error page.
inline constexpr const char* SERVER_ERROR_MESSAGE =
    "The till could not complete this request because of an internal error. Try again; if it keeps "
    "happening, tell whoever looks after the till.";
web::Response server_error_response(web::Request& req, const web::HTTPException& e, std::exception_ptr error);

// Installs, first of the before-request hooks, the answer of the damage page while the database is
// damaged (static files still served), and a 500 handler that marks the database damaged when a request
// failed on a damage or wrong-key error and then answers the page. `on_damage` runs once, when the damage is first
// found while serving (the sync gate). Any other failure answers server_error_response.
void install_damaged_database_guard(web::App& app, std::shared_ptr<DamagedDatabase> state,
                                    std::function<void()> on_damage);

}  // namespace kov::app
