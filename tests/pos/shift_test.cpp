// Cashier shifts and payouts: opening and closing, the drawer's figures, payouts against the shift.
#include "pos/pos_fixture.h"

namespace kov::pos_testing {
namespace {

using Shifts = PosTill;

// Sends a value that Json can represent. Text that must reach the server exactly as written goes
// through raw_json().
web::RequestOptions json_body(Json value) {
  web::RequestOptions o;
  o.json = std::move(value);
  return o;
}

// The steps build on one another: a payout before any shift, a first and a second opening, payouts
// against the open shift, then a first and a second closing.
TEST_F(Shifts, OpenOnceCloseOnceAndPayoutsNeedAShift) {
  EXPECT_EQ(client().get("/pos/shift/status").json(), (Json{{"active_shift", nullptr}}));
  // The amount and description are both valid here, so the missing shift is the sole reason for
  // the refusal.
  EXPECT_EQ(client()
                .post("/pos/shift/payout", json_body({{"amount", 10}, {"description", "Bread"}}))
                .json()["message"],
            "Please open a register shift first.");
  EXPECT_EQ(client().post("/pos/shift/open", json_body({{"starting_cash", 100.0}})).json()["message"],
            "Register opened successfully.");
  EXPECT_EQ(client().post("/pos/shift/open", json_body({{"starting_cash", 5.0}})).json()["message"],
            "Shift already open.");
  // The status is kept because the shift's uuid is needed again after closing, when the shift is
  // no longer the active one.
  const Json status = client().get("/pos/shift/status").json();
  EXPECT_EQ(status["active_shift"]["starting_cash"], 100.0) << "a second opening changes nothing";
  EXPECT_EQ(client().post("/pos/shift/open", json_body(Json::array())).status, 400);

  // The six refused bodies come first and the one accepted body last. The text "5" is refused
  // although it reads as a number: the amount has to be a JSON number.
  const struct {
    Json body;
    std::string message;
  } payouts[] = {
      {{{"amount", 0}, {"description", "x"}}, "Invalid amount or description."},
      {{{"amount", -5}, {"description", "x"}}, "Invalid amount or description."},
      {{{"description", "x"}}, "Invalid amount or description."},
      {{{"amount", "5"}, {"description", "x"}}, "Invalid amount or description."},
      {{{"amount", 5}, {"description", ""}}, "Invalid amount or description."},
      {{{"amount", 5}}, "Invalid amount or description."},
      {{{"amount", 50.0}, {"description", "Bread"}}, "Payout recorded successfully."},
  };
  for (const auto& p : payouts)
    EXPECT_EQ(client().post("/pos/shift/payout", json_body(p.body)).json()["message"], p.message);
  orm::Session s = db();
  // No order is given, which is enough only because a single payout above was accepted. A second
  // accepted row would make this choice uncertain.
  auto expense = s.query<models::Expense>().first();
  ASSERT_TRUE(expense);
  EXPECT_EQ(expense->notes, "POS Payout");
  EXPECT_EQ(expense->shift_uuid, status["active_shift"]["uuid"].get<std::string>());
  EXPECT_EQ(expense->recorded_by_user_uuid, cashier_->uuid);
  // The accepted body named no category, so the field stays null.
  EXPECT_FALSE(expense->category_uuid);

  // An empty object is a valid closing: the counted cash is then taken as 0 and the notes as empty
  // text.
  EXPECT_EQ(client().post("/pos/shift/close", json_body(Json::object())).json()["message"],
            "Register closed successfully.");
  EXPECT_EQ(client().post("/pos/shift/close", json_body(Json::object())).json()["message"], "No open shift.");
  auto shift = db().get<models::POSShift>(orm::Value(status["active_shift"]["uuid"].get<std::string>()));
  EXPECT_EQ(shift->status, "Closed");
  EXPECT_EQ(shift->actual_cash, 0.0);
  // The drawer should hold 100 at the start less the payout of 50, so 50. With 0 counted, the
  // difference is 0 - 50 = -50.
  EXPECT_EQ(shift->expected_cash, 50.0);
  EXPECT_EQ(shift->difference, -50.0);
  EXPECT_EQ(shift->notes, "");
}

// The text is sent untouched, so a test can post numbers or broken JSON that a Json value could
// not hold. The content type is set by hand because the body is not given as JSON.
web::RequestOptions raw_json(std::string text) {
  web::RequestOptions o;
  o.body = std::move(text);
  o.content_type = "application/json";
  return o;
}

// Numbers no double holds are malformed amounts: each endpoint refuses them with its own message, as
// it refuses text, and nothing changes. Zero and negative amounts are stored as typed.
TEST_F(Shifts, AmountsBeyondADoubleAreRefusedWithTheEndpointsMessage) {
  // A double ends near 1.8e308. The first two pass it by exponent, the others by sheer length with
  // 400 digits, and each pair covers both signs.
  const std::string huge[] = {"1e999", "-1e999", std::string(400, '9'), "-" + std::string(400, '9') + ".5"};
  for (const auto& number : huge) {
    // The trace is cut to 20 characters so that a failure does not print 400 digits.
    SCOPED_TRACE(number.substr(0, 20));
    const auto open = client().post("/pos/shift/open", raw_json("{\"starting_cash\": " + number + "}"));
    // The body is a readable object with an unusable value, so the answer is 200 with success
    // false. The 400 status is kept for bodies that are not a JSON object.
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.json(), (Json{{"success", false}, {"message", "Invalid starting cash."}}));
  }
  EXPECT_EQ(client().get("/pos/shift/status").json(), (Json{{"active_shift", nullptr}}));

