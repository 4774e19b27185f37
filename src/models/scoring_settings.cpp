// The customer-scoring settings row: one finder, scoped to the till's store and to live rows, for the
// scoring pages and the scoring of all customers.
#include "models/scoring_settings.h"

#include <mutex>

#include "models/sync_record.h"

namespace kov::models {

std::shared_ptr<RFMSettings> get_rfm_settings(orm::Session& session) {
  // Rows of other stores and deleted rows reach every till through synchronisation: neither is ours.
  auto find = [&]() -> std::shared_ptr<RFMSettings> {
    if (auto store = tenant_setting("STORE_UUID"); store && !store->empty()) {
      auto own = active_query<RFMSettings>(session)
                     .where("store_uuid = :store", {{"store", *store}})
                     .order_by("created_at, rowid")
                     .first();
      if (own) return own;
    }
    return active_query<RFMSettings>(session).order_by("created_at, rowid").first();
  };
  if (auto found = find()) return found;
  static std::mutex creation;
  std::lock_guard lock(creation);
  // Another caller may have made the row while this one waited: look again past this session's
  // snapshot, which was taken before that row was committed. A session that is the writer (in a write
  // turn) reads the newest state already, and its turn commits the row with the rest of its work.
  const bool in_turn = session.writing();
  if (!in_turn) session.end_read_transaction();
  if (auto found = find()) return found;
  auto row = std::make_shared<RFMSettings>();
  session.add(row);
  if (in_turn)
    session.flush();
  else
    session.commit();
  return row;
}

}  // namespace kov::models
