// The store a catalogue operation sees: products, categories, suppliers and bulk prices of the actor's
// store, plus the till's local rows that carry no store. Rows of other stores are neither listed nor
// found.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::catalogue {

// No store (a till not yet enrolled) sees every row.
using Store = std::optional<std::string>;

// What a look-up of a row the store does not see answers with, one sentence per kind of record; the
// pages show it after their own prefix ("Error deleting product: Product not found.").
inline constexpr const char* kProductNotFound = "Product not found.";
inline constexpr const char* kCategoryNotFound = "Category not found.";
inline constexpr const char* kSupplierNotFound = "Supplier not found.";
inline constexpr const char* kBulkPriceNotFound = "Bulk price not found.";

template <class T>
orm::Query<T>& in_store(orm::Query<T>& query, const Store& store) {
  if (store) query.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  return query;
}

template <class T>
bool visible_in(const T& record, const Store& store) {
  return !store || !record.store_uuid || record.store_uuid->empty() || *record.store_uuid == *store;
}

// The row of that key when the store sees it; null otherwise.
template <class T>
std::shared_ptr<T> find(orm::Session& session, const std::string& uuid, const Store& store) {
  auto record = session.get<T>(orm::Value(uuid));
  return record && visible_in(*record, store) ? record : nullptr;
}

}  // namespace kov::services::catalogue
