// Editing a recorded sale as an operation: each kind of change of a line with the stock it moves, the
// money a return hands back and where it is counted, the receivable and balances that follow, the
// refusals that write nothing, and two edits of one sale at once.
#include "services/sales/sale_edit.h"

#include <thread>

#include "services/sales/history_fixture.h"
#include "services/sales/shift_cash.h"

namespace kov::sales_testing {
namespace {

using services::RefusalKind;
using services::sales::EditedLine;
using services::sales::SaleEdit;
namespace sales = services::sales;

// A line that carries the key of a line already in the sale, which the edit matches to change it.
// The discount is fixed at 0.
EditedLine kept(const std::string& line, const std::string& product, double quantity,
                const std::string& unit = "Piece", double price = 100) {
  return {line, product, unit, quantity, price, 0};
}
// A line without a key is taken as new, even when its product is already in the sale. A negative
// quantity makes it a return.
EditedLine added(const std::string& product, double quantity, const std::string& unit = "Piece",
                 double price = 100, double discount = 0) {
  return {std::nullopt, product, unit, quantity, price, discount};
}

// An edit states the whole sale as it should be afterwards, not the differences: a live line left
// out of items is dropped, and paid is the full amount paid, not a further payment. The date is
// fixed, so tests do not depend on the clock.
SaleEdit edit_of(std::vector<EditedLine> items, double paid,
                 const std::optional<std::string>& customer = std::nullopt,
                 const std::string& mode = "Cash") {
  return {*orm::parse_timestamp("2026-03-10 12:00:00"), customer, mode, paid, std::move(items)};
}

// edit() changes the sale through stored(), while open_shift() writes through session() and
// commits, so a shift is in the database before the edit looks for one to count a refund in.
class SaleEditOperation : public SalesHistoryTest {
 protected:
  services::Outcome<sales::EditedSale> edit(const std::string& sale, const SaleEdit& e) {
    return sales::edit_sale(*stored(), actor(), sale, e);
  }
  // The shift belongs to kActorUser, because refunds are counted in the open shift of the user who
  // edits. Its status is left as the model sets it, and a test that needs it closed must do so
  // itself.
  std::string open_shift(double starting_cash) {
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = kActorUser;
    shift->starting_cash = starting_cash;
    shift->start_time = models::utcnow();
    session().add(shift);
    session().commit();
    return shift->uuid;
  }
  // Takes the refunds from the shift's cash figures, worked out anew at each call, so a test sees
  // the sum the drawer is counted by.
  double refunds_of(const std::string& shift) {
    auto s = stored();
    return services::sales::shift_cash::figures(*s, *s->get<models::POSShift>(orm::Value(shift))).refunds;
  }
};

TEST_F(SaleEditOperation, LoweringAQuantityGivesStockBackAndTheReceivableFollows) {
  const std::string rice = add_product("Rice", 10);
  const std::string sale = add_sale({.lines = {{.product = rice, .quantity = 3}}, .paid = 0});
  // Going from 3 to 1 returns 2 pieces to the 7 left on the shelf, which makes 9. The total falls
  // to 100 with nothing paid, so the same 100 must show as the sale's balance and on its
  // receivable.
  const auto edited = edit(sale, edit_of({kept(live_line_keys(sale).at(0), rice, 1)}, 0));
  ASSERT_TRUE(edited.ok()) << edited.refusal().message;
  EXPECT_DOUBLE_EQ(edited->new_balance, 100);
  EXPECT_TRUE(edited->has_receivable);
  EXPECT_EQ(edited->instrument_uuid, live_instruments(sale).at(0).uuid);
  // No money changes hands, so there is no word about any.
  EXPECT_FALSE(edited->notice);
  EXPECT_DOUBLE_EQ(stock_of(rice), 9);
  EXPECT_EQ(movements(sale), (std::vector<std::pair<std::string, double>>{{"SALE_UPDATE_RETURN", 2.0}}));
  EXPECT_DOUBLE_EQ(stored_sale(sale)->total.value(), 100);
  ASSERT_EQ(live_instruments(sale).size(), 1u);
  EXPECT_DOUBLE_EQ(live_instruments(sale)[0].outstanding, 100);
  EXPECT_EQ(last_log(),
            "Sale " + sale +
                " edited by admin[admin]. Total: 300.0 → 100.0, Paid: 0.0 → 0.0, Balance: 300.0 → 100.0");
}

TEST_F(SaleEditOperation, RaisingAQuantityNeedsStockForTheIncreaseOnly) {
  const std::string rice = add_product("Rice", 5);
  const std::string sale = add_sale({.lines = {{.product = rice, .quantity = 2}}, .paid = 200});
  const std::string line = live_line_keys(sale).at(0);
  // After the sale 3 pieces are left. Raising 2 to 6 needs 4 more and is refused, while raising it
  // to 5 needs exactly those 3 and passes. The 2 already sold are not asked for again.
  const auto refused = edit(sale, edit_of({kept(line, rice, 6)}, 200));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().message,
            "Insufficient stock for Rice. Available: 3.0, Requested additional: 4.0");
  ASSERT_TRUE(edit(sale, edit_of({kept(line, rice, 5)}, 200)).ok());
  EXPECT_DOUBLE_EQ(stock_of(rice), 0);
  // A single movement also shows that the refused attempt left none behind.
  EXPECT_EQ(movements(sale), (std::vector<std::pair<std::string, double>>{{"SALE_UPDATE_INCREASE", -3.0}}));
}

TEST_F(SaleEditOperation, NewLinesReturnedGoodsDroppedLinesAndBulkUnitsEachMoveTheirBaseUnits) {
  const std::string rice = add_product("Rice", 100);
  const std::string oil = add_product("Oil", 10);
  add_bulk(rice, "Bag", 12);
  // The last argument makes the Sack inactive, though its size of 50 is still the one used below.
  add_bulk(rice, "Sack", 50, false);
  const std::string sale =
      add_sale({.lines = {{.product = rice, .quantity = 2}, {.product = oil, .quantity = 1}}, .paid = 300});
  // Relies on the keys coming in the order the lines were added, rice before oil.
  const std::string rice_line = live_line_keys(sale).at(0);
  // A unit made inactive still holds its own size.
  const auto edited = edit(sale, edit_of({kept(rice_line, rice, 2), added(rice, 1, "Bag", 1100),
                                          added(rice, 1, "Sack", 4000), added(rice, -1)},
                                         5300));
  ASSERT_TRUE(edited.ok()) << edited.refusal().message;
  // The new lines move stock in the order they are given, and the dropped oil line comes last. The
  // kept rice line has the same quantity as before and moves nothing.
  EXPECT_EQ(movements(sale), (std::vector<std::pair<std::string, double>>{{"SALE_ADD_ITEM", -12.0},
                                                                          {"SALE_ADD_ITEM", -50.0},
                                                                          {"SALE_RETURN_ITEM", 1.0},
                                                                          {"SALE_REMOVE_ITEM", 1.0}}));
  EXPECT_DOUBLE_EQ(stock_of(rice), 100 - 2 - 12 - 50 + 1);
  EXPECT_DOUBLE_EQ(stock_of(oil), 10);
  auto s = stored();
  const auto bag =
      s->query<models::SaleItem>().where("sale_uuid = :s AND unit_name = 'Bag'", {{"s", sale}}).first();
  EXPECT_DOUBLE_EQ(bag->base_unit_quantity.value(), 12);
  // 600 for a Bag of 12 is 50 for each base unit.
  EXPECT_DOUBLE_EQ(bag->unit_cost_price.value(), 600) << "the cost of twelve base units";
  EXPECT_DOUBLE_EQ(stored_sale(sale)->total.value(), 200 + 1100 + 4000 - 100);
  EXPECT_EQ(live_line_keys(sale).size(), 4u) << "the oil line is dropped";

  // No lines at all: every line comes back to stock.
  ASSERT_TRUE(edit(sale, edit_of({}, 0)).ok());
  EXPECT_DOUBLE_EQ(stock_of(rice), 100);
  EXPECT_DOUBLE_EQ(stock_of(oil), 10);
  EXPECT_TRUE(live_line_keys(sale).empty());
  EXPECT_DOUBLE_EQ(stored_sale(sale)->total.value(), 0);
}

// Returns that take a paid sale below what was paid: a walk-in buyer is refunded (counted in the
// editing user's open shift when the sale was in cash), a known customer keeps the excess as store
// credit, and a sale on credit owes less.
TEST_F(SaleEditOperation, AReturnBelowWhatWasPaidIsRefundedOrKeptAsStoreCredit) {
  // Every case starts from 3 pieces at 100 and returns one, so the total falls to 200. What
  // differs is who bought, how they paid and whether a shift is open, and these decide where the
  // 100 goes. With 300 paid, a refund lowers the amount paid to 200 and the balance to 0, while
  // store credit leaves the 300 and takes the balance to -100.
  struct Case {
    const char* name;
    bool customer;
    std::string mode;
    double paid;                 // of a total of 300 (3 x 100); one is returned
    bool open_shift;             // the admin has an open shift
    double refunded, kept_paid;  // handed back; the sale's amount paid afterwards
    double balance;              // the sale's balance afterwards
    std::string instrument;      // the sale's live instrument afterwards, empty for none
    double shift_refunds;        // counted in the admin's shift
    std::string notice;          // the word on the money, empty for none
    bool warning;
  };
  // The buyer is refunded in the first three cases alike, but only cash with an open shift is
  // counted in it. Cash without one carries the warning, and a card refund leaves the shift's
  // figure at 0 even though the shift is open.
  const Case cases[] = {
      {"walk-in cash", false, "Cash", 300, true, 100, 200, 0, "", 100,
       "Refund ₦100.00 to the buyer, from the cash drawer of your open shift.", false},
      {"walk-in cash, no shift open", false, "Cash", 300, false, 100, 200, 0, "", 0,
       "Refund ₦100.00 to the buyer: no shift of yours is open to count it in.", true},
      {"walk-in by card", false, "ATM Card", 300, true, 100, 200, 0, "", 0,
       "Refund ₦100.00 to the buyer by ATM Card.", false},
      {"known customer", true, "Cash", 300, true, 0, 300, -100, "Debt", 0,
       "₦100.00 is kept as store credit for Ada.", false},
      {"credit sale", true, "Cash", 0, true, 0, 0, 200, "Receivable", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a product of its own, so the stock check starts from 10 every time.
    const std::string rice = add_product("Rice", 10);
    const std::optional<std::string> customer =
        c.customer ? std::optional(add_customer("Ada")) : std::nullopt;
    const std::string sale = add_sale({.lines = {{.product = rice, .quantity = 3}},
                                       .paid = c.paid,
                                       .customer = customer,
                                       .payment_mode = c.mode});
    const std::string shift = c.open_shift ? open_shift(1000) : "";
    // The return is a new line of -1 beside the untouched line of 3, and paid is sent as it was
    // before. The operation itself works out what is handed back.
    const auto edited = edit(sale, edit_of({kept(live_line_keys(sale).at(0), rice, 3), added(rice, -1)},
                                           c.paid, customer, c.mode));
    ASSERT_TRUE(edited.ok()) << edited.refusal().message;
    EXPECT_DOUBLE_EQ(edited->refunded, c.refunded);
    // A negative balance is money held for the customer, so the credit kept is its opposite: -100
    // gives 100, and the credit sale's 200 gives 0.
    EXPECT_DOUBLE_EQ(edited->kept_as_store_credit, c.balance < 0 ? -c.balance : 0);
    EXPECT_EQ(edited->notice ? edited->notice->text : "", c.notice);
    if (edited->notice) {
      EXPECT_EQ(edited->notice->warning, c.warning);
    }
    EXPECT_DOUBLE_EQ(stock_of(rice), 8) << "the returned piece is back on the shelf";
    const auto stored_now = stored_sale(sale);
    EXPECT_DOUBLE_EQ(stored_now->total.value(), 200);
    EXPECT_DOUBLE_EQ(stored_now->amount_paid.value(), c.kept_paid);
    EXPECT_DOUBLE_EQ(stored_now->balance.value(), c.balance);
    // Only outstanding instruments are compared, because one that has been settled can still be
    // live with the status Paid Off.
    std::vector<std::string> outstanding;
    for (const auto& fi : live_instruments(sale))
      if (fi.status == "Outstanding") outstanding.push_back(fi.type);
    EXPECT_EQ(outstanding,
              c.instrument.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.instrument});
    if (customer) {
      EXPECT_DOUBLE_EQ(balance_of(*customer), c.balance);
    }
    // The shift is closed at the end of each case, or the case with no shift open would find the
    // one left by the case before it.
    if (c.open_shift) {
      EXPECT_DOUBLE_EQ(refunds_of(shift), c.shift_refunds);
      auto s = stored();
      s->get<models::POSShift>(orm::Value(shift))->status = "Closed";
      s->commit();
    }
  }
}

TEST_F(SaleEditOperation, ASecondEditRefundsNothingMore) {
  const std::string rice = add_product("Rice", 10);
  const std::string sale = add_sale({.lines = {{.product = rice, .quantity = 3}}, .paid = 300});
  const std::string shift = open_shift(100);
  const std::string line = live_line_keys(sale).at(0);
  // The first edit brings the total to 200 and refunds 100, so the stored amount paid becomes 200.
  // The second still sends 300, as a form opened earlier would, and that must neither hand back
  // another 100 nor set the amount paid to 300 again.
  ASSERT_DOUBLE_EQ(edit(sale, edit_of({kept(line, rice, 2)}, 300))->refunded, 100);
  ASSERT_DOUBLE_EQ(edit(sale, edit_of({kept(line, rice, 2)}, 300))->refunded, 0);
  EXPECT_DOUBLE_EQ(refunds_of(shift), 100);
  EXPECT_DOUBLE_EQ(stored_sale(sale)->amount_paid.value(), 200);
}

TEST_F(SaleEditOperation, ChangingTheCustomerMovesTheReceivableAndRecountsBothBalances) {
  const std::string rice = add_product("Rice", 10);
  const std::string ada = add_customer("Ada");
  const std::string bola = add_customer("Bola");
  // 40 paid of 100 leaves a receivable of 60 with Ada.
  const std::string sale = add_sale({.lines = {{.product = rice}}, .paid = 40, .customer = ada});
  // Ada's stored balance is set to the 60 she owes, so that the 0 checked below proves her balance
  // was recounted too, and not only that of the new customer.
  session().get<models::Customer>(orm::Value(ada))->current_credit_balance = 60;
  session().commit();
  const std::string line = live_line_keys(sale).at(0);
  ASSERT_TRUE(edit(sale, edit_of({kept(line, rice, 1)}, 40, bola)).ok());
  EXPECT_EQ(live_instruments(sale).at(0).customer, bola);
  EXPECT_DOUBLE_EQ(balance_of(ada), 0);
  EXPECT_DOUBLE_EQ(balance_of(bola), 60);
  // Paying the rest settles the receivable.
  ASSERT_TRUE(edit(sale, edit_of({kept(line, rice, 1)}, 100, bola)).ok());
  // A settled receivable stays live with a new status and is not deleted, so it can still be read
  // here.
  EXPECT_EQ(live_instruments(sale).at(0).status, "Paid Off");
  EXPECT_DOUBLE_EQ(balance_of(bola), 0);
}

TEST_F(SaleEditOperation, ARefusedEditWritesNothing) {
  const std::string rice = add_product("Rice", 10);
  add_other_store();
  const std::string far = add_product("Far", 10, kOtherStore);
  // The live line of 300 and the removed line of 100 make the total of 400 checked below. Stock is
  // 6 because only the 3 live pieces and the 1 of the other sale were taken from the 10.
  const std::string sale =
      add_sale({.lines = {{.product = rice, .quantity = 3}, {.product = rice, .deleted = true}}, .paid = 0});
  const std::string other = add_sale({.lines = {{.product = rice}}});
  // The removed line's key is needed for a case below, and live_line_keys() gives only live lines,
  // so both are picked from all the sale's lines by their deleted flag.
  std::string line, removed;
  for (const auto& l : stored()->query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale}}).all())
    (l->deleted == true ? removed : line) = l->uuid;
  const std::string other_line = live_line_keys(other).at(0);
  // Each case lowers the kept line first, so that a change left behind by the refusal would show.
  const EditedLine lower = kept(line, rice, 1);
  const auto with = [&](EditedLine e) { return edit_of({lower, std::move(e)}, 0); };
  const std::string range = "Enter a non-zero quantity, valid unit price, and discount between 0 and 100.";
  // A key is accepted only for a live line of this very sale, and only once in an edit, so the
  // same line named twice is refused like an unknown one. A quantity as small as 0.0000005 counts
  // as zero. The last case stands without the lowered line: 12 instead of 3 asks for 9 more when 6
  // are left.
  const struct {
    const char* name;
    SaleEdit edit;
    std::string error;
  } cases[] = {
      {"unknown line", with(kept("no-such-line", rice, 1)), "Unknown sale item: no-such-line"},
      {"removed line", with(kept(removed, rice, 1)), "Unknown sale item: " + removed},
      {"another sale's line", with(kept(other_line, rice, 1)), "Unknown sale item: " + other_line},
      {"the same line twice", with(kept(line, rice, 2)), "Unknown sale item: " + line},
      {"zero quantity", with(added(rice, 0.0000005)), range},
      {"negative price", with(added(rice, 1, "Piece", -1)), range},
      {"discount above 100", with(added(rice, 1, "Piece", 100, 100.5)), range},
      {"unit the product lacks", with(added(rice, 1, "bag")), "Unit 'bag' is not available for Rice."},
      {"another store's product", with(added(far, 1)), "Product not found."},
      {"unknown customer", edit_of({lower}, 0, std::string("nobody")), "Customer not found."},
      {"too little stock for a new line", with(added(rice, 10)),
       "Insufficient stock for new item Rice. Available: 8.0, Requested: 10.0"},
      {"too little stock for a raised line", edit_of({kept(line, rice, 12)}, 0),
       "Insufficient stock for Rice. Available: 6.0, Requested additional: 9.0"},
  };
  // Counted before the loop, so that a movement written by any of the refused edits would raise
  // it.
  const auto before = movements(sale).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edited = edit(sale, c.edit);
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.refusal().kind, RefusalKind::invalid);
    EXPECT_EQ(edited.refusal().message, c.error);
    EXPECT_DOUBLE_EQ(stock_of(rice), 6);
    EXPECT_EQ(movements(sale).size(), before);
    EXPECT_EQ(live_line_keys(sale), std::vector<std::string>{line});
    EXPECT_DOUBLE_EQ(stored_sale(sale)->total.value(), 400);
    EXPECT_DOUBLE_EQ(stored_sale(sale)->balance.value(), 400);
  }
  // A missing sale is refused as not found, unlike the faults in the edit's content above, which
  // are all invalid.
  const auto unknown = edit("no-such-sale", edit_of({lower}, 0));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(unknown.refusal().message, "Sale not found");
}

