// The till's customer search (scored by uuid, name and phone, best ten first) and its quick add.
#include "customer/customer_fixture.h"

namespace kov::customer_testing {
namespace {

using CustomerSearch = CustomerTill;
using QuickAdd = CustomerTill;

// Returns the parsed body whatever the status, so a refusal can be compared as a whole object. The
// status goes out through the pointer when the caller passes one.
Json search(web::TestClient& c, const std::string& q, int* status = nullptr) {
  web::RequestOptions o;
  o.query = {{"q", q}};
  auto r = c.get("/customer/ajax/search_customer", o);
  if (status) *status = r.status;
  return r.json();
}

// A refusal carries no "customers" key. The default array then gives an empty list, which is what
// a case expecting no match compares with.
std::vector<std::string> names(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& c : answer.value("customers", Json::array())) out.push_back(c["name"]);
  return out;
}

// The seven records share one database. Annette starts with "ann" and Kunle's name is searched in
// full, so a lost store or deleted filter would show up as an extra name in the lists below.
TEST_F(CustomerSearch, ScoresPrefixesAboveMatchesFurtherIn) {
  new_customer({.name = "Joanne", .phone = "0708030001"});
  new_customer({.name = "Annabel", .phone = "0803555"});
  new_customer({.name = "Ben", .phone = ""});
  new_customer({.name = "0803 Stores", .phone = "08031234"});  // name and phone both start with it
  new_customer({.name = "Dan", .phone = "09010803"});
  new_customer({.name = "Kunle", .phone = "0811", .deleted = true});
  new_customer({.name = "Annette", .phone = "0812", .store = "store-2"});
  // The queries trace the order of the list. For "0803" the record that starts with it in both
  // name and phone leads, then Annabel's phone that starts with it, then Joanne (07-0803-0001) and
  // Dan, who hold it further in and keep the order they were made in.
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  } cases[] = {
      {"ann", {"Annabel", "Joanne"}},
      {"  ANN ", {"Annabel", "Joanne"}},
      {"0803", {"0803 Stores", "Annabel", "Joanne", "Dan"}},
      {"803", {"0803 Stores", "Joanne", "Annabel", "Dan"}},  // 50 for name + phone held further in
      {"ben", {"Ben"}},
      {"kunle", {}},
      {"annette", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    int status = 0;
    const Json answer = search(client(), c.query, &status);
    EXPECT_EQ(names(answer), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(status, 404);
      EXPECT_EQ(answer, Json({{"success", false}, {"message", "No matching customer found."}}));
    } else {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(answer["success"], true);
    }
  }
  // A query of spaces is trimmed to nothing and refused with 400, unlike a real query without a
  // match, which gets 404.
  for (const char* blank : {"", "   "}) {
    int status = 0;
    EXPECT_EQ(search(client(), blank, &status),
              Json({{"success", false}, {"message", "Query is required."}}));
    EXPECT_EQ(status, 400);
  }
  // Leaving the parameter out altogether is refused like a blank one.
  EXPECT_EQ(client().get("/customer/ajax/search_customer").status, 400);
}

TEST_F(CustomerSearch, AUuidFindsItsCustomerFirstAndAnswersTheCreditStanding) {
  // Zed Ola is made before Ola, so the last check of this test can tell ranking by score from the
  // order of creation.
  new_customer({.name = "Zed Ola", .phone = "0801"});
  const std::string ola = new_customer({.name = "Ola", .phone = "0802", .credit_limit = 300});
  new_instrument(ola, {.type = "Receivable", .outstanding = 75});
  {
    // The balance is written straight to the row and committed before the request, so the search
    // has a stored 75 to answer with.
    orm::Session s = db();
    s.get<models::Customer>(orm::Value(ola))->current_credit_balance = 75;
    s.commit();
  }
  Json answer = search(client(), ola);
  // Stops the test unless there is exactly one customer, because the next line takes the first
  // element.
  ASSERT_EQ(names(answer), std::vector<std::string>{"Ola"});
  const Json& c = answer["customers"][0];
  EXPECT_EQ(c["uuid"], ola);
  EXPECT_EQ(c["allow_credit"], true);
  EXPECT_EQ(c["credit_limit"], 300.0);
  EXPECT_EQ(c["current_credit_balance"], 75.0);
  EXPECT_EQ(c["deleted"], false);
  EXPECT_EQ(c["rfm_segment"], "New");
  EXPECT_TRUE(c.contains("vector_clock"));
  // A piece of the uuid earns nothing for the uuid.
  int status = 0;
  search(client(), ola.substr(0, 8) + "x", &status);
  EXPECT_EQ(status, 404);
  // "Ola" starts with the query and "Zed Ola" holds it further in, so Ola leads although it was
  // made second.
  EXPECT_EQ(names(search(client(), "ola")), (std::vector<std::string>{"Ola", "Zed Ola"}));
}

// All twelve names start with "tola" and score alike. The answer must be Tola 0 to Tola 9 in the
// order made; sorting by text would put Tola 10 and Tola 11 ahead of Tola 2.
TEST_F(CustomerSearch, KeepsTheFirstTenOfEqualScoresInTheirOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "Tola " + std::to_string(i);
    new_customer({.name = name});
    if (i < 10) expected.push_back(name);
  }
  EXPECT_EQ(names(search(client(), "tola")), expected);
}

