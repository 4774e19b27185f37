// The records the registers' requests name: another store's record is refused exactly as one of no
// row (and nothing is written), a deleted one of the store is answered as before, and each refusal
// names the record in the shop's words, in JSON where the route answers JSON.
#include <gtest/gtest.h>

#include "records_fixture.h"

namespace kov::records_testing {
namespace {

constexpr const char* NO_ROW = "0b7e3c1a-5d2f-4e6a-9c8b-7a6f5e4d3c2b";

class NamedRecords : public RecordsTill {
 protected:
  std::string add_customer(const std::string& store, bool deleted = false) {
    auto c = std::make_shared<models::Customer>();
    c->name = "Ada";
    c->phone = "0803" + std::to_string(++serial_);
    c->store_uuid = store;
    c->deleted = deleted;
    return save(c);
  }
  std::string add_instrument(const std::string& store, bool deleted = false) {
    auto f = std::make_shared<models::FinancialInstrument>();
    f->type = "Receivable";
    f->amount = f->outstanding_balance = 50;
    f->status = "Outstanding";
    f->start_date = orm::parse_date("2026-02-01");
    f->is_system_generated = false;
    f->store_uuid = store;
    f->deleted = deleted;
    return save(f);
  }
  int serial_ = 0;
};

// A form naming a category or a customer: each that the store does not see is said gone and writes
// nothing; a deleted one of the store, and a legacy one without a store, are taken as before.
TEST_F(NamedRecords, AFormTakesOnlyTheStoresCategoryOrCustomer) {
  const std::string gone_text = "danger|An error occurred: The chosen expense category no longer exists.";
  const std::string no_customer = "error|An error occurred: The chosen customer no longer exists.";
  struct Case {
    const char* what;
    std::string url, field, value, flash;
    bool written;
  } cases[] = {
      {"another store's category", "/finance/expenses", "category_uuid", add_category("Theirs", OTHER_STORE),
       gone_text, false},
      {"a category of no row", "/finance/expenses", "category_uuid", NO_ROW, gone_text, false},
      {"a deleted category of the store", "/finance/expenses", "category_uuid",
       add_category("Old", STORE, true), "success|New expense added successfully.", true},
      {"a legacy category without a store", "/finance/expenses", "category_uuid", add_category("Legacy", ""),
       "success|New expense added successfully.", true},
      {"another store's customer", "/finance/financial_instruments?type=Debt", "customer_uuid",
       add_customer(OTHER_STORE), no_customer, false},
      {"a customer of no row", "/finance/financial_instruments?type=Debt", "customer_uuid", NO_ROW,
       no_customer, false},
      {"a deleted customer of the store", "/finance/financial_instruments?type=Debt", "customer_uuid",
       add_customer(STORE, true), "success|Financial instrument created successfully.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool expense = c.url == "/finance/expenses";
    const auto before = expense ? count<models::Expense>() : count<models::FinancialInstrument>();
    MultiDict form = {{"description", "Diesel"}, {"amount", "75"}, {"date", "2026-03-01"},
                      {"start_date", "2026-03-01"}, {c.field, c.value}};
    auto r = post_form(c.url, form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), expense ? "/finance/expenses" : "/finance/financial_instruments?type=Debt");
    const auto shown = owner().get(r.location());
    EXPECT_EQ(flash_of(shown), c.flash);
    const auto after = expense ? count<models::Expense>() : count<models::FinancialInstrument>();
    EXPECT_EQ(after, before + (c.written ? 1 : 0));
    // A refused expense form shows what was typed once more.
    if (expense && !c.written) EXPECT_EQ(shown.last_template().values["typed"]["description"], "Diesel");
  }
}

// The records the path names: another store's is answered as one of no row, each in the route's
// words; the instrument answers are JSON, the deletions of the registers a 404 page saying what is
// missing, the equity actions a flash on the register.
TEST_F(NamedRecords, APathOfAnotherStoresRecordIsAnsweredAsOneOfNoRow) {
  const Json instrument_gone = {{"error", "Financial instrument not found."}};
  struct Case {
    std::string method, path;  // "<id>" is replaced by the record's uuid
    std::string theirs;
    int status;
    std::string answer;  // the JSON body, the page's sentence, or the flash
  } cases[] = {
      {"GET", "/finance/financial_instruments/<id>/details", add_instrument(OTHER_STORE), 404,
       instrument_gone.dump()},
      {"POST", "/finance/financial_instruments/<id>/delete", add_instrument(OTHER_STORE), 404,
       instrument_gone.dump()},
      {"POST", "/finance/expense/<id>/delete", add_expense({.store = OTHER_STORE}), 404, "Expense not found."},
      {"POST", "/finance/assets/<id>/delete", add_asset({.store = OTHER_STORE}), 404, "Asset not found."},
      {"POST", "/finance/expense_categories/<id>/delete", add_category("Far", OTHER_STORE), 404,
       "Expense category not found."},
      {"POST", "/finance/owners_equity/edit/<id>", add_equity("initial_capital", 5, "2026-01-05", OTHER_STORE),
       302, "error|Error updating equity transaction: Equity transaction not found."},
      {"POST", "/finance/owners_equity/delete/<id>", add_equity("initial_capital", 5, "2026-01-05", OTHER_STORE),
       302, "error|Error deleting equity transaction: Equity transaction not found."},
  };
  for (const Case& c : cases) {
    for (const std::string& id : {c.theirs, std::string(NO_ROW), std::string("abc")}) {
      const std::string url = c.path.substr(0, c.path.find("<id>")) + id + c.path.substr(c.path.find("<id>") + 4);
      SCOPED_TRACE(c.method + " " + url);
      web::RequestOptions o;
      o.form = {{"transaction_type", "initial_capital"}, {"amount", "9"}, {"date", "2026-01-06"}};
      auto r = c.method == "GET" ? owner().get(url) : owner().post(url, o);
      EXPECT_EQ(r.status, c.status);
      if (c.answer.front() == '{') {
        EXPECT_EQ(r.json(), Json::parse(c.answer));
      } else if (c.status == 404) {
        EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("requested URL"), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(flash_of(r), c.answer);
      }
    }
  }
  // Nothing of the other store was changed.
  orm::Session s = db();
  EXPECT_EQ(s.query<models::FinancialInstrument>().where("deleted IS 1").count(), 0);
  EXPECT_EQ(s.query<models::Expense>().where("deleted IS 1").count(), 0);
  EXPECT_EQ(s.query<models::Asset>().where("deleted IS 1").count(), 0);
  EXPECT_EQ(s.query<models::ExpenseCategory>().where("deleted IS 1").count(), 0);
  EXPECT_EQ(s.query<models::OwnerEquityTransaction>().count(), 2);
  EXPECT_EQ(s.query<models::OwnerEquityTransaction>().where("amount = 9").count(), 0);
}

// A deleted instrument of the store has no details to show: the same JSON refusal.
TEST_F(NamedRecords, ADeletedInstrumentHasNoDetails) {
  auto r = owner().get("/finance/financial_instruments/" + add_instrument(STORE, true) + "/details");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), (Json{{"error", "Financial instrument not found."}}));
}

}  // namespace
}  // namespace kov::records_testing
