#include "migrations/db_migration.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "config/utils.h"
#include "platform/logging/logging.h"
#include "platform/orm/sqlite_handle.h"
#include "platform/text/text.h"

namespace kov::migrations {
namespace fs = std::filesystem;
namespace {

bool is_windows(const sys::MachineFacts& facts) { return text::lower(facts.os_name()).starts_with("win"); }

std::string join(const sys::MachineFacts& facts, std::string base, const std::string& name) {
  const char sep = is_windows(facts) ? '\\' : '/';
  if (!base.empty() && base.back() != sep && base.back() != '/') base += sep;
  return base + name;
}

bool exists(const std::string& path) { return path_exists(path); }

}  // namespace

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string read_key_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(text::trim(text));
}

std::string get_old_db_path(const sys::MachineFacts& facts) {
  const std::string os = text::lower(facts.os_name());
  std::string base;
  if (os.starts_with("win")) {
    base = facts.env("APPDATA").value_or(join(facts, facts.home_dir(), "AppData\\Roaming"));
  } else if (os == "linux" || os == "darwin") {
    base = join(facts, join(facts, facts.home_dir(), ".local"), "share");
  } else {
    base = facts.home_dir();
  }
  return join(facts, join(facts, base, "Kovrinda"), "pos.db");
}

std::string get_old_key_path(const sys::MachineFacts& facts) { return get_old_db_path(facts) + ".key"; }

void copy_file_keeping_metadata(const std::string& from, const std::string& to, bool replace) {
  const std::string partial = to + ".copying";
  std::error_code ec;
  fs::remove(partial, ec);
  fs::copy_file(from, partial, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    ::chmod(partial.c_str(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, partial.c_str(), times, 0);
  }
  if (replace) {
    fs::rename(partial, to);
    return;
  }
  // link() refuses an existing target, so a file that appeared meanwhile is never replaced.
  if (::link(partial.c_str(), to.c_str()) != 0) {
    const int error = errno;
    fs::remove(partial, ec);
    throw std::system_error(error, std::generic_category(), "could not put the copy at " + to);
  }
  fs::remove(partial, ec);
}

bool checkpoint_database(const std::string& db_path, const std::string& key_path) {
  if (!exists(db_path + "-wal")) return true;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return false;
  }
  orm::SqliteHandle db(raw);
  sqlite3_busy_timeout(db.get(), 30000);
  if (exists(key_path)) {
    const std::string key = read_key_file_text(key_path);
    if (sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())) != SQLITE_OK) return false;
  }
  if (sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  // The checkpoint is complete only when the log is empty afterwards.
  std::error_code ec;
  return !exists(db_path + "-wal") || fs::file_size(db_path + "-wal", ec) == 0;
}

bool migrate_database_to_programdata(sys::MachineFacts& facts,
                                     const std::optional<std::string>& new_db_path) {
  auto log = logging::get_logger("migrations.db_migration");
  const std::string old_db = get_old_db_path(facts);
  const std::string old_key = get_old_key_path(facts);
  const std::string new_db = new_db_path ? *new_db_path : config::get_db_path(facts);
  const std::string new_key = new_db + ".key";

  if (!exists(old_db)) return true;
  if (exists(new_db)) return true;
  try {
    fs::create_directories(fs::path(new_db).parent_path());
    // Commits still in the old log belong to the database: fold them in, or carry the log with it.
    const bool folded = checkpoint_database(old_db, old_key);
    // A stray log at the new place would be read into the copy as if it were its own.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(new_db + suffix, ec);
    }
    // The key goes first: a database that arrived without its key could never be opened, and the next
    // start would not try again because a database is there.
    if (exists(old_key)) copy_file_keeping_metadata(old_key, new_key, true);
    if (!folded && exists(old_db + "-wal"))
      copy_file_keeping_metadata(old_db + "-wal", new_db + "-wal", true);
    copy_file_keeping_metadata(old_db, new_db, false);
    log->info("✅ Database migrated from {} to {}", old_db, new_db);
    if (exists(old_key)) log->info("✅ Key file migrated from {} to {}", old_key, new_key);
    return true;
  } catch (const std::exception& e) {
    log->error("❌ Database migration failed: {}", e.what());
    log->error("   Old DB: {}", old_db);
    log->error("   New DB: {}", new_db);
    return false;
  }
}

}  // namespace kov::migrations
