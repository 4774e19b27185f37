/*
 * Reads products in batches into maps keyed by uuid, and moves records out of and back into the
 * session around writes. The shared pointers a caller keeps hold a record alive after let_go, so
 * it can still be read; hold_again must come before it is changed.
 */
#include "services/sales/held_records.h"

#include "platform/orm/key_slices.h"
#include "services/sales/sale_records.h"

namespace kov::services::sales {

std::map<std::string, std::shared_ptr<models::Product>> products_by_uuid(orm::Session& session,
                                                                        const std::vector<std::string>& uuids,
                                                                        const std::optional<orm::Value>& store) {
  std::map<std::string, std::shared_ptr<models::Product>> out;
  // The store filter binds a parameter of its own, so with a store one place fewer is left for
  // keys.
  const std::size_t room = orm::room_for_keys(store ? 1 : 0);
  for (const orm::KeySlice& slice : orm::key_slices_of(uuids, room)) {
    orm::Params params;
    const std::string marks = orm::bind_slice(slice, "p", params);
    auto query = session.query<models::Product>().where("uuid IN (" + marks + ")", params);
    if (store) query.where(store_condition("product_store"), {{"product_store", *store}});
    // A key without a matching row has no entry, so callers must look up with find and handle a
    // miss.
    for (auto& product : query.all()) out.emplace(product->uuid, std::move(product));
  }
  return out;
}

std::map<std::string, std::shared_ptr<models::Product>> products_of_items(
    orm::Session& session, const std::vector<std::shared_ptr<models::SaleItem>>& items,
    const std::optional<orm::Value>& store) {
  std::vector<std::string> uuids;
  for (const auto& item : items) uuids.push_back(item->product_uuid);
  return products_by_uuid(session, uuids, store);
}

void load_line_units(orm::Session& session,
                     const std::vector<std::pair<std::shared_ptr<models::Product>, std::string>>& line_units) {
  std::vector<std::shared_ptr<models::Product>> named;
  for (const auto& [product, unit] : line_units) {
    // For a product whose base unit is "Kg", lines in "Kg" or "Piece" are skipped and one in "Bag"
    // is loaded.
    if (!product || unit == "Piece" || (product->base_unit && unit == *product->base_unit)) continue;
    if (session.contains(*product) && product->state() == orm::ObjectState::kPersistent)
      named.push_back(product);
  }
  session.load(named, "bulk_prices");
}

std::vector<std::shared_ptr<orm::Record>> let_go(orm::Session& session,
                                                 const std::vector<std::shared_ptr<orm::Record>>& records) {
  std::vector<std::shared_ptr<orm::Record>> unwritten;
  for (const auto& record : records) {
    // Null records and those already let go drop out of the answer, so a list may name a record
    // twice.
    if (!record || !session.contains(*record)) continue;
    // A record not yet inserted, or changed since, stays held; callers pass the answer in again
    // with the next line's records.
    if (record->state() != orm::ObjectState::kPersistent || session.has_changes(*record)) {
      unwritten.push_back(record);
      continue;
    }
    session.expunge(*record);
  }
  return unwritten;
}

void hold_again(orm::Session& session, const std::shared_ptr<orm::Record>& record) {
  // The check makes a repeated call harmless; the record itself must not be null.
  if (!session.contains(*record)) session.add(record);
}

}  // namespace kov::services::sales
