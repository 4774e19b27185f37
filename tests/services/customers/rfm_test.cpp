// Customer scoring as operations: the score and segment tables, full runs over small customer bases
// with hand-worked results, one customer's segment refreshed, the settings saved (and refused without
// writing), and the segments the dashboard shows.
#include "services/customers/rfm.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "models/field_marks.h"
#include "models/sync_record.h"
#include "platform/text/said.h"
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

// The runs take the present as an argument. With this fixed value, the ages of the sales and the
// scores worked out below do not depend on the day the tests run.
const orm::Timestamp NOW = *orm::parse_timestamp("2026-06-15 12:00:00");

TEST(RFMScores, ScoreOfANormalisedValueIsItsFifthPlusOne) {
  const std::pair<double, int> cases[] = {{-0.5, 1}, {0.0, 1},  {0.199, 1}, {0.2, 2}, {0.399, 2}, {0.4, 3},
                                          {0.6, 4},  {0.79, 4}, {0.8, 5},   {1.0, 5}, {1.7, 5}};
  for (const auto& [n, score] : cases) EXPECT_EQ(RFMService::score_of(n), score) << n;
}

// Thresholds are inclusive and tried from the highest down: 0.8 is champions while 0.7999 is
// loyal. Below the last one, 0.05, everything is lost.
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

// The ratio is the weighted sum of the scores over five times the sum of the weights, so scores of
// 1 with equal weights give 1/5 = 0.2, exactly on a threshold.
TEST(RFMScores, WeightsDecideTheRatioInDoublePrecision) {
  models::RFMSettings s;
  EXPECT_EQ(RFMService::determine_segment(RFMService::weighted_ratio(1, 1, 1, s)), "attention_needed");
  // On paper this is 0.9 / 4.5 = 0.2 again, but in doubles the result falls just below and the
  // segment drops to at_risk. Rearranging the arithmetic could move customers across a threshold.
  s.recency_weight = s.frequency_weight = s.monetary_weight = 0.3;
  const double ratio = RFMService::weighted_ratio(1, 1, 1, s);
  EXPECT_LT(ratio, 0.2);
  EXPECT_EQ(RFMService::determine_segment(ratio), "at_risk");
  // 2 - 1 - 1 = 0: the weights are not zero themselves but their sum is, and the sum is what the
  // ratio divides by. The function throws instead of returning infinity or NaN.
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
    // Each sale is paid in full, so it brings no receivable with it. The time goes through its
    // text form because the sale helper takes a string.
    for (const auto& [when, total] : sales) sale(*c, total, total, orm::format_timestamp(when), store);
    return c->uuid;
  }
  void run(const std::string& store = kStore) {
    RFMService::calculate_rfm_for_all_customers(session(), NOW, store);
  }
  // Reads the committed row in a new session, so the scores checked are those the run stored, not
  // those of an object still in the test's session.
  Scores scores(const std::string& customer) { return scores_of(*fresh<models::Customer>(customer)); }
};

using RFMFullRun = ScoredStore;

// B bought once for 100, against C's three purchases for 300. A third times five is 1.67, which
// gives score 2 for both frequency and money. Both bought on the day of the run, so both get
// recency 5. B's ratio is (5 + 2 + 2) / 15 = 0.6.
TEST_F(RFMFullRun, ScoresAgainstTheWholeCustomerBase) {
  const std::string a = buyer("A", {});
  const std::string b = buyer("B", {{NOW - hours(3), 100}});
  const std::string c = buyer("C", {{NOW - hours(1), 100}, {NOW - hours(2), 150}, {NOW - hours(20), 50}});
  const std::string far = buyer("Far", {{NOW - days(30), 10}}, kOtherStore);
  run();
  // A customer without purchases gets the lowest scores, not zeros, and the segment New instead of
  // the one a ratio of 0.2 would give.
  EXPECT_EQ(scores(a), (Scores{1, 1, 1.0, "New"}));
  EXPECT_EQ(scores(b), (Scores{5, 2, 2.0, "potential_loyalist"}));  // ratio 9/15
  EXPECT_EQ(scores(c), (Scores{5, 5, 5.0, "champions"}));
  auto stored = fresh<models::Customer>(c);
  EXPECT_EQ(stored->purchase_count, 3);
  EXPECT_EQ(stored->total_spent, 300.0);
  EXPECT_EQ(stored->last_purchase_date, NOW - hours(1));
  EXPECT_EQ(scores(far), (Scores{0, 0, 0.0, "New"}));  // another store's customers are not scored here
}

