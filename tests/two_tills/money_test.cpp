// Money owed and paid when two tills work apart: every event either till recorded counts once both have
// synced, in either order, on both tills and in the cloud, and every figure is the sum of its parts
// (the instrument ledger entries). A person's edit of a customer survives the other till's money events
// on that customer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <chrono>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

constexpr double kCent = 0.005;

class Money : public TwoTills {
 protected:
  // A customer allowed credit up to `limit`, made on A and synced to B.
  static std::string customer(const std::string& name, double limit) {
    const Json made = a().user->seed(
        {{"customers", {{{"name", unique(name)}, {"phone", unique("080")}, {"credit_limit", limit}}}}});
    return made.at("customers").at(0).get<std::string>();
  }

  static std::string product(double price, int stock = 100) {
    return a().user->add_product(unique("Goods "), unique("MN-"), price / 2, price, stock);
  }

  static Json checked(const Page& page, const std::string& what) {
    EXPECT_EQ(page.status, 200) << what << ": " << page.body.substr(0, 400);
    return page.status == 200 ? page.json() : Json();
  }

  // A payment on a credit sale through the customer's sale page.
  static bool pay_sale(Till& till, const std::string& customer_uuid, const std::string& sale, double amount) {
    const Json answer = checked(till.user->web().post_json("/customer/" + customer_uuid + "/sales/" + sale + "/update",
                                                          {{"new_payment", amount}}),
                                "sale payment");
    return answer.value("success", false);
  }

  // A purchase of one line on credit (nothing paid): its uuid.
  static std::string credit_purchase(const std::string& product_uuid, double cost) {
    const Page page = a().user->web().post_json(
        "/inventory/purchases/new",
        {{"amount_paid", 0},
         {"notes", "on account"},
         {"items", {{{"product_uuid", product_uuid}, {"quantity", 1}, {"unit_cost", cost}}}}});
    EXPECT_EQ(page.status, 201) << page.body.substr(0, 400);
    return page.status == 201 ? page.json().value("purchase_uuid", "") : "";
  }

  static bool pay_purchase(Till& till, const std::string& purchase, double amount) {
    const Json answer = checked(
        till.user->web().post_json("/inventory/purchases/" + purchase + "/pay", {{"amount", amount}}), "purchase payment");
    return answer.value("success", false);
  }

  // A receivable kept by hand on the finance pages: its uuid, found by its note.
  static std::string hand_kept_receivable(const std::string& customer_uuid, double amount) {
    const std::string note = unique("lent by hand ");
    const Page page = a().user->web().post_form("/finance/financial_instruments?type=Receivable",
                                                {{"customer_uuid", customer_uuid},
                                                 {"amount", std::to_string(amount)},
                                                 {"outstanding_balance", std::to_string(amount)},
                                                 {"start_date", "2026-12-01"},
                                                 {"status", "Outstanding"},
                                                 {"notes", note}});
    EXPECT_LT(page.status, 400) << page.body.substr(0, 400);
    const auto rows = rows_where(dump(a()), "financial_instrument", "notes", note);
    EXPECT_EQ(rows.size(), 1u) << note;
    return rows.empty() ? "" : rows[0].value("uuid", "");
  }

  static bool pay_instrument(Till& till, const std::string& instrument, double amount) {
    const Page page = till.user->web().post_form("/finance/financial_instruments?type=Receivable",
                                                 {{"instrument_uuid", instrument},
                                                  {"payment_amount", std::to_string(amount)}});
    return page.status < 400;
  }

  // Store credit handed to the customer by hand (a positive adjustment).
  static void give_store_credit(const std::string& customer_uuid, double amount) {
    const Json answer = checked(a().user->web().post_form("/customer/" + customer_uuid + "/adjust_credit",
                                                          {{"amount", std::to_string(amount)}, {"notes", "gift"}}, true),
                                "store credit");
    ASSERT_TRUE(answer.value("success", false)) << answer.dump();
  }


  // The rows one holder (a till's dump, or the cloud) keeps of the money tables.
  struct Holder {
    std::string name;
    std::map<std::string, Json> tables;  // table -> array of rows
    const Json& rows(const std::string& table) const {
      static const Json none = Json::array();
      auto it = tables.find(table);
      return it == tables.end() ? none : it->second;
    }
    std::optional<Json> row(const std::string& table, const std::string& uuid) const {
      for (const Json& r : rows(table))
        if (r.value("uuid", "") == uuid) return r;
      return std::nullopt;
    }
  };

  static const std::vector<std::string>& money_tables() {
    static const std::vector<std::string> tables = {"instrument_ledger_entry", "financial_instrument", "sale",
                                                    "purchase_expense", "customer"};
    return tables;
  }

