// Money owed in the cloud follows the instrument ledger entries the tills push, whichever till's rows
// arrive first: an instrument owes the sum of its live entries, its sale or purchase and its customer
// follow it, and a row pushed later with a copy its till worked out earlier changes none of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

constexpr double kCent = 0.005;

class MoneyFigures : public ::testing::Test {
 protected:
  // What a credit sale of 100 to one customer leaves in the cloud, as its till pushed it.
  struct CreditSale {
    std::string customer = new_uuid(), sale = new_uuid(), receivable = new_uuid();
  };
  // A purchase of 100 on credit: its supplier debt.
  struct CreditPurchase {
    std::string purchase = new_uuid(), debt = new_uuid();
  };

  void SetUp() override {
    push(till_a, "user",
         {{"uuid", user},
          {"username", "cashier-" + user.substr(0, 8)},
          {"password_hash", "pbkdf2:sha256:1000$salt$" + std::string(64, 'a')},
          {"active", true}});
  }

  // A row of this test's store, as one of its tills pushes it.
  void push(const Caller& till, const std::string& table, json fields,
            const std::string& when = "2024-05-01T10:00:00+00:00") {
    push_rows(till, {{table, json::array({tenant_row(store, std::move(fields), when)})}});
  }
  static void push_rows(const Caller& till, const std::vector<std::pair<std::string, json>>& batches) {
    const json answer = bulk_upsert(till, batches);
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
  }
  json customer_row(const CreditSale& s, double balance = 0, double limit = 500) const {
    return {{"uuid", s.customer},
            {"name", "Buyer " + s.customer.substr(0, 8)},
            {"phone", "080" + s.customer.substr(0, 8)},
            {"allow_credit", true},
            {"credit_limit", limit},
            {"current_credit_balance", balance}};
  }
  json sale_row(const CreditSale& s, double paid = 0) const {
    return {{"uuid", s.sale},          {"user_uuid", user},       {"customer_uuid", s.customer},
            {"total", 100},            {"amount_paid", paid},     {"balance", 100 - paid},
            {"payment_mode", "Cash"}};
  }
  json receivable_row(const CreditSale& s, double owed = 100, const std::string& status = "Outstanding",
                      const std::string& notes = "") const {
    return {{"uuid", s.receivable},     {"type", "Receivable"},        {"amount", 100},
            {"outstanding_balance", owed}, {"start_date", "2024-05-01"}, {"status", status},
            {"customer_uuid", s.customer}, {"related_sale_uuid", s.sale},  {"notes", notes},
            {"is_system_generated", true}};
  }
  // The customer, sale and receivable as the selling till first pushes them.
  void sell_on_credit(const CreditSale& s) {
    push(till_a, "customer", customer_row(s, 100));
    push(till_a, "sale", sale_row(s));
    push(till_a, "financial_instrument", receivable_row(s));
  }

  static json entry(const std::string& instrument, double amount, const std::string& kind,
                    const std::string& store) {
    return tenant_row(store, {{"instrument_uuid", instrument}, {"amount", amount}, {"transaction_type", kind}});
  }

  static json cloud_row(const std::string& table, const std::string& uuid) {
    const Reply r = Caller::service().get(table + query({{"uuid", "eq." + uuid}}));
    EXPECT_EQ(r.status, 200) << r.body;
    const json rows = r.status == 200 ? r.data() : json::array();
    return rows.empty() ? json::object() : rows[0];
  }
  static double figure(const std::string& table, const std::string& uuid, const std::string& column) {
    const json v = cloud_row(table, uuid).value(column, json());
    if (v.is_string()) return std::stod(v.get<std::string>());
    return v.is_number() ? v.get<double>() : -1e9;
  }

  // The cloud's figures of a credit sale of 100 of which `paid` is paid.
  void expect_paid(const CreditSale& s, double paid) {
    EXPECT_NEAR(figure("financial_instrument", s.receivable, "outstanding_balance"), 100 - paid, kCent);
    EXPECT_NEAR(figure("sale", s.sale, "balance"), 100 - paid, kCent);
    EXPECT_NEAR(figure("sale", s.sale, "amount_paid"), paid, kCent);
    EXPECT_NEAR(figure("customer", s.customer, "current_credit_balance"), 100 - paid, kCent);
  }

