// Customer records: the add and edit forms with their parsing and refusals, the list and the JSON list
// (live customers of the store), deletion with its two refusals, and one customer's details.
#include "customer/customer_fixture.h"

namespace kov::customer_testing {
namespace {

using CustomerForms = CustomerTill;
using CustomerList = CustomerTill;
using CustomerDelete = CustomerTill;
using CustomerDetails = CustomerTill;
using kov::testing::flashes;

// Keeps the order of the rows, so a comparison with a literal array checks the order of a list as
// well as its members.
Json names_of(const Json& rows) {
  // Starts as an explicit array: a default Json is null, and with no rows the result would then be
  // null instead of [].
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r["name"]);
  return out;
}

// Posts each form, then finds the stored row by the phone in that form. The cases share one store
// and their rows pile up, so every case needs a phone of its own.
TEST_F(CustomerForms, AddParsesEachFieldAndStartsWithoutBalance) {
  struct Case {
    const char* name;
    web::MultiDict form;
    // nullopt stands for no e-mail stored at all, which is not the same as an empty string; both
    // the empty field and the absent field are expected to end that way.
    std::optional<std::string> email;
    bool allow_credit;
    double limit;
  } cases[] = {
      {"ticked box and a limit",
       {{"name", "Bola"},
        {"phone", "0811"},
        {"email", "b@x.ng"},
        {"allow_credit", "on"},
        {"credit_limit", "12.5"}},
       "b@x.ng",
       true,
       12.5},
      {"empty e-mail is none, true is not a ticked box",
       {{"name", "Chi"}, {"phone", "0812"}, {"email", ""}, {"allow_credit", "true"}, {"credit_limit", ""}},
       std::nullopt,
       false,
       0.0},
      {"no e-mail field, 1 is not ticked, negative limit kept",
       {{"name", "Dayo"}, {"phone", "0813"}, {"allow_credit", "1"}, {"credit_limit", "-50"}},
       std::nullopt,
       false,
       -50.0},
      {"a posted balance is ignored",
       {{"name", "Efe"}, {"phone", "0814"}, {"current_credit_balance", "900"}},
       std::nullopt,
       false,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().post("/customer/add", form(c.form));
    // The body is printed on failure because it tells why the form was refused. An ASSERT leaves
    // the whole test, so the later cases do not run after a failure here.
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), "/customer/");
    EXPECT_EQ(flashes(client(), r).back(), Json::array({"success", "Customer added successfully!"}));
    // The session is opened after the request and ends with the iteration, so each case reads the
    // row as the request left it.
    orm::Session s = db();
    auto stored = s.query<models::Customer>().filter_by("phone", orm::Value(*c.form.get("phone"))).first();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email, c.email);
    EXPECT_EQ(stored->allow_credit, c.allow_credit);
    EXPECT_DOUBLE_EQ(stored->credit_limit, c.limit);
    // Holds for every case, also the one that posts a balance of 900: the add form gives no way to
    // set the balance.
    EXPECT_EQ(stored->current_credit_balance, 0.0);
    EXPECT_EQ(stored->store_uuid, STORE);
  }
}

