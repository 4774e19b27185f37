// The owner's backups of the till's encrypted database: a fresh consistent copy, the status of the
// database and its newest copies, and the restore from an uploaded copy that opens under the live key
// and passes its checks.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::backup {

// The status object: database_size_mb, backup_count, latest_backup, backups (up to ten, newest first).
nlohmann::json backup_status(const std::filesystem::path& db_path);

// A consistent copy of the live database in backups/ beside it, named for the local time.
struct BackupFile {
  std::filesystem::path path;
  std::string name;
};
// Refused as not_found when there is no database file, failed ("Backup failed: ...") when the copy
// could not be made.
Outcome<BackupFile> create_backup(const std::filesystem::path& db_path);

// Replaces the live database with the uploaded copy `data` (named `filename`) after a safety copy of
// the live one, then rebuilds what the restored file cannot hold for this till (the sales' day totals,
// the product lists' versions; their failures are logged and the restore stands). `session`'s reads
// are ended so that it sees the restored file. Refused as invalid (no file, not a .db, a copy that does
// not open or pass its checks) or failed ("Restore failed: ...").
struct Restored {
  std::string safety_name;  // the safety copy's file name
};
Outcome<Restored> restore_backup(orm::Session& session, const std::filesystem::path& db_path,
                                 const std::string& filename, const std::string& data);

}  // namespace kov::services::backup
