#include "services/customers/records.h"

#include <unordered_map>

#include "models/catalogue.h"
#include "models/sync_record.h"
#include "platform/orm/key_slices.h"
#include "services/transaction.h"

namespace kov::services::customers {
namespace {

void apply(models::Customer& c, const CustomerFields& f) {
  c.name = f.name;
  c.email = f.email;
  c.phone = f.phone;
  c.allow_credit = f.allow_credit;
  c.credit_limit = f.credit_limit;
}

// Commits the turn; a refusal of the database (the failed commit has rolled back) is the turn's failure,
// answered with `unique_error_message`; any other error propagates.
template <class T>
Outcome<T> commit_or_refuse(WriteTurn& turn, T result) {
  try {
    turn.commit();
  } catch (const orm::IntegrityError& e) {
    return turn.fail(e, "Error saving customer: ", unique_error_message(e));
  }
  return result;
}

enum class CustomerClash { kEmail, kPhone, kNone };

// The unique customer column the database refused: a unique constraint's failure (SQLite's result
// code, read by the data layer with the table and columns it names) whose first column is the e-mail
// or the phone. The wording of the error's message decides nothing: any other failure is none.
CustomerClash clashing_column(const orm::IntegrityError& error) {
  if (error.kind() != orm::ConstraintKind::kUnique) return CustomerClash::kNone;
  if (error.table() != "customer" || error.columns().empty()) return CustomerClash::kNone;
  if (error.columns().front() == "email") return CustomerClash::kEmail;
  if (error.columns().front() == "phone") return CustomerClash::kPhone;
  return CustomerClash::kNone;
}

}  // namespace

std::string unique_error_message(const orm::IntegrityError& error) {
  switch (clashing_column(error)) {
    case CustomerClash::kEmail:
      return "The email address is already in use. Please use a different email.";
    case CustomerClash::kPhone:
      return "The phone number is already in use. Please use a different phone number.";
    case CustomerClash::kNone:
      break;
  }
  return "An unexpected database error occurred. Please try again.";
}

Outcome<std::shared_ptr<models::Customer>> add_customer(orm::Session& session, const CustomerFields& fields) {
  WriteTurn turn(session);
  auto c = std::make_shared<models::Customer>();
  apply(*c, fields);
  c->current_credit_balance = 0.0;
  session.add(c);
  return commit_or_refuse(turn, c);
}

Outcome<std::shared_ptr<models::Customer>> quick_add_customer(orm::Session& session,
                                                              const CustomerFields& fields) {
  if (!fields.name || fields.name->empty() || !fields.phone || fields.phone->empty())
    return refuse("Name and phone are required.");
  return add_customer(session, fields);
}

Outcome<std::shared_ptr<models::Customer>> edit_customer(orm::Session& session, const std::string& uuid,
                                                         const std::optional<std::string>& store,
                                                         const CustomerFields& fields) {
  WriteTurn turn(session);
  auto c = find_customer(session, uuid, store);
  if (!c) return refuse(RefusalKind::not_found, "Customer not found");
  apply(*c, fields);
  return commit_or_refuse(turn, c);
}

Outcome<Done> delete_customer(orm::Session& session, const std::string& uuid,
                              const std::optional<std::string>& store) {
  // The open instruments and sales counted below must still be none when the row is marked.
  WriteTurn turn(session);
  auto c = find_customer(session, uuid, store);
  if (!c) return refuse(RefusalKind::not_found, "Customer not found");
  // Open instruments are what the balance counts: the same live rows.
  const auto open = session.query<models::FinancialInstrument>()
                        .where("customer_uuid = :c AND status = 'Outstanding'", {{"c", c->uuid}})
                        .where(models::active_condition(models::FinancialInstrument::orm_table()))
                        .count();
  if (open > 0)
    return refuse(
        "Cannot delete customer with outstanding financial records. Please resolve all debts and "
        "receivables first.");
  // A deleted sale still names the customer on its receipt and in the history.
  if (session.query<models::Sale>().where("customer_uuid = :c", {{"c", c->uuid}}).count() > 0)
    return refuse("Cannot delete customer with associated sales. Please reassign or delete sales first.");
  c->deleted = true;
  return commit_or_refuse(turn, Done{});
}

std::vector<std::shared_ptr<models::Customer>> active_customers(orm::Session& session,
                                                                const std::optional<std::string>& store) {
  auto q = models::active_query<models::Customer>(session);
  q.where(scope_condition("list_store"), {{"list_store", scope_value(store)}});
  q.order_by("rowid");
  return q.all();
}

std::vector<ListedCustomer> customers_with_balances(orm::Session& session,
                                                    const std::optional<std::string>& store) {
  const auto customers = active_customers(session, store);
  const auto net = models::FinancialManager::customer_net_balances(session);
  std::vector<ListedCustomer> out;
  out.reserve(customers.size());
  for (const auto& c : customers) {
    const auto it = net.find(c->uuid);
    out.push_back({c, it == net.end() ? 0.0 : it->second});
  }
  return out;
}

CustomerHistory customer_history(orm::Session& session, const std::string& customer_uuid) {
  CustomerHistory h;
  h.sales = models::active_query<models::Sale>(session)
                .where("customer_uuid = :c", {{"c", customer_uuid}})
                .order_by("sale_date DESC, rowid DESC")
                .all();
  h.instruments = models::active_query<models::FinancialInstrument>(session)
                      .where("customer_uuid = :c", {{"c", customer_uuid}})
                      .order_by("created_at DESC, rowid DESC")
                      .all();
  return h;
}

CustomerDetails customer_details(orm::Session& session, const std::string& customer_uuid) {
  CustomerDetails d;
  d.summary = models::FinancialManager::get_customer_financial_summary(session, customer_uuid);
  d.history = customer_history(session, customer_uuid);
  // Every sale's lines and receivable in one read each, not two reads per sale.
  session.load(d.history.sales, "sale_items");
  session.load(d.history.sales, "related_instruments");
  std::vector<orm::Value> keys;
  for (const auto& sale : d.history.sales)
    for (const auto& item : sale->sale_items.items()) keys.emplace_back(item->product_uuid);
  for (const orm::KeySlice& slice : orm::key_slices(keys)) {
    orm::Params params;
    const std::string marks = orm::bind_slice(slice, "p", params);
    for (const auto& row : session.execute(
             "SELECT uuid, name FROM " + orm::quote_identifier(models::Product::orm_table().name()) +
                 " WHERE uuid IN (" + marks + ")",
             params))
      d.product_names.emplace(row[0].as_text(),
                              row[1].is_null() ? std::nullopt : std::optional<std::string>(row[1].as_text()));
  }
  return d;
}

}  // namespace kov::services::customers
