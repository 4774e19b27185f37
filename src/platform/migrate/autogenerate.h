// Writing a new revision: by hand (an empty upgrade for the developer to fill), or generated from the
// difference between the wanted tables (the data model's descriptors) and the live database. Before a
// revision file is written, a callback may change or empty the list of scripts to write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/migrate/inspector.h"
#include "platform/migrate/revision.h"
#include "platform/orm/table.h"

namespace kov::migrate {

// A revision about to be written: its identity and its operations as source lines on `ops`.
struct RevisionScript {
  std::string revision;
  std::vector<std::string> down_revision;
  std::string message;
  std::vector<std::string> upgrade_ops;
  std::vector<std::string> downgrade_ops;
};

struct RevisionCommand {
  std::string message;
  bool autogenerate = false;
  std::string revision;  // empty: a new random 12-digit hexadecimal identifier
};

// Called with the scripts about to be written; emptying the list writes nothing.
using ProcessRevisionDirectives = std::function<void(
    const RevisionCommand& command, const std::string& revision, std::vector<RevisionScript>& directives)>;

// Adds to script the operations that bring the database to the wanted tables: missing tables are
// created, missing columns added (and the reverse in the downgrade). Nothing is ever dropped.
void compare_metadata(Inspector& database, const std::vector<const orm::Table*>& wanted,
                      RevisionScript& script);

// The revision's source file: a function `add_revision_<id>(kov::migrate::History&)`.
std::string render_revision_source(const RevisionScript& script);

// Builds the script (following the history's heads), compares when the command asks for it, lets
// process change the list, and writes each remaining script into folder as "<id>.cpp". Returns the
// files written.
std::vector<std::filesystem::path> generate_revision(const History& history, const RevisionCommand& command,
                                                     Inspector* database,
                                                     const std::vector<const orm::Table*>& wanted,
                                                     const std::filesystem::path& folder,
                                                     const ProcessRevisionDirectives& process = nullptr);

}  // namespace kov::migrate
