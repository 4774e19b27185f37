// Editing and deleting recorded sales through their pages: the answers and flashes of an edit, a return's
// refund as the shift pages and the profit and loss show it, each refusal with its status, two edits of
// one sale at once, and the answers of a deletion. The rules of each change are the operations' tests.
#include <thread>

#include "sales/sales_fixture.h"

namespace kov::sales_testing {
namespace {

// Builds one entry of an edit's "items". With an empty `line` the "sale_item_uuid" key is left out
// altogether, which makes the entry a new line of the sale; otherwise it names the stored line to
// change. A negative quantity is a return, so item("", rice, -1) brings one piece back.
Json item(const std::string& line, const std::string& product, double quantity, double price = 100,
          const std::string& unit = "Piece", double discount = 0) {
  Json e = {{"product_uuid", product},
            {"quantity", quantity},
            {"unit_price", price},
            {"discount", discount},
            {"unit_name", unit}};
  if (!line.empty()) e["sale_item_uuid"] = line;
  return e;
}

// Wraps the entries in a whole request. `paid` is the sale's total amount paid, not a further
// payment, and a missing customer is sent as null, meaning a walk-in buyer. The payment mode is
// fixed to "Cash", so a case about another mode has to overwrite it.
Json body(Json items, double paid, const std::optional<std::string>& customer = std::nullopt) {
  return {{"sale_date", "2026-03-10T12:00:00"},
          {"customer_uuid", customer ? Json(*customer) : Json(nullptr)},
          {"payment_mode", "Cash"},
          {"amount_paid", paid},
          {"items", std::move(items)}};
}

// Adds a second signed-in user to the till, so that edits are made by someone other than the
// cashier who sold. Shifts belong to a user, and the refund tests depend on telling the admin's
// drawer from the cashier's.
class SaleEdit : public SalesTill {
 protected:
  SaleEdit() : admin_client_(client_of("admin")) {}
  web::TestClient& admin() { return *admin_client_; }
  web::TestResponse edit_as_admin(const std::string& sale, Json b) {
    return edit(admin(), sale, std::move(b));
  }
  // Kept for the whole test because flashes and the sign-in live in the client's session: the page
  // that shows an edit's flash must be fetched by the client that made the edit.
  std::unique_ptr<web::TestClient> admin_client_;
};
using SaleDeletion = SaleEdit;

TEST_F(SaleEdit, LoweringAQuantityGivesStockBackAndTheReceivableFollows) {
  // Of 10 pieces 3 are sold, leaving 7. Lowering the line to 1 gives 2 back, so the shelf ends at
  // 9 and the unpaid total falls from 300 to 100.
  const std::string rice = add_product({.stock = 10});
  const std::string sale =
      add_sale({.user = cashier_->uuid, .lines = {{.product = rice, .quantity = 3}}, .paid = 0});
  const std::string line = live_lines(sale).at(0)->uuid;
  const std::string receivable = instruments(sale).at(0)->uuid;
  const auto r = edit_as_admin(sale, body({item(line, rice, 1)}, 0));
  ASSERT_EQ(r.status, 200) << r.body;
  // "new_instrument_uuid" is the uuid the receivable had before the edit: the instrument is
  // adjusted in place, not replaced. Nothing was paid, so nothing is refunded or kept as credit.
  EXPECT_EQ(r.json(), Json({{"message", "Sale updated successfully"},
                            {"new_balance", 100.0},
                            {"financial_instrument_updated", true},
                            {"new_instrument_uuid", receivable},
                            {"refunded", 0.0},
                            {"kept_as_store_credit", 0.0}}));
  EXPECT_DOUBLE_EQ(stock_of(rice), 9);
  // The seeded sale adds no movement to this list, so it holds just the edit's difference, 3 - 1 =
  // 2, and not a full return followed by a new sale.
  EXPECT_EQ(movements(sale), (std::vector<std::pair<std::string, double>>{{"SALE_UPDATE_RETURN", 2.0}}));
  EXPECT_DOUBLE_EQ(stored_sale(sale)->total.value(), 100);
  const auto fi = instruments(sale).at(0);
  EXPECT_DOUBLE_EQ(fi->outstanding_balance.value(), 100);
  EXPECT_NE(fi->notes->find("[Sale Edit on "), std::string::npos);
  orm::Session s = db();
  // Rows are taken newest first by rowid, so this has to run before anything else in the test
  // writes a log entry.
  const auto log = s.query<models::Log>().order_by("rowid DESC").first();
  EXPECT_EQ(log->message,
            "Sale " + sale +
                " edited by admin[admin]. Total: 300.0 → 100.0, Paid: 0.0 → 0.0, Balance: 300.0 → 100.0");
  EXPECT_EQ(kov::testing::flashes(admin(), admin().get("/sales/"))[0][1], "Sale updated successfully!");
}

// Returns that take a paid sale below what was paid: a walk-in buyer is refunded (from the editing
// user's drawer when the sale was in cash), a known customer keeps the excess as store credit, and a
// sale on credit owes less.
TEST_F(SaleEdit, ReturnsBelowWhatWasPaidAreRefundedOrKeptAsStoreCredit) {
  struct Case {
    const char* name;
    bool customer;
    std::string mode;
    double paid;                 // of a total of 300 (3 × 100); one is returned
    bool open_shift;             // the admin has an open shift
    double refunded, kept_paid;  // handed back; the sale's amount paid afterwards
    double balance;              // the sale's balance afterwards
    std::string instrument;      // the sale's live outstanding instrument afterwards, empty for none
    double shift_refunds;        // counted in the admin's shift
    std::string flash;           // the page's word on the money, empty for none
  };
  // The balance is the new total of 200 less the amount still counted as paid: 200 - 200 = 0 for a
  // walk-in, 200 - 300 = -100 for a known customer, 200 - 0 = 200 on credit. The card row keeps a
  // shift open to show that a refund outside cash stays out of the drawer.
  const Case cases[] = {
      {"walk-in cash", false, "Cash", 300, true, 100, 200, 0, "", 100,
       "Refund ₦100.00 to the buyer, from the cash drawer of your open shift."},
      {"walk-in cash, no shift open", false, "Cash", 300, false, 100, 200, 0, "", 0,
       "Refund ₦100.00 to the buyer: no shift of yours is open to count it in."},
      {"walk-in by card", false, "ATM Card", 300, true, 100, 200, 0, "", 0,
       "Refund ₦100.00 to the buyer by ATM Card."},
      {"known customer", true, "Cash", 300, true, 0, 300, -100, "Debt", 0,
       "₦100.00 is kept as store credit for Ada."},
      {"credit sale", true, "Cash", 0, true, 0, 0, 200, "Receivable", 0, ""},
  };
  // The rows share one till, so each makes its own product, customer and sale, and closes the
  // shift it opened. The second row expects no open shift and would fail if the first left one
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rice = add_product({.stock = 10});
    const std::optional<std::string> customer =
        c.customer ? std::optional(add_customer(true, 0)) : std::nullopt;
    const std::string sale = add_sale({.user = cashier_->uuid,
                                       .lines = {{.product = rice, .quantity = 3}},
                                       .paid = c.paid,
                                       .customer = customer,
                                       .payment_mode = c.mode});
    std::string shift;
    if (c.open_shift) {
      web::RequestOptions o;
      o.json = Json{{"starting_cash", 1000.0}};
      ASSERT_EQ(admin().post("/pos/shift/open", o).json()["success"], true);
      shift = admin().get("/pos/shift/status").json()["active_shift"]["uuid"];
    }
    // The sold line stays at 3 and the return is a separate new line of -1, giving a total of (3 -
    // 1) × 100 = 200. Stock goes from 10 to 7 with the sale and to 8 with the return.
    Json b = body({item(live_lines(sale).at(0)->uuid, rice, 3), item("", rice, -1)}, c.paid, customer);
    // Without this the card row would be sent as a cash sale, and its refund would no longer be a
    // card refund.
    b["payment_mode"] = c.mode;
    const auto r = edit_as_admin(sale, b);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_DOUBLE_EQ(r.json()["refunded"].get<double>(), c.refunded);
    EXPECT_DOUBLE_EQ(stock_of(rice), 8) << "the returned piece is back on the shelf";
    const auto stored = stored_sale(sale);
    EXPECT_DOUBLE_EQ(stored->total.value(), 200);
    EXPECT_DOUBLE_EQ(stored->amount_paid.value(), c.kept_paid);
    EXPECT_DOUBLE_EQ(stored->balance.value(), c.balance);
    // Instruments that are no longer outstanding may still be listed for the sale, so they are
    // filtered out before comparing.
    std::vector<std::string> outstanding;
    for (const auto& fi : instruments(sale))
      if (fi->status == "Outstanding") outstanding.push_back(*fi->type);
    EXPECT_EQ(outstanding,
              c.instrument.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.instrument});
    if (customer) {
      orm::Session s = db();
      // The customer is new and has just this sale, so their balance must equal the sale's:
      // negative for store credit, positive for money owed.
      EXPECT_DOUBLE_EQ(s.get<models::Customer>(orm::Value(*customer))->current_credit_balance, c.balance);
    }
    // The first flash is the edit's success message and the second, if there is one, tells what
    // happens to the money. The exact sizes also rely on each fetch using up the flashes of its
    // row.
    const Json flashes = kov::testing::flashes(admin(), admin().get("/sales/"));
    if (c.flash.empty()) {
      EXPECT_EQ(flashes.size(), 1u) << flashes.dump();
    } else {
      ASSERT_EQ(flashes.size(), 2u) << flashes.dump();
      EXPECT_EQ(flashes[1][1], c.flash);
    }
    if (c.open_shift) {
      // Read while the shift is still open. The 300 paid for the sale is not in the admin's
      // expected cash, because the cashier sold it; only a cash refund changes the 1000 float, to
      // 900.
      const Json summary = admin().get("/pos/shift/summary?uuid=" + shift).json()["summary"];
      EXPECT_DOUBLE_EQ(summary["refunds"].get<double>(), c.shift_refunds);
      EXPECT_DOUBLE_EQ(summary["expected_cash"].get<double>(), 1000 - c.shift_refunds);
      web::RequestOptions o;
      o.json = Json::object();
      ASSERT_EQ(admin().post("/pos/shift/close", o).json()["success"], true);
    }
  }
}