// With nobody to compare with, the customer's two days are the longest age in the store, hence
// recency 1, while two purchases and a total of 50 are the highest, hence 5 and 5. The later of
// the two sales sets the age.
TEST_F(RFMFullRun, ALoneCustomerIsOldestAndBiggestAtOnce) {
  const std::string only = buyer("Only", {{NOW - days(2), 20}, {NOW - days(2) - hours(5), 30}}, kOtherStore);
  run(kOtherStore);
  EXPECT_EQ(scores(only), (Scores{1, 5, 5.0, "loyal"}));  // ratio 11/15
}

// The range runs from 0 to 10 days. Two days give 1 - 2/10 = 0.8, score 5; three give 0.7, score
// 4; ten give 0, score 1.
TEST_F(RFMFullRun, RecencyIsPlacedInTheRangeOfWholeDays) {
  const std::string ten = buyer("Ten", {{NOW - days(10), 100}});
  const std::string two = buyer("Two", {{NOW - days(2), 100}});
  const std::string three = buyer("Three", {{NOW - days(3) - hours(23), 100}});  // 3 whole days
  // A sale dated after the run counts as zero days old. If it stretched the range to -1, Two would
  // get 8/11 = 0.73 and score 4 instead of 5.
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
  // A segment no scoring produces, so a run that touched the deleted customer would be seen
  // overwriting it.
  g->rfm_segment = "kept";
  session().commit();
  run();
  EXPECT_EQ(scores(undone), (Scores{1, 1, 1.0, "New"}));
  EXPECT_EQ(fresh<models::Customer>(undone)->purchase_count, 0);
  // Big is compared with Undone's nothing only, not with Gone's 10000.
  EXPECT_EQ(scores(big), (Scores{5, 5, 5.0, "champions"}));
  EXPECT_EQ(scores(gone), (Scores{0, 0, 0.0, "kept"}));
}

// A refresh recounts the purchases from the sales but does not score: the segment comes from the
// scores already stored. Scored keeps its twos, although a run over the same sale would work them
// out anew.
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
    // The count follows the live sales even for Fresh, whose segment stays New because it has no
    // scores yet.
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
  // A weight may be zero or negative as long as the sum is positive: 2 + 0 - 1 = 1. The thresholds
  // likewise are stored as given, -2 included.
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

  // Both sets add up to zero, one with nothing but zeros and one by cancelling out. Only the sum
  // decides the refusal.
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
  // Written straight into the settings record, because saving them through the operation would be
  // refused. The run then throws when it works out the first ratio.
  settings->recency_weight = settings->frequency_weight = settings->monetary_weight = 0.0;
  session().commit();
  EXPECT_THROW(RFMService::calculate_rfm_for_all_customers(session(), NOW, std::string(kStore)),
               std::domain_error);
  EXPECT_FALSE(session().in_transaction());
  // The count may never have been set, so an absent value reads as 0.
  EXPECT_EQ(fresh<models::Customer>(ada->uuid)->purchase_count.value_or(0), 0);  // a run would count 1
}

// Segments appear in the order in which their first customer is met, and members are positions in
// the overview's customer list: loyal holds customers 0 and 2.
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
  // One more customer of another store, who would raise the five live customers to six if the
  // scope were ignored.
  customer({.store = std::string(kOtherStore)});
  const auto overview = customers::segment_overview(session(), std::string(kStore));
  EXPECT_EQ(overview.customers.size(), 5u);
  ASSERT_EQ(overview.segments.size(), 3u);
  const auto& loyal = overview.segments[0];
  EXPECT_EQ(loyal.segment, "loyal");
  EXPECT_EQ(loyal.members, (std::vector<std::size_t>{0, 2}));
  // (4 + 5) / 2 = 4.5 and 100 + 250.5 = 350.5. The deleted loyal customer's recency 1 and 999
  // spent would change both figures.
  EXPECT_DOUBLE_EQ(loyal.avg_recency, 4.5);
  EXPECT_DOUBLE_EQ(loyal.total_value, 350.5);
  EXPECT_EQ(overview.segments[1].segment, "New");
  EXPECT_EQ(overview.segments[2].segment, "at_risk");
  EXPECT_DOUBLE_EQ(overview.segments[2].avg_recency, 1.5);
  EXPECT_TRUE(customers::segment_overview(session(), std::nullopt).segments.empty());
}


// ---- How a run writes ----------------------------------------------------------------------------

