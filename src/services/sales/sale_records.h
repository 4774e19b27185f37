// The records the sales history works on, as the signed-in user's store sees them: a store's rows and
// the local rows that carry no store (a user without a store sees only those), and the pieces an edit
// and a deletion of a sale share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::sales {

// The condition over a table's `store_uuid` that keeps the rows of the store bound to `param`, and the
// local rows that carry no store.
std::string store_condition(const char* param);

// A store as the sales pages scope by it: the user's own store, or null for the rows without one.
orm::Value store_value(const std::optional<std::string>& store_uuid);

// The sale of that key in the store, deleted or not; none for an empty key.
std::shared_ptr<models::Sale> store_sale(orm::Session& session, const orm::Value& store,
                                         const std::string& uuid);

// The product of that key in the store, deleted or not; none for an empty key.
std::shared_ptr<models::Product> store_product(orm::Session& session, const orm::Value& store,
                                               const std::string& uuid);

// The acting user and the sale of that key in their store (deleted or not), for an operation that
// changes the sale.
struct SaleToWrite {
  std::shared_ptr<models::User> user;
  std::shared_ptr<models::Sale> sale;
};
// Reads the sale within the caller's write turn, taken first: the stock and balances read next and the
// writes made from them see one state, and a second edit or deletion of the sale waits for this one
// and starts from its result. Refuses (not_found, "Sale not found") when the actor or the sale is
// missing; the caller's turn then lets the lock go.
Outcome<SaleToWrite> sale_for_writing(orm::Session& session, const Actor& actor, const std::string& uuid);

// The name of the sale's customer (a deleted customer's too); "Walk-in" without one.
std::string sale_customer_name(orm::Session& session, const models::Sale& sale);

// A stock movement's reference to the sale, by the user, with its note.
models::MovementRef sale_movement_ref(const models::Sale& sale, const std::string& user_uuid,
                                      std::string notes);

// The customer's balance counted again from their instruments (nothing without a customer).
void recount_customer_balance(orm::Session& session, const std::optional<std::string>& customer_uuid);

}  // namespace kov::services::sales