// Each case breaks one rule only and otherwise uses a number nobody holds, so the message can be
// tied to that rule. A refusal by the database answers 200 with the form, an unreadable limit
// answers 400.
TEST_F(CustomerForms, RefusalsKeepTheFormAndStoreNothing) {
  EXPECT_EQ(client().get("/customer/add").status, 200);
  new_customer({.phone = "0800", .email = "ada@x.ng"});
  // A soft-deleted customer still holds its phone, so 0801 stays taken although the customer is no
  // longer listed.
  new_customer({.name = "Gone", .phone = "0801", .deleted = true});
  // The helper replaces an empty phone, so this row does not hold the empty phone itself. The
  // first post of an empty phone further down relies on that to succeed.
  new_customer({.name = "Blank", .phone = ""});  // a fresh number
  struct Case {
    const char* name;
    web::MultiDict form;
    int status;
    const char* message;
  } cases[] = {
      {"phone in use",
       {{"name", "B"}, {"phone", "0800"}},
       200,
       "The phone number is already in use. Please use a different phone number."},
      {"phone of a deleted customer",
       {{"name", "B"}, {"phone", "0801"}},
       200,
       "The phone number is already in use. Please use a different phone number."},
      {"e-mail in use",
       {{"name", "B"}, {"phone", "0899"}, {"email", "ada@x.ng"}},
       200,
       "The email address is already in use. Please use a different email."},
      {"no name", {{"phone", "0898"}}, 200, "An unexpected database error occurred. Please try again."},
      {"letters for a limit",
       {{"name", "B"}, {"phone", "0897"}, {"credit_limit", "ten"}},
       400,
       "Credit limit must be a number."},
      {"infinite limit",
       {{"name", "B"}, {"phone", "0896"}, {"credit_limit", "inf"}},
       400,
       "Credit limit must be a number."},
      {"not-a-number limit",
       {{"name", "B"}, {"phone", "0895"}, {"credit_limit", "nan"}},
       400,
       "Credit limit must be a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, just before the post, so the comparison afterwards covers this
    // one request.
    const auto before = count<models::Customer>();
    auto r = client().post("/customer/add", form(c.form));
    EXPECT_EQ(r.status, c.status);
    // Asserted, not just expected, because the values of this template are read below.
    ASSERT_EQ(r.last_template().name, "customer/add_customer.html");
    EXPECT_EQ(flashes(client(), r).back(), Json::array({"error", c.message}));
    // What was typed comes back into the form, here checked by the phone; this is why every case
    // carries one, even where the phone is not at fault.
    EXPECT_EQ(r.last_template().values["form"]["phone"], *c.form.get("phone"));
    EXPECT_EQ(count<models::Customer>(), before);
  }
  // An empty phone is a phone like any other: a second one collides with the first.
  ASSERT_EQ(client().post("/customer/add", form({{"name", "E1"}, {"phone", ""}})).status, 302);
  // E1 has just taken the empty phone, so E2 is refused by the same rule as any number in use.
  auto r = client().post("/customer/add", form({{"name", "E2"}, {"phone", ""}}));
  EXPECT_EQ(flashes(client(), r).back()[1],
            "The phone number is already in use. Please use a different phone number.");
}

// A limit that is no number is refused by its name on each form that takes one, and changes nothing:
// letters, not-a-number and infinite values alike (the quick add keeps letters as no limit).
TEST_F(CustomerForms, ALimitThatIsNoNumberIsRefusedByName) {
  // The customer the edit form is aimed at. The limit of 100 and the phone 0800 are looked at
  // again after every attempt, so a partly applied edit would show in either.
  const std::string ada = new_customer({.phone = "0800", .credit_limit = 100});
  enum class Road { add, edit, quick_add };
  const struct {
    const char* value;
    // Only "ten" is false: the quick add takes letters as no limit and would store a customer,
    // which the checks of this loop do not allow for.
    bool quick_add_refuses;
  } values[] = {{"ten", false}, {"nan", true},       {"NaN", true},
                {"inf", true},  {"-infinity", true}, {"1e999", true}};
  // Raised before use, so every attempt posts a new number and is never refused for a phone in
  // use: 0901 to 0906 for the add form, 0907 to 0912 for the edit form and 0913 to 0917 for the
  // quick add.
  int phone = 900;
  for (const Road road : {Road::add, Road::edit, Road::quick_add}) {
    for (const auto& v : values) {
      // Skipped before the phone is raised, which leaves the quick add five of the six values.
      if (road == Road::quick_add && !v.quick_add_refuses) continue;
      SCOPED_TRACE(std::string(road == Road::add    ? "add"
                               : road == Road::edit ? "edit"
                                                    : "quick add") +
                   ": " + v.value);
      // The edit form must not change the number of customers either, so the same count serves all
      // three roads.
      const auto before = count<models::Customer>();
      web::MultiDict fields = {
          {"name", "Bola"}, {"phone", "0" + std::to_string(++phone)}, {"credit_limit", v.value}};
      if (road == Road::quick_add) {
        web::RequestOptions o = form(fields);
        // The header scripts send with their requests. The quick add is answered with JSON here,
        // where the two forms answer with a page and a flash.
        o.headers.set("X-Requested-With", "XMLHttpRequest");
        auto r = client().post("/customer/ajax/add", o);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), Json({{"success", false}, {"message", "Credit limit must be a number."}}));
      } else {
        // The same fields go to both forms, with a name and a phone that differ from Ada's, so an
        // edit that slipped through would be seen in her stored phone. "1e999" is well formed but
        // too large for a double, and is refused like a written infinity.
        auto r = client().post(road == Road::add ? "/customer/add" : "/customer/edit/" + ada, form(fields));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(flashes(client(), r).back(), Json::array({"error", "Credit limit must be a number."}));
        // The form comes back with what was typed, so only the limit needs mending.
        const Json& shown = r.last_template().values[road == Road::add ? "form" : "customer"];
        // Compared as text: the page gives back the typed characters, for example "1e999", and not
        // a parsed number.
        EXPECT_EQ(shown["credit_limit"], v.value);
        EXPECT_EQ(shown["phone"], *fields.get("phone"));
      }
      EXPECT_EQ(count<models::Customer>(), before);
      // Checked on all three roads, though only the edit form names Ada: a refused add must leave
      // the other customers alone too.
      EXPECT_EQ(stored_customer(ada)->credit_limit, 100.0);
      EXPECT_EQ(stored_customer(ada)->phone, "0800");
    }
  }
}

