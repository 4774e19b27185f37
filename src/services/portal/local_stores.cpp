/*
 * Looks up stores and settings in the local database through the session and shapes them as the
 * Json the portal uses, with a missing result given as nullopt or an empty list. The lookups share
 * one condition for live rows, `deleted IS NOT 1`, which also accepts a row where the column is
 * NULL; `<> 1` would drop it. Only adopt_store writes, inside a write turn that it commits itself.
 */
#include "services/portal/local_stores.h"

#include "models/sync_record.h"
#include "models/tenancy.h"
#include "services/transaction.h"

namespace kov::services::portal {
namespace {

// An unset column becomes an explicit null, so the key is present in the Json either way.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::optional<std::string> first_owned_store(orm::Session& session, const std::string& owner) {
  auto store = session.query<models::Store>()
                   .where("owner_id = :owner AND deleted IS NOT 1", {{"owner", orm::Value(owner)}})
                   .order_by("created_at ASC")
                   .first();
  if (!store) return std::nullopt;
  return store->uuid;
}

Json owned_local_stores(orm::Session& session, const std::string& owner, const std::string& linked) {
  auto stores = session.query<models::Store>()
                    .where("owner_id = :owner AND deleted IS NOT 1", {{"owner", orm::Value(owner)}})
                    .all();
  // The linked store is a fallback only: one owned store is enough to leave it out. It is looked
  // up by uuid without an owner condition, since it may belong to somebody else.
  if (stores.empty() && !linked.empty()) {
    if (auto store = session.query<models::Store>()
                         .where("uuid = :uuid AND deleted IS NOT 1", {{"uuid", orm::Value(linked)}})
                         .first())
      stores.push_back(store);
  }
  Json out = Json::array();
  for (const auto& store : stores)
    out.push_back({{"uuid", store->uuid},
                   {"name", text_or_null(store->name)},
                   {"location", text_or_null(store->location)},
                   // The store's own owner: the linked store of an admin is not the admin's.
                   {"owner_id", text_or_null(store->owner_id)}});
  return out;
}

// Matches on the uuid alone, with no owner condition, and leaves owner_id out of the result.
std::optional<Json> local_store(orm::Session& session, const std::string& uuid) {
  auto store = session.query<models::Store>()
                   .where("uuid = :uuid AND deleted IS NOT 1", {{"uuid", orm::Value(uuid)}})
                   .first();
  if (!store) return std::nullopt;
  return Json{{"uuid", store->uuid},
              {"name", text_or_null(store->name)},
              {"location", text_or_null(store->location)}};
}

std::optional<Json> local_settings(orm::Session& session, const std::string& store_uuid) {
  // If a store has several live settings rows, the one created first is used, so repeated calls
  // agree on the row.
  auto row = session.query<models::Settings>()
                 .where("store_uuid = :store AND deleted IS NOT 1", {{"store", orm::Value(store_uuid)}})
                 .order_by("created_at ASC")
                 .first();
  if (!row) return std::nullopt;
  return models::record_json(*row);
}

void adopt_store(orm::Session& session, models::User& user, const std::string& store_uuid) {
  // Empty text counts as no store. A user who already has one is left unchanged, and no write turn
  // is opened for it.
  if (user.store_uuid && !user.store_uuid->empty()) return;
  // The turn is taken before the user is changed, so the assignment and its commit belong to the
  // same turn.
  WriteTurn turn(session);
  user.store_uuid = store_uuid;
  turn.commit();
}

}  // namespace kov::services::portal