TEST_F(SaleEditOperation, ASaleOfAnotherStoreIsNotFound) {
  add_other_store();
  const std::string rice = add_product("Rice", 10, kOtherStore);
  const std::string sale = add_sale({.lines = {{.product = rice}}, .store = kOtherStore});
  // An edit without lines would drop every line if it were carried out, so the one still live
  // shows that nothing was touched.
  const auto edited = edit(sale, edit_of({}, 0));
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(live_line_keys(sale).size(), 1u);
}

// After the sale 15 pieces are left. Whichever edit runs second must read the quantity of 3 that
// the first one stored, and so find nothing to move. If both had started from 5, the stock would
// be 19, with two movements.
TEST_F(SaleEditOperation, TwoEditsOfOneSaleAtOnceRunOneAfterTheOther) {
  const std::string rice = add_product("Rice", 20);
  const std::string sale = add_sale({.lines = {{.product = rice, .quantity = 5}}, .paid = 500});
  const std::string line = live_line_keys(sale).at(0);
  // Both ask for 3 where 5 were sold: together they give back 2, not 4.
  std::vector<bool> done(2);
  // Each thread opens a session of its own, so the two edits meet only in the database.
  const auto run = [&](std::size_t i) {
    auto s = open_session();
    done[i] = sales::edit_sale(*s, actor(), sale, edit_of({kept(line, rice, 3)}, 300)).ok();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(done, (std::vector<bool>{true, true}));
  EXPECT_DOUBLE_EQ(stock_of(rice), 17);
  EXPECT_EQ(movements(sale), (std::vector<std::pair<std::string, double>>{{"SALE_UPDATE_RETURN", 2.0}}));
}

}  // namespace
}  // namespace kov::sales_testing