  std::string store = new_store();
  Caller till_a = Caller::anon(store);
  // Another till of the store, with a key of its own.
  Caller till_b = Caller::anon(store).header("x-device-key", seed_device(store));
  std::string user = new_uuid();
};

TEST_F(MoneyFigures, PaymentsOfTwoTillsCountWhicheverArrivesFirst) {
  // Till A sold on credit (the receivable's opening 100) and took 30; till B took 20.
  struct Arrival {
    const char* name;
    // The pushes, in the order they reach the cloud: A's entries, B's entries, the instrument again.
    std::function<void(const json& a_rows, const json& b_rows, const CreditSale&)> arrive;
  };
  const std::vector<Arrival> arrivals = {
      {"a then b",
       [this](const json& a_rows, const json& b_rows, const CreditSale&) {
         push_rows(till_a, {{"instrument_ledger_entry", a_rows}});
         push_rows(till_b, {{"instrument_ledger_entry", b_rows}});
       }},
      {"b then a",
       [this](const json& a_rows, const json& b_rows, const CreditSale&) {
         push_rows(till_b, {{"instrument_ledger_entry", b_rows}});
         push_rows(till_a, {{"instrument_ledger_entry", a_rows}});
       }},
      {"both in one push, with the instrument row each till last wrote",
       [this](const json& a_rows, const json& b_rows, const CreditSale& s) {
         json all = a_rows;
         for (const json& r : b_rows) all.push_back(r);
         // B's copy of the receivable says 80: the figure it worked out from its own payment alone.
         push_rows(till_b, {{"instrument_ledger_entry", all},
                                {"financial_instrument",
                                 json::array({tenant_row(store, receivable_row(s, 80, "Outstanding", "B paid 20"),
                                                         "2024-05-01T11:00:00+00:00")})}});
       }},
  };
  for (const Arrival& arrival : arrivals) {
    SCOPED_TRACE(arrival.name);
    const CreditSale s;
    sell_on_credit(s);
    const json a_rows = json::array({entry(s.receivable, 100, "sale", store), entry(s.receivable, -30, "sale", store)});
    const json b_rows = json::array({entry(s.receivable, -20, "sale", store)});
    arrival.arrive(a_rows, b_rows, s);
    expect_paid(s, 50);
    EXPECT_EQ(cloud_row("financial_instrument", s.receivable).value("status", ""), "Outstanding");
  }
}

TEST_F(MoneyFigures, ARowPushedWithAStaleCopyKeepsTheCloudsFigureAndThePersonsEdit) {
  const CreditSale s;
  sell_on_credit(s);
  push_rows(till_a, {{"instrument_ledger_entry",
                      json::array({entry(s.receivable, 100, "sale", store), entry(s.receivable, -30, "sale", store),
                                   entry(s.receivable, -20, "sale", store)})}});
  ASSERT_NO_FATAL_FAILURE(expect_paid(s, 50));

  // Each row pushed again by a till that had seen part of the payments only, with a person's edit.
  struct Stale {
    const char* name;
    const char* table;
    json row;
    const char* edited_column;
    json edited_value;
  };
  json limit_raised = customer_row(s, 100, 900);
  json sale_moved = sale_row(s, 0);
  sale_moved["payment_mode"] = "Transfer";
  const std::vector<Stale> stale = {
      {"customer: balance of before the payments, limit raised", "customer", limit_raised, "credit_limit", 900},
      {"sale: nothing paid, mode changed", "sale", sale_moved, "payment_mode", "Transfer"},
      {"instrument: owing 70, noted", "financial_instrument", receivable_row(s, 70, "Outstanding", "called them"),
       "notes", "called them"},
      {"instrument: paid off by one till's own figure", "financial_instrument", receivable_row(s, 0, "Paid Off", "done"),
       "notes", "done"},
  };
  int minute = 10;
  for (const Stale& c : stale) {
    SCOPED_TRACE(c.name);
    push(till_b, c.table, c.row, "2024-05-02T10:" + std::to_string(minute++) + ":00+00:00");
    EXPECT_EQ(cloud_row(c.table, c.row["uuid"]).value(c.edited_column, json()), c.edited_value);
    expect_paid(s, 50);
    EXPECT_EQ(cloud_row("financial_instrument", s.receivable).value("status", ""), "Outstanding");
  }
}