  // Both tills and the cloud, each with its money rows.
  static std::vector<Holder> holders() {
    std::vector<Holder> out;
    for (Till* t : {&a(), &b()}) {
      const Json held = dump(*t);
      Holder h{t->name, {}};
      for (const auto& table : money_tables()) h.tables[table] = held.value(table, Json::array());
      out.push_back(std::move(h));
    }
    Holder cloud_holder{"cloud", {}};
    for (const auto& table : money_tables()) cloud_holder.tables[table] = cloud_rows(table);
    out.push_back(std::move(cloud_holder));
    return out;
  }

  static double field(const Holder& h, const std::string& table, const std::string& uuid, const std::string& column) {
    const auto r = h.row(table, uuid);
    EXPECT_TRUE(r.has_value()) << h.name << " holds no " << table << " " << uuid;
    return r ? number((*r)[column]) : NAN;
  }

  // Every figure the holder keeps equals the sum of its parts: an instrument with entries owes their
  // sum, a sale's balance is what its own rules recorded on its receivable less its debt, a purchase's
  // balance its debt's sum, and a customer's balance its outstanding receivables less its debts.
  static void expect_sums_hold(const Holder& h) {
    SCOPED_TRACE(h.name);
    std::map<std::string, double> by_instrument, sale_part;
    std::set<std::string> with_entries;
    static const std::set<std::string> sale_kinds = {"sale", "overpayment", "reversal", "opening"};
    std::map<std::string, Json> instruments;
    for (const Json& fi : h.rows("financial_instrument")) instruments[fi.value("uuid", "")] = fi;
    for (const Json& e : h.rows("instrument_ledger_entry")) {
      const std::string fi = e.value("instrument_uuid", "");
      with_entries.insert(fi);
      if (is_deleted(e)) continue;
      const double amount = number(e["amount"]);
      by_instrument[fi] += amount;
      auto it = instruments.find(fi);
      if (it == instruments.end() || !sale_kinds.count(e.value("transaction_type", ""))) continue;
      const Json& owner = it->second;
      const std::string sale = owner.value("related_sale_uuid", Json()).is_string()
                                   ? owner["related_sale_uuid"].get<std::string>()
                                   : "";
      if (sale.empty() || is_deleted(owner)) continue;
      sale_part[sale] += owner.value("type", "") == "Debt" ? -amount : amount;
    }
    std::map<std::string, double> customer_net;
    for (const auto& [uuid, fi] : instruments) {
      if (with_entries.count(uuid)) {
        EXPECT_NEAR(number(fi["outstanding_balance"]), by_instrument[uuid], kCent) << "instrument " << uuid;
      }
      if (is_deleted(fi) || fi.value("status", "") != "Outstanding" || !fi.value("customer_uuid", Json()).is_string())
        continue;
      const double owed = number(fi["outstanding_balance"]);
      const std::string type = fi.value("type", "");
      customer_net[fi["customer_uuid"].get<std::string>()] += type == "Receivable" ? owed : type == "Debt" ? -owed : 0;
    }
    for (const auto& [sale, owed] : sale_part) {
      const auto row = h.row("sale", sale);
      if (!row) continue;
      EXPECT_NEAR(number((*row)["balance"]), owed, kCent) << "sale " << sale;
      EXPECT_NEAR(number((*row)["amount_paid"]), number((*row)["total"]) - owed, kCent) << "sale " << sale;
    }
    for (const Json& p : h.rows("purchase_expense")) {
      const Json debt = p.value("financial_instrument_uuid", Json());
      if (!debt.is_string() || !with_entries.count(debt.get<std::string>()) || is_deleted(p)) continue;
      EXPECT_NEAR(number(p["balance"]), by_instrument[debt.get<std::string>()], kCent) << "purchase " << p["uuid"];
    }
    std::set<std::string> customers_with_instruments;
    for (const auto& [uuid, fi] : instruments)
      if (fi.value("customer_uuid", Json()).is_string()) customers_with_instruments.insert(fi["customer_uuid"].get<std::string>());
    for (const Json& c : h.rows("customer")) {
      const std::string uuid = c.value("uuid", "");
      if (!customers_with_instruments.count(uuid)) continue;
      EXPECT_NEAR(number(c["current_credit_balance"]), customer_net[uuid], kCent) << "customer " << uuid;
    }
  }

  // After both tills synced in turn: each holder passes `expect`, every figure is its parts' sum, and
  // nothing is left to send.
  static void expect_everywhere(const std::function<void(const Holder&)>& expect) {
    for (const Holder& h : holders()) {
      SCOPED_TRACE(h.name);
      expect(h);
      expect_sums_hold(h);
    }
    expect_outboxes_empty();
  }
};

