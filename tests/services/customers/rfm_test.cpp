// Customer scoring as operations: the score and segment tables, full runs over small customer bases
// with hand-worked results, one customer's segment refreshed, the settings saved (and refused without
// writing), and the segments the dashboard shows.
#include "services/customers/rfm.h"

#include <chrono>

#include "services/customers/customer_operations.h"
#include "services/customers/scores.h"

namespace kov::testing {
namespace {

namespace customers = services::customers;
using customers::RFMService;
using services::RefusalKind;
using std::chrono::days;
using std::chrono::hours;
using Scoring = CustomerOperations;

const orm::Timestamp NOW = *orm::parse_timestamp("2026-06-15 12:00:00");

TEST(RFMScores, ScoreOfANormalisedValueIsItsFifthPlusOne) {
  const std::pair<double, int> cases[] = {{-0.5, 1}, {0.0, 1},  {0.199, 1}, {0.2, 2}, {0.399, 2}, {0.4, 3},
                                          {0.6, 4},  {0.79, 4}, {0.8, 5},   {1.0, 5}, {1.7, 5}};
  for (const auto& [n, score] : cases) EXPECT_EQ(RFMService::score_of(n), score) << n;
}

TEST(RFMScores, SegmentOfARatioIsTheFirstThresholdItReaches) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "champions"},
      {0.8, "champions"},
      {0.7999, "loyal"},
      {0.65, "loyal"},
      {0.6, "potential_loyalist"},
      {0.5, "potential_loyalist"},
      {0.49, "promising"},
      {0.35, "promising"},
      {0.2, "attention_needed"},
      {0.1999, "at_risk"},
      {0.1, "at_risk"},
      {0.05, "dormant"},
      {0.0499, "lost"},
      {0.0, "lost"},
  };
  for (const auto& [ratio, segment] : cases)
    EXPECT_EQ(RFMService::determine_segment(ratio), segment) << ratio;
}

TEST(RFMScores, WeightsDecideTheRatioInDoublePrecision) {
  models::RFMSettings s;
  EXPECT_EQ(RFMService::determine_segment(RFMService::weighted_ratio(1, 1, 1, s)), "attention_needed");
  s.recency_weight = s.frequency_weight = s.monetary_weight = 0.3;
  const double ratio = RFMService::weighted_ratio(1, 1, 1, s);
  EXPECT_LT(ratio, 0.2);
  EXPECT_EQ(RFMService::determine_segment(ratio), "at_risk");
  s.recency_weight = 2;
  s.frequency_weight = s.monetary_weight = -1;
  EXPECT_THROW(RFMService::weighted_ratio(5, 5, 5, s), std::domain_error);
  s.recency_weight = s.frequency_weight = s.monetary_weight = 0;
  EXPECT_THROW(RFMService::weighted_ratio(5, 5, 5, s), std::domain_error);
}

class ScoredStore : public CustomerOperations {
 protected:
  // A customer of the store with sales of the given totals at the given times.
  std::string buyer(const std::string& name, const std::vector<std::pair<orm::Timestamp, double>>& sales,
                    const std::string& store = kStore) {
    auto c = customer({.name = name, .store = store});
    for (const auto& [when, total] : sales) sale(*c, total, total, orm::format_timestamp(when), store);
    return c->uuid;
  }
  void run(const std::string& store = kStore) {
    RFMService::calculate_rfm_for_all_customers(session(), NOW, store);
  }
  Scores scores(const std::string& customer) { return scores_of(*fresh<models::Customer>(customer)); }
};

using RFMFullRun = ScoredStore;

