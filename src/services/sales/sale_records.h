// The records the sales history works on, as the signed-in user's store sees them: a store's rows and
// the local rows that carry no store (a user without a store sees only those), and the pieces an edit
// and a deletion of a sale share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "platform/orm/orm.h"

namespace kov::services::sales {

// A store as the sales pages scope by it: the user's own store, or null for the rows without one.
orm::Value store_value(const std::optional<std::string>& store_uuid);

// The sale of that key in the store, deleted or not; none for an empty key.
std::shared_ptr<models::Sale> store_sale(orm::Session& session, const orm::Value& store,
                                         const std::string& uuid);

// The product of that key in the store, deleted or not; none for an empty key.
std::shared_ptr<models::Product> store_product(orm::Session& session, const orm::Value& store,
                                               const std::string& uuid);

// The name of the sale's customer (a deleted customer's too); "Walk-in" without one.
std::string sale_customer_name(orm::Session& session, const models::Sale& sale);

// A stock movement's reference to the sale, by the user, with its note.
models::MovementRef sale_movement_ref(const models::Sale& sale, const std::string& user_uuid,
                                      std::string notes);

// The customer's balance counted again from their instruments (nothing without a customer).
void recount_customer_balance(orm::Session& session, const std::optional<std::string>& customer_uuid);

// An error's one-line message for an answer: the data layer appends the statement it ran in brackets,
// and no SQL belongs in an answer.
std::string error_line(const std::string& text);

}  // namespace kov::services::sales