TEST_F(Money, TwoCreditSalesToOneCustomerAreBothOwed) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string buyer = customer("Credit buyer ", 1000);
    const std::string small = product(30), large = product(100);
    ASSERT_TRUE(settle());

    apart();
    ASSERT_TRUE(a().user->sell({{large, 1}}, buyer, 0));
    ASSERT_TRUE(b().user->sell({{small, 1}}, buyer, 0));
    ASSERT_TRUE(sync_in_turn(order));

    expect_everywhere([&](const Holder& h) {
      EXPECT_NEAR(field(h, "customer", buyer, "current_credit_balance"), 130, kCent);
    });
  }
}

// One thing owed 100, paid 30 on one till and 20 on the other: paid 50 and 50 owed everywhere.
struct Owed {
  std::string instrument, sale, purchase, customer;
};

struct PaymentCase {
  const char* name;
  std::function<Owed()> make;                                  // on A, owing 100
  std::function<bool(Till&, const Owed&, double)> pay;         // a payment taken on one till
};

TEST_F(Money, TwoPaymentsTakenApartOnOneDebtBothCount) {
  const std::vector<PaymentCase> cases = {
      {"credit sale",
       [] {
         Owed o;
         o.customer = customer("Payer ", 1000);
         o.sale = a().user->sell({{product(100), 1}}, o.customer, 0).value_or("");
         const auto fi = rows_where(dump(a()), "financial_instrument", "related_sale_uuid", o.sale);
         EXPECT_EQ(fi.size(), 1u);
         if (!fi.empty()) o.instrument = fi[0].value("uuid", "");
         return o;
       },
       [](Till& t, const Owed& o, double amount) { return pay_sale(t, o.customer, o.sale, amount); }},
      {"credit purchase",
       [] {
         Owed o;
         o.purchase = credit_purchase(product(150), 100);
         const auto p = rows_where(dump(a()), "purchase_expense", "uuid", o.purchase);
         EXPECT_EQ(p.size(), 1u);
         if (!p.empty()) o.instrument = p[0].value("financial_instrument_uuid", "");
         return o;
       },
       [](Till& t, const Owed& o, double amount) { return pay_purchase(t, o.purchase, amount); }},
      {"hand-kept receivable",
       [] {
         Owed o;
         o.customer = customer("Borrower ", 0);
         o.instrument = hand_kept_receivable(o.customer, 100);
         return o;
       },
       [](Till& t, const Owed& o, double amount) { return pay_instrument(t, o.instrument, amount); }},
  };
  for (const PaymentCase& c : cases) {
    for (Order order : both_orders()) {
      SCOPED_TRACE(std::string(c.name) + ", " + order_name(order));
      const Owed owed = c.make();
      ASSERT_FALSE(owed.instrument.empty());
      ASSERT_TRUE(settle());

      apart();
      ASSERT_TRUE(c.pay(a(), owed, 30));
      ASSERT_TRUE(c.pay(b(), owed, 20));
      ASSERT_TRUE(sync_in_turn(order));

      expect_everywhere([&](const Holder& h) {
        EXPECT_NEAR(field(h, "financial_instrument", owed.instrument, "outstanding_balance"), 50, kCent);
        // Each payment's line stands in the instrument's notes, whichever till's notes came last.
        const auto fi = h.row("financial_instrument", owed.instrument);
        const std::string notes = fi ? fi->value("notes", "") : "";
        for (const char* line : {"Paid \u20a630.00", "Paid \u20a620.00"})
          EXPECT_NE(notes.find(line), std::string::npos) << line << " in " << notes;
        if (!owed.sale.empty()) {
          EXPECT_NEAR(field(h, "sale", owed.sale, "amount_paid"), 50, kCent);
          EXPECT_NEAR(field(h, "sale", owed.sale, "balance"), 50, kCent);
        }
        if (!owed.purchase.empty()) {
          EXPECT_NEAR(field(h, "purchase_expense", owed.purchase, "amount_paid"), 50, kCent);
          EXPECT_NEAR(field(h, "purchase_expense", owed.purchase, "balance"), 50, kCent);
          const auto p = h.row("purchase_expense", owed.purchase);
          EXPECT_EQ(p ? p->value("payment_status", "") : "", "partial");
        }
        if (!owed.customer.empty()) {
          EXPECT_NEAR(field(h, "customer", owed.customer, "current_credit_balance"), 50, kCent);
        }
      });
    }
  }
}

