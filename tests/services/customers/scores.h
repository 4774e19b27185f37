// A customer's stored scores and segment, compared whole in the scoring tests (-1 for a score not set).
#pragma once

#include <string>

#include "models/tenancy.h"

namespace kov::testing {

struct Scores {
  int r, f;
  double m;
  std::string segment;
  bool operator==(const Scores&) const = default;
};

inline Scores scores_of(const models::Customer& c) {
  return {c.recency_score.value_or(-1), c.frequency_score.value_or(-1), c.monetary_score.value_or(-1),
          c.rfm_segment.value_or("")};
}

}  // namespace kov::testing
