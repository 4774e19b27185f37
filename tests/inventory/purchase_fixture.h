// The stock till with what the purchase and missing-stock tests read back: purchases, their lines,
// debts and movements, a supplier, orders posted as the purchase form posts them, and missing-stock
// records written straight into their table.
#pragma once

#include "models/finance.h"
#include "stock_fixture.h"

namespace kov::inventory_testing {

// Works with the application from both sides: orders go in through the web client, and the results
// are read straight from the database. Each reader opens its own session, so tests call it again
// after a request instead of keeping an earlier object.
class PurchaseTill : public StockTill {
 protected:
  std::string add_supplier(const std::string& name, const std::string& store = kStore) {
    auto s = std::make_shared<models::Supplier>();
    s->name = name;
    s->store_uuid = store;
    orm::Session session = db();
    session.add(s);
    session.commit();
    return s->uuid;
  }
  std::string add_category(const std::string& name, const std::string& store = kStore) {
    auto c = std::make_shared<models::Category>();
    c->name = name;
    c->store_uuid = store;
    orm::Session s = db();
    s.add(c);
    s.commit();
    return c->uuid;
  }

  // A line of the form: `quantity` units of `per_unit` base units at `unit_cost` each.
  static Json line(const std::string& product, double quantity, double unit_cost, double per_unit = 1.0,
                   const std::string& unit = "Piece") {
    // Figures are per purchase unit, not per base unit: quantity 2, unit_cost 240 and per_unit 24
    // stand for 48 base units at 10 each, 480 for the line.
    return {{"product_uuid", product},
            {"quantity", quantity},
            {"unit_cost", unit_cost},
            {"quantity_per_unit", per_unit},
            {"unit_name", unit}};
  }

  // Leaves the status unchecked, so tests of refused orders can use it too.
  web::TestResponse receive(const Json& order) { return post_json("/inventory/purchases/new", order); }

  // Receives the order and answers the new purchase's uuid.
  std::string received(const Json& order) {
    // The status check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value. An order refused without a purchase_uuid gives back an empty string, and the test
    // runs on.
    auto r = receive(order);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("purchase_uuid", "");
  }

  std::shared_ptr<models::PurchaseExpense> purchase(const std::string& uuid) {
    orm::Session s = db();
    return s.get<models::PurchaseExpense>(orm::Value(uuid));
  }
  // Keeps deleted lines in the list. Ordering by rowid gives the order of insertion, so
  // lines(uuid)[0] is the first line of the order as it was received.
  std::vector<std::shared_ptr<models::PurchaseExpenseItem>> lines(const std::string& purchase_uuid) {
    orm::Session s = db();
    return s.query<models::PurchaseExpenseItem>()
        .where("purchase_uuid = :p", {{"p", purchase_uuid}})
        .order_by("rowid")
        .all();
  }
  // Null when the purchase does not exist or names no debt, as after payment in full at receipt.
  std::shared_ptr<models::FinancialInstrument> debt_of(const std::string& purchase_uuid) {
    auto p = purchase(purchase_uuid);
    if (!p || !p->financial_instrument_uuid) return nullptr;
    orm::Session s = db();
    return s.get<models::FinancialInstrument>(orm::Value(*p->financial_instrument_uuid));
  }
  // Counts rows of all stores, deleted ones included, so a refused order can be shown to have
  // added none.
  std::int64_t count_purchases() {
    orm::Session s = db();
    return s.query<models::PurchaseExpense>().count();
  }
  std::int64_t count_debts() {
    orm::Session s = db();
    return s.query<models::FinancialInstrument>().count();
  }
  // The short form of a uuid that messages and notes show: "3fa85f64-57…" becomes "3FA85F64". The
  // cast to unsigned char is needed because std::toupper is undefined for negative char values.
  static std::string ref(const std::string& uuid) {
    std::string r = uuid.substr(0, 8);
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
  }
};

// One missing-stock record as a test describes it.
struct Shortfall {
  std::string product;
  double quantity = 10;
  std::string status = "missing";
  std::string resolution = "pending";
  // Set to nullopt for a record that belongs to no branch.
  std::optional<std::string> branch = std::string("branch-main");
  double unit_cost = 100;
  std::string created = "2024-03-10 12:00:00";
  std::string category = "manual_adjustment";
  std::string source = "manual_adjustment";
  std::string store = "store-1";
  bool deleted = false;
  std::optional<double> remaining;  // the quantity when empty
};

class MissingStockTill : public PurchaseTill {
 protected:
  // Stores the fields as described and does not check that they agree, so a test can set up a
  // combination such as a resolved status with a quantity still remaining.
  std::string add_missing(const Shortfall& f) {
    auto m = std::make_shared<models::MissingStock>();
    m->product_uuid = f.product;
    m->missing_quantity = f.quantity;
    // A remaining of 0 is stored as 0; the full quantity stands in just when the field is empty.
    m->remaining_quantity = f.remaining.value_or(f.quantity);
    m->status = f.status;
    m->resolution_status = f.resolution;
    m->branch_uuid = f.branch;
    m->unit_cost_price = f.unit_cost;
    m->unit_selling_price = f.unit_cost * 1.5;
    // Both totals come from the whole quantity, not from what remains: 10 units at 100 give a cost
    // of 1,000 and, at the 1.5 markup, 1,500 retail.
    m->total_cost_value = f.quantity * f.unit_cost;
    m->total_retail_value = f.quantity * f.unit_cost * 1.5;
    m->created_at = orm::parse_timestamp(f.created);
    m->shrinkage_category = f.category;
    m->source_type = f.source;
    m->store_uuid = f.store;
    m->deleted = f.deleted;
    orm::Session s = db();
    s.add(m);
    s.commit();
    return m->uuid;
  }
  std::shared_ptr<models::MissingStock> record(const std::string& uuid) {
    orm::Session s = db();
    return s.get<models::MissingStock>(orm::Value(uuid));
  }
  // Quantities are passed as text, as a form sends them, so blank or non-numeric input can be
  // posted too.
  web::TestResponse resolve(const std::string& uuid, const std::string& found, const std::string& writeoff,
                            web::Headers headers = {}) {
    return post_form("/inventory/missing-stock/" + uuid + "/resolve",
                     {{"found_quantity", found}, {"writeoff_quantity", writeoff}}, std::move(headers));
  }
  // The last flash of the response, or JSON null when there is none; back() must not be called on
  // an empty list.
  Json flash_pair(const web::TestResponse& r) {
    Json f = flashes(r);
    return f.empty() ? Json() : f.back();
  }
  // The query carries its own question mark, as in "?status=missing". Returns the values handed to
  // the template, not the rendered page.
  Json register_page(const std::string& query = "") {
    auto r = client().get("/inventory/missing-stock" + query);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    return r.last_template().values;
  }
};

}  // namespace kov::inventory_testing
