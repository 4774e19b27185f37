// The till's customer search as a read: scored by uuid, name and phone, the best ten first, with its
// two refusals.
#include "services/customers/search.h"

#include "services/customers/customer_operations.h"

namespace kov::testing {
namespace {

namespace customers = services::customers;
using services::RefusalKind;
using CustomerSearch = CustomerOperations;

// A customer without a name comes out as "", and the found order is kept, so comparing the result
// with a list checks the ranking as well as the matches.
std::vector<std::string> names(const std::vector<std::shared_ptr<models::Customer>>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) out.push_back(c->name.value_or(""));
  return out;
}

// "0803" puts Annabel, whose phone starts with it, above Joanne, whose 0708030001 only contains
// it. "803" starts neither phone, so the two tie and Joanne, added first, leads. Kunle is deleted
// and Annette is in another store, so their names find nobody.
TEST_F(CustomerSearch, ScoresTheUuidPrefixesAndMatchesFurtherIn) {
  customer({.name = "Joanne", .phone = "0708030001"});
  customer({.name = "Annabel", .phone = "0803555"});
  customer({.name = "0803 Stores", .phone = "08031234"});  // name and phone both start with it
  customer({.name = "Kunle", .phone = "0811", .deleted = true});
  customer({.name = "Annette", .phone = "0812", .store = std::string(kOtherStore)});
  auto ola = customer({.name = "Zed", .phone = "0813"});
  struct Case {
    std::string query;
    std::vector<std::string> expected;
    std::optional<RefusalKind> refusal;
  } cases[] = {
      {"ann", {"Annabel", "Joanne"}, std::nullopt},
      {"  ANN ", {"Annabel", "Joanne"}, std::nullopt},
      {"0803", {"0803 Stores", "Annabel", "Joanne"}, std::nullopt},
      {"803", {"0803 Stores", "Joanne", "Annabel"}, std::nullopt},
      {ola->uuid, {"Zed"}, std::nullopt},
      {ola->uuid.substr(0, 8) + "x", {}, RefusalKind::not_found},  // a piece of a uuid earns nothing
      {"kunle", {}, RefusalKind::not_found},
      {"annette", {}, RefusalKind::not_found},
      {"   ", {}, RefusalKind::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = customers::search_customers(session(), c.query, std::string(kStore));
    if (c.refusal) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.refusal().kind, *c.refusal);
      EXPECT_EQ(found.refusal().message,
                *c.refusal == RefusalKind::invalid ? "Query is required." : "No matching customer found.");
      // A refused search has no customers to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(found) << found.refusal().message;
    EXPECT_EQ(names(found.value()), c.expected);
  }
}

// All twelve names start with the query and so score alike. "Tola 10" and "Tola 11" fall off the
// end. Sorting by name would put both straight after "Tola 1" and fail the comparison.
TEST_F(CustomerSearch, KeepsTheFirstTenOfEqualScoresInTheirOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "Tola " + std::to_string(i);
    customer({.name = name});
    if (i < 10) expected.push_back(name);
  }
  const auto found = customers::search_customers(session(), "tola", std::string(kStore));
  ASSERT_TRUE(found);
  EXPECT_EQ(names(found.value()), expected);
}

}  // namespace
}  // namespace kov::testing
