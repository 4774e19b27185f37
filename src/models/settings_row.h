// The one finder of a settings row (the shop's Settings, the customer scoring's RFMSettings): the live
// row of the store STORE_UUID names, else the first live row by creation, made on first use when there
// is none.
#pragma once

#include <memory>

#include "database/turn.h"
#include "models/base.h"
#include "models/sync_record.h"

namespace kov::models {

// Finds the settings row of kind `Row`, or makes one (`fill` sets what a new row starts with) and keeps
// it: in the caller's write turn when the session is in one (that turn commits it with the rest of its
// work), else in a write turn of its own that commits at once. The row is made under the database's
// write lock, which every worker of the process (and any other process on the file) takes for its
// writes: two first calls make one row. Rows of other stores and deleted rows reach every till through
// synchronisation: neither is ours.
template <class Row, class Fill>
std::shared_ptr<Row> find_or_create_settings_row(orm::Session& session, Fill&& fill) {
  auto find = [&]() -> std::shared_ptr<Row> {
    if (auto store = tenant_setting("STORE_UUID"); store && !store->empty()) {
      auto own = active_query<Row>(session)
                     .where("store_uuid = :store", {{"store", *store}})
                     .order_by("created_at, rowid")
                     .first();
      if (own) return own;
    }
    return active_query<Row>(session).order_by("created_at, rowid").first();
  };
  if (auto found = find()) return found;
  return database::write_kept(session, [&]() -> std::shared_ptr<Row> {
    // Another caller may have made the row while this one waited for the lock: the turn reads the
    // newest state, past the snapshot this session read the first time.
    if (auto found = find()) return found;
    auto row = std::make_shared<Row>();
    fill(*row);
    session.add(row);
    return row;
  });
}

}  // namespace kov::models
