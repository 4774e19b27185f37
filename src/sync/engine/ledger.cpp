// Recording ledger entries and deriving balances with one aggregate query each.
#include "sync/engine/ledger.h"

#include "models/sync_record.h"

namespace kov::sync::engine {
namespace {

// Entry picks the table, which must have an `amount` column. `key_column` is joined into the SQL
// text, so pass only a fixed column name from code; `key` is bound as a parameter.
template <class Entry>
double derived_sum(orm::Session& session, const char* key_column, const std::string& key) {
  const orm::Value sum = models::active_query<Entry>(session)
                             .where(std::string(key_column) + " = :key", {{"key", key}})
                             .scalar("COALESCE(SUM(amount), 0.0)");
  // COALESCE already turns the sum of no rows into 0.0; this check keeps a null result from
  // reaching as_real.
  return sum.is_null() ? 0.0 : sum.as_real();
}

}  // namespace

// The balance adds `amount` with the sign given here and ignores `transaction_type`, so an entry
// that lowers it needs a negative amount: 50.0 and then -20.0 derive to 30.0.
std::shared_ptr<models::CreditLedgerEntry> record_credit_transaction(
    orm::Session& session, const std::string& customer_uuid, double amount,
    const std::string& transaction_type, const std::optional<std::string>& reference_type,
    const std::optional<std::string>& reference_uuid, const std::optional<std::string>& note) {
  auto entry = models::make_record<models::CreditLedgerEntry>();
  entry->customer_uuid = customer_uuid;
  entry->amount = amount;
  entry->transaction_type = transaction_type;
  entry->reference_type = reference_type;
  entry->reference_uuid = reference_uuid;
  entry->note = note;
  session.add(entry);
  return entry;
}

// Takes no reference type or uuid, unlike the credit entry.
std::shared_ptr<models::InstrumentLedgerEntry> record_instrument_transaction(
    orm::Session& session, const std::string& instrument_uuid, double amount,
    const std::string& transaction_type, const std::optional<std::string>& note) {
  auto entry = models::make_record<models::InstrumentLedgerEntry>();
  entry->instrument_uuid = instrument_uuid;
  entry->amount = amount;
  entry->transaction_type = transaction_type;
  entry->note = note;
  session.add(entry);
  return entry;
}

// An unknown uuid gives 0.0, the same as entries that cancel out.
double derive_customer_balance(orm::Session& session, const std::string& customer_uuid) {
  return derived_sum<models::CreditLedgerEntry>(session, "customer_uuid", customer_uuid);
}

// Summed afresh on each call; no running total is stored here.
double derive_instrument_balance(orm::Session& session, const std::string& instrument_uuid) {
  return derived_sum<models::InstrumentLedgerEntry>(session, "instrument_uuid", instrument_uuid);
}

}  // namespace kov::sync::engine
