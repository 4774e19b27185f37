// Applies and reverses the revisions of a history on one database, keeping the applied heads in a
// version table (one row per head). Online, one run is one transaction, with foreign keys switched
// off before it begins (a table rebuild must not cascade) and checked before it commits; offline, the
// same run is written out as SQL text.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/migrate/revision.h"
#include "platform/orm/connection.h"

namespace kov::migrate {

inline constexpr const char* VERSION_TABLE = "schema_version";

class Migrator {
 public:
  explicit Migrator(const History& history, std::string version_table = VERSION_TABLE);

  // The revisions recorded in the version table (its heads); empty for a database never migrated.
  std::vector<std::string> current(orm::Connection& connection) const;
  // target: "head" (refused when the history has several heads), "heads", or a revision identifier.
  // Returns the revisions applied, in order.
  std::vector<std::string> upgrade(orm::Connection& connection, const std::string& target) const;
  // target: "base" or a revision identifier, which stays applied. Returns the revisions reversed.
  std::vector<std::string> downgrade(orm::Connection& connection, const std::string& target) const;

  // Offline: the SQL of the same runs, starting from the revisions `from` (none: an empty database).
  void upgrade_sql(std::ostream& out, const std::string& target,
                   const std::vector<std::string>& from = {}) const;
  void downgrade_sql(std::ostream& out, const std::string& target,
                     const std::vector<std::string>& from) const;

  // One line per revision, newest first: "<down> -> <id> (head), <message>".
  std::string history_text() const;
  std::vector<std::string> heads() const { return history_.heads(); }

 private:
  struct Step {
    std::string revision;
    bool up = true;
  };
  std::set<std::string> targets(const std::string& target) const;
  std::vector<Step> plan_upgrade(const std::vector<std::string>& rows, const std::string& target) const;
  std::vector<Step> plan_downgrade(const std::vector<std::string>& rows, const std::string& target) const;
  // Runs the steps through ops and keeps the version rows in step with them.
  void run(Operations& ops, std::vector<std::string> rows, const std::vector<Step>& steps) const;
  std::vector<std::string> run_online(orm::Connection& connection, bool up, const std::string& target) const;

  const History& history_;
  std::string version_table_;
};

}  // namespace kov::migrate
