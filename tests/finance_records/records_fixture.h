// A till for the finance registers: the sales history's till (an owner, an admin and cashiers of one
// store, sales written as checkout leaves them) with a client signed in as the owner, and small
// writers of expenses, categories, assets and equity rows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/csv/csv.h"
#include "sales/sales_fixture.h"
#include "services/finance/figures.h"

namespace kov::records_testing {

using pos_testing::BRANCH;
using pos_testing::STORE;
using web::Json;
using web::MultiDict;

// Rows saved under this uuid stand for a store whose records the owner's requests must not see.
// Tests plant them beside the rows of STORE to prove that a lookup or a sum filters by store.
inline constexpr const char* OTHER_STORE = "store-2";

class RecordsTill : public sales_testing::SalesTill {
 protected:
  // The base till is built before this member, so the client can be made here and every test
  // starts signed in.
  RecordsTill() : owner_client_(client_of("owner")) {}

  web::TestClient& owner() { return *owner_client_; }

  // Posts as the owner unless another client is given.
  web::TestResponse post_form(const std::string& url, MultiDict form, web::TestClient* c = nullptr) {
    web::RequestOptions o;
    o.form = std::move(form);
    return (c ? *c : owner()).post(url, o);
  }

  // The flashes the answer leads to, as [category, message] pairs.
  std::vector<std::pair<std::string, std::string>> flashes_of(const web::TestResponse& r,
                                                              web::TestClient* c = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& f : kov::testing::flashes(c ? *c : owner(), r))
      out.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
    return out;
  }
  // The last flash the answer leads to, "category|message" (earlier posts may have left theirs).
  std::string flash_of(const web::TestResponse& r) {
    const auto all = flashes_of(r);
    // With no flash the result is an empty string, so a comparison with the expected text fails
    // plainly; calling back() on an empty vector would be undefined.
    return all.empty() ? "" : all.back().first + "|" + all.back().second;
  }

  Json page(const std::string& url) {
    auto r = owner().get(url);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // A wrong status therefore fails the test but still goes on to read the template's values.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.last_template().values;
  }

  template <class T>
  std::shared_ptr<T> stored(const std::string& uuid) {
    // A new session reads what was committed, and the row is copied out of it so the result can be
    // kept after the session closes. It is null when no row has the uuid.
    orm::Session s = db();
    auto r = s.get<T>(orm::Value(uuid));
    return r ? std::make_shared<T>(*r) : nullptr;
  }

  template <class T>
  std::string save(std::shared_ptr<T> record) {
    orm::Session s = db();
    s.add(record);
    // Committed before returning, so that the application's requests and later sessions find the
    // row.
    s.commit();
    return record->uuid;
  }

  std::string add_category(const std::string& name, const std::string& store = STORE, bool deleted = false) {
    auto c = std::make_shared<models::ExpenseCategory>();
    c->name = name;
    c->store_uuid = store;
    c->deleted = deleted;
    return save(c);
  }

  // Callers fill this with designated initializers, which C++ accepts only in the order of
  // declaration: {.amount = 150, .date = "2026-02-02"} compiles, the reverse does not. Keep the
  // order when adding fields.
  struct ExpenseSpec {
    double amount = 100;
    std::string date = "2026-03-10";
    std::string description = "Diesel";
    std::optional<std::string> category = std::nullopt;
    std::optional<std::string> notes = std::nullopt;
    std::optional<std::string> user = std::nullopt;
    std::string store = STORE;
    bool deleted = false;
  };
  std::string add_expense(const ExpenseSpec& spec) {
    auto e = std::make_shared<models::Expense>();
    e->amount = spec.amount;
    e->date = orm::parse_date(spec.date);
    e->description = spec.description;
    e->category_uuid = spec.category;
    e->notes = spec.notes;
    e->recorded_by_user_uuid = spec.user;
    e->store_uuid = spec.store;
    e->deleted = spec.deleted;
    return save(e);
  }

  struct AssetSpec {
    std::string name = "Freezer";
    std::optional<std::string> category = "Equipment & Machinery";
    double price = 1000;
    // Differs from the default price, so a test can tell which of the two a figure used; nullopt
    // leaves the asset without a current value.
    std::optional<double> value = 800.0;
    std::string date = "2025-01-15";
    std::string store = STORE;
    bool deleted = false;
    std::optional<std::string> user = std::nullopt;
  };
  std::string add_asset(const AssetSpec& spec) {
    auto a = std::make_shared<models::Asset>();
    a->name = spec.name;
    a->category = spec.category;
    a->purchase_price = spec.price;
    a->current_value = spec.value;
    a->purchase_date = orm::parse_date(spec.date);
    a->store_uuid = spec.store;
    a->deleted = spec.deleted;
    a->recorded_by_user_uuid = spec.user;
    return save(a);
  }

  // The type is stored as given, with no check here, which lets tests write types that no figure
  // knows, such as "gift".
  std::string add_equity(const std::string& type, double amount, const std::string& date = "2026-01-05",
                         const std::string& store = STORE, bool deleted = false) {
    auto t = std::make_shared<models::OwnerEquityTransaction>();
    t->transaction_type = type;
    t->amount = amount;
    t->date = orm::parse_date(date);
    t->store_uuid = store;
    t->deleted = deleted;
    return save(t);
  }

  static std::vector<csv::Row> csv_rows(const web::TestResponse& r) { return csv::parse(r.body); }

  // Belongs to the derived class, so it is destroyed before the till it was made from.
  std::unique_ptr<web::TestClient> owner_client_;
};

}  // namespace kov::records_testing
