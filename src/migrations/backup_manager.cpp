/*
 * Copies, checks and restores an encrypted SQLite database through keyed connections and the
 * engine's online backup. A copy is built under a temporary name and renamed once complete, while
 * a restore writes into the live file itself, so connections already open on it stay attached to
 * the right file. The caller runs the check before the restore, which does not repeat it.
 * BackupManager adds the naming, logging and listing on top of the plain copy.
 */
#include "migrations/backup_manager.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "config/utils.h"
#include "platform/logging/logging.h"
#include "platform/orm/sqlite_handle.h"
#include "platform/sys/random.h"

namespace kov::migrations {
namespace fs = std::filesystem;
namespace {

// Without a handle only the result code is left to describe the error.
std::string message_of(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

orm::SqliteHandle open_with_key(const std::string& path, const std::string& key, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is wrapped before the code
  // is tested; the message is then read through it.
  orm::SqliteHandle db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(message_of(db.get(), rc));
  sqlite3_busy_timeout(db.get(), 60000);
  // The key has to be set before anything reads the database. This call does not test it: a wrong
  // key shows only at the first real read, such as the sqlite_master query in check_database_file.
  if (sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())) != SQLITE_OK)
    throw std::runtime_error("the key could not be applied");
  return db;
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : sqlite3_errmsg(db);
    // The message was allocated by SQLite, so it is copied into a string first and then released
    // with sqlite3_free.
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

// Every row of a one-column query as text.
std::vector<std::string> texts(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  std::vector<std::string> out;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  // The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means that all rows were read; a
  // corrupt page or a wrong key arrives here as another code.
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  return out;
}

// The whole of source into destination in one step: one read transaction on the source (a snapshot)
// and one write transaction on the destination.
void online_backup(sqlite3* destination, sqlite3* source) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (!backup) throw std::runtime_error(sqlite3_errmsg(destination));
  // A page count of -1 copies all remaining pages in this single call, so any result but
  // SQLITE_DONE is a failed copy.
  const int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
  // sqlite3_backup_finish leaves its own outcome on the destination connection, so that is asked
  // as well as the step's code.
  const int finished = sqlite3_errcode(destination);
  if (finished != SQLITE_OK && finished != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(destination));
}

void keep_metadata(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  ::chmod(to.c_str(), st.st_mode & 07777);
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

std::string iso_local(fs::file_time_type written) {
  const auto system =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::file_clock::to_sys(written));
  const std::time_t t = std::chrono::system_clock::to_time_t(system);
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  // The part of a second left over, in microseconds: 250000 is written as ".250000", while a whole
  // second gets no fraction at all.
  const auto micros = (system.time_since_epoch() % std::chrono::seconds(1)).count();
  if (micros > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

}  // namespace

// Fields run from year to second with leading zeros, as in "20260305_090741", so sorting stamps as
// text sorts them by clock reading.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

std::string database_key(const std::string& db_path) {
  return config::get_sqlcipher_encryption_key(db_path, sys::system_machine_facts(), sys::system_random());
}

void copy_live_database(const std::string& db_path, const std::string& destination, const std::string& key) {
  const std::string partial = destination + ".partial";
  std::error_code ec;
  // Clears what an interrupted copy may have left, so the backup starts on a new file. A missing
  // file is no error here.
  fs::remove(partial, ec);
  try {
    {
      orm::SqliteHandle source = open_with_key(db_path, key, SQLITE_OPEN_READWRITE);
      // Only the copy may be created. A missing source makes its own open fail instead of yielding
      // a new empty database.
      orm::SqliteHandle copy = open_with_key(partial, key, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      online_backup(copy.get(), source.get());
      // One self-contained file: the copy carries no write-ahead log of its own.
      exec(copy.get(), "PRAGMA journal_mode=DELETE");
    }
    // This follows the block that closes both connections, because later writes would move the
    // modification time again. It precedes the rename so that the final name appears with its
    // permissions already set.
    keep_metadata(db_path, partial);
    fs::rename(partial, destination);
  } catch (...) {
    // The error_code form keeps a failed clean-up from replacing the exception that is rethrown
    // below.
    fs::remove(partial, ec);
    fs::remove(partial + "-journal", ec);
    throw;
  }
}

std::optional<std::string> check_database_file(const std::string& path, const std::string& key) {
  try {
    orm::SqliteHandle db = open_with_key(path, key, SQLITE_OPEN_READWRITE);
    if (texts(db.get(), "SELECT name FROM sqlite_master WHERE type='table';").empty())
      return std::string("Invalid database file - no tables found");
    const auto integrity = texts(db.get(), "PRAGMA integrity_check");
    // A sound database answers with the single row "ok"; otherwise the rows describe problems, and
    // the first one goes into the reason.
    if (integrity.size() != 1 || integrity[0] != "ok")
      return "the database fails its integrity check (" +
             (integrity.empty() ? std::string("no answer") : integrity[0]) + ")";
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void restore_live_database(const std::string& db_path, const std::string& source, const std::string& key) {
  orm::SqliteHandle from = open_with_key(source, key, SQLITE_OPEN_READWRITE);
  // Opened without the create flag, so a restore needs an existing live file.
  orm::SqliteHandle live = open_with_key(db_path, key, SQLITE_OPEN_READWRITE);
  // The live file stays in write-ahead-log mode, as every connection of the till expects.
  exec(live.get(), "PRAGMA journal_mode=WAL");
  online_backup(live.get(), from.get());
}

// The backup folder follows the database path: "/data/pos.db" gives "/data/backups". The default
// path is fixed from the working directory at construction, so a later change of directory does
// not move it.
BackupManager::BackupManager(std::optional<fs::path> db_path)
    : db_path_(db_path ? *db_path : fs::current_path() / "instance" / "pos.db"),
      backup_dir_(db_path_.parent_path() / "backups") {}

std::optional<std::string> BackupManager::create_backup(const std::string& label) const {
  std::error_code ec;
  if (!fs::exists(db_path_, ec)) return std::nullopt;
  fs::create_directories(backup_dir_);
  const fs::path destination = backup_dir_ / ("pos_" + label + "_" + local_stamp() + ".db");
  try {
    copy_live_database(db_path_.string(), destination.string(), database_key(db_path_.string()));
    logging::get_logger("app")->info("Database backup created: {}", destination.string());
    return destination.string();
  } catch (const std::exception& e) {
    logging::get_logger("app")->error("Failed to create database backup: {}", e.what());
    return std::nullopt;
  }
}

nlohmann::json BackupManager::list_backups() const {
  nlohmann::json list = nlohmann::json::array();
  if (!fs::is_directory(backup_dir_)) return list;
  std::vector<nlohmann::json> found;
  for (const auto& entry : fs::directory_iterator(backup_dir_)) {
    const std::string name = entry.path().filename().string();
    // The suffix test also leaves out unfinished copies, whose names end in ".db.partial".
    if (!name.starts_with("pos_") || !name.ends_with(".db")) continue;
    found.push_back({{"name", name},
                     {"path", (backup_dir_ / name).string()},
                     {"size", static_cast<std::int64_t>(fs::file_size(entry.path()))},
                     {"created_at", iso_local(fs::last_write_time(entry.path()))}});
  }
  // Names compare label first and stamp second, so newest comes first only within one label: every
  // "pos_migration_" file precedes every "pos_daily_" file, whatever their dates.
  std::sort(found.begin(), found.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get<std::string>() > b["name"].get<std::string>();
  });
  for (auto& j : found) list.push_back(std::move(j));
  return list;
}

}  // namespace kov::migrations
