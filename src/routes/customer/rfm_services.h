// Recency-frequency-monetary scoring of customers: each customer's raw values placed between the smallest
// and largest of the customer base, scored 1 to 5, weighted into one ratio and filed under a segment.
#pragma once

#include <optional>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/orm.h"

namespace kov::routes::rfm_services {

class RFMService {
 public:
  // Recomputes the raw values, scores and segment of every live customer (of `store` and of no store,
  // when a store is given; of every store otherwise) from their live sales, with the stored weights,
  // at the instant `now` (on the clock the sale dates are written in), and commits once. Throws on any
  // failure, weights that add up to zero or less included; nothing of the scores is then committed.
  // With no live customer nothing is written.
  static void calculate_rfm_for_all_customers(orm::Session& session, orm::Timestamp now,
                                              const std::optional<std::string>& store = std::nullopt);
  // The segment of a weighted ratio, from "champions" (0.8 and above) down to "lost" (below 0.05).
  static std::string determine_segment(double ratio);
  // The 1-to-5 score of a value normalised to the range 0..1: trunc(n x 5) + 1, held within 1..5.
  static int score_of(double normalized);
  // recency x wr + frequency x wf + monetary x wm over 5 x (wr + wf + wm). Throws std::domain_error
  // when the weights add up to zero or less.
  static double weighted_ratio(double recency, double frequency, double monetary,
                               const models::RFMSettings& s);
};

}  // namespace kov::routes::rfm_services
