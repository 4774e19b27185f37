/*
 * Lists, saves and soft-deletes a store's product categories, which form a tree through each row's
 * parent_uuid. Saving and deleting open a WriteTurn before their first query, so the checks and
 * the write that relies on them happen in one turn. A refusal returns before the commit and leaves
 * the data as it was. Both answer with the sentence for the page, while the listing only reads and
 * pairs each category with its parent's name.
 */
#include "services/catalogue/categories.h"

#include <map>
#include <set>
#include <stdexcept>

#include "platform/orm/errors.h"
#include "services/catalogue/names.h"
#include "services/transaction.h"

namespace kov::services::catalogue {
namespace {

using models::Category;
using models::Product;

// Trimming serves this test only: a name of three spaces is blank, while " Tea" passes and is
// stored with its space.
bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

// Counts rows with exactly this name, leaving out `except_uuid` so that a category saved under its
// own name does not clash with itself. An empty `except_uuid`, as for a new category, leaves out
// none.
bool name_taken(orm::Session& session, const std::string& name, const std::string& except_uuid) {
  auto q = session.query<Category>().where("name = :n", {{"n", name}});
  if (!except_uuid.empty()) q.where("uuid != :u", {{"u", except_uuid}});
  return q.count() > 0;
}

// Whether making `parent` the parent of `category` would close a loop: the parent's own chain of
// parents reaches the category.
bool closes_cycle(orm::Session& session, const std::string& category, const std::string& parent) {
  std::set<std::string> seen;
  std::optional<std::string> at = parent;
  // With A under B under C, placing C under A walks A, B, C and finds the loop. A uuid met twice
  // fails the insert, so a loop already in the data ends the walk instead of running forever.
  while (at && !at->empty() && seen.insert(*at).second) {
    if (*at == category) return true;
    auto row = session.get<Category>(orm::Value(*at));
    if (!row) return false;
    at = row->parent_uuid;
  }
  return false;
}

}  // namespace

std::vector<ListedCategory> category_list(orm::Session& session, const Store& store) {
  // A null deleted flag counts as live. The names are read once into a map, so no parent needs a
  // query of its own.
  auto q = session.query<Category>();
  in_store(q, store).where("COALESCE(deleted, 0) = 0").order_by("name");
  const auto categories = q.all();
  const Names names = names_by_uuid<Category>(session);
  std::vector<ListedCategory> out;
  for (const auto& c : categories) out.push_back({c, name_in(names, c->parent_uuid)});
  return out;
}

Outcome<std::string> save_category(orm::Session& session, const Store& store, const CategoryForm& form) {
  if (blank(form.name)) return refuse("Error: Category name cannot be empty.");
  const std::string& name = *form.name;
  // An empty parent is the same as none: saving an existing category that way moves it to the top
  // level.
  const auto parent = form.parent_uuid && !form.parent_uuid->empty() ? form.parent_uuid : std::nullopt;
  const std::string duplicate = "Error: A category with the name \"" + name + "\" already exists.";
  const std::string& uuid = form.category_uuid;
  // The name is checked free, and the parent outside the category's own branch, as the writer.
  WriteTurn turn(session);
  // The turn is declared outside the try so that the handler can still fail it.
  try {
    std::shared_ptr<Category> c;
    if (!uuid.empty()) {
      c = find<Category>(session, uuid, store);
      if (!c) return refuse(RefusalKind::not_found, kCategoryNotFound);
    }
    // A parent deleted since the form was shown (from another tab) would hide the category under a
    // branch the list no longer shows.
    if (parent) {
      auto above = find<Category>(session, *parent, store);
      if (!above || above->deleted.value_or(false))
        return refuse(RefusalKind::not_found, "The chosen parent category no longer exists.");
    }
    if (name_taken(session, name, c ? c->uuid : "")) return refuse(RefusalKind::conflict, duplicate);
    // A new category has nothing beneath it, so only an edited one can close a loop.
    // Self-parenting is tested first, which spares the walk and picks its own message.
    if (c && parent && (*parent == uuid || closes_cycle(session, uuid, *parent))) {
      return refuse(*parent == uuid
                        ? "Error: A category cannot be its own parent."
                        : "Error: A category cannot be placed under one of its own sub-categories.");
    }
    const bool is_new = !c;
    if (is_new) c = std::make_shared<Category>();
    // The form replaces all three fields, so a description it lacks clears the stored one.
    c->name = name;
    c->description = form.description;
    c->parent_uuid = parent;
    if (is_new) session.add(c);
    turn.commit();
    return "Category \"" + name + (is_new ? "\" added successfully." : "\" updated successfully.");
  } catch (const std::exception& e) {
    return turn.fail(e, "Error saving category: ",
                     "An error occurred: the category could not be saved. Please try again.");
  }
}

Outcome<std::string> delete_category(orm::Session& session, const Store& store, const std::string& uuid) {
  // No product or sub-category may be linked between the counts below and the deletion.
  WriteTurn turn(session);
  auto c = find<Category>(session, uuid, store);
  if (!c) {
    return refuse(RefusalKind::not_found, kCategoryNotFound);
  }
  const std::string name = c->name.value_or("");
  // Products are counted before sub-categories, so a category with both is refused for its
  // products.
  const auto products = session.query<Product>().where("category_uuid = :c", {{"c", uuid}}).count();
  if (products > 0) {
    return refuse(RefusalKind::conflict, "Cannot delete category \"" + name + "\" because it is linked to " +
                                             std::to_string(products) +
                                             " products. Please reassign the products first.");
  }
  const auto subs = session.query<Category>().where("parent_uuid = :c", {{"c", uuid}}).count();
  if (subs > 0) {
    return refuse(RefusalKind::conflict, "Cannot delete category \"" + name + "\" because it has " +
                                             std::to_string(subs) +
                                             " sub-categories. Please reassign the sub-categories first.");
  }
  // Only the flag changes: the row stays, and the listing leaves it out.
  c->deleted = true;
  turn.commit();
  return "Category \"" + name + "\" has been deleted.";
}

}  // namespace kov::services::catalogue
