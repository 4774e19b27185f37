#include "migrations/versions.h"

namespace kov::migrations {

const migrate::History& schema_history() {
  static const migrate::History history = [] {
    migrate::History h;
    // The revisions are added here, oldest first.
    return h;
  }();
  return history;
}

}  // namespace kov::migrations
