#include "services/catalogue/suppliers.h"

#include "models/catalogue.h"
#include "services/transaction.h"

namespace kov::services::catalogue {
namespace {

using models::Product;
using models::Supplier;

// A soft-deleted supplier holds no name: it is what stays of a supplier merged into another of its name.
bool name_taken(orm::Session& session, const std::string& name, const std::string& except_uuid) {
  auto q = session.query<Supplier>().where("name = :n AND coalesce(deleted, 0) = 0", {{"n", name}});
  if (!except_uuid.empty()) q.where("uuid != :u", {{"u", except_uuid}});
  return q.count() > 0;
}

}  // namespace

Outcome<std::string> save_supplier(orm::Session& session, const Store& store, const SupplierForm& form) {
  if (!form.name || text::trim(*form.name).empty()) return refuse("Error: Supplier name cannot be empty.");
  const std::string& name = *form.name;
  // The name is checked free as the writer.
  WriteTurn turn(session);
  std::shared_ptr<Supplier> s;
  if (!form.supplier_uuid.empty()) {
    s = find<Supplier>(session, form.supplier_uuid, store);
    if (!s) return refuse(RefusalKind::not_found, kSupplierNotFound);
  }
  if (name_taken(session, name, s ? s->uuid : ""))
    return refuse(RefusalKind::conflict, "Error: A supplier with the name \"" + name + "\" already exists.");
  const bool is_new = !s;
  if (is_new) s = std::make_shared<Supplier>();
  s->name = name;
  s->contact_name = form.contact_name;
  s->email = form.email;
  s->phone = form.phone;
  s->address = form.address;
  s->notes = form.notes;
  if (is_new) session.add(s);
  turn.commit();
  return "Supplier \"" + name + (is_new ? "\" added successfully." : "\" updated successfully.");
}

Outcome<std::string> delete_supplier(orm::Session& session, const Store& store, const std::string& uuid) {
  // No product may be linked between the count below and the deletion.
  WriteTurn turn(session);
  auto s = find<Supplier>(session, uuid, store);
  if (!s) {
    return refuse(RefusalKind::not_found, kSupplierNotFound);
  }
  const std::string name = s->name.value_or("");
  const auto products = session.query<Product>().where("supplier_uuid = :s", {{"s", uuid}}).count();
  if (products > 0) {
    return refuse(RefusalKind::conflict, "Cannot delete supplier \"" + name + "\" because it is linked to " +
                                             std::to_string(products) +
                                             " products. Please reassign the products first.");
  }
  s->deleted = true;
  turn.commit();
  return "Supplier \"" + name + "\" has been deleted.";
}

}  // namespace kov::services::catalogue
