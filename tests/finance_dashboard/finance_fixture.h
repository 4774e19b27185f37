// A till for the finance pages: the sales till's fixture with a signed-in owner, and helpers that write
// expenses, assets, instruments, missing stock and cash drawers through the data layer.
#pragma once

#include <optional>
#include <string>

#include "sales/sales_fixture.h"

namespace kov::finance_testing {

using sales_testing::Line;
using sales_testing::SaleSpec;
using sales_testing::STORE;
using web::Json;

// Fills finance rows with defaults that a test can override by name, stores them and hands back
// their uuids. Rows go through one save step that commits in its own session, so a page requested
// next reads them from the database. Where a test needs an exact creation time or a null deleted
// flag, the row is saved first and then changed with SQL, so the order of those two steps matters.
inline constexpr const char* OTHER_STORE = "store-2";

class FinanceTill : public sales_testing::SalesTill {
 protected:
  FinanceTill() : owner_client_(client_of("owner")) {}

  web::TestClient& owner() { return *owner_client_; }

  // The uuid is read after the commit, as no helper sets one itself. The session ends with the
  // method, so later reads need a session of their own.
  template <class T>
  std::string save(std::shared_ptr<T> row) {
    orm::Session s = db();
    s.add(row);
    s.commit();
    return row->uuid;
  }

  std::string add_category(const std::string& name, bool deleted = false) {
    auto c = std::make_shared<models::ExpenseCategory>();
    c->name = name;
    c->store_uuid = STORE;
    c->deleted = deleted;
    return save(c);
  }

  struct ExpenseSpec {
    std::string date;
    double amount = 0;
    std::optional<std::string> category = std::nullopt;
    // Three states: false, true, or nullopt for a null column. A plain bool could not express the
    // last one.
    std::optional<bool> deleted = false;
    std::string store = STORE;
    std::string description = "Expense";
  };
  std::string add_expense(const ExpenseSpec& spec) {
    auto e = std::make_shared<models::Expense>();
    e->date = orm::parse_date(spec.date);
    e->amount = spec.amount;
    e->description = spec.description;
    e->category_uuid = spec.category;
    e->store_uuid = spec.store;
    auto uuid = save(e);
    // Runs for false as well, so the stored flag is what the spec says and not a default of the
    // model.
    set_deleted("expense", uuid, spec.deleted);
    return uuid;
  }

  std::string add_asset(std::optional<double> value, bool deleted = false, const std::string& store = STORE) {
    auto a = std::make_shared<models::Asset>();
    a->name = "Asset";
    a->current_value = value;
    a->purchase_date = orm::parse_date("2025-01-01");
    // An asset without a current value gets a price of 0, so it adds nothing to a sum of prices
    // either.
    a->purchase_price = value.value_or(0.0);
    a->store_uuid = store;
    a->deleted = deleted;
    return save(a);
  }

  struct InstrumentSpec {
    std::string type = "Receivable";
    double balance = 0;
    std::string status = "Outstanding";
    std::optional<std::string> customer = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    bool deleted = false;
    std::string store = STORE;
  };
  std::string add_instrument(const InstrumentSpec& spec) {
    auto f = std::make_shared<models::FinancialInstrument>();
    f->type = spec.type;
    f->amount = spec.balance;
    // Amount and outstanding balance start equal, so the instrument looks as if nothing has been
    // paid yet.
    f->outstanding_balance = spec.balance;
    f->start_date = orm::parse_date("2025-01-01");
    f->status = spec.status;
    f->customer_uuid = spec.customer;
    f->lender_or_debtor_name = spec.name;
    f->store_uuid = spec.store;
    f->deleted = spec.deleted;
    return save(f);
  }

  struct MissingSpec {
    std::string created_at;
    std::string status = "missing";
    double remaining = 0, unit_cost = 0, writeoff = 0;
    std::string category = "theft";
    bool deleted = false;
    std::string store = STORE;
  };
  std::string add_missing(const MissingSpec& spec) {
    auto m = std::make_shared<models::MissingStock>();
    m->product_uuid = product_;
    // The quantities must add up: with 3 remaining, 2 written off and a unit cost of 10, 5 are
    // missing, the total cost is 50 and the selling price is 20.
    m->missing_quantity = spec.remaining + spec.writeoff;
    m->remaining_quantity = spec.remaining;
    m->writeoff_quantity = spec.writeoff;
    m->unit_cost_price = spec.unit_cost;
    m->unit_selling_price = spec.unit_cost * 2;
    m->total_cost_value = (spec.remaining + spec.writeoff) * spec.unit_cost;
    m->status = spec.status;
    m->source_type = "manual";
    m->shrinkage_category = spec.category;
    m->store_uuid = spec.store;
    m->deleted = spec.deleted;
    auto uuid = save(m);
    orm::Session s = db();
    // The time is parsed and formatted again so that it has the data layer's own text form. The
    // spec's created_at has no usable default and must be a readable timestamp, since the result
    // is dereferenced.
    s.execute("UPDATE missing_stock SET created_at = :t WHERE uuid = :u",
              {{"t", orm::format_timestamp(*orm::parse_timestamp(spec.created_at))}, {"u", uuid}});
    s.commit();
    return uuid;
  }

  struct ShiftSpec {
    std::string start = "2026-03-10 08:00:00";
    std::string status = "Closed";
    std::optional<std::string> notes = std::nullopt;
    std::string user = "";  // empty: the cashier
    bool deleted = false;
    std::string store = STORE;
    double expected = 100, actual = 90;
  };
  std::string add_shift(const ShiftSpec& spec) {
    auto s = std::make_shared<models::POSShift>();
    s->user_uuid = spec.user.empty() ? cashier_->uuid : spec.user;
    s->start_time = orm::parse_timestamp(spec.start);
    // An open drawer has no end time. Any other status ends eight hours after the start, so the
    // default shift runs from 08:00 to 16:00.
    if (spec.status != "Open") s->end_time = *s->start_time + std::chrono::hours(8);
    s->starting_cash = 20;
    s->expected_cash = spec.expected;
    s->actual_cash = spec.actual;
    // Negative when cash is short: the defaults give 90 - 100 = -10.
    s->difference = spec.actual - spec.expected;
    s->status = spec.status;
    s->notes = spec.notes;
    s->store_uuid = spec.store;
    s->deleted = spec.deleted;
    return save(s);
  }

  // A value of `deleted` the data layer would not write itself (null: a row from before the flag).
  void set_deleted(const std::string& table, const std::string& uuid, std::optional<bool> deleted) {
    orm::Session s = db();
    s.execute("UPDATE " + table + " SET deleted = :d WHERE uuid = :u",
              {{"d", deleted ? orm::Value(static_cast<std::int64_t>(*deleted)) : orm::Value()}, {"u", uuid}});
    s.commit();
  }

  // Made after the base till is set up and before owner_client_, because members are initialised
  // in the order they are declared. add_missing relies on it.
  std::string product_ = add_product(ProductSpec{.name = "Soap", .price = 100, .cost = 20, .stock = 1000});
  std::unique_ptr<web::TestClient> owner_client_;
};

}  // namespace kov::finance_testing