TEST_F(QuickAdd, StoresTheShortFormAndAnswersTheNewRecord) {
  // Ada holds 0800, the number the "phone in use" case tries to take.
  new_customer({.name = "Ada", .phone = "0800"});
  // The cases run in order against one database and what they add stays. Each of the others has a
  // phone of its own, so a refusal comes from the fault its case names. The last two fields
  // default to no credit and a limit of 0.
  struct Case {
    const char* name;
    web::MultiDict form;
    int status;
    std::string message;
    bool allow_credit = false;
    double limit = 0;
  } cases[] = {
      {"a credit customer",
       {{"name", "Bola"}, {"phone", "0811"}, {"allow_credit", "on"}, {"credit_limit", "500"}},
       200,
       "Customer added successfully.",
       true,
       500},
      {"no e-mail twice (1)",
       {{"name", "Chi"}, {"phone", "0812"}, {"email", ""}},
       200,
       "Customer added successfully."},
      {"no e-mail twice (2)",
       {{"name", "Dayo"}, {"phone", "0813"}, {"email", ""}},
       200,
       "Customer added successfully."},
      {"letters for a limit count as none",
       {{"name", "Efe"}, {"phone", "0814"}, {"credit_limit", "lots"}},
       200,
       "Customer added successfully."},
      {"a box posted as true is not ticked",
       {{"name", "Femi"}, {"phone", "0815"}, {"allow_credit", "true"}},
       200,
       "Customer added successfully."},
      {"no phone", {{"name", "Gbenga"}}, 400, "Name and phone are required."},
      {"empty name", {{"name", ""}, {"phone", "0816"}}, 400, "Name and phone are required."},
      {"phone in use",
       {{"name", "Hauwa"}, {"phone", "0800"}},
       400,
       "The phone number is already in use. Please use a different phone number."},
      {"infinite limit",
       {{"name", "Ife"}, {"phone", "0817"}, {"credit_limit", "inf"}},
       400,
       "Credit limit must be a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before each post, so a refused form can be shown to have stored nothing.
    const auto before = count<models::Customer>();
    auto r = client().post("/customer/ajax/add", script_form(c.form));
    EXPECT_EQ(r.status, c.status);
    const Json answer = r.json();
    EXPECT_EQ(answer["success"], c.status == 200);
    EXPECT_EQ(answer["message"], c.message);
    if (c.status != 200) {
      EXPECT_EQ(count<models::Customer>(), before);
      // A refusal has no customer to look up, so the checks below are for accepted forms.
      continue;
    }
    const Json& made = answer["customer"];
    // Reads the record back by the uuid in the answer, so the answer is compared with what was
    // stored and not just with the form.
    auto stored = stored_customer(made["uuid"]);
    ASSERT_TRUE(stored);
    // Compares the whole object, so a member added to the answer or left out of it fails here too.
    EXPECT_EQ(made, Json({{"uuid", stored->uuid},
                          {"name", *c.form.get("name")},
                          {"email", nullptr},
                          {"phone", *c.form.get("phone")},
                          {"allow_credit", c.allow_credit},
                          {"credit_limit", c.limit},
                          {"current_credit_balance", 0.0}}));
    // An empty e-mail is stored as no value. That is why Chi and Dayo can both post one without
    // the second being taken for a duplicate.
    EXPECT_EQ(stored->email, std::nullopt);
    EXPECT_EQ(stored->credit_limit, c.limit);
  }
}

}  // namespace
}  // namespace kov::customer_testing
