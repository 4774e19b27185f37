/*
 * Pairs the store condition's SQL text with the value bound to it, so the parameter name given to
 * the text must also be the one in the parameter list.
 */
#include "services/customers/scope.h"

namespace kov::services::customers {

orm::Value scope_value(const std::optional<std::string>& store) {
  return store ? orm::Value(*store) : orm::Value();
}

std::string scope_condition(const std::string& param, const std::string& column) {
  // The brackets keep the OR together when a caller joins this to other conditions with AND.
  return "(" + column + " IS NULL OR " + column + " = :" + param + ")";
}

std::shared_ptr<models::Customer> find_customer(orm::Session& session, const std::string& uuid,
                                                const std::optional<std::string>& store) {
  if (uuid.empty()) return nullptr;
  return session.query<models::Customer>()
      .filter_by("uuid", orm::Value(uuid))
      .where(scope_condition("customer_store"), {{"customer_store", scope_value(store)}})
      .first();
}

}  // namespace kov::services::customers