TEST_F(MoneyFigures, ASuppliersDebtFollowsThePaymentsOfBothTills) {
  const CreditPurchase p;
  push(till_a, "financial_instrument",
       {{"uuid", p.debt}, {"type", "Debt"}, {"amount", 100}, {"outstanding_balance", 100},
        {"start_date", "2024-05-01"}, {"status", "Outstanding"}, {"is_system_generated", true}});
  json purchase = {{"uuid", p.purchase},      {"date", "2024-05-01"}, {"total_amount", 100},
                   {"amount_paid", 0},        {"balance", 100},       {"payment_status", "unpaid"},
                   {"financial_instrument_uuid", p.debt}};
  push(till_a, "purchase_expense", purchase);
  push_rows(till_b, {{"instrument_ledger_entry", json::array({entry(p.debt, -20, "purchase_payment", store)})}});
  push_rows(till_a, {{"instrument_ledger_entry", json::array({entry(p.debt, 100, "purchase", store),
                                                              entry(p.debt, -30, "purchase_payment", store)})}});
  EXPECT_NEAR(figure("purchase_expense", p.purchase, "balance"), 50, kCent);
  EXPECT_NEAR(figure("purchase_expense", p.purchase, "amount_paid"), 50, kCent);
  EXPECT_EQ(cloud_row("purchase_expense", p.purchase).value("payment_status", ""), "partial");
  EXPECT_NEAR(figure("financial_instrument", p.debt, "outstanding_balance"), 50, kCent);

  // The rest paid on B, while A pushes the purchase again with the figures it knew and a new note.
  push_rows(till_b, {{"instrument_ledger_entry", json::array({entry(p.debt, -50, "purchase_payment", store)})}});
  purchase["amount_paid"] = 30;
  purchase["balance"] = 70;
  purchase["payment_status"] = "partial";
  purchase["notes"] = "invoice 12";
  push(till_a, "purchase_expense", purchase, "2024-05-02T10:00:00+00:00");
  const json paid = cloud_row("purchase_expense", p.purchase);
  EXPECT_EQ(paid.value("notes", ""), "invoice 12");
  EXPECT_EQ(paid.value("payment_status", ""), "paid");
  EXPECT_NEAR(figure("purchase_expense", p.purchase, "balance"), 0, kCent);
  EXPECT_NEAR(figure("purchase_expense", p.purchase, "amount_paid"), 100, kCent);
  EXPECT_EQ(cloud_row("financial_instrument", p.debt).value("status", ""), "Paid Off");
}

TEST_F(MoneyFigures, OnlyLiveEntriesOfTheInstrumentsOwnStoreCount) {
  const CreditSale s;
  sell_on_credit(s);
  json payment = entry(s.receivable, -30, "sale", store);
  push_rows(till_a, {{"instrument_ledger_entry", json::array({entry(s.receivable, 100, "sale", store), payment})}});
  ASSERT_NO_FATAL_FAILURE(expect_paid(s, 30));

  // A till of another store naming this instrument changes nothing here (whether or not the cloud takes
  // its row at all).
  const std::string other = new_store();
  bulk_upsert(Caller::anon(other), {{"instrument_ledger_entry", json::array({entry(s.receivable, -60, "sale", other)})}});
  expect_paid(s, 30);

  // The payment taken back (its entry deleted on a till): it no longer counts.
  payment["deleted"] = true;
  payment["last_updated"] = "2024-05-03T10:00:00+00:00";
  push_rows(till_b, {{"instrument_ledger_entry", json::array({payment})}});
  expect_paid(s, 0);
}

}  // namespace
}  // namespace kov::cloud::testing
