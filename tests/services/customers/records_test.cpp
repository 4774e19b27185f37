// The customer records as operations: adding (the full form and the quick add), editing and deleting,
// with their refusals writing nothing, and the reads of the list pages and of one customer's history.
#include "services/customers/records.h"

#include "models/sync_record.h"
#include "services/customers/customer_operations.h"

namespace kov::testing {
namespace {

namespace customers = services::customers;
using services::RefusalKind;
using CustomerRecords = CustomerOperations;

// The name is stored as given, so an empty one reaches the operation as an empty string rather
// than as nullopt. The add cases below use both kinds of missing name.
customers::CustomerFields fields(const std::string& name, const std::string& phone) {
  return {.name = name, .email = std::nullopt, .phone = phone, .allow_credit = false, .credit_limit = 0};
}

// A unique clash gets a message of its own only when the table is customer and the first column is
// email or phone. Every other combination gets the generic text, including a unique clash whose
// column list is empty, so the lookup must cope with a list that has no first element.
TEST(UniqueErrorMessage, NamesTheColumnTheDatabaseRefusedByItsKindNotItsWords) {
  constexpr const char* kGeneric = "An unexpected database error occurred. Please try again.";
  struct Case {
    const char* what;
    orm::ConstraintKind kind;
    const char* table;
    std::vector<std::string> columns;
    const char* message;
  } cases[] = {
      {"unique e-mail", orm::ConstraintKind::kUnique, "customer", {"email"},
       "The email address is already in use. Please use a different email."},
      {"unique phone", orm::ConstraintKind::kUnique, "customer", {"phone"},
       "The phone number is already in use. Please use a different phone number."},
      {"the first column names the clash", orm::ConstraintKind::kUnique, "customer", {"email", "phone"},
       "The email address is already in use. Please use a different email."},
      {"another unique column", orm::ConstraintKind::kUnique, "customer", {"uuid"}, kGeneric},
      {"another table's e-mail", orm::ConstraintKind::kUnique, "users", {"email"}, kGeneric},
      {"unique without columns", orm::ConstraintKind::kUnique, "customer", {}, kGeneric},
      {"not null", orm::ConstraintKind::kNotNull, "customer", {"name"}, kGeneric},
      {"no kind, though the words name the e-mail", orm::ConstraintKind::kOther, "customer", {}, kGeneric},
  };
  for (const Case& c : cases) {
    // The words stay the same in every case and always name customer.email. A function that
    // searched them would answer with the e-mail message throughout, so the differing answers can
    // only come from kind, table and columns.
    const orm::IntegrityError e("UNIQUE constraint failed: customer.email", c.kind, c.table, c.columns, "");
    EXPECT_EQ(customers::unique_error_message(e), c.message) << c.what;
  }
}

// The two ways of adding refuse a missing name at different points. The quick add answers with its
// own text for an empty name or a missing phone, while the full form lets the database refuse the
// null name and reports the generic message.
TEST_F(CustomerRecords, AddStoresTheFieldsWithoutBalanceAndRefusesWhatTheDatabaseRefuses) {
  // Takes the number that the "a phone in use" case asks for again. The cases share one database
  // and accepted rows stay in it, so each of the other cases needs a phone of its own.
  customer({.phone = "0800"});
  struct Case {
    const char* what;
    customers::CustomerFields input;
    bool quick;
    std::optional<std::string> refusal;  // none: added
  } cases[] = {
      {"full form", {"Bola", "b@x.ng", "0811", true, 12.5}, false, std::nullopt},
      {"quick add", {"Chi", std::nullopt, "0812", false, 0}, true, std::nullopt},
      {"a phone in use", fields("Dayo", "0800"), false,
       "The phone number is already in use. Please use a different phone number."},
      {"no name on the full form",
       {std::nullopt, std::nullopt, "0813", false, 0},
       false,
       "An unexpected database error occurred. Please try again."},
      {"no name on the quick add", fields("", "0814"), true, "Name and phone are required."},
      {"no phone on the quick add",
       {"Efe", std::nullopt, std::nullopt, false, 0},
       true,
       "Name and phone are required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken again for each case because accepted cases add a row. The count runs in a session of
    // its own, so a refused customer lingering unsaved in the test's session could not hide here.
    const auto before = count<models::Customer>();
    const auto added = c.quick ? customers::quick_add_customer(session(), c.input)
                               : customers::add_customer(session(), c.input);
    if (c.refusal) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.refusal().message, *c.refusal);
      EXPECT_EQ(count<models::Customer>(), before);
      // A refusal must also end its transaction. One left open would carry the failed write's
      // state into the next case, which uses the same session.
      EXPECT_FALSE(session().in_transaction());
      continue;
    }
    ASSERT_TRUE(added) << added.refusal().message;
    // Read back through another session, so the comparisons below are with the committed row and
    // not with the object the operation returned.
    const auto stored = fresh<models::Customer>(added.value()->uuid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, c.input.name);
    EXPECT_EQ(stored->email, c.input.email);
    EXPECT_EQ(stored->phone, c.input.phone);
    EXPECT_EQ(stored->allow_credit, c.input.allow_credit);
    EXPECT_EQ(stored->credit_limit, c.input.credit_limit);
    // The balance starts at zero even for the full form case, whose credit limit is 12.5: a limit
    // is what may be owed, not what is owed.
    EXPECT_EQ(stored->current_credit_balance, 0.0);
    // Neither the input nor the call names a store, yet the customer must land in the actor's.
    EXPECT_EQ(stored->store_uuid, kStore);
  }
}

TEST_F(CustomerRecords, EditOverwritesTheTypedFieldsButNeverTheBalance) {
  auto ada = customer({.phone = "0800"});
  customer({.name = "Bola", .phone = "0801"});
  auto far = customer({.name = "Far", .store = std::string(kOtherStore)});
  // A balance other than zero is needed here. With the starting value, an edit that reset the
  // balance would look the same as one that left it alone.
  ada->current_credit_balance = 40;
  session().commit();

  // All five fields are given new values, so a field the edit forgot would still show its old one
  // in the checks below.
  const auto edited = customers::edit_customer(session(), ada->uuid, std::string(kStore),
                                               {"Ada B", "a@x.ng", "0802", true, 250});
  ASSERT_TRUE(edited) << edited.refusal().message;
  auto stored = fresh<models::Customer>(ada->uuid);
  EXPECT_EQ(stored->name, "Ada B");
  EXPECT_EQ(stored->email, "a@x.ng");
  EXPECT_EQ(stored->phone, "0802");
  EXPECT_TRUE(stored->allow_credit);
  EXPECT_EQ(stored->credit_limit, 250.0);
  EXPECT_EQ(stored->current_credit_balance, 40.0);

  // Ada asks for the number Bola holds. The database makes this refusal, hence the kind failed
  // rather than invalid, and the text is the one the add gives for the same clash.
  const auto taken =
      customers::edit_customer(session(), ada->uuid, std::string(kStore), fields("Ada C", "0801"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.refusal().kind, RefusalKind::failed);
  EXPECT_EQ(taken.refusal().message,
            "The phone number is already in use. Please use a different phone number.");
  // The new name was acceptable by itself, but it must not survive the refused phone: an edit is
  // stored whole or not at all.
  EXPECT_EQ(fresh<models::Customer>(ada->uuid)->name, "Ada B");

  // Far belongs to another store, so neither the actor's store nor an empty scope may reach it. An
  // absent store does not mean every store.
  for (const std::optional<std::string>& store :
       {std::optional<std::string>(kStore), std::optional<std::string>()}) {
    const auto refused = customers::edit_customer(session(), far->uuid, store, fields("Mine", "0803"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.refusal().kind, RefusalKind::not_found);
  }
  EXPECT_EQ(fresh<models::Customer>(far->uuid)->name, "Far");
}

// Open instruments and sales each block a delete with a text of their own. Settled instruments do
// not block, but a sale does even when it is marked deleted itself.
TEST_F(CustomerRecords, DeleteRefusesWhileMoneyOrSalesAreOpenAndGivesTheLockBack) {
  constexpr const char* OPEN =
      "Cannot delete customer with outstanding financial records. Please resolve all debts and receivables "
      "first.";
  constexpr const char* SALES =
      "Cannot delete customer with associated sales. Please reassign or delete sales first.";
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, std::string>> instrument;  // type, status
    int sales;                                                      // 0 none, 1 live, 2 deleted
    std::optional<std::string> refusal;
  } cases[] = {
      {"an open receivable", std::pair<std::string, std::string>{"Receivable", "Outstanding"}, 0, OPEN},
      {"open store credit", std::pair<std::string, std::string>{"Debt", "Outstanding"}, 0, OPEN},
      {"a live sale", std::nullopt, 1, SALES},
      {"a deleted sale still counts", std::nullopt, 2, SALES},
      {"settled money only", std::pair<std::string, std::string>{"Receivable", "Settled"}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new customer, so the instruments and sales of earlier cases cannot cause
    // the refusal.
    auto who = customer();
    if (c.instrument) instrument(*who, c.instrument->first, 100, c.instrument->second);
    if (c.sales) {
      // Paid in full, 100 of 100, so the sale leaves no open receivable and the refusal has to be
      // the one about sales.
      auto s = sale(*who, 100, 100);
      s->deleted = c.sales == 2;
      session().commit();
    }
    const auto deleted = customers::delete_customer(session(), who->uuid, std::string(kStore));
    // Checked before the outcomes part, because the transaction must be closed after a delete as
    // well as after a refusal.
    EXPECT_FALSE(session().in_transaction());
    // The row is read and dereferenced after a successful delete too: deleting only sets the flag
    // and the row stays. A flag never set reads as not deleted.
    EXPECT_EQ(fresh<models::Customer>(who->uuid)->deleted.value_or(false), !c.refusal);
    if (!c.refusal) {
      EXPECT_TRUE(deleted);
      // Deleting it again answers the same.
      EXPECT_TRUE(customers::delete_customer(session(), who->uuid, std::string(kStore)));
      continue;
    }
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.refusal().kind, RefusalKind::invalid);
    EXPECT_EQ(deleted.refusal().message, *c.refusal);
  }
  auto far = customer({.store = std::string(kOtherStore)});
  // A customer of another store and a uuid that does not exist get the same answer, and both paths
  // must close the transaction as well.
  for (const std::string& uuid : {far->uuid, std::string("nobody")}) {
    const auto missing = customers::delete_customer(session(), uuid, std::string(kStore));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.refusal().kind, RefusalKind::not_found);
    EXPECT_FALSE(session().in_transaction());
  }
  EXPECT_FALSE(fresh<models::Customer>(far->uuid)->deleted.value_or(false));
}

TEST_F(CustomerRecords, ListsHoldLiveCustomersOfTheScopeWithWhatTheirOpenInstrumentsAddUpTo) {
  auto ada = customer({.name = "Ada"});
  auto ben = customer({.name = "Ben"});
  customer({.name = "Gone", .deleted = true});
  customer({.name = "Far", .store = std::string(kOtherStore)});
  instrument(*ada, "Receivable", 50);
  instrument(*ada, "Debt", 120);
  // Settled money stays out of the sum. If it counted, Ada's balance would be -1070 instead of
  // -70.
  instrument(*ada, "Debt", 1000, "Settled");
  instrument(*ben, "Receivable", 30);

  const auto listed = customers::customers_with_balances(session(), std::string(kStore));
  // Four customers exist. The deleted one and the one in the other store drop out, which leaves
  // Ada and Ben.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].customer.uuid, ada->uuid);
  // Receivables add and debts subtract: 50 - 120 = -70. A negative balance therefore means the
  // customer has credit with the store.
  EXPECT_DOUBLE_EQ(listed[0].overall_balance, -70.0);  // the store owes Ada
  EXPECT_EQ(listed[1].customer.uuid, ben->uuid);
  EXPECT_DOUBLE_EQ(listed[1].overall_balance, 30.0);

  EXPECT_EQ(customers::active_customers(session(), std::string(kStore)).size(), 2u);
  // A user without a store works with the customers of none only: no store's customers.
  EXPECT_TRUE(customers::active_customers(session(), std::nullopt).empty());
  EXPECT_TRUE(customers::customers_with_balances(session(), std::nullopt).empty());
}

TEST_F(CustomerRecords, ListRowsHoldWhatTheRecordHoldsAndLeaveNoRecordInTheSession) {
  // Rows as a shop's history leaves them: values typed, scored and never set, and a clock of no text.
  auto typed = customer({.name = "Ada"});
  typed->email = "ada@example.com";
  typed->allow_credit = true;
  typed->credit_limit = 12.5;
  typed->current_credit_balance = -3.25;
  typed->rfm_segment = "loyal";
  typed->recency_score = 4;
  typed->frequency_score = 2;
  typed->monetary_score = 3.0;
  typed->purchase_count = 7;
  typed->total_spent = 120.75;
  typed->last_purchase_date = orm::parse_timestamp("2026-03-04 05:06:07.250000+00:00");
  session().commit();
  auto bare = customer({.name = "Ben"});
  // Written by a plain statement, past the record class, to get an empty clock and a NULL total
  // into the row. The list reads must turn them into the same values as loading the record does.
  session().execute("UPDATE customer SET vector_clock = '', credit_limit = 5, total_spent = NULL WHERE uuid = :u",
                    {{"u", bare->uuid}});
  session().commit();
  // A customer without a store is expected in the store's list too, which is why it is part of the
  // live ones below.
  auto unscoped = customer({.name = "Cid", .store = std::nullopt});
  customer({.name = "Gone", .deleted = true});
  customer({.name = "Far", .store = std::string(kOtherStore)});
  // The expected order is the same by name and by creation, and the loop below compares the lists
  // with it position by position.
  const std::vector<std::string> live = {typed->uuid, bare->uuid, unscoped->uuid};

  // The test's own session already holds these customers from adding them. Only a new session can
  // show that the lists leave no records behind.
  auto lists = open_session();
  std::vector<nlohmann::ordered_json> dicts;
  customers::each_active_customer_columns(*lists, std::string(kStore), [&](const std::vector<orm::Value>& values) {
    dicts.push_back(models::row_dict(models::Customer::orm_table(), values));
  });
  const auto rows = customers::active_customers(*lists, std::string(kStore));
  const auto listed = customers::customers_with_balances(*lists, std::string(kStore));
  ASSERT_EQ(dicts.size(), live.size());
  ASSERT_EQ(rows.size(), live.size());
  ASSERT_EQ(listed.size(), live.size());
  // The records to compare with are loaded in a third session. Loading them through the lists'
  // session would make it hold them and fail the last check of the loop.
  auto records = open_session();
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(live[i]);
    const auto c = records->get<models::Customer>(orm::Value(live[i]));
    ASSERT_TRUE(c);
    // Comparing the dumped text of ordered JSON also compares the order of the keys and the way
    // numbers are written, so 5 and 5.0 would count as different.
    EXPECT_EQ(dicts[i].dump(), models::to_dict(*c).dump());
    const customers::CustomerRow& r = rows[i];
    EXPECT_EQ(r.uuid, c->uuid);
    EXPECT_EQ(r.name, c->name);
    EXPECT_EQ(r.email, c->email);
    EXPECT_EQ(r.phone, c->phone);
    EXPECT_EQ(r.rfm_segment, c->rfm_segment);
    EXPECT_EQ(r.allow_credit, c->allow_credit);
    EXPECT_EQ(r.credit_limit, c->credit_limit);
    EXPECT_EQ(r.current_credit_balance, c->current_credit_balance);
    EXPECT_EQ(r.recency_score, c->recency_score);
    EXPECT_EQ(r.frequency_score, c->frequency_score);
    EXPECT_EQ(r.monetary_score, c->monetary_score);
    EXPECT_EQ(r.purchase_count, c->purchase_count);
    EXPECT_EQ(r.total_spent, c->total_spent);
    EXPECT_EQ(listed[i].customer.uuid, c->uuid);
    // The lists made no record: the session that read them holds none of these customers.
    EXPECT_FALSE(lists->held(models::Customer::orm_table(), orm::Value(live[i])));
  }