// The drawer that took a sale's cash keeps having taken it; the drawer it was handed back from counts
// the refund, once, however many edits follow.
TEST_F(SaleEdit, ARefundIsCountedInTheShiftThatHandedItBack) {
  web::RequestOptions open;
  open.json = Json{{"starting_cash", 100.0}};
  client().post("/pos/shift/open", open);
  const std::string cashier_shift = client().get("/pos/shift/status").json()["active_shift"]["uuid"];
  const std::string rice = add_product({.stock = 10});
  client().post("/pos/new_cart");
  add(rice, {{"quantity", "3"}});
  // Sold through the till's own pages instead of being seeded, so that the 300 is counted in the
  // cashier's open shift.
  const std::string sale = checkout({{"payment_mode", "Cash"}, {"amount_paid", "300"}}).json()["sale_uuid"];
  // The admin's shift must be open before the first edit, since the refund is counted in the shift
  // open at that moment.
  admin().post("/pos/shift/open", open);
  const std::string admin_shift = admin().get("/pos/shift/status").json()["active_shift"]["uuid"];

  const std::string line = live_lines(sale).at(0)->uuid;
  ASSERT_EQ(edit_as_admin(sale, body({item(line, rice, 2)}, 300)).status, 200);
  // The request still says 300 although the stored amount paid is 200 by now. The checks below
  // show that this hands back no second 100.
  ASSERT_EQ(edit_as_admin(sale, body({item(line, rice, 2)}, 300)).status, 200)
      << "a second edit refunds nothing";
  const auto summary = [&](web::TestClient& c, const std::string& shift) {
    return c.get("/pos/shift/summary?uuid=" + shift).json()["summary"];
  };
  EXPECT_DOUBLE_EQ(summary(client(), cashier_shift)["cash_sales"].get<double>(), 300);
  // The cashier's drawer holds 100 + 300 = 400 and is untouched by the refund; the admin's holds
  // 100 - 100 = 0.
  EXPECT_DOUBLE_EQ(summary(client(), cashier_shift)["expected_cash"].get<double>(), 400);
  EXPECT_DOUBLE_EQ(summary(admin(), admin_shift)["refunds"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(summary(admin(), admin_shift)["expected_cash"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(stored_sale(sale)->amount_paid.value(), 200);

  // The profit and loss sees less revenue (and the cost of what came back), not an expense.
  const Json pl = admin().get("/finance/reports/profit_loss").last_template().values;
  // Two pieces remain sold: 2 × 100 in revenue, and a cost of 100 for those two, the third piece's
  // cost having gone with it.
  EXPECT_DOUBLE_EQ(pl["total_revenue"].get<double>(), 200);
  EXPECT_DOUBLE_EQ(pl["total_cogs"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(pl["total_expenses"].get<double>(), 0);
}

TEST_F(SaleEdit, BadInputIsRefusedAndLeavesTheSaleAsItWas) {
  const std::string rice = add_product({.stock = 10});
  const std::string far = add_product({.name = "Far", .store = "store-2"});
  // The removed line takes no stock but its 100 is part of the seeded total, hence 400 rather than
  // 300 in the checks below. Stock is 10 - 3 here, less 1 for the other sale: 6.
  const std::string sale =
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = rice, .quantity = 3}, {.product = rice, .deleted = true}},
                .paid = 0});
  const std::string other = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}});
  std::string line, removed;
  {
    orm::Session s = db();
    // The flag is optional, so a line with no value counts as live, and only an explicit true
    // marks the removed one.
    for (const auto& l : s.query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale}}).all())
      (l->deleted == true ? removed : line) = l->uuid;
  }
  const std::string other_line = live_lines(other).at(0)->uuid;
  // Each case lowers the kept line first, so that a change left behind by the refusal would show.
  const Json lower = item(line, rice, 1);
  const auto with = [&](Json e) { return body({lower, std::move(e)}, 0); };
  Json bad_date = body({lower}, 0);
  bad_date["sale_date"] = "10/03/2026";
  Json nan_paid = body({lower}, 0);
  nan_paid["amount_paid"] = "nan";
  // "nan" and "inf" are sent as text, which many number parsers accept, so they must be refused by
  // name of the field. A quantity of 0.0000005 counts as zero. The stock case reports 8 available
  // because the lowered line has already given 2 back to the 6 when the new line is checked.
  const struct {
    const char* name;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown line", with(item("no-such-line", rice, 1)), 400, "Unknown sale item."},
      {"removed line", with(item(removed, rice, 1)), 400, "Unknown sale item: " + removed},
      {"another sale's line", with(item(other_line, rice, 1)), 400, "Unknown sale item: " + other_line},
      {"the same line twice", with(item(line, rice, 2)), 400, "Unknown sale item: " + line},
      {"zero quantity", with(item("", rice, 0.0000005)), 400,
       "Enter a non-zero quantity, valid unit price, and discount between 0 and 100."},
      {"negative price", with(item("", rice, 1, -1)), 400,
       "Enter a non-zero quantity, valid unit price, and discount between 0 and 100."},
      {"discount above 100", with(item("", rice, 1, 100, "Piece", 100.5)), 400,
       "Enter a non-zero quantity, valid unit price, and discount between 0 and 100."},
      {"quantity not a number",
       with({{"product_uuid", rice}, {"quantity", "inf"}, {"unit_price", 1}, {"discount", 0}}), 400,
       "Invalid input: 'quantity' must be a number"},
      {"amount paid not a number", nan_paid, 400, "Invalid input: 'amount_paid' must be a number"},
      {"date that does not parse", bad_date, 400,
       "Invalid input: 'sale_date' must be a date and time such as 2026-03-10T14:30"},
      {"another store's product", with(item("", far, 1)), 400, "Product not found."},
      {"unknown product", with(item("", "no-such-product", 1)), 400, "Product not found."},
      {"unknown customer", body({lower}, 0, std::string("nobody")), 400, "Customer not found."},
      {"too little stock for a new line", with(item("", rice, 10)), 400,
       "Insufficient stock for new item Rice. Available: 8.0, Requested: 10.0"},
      {"quantity missing", with({{"product_uuid", rice}, {"unit_price", 1}, {"discount", 0}}), 400,
       "Invalid input: 'quantity' is required"},
  };
  // All cases run against the same sale, so these figures must hold after each refusal; a change
  // that slipped through would also upset the cases after it.
  const auto before = movements(sale).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = edit_as_admin(sale, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_DOUBLE_EQ(stock_of(rice), 6);
    EXPECT_EQ(movements(sale).size(), before);
    EXPECT_DOUBLE_EQ(live_lines(sale).at(0)->quantity.value(), 3);
    EXPECT_DOUBLE_EQ(stored_sale(sale)->total.value(), 400);
  }
  EXPECT_EQ(edit_as_admin(sale, Json::object()).json(), Json({{"error", "No data provided"}}));
  // A body that is missing or is no JSON is refused in the dialog's JSON too, never with a page.
  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    std::string error;
  } unreadable[] = {
      {"no body", "", "", "No data provided"},
      {"no body, sent as JSON", "", "application/json", "No data provided"},
      {"broken JSON", "{\"sale_date\": ", "application/json",
       "Invalid input: the request body must be JSON."},
      {"a form", "amount_paid=5", "application/x-www-form-urlencoded",
       "Invalid input: the request body must be JSON."},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.name);
    // The body and content type are set raw, since the usual helper takes a JSON value and could
    // not send an empty, broken or form body.
    web::RequestOptions o;
    o.body = u.body;
    o.content_type = u.content_type;
    const auto r = admin().post("/sales/" + sale + "/edit", o);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json(), Json({{"error", u.error}}));
    EXPECT_EQ(movements(sale).size(), before);
  }
  // An unknown sale is answered as such, whatever is wrong with the body.
  for (const Json& b : {body({lower}, 0), Json::object(), bad_date, with({{"product_uuid", rice}})})
    EXPECT_EQ(edit_as_admin("no-such-sale", b).json(), Json({{"error", "Sale not found"}})) << b.dump();
}