TEST_F(RFMFullRun, ScoresAgainstTheWholeCustomerBase) {
  const std::string a = buyer("A", {});
  const std::string b = buyer("B", {{NOW - hours(3), 100}});
  const std::string c = buyer("C", {{NOW - hours(1), 100}, {NOW - hours(2), 150}, {NOW - hours(20), 50}});
  const std::string far = buyer("Far", {{NOW - days(30), 10}}, kOtherStore);
  run();
  EXPECT_EQ(scores(a), (Scores{1, 1, 1.0, "New"}));
  EXPECT_EQ(scores(b), (Scores{5, 2, 2.0, "potential_loyalist"}));  // ratio 9/15
  EXPECT_EQ(scores(c), (Scores{5, 5, 5.0, "champions"}));
  auto stored = fresh<models::Customer>(c);
  EXPECT_EQ(stored->purchase_count, 3);
  EXPECT_EQ(stored->total_spent, 300.0);
  EXPECT_EQ(stored->last_purchase_date, NOW - hours(1));
  EXPECT_EQ(scores(far), (Scores{0, 0, 0.0, "New"}));  // another store's customers are not scored here
}

TEST_F(RFMFullRun, ALoneCustomerIsOldestAndBiggestAtOnce) {
  const std::string only = buyer("Only", {{NOW - days(2), 20}, {NOW - days(2) - hours(5), 30}}, kOtherStore);
  run(kOtherStore);
  EXPECT_EQ(scores(only), (Scores{1, 5, 5.0, "loyal"}));  // ratio 11/15
}

TEST_F(RFMFullRun, RecencyIsPlacedInTheRangeOfWholeDays) {
  const std::string ten = buyer("Ten", {{NOW - days(10), 100}});
  const std::string two = buyer("Two", {{NOW - days(2), 100}});
  const std::string three = buyer("Three", {{NOW - days(3) - hours(23), 100}});  // 3 whole days
  const std::string ahead = buyer("Ahead", {{NOW + days(1), 100}});
  run();
  EXPECT_EQ(scores(ten).r, 1);
  EXPECT_EQ(scores(two).r, 5);
  EXPECT_EQ(scores(three).r, 4);
  EXPECT_EQ(scores(ahead).r, 5);
  EXPECT_EQ(scores(ten).f, 5);  // everyone bought once
  EXPECT_EQ(scores(ten).m, 5.0);
}

TEST_F(RFMFullRun, DeletedSalesAndDeletedCustomersTakeNoPart) {
  const std::string undone = buyer("Undone", {{NOW - hours(1), 500}});
  const std::string big = buyer("Big", {{NOW - hours(1), 100}});
  const std::string gone = buyer("Gone", {{NOW - hours(1), 10000}});
  for (const auto& sale :
       session().query<models::Sale>().filter_by("customer_uuid", orm::Value(undone)).all())
    sale->deleted = true;
  auto g = session().get<models::Customer>(orm::Value(gone));
  g->deleted = true;
  g->rfm_segment = "kept";
  session().commit();
  run();
  EXPECT_EQ(scores(undone), (Scores{1, 1, 1.0, "New"}));
  EXPECT_EQ(fresh<models::Customer>(undone)->purchase_count, 0);
  // Big is compared with Undone's nothing only, not with Gone's 10000.
  EXPECT_EQ(scores(big), (Scores{5, 5, 5.0, "champions"}));
  EXPECT_EQ(scores(gone), (Scores{0, 0, 0.0, "kept"}));
}

TEST_F(Scoring, ARefreshFilesTheStoredScoresUnderTheirSegment) {
  auto fresh_buyer = customer({.name = "Fresh"});
  sale(*fresh_buyer, 100, 100);
  auto newcomer = customer({.name = "Newcomer"});
  auto scored = customer({.name = "Scored", .deleted = true});  // the refresh still finds it
  sale(*scored, 100, 100);
  scored->recency_score = scored->frequency_score = 2;
  scored->monetary_score = 2.0;
  session().commit();
  struct Case {
    std::shared_ptr<models::Customer> who;
    std::string segment;
    int purchases;
  } cases[] = {
      {fresh_buyer, "New", 1},  // never scored: not "lost"
      {newcomer, "New", 0},
      {scored, "promising", 1},  // 6/15 = 0.4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.who->name);
    ASSERT_TRUE(customers::refresh_customer_segment(session(), c.who->uuid, std::string(kStore)));
    auto stored = fresh<models::Customer>(c.who->uuid);
    EXPECT_EQ(stored->rfm_segment, c.segment);
    EXPECT_EQ(stored->purchase_count, c.purchases);
  }
  auto far = customer({.store = std::string(kOtherStore)});
  const auto refused = customers::refresh_customer_segment(session(), far->uuid, std::string(kStore));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal().kind, RefusalKind::not_found);
}