  // Each round opens its own shift and must close it at the end, or the next opening would be
  // refused as already open.
  for (const double typed : {0.0, -20.0}) {
    EXPECT_EQ(client().post("/pos/shift/open", json_body({{"starting_cash", typed}})).json()["success"],
              true);
    EXPECT_EQ(client().get("/pos/shift/status").json()["active_shift"]["starting_cash"], typed);
    for (const auto& number : huge) {
      SCOPED_TRACE(number.substr(0, 20));
      EXPECT_EQ(client().post("/pos/shift/close", raw_json("{\"actual_cash\": " + number + "}")).json(),
                (Json{{"success", false}, {"message", "Invalid counted cash."}}));
      EXPECT_EQ(
          client()
              .post("/pos/shift/payout", raw_json("{\"description\": \"Bread\", \"amount\": " + number + "}"))
              .json(),
          (Json{{"success", false}, {"message", "Invalid amount or description."}}));
    }
    EXPECT_EQ(count<models::Expense>(), 0);
    // The refused closings must leave the shift open. The assertion is fatal because the closing
    // below and the next round depend on it.
    ASSERT_FALSE(client().get("/pos/shift/status").json()["active_shift"].is_null()) << "still open";
    EXPECT_EQ(client().post("/pos/shift/close", json_body(Json::object())).json()["success"], true);
  }
}

// Each sale is chosen to add a different amount to the drawer than its price or payment might
// suggest, so that summing the wrong column gives a wrong total.
TEST_F(Shifts, DrawerFiguresCountCashReceivedAndPayouts) {
  client().post("/pos/shift/open", json_body({{"starting_cash", 100.0}}));
  // The uuid is read while the shift is open, as the summary and the stored row are looked up by
  // it later.
  const std::string shift = client().get("/pos/shift/status").json()["active_shift"]["uuid"];
  const std::string customer = add_customer(true, 0);
  add_instrument(customer, "Debt", 40, "2024-01-01 10:00:00.000000+00:00");
  const struct {
    double price;
    std::string mode;
    std::string paid;
    bool with_customer;
  } sales[] = {
      {300, "Cash", "300", false},      // 300 in the drawer
      {200, "Cash", "200", false},      // 200
      {200, "ATM Card", "200", false},  // none: not cash
      {300, "Cash", "100", true},       // 100 received, 200 owed (and the 40 of store credit: no cash)
      {50, "Cash", "60", false},        // 50: the 10 of change went back over the counter
  };
  for (const auto& sale : sales) {
    // Each sale gets its own product with a stock of one and a new cart, so no line or stock is
    // carried over from the sale before.
    const std::string product = add_product({.name = "P", .price = sale.price, .cost = 1, .stock = 1});
    client().post("/pos/new_cart");
    add(product);
    web::MultiDict form = {{"payment_mode", sale.mode}, {"amount_paid", sale.paid}};
    if (sale.with_customer) form.add("customer_uuid", customer);
    auto r = checkout(form);
    // A failed sale stops the test here, since the totals below would be wrong for a reason they
    // do not show.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  client().post("/pos/shift/payout", json_body({{"amount", 50.0}, {"description", "Bread"}}));
  client().post("/pos/shift/payout", json_body({{"amount", 30.0}, {"description", "Fuel"}}));
  {
    orm::Session s = db();
    // The payout of 30 is marked deleted, not removed, and must drop out of the figures: payouts
    // come to 50, not 80.
    auto deleted = s.query<models::Expense>().where("description = 'Fuel'").first();
    deleted->deleted = true;
    s.commit();
  }
  const Json summary = client().get("/pos/shift/summary?uuid=" + shift).json();
  // Cash sales are 300 + 200 + 0 + 100 + 50 = 650. The expected cash is the opening 100 plus 650,
  // less payouts of 50 and refunds of 0, which makes 700.
  EXPECT_EQ(summary, (Json{{"success", true},
                           {"summary",
                            {{"starting_cash", 100.0},
                             {"cash_sales", 650.0},
                             {"payouts", 50.0},
                             {"refunds", 0.0},
                             {"expected_cash", 700.0}}}}));
  const Json not_found = {{"success", false}, {"message", "Shift not found."}};
  // An unknown uuid and a missing one get the same answer.
  EXPECT_EQ(client().get("/pos/shift/summary?uuid=nothing").json(), not_found);
  EXPECT_EQ(client().get("/pos/shift/summary").json(), not_found);

  // The count of 690 against the expected 700 gives a difference of -10: a shortage is negative.
  const Json close =
      client().post("/pos/shift/close", json_body({{"actual_cash", 690.0}, {"notes", "short"}})).json();
  EXPECT_EQ(close["shift"]["expected_cash"], 700.0) << "the close shows the figures it stored";
  EXPECT_EQ(close["shift"]["actual_cash"], 690.0);
  EXPECT_EQ(close["shift"]["difference"], -10.0);
  // The row is read again through a new session, to show that the figures in the answer are also
  // the ones stored.
  auto closed = db().get<models::POSShift>(orm::Value(shift));
  EXPECT_EQ(closed->expected_cash, 700.0);
  EXPECT_EQ(closed->difference, -10.0);
  EXPECT_EQ(closed->notes, "short");

  add_user("other", "cashier");
  // A second client keeps its own session, so the first cashier stays signed in. Both users belong
  // to the same store, so the refusal can only come from whose shift it is.
  web::TestClient other(app());
  sign_in(other, "other");
  EXPECT_EQ(other.get("/pos/shift/summary?uuid=" + shift).json(), not_found)
      << "another cashier's shift is not shown";
}

// Another store's shift is not there for this till's cashier, even one that names the cashier (a row
// pulled from a till of another store that the user once worked at): its summary is refused as a shift
// that does not exist, while a shift of no store (written before shifts carried one) is still shown.
TEST_F(Shifts, TheSummaryOfAnotherStoresShiftIsRefusedAsAMissingOne) {
  // Makes a closed shift of the signed-in cashier, so that only the store differs between cases.
  // The store is set by a direct UPDATE after the insert, which fixes the column to exactly the
  // given value, with an empty Value standing for null.
  const auto shift_of = [&](const std::optional<std::string>& store) {
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = cashier_->uuid;
    shift->starting_cash = 25.0;
    shift->status = "Closed";
    shift->start_time = models::utcnow();
    orm::Session s = db();
    s.add(shift);
    s.commit();
    s.execute("UPDATE pos_shift SET store_uuid = :store WHERE uuid = :u",
              {{"store", store ? orm::Value(*store) : orm::Value()}, {"u", shift->uuid}});
    s.commit();
    return shift->uuid;
  };
  const Json not_found = {{"success", false}, {"message", "Shift not found."}};
  EXPECT_EQ(client().get("/pos/shift/summary?uuid=" + shift_of("store-2")).json(), not_found);
  // A random key gets the very same answer as the foreign shift above, so the reply does not
  // reveal that the other store's shift exists.
  EXPECT_EQ(client().get("/pos/shift/summary?uuid=" + models::new_uuid()).json(), not_found);
  const Json legacy = client().get("/pos/shift/summary?uuid=" + shift_of(std::nullopt)).json();
  EXPECT_EQ(legacy["success"], true) << legacy.dump();
  // The opening cash of 25 shows that the figures come from the row just written.
  EXPECT_EQ(legacy["summary"]["starting_cash"], 25.0);
  EXPECT_EQ(client().get("/pos/shift/summary?uuid=" + shift_of(STORE)).json()["success"], true);
}

// A payout's category is one of the store's expense categories, or the payout is refused in the till's
// words and no expense is written: one removed since the page was loaded, one of another store, and text
// that names none alike. The store's own, deleted or not, and one of no store are kept on the expense.
TEST_F(Shifts, APayoutsCategoryIsOneOfTheStoresOrNothingIsPaidOut) {
  // Writes a category and then sets its store by a direct UPDATE, so that null and foreign stores
  // are stored exactly as asked. The deleted flag only marks the row, which remains in the table.
  const auto category = [&](const std::optional<std::string>& store, bool deleted) {
    auto c = std::make_shared<models::ExpenseCategory>();
    c->name = "Category " + std::to_string(++serial_);
    c->deleted = deleted;
    orm::Session s = db();
    s.add(c);
    s.commit();
    s.execute("UPDATE expense_category SET store_uuid = :store WHERE uuid = :u",
              {{"store", store ? orm::Value(*store) : orm::Value()}, {"u", c->uuid}});
    s.commit();
    return c->uuid;
  };
  // This key once had a row, which is now gone from the table. That differs from the deleted flag:
  // a flagged category of the store is still accepted below.
  const std::string removed = category(STORE, false);
  {
    orm::Session s = db();
    s.execute("DELETE FROM expense_category WHERE uuid = :u", {{"u", removed}});
    s.commit();
  }
  // Without an open shift every payout would be refused for that reason, and the category would
  // not be tested.
  ASSERT_EQ(client().post("/pos/shift/open", json_body({{"starting_cash", 100.0}})).json()["success"], true);

  // The category is a Json here so that a number and a list can be sent too. The list holds a
  // valid key of the store and is still refused, and the text with quotes must be compared as a
  // plain value, not become part of a query.
  const struct {
    const char* what;
    Json category;
  } refused[] = {
      {"removed since the page was loaded", removed},
      {"never one", models::new_uuid()},
      {"another store's", category("store-2", false)},
      {"another store's, deleted", category("store-2", true)},
      {"not a key", "abc"},
      {"a long text", std::string(2000, 'c')},
      {"quotes", "x' OR '1'='1"},
      {"a number", 7},
      {"a list", Json::array({category(STORE, false)})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto r =
        client().post("/pos/shift/payout",
                      json_body({{"amount", 5.0}, {"description", "Bread"}, {"category_uuid", c.category}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(),
              (Json{{"success", false}, {"message", "The chosen expense category no longer exists."}}));
    // Checked after each case, so the trace names the body that wrote an expense.
    EXPECT_EQ(count<models::Expense>(), 0);
  }

  const struct {
    const char* what;
    std::string category;
  } kept[] = {
      {"the store's", category(STORE, false)},
      {"the store's, deleted", category(STORE, true)},
      {"one of no store", category(std::nullopt, false)},
  };
  // Each payout carries its case's name as the description, which is how its expense is found
  // among those of the earlier cases.
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    const auto r =
        client().post("/pos/shift/payout",
                      json_body({{"amount", 5.0}, {"description", c.what}, {"category_uuid", c.category}}));
    EXPECT_EQ(r.json()["message"], "Payout recorded successfully.") << r.body;
    orm::Session s = db();
    auto expense = s.query<models::Expense>().where("description = :d", {{"d", std::string(c.what)}}).first();
    ASSERT_TRUE(expense);
    EXPECT_EQ(expense->category_uuid, c.category);
  }
  // Null and empty text both mean that no category was chosen, so they are accepted where any
  // other unknown text is refused.
  for (const Json& none : {Json(nullptr), Json("")}) {
    const auto r =
        client().post("/pos/shift/payout",
                      json_body({{"amount", 5.0}, {"description", "No category"}, {"category_uuid", none}}));
    EXPECT_EQ(r.json()["success"], true) << "no category is none: " << none.dump();
  }
}

// The shift endpoints read a JSON object: a body that is missing, no JSON, or not an object is refused
// 400 with the endpoint's own message in JSON, as the till's script reads every answer, and changes
// nothing.
TEST_F(Shifts, AMissingOrUnreadableBodyIsRefusedInTheEndpointsWords) {
  // The last two are valid JSON but not objects. The form carries a field the opening would know,
  // yet it is not read from there.
  const struct {
    const char* what;
    web::RequestOptions body;
  } bodies[] = {
      {"no body", web::RequestOptions{}},
      {"no JSON", raw_json("{\"starting_cash\": ")},
      {"a form",
       [] {
         web::RequestOptions o;
         o.form = {{"starting_cash", "5"}};
         return o;
       }()},
      {"a list", json_body(Json::array())},
      {"a text", json_body("5")},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.what);
    // No shift is open, yet closing and payout answer with their message about the body and not
    // about the missing shift, so the body is checked first.
    for (const auto& [path, message] : {std::pair{"/pos/shift/open", "Invalid starting cash."},
                                        std::pair{"/pos/shift/close", "Invalid counted cash."},
                                        std::pair{"/pos/shift/payout", "Invalid amount or description."}}) {
      const auto r = client().post(path, b.body);
      EXPECT_EQ(r.status, 400) << path << ": " << r.body;
      EXPECT_EQ(r.json(), (Json{{"success", false}, {"message", message}})) << path;
    }
  }
  // None of the refused openings may have left a shift behind, and no payout an expense.
  EXPECT_EQ(client().get("/pos/shift/status").json(), (Json{{"active_shift", nullptr}}));
  EXPECT_EQ(count<models::Expense>(), 0);
}

}  // namespace
}  // namespace kov::pos_testing
