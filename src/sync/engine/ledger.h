// Append-only money ledgers: each customer or instrument money event is one synchronised row, and a
// balance is the sum of the entity's live rows. Rows from every till count alike, so two tills that
// record entries for one customer agree once both have pushed and pulled.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/finance.h"
#include "platform/orm/orm.h"

namespace kov::sync::engine {

// A new entry with the arguments as given, added to `session` and not flushed: the caller commits or
// rolls back. The data model fills its key, stamps and tenant identifiers and queues it for the push
// at the flush. Nothing is validated here; the flush applies the constraints.
std::shared_ptr<models::CreditLedgerEntry> record_credit_transaction(
    orm::Session& session, const std::string& customer_uuid, double amount,
    const std::string& transaction_type, const std::optional<std::string>& reference_type = std::nullopt,
    const std::optional<std::string>& reference_uuid = std::nullopt,
    const std::optional<std::string>& note = std::nullopt);
std::shared_ptr<models::InstrumentLedgerEntry> record_instrument_transaction(
    orm::Session& session, const std::string& instrument_uuid, double amount,
    const std::string& transaction_type, const std::optional<std::string>& note = std::nullopt);

// The sum of `amount` over the entity's rows that are not deleted (a row whose `deleted` is empty
// counts), whichever store, branch or device wrote them; 0.0 without rows. Unflushed entries of the
// session count (the query flushes first). Not clamped or rounded.
double derive_customer_balance(orm::Session& session, const std::string& customer_uuid);
double derive_instrument_balance(orm::Session& session, const std::string& instrument_uuid);

}  // namespace kov::sync::engine
