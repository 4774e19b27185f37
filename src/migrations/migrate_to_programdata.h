// The console relocation: moves an existing till database from the per-user folder into the
// system-wide data folder, proves the copy opens, and only then gives the old files backup names.
// Progress on the output, one yes/no question on the input before a database at the new place is set
// aside (it is kept under a backup name, never overwritten).
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sys/machine_facts.h"

namespace kov::migrations {

std::string get_new_db_path(sys::MachineFacts& facts);

// One run; errors other than a failed verification reach the caller. new_db_path: the target
// (get_new_db_path when not given).
void migrate(bool force, std::istream& in, std::ostream& out, sys::MachineFacts& facts,
             const std::optional<std::string>& new_db_path = std::nullopt);

// The command: `--force` is the only option. Returns the exit status (1 after an error, shown on err).
int migrate_to_programdata_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                                std::ostream& err, sys::MachineFacts& facts);

}  // namespace kov::migrations