class RFMRunWrites : public ScoredStore {
 protected:
  void SetUp() override {
    ScoredStore::SetUp();
    // Setting up the fixture writes rows of its own, so the outbox is emptied for the tests to see
    // only what they cause.
    clear_outbox();
  }
  void clear_outbox() {
    session().execute("DELETE FROM operation_log");
    session().commit();
  }
  // A run that counts its activity notices.
  void run_counted(const std::string& store = kStore) {
    // The counter is never reset within a test, so later checks expect the sum over all runs so
    // far.
    RFMService::calculate_rfm_for_all_customers(session(), NOW, store, [this] { ++notices; });
  }
  struct Pending {
    std::string operation;
    nlohmann::json marks;
  };
  // The customer's waiting outbox rows, as stored.
  std::vector<Pending> pending(const std::string& customer) {
    auto other = open_session();
    std::vector<Pending> out;
    for (const auto& row : other->execute(
             "SELECT operation, changed_fields FROM operation_log WHERE record_uuid = :r AND status = 'PENDING'",
             {{"r", customer}}))
      out.push_back({row[0].as_text(), models::field_marks::from_text(
                                           row[1].is_null() ? std::nullopt : std::optional(row[1].as_text()))});
    return out;
  }
  // Marks that are not an object, such as those of a row without changed fields, give an empty
  // set.
  static std::set<std::string> keys(const nlohmann::json& marks) {
    std::set<std::string> out;
    if (marks.is_object())
      for (const auto& [name, mark] : marks.items()) out.insert(name);
    return out;
  }
  // `n` customers of the store who have bought nothing, copies of one, in the table's order.
  void many_customers(long n) {
    // One customer is written through the data layer, and the copies take their column values from
    // its row. With it the store holds n + 1 customers.
    auto first = customer({.name = "Copy"});
    std::string columns, values;
    for (const auto& c : models::Customer::orm_table().columns()) {
      const std::string name = orm::quote_identifier(c.name());
      columns += (columns.empty() ? "" : ", ") + name;
      std::string value = "src." + name;
      // Columns that must differ between copies are built from the counter. The uuid is its
      // zero-padded hexadecimal form, so copies sort by number and a test can name the last one.
      // Phones start with 07, apart from the helper's 080, and a NULL e-mail does not clash with
      // another NULL.
      if (c.name() == "uuid") value = "printf('%08x-0000-4000-8000-000000000000', k.i)";
      if (c.name() == "phone") value = "printf('07%09d', k.i)";
      if (c.name() == "email") value = "NULL";
      values += (values.empty() ? "" : ", ") + value;
    }
    // The recursive query counts from 1 to n and the whole set goes in with one statement, instead
    // of a commit for each customer.
    session().execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < :n) "
                      "INSERT INTO customer (" + columns + ") SELECT " + values +
                          " FROM k, customer src WHERE src.uuid = :first",
                      {{"n", n}, {"first", first->uuid}});
    session().commit();
  }
  // A run gives at least recency 1, even to a customer without purchases, while a score of 0 or
  // NULL fails the comparison. The query therefore counts exactly the customers a run has reached.
  long scored_count() {
    auto other = open_session();
    return other->execute("SELECT COUNT(*) FROM customer WHERE recency_score > 0").at(0)[0].as_integer();
  }
  int notices = 0;
};

TEST_F(RFMRunWrites, OnlyWhatChangedIsWrittenAndMarkedAsTheScoringsOwn) {
  const std::string steady = buyer("Steady", {{NOW - days(3), 100}});
  const std::string edited = buyer("Edited", {{NOW - days(1), 40}});
  const std::string idle = buyer("Idle", {});
  run_counted();
  EXPECT_EQ(notices, 1);
  // Drops the rows of setting up and of the first run. What is pending afterwards comes from the
  // hand edit, the new sale and the second run.
  clear_outbox();

  // A person changes Edited's name and credit limit, then Edited buys again: the next run's change of
  // the figures joins the waiting row of the person's change, which keeps the person's fields.
  {
    auto c = session().get<models::Customer>(orm::Value(edited));
    c->name = "Edited by hand";
    c->credit_limit = 750;
    session().commit();
  }
  // Raises Edited from one purchase of 40 to two with a total of 100 and a later last purchase, so
  // the second run has three figures to change.
  sale(*fresh<models::Customer>(edited), 60, 60, orm::format_timestamp(NOW - hours(2)));
  run_counted();
  EXPECT_EQ(notices, 2);

  const auto& computed = models::field_marks::computed_columns("customer");
  const std::set<std::string> computed_set(computed.begin(), computed.end());
  const auto rows = pending(edited);
  ASSERT_EQ(rows.size(), 1u) << "merged into the waiting row, not a second one";
  EXPECT_EQ(rows[0].operation, "UPDATE");
  std::set<std::string> expected = {"name", "credit_limit", "purchase_count", "total_spent", "last_purchase_date"};
  const std::set<std::string> marked = keys(rows[0].marks);
  for (const auto& k : expected) EXPECT_TRUE(marked.count(k)) << k << " in " << rows[0].marks.dump();
  // The other direction of the check: besides the two fields edited by hand, nothing but computed
  // columns may be marked. A run that marked a field it had not changed would claim it as an edit.
  for (const auto& k : marked) EXPECT_TRUE(computed_set.count(k) || k == "name" || k == "credit_limit") << k;
  // The mark keeps the value from before the run, 40, although the row was already waiting because
  // of the hand edit.
  EXPECT_EQ(rows[0].marks["total_spent"]["from"], nlohmann::json(40.0));
  auto stored = fresh<models::Customer>(edited);
  EXPECT_EQ(stored->name, "Edited by hand");
  EXPECT_EQ(stored->credit_limit, 750.0);
  EXPECT_EQ(stored->purchase_count, 2);

  // Steady's figures are the same; only its scores moved with the others' (its recency now sits in a
  // range that Edited's new sale did not widen, so at most the scores are marked).
  for (const auto& row : pending(steady))
    for (const auto& k : keys(row.marks)) EXPECT_TRUE(computed_set.count(k)) << k;
  EXPECT_TRUE(pending(idle).empty()) << "a customer whose values did not change is not written";
}

