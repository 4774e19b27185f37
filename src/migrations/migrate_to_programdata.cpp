/*
 * Moves a per-user database and its key to the system-wide place, telling the operator each step.
 * migrate settles both paths, asks before replacing, folds the old log into the old file, sets an
 * existing target aside, copies database and key, and opens the copy to count its schema entries.
 * Only when that count succeeds are the old files renamed as backups, so until then the old place
 * keeps its files under their own names. migrate_to_programdata_main reads the one option and
 * turns exceptions into status 1.
 */
#include "migrations/migrate_to_programdata.h"

#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/utils.h"
#include "migrations/backup_manager.h"
#include "migrations/db_migration.h"
#include "platform/orm/sqlite_handle.h"
#include "platform/text/text.h"

namespace kov::migrations {
namespace fs = std::filesystem;
namespace {

bool exists(const std::string& path) { return path_exists(path); }

// Serves as the test that the copy can be read: SQLCipher does not check a key when it is applied,
// only when a page is first read, so a wrong key shows up in the query. A null key opens the file
// as plain SQLite. Without the create flag a missing file is an error, not a new empty database.
long long count_schema_rows(const std::string& db_path, const std::string* key) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Wrapped before rc is looked at, because a failed open can still return a handle that has to be
  // closed.
  orm::SqliteHandle db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  if (key && sqlite3_key(db.get(), key->data(), static_cast<int>(key->size())) != SQLITE_OK)
    throw std::runtime_error("the key could not be applied");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  const int step = sqlite3_step(stmt);
  const long long n = step == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  // Finalised before the check so that the throw does not leak the statement; the connection still
  // holds the step's error message afterwards.
  sqlite3_finalize(stmt);
  if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db.get()));
  return n;
}

void rename_if_present(const std::string& from, const std::string& to) {
  if (exists(from)) fs::rename(from, to);
}

}  // namespace

std::string get_new_db_path(sys::MachineFacts& facts) { return config::get_db_path(facts); }

void migrate(bool force, std::istream& in, std::ostream& out, sys::MachineFacts& facts,
             const std::optional<std::string>& new_db_path) {
  const std::string old_db = get_old_db_path(facts);
  const std::string new_db = new_db_path ? *new_db_path : get_new_db_path(facts);
  const std::string old_key = old_db + ".key";
  const std::string new_key = new_db + ".key";

  out << "Kovrinda Database Migration\n" << std::string(30, '=') << "\n";
  out << "Old path: " << old_db << "\nNew path: " << new_db << "\n\n";

  if (!exists(old_db)) {
    out << "No database found at old path. Nothing to migrate.\n";
    if (exists(new_db)) out << "Database already exists at new path: " << new_db << "\n";
    return;
  }
  std::error_code ec;
  // Compares the files, not the spelling of the paths, so a link is caught too. Going on would
  // rename the source away as the database being replaced and leave nothing to copy.
  if (exists(new_db) && fs::equivalent(old_db, new_db, ec)) {
    out << "ERROR: The old and new paths are the same file; there is nothing to move.\n";
    return;
  }
  const bool replacing = exists(new_db);
  if (replacing && !force) {
    out << "WARNING: A database already exists at the new path.\n  " << new_db << "\n\n";
    out << "Overwrite? This will REPLACE the existing database. (yes/no): " << std::flush;
    std::string answer;
    // Ended input is a failure, not a "no". The answer is not trimmed: "YES" is accepted, "yes "
    // cancels.
    if (!std::getline(in, answer)) throw std::runtime_error("no answer: the input has ended");
    if (text::lower(answer) != "yes") {
      out << "Migration cancelled.\n";
      return;
    }
  }
  fs::create_directories(fs::path(new_db).parent_path());
  // Commits still in the old log must travel with the file.
  if (!checkpoint_database(old_db, old_key))
    throw std::runtime_error(
        "the old database's write-ahead log could not be folded into it; nothing was copied");
  // Taken once, so that everything set aside in this run carries the same suffix.
  const std::string stamp = local_stamp();
  if (replacing) {
    // The database being replaced is set aside whole, with its log, not overwritten.
    const std::string kept = new_db + ".bak_" + stamp;
    fs::rename(new_db, kept);
    // SQLite looks for a log under the database's name plus "-wal", so the log has to follow the
    // rename; left here, it would lie beside the new copy.
    rename_if_present(new_db + "-wal", kept + "-wal");
    rename_if_present(new_db + "-shm", kept + "-shm");
    out << "Existing database at new path kept as: " << kept << "\n";
  }
  out << "Copying database file...\n";
  // The place is empty by now; should a file have appeared since, the copy refuses it and throws.
  copy_file_keeping_metadata(old_db, new_db, false);
  const bool key_copied = exists(old_key);
  if (key_copied) {
    out << "Copying encryption key...\n";
    copy_file_keeping_metadata(old_key, new_key, true);
  } else {
    out << "No encryption key found at old path (will be regenerated).\n";
  }
  try {
    // Read from the copied key file, so the check covers the key's copy as well as the database's.
    const std::string key = key_copied ? read_key_file_text(new_key) : std::string();
    const long long n = count_schema_rows(new_db, key_copied ? &key : nullptr);
    out << "Verification successful: " << n << " tables found in new database.\n";
  } catch (const std::exception& e) {
    out << "ERROR: Verification failed: " << e.what() << "\n";
    out << "The old database is preserved. Please investigate.\n";
    return;
  }
  const std::string db_backup = old_db + ".bak_" + stamp;
  out << "Renaming old database to backup: " << db_backup << "\n";
  // With nothing left at the old path, a second run, like the move at start-up, finds nothing to
  // do.
  fs::rename(old_db, db_backup);
  rename_if_present(old_db + "-wal", db_backup + "-wal");
  rename_if_present(old_db + "-shm", db_backup + "-shm");
  // The suffix comes after ".key": with stamp S the pair is "pos.db.bak_S" and "pos.db.key.bak_S",
  // so restoring by hand means renaming both.
  if (exists(old_key)) fs::rename(old_key, old_key + ".bak_" + stamp);

  out << "\nMigration complete!\n\nWhat changed:\n";
  out << "  • Database moved from: " << old_db << "\n";
  out << "  •                   to: " << new_db << "\n";
  out << "  • Old database backed up to: " << db_backup << "\n\n";
  out << "Next steps:\n";
  out << "  1. Restart Kovrinda — it will now use the shared database.\n";
  out << "  2. All Windows users on this device will now see the same stores and sales.\n";
  out << "  3. If something goes wrong, the backup file can be restored manually.\n\n";
}

int migrate_to_programdata_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                                std::ostream& err, sys::MachineFacts& facts) {
  bool force = false;
  for (const auto& a : args) {
    if (a == "--force") {
      force = true;
    } else {
      err << "unknown option: " << a << "\nusage: relocate [--force]\n";
      return 2;
    }
  }
  try {
    migrate(force, in, out, facts);
    return 0;
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kov::migrations
