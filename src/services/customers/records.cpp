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

namespace {

// The lists read the customer table once, from end to end. At a grown shop's size the table is more
// than a connection's page cache holds, so no page of the scan is found in the cache again: filling the
// cache with it would only push out the pages other reads use and add the cache's growth to the
// page's memory. The scan runs under a small cache, the connection's own limit put back after.
class ScanCache {
 public:
  explicit ScanCache(orm::Connection& connection) : connection_(connection) {
    const orm::Rows size = connection_.query("PRAGMA cache_size");
    if (size.empty()) return;
    limit_ = size[0][0].as_integer();
    connection_.exec("PRAGMA cache_size=-" + std::to_string(kScanCacheKib));
  }
  ~ScanCache() {
    if (!limit_) return;
    try {
      connection_.exec("PRAGMA cache_size=" + std::to_string(*limit_));
    } catch (const std::exception&) {
      // The connection keeps the small cache until it is opened again: slower, never wrong.
    }
  }
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

 private:
  static constexpr int kScanCacheKib = 4 * 1024;
  orm::Connection& connection_;
  std::optional<std::int64_t> limit_;
};

// Steps over the live customers of the scope in the database's order, `columns` of each (the
// customer table's, by name), calling `row` with the statement at each row.
template <class Row>
void step_active_customers(orm::Session& session, const std::optional<std::string>& store,
                           const std::vector<const orm::Column*>& columns, Row row) {
  const orm::Table& table = models::Customer::orm_table();
  std::string select;
  for (const orm::Column* c : columns) select += (select.empty() ? "" : ", ") + orm::quote_identifier(c->name());
  // What the session has not written yet is in the list too.
  session.flush();
  // One pass over the table in its own order. Were the store's condition left to an index, the engine
  // would look every customer of the store up through it, one by one, and sort them back into the
  // table's order: most of the list's time at a hundred thousand customers.
  orm::Statement statement(session.connection().raw(),
                           "SELECT " + select + " FROM " + orm::quote_identifier(table.name()) + " WHERE " +
                               models::active_condition(table) + " AND " +
                               scope_condition("list_store", "+store_uuid") + " ORDER BY rowid");
  statement.bind({{"list_store", scope_value(store)}});
  const ScanCache small_cache(session.connection());
  while (statement.step()) row(statement);
}

// The columns a list row reads, in the order `read_row` takes them.
const std::vector<const orm::Column*>& row_columns() {
  static const std::vector<const orm::Column*> columns = [] {
    const orm::Table& t = models::Customer::orm_table();
    std::vector<const orm::Column*> out;
    for (const char* name : {"uuid", "name", "email", "phone", "rfm_segment", "allow_credit", "credit_limit",
                             "current_credit_balance", "recency_score", "frequency_score", "purchase_count",
                             "monetary_score", "total_spent"})
      out.push_back(&t.column(name));
    return out;
  }();
  return columns;
}

// The value of the statement's column `i` as the record's member would hold it.
orm::Value held(const orm::Statement& statement, const std::vector<const orm::Column*>& columns, int i) {
  return columns[i]->canonical(statement.column(i));
}

std::optional<std::string> text_of(const orm::Value& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.as_text());
}
std::optional<int> whole_of(const orm::Value& v) {
  return v.is_null() ? std::nullopt : std::optional<int>(static_cast<int>(v.as_integer()));
}
std::optional<double> real_of(const orm::Value& v) {
  return v.is_null() ? std::nullopt : std::optional<double>(v.as_real());
}

void read_row(const orm::Statement& s, CustomerRow& r) {
  const auto& c = row_columns();
  r.uuid = held(s, c, 0).as_text();
  r.name = text_of(held(s, c, 1));
  r.email = text_of(held(s, c, 2));
  r.phone = text_of(held(s, c, 3));
  r.rfm_segment = text_of(held(s, c, 4));
  const orm::Value allow = held(s, c, 5);
  r.allow_credit = !allow.is_null() && allow.as_integer() != 0;
  r.credit_limit = real_of(held(s, c, 6)).value_or(0.0);
  r.current_credit_balance = real_of(held(s, c, 7)).value_or(0.0);
  r.recency_score = whole_of(held(s, c, 8));
  r.frequency_score = whole_of(held(s, c, 9));
  r.purchase_count = whole_of(held(s, c, 10));
  r.monetary_score = real_of(held(s, c, 11));
  r.total_spent = real_of(held(s, c, 12));
}

}  // namespace

void each_active_customer(orm::Session& session, const std::optional<std::string>& store,
                          const std::function<void(const CustomerRow&)>& row) {
  CustomerRow r;
  step_active_customers(session, store, row_columns(), [&](const orm::Statement& s) {
    read_row(s, r);
    row(r);
  });
}

std::vector<CustomerRow> active_customers(orm::Session& session, const std::optional<std::string>& store) {
  std::vector<CustomerRow> out;
  each_active_customer(session, store, [&](const CustomerRow& r) { out.push_back(r); });
  return out;
}

void each_active_customer_columns(orm::Session& session, const std::optional<std::string>& store,
                                  const std::function<void(const std::vector<orm::Value>&)>& row) {
  static const std::vector<const orm::Column*> columns = [] {
    std::vector<const orm::Column*> out;
    for (const orm::Column& c : models::Customer::orm_table().columns()) out.push_back(&c);
    return out;
  }();
  std::vector<orm::Value> values(columns.size());
  step_active_customers(session, store, columns, [&](const orm::Statement& s) {
    for (std::size_t i = 0; i < columns.size(); ++i) values[i] = held(s, columns, static_cast<int>(i));
    row(values);
  });
}

void each_customer_with_balance(orm::Session& session, const std::optional<std::string>& store,
                                const std::function<void(const ListedCustomer&)>& row) {
  const auto net = models::FinancialManager::customer_net_balances(session);
  ListedCustomer listed;
  each_active_customer(session, store, [&](const CustomerRow& c) {
    listed.customer = c;
    const auto it = net.find(c.uuid);
    listed.overall_balance = it == net.end() ? 0.0 : it->second;
    row(listed);
  });
}

std::vector<ListedCustomer> customers_with_balances(orm::Session& session,
                                                    const std::optional<std::string>& store) {
  std::vector<ListedCustomer> out;
  each_customer_with_balance(session, store, [&](const ListedCustomer& c) { out.push_back(c); });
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
