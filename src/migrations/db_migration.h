// Carries a per-user database of an earlier installation, with its key file and the commits still in
// its write-ahead log, over to the system-wide data folder, when only the per-user one exists. Run at
// start-up before anything opens the database at the system-wide place.
#pragma once

#include <optional>
#include <string>

#include "platform/sys/machine_facts.h"

namespace kov::migrations {

// pos.db in the folder Kovrinda of the per-user base folder (APPDATA on Windows, ~/.local/share on
// Linux and macOS, the home folder elsewhere). Creates nothing.
std::string get_old_db_path(const sys::MachineFacts& facts);
std::string get_old_key_path(const sys::MachineFacts& facts);

// True when the copy was made or none was needed; false (three error lines logged) when it failed.
// new_db_path: the system-wide database (get_db_path when not given). A database at the new place is
// never replaced.
bool migrate_database_to_programdata(sys::MachineFacts& facts,
                                     const std::optional<std::string>& new_db_path = std::nullopt);

// Folds the write-ahead log of the database at db_path into the file (opened under the key in
// key_path); false when there is a log and it could not be folded in.
bool checkpoint_database(const std::string& db_path, const std::string& key_path);

// Whether a file or folder is at path (an unreachable path counts as none).
bool path_exists(const std::string& path);
// A key file's key: its text without surrounding white space.
std::string read_key_file_text(const std::string& path);

// Copies from to to with the content, permission bits and times of from; to must not exist (written
// under a temporary name and linked into place, so an existing file is never replaced).
void copy_file_keeping_metadata(const std::string& from, const std::string& to, bool replace);

}  // namespace kov::migrations
