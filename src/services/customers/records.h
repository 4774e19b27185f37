// The customer records: adding (the full form and the till's quick add), editing and deleting a
// customer, and the reads of the list pages and of one customer's history.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/errors.h"
#include "platform/orm/orm.h"
#include "services/customers/scope.h"
#include "services/outcome.h"

namespace kov::services::customers {

// What a user types for a customer. The balance is never among it: store credit only ever comes from
// the financial instruments.
struct CustomerFields {
  std::optional<std::string> name, email, phone;
  bool allow_credit = false;
  double credit_limit = 0.0;
};

// The message a user sees when the database refuses a customer row: the e-mail or phone already in use,
// or a generic text for any other refusal.
std::string unique_error_message(const orm::IntegrityError& error);

// Adds the customer with no balance and commits. Refused (`failed`, with `unique_error_message`) when
// the database refuses the row: a phone or e-mail in use, no name. Other errors propagate after rollback.
Outcome<std::shared_ptr<models::Customer>> add_customer(orm::Session& session, const CustomerFields& fields);
// The till's quick add: as `add_customer`, but a name and a phone are required first.
Outcome<std::shared_ptr<models::Customer>> quick_add_customer(orm::Session& session,
                                                              const CustomerFields& fields);

// Overwrites the customer's typed fields (never the balance) and commits. Refused when the customer is
// not in the scope (`not_found`) or the database refuses the row (`failed`, as for an add).
Outcome<std::shared_ptr<models::Customer>> edit_customer(orm::Session& session, const std::string& uuid,
                                                         const std::optional<std::string>& store,
                                                         const CustomerFields& fields);

// Marks the customer deleted, under the write lock, and commits. Refused while the customer has open
// instruments or any sale, deleted or not (`invalid`: a deleted sale still names the customer on its
// receipt), when the customer is not in the scope (`not_found`) and when the database refuses
// (`failed`). A customer already deleted is deleted again.
Outcome<Done> delete_customer(orm::Session& session, const std::string& uuid,
                              const std::optional<std::string>& store);

// A customer as the lists show it: the values of its row as the record would hold them, read as the
// statement steps, with no record made or held (a list of every customer of a grown shop would
// otherwise hold a record, its loaded values and its place in the session for each).
struct CustomerRow {
  std::string uuid;
  std::optional<std::string> name, email, phone, rfm_segment;
  bool allow_credit = false;
  double credit_limit = 0.0, current_credit_balance = 0.0;
  std::optional<int> recency_score, frequency_score, purchase_count;
  std::optional<double> monetary_score, total_spent;
};

// Calls `row` for each live customer of the scope, in the database's order.
void each_active_customer(orm::Session& session, const std::optional<std::string>& store,
                          const std::function<void(const CustomerRow&)>& row);
// The same, gathered.
std::vector<CustomerRow> active_customers(orm::Session& session, const std::optional<std::string>& store);
// Calls `row` for each live customer of the scope, in the database's order, with every column of the
// customer table in the table's order, each as its record would hold it (`models::row_dict` makes the
// record's row form of them).
void each_active_customer_columns(orm::Session& session, const std::optional<std::string>& store,
                                  const std::function<void(const std::vector<orm::Value>&)>& row);

// A live customer of the scope with what their open instruments add up to: positive when they owe.
struct ListedCustomer {
  CustomerRow customer;
  double overall_balance = 0.0;
};
void each_customer_with_balance(orm::Session& session, const std::optional<std::string>& store,
                                const std::function<void(const ListedCustomer&)>& row);
std::vector<ListedCustomer> customers_with_balances(orm::Session& session,
                                                    const std::optional<std::string>& store);

// One customer's live sales, newest first, and live instruments, newest first.
struct CustomerHistory {
  std::vector<std::shared_ptr<models::Sale>> sales;
  std::vector<std::shared_ptr<models::FinancialInstrument>> instruments;
};
CustomerHistory customer_history(orm::Session& session, const std::string& customer_uuid);

// What one customer's details page shows: the financial summary (none for an unknown customer), the
// history with every sale's lines and receivable loaded, one read each for all the sales, and the
// names of the products those lines name by product uuid, one read per slice of keys. A deleted
// product keeps its name on the lines that sold it; a product without a name maps to none.
struct CustomerDetails {
  std::optional<nlohmann::ordered_json> summary;
  CustomerHistory history;
  std::unordered_map<std::string, std::optional<std::string>> product_names;
};
CustomerDetails customer_details(orm::Session& session, const std::string& customer_uuid);

}  // namespace kov::services::customers