  // A customer the session has not written yet is listed as well.
  auto pending = std::make_shared<models::Customer>();
  pending->name = "Dee";
  pending->phone = "0809999999";
  pending->store_uuid = std::string(kStore);
  // Only added, with no commit by the test. A list that read nothing but the rows already stored
  // would miss this customer.
  lists->add(pending);
  const auto with_pending = customers::active_customers(*lists, std::string(kStore));
  ASSERT_EQ(with_pending.size(), live.size() + 1);
  // Dee comes last, after Cid, so the pending customer takes its ordinary place in the order.
  EXPECT_EQ(with_pending.back().uuid, pending->uuid);
}

TEST_F(CustomerRecords, HistoryHoldsLiveSalesAndInstrumentsNewestFirst) {
  auto ada = customer();
  auto older = sale(*ada, 300, 100, "2026-03-01 09:00:00");
  auto newer = sale(*ada, 100, 100, "2026-03-05 18:30:00");
  // The latest of the three sales, so it would head the history if the deleted flag were ignored.
  // Being paid in full, it adds no receivable to the instruments counted below.
  auto removed = sale(*ada, 100, 100, "2026-03-06 10:00:00");
  removed->deleted = true;
  session().commit();
  auto debt = instrument(*ada, "Debt", 100);
  // Set by hand to a time well ahead, so the debt is newer than the receivable that the older sale
  // made and the order of the two is fixed.
  debt->created_at = orm::parse_timestamp("2030-01-01 10:00:00");
  session().commit();

  const auto history = customers::customer_history(session(), ada->uuid);
  ASSERT_EQ(history.sales.size(), 2u);
  EXPECT_EQ(history.sales[0]->uuid, newer->uuid);
  EXPECT_EQ(history.sales[1]->uuid, older->uuid);
  ASSERT_EQ(history.instruments.size(), 2u);  // the store credit and the older sale's receivable
  EXPECT_EQ(history.instruments[0]->uuid, debt->uuid);
  EXPECT_EQ(history.instruments[1]->related_sale_uuid, older->uuid);
}

}  // namespace
}  // namespace kov::testing
