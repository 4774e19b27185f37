#include "migrations/versions.h"

#include "migrations/versions/revision_kit.h"

namespace kov::migrations {

const migrate::History& schema_history() {
  static const migrate::History history = [] {
    migrate::History h;
    // Oldest first; the history forks after sync_enhancements into the tenant and branch line and the
    // money ledgers, and a till is brought to both heads.
    versions::add_base_and_sync(h);
    versions::add_stores_and_branches(h);
    versions::add_portal_keys(h);
    versions::add_branch_backfill_and_missing_stock(h);
    versions::add_product_cost_basis(h);
    versions::add_outbox_field_marks(h);
    versions::add_missing_resolution_settled(h);
    versions::add_record_merges(h);
    h.check();
    return h;
  }();
  return history;
}

}  // namespace kov::migrations
