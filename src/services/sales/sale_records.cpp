/*
 * Looks up sales and products by key within one store's reach, and supplies the steps that
 * changing a sale needs: the acting user with the sale, the reference for stock movements and the
 * fresh customer balance. Both lookups share store_condition, binding the store, or null, as a
 * parameter under a name of their own.
 */
#include "services/sales/sale_records.h"

#include "models/finance.h"
#include "models/tenancy.h"
#include "services/transaction.h"

namespace kov::services::sales {
// With a null store bound, the equality is never true in SQL, so the first half alone admits rows.
// The brackets keep the OR from loosening conditions joined to it by AND.
std::string store_condition(const char* param) {
  return std::string("(store_uuid IS NULL OR store_uuid = :") + param + ")";
}

orm::Value store_value(const std::optional<std::string>& store_uuid) {
  return store_uuid ? orm::Value(*store_uuid) : orm::Value();
}

std::shared_ptr<models::Sale> store_sale(orm::Session& session, const orm::Value& store,
                                         const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  return session.query<models::Sale>()
      .filter_by("uuid", orm::Value(uuid))
      .where(store_condition("sale_store"), {{"sale_store", store}})
      .first();
}

std::shared_ptr<models::Product> store_product(orm::Session& session, const orm::Value& store,
                                               const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  return session.query<models::Product>()
      .filter_by("uuid", orm::Value(uuid))
      .where(store_condition("product_store"), {{"product_store", store}})
      .first();
}

Outcome<SaleToWrite> sale_for_writing(orm::Session& session, const Actor& actor, const std::string& uuid) {
  SaleToWrite out;
  if (actor.user_uuid) out.user = session.get<models::User>(orm::Value(*actor.user_uuid));
  // The store comes from the user's record. A missing user leaves the sale null, so one check
  // refuses both cases.
  if (out.user) out.sale = store_sale(session, store_value(out.user->store_uuid), uuid);
  if (!out.sale) return refuse(RefusalKind::not_found, "Sale not found");
  return out;
}

std::string sale_customer_name(orm::Session& session, const models::Sale& sale) {
  if (sale.customer_uuid) {
    // A customer without a name gives empty text; a key that finds no customer falls through to
    // "Walk-in".
    if (auto c = session.get<models::Customer>(orm::Value(*sale.customer_uuid))) return c->name.value_or("");
  }
  return "Walk-in";
}

models::MovementRef sale_movement_ref(const models::Sale& sale, const std::string& user_uuid,
                                      std::string notes) {
  models::MovementRef ref;
  ref.reference_uuid = sale.uuid;
  ref.reference_type = "SALE";
  ref.notes = std::move(notes);
  ref.created_by = user_uuid;
  return ref;
}

void recount_customer_balance(orm::Session& session, const std::optional<std::string>& customer_uuid) {
  if (!customer_uuid) return;
  // Pending instrument changes are written out first, so that a balance read from the database
  // includes them.
  session.flush();
  if (auto customer = session.get<models::Customer>(orm::Value(*customer_uuid)))
    customer->current_credit_balance = customer->get_total_outstanding_balance(session);
}

}  // namespace kov::services::sales
