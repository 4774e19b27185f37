// Recency-frequency-monetary scoring of customers: each customer's raw values placed between the smallest
// and largest of the customer base, scored 1 to 5, weighted into one ratio and filed under a segment;
// one customer's segment refreshed, the scoring settings saved, and the segments as the dashboard
// shows them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/scoring_settings.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/customers/records.h"
#include "services/outcome.h"

namespace kov::services::customers {

// The most customers one write turn of a scoring run updates.
inline constexpr std::size_t kRFMSlice = 2000;

class RFMService {
 public:
  // Recomputes the raw values, scores and segment of every live customer (of `store` and of no store,
  // when a store is given; of every store otherwise) from their live sales, with the stored weights,
  // at the instant `now` (on the clock the sale dates are written in). Reads and computes without the
  // write lock, then writes only the customers whose values differ from the stored ones, and of them
  // only the fields that differ, in slices of at most `kRFMSlice` customers, each its own write turn
  // and commit: a checkout goes between two slices. A run with nothing new takes no write lock.
  // Throws on any failure: weights that add up to zero or less before anything is written; a failure
  // while writing rolls its slice back and stops the run, the slices committed before it staying (then
  // as a sentence of ours that says so, when one was). `notice` is called once at the end of a run that
  // had a customer to score (also one stopped after a committed slice).
  // With no live customer nothing is written and `notice` is not called.
  static void calculate_rfm_for_all_customers(orm::Session& session, orm::Timestamp now,
                                              const std::optional<std::string>& store = std::nullopt,
                                              const std::function<void()>& notice = {});
  // The segment of a weighted ratio, from "champions" (0.8 and above) down to "lost" (below 0.05).
  static std::string determine_segment(double ratio);
  // The 1-to-5 score of a value normalised to the range 0..1: trunc(n x 5) + 1, held within 1..5.
  static int score_of(double normalized);
  // recency x wr + frequency x wf + monetary x wm over 5 x (wr + wf + wm). Throws std::domain_error
  // when the weights add up to zero or less.
  static double weighted_ratio(double recency, double frequency, double monetary,
                               const models::RFMSettings& s);
};

// Counts the customer's raw values again and files them under the segment of their stored scores (a
// customer never scored, or who has bought nothing, stays "New"), and commits. The customer is looked
// for deleted or not, within the scope; `not_found` when not there. Throws after rollback when the
// stored weights add up to zero or less.
Outcome<Done> refresh_customer_segment(orm::Session& session, const std::string& uuid,
                                       const std::optional<std::string>& store);

// The scoring settings as a manager sets them.
struct RFMSettingsInput {
  double recency_weight = 1.0, frequency_weight = 1.0, monetary_weight = 1.0;
  int high_recency_threshold = 3, high_frequency_threshold = 3, high_monetary_threshold = 3;
  std::string updated_by;
};
// Stores the settings and commits, then scores every customer of `scoring_store` (as
// `calculate_rfm_for_all_customers` takes it, `notice` with it) at `now` with them. Refused (`invalid`,
// nothing stored) when the weights do not add up to more than zero: every scoring run divides by their
// sum. A failure of the scoring run propagates, the settings already stored.
Outcome<std::shared_ptr<models::RFMSettings>> save_rfm_settings(
    orm::Session& session, const RFMSettingsInput& input, orm::Timestamp now,
    const std::optional<std::string>& scoring_store, const std::function<void()>& notice = {});

// The live customers of the scope (in the database's order, as plain rows) grouped by their stored
// segment, the segments in the order their first customer came, with each segment's averages of the
// stored scores and the sum of what its customers spent.
struct SegmentSummary {
  std::string segment;
  std::vector<std::size_t> members;  // indices into the overview's customers
  double avg_recency = 0, avg_frequency = 0, avg_monetary = 0, total_value = 0;
};
struct SegmentOverview {
  std::vector<CustomerRow> customers;
  std::vector<SegmentSummary> segments;
};
SegmentOverview segment_overview(orm::Session& session, const std::optional<std::string>& store);

}  // namespace kov::services::customers
