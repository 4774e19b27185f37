// Deleting a recorded sale as an operation: the stock of its live lines back in base units, its
// receivable and overpayment debt gone with it, the store credit it drew given back, the customer's
// balance counted again, and a deletion the stock refuses writing nothing.
#include "services/sales/sale_delete.h"

#include "services/sales/history_fixture.h"

namespace kov::sales_testing {
namespace {

using services::RefusalKind;
namespace sales = services::sales;

// The tests set the scene through session() and commit it, while remove() and debts_of() work
// through stored(), so the checks rest on what was written and not on objects a test still holds.
class SaleDeleteOperation : public SalesHistoryTest {
 protected:
  services::Outcome<services::Done> remove(const std::string& sale) {
    return sales::delete_sale(*stored(), actor(), sale);
  }
  // Looks debts up by customer and not by sale, so it also finds one that names no sale, as
  // returned store credit does. IS NOT 1 keeps rows whose deleted flag is null as well as those
  // where it is 0.
  std::vector<std::shared_ptr<models::FinancialInstrument>> debts_of(const std::string& customer) {
    auto s = stored();
    // The records are copied because s, the handle they were read through, is given up on return.
    std::vector<std::shared_ptr<models::FinancialInstrument>> out;
    for (const auto& f :
         s->query<models::FinancialInstrument>()
             .where("customer_uuid = :c AND type = 'Debt' AND deleted IS NOT 1", {{"c", customer}})
             .all())
      out.push_back(std::make_shared<models::FinancialInstrument>(*f));
    return out;
  }
};

TEST_F(SaleDeleteOperation, StockComesBackAndTheSalesInstrumentsAndBalanceGoWithIt) {
  const std::string rice = add_product("Rice", 100);
  add_bulk(rice, "Bag", 12);
  const std::string ada = add_customer("Ada");
  // The total is 2 x 1100 + 100 + 100 = 2400, removed line included, so 2000 paid leaves 400 owed.
  // Only the live lines took stock: 2 x 12 + 1 = 25 of the 100, hence 75.
  const std::string sale =
      add_sale({.lines = {{.product = rice, .quantity = 2, .unit_price = 1100, .unit = "Bag", .per_unit = 12},
                          {.product = rice, .deleted = true},
                          {.product = rice, .quantity = 1}},
                .paid = 2000,
                .customer = ada});
  // The stored balance is brought to 400 first, so that the 0 after the deletion shows a recount
  // and not a balance that was never set.
  auto customer = session().get<models::Customer>(orm::Value(ada));
  customer->current_credit_balance = customer->get_total_outstanding_balance(session());
  session().commit();
  ASSERT_DOUBLE_EQ(balance_of(ada), 400);
  ASSERT_DOUBLE_EQ(stock_of(rice), 75);
  const auto deleted = remove(sale);
  ASSERT_TRUE(deleted.ok()) << deleted.refusal().message;
  // One movement for each live line, in base units. Giving the removed line back too would leave
  // 101 pieces where there were 100.
  EXPECT_EQ(movements(sale),
            (std::vector<std::pair<std::string, double>>{{"SALE_DELETE", 24.0}, {"SALE_DELETE", 1.0}}));
  EXPECT_DOUBLE_EQ(stock_of(rice), 100);
  EXPECT_EQ(stored_sale(sale)->deleted, true);
  EXPECT_TRUE(live_line_keys(sale).empty());
  EXPECT_TRUE(live_instruments(sale).empty());
  EXPECT_DOUBLE_EQ(balance_of(ada), 0);
  EXPECT_EQ(last_log(),
            "Sale " + sale +
                " deleted by admin[admin]. Customer: Ada, Total: 2400.0, Had financial instrument: True");

  // Again: found, nothing left to restore.
  EXPECT_TRUE(remove(sale).ok());
  // Restoring twice would show as four movements and 125 pieces.
  EXPECT_EQ(movements(sale).size(), 2u);
  EXPECT_DOUBLE_EQ(stock_of(rice), 100);
  const auto unknown = remove("no-such-sale");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(unknown.refusal().message, "Sale not found");
}

TEST_F(SaleDeleteOperation, AnOverpaymentDebtGoesAndTheStoreCreditDrawnComesBack) {
  const std::string rice = add_product("Rice", 10);
  const std::string ada = add_customer("Ada");
  // Paying 150 for a line of 100 leaves 50 owed to the customer, which the sale holds as a Debt.
  const std::string overpaid = add_sale({.lines = {{.product = rice}}, .paid = 150, .customer = ada});
  ASSERT_EQ(live_instruments(overpaid).at(0).type, "Debt");
  ASSERT_TRUE(remove(overpaid).ok());
  EXPECT_TRUE(live_instruments(overpaid).empty());
  EXPECT_TRUE(debts_of(ada).empty());
  EXPECT_DOUBLE_EQ(balance_of(ada), 0);

  // A sale that drew 30 of store credit: the customer holds it again, as a debt of no sale.
  const std::string drew = add_sale({.lines = {{.product = rice}}, .paid = 70, .customer = ada});
  // The drawn credit is written straight onto the sale, and must be committed before remove()
  // reads it.
  session().get<models::Sale>(orm::Value(drew))->applied_credit = 30.0;
  session().commit();
  ASSERT_TRUE(remove(drew).ok());
  const auto debts = debts_of(ada);
  ASSERT_EQ(debts.size(), 1u);
  EXPECT_DOUBLE_EQ(debts[0]->outstanding_balance.value(), 30);
  EXPECT_FALSE(debts[0]->related_sale_uuid);
  // rfind with position 0 can match only at the very start, so this checks the opening of the note
  // and leaves the rest of it free.
  EXPECT_EQ(
      debts[0]->notes->rfind("Store credit of ₦30.00 returned from deleted Sale #" + drew.substr(0, 8), 0),
      0u);
  // Money held for a customer counts as a negative balance.
  EXPECT_DOUBLE_EQ(balance_of(ada), -30);
}

TEST_F(SaleDeleteOperation, AReturnWhoseGoodsWereSoldAgainCannotBeDeletedAndNothingChanges) {
  const std::string rice = add_product("Rice", 0);
  const std::string soap = add_product("Soap", 5);
  // The sale leaves 4 soap and 1 returned rice, and the movement below takes that rice out again.
  // Deleting must then add 1 soap and remove 1 rice from a stock of 0, so the refusal has to leave
  // the soap at 4 as well.
  const std::string sale =
      add_sale({.lines = {{.product = soap, .quantity = 1}, {.product = rice, .quantity = -1}}, .paid = 0});
  session().get<models::Product>(orm::Value(rice))->add_stock_movement(session(), -1, "sale");
  session().commit();
  const auto deleted = remove(sale);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.refusal().kind, RefusalKind::failed);
  EXPECT_EQ(deleted.refusal().message.rfind("Failed to delete sale: Insufficient stock for 'Rice'.", 0), 0u);
  EXPECT_EQ(deleted.refusal().message.find('['), std::string::npos) << "no statement in the message";
  EXPECT_DOUBLE_EQ(stock_of(soap), 4);
  EXPECT_TRUE(movements(sale).empty());
  // The flag may be null as well as false on a live sale, so it is compared with true.
  EXPECT_NE(stored_sale(sale)->deleted, true);
  EXPECT_EQ(live_line_keys(sale).size(), 2u);
}

TEST_F(SaleDeleteOperation, ASaleOfAnotherStoreIsNotFound) {
  add_other_store();
  const std::string rice = add_product("Rice", 10, kOtherStore);
  const std::string sale = add_sale({.lines = {{.product = rice}}, .store = kOtherStore});
  const auto deleted = remove(sale);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.refusal().kind, RefusalKind::not_found);
  EXPECT_NE(stored_sale(sale)->deleted, true);
  EXPECT_DOUBLE_EQ(stock_of(rice), 9);
}

}  // namespace
}  // namespace kov::sales_testing