// Goes through the edit page in order: show, refused edit, accepted edit, and then customers that
// cannot be edited. Each step builds on the state left by the one before, so the refused edit has
// to leave Ada as she was.
TEST_F(CustomerForms, EditOverwritesTheFormFieldsButNeverTheBalance) {
  const std::string ada = new_customer({.phone = "0800", .email = "ada@x.ng", .credit_limit = 100});
  // Holds the number that the refused edit tries to give to Ada.
  new_customer({.name = "Bola", .phone = "0801"});
  new_instrument(ada, {.outstanding = 40});
  {
    // The balance is written straight to the row, since the forms do not set it. The block closes
    // the session before the first request is sent.
    orm::Session s = db();
    s.get<models::Customer>(orm::Value(ada))->current_credit_balance = 40;
    s.commit();
  }
  auto page = client().get("/customer/edit/" + ada);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.last_template().values["customer"]["phone"], "0800");

  // The new name in this form is valid, only the phone collides. Neither may be stored: the form
  // is taken as a whole or not at all.
  auto refused = client().post("/customer/edit/" + ada, form({{"name", "Ada B"}, {"phone", "0801"}}));
  EXPECT_EQ(refused.last_template().name, "customer/edit_customer.html");
  EXPECT_EQ(flashes(client(), refused).back()[0], "error");
  EXPECT_EQ(refused.last_template().values["customer"]["name"], "Ada");  // the stored values, not the typed
  EXPECT_EQ(stored_customer(ada)->phone, "0800");

  // The e-mail and the credit box are left out and a balance of 0 is posted. The two left out are
  // cleared, while the posted balance is ignored and stays 40.
  auto r = client().post(
      "/customer/edit/" + ada,
      form({{"name", "Ada B"}, {"phone", "0802"}, {"credit_limit", "250"}, {"current_credit_balance", "0"}}));
  ASSERT_EQ(r.status, 302);
  auto c = stored_customer(ada);
  EXPECT_EQ(c->name, "Ada B");
  EXPECT_EQ(c->email, std::nullopt);  // an edit form without the e-mail clears it
  // A browser sends nothing for an unticked box, so a missing allow_credit has to be read as no,
  // not as unchanged.
  EXPECT_FALSE(c->allow_credit);
  EXPECT_EQ(c->credit_limit, 250.0);
  EXPECT_EQ(c->current_credit_balance, 40.0);
  // A customer that is not there, or another store's, is answered on the list of customers.
  const std::string far = new_customer({.name = "Far", .store = "store-2"});
  for (const std::string& missing : {std::string("nobody"), far}) {
    // Both the page and the post are tried, because each of them looks up the customer and must
    // turn the request away by itself.
    for (const bool posted : {false, true}) {
      auto refused =
          posted ? client().post("/customer/edit/" + missing, form({{"name", "X"}, {"phone", "0803"}}))
                 : client().get("/customer/edit/" + missing);
      EXPECT_EQ(refused.location(), "/customer/") << missing;
      EXPECT_EQ(flashes(client(), refused).back(), Json::array({"danger", "Customer not found."}));
    }
  }
  // The posts above sent the name "X" to this uuid; the other store's customer must still carry
  // its own.
  EXPECT_EQ(stored_customer(far)->name, "Far");
}

