// Money ledgers: entries are synchronised rows queued for the push, balances are sums over live rows
// of every till, unflushed entries count and rolled-back ones do not; an instrument's outstanding amount
// follows its ledger, a customer's balance column is no sum of the credit ledger.
#include "sync/engine/ledger.h"

#include <gtest/gtest.h>

#include "models/logs.h"
#include "models/money_ledger.h"
#include "sync/engine/pull.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {
namespace {

constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";

class Ledger : public ::testing::Test {
 protected:
  Ledger() : till(kStore, "22222222-2222-4222-8222-222222222222", "33333333-3333-4333-8333-333333333333") {
    models::money::install(session().connection());  // as the schema repair does at every start
    auto c = std::make_shared<models::Customer>();
    c->name = "Ada";
    c->phone = "0800 000 001";
    c->current_credit_balance = 5.0;
    session().add(c);
    auto other = std::make_shared<models::Customer>();
    other->name = "Bo";
    other->phone = "0800 000 002";
    session().add(other);
    session().commit();
    customer = c->uuid;
    other_customer = other->uuid;
  }
  orm::Session& session() { return till.session(); }

  TillDatabase till;
  std::string customer, other_customer;
};

TEST_F(Ledger, BalancesAreSumsOfLiveEntriesWithoutClamping) {
  EXPECT_EQ(derive_customer_balance(session(), customer), 0.0);
  EXPECT_EQ(derive_customer_balance(session(), "no-such-customer"), 0.0);
  record_credit_transaction(session(), customer, 100.0, "sale_credit", "sale", "s-1");
  record_credit_transaction(session(), customer, -30.0, "payment");
  record_credit_transaction(session(), customer, -70.0, "payment");
  record_credit_transaction(session(), customer, 0.0, "adjustment");
  record_credit_transaction(session(), other_customer, 55.0, "sale_credit");
  EXPECT_DOUBLE_EQ(derive_customer_balance(session(), customer), 0.0);  // unflushed entries count
  record_credit_transaction(session(), customer, -10.0, "reversal");
  session().commit();
  EXPECT_DOUBLE_EQ(derive_customer_balance(session(), customer), -10.0);
  EXPECT_EQ(
      till.count("SELECT COUNT(*) FROM credit_ledger_entry WHERE customer_uuid = :c", {{"c", customer}}), 5);
  // Each entry is queued for the push like any new synchronised record.
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM operation_log WHERE table_name = 'credit_ledger_entry' AND "
                       "operation = 'INSERT'"),
            6);
  EXPECT_DOUBLE_EQ(session().get<models::Customer>(orm::Value(customer))->current_credit_balance, 5.0);
}

TEST_F(Ledger, DeletedAndRolledBackEntriesDoNotCountAndOtherTillsEntriesDo) {
  auto gone = record_credit_transaction(session(), customer, 40.0, "sale_credit");
  auto kept = record_credit_transaction(session(), customer, 15.0, "sale_credit");
  session().commit();
  EXPECT_FALSE(kept->reference_type || kept->reference_uuid || kept->note);
  session().remove(gone);  // becomes a soft delete
  session().commit();
  EXPECT_DOUBLE_EQ(derive_customer_balance(session(), customer), 15.0);

  record_credit_transaction(session(), customer, 99.0, "sale_credit");
  session().rollback();
  EXPECT_DOUBLE_EQ(derive_customer_balance(session(), customer), 15.0);

  // An entry of another till and branch, pulled in.
  apply_one(session(), models::CreditLedgerEntry::orm_table(),
             {{"uuid", "44444444-4444-4444-8444-444444444444"},
              {"customer_uuid", customer},
              {"amount", 2.5},
              {"transaction_type", "sale_credit"},
              {"store_uuid", kStore},
              {"branch_uuid", "55555555-5555-4555-8555-555555555555"},
              {"device_uuid", "66666666-6666-4666-8666-666666666666"},
              {"last_updated", "2024-05-01T10:00:00Z"}},
             kStore);
  EXPECT_DOUBLE_EQ(derive_customer_balance(session(), customer), 17.5);
  // A row whose deleted flag is empty is live.
  session().execute("UPDATE credit_ledger_entry SET deleted = NULL WHERE uuid = :u", {{"u", kept->uuid}});
  EXPECT_DOUBLE_EQ(derive_customer_balance(session(), customer), 17.5);
}

TEST_F(Ledger, InstrumentEntriesAndTheirRefusalAtTheFlush) {
  auto instrument = std::make_shared<models::FinancialInstrument>();
  instrument->type = "Debt";
  instrument->amount = 100.0;
  instrument->outstanding_balance = 100.0;
  instrument->start_date = orm::parse_date("2024-05-01");
  instrument->status = "Outstanding";
  session().add(instrument);
  session().commit();
  // A new instrument's ledger opens with the figure it was made with.
  EXPECT_DOUBLE_EQ(derive_instrument_balance(session(), instrument->uuid), 100.0);
  record_instrument_transaction(session(), instrument->uuid, -25.0, "payment", "first instalment");
  EXPECT_DOUBLE_EQ(derive_instrument_balance(session(), instrument->uuid), 75.0);
  session().commit();
  EXPECT_DOUBLE_EQ(derive_instrument_balance(session(), "none"), 0.0);
  // The outstanding amount is the ledger's sum, worked out as the entry is committed.
  EXPECT_DOUBLE_EQ(
      session().get<models::FinancialInstrument>(orm::Value(instrument->uuid))->outstanding_balance.value(),
      75.0);

  // Recording validates nothing; the reference to a missing instrument is refused when written.
  record_instrument_transaction(session(), "77777777-7777-4777-8777-777777777777", 1.0, "payment");
  EXPECT_ANY_THROW(session().commit());
}

}  // namespace
}  // namespace kov::sync::engine::testing
