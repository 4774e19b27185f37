// Copies of the till's encrypted database: timestamped backups in the `backups` folder beside it and
// their list, the consistent copy of a database in use (the engine's online backup, under the same
// key), the checks an uploaded copy must pass, and the restore of a checked copy into the live file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kov::migrations {

// Copies db_path into destination as one consistent snapshot under the same key, whatever other
// connections are writing meanwhile; commits still in the write-ahead log are in the copy. The copy is
// written beside destination first and renamed into place, so a copy under its final name is always
// whole; it keeps the database file's permission bits and modification time. Throws on failure.
void copy_live_database(const std::string& db_path, const std::string& destination, const std::string& key);

// Why the file at path is not a database this till can restore (it does not open under key, holds no
// table, or fails the engine's integrity check); nullopt when it passes.
std::optional<std::string> check_database_file(const std::string& path, const std::string& key);

// Replaces the content of the live database at db_path with the checked database at source, through
// the engine's online backup in one write transaction: other connections see either the old database
// or the restored one, never a mixture, and a process killed during the copy leaves the old one whole.
// Throws on failure, leaving the live database as it was.
void restore_live_database(const std::string& db_path, const std::string& source, const std::string& key);

// The key of the database at db_path (its key file).
std::string database_key(const std::string& db_path);

// The local time now as "%Y%m%d_%H%M%S".
std::string local_stamp();

class BackupManager {
 public:
  // Without a path: pos.db in the folder `instance` of the current working directory.
  explicit BackupManager(std::optional<std::filesystem::path> db_path = std::nullopt);

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& backup_dir() const { return backup_dir_; }

  // A consistent copy "pos_<label>_<stamp>.db" in backup_dir; nullopt when there is no database file
  // or the copy failed (logged). A failure to create the folder reaches the caller.
  std::optional<std::string> create_backup(const std::string& label = "migration") const;
  // {name, path, size, created_at (local, ISO 8601 without zone)} of the pos_*.db files, by name
  // descending; empty without the folder.
  nlohmann::json list_backups() const;

 private:
  std::filesystem::path db_path_;
  std::filesystem::path backup_dir_;
};

}  // namespace kov::migrations
