// Receivables and debts: the register's filters and partial list, entry, editing and payments, the
// deletion's protection of system-generated instruments, and the details and summary answers.
#include <gtest/gtest.h>

#include "records_fixture.h"

namespace kov::records_testing {
namespace {

// The defaults describe a live, hand-entered receivable of 500 in the test's own store, so a test
// names only what matters to it. The specs are written with designated initializers, which must
// follow the order of declaration: a new member placed between two others has to be named in that
// same order by its callers.
struct InstrumentSpec {
  std::string type = "Receivable";
  double amount = 500;
  std::optional<double> outstanding = std::nullopt;  // the amount when unset
  std::string status = "Outstanding";
  std::optional<std::string> customer = std::nullopt;
  std::optional<std::string> lender = std::nullopt;
  std::optional<std::string> sale = std::nullopt;
  bool system = false;
  std::string store = STORE;
  bool deleted = false;
  // Gives both the start date and the creation time of the record, so moving it shifts the two
  // together.
  std::string created = "2026-02-01 09:00:00";
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> user = std::nullopt;
};

// The add helpers write rows straight to the database and so can make states the form never posts
// here, such as a deleted record, one of another store or a system-generated one. `listed` and
// `save_form` go through the web pages, which is where the rules under test are applied.
class Instruments : public RecordsTill {
 protected:
  std::string add_fi(const InstrumentSpec& spec) {
    auto f = std::make_shared<models::FinancialInstrument>();
    f->type = spec.type;
    f->amount = spec.amount;
    // The balance follows the amount even when the status says the debt is closed: a spec of 10
    // with "Paid Off" is stored with 10 still outstanding. The totals checked below depend on
    // that.
    f->outstanding_balance = spec.outstanding.value_or(spec.amount);
    f->status = spec.status;
    f->customer_uuid = spec.customer;
    f->lender_or_debtor_name = spec.lender;
    f->related_sale_uuid = spec.sale;
    f->is_system_generated = spec.system;
    f->store_uuid = spec.store;
    f->deleted = spec.deleted;
    // The same text holds a day and a time; the start date comes back as the day alone,
    // "2026-02-01" for the default, as the details test checks.
    f->start_date = orm::parse_date(spec.created);
    f->created_at = orm::parse_timestamp(spec.created);
    f->notes = spec.notes;
    f->recorded_by_user_uuid = spec.user;
    return save(f);
  }
  std::string customer(const std::string& name) {
    auto c = std::make_shared<models::Customer>();
    c->name = name;
    // The serial gives each customer another phone number, so two customers may share a name, as
    // the summary test needs.
    c->phone = "0700" + std::to_string(++serial_);
    c->store_uuid = STORE;
    return save(c);
  }
  // Ties a wholly unpaid purchase, with its balance equal to its total, to an existing instrument.
  // Each call also makes a new supplier, even for a name used before.
  std::string purchase_of(const std::string& instrument, const std::string& supplier_name,
                          double total = 500) {
    auto sup = std::make_shared<models::Supplier>();
    sup->name = supplier_name;
    sup->store_uuid = STORE;
    // Saved before the purchase, so that the purchase refers to a supplier that is already stored.
    save(sup);
    auto p = std::make_shared<models::PurchaseExpense>();
    p->supplier_uuid = sup->uuid;
    p->financial_instrument_uuid = instrument;
    p->total_amount = total;
    p->balance = total;
    p->date = orm::parse_date("2026-02-01");
    p->store_uuid = STORE;
    return save(p);
  }
  // Returns the uuids in the order the page lists them, so comparing with a list checks the
  // sorting as well. The query is appended as it stands: it needs its own "?" and must already be
  // percent-encoded.
  std::vector<std::string> listed(const std::string& query) {
    std::vector<std::string> out;
    const Json values = page("/finance/financial_instruments" + query);
    for (const Json& fi : values["instruments"]) out.push_back(fi["uuid"]);
    return out;
  }
  // The kind travels in the URL and not among the form's fields. The same address serves entry,
  // editing and payment: `instrument_uuid` picks an existing record and `payment_amount` makes the
  // post a payment.
  web::TestResponse save_form(MultiDict form, const std::string& type = "Receivable") {
    return post_form("/finance/financial_instruments?type=" + type, std::move(form));
  }
  // Copies number `from` to `to` of the row `uuid` of `table`, in one statement: `changed` gives, for the
  // columns that differ from the row, SQL over the copy's number `i`.
  void copy_row(const std::string& table, const std::string& uuid, int from, int to,
                const std::map<std::string, std::string>& changed) {
    orm::Session s = db();
    std::string columns, values;
    for (const orm::Row& c : s.execute("PRAGMA table_info(" + table + ")")) {
      const std::string name = c[1].as_text();
      columns += (columns.empty() ? "\"" : ", \"") + name + "\"";
      // A column missing from `changed` takes the source row's own value in every copy, so any
      // column that must be unique has to be in the map. The map's values are spliced in as SQL,
      // which is why text literals in them carry their own quotes.
      values +=
          (values.empty() ? "" : ", ") + (changed.count(name) ? changed.at(name) : "t.\"" + name + "\"");
    }
    // The recursive part counts from `from` up to and including `to`: 1 and 999 give 999 copies.
    // The first number is produced before the bound is tested, so a `from` above `to` would still
    // insert one row. Table and column names are concatenated because SQL parameters can stand
    // only for values.
    s.execute(
        "WITH RECURSIVE n(i) AS (SELECT :from UNION ALL SELECT i + 1 FROM n WHERE i < :to) INSERT INTO " +
            table + " (" + columns + ") SELECT " + values + " FROM n, " + table + " t WHERE t.uuid = :uuid",
        {{"from", from}, {"to", to}, {"uuid", uuid}});
    // The copies keep the money figures they were copied with: the register reads their rows alone.
    s.execute("DELETE FROM money_copies_due");
    s.commit();
  }
  // A sale whose receivable the sale rules keep.
  std::string sale_uuid() {
    // The sale brings a receivable of its own into the store, so a test that counts or lists
    // receivables after this call has to reckon with one more than it added itself.
    return add_sale({cashier_->uuid, {{add_product(ProductSpec{.stock = 100}), 1, 100}}, 40});
  }
};

using Ids = std::vector<std::string>;

// The older record is saved first, so the expected order cannot come from the order of insertion.
// The total of 1000 is the two live receivables at 500 each; the debt, the deleted record and the
// other store's record would each have raised it.
TEST_F(Instruments, RegisterListsOneKindOfTheStoreNewestFirst) {
  const std::string old_r = add_fi({.created = "2026-01-01 08:00:00"});
  const std::string new_r = add_fi({.created = "2026-03-01 08:00:00"});
  const std::string debt = add_fi({.type = "Debt", .lender = "Bank"});
  add_fi({.deleted = true});
  add_fi({.store = OTHER_STORE});
  const Json values = page("/finance/financial_instruments");
  EXPECT_EQ(values["active_page"], "receivables");
  EXPECT_EQ(values["instrument_type"], "Receivable");
  EXPECT_EQ(listed(""), (Ids{new_r, old_r}));
  EXPECT_DOUBLE_EQ(values["total_amount"], 1000.0);
  EXPECT_EQ(values["active_count"], 2);
  // The kind is matched without regard to case.
  EXPECT_EQ(listed("?type=dEBT"), (Ids{debt}));
  EXPECT_EQ(page("/finance/financial_instruments?type=debt")["active_page"], "debts");
  // An empty kind is not the same as none: without the parameter the page shows receivables, with
  // an empty one it lists nothing.
  EXPECT_EQ(listed("?type="), Ids{});
}

TEST_F(Instruments, FiltersByStatusOriginAndSearchText) {
  const std::string from_sale = sale_uuid();
  std::string sale_fi;
  {
    // The sale rules created this receivable, so its uuid has to be looked up through the sale it
    // points to.
    orm::Session s = db();
    sale_fi = s.query<models::FinancialInstrument>()
                  .filter_by("related_sale_uuid", orm::Value(from_sale))
                  .one()
                  ->uuid;
  }
  const std::string paid = add_fi({.status = "Paid Off", .customer = customer("Bola")});
  // The notes serve the wildcard search at the end. Decoded, the query is "pays 5_%fri": "_"
  // stands for the 0, "%" for the "% on " that follows, and "fri" begins "fridays".
  const std::string manual = add_fi({.customer = customer("Chidi"), .notes = "pays 50% on fridays"});
  // System-generated but without a sale, its origin being the purchase added next. This keeps
  // apart the two ways in which a record can fail to be manual.
  const std::string carried = add_fi({.system = true});
  purchase_of(carried, "Acme Wholesale");

  EXPECT_EQ(listed("?status=Paid%20Off"), (Ids{paid}));
  // Unlike the kind, the status has to match in case.
  EXPECT_EQ(listed("?status=paid%20off"), Ids{});
  EXPECT_EQ(listed("?source=Sale"), (Ids{sale_fi}));
  EXPECT_EQ(listed("?source=purchase"), (Ids{carried}));
  const Ids manual_ids = listed("?source=manual");
  // The two are the records entered by hand, `paid` and `manual`. Having no sale is not enough to
  // count as manual, which the absence of `carried` shows.
  EXPECT_EQ(manual_ids.size(), 2u);
  EXPECT_TRUE(std::find(manual_ids.begin(), manual_ids.end(), carried) == manual_ids.end());
  // The instrument itself holds no such text: the match comes from the supplier of its purchase,
  // and ignores case.
  EXPECT_EQ(listed("?q=acme"), (Ids{carried}));
  // The first eight characters of a sale's uuid are enough to find its receivable.
  EXPECT_EQ(listed("?q=" + from_sale.substr(0, 8)), (Ids{sale_fi}));
  EXPECT_EQ(listed("?q=chi"), (Ids{manual}));
  // "%" and "_" keep their wildcard meaning.
  EXPECT_EQ(listed("?q=pays%205_%25fri"), (Ids{manual}));
}

TEST_F(Instruments, PartialListAnswersJsonWithFormattedTotals) {
  add_fi({.amount = 1234567.891});
  add_fi({.amount = 10, .status = "Paid Off"});
  web::RequestOptions header;
  header.headers.set("X-Requested-With", "XMLHttpRequest");
  // Either the query parameter or the header asks for the partial list, and both must give the
  // same answer.
  for (const auto& r : {owner().get("/finance/financial_instruments?ajax=1"),
                        owner().get("/finance/financial_instruments", header)}) {
    ASSERT_EQ(r.status, 200);
    const Json body = r.json();
    EXPECT_EQ(body["success"], true);
    // 1234567.891 and 10 add up to 1234577.891, shown with thousands separators and two decimals.
    // The paid-off record counts in this total but not in the active count below.
    EXPECT_EQ(body["total_amount"], "1,234,577.89");
    EXPECT_EQ(body["active_count"], 1);
    EXPECT_NE(body["html"].get<std::string>().find("Paid Off"), std::string::npos);
  }
  // Only the value "1" was seen to switch to JSON above; "true" still renders the full page.
  EXPECT_EQ(owner().get("/finance/financial_instruments?ajax=true").last_template().name,
            "finance/financial_instruments.html");
  // A kind that no record has gives an empty list with zero totals, not an error.
  const Json empty = owner().get("/finance/financial_instruments?type=Loan&ajax=1").json();
  EXPECT_EQ(empty["total_amount"], "0.00");
  EXPECT_EQ(empty["active_count"], 0);
}

TEST_F(Instruments, TwoPurchasesOfOneDebtListItOnce) {
  // Joining instruments to purchases would yield this debt once per purchase, and its 500 would
  // then add up to 1000. The checks on the list's size and on the total each catch that.
  const std::string debt = add_fi({.type = "Debt", .system = true});
  purchase_of(debt, "Acme");
  purchase_of(debt, "Bolt");
  const Json values = page("/finance/financial_instruments?type=Debt");
  EXPECT_EQ(values["instruments"].size(), 1u);
  EXPECT_DOUBLE_EQ(values["total_amount"], 500.0);
  EXPECT_TRUE(values["purchase_by_instrument"].contains(debt));
}

// Each listed instrument names a customer and a user of its own, a sale, and carries a purchase: far
// more keys than one statement can bind.
TEST_F(Instruments, RegisterAnswersForAShopThatHasGrown) {
  // The receivable this sale brings is of the other kind, so it stays out of the debts counted
  // below.
  const std::string sale = sale_uuid();
  const std::string first_customer = customer("Customer 0");
  const std::string first =
      add_fi({.type = "Debt", .customer = first_customer, .sale = sale, .user = owner_->uuid});
  purchase_of(first, "Acme");
  const std::string purchase = [&] {
    orm::Session s = db();
    return s.query<models::PurchaseExpense>()
        .filter_by("financial_instrument_uuid", orm::Value(first))
        .one()
        ->uuid;
  }();
  // The number of records so far, the original being number 0. The first round adds 1 to 999 and
  // the second 1000 to 9999, so the list holds exactly `count` debts each time.
  int made = 1;
  for (const int count : {1000, 10000}) {
    SCOPED_TRACE(count);
    const std::string n = "CAST(i AS TEXT)";
    copy_row("customer", first_customer, made, count - 1,
             {{"uuid", "'c-' || " + n}, {"name", "'Customer ' || " + n}, {"phone", "'0800' || " + n}});
    // The three copies build their keys from the same number, so fi-7 names customer c-7 and is
    // named by purchase pe-7. The sale and the user are not in the map, so every copy keeps those
    // of the first record.
    copy_row("financial_instrument", first, made, count - 1,
             {{"uuid", "'fi-' || " + n},
              {"customer_uuid", "'c-' || " + n},
              {"amount", "i"},
              {"outstanding_balance", "i"}});
    copy_row("purchase_expense", purchase, made, count - 1,
             {{"uuid", "'pe-' || " + n}, {"financial_instrument_uuid", "'fi-' || " + n}});
    made = count;

    auto r = owner().get("/finance/financial_instruments?type=Debt");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    const Json values = r.last_template().values;
    ASSERT_EQ(values["instruments"].size(), static_cast<std::size_t>(count));
    EXPECT_EQ(values["purchase_by_instrument"].size(), static_cast<std::size_t>(count));
    // The original's 500 plus the sum of 1 to count - 1, since each copy's amount is its own
    // number: for 1000 records, 500 + 499500 = 500000.
    EXPECT_DOUBLE_EQ(values["total_amount"], 500.0 + (count - 1.0) * count / 2);
    for (const Json& fi : values["instruments"]) {
      // Stops the test at the first record without its customer, before the name is read from it.
      ASSERT_FALSE(fi["customer"].is_null()) << fi["uuid"];
      const std::string uuid = fi["uuid"];
      // Dropping the three characters of "fi-" leaves the number, so fi-42 must show "Customer
      // 42". A lookup done in batches that mixed up its rows would fail here.
      EXPECT_EQ(fi["customer"]["name"], "Customer " + (uuid == first ? "0" : uuid.substr(3)));
      EXPECT_EQ(fi["user"]["uuid"], owner_->uuid);
      EXPECT_EQ(fi["sale"]["uuid"], sale);
      EXPECT_EQ(fi["party"], fi["customer"]["name"]);
    }
    EXPECT_EQ(values["purchase_by_instrument"]["fi-" + std::to_string(count - 1)]["supplier"]["name"],
              "Acme");
    EXPECT_EQ(owner().get("/finance/financial_instruments?type=Debt&ajax=1").status, 200);
  }
}

// Also fixes the order of the checks: an amount of -5 with a bad date reports the amount, and an
// unknown instrument is reported before its zero amount. An outstanding balance sent empty is
// refused, whereas one left out takes the amount.
TEST_F(Instruments, EntryRefusesBadInputAndSavesNothing) {
  struct Case {
    MultiDict form;
    // Category and message joined by "|", as `flash_of` gives them.
    std::string flash;
  } cases[] = {
      {{{"amount", "0"}, {"start_date", "2026-03-01"}}, "error|Amount must be greater than zero."},
      {{{"amount", "-5"}, {"start_date", "bad"}}, "error|Amount must be greater than zero."},
      {{{"amount", "abc"}, {"start_date", "2026-03-01"}},
       "error|An error occurred: Amount must be a number."},
      {{{"start_date", "2026-03-01"}}, "error|An error occurred: Amount is required."},
      {{{"amount", "10"}}, "error|An error occurred: Start date is required."},
      {{{"amount", "nan"}, {"start_date", "2026-03-01"}},
       "error|An error occurred: Amount must be a number."},
      {{{"amount", "inf"}, {"start_date", "2026-03-01"}},
       "error|An error occurred: Amount must be a number."},
      {{{"amount", "10"}, {"outstanding_balance", ""}, {"start_date", "2026-03-01"}},
       "error|An error occurred: Outstanding balance is required."},
      {{{"amount", "10"}, {"start_date", "03/01/2026"}},
       "error|An error occurred: Start date must be a date written as YYYY-MM-DD."},
      {{{"amount", "10"}, {"start_date", "2026-13-01"}},
       "error|An error occurred: Start date must be a date written as YYYY-MM-DD."},
      {{{"amount", "10"}, {"start_date", "2026-03-01"}, {"due_date", "2026/04/01"}},
       "error|An error occurred: Due date must be a date written as YYYY-MM-DD."},
      {{{"amount", "10"}, {"start_date", "2026-03-01"}, {"interest_rate", "five"}},
       "danger|Invalid interest rate."},
      {{{"amount", "10"}, {"start_date", "2026-03-01"}, {"interest_rate", "inf"}},
       "danger|Invalid interest rate."},
      {{{"amount", "10"}, {"start_date", "2026-03-01"}, {"customer_uuid", "no-such-customer"}},
       "error|An error occurred: The chosen customer no longer exists."},
      {{{"instrument_uuid", "no-such"}, {"amount", "0"}}, "error|Financial instrument not found."},
  };
  for (auto& c : cases) {
    auto r = save_form(c.form);
    SCOPED_TRACE(c.flash);
    // A refusal is a redirect back to the list of the same kind, with the reason in the flash, so
    // the status alone does not tell it from success.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/finance/financial_instruments?type=Receivable");
    EXPECT_EQ(flash_of(r), c.flash);
  }
  EXPECT_EQ(count<models::FinancialInstrument>(), 0);
}

TEST_F(Instruments, EntryCreatesAnInstrumentOfTheUrlKind) {
  const std::string ada = customer("Ada");
  // With a customer chosen, the typed name is dropped. Spaces around the amount are tolerated, an
  // empty due date is stored as none, and the balance left out becomes 250.5.
  auto r = save_form({{"customer_uuid", ada},
                      {"lender_or_debtor_name", "ignored"},
                      {"amount", " 250.5 "},
                      {"start_date", "2026-03-01"},
                      {"due_date", ""},
                      {"interest_rate", "2.5"}});
  EXPECT_EQ(flash_of(r), "success|Financial instrument created successfully.");
  // The lower-case kind in the URL is stored as "Debt". The balance may exceed the amount, here
  // 1200 against 900, and a date without leading zeros is read as 2026-03-01.
  save_form({{"lender_or_debtor_name", "First Bank"},
             {"amount", "900"},
             {"outstanding_balance", "1200"},
             {"start_date", "2026-3-1"},
             {"status", "Settled"}},
            "debt");
  orm::Session s = db();
  auto receivable = s.query<models::FinancialInstrument>().filter_by("type", orm::Value("Receivable")).one();
  EXPECT_EQ(receivable->customer_uuid, ada);
  EXPECT_EQ(receivable->lender_or_debtor_name, std::nullopt);
  EXPECT_DOUBLE_EQ(*receivable->outstanding_balance, 250.5);
  EXPECT_EQ(receivable->due_date, std::nullopt);
  EXPECT_EQ(receivable->interest_rate, 2.5);
  EXPECT_EQ(receivable->status, "Outstanding");
  EXPECT_EQ(receivable->store_uuid, STORE);
  EXPECT_EQ(receivable->recorded_by_user_uuid, owner_->uuid);
  EXPECT_EQ(receivable->is_system_generated, false);
  auto debt = s.query<models::FinancialInstrument>().filter_by("type", orm::Value("Debt")).one();
  EXPECT_EQ(debt->lender_or_debtor_name, "First Bank");
  EXPECT_DOUBLE_EQ(*debt->outstanding_balance, 1200.0);
  EXPECT_EQ(debt->status, "Settled");
  EXPECT_EQ(orm::format_date(*debt->start_date), "2026-03-01");
}

TEST_F(Instruments, EditingFollowsTheKindsPartyRuleAndRefusesSaleInstruments) {
  const std::string ada = customer("Ada");
  const std::string debt = add_fi({.type = "Debt", .lender = "Old Lender", .notes = "n"});
  // On a debt, the chosen customer replaces the lender's name. Fields left out are not kept: the
  // balance goes from 500 to the new amount of 40, and the notes become empty.
  save_form(
      {{"instrument_uuid", debt}, {"customer_uuid", ada}, {"amount", "40"}, {"start_date", "2026-01-01"}},
      "Debt");
  auto d = stored<models::FinancialInstrument>(debt);
  EXPECT_EQ(d->customer_uuid, ada);
  EXPECT_EQ(d->lender_or_debtor_name, std::nullopt);
  EXPECT_DOUBLE_EQ(*d->outstanding_balance, 40.0);
  EXPECT_EQ(d->notes, "");
  EXPECT_EQ(d->status, "Outstanding");

  const std::string receivable = add_fi({.lender = "Kept"});
  // Neither a customer nor a name is posted, and a receivable then keeps the name it has.
  save_form({{"instrument_uuid", receivable}, {"amount", "5"}, {"start_date", "2026-01-01"}});
  EXPECT_EQ(stored<models::FinancialInstrument>(receivable)->lender_or_debtor_name, "Kept");

  // What bars editing is the sale, not the system flag: `carried` has the flag without a sale, and
  // its edit goes through further down.
  const std::string from_sale = add_fi({.sale = sale_uuid(), .system = true});
  const std::string carried = add_fi({.type = "Debt", .system = true});
  auto admin = client_of("admin");
  for (auto* c : {&owner(), admin.get()}) {
    auto r = post_form("/finance/financial_instruments?type=Receivable",
                       {{"instrument_uuid", from_sale}, {"amount", "1"}, {"start_date", "2026-01-01"}}, c);
    // Takes the last flash of that client's session, and only its message, since each client keeps
    // its own.
    EXPECT_EQ(flashes_of(r, c).back().second,
              "This financial record is automatically managed by the system. Please edit the related sale "
              "instead.");
  }
  EXPECT_DOUBLE_EQ(*stored<models::FinancialInstrument>(from_sale)->amount, 500.0);
  auto r = save_form({{"instrument_uuid", carried}, {"amount", "60"}, {"start_date", "2026-01-01"}}, "Debt");
  EXPECT_EQ(flash_of(r), "success|Financial instrument updated successfully.");

  const std::string gone = add_fi({.deleted = true});
  const std::string elsewhere = add_fi({.store = OTHER_STORE});
  // A deleted record and one of another store get the same answer as a uuid that does not exist.
  for (const std::string& uuid : {gone, elsewhere})
    EXPECT_EQ(flash_of(save_form({{"instrument_uuid", uuid}, {"amount", "1"}, {"start_date", "2026-01-01"}})),
              "error|Financial instrument not found.");
  EXPECT_DOUBLE_EQ(*stored<models::FinancialInstrument>(elsewhere)->amount, 500.0);
}

TEST_F(Instruments, PaymentsLowerTheBalanceAndLeaveANote) {
  const std::string receivable = add_fi({.amount = 300, .notes = "Opened"});
  // A payment needs neither amount nor start date; 300 less 120 leaves the 180 that the note
  // repeats.
  auto r = save_form({{"instrument_uuid", receivable}, {"payment_amount", "120"}});
  EXPECT_EQ(flash_of(r), "success|Payment of ₦120.00 recorded.");
  auto fi = stored<models::FinancialInstrument>(receivable);
  EXPECT_DOUBLE_EQ(*fi->outstanding_balance, 180.0);
  EXPECT_EQ(fi->status, "Outstanding");
  EXPECT_NE(fi->notes->find("Opened\n[Payment on "), std::string::npos) << *fi->notes;
  EXPECT_NE(fi->notes->find("] Paid ₦120.00 | Balance: ₦180.00 | By: owner"), std::string::npos)
      << *fi->notes;
  // Paying exactly what remains brings the balance to zero and closes the receivable as "Paid
  // Off"; a debt is closed as "Settled".
  save_form({{"instrument_uuid", receivable}, {"payment_amount", "180"}});
  EXPECT_EQ(stored<models::FinancialInstrument>(receivable)->status, "Paid Off");

  const std::string debt = add_fi({.type = "Debt", .amount = 50});
  save_form({{"instrument_uuid", debt}, {"payment_amount", "50"}}, "Debt");
  EXPECT_EQ(stored<models::FinancialInstrument>(debt)->status, "Settled");

  // A purchase's debt is paid through the purchase, which keeps its own figures in step.
  const std::string carried = add_fi({.type = "Debt", .amount = 500, .system = true});
  const std::string purchase = purchase_of(carried, "Acme", 500);
  save_form({{"instrument_uuid", carried}, {"payment_amount", "200"}}, "Debt");
  // 500 less 200. The purchase must show the same 200 as paid, or the two records would disagree
  // about what is owed.
  EXPECT_DOUBLE_EQ(*stored<models::FinancialInstrument>(carried)->outstanding_balance, 300.0);
  auto p = stored<models::PurchaseExpense>(purchase);
  EXPECT_DOUBLE_EQ(p->amount_paid, 200.0);
  EXPECT_EQ(p->payment_status, "partial");

  // The balance is 300 by now, so 301 is the smallest whole amount over it. Text and "nan" are
  // answered like zero and not with a message about numbers.
  struct Case {
    std::string amount, flash;
  } refused[] = {{"0", "error|Payment amount must be greater than zero."},
                 {"abc", "error|Payment amount must be greater than zero."},
                 {"nan", "error|Payment amount must be greater than zero."},
                 {"301", "error|Payment exceeds the outstanding balance of ₦300.00."}};
  for (const Case& c : refused)
    EXPECT_EQ(flash_of(save_form({{"instrument_uuid", carried}, {"payment_amount", c.amount}}, "Debt")),
              c.flash);
  const std::string from_sale = add_fi({.sale = sale_uuid(), .system = true});
  save_form({{"instrument_uuid", from_sale}, {"payment_amount", "10"}});
  // The payment leaves the balance of a sale's instrument as it was.
  EXPECT_DOUBLE_EQ(*stored<models::FinancialInstrument>(from_sale)->outstanding_balance, 500.0);
}

// Only the flag and a sale together block deletion, for owner and admin alike; either one alone
// does not.
TEST_F(Instruments, DeletionProtectsSystemInstrumentsByRole) {
  struct Case {
    bool system;
    bool with_sale;
    std::string user;
    int status;
  } cases[] = {
      {true, true, "owner", 400},  {true, true, "admin", 400},  {true, false, "owner", 302},
      {true, false, "admin", 302}, {false, true, "owner", 302}, {false, false, "admin", 302},
  };
  const std::string sale = sale_uuid();
  for (const Case& c : cases) {
    const std::string uuid = add_fi(
        {.type = "Debt", .sale = c.with_sale ? std::optional(sale) : std::nullopt, .system = c.system});
    auto client = client_of(c.user);
    auto r = client->post("/finance/financial_instruments/" + uuid + "/delete");
    SCOPED_TRACE(c.user + (c.system ? " system" : " manual") + (c.with_sale ? " sale" : ""));
    EXPECT_EQ(r.status, c.status) << r.body;
    // Deletion marks the row and leaves it in the table, which is why it can still be read back.
    // An unset mark counts as not deleted.
    EXPECT_EQ(stored<models::FinancialInstrument>(uuid)->deleted.value_or(false), c.status == 302);
    if (c.status == 302) {
      EXPECT_EQ(r.location(), "/finance/financial_instruments?type=Debt");
    } else {
      EXPECT_EQ(
          r.json()["error"],
          "Cannot delete system-generated financial instrument. Delete or edit the related sale instead.");
    }
  }
  EXPECT_EQ(owner().post("/finance/financial_instruments/no-such/delete").status, 404);
  EXPECT_EQ(
      owner().post("/finance/financial_instruments/" + add_fi({.store = OTHER_STORE}) + "/delete").status,
      404);
  // The address accepts no GET, so the method is refused before it matters that "x" names no
  // record.
  EXPECT_EQ(owner().get("/finance/financial_instruments/x/delete").status, 405);
}

TEST_F(Instruments, DetailsCarryTheSaleAndTheEditVerdictOfTheRole) {
  const std::string sale = sale_uuid();
  const std::string from_sale = add_fi({.sale = sale, .system = true});
  {
    orm::Session s = db();
    // Rows from older tills may lack these figures (as such a row arrives: nothing works them out).
    s.info()[models::kIsSyncOperation] = true;
    s.execute("UPDATE sale SET amount_paid = NULL, balance = NULL WHERE uuid = :u", {{"u", sale}});
    s.execute("DELETE FROM money_copies_due");
    s.commit();
  }
  const std::string manual = add_fi({});
  struct Case {
    std::string user, uuid;
    bool can_edit;
    std::string message;
  } cases[] = {
      {"admin", from_sale, true, "Admin override - edit allowed with caution."},
      {"owner", from_sale, true, "Admin override - edit allowed with caution."},
      {"admin", manual, true, "Edit allowed."},
      {"owner", manual, true, "Edit allowed."},
  };
  for (const Case& c : cases) {
    auto r = client_of(c.user)->get("/finance/financial_instruments/" + c.uuid + "/details");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json d = r.json();
    EXPECT_EQ(d["can_edit"], c.can_edit) << c.user;
    EXPECT_EQ(d["edit_message"], c.message) << c.user;
    EXPECT_EQ(d["uuid"], c.uuid);
  }
  const Json d = owner().get("/finance/financial_instruments/" + from_sale + "/details").json();
  EXPECT_EQ(d["related_sale"]["id"], sale);
  EXPECT_EQ(d["related_sale"]["sale_date"], "2026-03-10T12:00:00");
  // Figures missing from the sale are passed on as null and not turned into zero.
  EXPECT_TRUE(d["related_sale"]["amount_paid"].is_null());
  EXPECT_TRUE(d["related_sale"]["balance"].is_null());
  EXPECT_EQ(d["start_date"], "2026-02-01");
  // Without a sale the key is left out altogether, not sent as null.
  EXPECT_FALSE(
      owner().get("/finance/financial_instruments/" + manual + "/details").json().contains("related_sale"));
  for (const std::string& uuid :
       {add_fi({.deleted = true}), add_fi({.store = OTHER_STORE}), std::string("nope")})
    EXPECT_EQ(owner().get("/finance/financial_instruments/" + uuid + "/details").status, 404);
  // A cashier is refused: the answer holds the store's receivables.
  EXPECT_EQ(client().get("/finance/financial_instruments/" + manual + "/details").status, 302);
  EXPECT_EQ(client().get("/finance/financial_instruments/summary").status, 302);
}

TEST_F(Instruments, SummaryTotalsLiveInstrumentsOfTheStore) {
  // A store without instruments still gets each key, with zeros and empty containers, so the
  // reader need not test for their presence.
  EXPECT_EQ(owner().get("/finance/financial_instruments/summary").json(),
            Json({{"outstanding_receivables", 0.0},
                  {"outstanding_debts", 0.0},
                  {"net_position", 0.0},
                  {"status_counts", Json::object()},
                  {"top_debtors", Json::array()}}));
  const char* names[] = {"A", "B", "C", "D", "E", "F"};
  double amount = 10;
  // The amount is raised before it is used, so A to F owe 20, 30, 40, 50, 60 and 70, which is 270
  // together.
  for (const char* n : names) add_fi({.amount = amount += 10, .customer = customer(n)});
  add_fi({.amount = 1000, .customer = customer("A")});  // a second customer of the same name
  // Its balance of 5000 is still stored, yet it stays out of the receivables' total: the status
  // decides, not the balance.
  add_fi({.amount = 5000, .status = "Paid Off", .customer = customer("Z")});
  add_fi({.type = "Debt", .amount = 3000, .customer = customer("Y")});
  add_fi({.amount = 9000, .customer = customer("Gone"), .deleted = true});
  add_fi({.amount = 9000, .customer = customer("Far"), .store = OTHER_STORE});
  const Json s = owner().get("/finance/financial_instruments/summary").json();
  EXPECT_DOUBLE_EQ(s["outstanding_receivables"], 20 + 30 + 40 + 50 + 60 + 70 + 1000.0);
  EXPECT_DOUBLE_EQ(s["outstanding_debts"], 3000.0);
  EXPECT_DOUBLE_EQ(s["net_position"], 1270.0 - 3000.0);
  // Both kinds are counted: seven receivables and one debt are outstanding. The deleted record and
  // the other store's are left out.
  EXPECT_EQ(s["status_counts"], Json({{"Outstanding", 8}, {"Paid Off", 1}}));
  ASSERT_EQ(s["top_debtors"].size(), 5u);
  // Debtors are grouped by name and not by customer, so the two called A merge into 20 + 1000 =
  // 1020.
  EXPECT_EQ(s["top_debtors"][0], Json({{"name", "A"}, {"amount", 1020.0}}));
  // Largest first, the five are A, F, E, D and C; B with 30 falls off the end.
  EXPECT_EQ(s["top_debtors"][4]["name"], "C");
}

}  // namespace
}  // namespace kov::records_testing
