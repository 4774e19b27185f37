// Receivables and debts kept in the finance register: the listing with its filters, entry and editing
// by hand, payments (through the purchase that carries a debt, so both stay in step), deletion with the
// protection of system-generated instruments, and the summary figures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/finance.h"
#include "platform/orm/orm.h"
#include "services/finance/records.h"
#include "services/outcome.h"

namespace kov::services::finance {

// Whether a sale keeps the instrument: it follows the sale and is not edited, paid or deleted by hand.
bool managed_by_sale(const models::FinancialInstrument& fi);

inline constexpr const char* kManagedBySale =
    "This financial record is automatically managed by the system. Please edit the related sale instead.";
inline constexpr const char* kInstrumentNotFound = "Financial instrument not found.";
inline constexpr const char* kInvalidRate = "Invalid interest rate.";
// An instrument naming a customer the store does not have (removed, or never its own).
inline constexpr const char* kChosenCustomerGone = "The chosen customer no longer exists.";

// The listed instruments (as the register shows them, each with its customer, recording user, sale,
// source and party) and the purchases that carry them, read in a fixed number of queries.
struct Listing {
  nlohmann::json instruments = nlohmann::json::array();
  nlohmann::json purchase_by_instrument = nlohmann::json::object();
  double total_amount = 0, total_outstanding = 0;
  int active_count = 0;
};
// The store's live instruments of the type, of that status when given, from that source ("sale",
// "purchase", "manual"; anything else: every source), whose party, user, notes or keys hold the search
// text ("%" and "_" keep their wildcard meaning); latest first.
Listing list_instruments(orm::Session& session, const StoreScope& store, const std::string& type,
                         const std::string& status, const std::string& source, const std::string& search);
// A customer the register offers to choose: read as a plain row, no record made (the register of a
// grown shop offers every customer).
struct CustomerChoice {
  std::string uuid;
  std::optional<std::string> name;
  bool deleted = false;
};
// The store's customers (deleted ones too) by name.
std::vector<CustomerChoice> store_customers(orm::Session& session, const StoreScope& store);
// The store's live instruments counted by status ("None" for none).
nlohmann::json instrument_status_counts(orm::Session& session, const StoreScope& store);
// The five customers owing the most on outstanding receivables: name and amount.
nlohmann::json top_debtors(orm::Session& session, const StoreScope& store);

// The store's instrument of that uuid when it is live; null otherwise.
std::shared_ptr<models::FinancialInstrument> find_live_instrument(orm::Session& session, const StoreScope& store,
                                                                  const std::string& uuid);

struct InstrumentPayment {
  std::string instrument_uuid;
  std::optional<double> amount;  // none: the form's text is no number
  std::string recorded_by;
};
// Lowers the store's live instrument's balance by the amount with a note line; a debt a purchase
// carries is paid through the purchase. Refusals, in order: kInstrumentNotFound, an amount not above
// 0, kManagedBySale, an amount above the balance (half a kobo of slack).
Outcome<Done> pay_instrument(orm::Session& session, const StoreScope& store, const InstrumentPayment& payment);

struct InstrumentInput {
  std::string instrument_uuid;  // empty: a new instrument
  std::string type;             // "Receivable", "Debt"
  std::optional<std::string> customer_uuid, lender_or_debtor_name;
  double amount = 0.0;
  std::optional<double> outstanding_balance;  // none: the amount
  // The form's dates, read once the amount passes: a reader's error reaches the caller.
  std::function<orm::Date()> start_date;
  std::function<std::optional<orm::Date>()> due_date;
  std::string status = "Outstanding", notes;
  std::string interest_rate;  // trimmed text; empty: none
  std::optional<std::string> recorded_by_user_uuid;
  // A new instrument belongs to the user's store when they have one.
  std::optional<std::string> user_store;
};
struct SavedInstrument {
  bool created = false;
};
// Adds an instrument kept by hand, or changes the store's live one the input names. Refusals, in
// order: kInstrumentNotFound, an amount not above 0, kInvalidRate, kChosenCustomerGone (a deleted
// customer of the store is still taken), kManagedBySale.
Outcome<SavedInstrument> save_instrument(orm::Session& session, const StoreScope& store,
                                         const InstrumentInput& input);

// Marks the store's instrument deleted (deleted already or not). Refusals: not the store's
// (not_found), one a sale keeps (invalid), a system-generated one for a role below admin and owner
// (forbidden).
Outcome<Done> delete_instrument(orm::Session& session, const StoreScope& store, const std::string& uuid,
                                const std::string& role);

}  // namespace kov::services::finance