TEST_F(Money, StoreCreditDrawnTwiceApartLeavesTheCustomerShort) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string holder = customer("Credit holder ", 1000);
    give_store_credit(holder, 100);
    const std::string goods = product(10);
    ASSERT_TRUE(settle());
    const auto credits = rows_where(dump(b()), "financial_instrument", "customer_uuid", holder);
    ASSERT_EQ(credits.size(), 1u);
    const std::string credit = credits[0].value("uuid", "");

    apart();
    const auto sale_a = a().user->sell({{goods, 6}}, holder, 0);
    const auto sale_b = b().user->sell({{goods, 7}}, holder, 0);
    ASSERT_TRUE(sale_a && sale_b);
    ASSERT_TRUE(sync_in_turn(order));

    expect_everywhere([&](const Holder& h) {
      // 130 drawn of 100: the store credit is 30 below nothing, and the customer owes those 30.
      EXPECT_NEAR(field(h, "financial_instrument", credit, "outstanding_balance"), -30, kCent);
      EXPECT_NEAR(field(h, "customer", holder, "current_credit_balance"), 30, kCent);
      for (const std::string& sale : {*sale_a, *sale_b}) EXPECT_NEAR(field(h, "sale", sale, "balance"), 0, kCent);
    });
  }
}

TEST_F(Money, ACreditLimitRaisedOnOneTillSurvivesAPaymentTakenOnTheOther) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string buyer = customer("Limit buyer ", 200);
    const auto sale = a().user->sell({{product(100), 1}}, buyer, 0);
    ASSERT_TRUE(sale);
    ASSERT_TRUE(settle());
    const auto rows = rows_where(dump(a()), "customer", "uuid", buyer);
    ASSERT_EQ(rows.size(), 1u);

    apart();
    ASSERT_TRUE(edit_limit(a(), rows[0], 500));
    // The payment is the later write, by a margin no clock step blurs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(pay_sale(b(), buyer, *sale, 40));
    ASSERT_TRUE(sync_in_turn(order));

    expect_everywhere([&](const Holder& h) {
      EXPECT_NEAR(field(h, "customer", buyer, "credit_limit"), 500, kCent);
      EXPECT_NEAR(field(h, "customer", buyer, "current_credit_balance"), 60, kCent);
      EXPECT_NEAR(field(h, "sale", *sale, "amount_paid"), 40, kCent);
    });
  }
}

// A pull cut short after the instruments and before their ledger entries (the connection dropped on
// the way), and a sale made on that till meanwhile: the instrument it holds without entries is another
// till's, whose entries are still to come, and it counts them once they come, never a figure of its own.
TEST_F(Money, AnInstrumentPulledBeforeItsEntriesCountsTheirsOnly) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    Till& seller = first(order);
    Till& puller = second(order);
    const std::string buyer = customer("Late entries ", 1000);
    const std::string goods = product(100);
    ASSERT_TRUE(settle());

    apart();
    const auto sale = seller.user->sell({{goods, 1}}, buyer, 0);
    ASSERT_TRUE(sale);
    ASSERT_TRUE(pay_sale(seller, buyer, *sale, 30));
    ASSERT_TRUE(sync_alone(seller));
    const auto receivables = rows_where(dump(seller), "financial_instrument", "related_sale_uuid", *sale);
    ASSERT_EQ(receivables.size(), 1u);
    const std::string receivable = receivables[0].value("uuid", "");

    // The puller reads every table but the ledger entries.
    const std::string fault = "entries-" + unique("cut");
    cloud().control("POST", "/faults",
                    {{"name", fault},
                     {"rate", 1.0},
                     {"kinds", {"drop_before"}},
                     {"path_prefix", "/rest/v1/instrument_ledger_entry"},
                     {"match_headers", {{"x-device-key", puller.device_key_digest}}}});
    come_back(puller);
    ASSERT_TRUE(sync_proof::wait_until(
        [&] { return rows_where(dump(puller), "financial_instrument", "uuid", receivable).size() == 1; },
        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << "the receivable never reached " << puller.name;
    EXPECT_TRUE(rows_where(dump(puller), "instrument_ledger_entry", "instrument_uuid", receivable).empty());
    ASSERT_TRUE(puller.user->sell({{goods, 1}}));
    go_offline(puller);
    cloud().control("DELETE", "/faults?name=" + fault);
    ASSERT_TRUE(sync_in_turn(order));

    expect_everywhere([&](const Holder& h) {
      EXPECT_NEAR(field(h, "financial_instrument", receivable, "outstanding_balance"), 70, kCent);
      EXPECT_NEAR(field(h, "sale", *sale, "balance"), 70, kCent);
      EXPECT_NEAR(field(h, "customer", buyer, "current_credit_balance"), 70, kCent);
      int entries = 0;
      for (const Json& e : h.rows("instrument_ledger_entry"))
        if (e.value("instrument_uuid", "") == receivable && !is_deleted(e)) ++entries;
      EXPECT_EQ(entries, 2) << "the sale's and the payment's";
    });
  }
}

}  // namespace
}  // namespace kov::two_tills
