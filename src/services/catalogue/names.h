// The names of categories and suppliers by uuid, which lists and files show in place of the uuid a
// product holds. Every row counts, deleted or of another store: a product keeps showing the name of
// the category it was filed under.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::catalogue {

using Names = std::map<std::string, std::string>;

template <class T>
Names names_by_uuid(orm::Session& session) {
  Names out;
  for (const auto& r : session.query<T>().all()) out[r->uuid] = r->name.value_or("");
  return out;
}

// The name of that uuid, empty for none or an unknown one.
inline std::string name_in(const Names& names, const std::optional<std::string>& uuid) {
  if (!uuid) return "";
  auto it = names.find(*uuid);
  return it == names.end() ? "" : it->second;
}

}  // namespace kov::services::catalogue