TEST_F(Scoring, SavedSettingsScoreEveryoneAndRefusedWeightsStoreNothing) {
  auto ada = customer();
  sale(*ada, 100, 100, orm::format_timestamp(NOW - std::chrono::hours(1)));
  const customers::RFMSettingsInput saved{2, 0, -1, 4, -2, 5, "ada.manager"};
  const auto stored = customers::save_rfm_settings(session(), saved, NOW, std::string(kStore));
  ASSERT_TRUE(stored) << stored.refusal().message;
  {
    auto other = open_session();
    auto s = models::get_rfm_settings(*other);
    EXPECT_EQ(s->recency_weight, 2.0);
    EXPECT_EQ(s->monetary_weight, -1.0);
    EXPECT_EQ(s->high_frequency_threshold, -2);
    EXPECT_EQ(s->high_monetary_threshold, 5);
    EXPECT_EQ(s->updated_by, "ada.manager");
  }
  // Scores 5, 5, 5 with weights 2, 0, -1: 5 / 5 = 1.
  EXPECT_EQ(fresh<models::Customer>(ada->uuid)->rfm_segment, "champions");

  for (const customers::RFMSettingsInput& refused : {customers::RFMSettingsInput{0, 0, 0, 3, 3, 3, "x"},
                                                     customers::RFMSettingsInput{2, -1, -1, 3, 3, 3, "x"}}) {
    const auto outcome = customers::save_rfm_settings(session(), refused, NOW, std::string(kStore));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.refusal().message, "the three weights must add up to more than zero");
    auto other = open_session();
    EXPECT_EQ(models::get_rfm_settings(*other)->recency_weight, 2.0);
  }
}

TEST_F(Scoring, AFailedRunRollsBackEveryScore) {
  auto ada = customer();
  sale(*ada, 100, 100);
  auto settings = models::get_rfm_settings(session());
  settings->recency_weight = settings->frequency_weight = settings->monetary_weight = 0.0;
  session().commit();
  EXPECT_THROW(RFMService::calculate_rfm_for_all_customers(session(), NOW, std::string(kStore)),
               std::domain_error);
  EXPECT_FALSE(session().in_transaction());
  EXPECT_EQ(fresh<models::Customer>(ada->uuid)->purchase_count.value_or(0), 0);  // a run would count 1
}

TEST_F(Scoring, TheOverviewGroupsLiveCustomersByStoredSegmentInTheOrderMet) {
  struct Row {
    const char* segment;
    int r;
    double spent;
    bool deleted = false;
  } rows[] = {{"loyal", 4, 100.0},  {"New", 0, 0.0},     {"loyal", 5, 250.5},
              {"at_risk", 1, 10.0}, {"at_risk", 2, 0.0}, {"loyal", 1, 999.0, true}};
  for (const Row& row : rows) {
    auto c = customer({.deleted = row.deleted});
    c->rfm_segment = row.segment;
    c->recency_score = row.r;
    c->total_spent = row.spent;
    session().commit();
  }
  customer({.store = std::string(kOtherStore)});
  const auto overview = customers::segment_overview(session(), std::string(kStore));
  EXPECT_EQ(overview.customers.size(), 5u);
  ASSERT_EQ(overview.segments.size(), 3u);
  const auto& loyal = overview.segments[0];
  EXPECT_EQ(loyal.segment, "loyal");
  EXPECT_EQ(loyal.members, (std::vector<std::size_t>{0, 2}));
  EXPECT_DOUBLE_EQ(loyal.avg_recency, 4.5);
  EXPECT_DOUBLE_EQ(loyal.total_value, 350.5);
  EXPECT_EQ(overview.segments[1].segment, "New");
  EXPECT_EQ(overview.segments[2].segment, "at_risk");
  EXPECT_DOUBLE_EQ(overview.segments[2].avg_recency, 1.5);
  EXPECT_TRUE(customers::segment_overview(session(), std::nullopt).segments.empty());
}

}  // namespace
}  // namespace kov::testing
