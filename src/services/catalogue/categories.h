// The store's product categories: a tree under parents, names unique, deleted only when nothing hangs
// on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "platform/orm/orm.h"
#include "services/catalogue/store_scope.h"
#include "services/outcome.h"

namespace kov::services::catalogue {

struct ListedCategory {
  std::shared_ptr<models::Category> category;
  std::string parent_name;
};
// Live categories of the store by name, each with its parent's name.
std::vector<ListedCategory> category_list(orm::Session& session, const Store& store);

struct CategoryForm {
  std::string category_uuid;  // empty: a new category
  std::optional<std::string> name, description, parent_uuid;
};
// Adds or updates a category; the result is what the page says of it. A parent that is the category
// itself or one of its own sub-categories is refused, and so is a name another category holds; an edited
// category that is not there answers not_found ("Category not found."), and so does a parent the store
// does not see or that was deleted ("The chosen parent category no longer exists.").
Outcome<std::string> save_category(orm::Session& session, const Store& store, const CategoryForm& form);

// Marks the category deleted under the write lock, refused while a product or a sub-category is linked
// to it. Not found: the category is not in the store.
Outcome<std::string> delete_category(orm::Session& session, const Store& store, const std::string& uuid);

}  // namespace kov::services::catalogue