TEST_F(SaleEdit, TwoEditsOfOneSaleAtOnceRunOneAfterTheOther) {
  const std::string rice = add_product({.stock = 20});
  const std::string sale =
      add_sale({.user = cashier_->uuid, .lines = {{.product = rice, .quantity = 5}}, .paid = 500});
  const std::string line = live_lines(sale).at(0)->uuid;
  auto second = client_of("owner");
  // Both ask for 3 where 5 were sold: together they give back 2, not 4.
  std::vector<int> statuses(2);
  std::thread a([&] { statuses[0] = edit(admin(), sale, body({item(line, rice, 3)}, 300)).status; });
  std::thread b([&] { statuses[1] = edit(*second, sale, body({item(line, rice, 3)}, 300)).status; });
  a.join();
  b.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // 20 - 5 + 2 = 17. The edit that runs second finds the line already at 3, so it has no
  // difference to give back and records no movement.
  EXPECT_DOUBLE_EQ(stock_of(rice), 17);
  EXPECT_EQ(movements(sale), (std::vector<std::pair<std::string, double>>{{"SALE_UPDATE_RETURN", 2.0}}));
}

// ---- Deletion ----------------------------------------------------------------------------------------

TEST_F(SaleDeletion, StockComesBackAndTheSalesInstrumentsAndBalanceGoWithIt) {
  const std::string rice = add_product({.stock = 100});
  add_bulk(rice, "Bag", 12, 1100);
  const std::string ada = add_customer(true, 10000);
  // Two bags of 12 and one piece take 25 from the stock of 100. The total is 2 × 1100 + 100, plus
  // 100 for the removed line: 2400, of which 400 is unpaid.
  const std::string sale =
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = rice, .quantity = 2, .unit_price = 1100, .unit = "Bag", .per_unit = 12},
                          {.product = rice, .deleted = true},
                          {.product = rice, .quantity = 1}},
                .paid = 2000,
                .customer = ada});
  {
    orm::Session s = db();
    auto c = s.get<models::Customer>(orm::Value(ada));
    // Stores what the customer's instruments add up to, so that the 0 expected after the deletion
    // is a real change from 400.
    c->current_credit_balance = c->get_total_outstanding_balance(s);
    s.commit();
  }
  EXPECT_DOUBLE_EQ(balance_of(ada), 400);
  EXPECT_DOUBLE_EQ(stock_of(rice), 75);
  const auto r = admin().post("/sales/" + sale + "/delete", json_body(Json::object()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"success", true}, {"message", "Sale deleted and stock restored."}}));
  // Each live line comes back as its own movement in base units, 2 × 12 = 24 and 1. The removed
  // line gives nothing back, as it took nothing.
  EXPECT_EQ(movements(sale),
            (std::vector<std::pair<std::string, double>>{{"SALE_DELETE", 24.0}, {"SALE_DELETE", 1.0}}));
  EXPECT_DOUBLE_EQ(stock_of(rice), 100);
  // The sale, its lines and its instrument are marked deleted, not erased, which is why the sale
  // can still be loaded here and found by a second deletion.
  EXPECT_EQ(stored_sale(sale)->deleted, true);
  EXPECT_TRUE(live_lines(sale).empty());
  EXPECT_EQ(instruments(sale).at(0)->deleted, true);
  EXPECT_DOUBLE_EQ(balance_of(ada), 0);
  orm::Session s = db();
  EXPECT_EQ(s.query<models::Log>().order_by("rowid DESC").first()->message,
            "Sale " + sale +
                " deleted by admin[admin]. Customer: Ada, Total: 2400.0, Had financial instrument: True");

  // Again: found, nothing left to restore.
  EXPECT_EQ(admin().post("/sales/" + sale + "/delete", json_body(Json::object())).status, 200);
  EXPECT_EQ(movements(sale).size(), 2u);
  EXPECT_DOUBLE_EQ(stock_of(rice), 100);
  EXPECT_EQ(admin().post("/sales/no-such-sale/delete", json_body(Json::object())).json(),
            Json({{"error", "Sale not found"}}));
}

