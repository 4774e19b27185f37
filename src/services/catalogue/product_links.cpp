/*
 * Links products to a category or a supplier through one set of functions, with a table of words
 * supplying the column and the texts that differ between the two. The link is a uuid held by the
 * product itself, so a product has at most one category and one supplier. Changes run inside a
 * WriteTurn from lookup to commit, while the lists are plain reads. Both paths look the owner up
 * in the caller's store and answer not_found when it is not there.
 */
#include "services/catalogue/product_links.h"

#include "config/logging_config.h"
#include "services/transaction.h"

namespace kov::services::catalogue {
namespace {

using models::Category;
using models::Product;
using models::Supplier;

// What differs between a category's and a supplier's links.
struct LinkWords {
  std::string column;      // the product's column: category_uuid / supplier_uuid
  std::string kind;        // "Category" / "Supplier"
  std::string added;       // "added to category" / "assigned to supplier"
  std::string removed;     // "removed from category" / "removed from supplier"
  std::string not_linked;  // the refusal of a "remove" for a product linked elsewhere
  std::string change_log;  // names the change in the log
  std::string list_log;    // names the list in the log
};

// Both sets are built once and live until the program ends, so callers may keep the reference.
// `column` is pasted into SQL text by linked_products and must stay a fixed column name, never
// something from a request.
const LinkWords& words(LinkOwner owner) {
  static const LinkWords category{"category_uuid",
                                  "Category",
                                  "added to category",
                                  "removed from category",
                                  "Product is not in this category.",
                                  "api_category_products",
                                  "category"};
  static const LinkWords supplier{"supplier_uuid",
                                  "Supplier",
                                  "assigned to supplier",
                                  "removed from supplier",
                                  "Product is not with this supplier.",
                                  "api_supplier_products",
                                  "supplier"};
  return owner == LinkOwner::category ? category : supplier;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// The owner's name when the store sees it.
std::optional<std::string> owner_name(orm::Session& session, const Store& store, LinkOwner owner,
                                      const std::string& uuid) {
  if (owner == LinkOwner::category) {
    auto c = find<Category>(session, uuid, store);
    // An owner without a name gives an empty text, not nullopt: nullopt is kept for an owner that
    // was not found, which callers refuse.
    return c ? std::optional<std::string>(c->name.value_or("")) : std::nullopt;
  }
  auto s = find<Supplier>(session, uuid, store);
  return s ? std::optional<std::string>(s->name.value_or("")) : std::nullopt;
}

}  // namespace

Outcome<std::string> change_product_link(orm::Session& session, const Store& store,
                                         const LinkChange& change) {
  const LinkWords& w = words(change.owner);
  const auto owner_uuid = non_empty(change.owner_uuid);
  const auto product_uuid = non_empty(change.product_uuid);
  const auto action = non_empty(change.action);
  if (!owner_uuid || !product_uuid || !action) return refuse("Missing required data.");
  // "remove" unlinks only what is linked to this owner, as stored when the link is cleared.
  WriteTurn turn(session);
  try {
    const auto name = owner_name(session, store, change.owner, *owner_uuid);
    auto p = find<Product>(session, *product_uuid, store);
    if (!name || !p) {
      return refuse(RefusalKind::not_found, w.kind + " or product not found.");
    }
    // A reference to the product's own field, so the assignments below change the loaded product
    // that the commit writes.
    std::optional<std::string>& column =
        change.owner == LinkOwner::category ? p->category_uuid : p->supplier_uuid;
    const std::string quoted = "Product \"" + p->name.value_or("") + "\" ";
    const std::string owner_quoted = "\"" + *name + "\".";
    if (*action == "add") {
      // Whatever link stood here is replaced without a question: adding a product of category A to
      // category B moves it, and adding it to B again reports success once more.
      column = *owner_uuid;
      turn.commit();
      return quoted + w.added + " " + owner_quoted;
    }
    if (*action == "remove") {
      // An unlinked product is refused too, since a column without a value never equals a uuid.
      if (column != *owner_uuid) {
        return refuse(w.not_linked);
      }
      column = std::nullopt;
      turn.commit();
      return quoted + w.removed + " " + owner_quoted;
    }
    // Reached only after the lookups, so an unknown action on a missing product is answered as not
    // found.
    return refuse("Invalid action.");
  } catch (const std::exception& e) {
    return turn.fail(e, "Error in " + w.change_log + ": ",
                     "Server error: the change could not be saved. Please try again.");
  }
}

Outcome<LinkedProducts> linked_products(orm::Session& session, const Store& store, LinkOwner owner,
                                        const std::string& owner_uuid) {
  const LinkWords& w = words(owner);
  const auto log_failure = [&](const std::string& reason) {
    config::get_logger("app")->error("Error fetching {} products for UUID {}: {}", w.list_log, owner_uuid,
                                     reason);
  };
  try {
    const auto name = owner_name(session, store, owner, owner_uuid);
    if (!name) {
      const std::string missing = w.kind + " not found.";
      log_failure(missing);
      return refuse(RefusalKind::not_found, "Failed to fetch products: " + missing);
    }
    LinkedProducts out;
    out.owner_name = *name;
    auto linked = session.query<Product>();
    in_store(linked, store).where(w.column + " = :o AND COALESCE(deleted, 0) = 0", {{"o", owner_uuid}});
    out.linked = linked.all();
    auto free = session.query<Product>();
    // Products of another owner appear in neither list: with one product in category A, one in B
    // and one in none, asking for A lists the first as linked and the third as unlinked.
    in_store(free, store).where(w.column + " IS NULL AND COALESCE(deleted, 0) = 0");
    out.unlinked = free.all();
    return out;
  } catch (const std::exception& e) {
    log_failure(e.what());
    return refuse(RefusalKind::failed,
                  "Failed to fetch products: the products could not be read. Please try again.");
  }
}

}  // namespace kov::services::catalogue
