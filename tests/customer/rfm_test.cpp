// Customer scoring through the pages: full runs over small customer bases with hand-worked results,
// the single-customer refresh, the settings page and its validation, and the dashboard.
#include "services/customers/rfm.h"

#include <chrono>

#include "customer/customer_fixture.h"
#include "models/scoring_settings.h"
#include "services/customers/scores.h"

namespace kov::customer_testing {
namespace {

using kov::testing::flashes;
using kov::testing::Scores;
using kov::testing::scores_of;
using services::customers::RFMService;
using std::chrono::days;
using std::chrono::hours;

using RFMRun = CustomerTill;
using RFMRefresh = CustomerTill;
using RFMSettingsPage = CustomerTill;
using RFMDashboard = CustomerTill;

// A fixed "now" for the runs, on the sale dates' clock.
const orm::Timestamp NOW = *orm::parse_timestamp("2026-06-15 12:00:00");

// Turns a time into the text that the sale dates are given in.
std::string at(orm::Timestamp t) { return orm::format_timestamp(t); }

// Adds one product and helpers to the customer fixture. Tests make buyers with known sales, run
// the scoring at the fixed time or through a page, and compare the stored scores.
class ScoredStore : public CustomerTill {
 protected:
  // The base fixture is built before the members, so add_product can already be used here. The
  // large stock keeps the sales of a test from running out of rice.
  ScoredStore() : rice(add_product({.name = "Rice", .stock = 1000})) {}
  // A customer of the store with sales of the given totals at the given times.
  std::string buyer(const std::string& name, const std::vector<std::pair<orm::Timestamp, double>>& sales,
                    const std::string& store = STORE) {
    const std::string c = new_customer({.name = name, .store = store});
    // Each sale is one unit priced at its total and paid in full, so the sum of the totals is what
    // the customer has spent and nothing is left owing.
    for (const auto& [when, total] : sales)
      add_sale({.user = cashier_->uuid,
                .lines = {{.product = rice, .unit_price = total}},
                .paid = total,
                .date = at(when),
                .customer = c,
                .store = store});
    return c;
  }
  // Calls the service directly with the fixed time, so results do not depend on the day of the
  // test and an exception reaches the caller. The pages work by the real clock instead.
  void run(const std::string& store = STORE) {
    orm::Session s = db();
    RFMService::calculate_rfm_for_all_customers(s, NOW, store);
  }
  Scores scores(const std::string& customer) { return scores_of(*stored_customer(customer)); }
  std::string rice;
};

using RFMFullRun = ScoredStore;

// The score is divided by the sum of the weights, so a sum of zero has no result. The error must
// come out of the service, the page and the single refresh, with the stored scores left as they
// were.
TEST_F(RFMFullRun, WeightsThatAddUpToZeroStoreNothing) {
  const std::string b = buyer("B", {{NOW - hours(1), 100}});
  {
    orm::Session s = db();
    auto settings = models::get_rfm_settings(s);
    settings->recency_weight = settings->frequency_weight = settings->monetary_weight = 0.0;
    s.commit();
  }
  // The direct call lets the error through; the page below catches it and reports it as a flash.
  EXPECT_THROW(run(), std::domain_error);
  EXPECT_EQ(scores(b), (Scores{0, 0, 0.0, "New"}));
  auto r = client().post("/customer/analytics/rfm/calculate");
  EXPECT_EQ(r.location(), "/customer/analytics/rfm");
  const Json flash = flashes(client(), r).back();
  EXPECT_EQ(flash[0], "danger");
  // rfind with position 0 tests the beginning only; the text after the prefix may vary.
  EXPECT_EQ(flash[1].get<std::string>().rfind("Error calculating RFM values: ", 0), 0u);
  EXPECT_EQ(scores(b), (Scores{0, 0, 0.0, "New"}));
  {
    orm::Session s = db();
    auto c = s.get<models::Customer>(orm::Value(b));
    // Scores have to be there for the refresh to weigh: a customer with none is simply "New" and
    // would not meet the zero sum.
    c->recency_score = c->frequency_score = 2;
    c->monetary_score = 2.0;
    s.commit();
  }
  EXPECT_EQ(client().post("/customer/update_rfm/" + b).status, 500);
  // The failed refresh leaves the segment at "New" beside the scores of 2 set above.
  EXPECT_EQ(scores(b), (Scores{2, 2, 2.0, "New"}));
}

TEST_F(RFMFullRun, TheRecalculationPageScoresAndReportsIt) {
  // Placed relative to the current time and not to NOW, because the page scores by the real clock.
  const std::string b = buyer("B", {{orm::utc_now() - hours(2), 100}});
  auto r = client().post("/customer/analytics/rfm/calculate");
  EXPECT_EQ(r.location(), "/customer/analytics/rfm");
  EXPECT_EQ(flashes(client(), r).back(), Json::array({"success", "RFM values calculated successfully."}));
  EXPECT_EQ(scores(b), (Scores{5, 5, 5.0, "champions"}));
}

using RFMSingleRefresh = ScoredStore;

// The refresh recounts raw values such as the number of purchases, but takes the three scores as
// stored and only derives the segment from them. New scores come from a full run.
TEST_F(RFMSingleRefresh, UpdatesTheRawValuesAndTheSegmentFromStoredScores) {
  const std::string fresh = buyer("Fresh", {{NOW - hours(1), 100}});
  const std::string newcomer = buyer("Newcomer", {});
  const std::string scored = buyer("Scored", {{NOW - hours(1), 100}});
  {
    orm::Session s = db();
    auto c = s.get<models::Customer>(orm::Value(scored));
    c->recency_score = 2;
    c->frequency_score = 2;
    c->monetary_score = 2.0;
    c->deleted = true;  // the refresh still finds it
    s.commit();
  }
  struct Case {
    std::string customer;
    Scores expected;
    int purchases;
  } cases[] = {
      {fresh, {0, 0, 0.0, "New"}, 1},         // never scored: not "lost"
      {newcomer, {0, 0, 0.0, "New"}, 0},      // no sales
      {scored, {2, 2, 2.0, "promising"}, 1},  // 6/15 = 0.4
  };
  for (const Case& c : cases) {
    auto r = client().post("/customer/update_rfm/" + c.customer);
    EXPECT_EQ(r.location(), "/customer/");
    EXPECT_EQ(flashes(client(), r).back(), Json::array({"success", "Customer's RFM values updated."}));
    // The scores go in and come out unchanged, 2, 2, 2 for the third customer; only the segment
    // moves, from "New" to "promising".
    EXPECT_EQ(scores(c.customer), c.expected);
    EXPECT_EQ(stored_customer(c.customer)->purchase_count, c.purchases);
  }
  const std::string far = new_customer({.store = "store-2"});
  for (const std::string& missing : {std::string("nobody"), far}) {
    auto refused = client().post("/customer/update_rfm/" + missing);
    EXPECT_EQ(refused.location(), "/customer/") << missing;
    EXPECT_EQ(flashes(client(), refused).back(), Json::array({"danger", "Customer not found."}));
  }
}

// ---- Settings page -----------------------------------------------------------------------------------

TEST_F(RFMSettingsPage, FirstVisitMakesTheDefaultsOnce) {
  // The first visit creates the settings row. The second visit must show the same uuid, and a
  // single row must remain.
  const Json settings = client().get("/customer/analytics/rfm/settings").last_template().values["settings"];
  EXPECT_EQ(settings["recency_weight"], 1.0);
  EXPECT_EQ(settings["monetary_weight"], 1.0);
  EXPECT_EQ(settings["high_frequency_threshold"], 3);
  EXPECT_EQ(settings["segment_definitions"]["champions"]["min_r"], 4);
  EXPECT_EQ(settings["segment_definitions"]["lost"]["description"], "Lowest scores in all criteria");
  EXPECT_EQ(client().get("/customer/analytics/rfm/settings").last_template().values["settings"]["uuid"],
            settings["uuid"]);
  EXPECT_EQ(count<models::RFMSettings>(), 1);
}

// Saving also starts a full scoring run, so the customer has a segment afterwards without a visit
// to the recalculation page.
TEST_F(RFMSettingsPage, SavingStoresTheFormAndScoresEveryone) {
  const std::string rice = add_product({.stock = 10});
  const std::string ada = new_customer();
  add_sale({.user = cashier_->uuid,
            .lines = {{.product = rice}},
            .paid = 100,
            .date = at(orm::utc_now() - hours(1)),
            .customer = ada});
  // Signs and surrounding blanks are accepted. A negative weight is allowed as long as the sum is
  // not zero, here 2 + 0 - 1 = 1.
  auto r = client().post("/customer/analytics/rfm/settings", form({{"recency_weight", "2"},
                                                                   {"frequency_weight", "0"},
                                                                   {"monetary_weight", "-1"},
                                                                   {"high_recency_threshold", " 4 "},
                                                                   {"high_frequency_threshold", "-2"},
                                                                   {"high_monetary_threshold", "+5"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.last_template().name, "customer/rfm_settings.html");
  EXPECT_EQ(flashes(client(), r).back(), Json::array({"success", "RFM settings updated successfully."}));
  const Json shown = r.last_template().values["settings"];
  EXPECT_EQ(shown["recency_weight"], 2.0);
  EXPECT_EQ(shown["frequency_weight"], 0.0);
  EXPECT_EQ(shown["monetary_weight"], -1.0);
  EXPECT_EQ(shown["high_recency_threshold"], 4);
  EXPECT_EQ(shown["high_frequency_threshold"], -2);
  EXPECT_EQ(shown["high_monetary_threshold"], 5);
  EXPECT_EQ(shown["updated_by"], "cashier");
  // Scores 5, 5, 5 with weights 2, 0, -1: 5 / 5 = 1.
  EXPECT_EQ(stored_customer(ada)->rfm_segment, "champions");

  // Absent fields take their defaults, not the stored values.
  r = client().post("/customer/analytics/rfm/settings", form({{"recency_weight", "1.5e0"}}));
  const Json defaults = r.last_template().values["settings"];
  EXPECT_EQ(defaults["recency_weight"], 1.5);
  EXPECT_EQ(defaults["monetary_weight"], 1.0);
  EXPECT_EQ(defaults["high_frequency_threshold"], 3);
}

TEST_F(RFMSettingsPage, RefusedFormsStoreNothingAndShowWhatIsStored) {
  // Stores a weight of 2, which differs from the default of 1 and from the 7 most refused forms
  // carry, so the checks can tell what is stored from both.
  ASSERT_EQ(client().post("/customer/analytics/rfm/settings", form({{"recency_weight", "2"}})).status, 200);
  // Nearly every form pairs a good weight of 7 with one bad field, to show that nothing is stored
  // in part. Thresholds must be whole numbers, so "3.0" is refused too. The last two forms hold
  // valid numbers whose sum is zero: 0 + 0 + 0 and 2 - 1 - 1.
  const web::MultiDict refused[] = {
      {{"recency_weight", "7"}, {"frequency_weight", ""}},
      {{"recency_weight", "7"}, {"frequency_weight", "abc"}},
      {{"recency_weight", "7"}, {"monetary_weight", "inf"}},
      {{"recency_weight", "nan"}},
      {{"recency_weight", "7"}, {"high_recency_threshold", "2.5"}},
      {{"recency_weight", "7"}, {"high_recency_threshold", "3.0"}},
      {{"recency_weight", "7"}, {"high_monetary_threshold", ""}},
      {{"recency_weight", "7"}, {"high_monetary_threshold", "99999999999"}},
      {{"recency_weight", "0"}, {"frequency_weight", "0"}, {"monetary_weight", "0"}},
      {{"recency_weight", "2"}, {"frequency_weight", "-1"}, {"monetary_weight", "-1"}},
  };
  for (const auto& fields : refused) {
    // The field at fault is written last in the forms that have a single bad one, so the last
    // field names the case.
    SCOPED_TRACE(fields.items().back().first + "=" + fields.items().back().second);
    auto r = client().post("/customer/analytics/rfm/settings", form(fields));
    EXPECT_EQ(r.status, 200);
    const Json flash = flashes(client(), r).back();
    EXPECT_EQ(flash[0], "danger");
    EXPECT_EQ(flash[1].get<std::string>().rfind("Error updating RFM settings: ", 0), 0u);
    EXPECT_EQ(r.last_template().values["settings"]["recency_weight"], 2.0);
    // The page could show the right value while the row had changed, so the row is read as well,
    // in a session opened after the request.
    orm::Session s = db();
    EXPECT_EQ(models::get_rfm_settings(s)->recency_weight, 2.0);
  }
}

// ---- Dashboard ---------------------------------------------------------------------------------------

TEST_F(RFMDashboard, GroupsLiveCustomersByStoredSegmentInTheOrderMet) {
  EXPECT_EQ(client().get("/customer/analytics/rfm").last_template().values["segment_stats"], Json::object());
  // "loyal" and "Loyal" differ only in case and must stay two groups. The deleted row would lift
  // the total of "loyal" from 350.5 to 1349.5 if it were counted.
  struct Row {
    const char* segment;
    int r;
    double spent;
    bool deleted = false;
  } rows[] = {{"loyal", 4, 100.0},  {"New", 0, 0.0},     {"loyal", 5, 250.5}, {"Loyal", 1, 1.0},
              {"at_risk", 1, 10.0}, {"at_risk", 2, 0.0}, {"at_risk", 2, 0.0}, {"loyal", 1, 999.0, true}};
  for (const Row& row : rows) {
    // One customer for each row, made in the order of the table, which is the order the segments
    // are expected in.
    const std::string c = new_customer({.deleted = row.deleted});
    orm::Session s = db();
    auto customer = s.get<models::Customer>(orm::Value(c));
    customer->rfm_segment = row.segment;
    customer->recency_score = row.r;
    customer->total_spent = row.spent;
    s.commit();
  }
  new_customer({.store = "store-2"});
  auto page = client().get("/customer/analytics/rfm");
  ASSERT_EQ(page.status, 200) << page.body;
  const Json values = page.last_template().values;
  // Eight rows less the deleted one; the other store's customer does not count either.
  EXPECT_EQ(values["customers"].size(), 7u);
  EXPECT_EQ(values["segment_order"], Json::array({"loyal", "New", "Loyal", "at_risk"}));
  const Json& stats = values["segment_stats"];
  EXPECT_EQ(stats["loyal"]["count"], 2);
  // (4 + 5) / 2 = 4.5, and the total below is 100 + 250.5.
  EXPECT_DOUBLE_EQ(stats["loyal"]["avg_recency"].get<double>(), 4.5);
  EXPECT_DOUBLE_EQ(stats["loyal"]["total_value"].get<double>(), 350.5);
  // (1 + 2 + 2) / 3: customers who have spent nothing still count in the average.
  EXPECT_EQ(stats["at_risk"]["avg_recency"].get<double>(), 5.0 / 3.0);
  EXPECT_EQ(stats["New"]["avg_monetary"], 0.0);
  EXPECT_EQ(stats["Loyal"]["count"], 1);
  EXPECT_EQ(values["segments"]["at_risk"].size(), 3u);
  EXPECT_EQ(values["settings"]["recency_weight"], 1.0);
}

}  // namespace
}  // namespace kov::customer_testing
