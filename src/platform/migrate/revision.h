// The schema history: revisions, each naming the revision(s) it follows (`down_revision`: none for a
// base, one, or several for a merge), with an upgrade and a downgrade. The order of the history
// follows down_revision alone; a revision that no other follows is a head, and a history may have
// several heads.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/migrate/operations.h"

namespace kov::migrate {

struct Revision {
  std::string revision;                    // its identifier
  std::vector<std::string> down_revision;  // empty for a base; two or more for a merge
  std::string message;
  std::string create_date;  // free text, for the history listing
  std::function<void(Operations&)> upgrade;
  std::function<void(Operations&)> downgrade;
};

class History {
 public:
  // Refuses a second revision under the same identifier.
  void add(Revision revision);
  // Every down_revision names a revision of the history, and the history has no cycle.
  void check() const;

  bool contains(const std::string& id) const { return by_id_.count(id) > 0; }
  const Revision& get(const std::string& id) const;  // throws std::invalid_argument for an unknown id
  std::vector<std::string> heads() const;            // in the order the revisions were added
  std::vector<std::string> bases() const;
  // The revision and every revision it follows, directly or not.
  std::set<std::string> ancestors(const std::string& id) const;
  // The given revisions and their ancestors, parents before children (a stable topological order).
  std::vector<std::string> upgrade_order(const std::set<std::string>& ids) const;
  const std::vector<std::string>& ids() const { return order_; }

 private:
  std::map<std::string, Revision> by_id_;
  std::vector<std::string> order_;
};

}  // namespace kov::migrate
