// Shifts take their start time at insert, the scoring settings row exists on demand, and dated
// finance records stamp their updates.
#include <gtest/gtest.h>

#include "ledger_support.h"
#include "models/scoring_settings.h"

namespace kov::testing {
namespace {

class ShiftAndScoring : public LedgerTest {};

TEST_F(ShiftAndScoring, ScoringSettingsAreMadeOnceWithDefaults) {
  EXPECT_EQ(session().query<models::RFMSettings>().count(), 0);
  auto first = models::get_rfm_settings(session());
  EXPECT_EQ(first->recency_weight, 1.0);
  EXPECT_EQ(first->high_monetary_threshold, 3);
  EXPECT_EQ(*first->store_uuid, kStore);
  auto again = models::get_rfm_settings(session());
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(session().query<models::RFMSettings>().count(), 1);

  // A deleted row is not the settings; a live row of this store is preferred.
  first->deleted = true;
  session().commit();
  auto replacement = models::get_rfm_settings(session());
  EXPECT_NE(replacement->uuid, first->uuid);
  EXPECT_EQ(session().query<models::RFMSettings>().count(), 2);
}

TEST_F(ShiftAndScoring, ShiftStartsWhenStored) {
  auto open = std::make_shared<models::POSShift>();
  open->user_uuid = cashier_;
  const auto before = models::utcnow();
  session().add(open);
  session().commit();
  ASSERT_TRUE(open->start_time);
  EXPECT_GE(*open->start_time, before);
  EXPECT_EQ(open->repr(), "<POSShift " + open->uuid + " by User " + cashier_ + " (Open)>");

  auto given = std::make_shared<models::POSShift>();
  given->user_uuid = cashier_;
  given->start_time = before - std::chrono::hours(3);
  session().add(given);
  session().commit();
  EXPECT_EQ(*given->start_time, before - std::chrono::hours(3));
}

TEST_F(ShiftAndScoring, ExpenseStampsItsUpdates) {
  auto e = std::make_shared<models::Expense>();
  e->date = orm::Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{5}};
  e->amount = 10;
  e->description = "Tea";
  session().add(e);
  session().commit();
  const auto inserted = *e->updated_at;
  session().refresh(*e);
  EXPECT_EQ(*e->updated_at, inserted) << "reading changes nothing";
  e->amount = 12;
  session().commit();
  EXPECT_GT(*e->updated_at, inserted);
}

}  // namespace
}  // namespace kov::testing