TEST_F(SaleDeletion, AReturnWhoseGoodsWereSoldAgainCannotBeDeletedAndNothingChanges) {
  const std::string rice = add_product({.stock = 0});
  const std::string soap = add_product({.name = "Soap", .stock = 5});
  // The return puts one rice on an empty shelf, and deleting the sale would have to take it off
  // again. The soap line needs the opposite, a piece put back, so it would show a deletion that
  // was only half undone.
  const std::string sale =
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = soap, .quantity = 1}, {.product = rice, .quantity = -1}},
                .paid = 0});
  {
    orm::Session s = db();
    // Sells the returned rice outside this sale, so the movement does not appear among the sale's
    // own and that list can be expected empty.
    s.get<models::Product>(orm::Value(rice))->add_stock_movement(s, -1, "sale");
    s.commit();
  }
  const auto r = admin().post("/sales/" + sale + "/delete", json_body(Json::object()));
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 equals 0 only when the message starts with this text; whatever follows
  // it is not checked.
  EXPECT_EQ(
      r.json()["error"].get<std::string>().rfind("Failed to delete sale: Insufficient stock for 'Rice'.", 0),
      0u);
  // Still 5 - 1: the soap was not put back, because the failed rice line undoes the whole
  // deletion.
  EXPECT_DOUBLE_EQ(stock_of(soap), 4);
  EXPECT_TRUE(movements(sale).empty());
  EXPECT_NE(stored_sale(sale)->deleted, true);
  EXPECT_EQ(live_lines(sale).size(), 2u);
}

}  // namespace
}  // namespace kov::sales_testing