// The same customers are read from the page and from the JSON list, and both must pick the same
// rows in the same order.
TEST_F(CustomerList, ShowsLiveCustomersOfTheStoreWithTheirInstrumentBalance) {
  const std::string ada = new_customer({.name = "Ada"});
  // An unset deleted flag counts as not deleted, so a query that asks for deleted = false alone
  // would lose this customer.
  const std::string unset = new_customer({.name = "Unset", .deleted = std::nullopt});
  new_customer({.name = "Gone", .deleted = true});
  new_customer({.name = "Far", .store = "store-2"});
  // Receivables add to the balance and debts take away from it: the two open instruments give 50 -
  // 120 = -70.
  new_instrument(ada, {.type = "Receivable", .outstanding = 50});
  new_instrument(ada, {.type = "Debt", .outstanding = 120});
  new_instrument(ada, {.type = "Debt", .outstanding = 1000, .status = "Settled"});
  new_instrument(ada, {.type = "Receivable", .outstanding = 1000, .deleted = true});

  auto page = client().get("/customer/");
  ASSERT_EQ(page.status, 200);
  const Json rows = page.last_template().values["customers"];
  EXPECT_EQ(names_of(rows), Json::array({"Ada", "Unset"}));
  EXPECT_DOUBLE_EQ(rows[0]["overall_balance"].get<double>(), -70.0);  // the store owes Ada
  // A customer without instruments shows a balance of 0, not null.
  EXPECT_EQ(rows[1]["overall_balance"], 0.0);
  EXPECT_EQ(rows[1]["uuid"], unset);
  // The segment of a customer who has never been scored.
  EXPECT_EQ(rows[1]["rfm_segment"], "New");

  auto list = client().get("/customer/ajax/list").json();
  EXPECT_EQ(list["success"], true);
  EXPECT_EQ(names_of(list["customers"]), Json::array({"Ada", "Unset"}));
  // Only the presence of the key is checked, since its content is not fixed by this test.
  EXPECT_TRUE(list["customers"][0].contains("vector_clock"));
}