// The repeat uses the same NOW and the same sales, so every value comes out equal to the stored
// one and there is nothing to write.
TEST_F(RFMRunWrites, ARunWithNothingNewTakesNoWriteLock) {
  const std::string a = buyer("A", {{NOW - days(3), 100}});
  buyer("B", {{NOW - days(1), 30}, {NOW - hours(5), 20}});
  buyer("C", {});
  run_counted();
  clear_outbox();
  // Kept to show that the repeat did not even touch the row's time of last change.
  const auto before = fresh<models::Customer>(a)->last_updated;
  // Another writer holds the lock for the whole repeat: a repeat that wanted it would wait on it.
  auto holder = open_session();
  ASSERT_TRUE(holder->begin_write());
  run_counted();
  holder->rollback();
  EXPECT_EQ(notices, 2) << "a run that scored customers sends its notice even with nothing to write";
  EXPECT_EQ(fresh<models::Customer>(a)->last_updated, before);
  auto other = open_session();
  EXPECT_EQ(other->execute("SELECT COUNT(*) FROM operation_log").at(0)[0].as_integer(), 0);
}

// The first run finds no customer at all and the second finds one only in another store. Neither
// scored anybody, so neither sends a notice.
TEST_F(RFMRunWrites, NoCustomerMeansNoNotice) {
  run_counted();
  customer({.store = std::string(kOtherStore)});
  run_counted();
  EXPECT_EQ(notices, 0);
}

TEST_F(RFMRunWrites, EverySliceIsCommittedOnItsOwnAndAFailureKeepsTheOnesBefore) {
  // Five more than a slice, and the copied customer makes six. The first slice is full and the
  // second holds the remaining six, among them the one whose write will fail.
  const long n = static_cast<long>(services::customers::kRFMSlice) + 5;
  many_customers(n);  // with the copied one: kRFMSlice + 6 customers, none scored yet
  clear_outbox();
  // The last customer's write fails for real, in the database, as a full disk or a damaged page would.
  session().execute(
      "CREATE TRIGGER refuse_scores BEFORE UPDATE OF recency_score ON customer "
      "WHEN NEW.uuid = printf('%08x-0000-4000-8000-000000000000', " + std::to_string(n) +
      ") BEGIN SELECT RAISE(ABORT, 'refused'); END");
  session().commit();
  try {
    run_counted();
    FAIL() << "the run went through";
  } catch (const std::runtime_error& e) {
    const std::string said = text::shown_text(e, "");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with these words. Whatever follows them is left open.
    EXPECT_EQ(said.rfind("the run stopped after " + std::to_string(services::customers::kRFMSlice) + " of " +
                             std::to_string(n + 1) + " customers",
                         0),
              0u)
        << e.what();
  }
  EXPECT_FALSE(session().in_transaction());
  // The customers of the second slice written before the failing one are rolled back with it, so
  // the count is a whole slice and not n.
  EXPECT_EQ(scored_count(), static_cast<long>(services::customers::kRFMSlice)) << "the first slice stays";
  EXPECT_EQ(notices, 1) << "the committed slice is told about";
  {
    auto other = open_session();
    EXPECT_EQ(other->execute("SELECT COUNT(*) FROM operation_log WHERE table_name = 'customer'").at(0)[0].as_integer(),
              static_cast<long>(services::customers::kRFMSlice))
        << "each written customer with its outbox row, the failed slice's none";
  }

  // Without the trigger the same customer can be written. The next run works over everyone again,
  // but only the six left over have values that changed.
  session().execute("DROP TRIGGER refuse_scores");
  session().commit();
  run_counted();
  EXPECT_EQ(scored_count(), n + 1) << "the next run completes the rest";
  // The second run adds a single notice, although its customers span two slices.
  EXPECT_EQ(notices, 2);
}

}  // namespace
}  // namespace kov::testing