// Open instruments are looked at first, then sales, and only a customer with neither is marked
// deleted. After the cases come the refusals by role and by customer.
TEST_F(CustomerDelete, RefusesWhileMoneyOrSalesAreOpenAndThenSoftDeletes) {
  const std::string rice = add_product({.stock = 100});
  // Deleting needs an admin's rights. The default client is a cashier, who is refused near the end
  // of this test.
  auto owner = client_of("owner");
  struct Case {
    const char* name;
    std::vector<InstrumentSpec> instruments;
    int sales;  // 0 none, 1 live, 2 deleted
    int status;
    const char* key;
    const char* text;
  } cases[] = {
      {"an open receivable comes before sales",
       {{.type = "Receivable"}},
       1,
       400,
       "error",
       "Cannot delete customer with outstanding financial records. Please resolve all debts and receivables "
       "first."},
      {"open store credit",
       {{.type = "Debt"}},
       0,
       400,
       "error",
       "Cannot delete customer with outstanding financial records. Please resolve all debts and receivables "
       "first."},
      {"a deleted sale still counts",
       {},
       2,
       400,
       "error",
       "Cannot delete customer with associated sales. Please reassign or delete sales first."},
      {"settled and deleted instruments only",
       {{.status = "Settled"}, {.deleted = true}},
       0,
       200,
       "message",
       "Customer deleted successfully."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new customer for each case, so instruments and sales of one case cannot cause the refusal
    // of the next.
    const std::string customer = new_customer();
    for (const auto& spec : c.instruments) new_instrument(customer, spec);
    if (c.sales) {
      // Paid in full, one unit at 100, so the sale leaves no receivable of its own. Otherwise the
      // case with the deleted sale would be refused for open money and would not reach the check
      // on sales.
      const std::string sale =
          add_sale({.user = owner_->uuid, .lines = {{.product = rice}}, .paid = 100, .customer = customer});
      orm::Session s = db();
      // The flag is set by hand, which takes the sale out of sight but leaves it tied to the
      // customer; that tie is what still blocks the deletion.
      s.get<models::Sale>(orm::Value(sale))->deleted = c.sales == 2;
      s.commit();
    }
    auto r = owner->post("/customer/delete/" + customer, json_request(Json::object()));
    EXPECT_EQ(r.status, c.status);
    // The whole body is compared, so a refusal holds only "error" and a success only "message".
    EXPECT_EQ(r.json(), Json({{c.key, c.text}}));
    auto stored = stored_customer(customer);
    // Ties the row to the answer: marked deleted exactly when the status is 200. An unset flag
    // reads as not deleted.
    EXPECT_EQ(stored->deleted.value_or(false), c.status == 200);
    if (c.status == 200) {
      EXPECT_TRUE(stored->deleted_at.has_value());
      // Deleting it again answers the same.
      EXPECT_EQ(owner->post("/customer/delete/" + customer, json_request(Json::object())).status, 200);
      // The answer is kept: a loop over a member of the temporary answer would read freed memory.
      const Json listed = client().get("/customer/ajax/list").json();
      for (const auto& row : listed.at("customers")) EXPECT_NE(row.at("uuid"), customer);
    }
  }
  const std::string ada = new_customer();
  auto cashier = client().post("/customer/delete/" + ada, json_request(Json::object()));
  EXPECT_EQ(cashier.status, 403);
  EXPECT_EQ(cashier.json(), Json({{"error", "Admin access required."}}));
  // Exists, but in another store, and so must be answered exactly like a uuid that does not exist.
  const std::string far = new_customer({.store = "store-2"});
  for (const std::string& missing : {std::string("nobody"), far}) {
    // The list's script reads the refusal as JSON, however the request was sent.
    for (const bool as_json : {true, false}) {
      auto refused = owner->post("/customer/delete/" + missing,
                                 as_json ? json_request(Json::object()) : web::RequestOptions{});
      EXPECT_EQ(refused.status, 404) << missing;
      EXPECT_EQ(refused.json(), Json({{"error", "Customer not found"}}));
    }
  }
  EXPECT_FALSE(stored_customer(far)->deleted.value_or(false));
}

// Reads one customer's details after three sales, one of them deleted, and one store credit. The
// sums rest on a unit price of 100, the default of the sale lines here.
TEST_F(CustomerDetails, SalesNewestFirstWithTheirReceivableAndTheSummary) {
  const std::string rice = add_product({.name = "Rice", .stock = 100});
  const std::string ada = new_customer();
  // Three units at 100 with 100 paid leave 200 owing, which becomes the receivable expected below.
  const std::string older = add_sale({.user = cashier_->uuid,
                                      .lines = {{.product = rice, .quantity = 3}},
                                      .paid = 100,
                                      .date = "2026-03-01 09:00:00",
                                      .customer = ada});
  const std::string newer = add_sale({.user = cashier_->uuid,
                                      .lines = {{.product = rice}},
                                      .paid = 100,
                                      .date = "2026-03-05 18:30:00",
                                      .customer = ada});
  // Unpaid and dated last: if it were still shown it would head the list and raise the receivables
  // from 200 to 300.
  const std::string removed = add_sale({.user = cashier_->uuid,
                                        .lines = {{.product = rice}},
                                        .paid = 0,
                                        .date = "2026-03-06 10:00:00",
                                        .customer = ada});
  {
    // The sale is marked by hand, so its receivable has to be marked in the same way; setting the
    // flag on the sale row alone would leave 100 open in the summary.
    orm::Session s = db();
    s.get<models::Sale>(orm::Value(removed))->deleted = true;
    for (const auto& fi :
         s.query<models::FinancialInstrument>().where("related_sale_uuid = :s", {{"s", removed}}).all())
      fi->deleted = true;  // as deleting the sale does
    s.commit();
  }
  // The date lies far ahead so that this instrument is newer than the receivables, whose creation
  // time comes from the run itself. The check on the first instrument depends on it.
  new_instrument(ada, {.type = "Debt", .outstanding = 100, .created_at = "2030-01-01 10:00:00.000000+00:00"});

  auto r = client().get("/customer/" + ada + "/details");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = r.json();
  // Asserted because the two entries are indexed below.
  ASSERT_EQ(d["sales_data"].size(), 2u);
  EXPECT_EQ(d["sales"], d["sales_data"]);
  // The sales are written once and set in under both names: the answer stays the one text a writer of
  // the whole would give.
  EXPECT_EQ(d.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", r.body);
  EXPECT_EQ(d["sales_data"][0]["uuid"], newer);
  EXPECT_EQ(d["sales_data"][0]["sale_date"], "2026-03-05 18:30:00");
  // This sale was paid in full and so has no receivable; the status is then null and not an empty
  // string.
  EXPECT_EQ(d["sales_data"][0]["has_financial_instrument"], false);
  EXPECT_EQ(d["sales_data"][0]["financial_instrument_status"], nullptr);
  const Json& credit_sale = d["sales_data"][1];
  EXPECT_EQ(credit_sale["uuid"], older);
  EXPECT_EQ(credit_sale["balance"], 200.0);
  EXPECT_EQ(credit_sale["has_financial_instrument"], true);
  EXPECT_EQ(credit_sale["financial_instrument_status"], "Outstanding");
  EXPECT_EQ(credit_sale["sale_items"][0]["product_name"], "Rice");
  // Quantities travel as text with three decimals, so the number 3 would not match.
  EXPECT_EQ(credit_sale["sale_items"][0]["quantity"], "3.000");
  // The deleted sale's receivable is gone with it; the store credit stands against the old sale.
  EXPECT_EQ(d["financial_summary"]["outstanding_receivables"], 200.0);
  EXPECT_EQ(d["financial_summary"]["outstanding_debts"], 100.0);
  // Receivables less debts, 200 - 100 = 100: positive while the customer owes the store, as with
  // the overall balance.
  EXPECT_EQ(d["financial_summary"]["net_balance"], 100.0);
  EXPECT_EQ(d["overall_balance"], 100.0);
  EXPECT_EQ(d["financial_instruments"][0]["type"], "Debt");  // newest first
  // The profile and the summary have addresses of their own but must give the same data as the
  // details, so a change to one has to reach the others.
  EXPECT_EQ(client().get("/customer/profile/" + ada).json(), d);
  EXPECT_EQ(client().get("/customer/" + ada + "/financial_summary").json(), d["financial_summary"]);

  for (const std::string path : {"/details", "/financial_summary"}) {
    auto missing = client().get("/customer/nobody" + path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json(), Json({{"error", "Customer not found"}}));
  }
  const std::string far = new_customer({.store = "store-2"});
  for (const std::string& path :
       {std::string("/customer/profile/nobody"), "/customer/profile/" + far, "/customer/" + far + "/details",
        "/customer/" + far + "/financial_summary"}) {
    auto missing = client().get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.json(), Json({{"error", "Customer not found"}})) << path;
  }
}

TEST_F(CustomerDetails, EachSaleLinksToItsPageWhereTheViewerMayOpenIt) {
  // The sales rule: owners and admins open every sale of the store, other users the sales they recorded.
  const std::string rice = add_product({.name = "Rice", .stock = 100});
  const std::string ada = new_customer();
  const std::string mine = add_sale({.user = cashier_->uuid, .lines = {{.product = rice}}, .customer = ada});
  const std::string theirs = add_sale({.user = colleague_->uuid, .lines = {{.product = rice}}, .customer = ada});
  // Maps each sale to its link, so the order of the sales plays no part in the comparison. A sale
  // without a link stays in the map with null: it is shown, only not linked.
  const auto links = [&](web::TestClient& viewer) {
    std::map<std::string, Json> out;
    // Kept in a variable because the loop below runs over a member of it.
    const Json details = viewer.get("/customer/" + ada + "/details").json();
    for (const Json& sale : details["sales_data"]) out[sale["uuid"]] = sale["view_url"];
    return out;
  };
  const Json mine_url = "/sales/" + mine + "/view", theirs_url = "/sales/" + theirs + "/view";
  EXPECT_EQ(links(client()), (std::map<std::string, Json>{{mine, mine_url}, {theirs, nullptr}}))
      << "the cashier who recorded one of the two";
  for (const std::string viewer : {"owner", "admin"}) {
    SCOPED_TRACE(viewer);
    EXPECT_EQ(links(*client_of(viewer)), (std::map<std::string, Json>{{mine, mine_url}, {theirs, theirs_url}}));
  }
  // Each link the cashier is given opens; the one withheld would be refused.
  EXPECT_EQ(client().get("/sales/" + mine + "/edit_details").status, 200);
  EXPECT_EQ(client().get("/sales/" + theirs + "/edit_details").status, 403);
}

// Every sale keeps its own lines and receivable however many sales there are: live lines only, in the
// order sold, with the names of their products (a product deleted since keeps its name), and sales of
// one moment newest-recorded first.
TEST_F(CustomerDetails, EachSaleShowsItsOwnLiveLinesAndReceivable) {
  const std::string rice = add_product({.name = "Rice", .stock = 100});
  const std::string beans = add_product({.name = "Beans", .stock = 100});
  const std::string soap = add_product({.name = "Soap", .stock = 100});
  const std::string ada = new_customer();
  const std::string bola = new_customer({.name = "Bola"});
  // 2 x 100 + 1 x 100 = 300, all of it paid, so no receivable arises. The two lines also pin the
  // order in which lines are shown.
  const std::string cash = add_sale({.user = cashier_->uuid,
                                     .lines = {{.product = rice, .quantity = 2}, {.product = beans}},
                                     .paid = 300,
                                     .date = "2026-03-01 09:00:00",
                                     .customer = ada});
  const std::string owed = add_sale({.user = cashier_->uuid,
                                     .lines = {{.product = soap}},
                                     .paid = 0,
                                     .date = "2026-03-02 10:00:00",
                                     .customer = ada});
  // Recorded after the sale above with the same date, so only the order of recording can put it
  // first. Its beans line is deleted and must not be shown.
  const std::string same_moment =
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = rice}, {.product = beans, .quantity = 4, .deleted = true}},
                .paid = 0,
                .date = "2026-03-02 10:00:00",
                .customer = ada});
  // Another customer's sale of the same soap; its line must not turn up under Ada's soap sale.
  add_sale(
      {.user = cashier_->uuid, .lines = {{.product = soap, .quantity = 9}}, .paid = 0, .customer = bola});
  {
    orm::Session s = db();
    // The receivable of the last sale is deleted by hand, and the soap is taken off the shelves.
    for (const auto& fi :
         s.query<models::FinancialInstrument>().where("related_sale_uuid = :s", {{"s", same_moment}}).all())
      fi->deleted = true;
    // The product is deleted only after the sale was recorded, and the line must still find its
    // name.
    s.get<models::Product>(orm::Value(soap))->deleted = true;
    s.commit();
  }

  auto r = client().get("/customer/" + ada + "/details");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json sales = r.json()["sales_data"];
  // Listed in the order the page must give: the two sales of the same moment first, the later
  // recorded one ahead, then the older one. The first is unpaid but has no receivable, since that
  // was deleted above.
  struct Expected {
    std::string uuid;
    std::vector<std::pair<std::string, std::string>> lines;  // product name, quantity
    bool receivable;
  } expected[] = {
      {same_moment, {{"Rice", "1.000"}}, false},
      {owed, {{"Soap", "1.000"}}, true},
      {cash, {{"Rice", "2.000"}, {"Beans", "1.000"}}, false},
  };
  // Must come before the loop, which indexes the table by the position of the sale.
  ASSERT_EQ(sales.size(), std::size(expected));
  for (std::size_t i = 0; i < sales.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sales[i]["uuid"], expected[i].uuid);
    EXPECT_EQ(sales[i]["has_financial_instrument"], expected[i].receivable);
    EXPECT_EQ(sales[i]["financial_instrument_status"], expected[i].receivable ? Json("Outstanding") : Json());
    ASSERT_EQ(sales[i]["sale_items"].size(), expected[i].lines.size());
    for (std::size_t j = 0; j < expected[i].lines.size(); ++j) {
      // Each line names the sale it belongs to, which shows a line handed to the wrong sale even
      // where product and quantity agree.
      EXPECT_EQ(sales[i]["sale_items"][j]["sale_uuid"], expected[i].uuid);
      EXPECT_EQ(sales[i]["sale_items"][j]["product_name"], expected[i].lines[j].first);
      EXPECT_EQ(sales[i]["sale_items"][j]["quantity"], expected[i].lines[j].second);
    }
  }
}

}  // namespace
}  // namespace kov::customer_testing
