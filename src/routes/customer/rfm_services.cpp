// The scoring run over the whole customer base and the ratio-to-segment table.
#include "routes/customer/rfm_services.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/scoring_settings.h"
#include "models/sync_record.h"
#include "sync/sync_utils.h"

namespace kov::routes::rfm_services {
namespace {

// The defaults describe a customer without live sales; the scoring run uses them for customers the
// query returned no row for.
struct RawValues {
  std::optional<orm::Timestamp> last_purchase;
  int count = 0;
  double spent = 0.0;
};

// Live sales per customer in one pass of the database: the latest sale time, the number of sales and
// the sum of their totals (a sale without a time or a total is counted but adds nothing there).
std::unordered_map<std::string, RawValues> raw_values(orm::Session& session) {
  std::unordered_map<std::string, RawValues> out;
  // "IS NOT 1" also keeps sales whose deleted flag is NULL, which "<> 1" would drop, because
  // comparing with NULL is never true in SQL.
  const orm::Rows rows = session.execute(
      "SELECT customer_uuid, MAX(sale_date), COUNT(*), SUM(total) FROM sale "
      "WHERE customer_uuid IS NOT NULL AND deleted IS NOT 1 GROUP BY customer_uuid");
  out.reserve(rows.size());
  for (const orm::Row& row : rows) {
    RawValues v;
    if (!row[1].is_null()) v.last_purchase = orm::parse_timestamp(row[1].as_text());
    v.count = static_cast<int>(row[2].as_integer());
    // SUM yields NULL when every total in the group is NULL, hence the fallback to 0.
    v.spent = row[3].is_null() ? 0.0 : row[3].as_real();
    // GROUP BY gives one row per customer, so emplace meets no key twice.
    out.emplace(row[0].as_text(), v);
  }
  return out;
}

// Rounds down, not towards zero: 36 hours make 1 day, and a "from" one hour after "to" makes -1.
long long whole_days(orm::Timestamp from, orm::Timestamp to) {
  return std::chrono::floor<std::chrono::days>(to - from).count();
}

}  // namespace

// The table must stay in descending order, since the first threshold reached wins: 0.7 misses 0.8,
// reaches 0.65 and gives "loyal".
std::string RFMService::determine_segment(double ratio) {
  static const std::pair<double, const char*> kSegments[] = {
      {0.8, "champions"},        {0.65, "loyal"},  {0.5, "potential_loyalist"}, {0.35, "promising"},
      {0.2, "attention_needed"}, {0.1, "at_risk"}, {0.05, "dormant"},
  };
  for (const auto& [threshold, name] : kSegments)
    if (ratio >= threshold) return name;
  return "lost";
}

int RFMService::score_of(double normalized) {
  const double scaled = std::trunc(normalized * 5);
  // Written as a negation so that NaN, for which every comparison is false, is caught before the
  // cast to int.
  if (!(scaled < 4)) return 5;  // also a value above 1: a purchase later than now
  if (scaled < 0) return 1;
  return static_cast<int>(scaled) + 1;
}

double RFMService::weighted_ratio(double recency, double frequency, double monetary,
                                  const models::RFMSettings& s) {
  const double wr = s.recency_weight.value_or(1.0), wf = s.frequency_weight.value_or(1.0),
               wm = s.monetary_weight.value_or(1.0);
  // This is the weighted sum of a customer scoring 5 three times, the best possible with
  // non-negative weights. With all weights at 1, scores 4, 3 and 2 give 9 / 15 = 0.6, a
  // "potential_loyalist".
  const double max_composite = 5 * (wr + wf + wm);
  // A zero or negative sum gives no meaningful ratio (and zero would divide by zero).
  if (!(max_composite > 0)) throw std::domain_error("the RFM weights add up to zero or less");
  return (recency * wr + frequency * wf + monetary * wm) / max_composite;
}

// Works in two passes: the first stores the raw values and finds the extremes, the second scores
// against them. They cannot be merged, because any later customer may still move an extreme.
void RFMService::calculate_rfm_for_all_customers(orm::Session& session, orm::Timestamp now,
                                                 const std::optional<std::string>& store) {
  auto query = models::active_query<models::Customer>(session);
  if (store) query.where("(store_uuid IS NULL OR store_uuid = :rfm_store)", {{"rfm_store", *store}});
  const std::vector<std::shared_ptr<models::Customer>> customers = query.order_by("rowid").all();
  // Leaves before the commit and the activity mark.
  if (customers.empty()) return;

  const auto raw = raw_values(session);
  std::optional<orm::Timestamp> min_date;
  int min_frequency = 0, max_frequency = 0;
  double min_monetary = 0, max_monetary = 0;
  // The extremes are seeded from the first customer; starting the minimums at 0 would keep them
  // there even when everyone has bought something.
  bool first = true;
  for (const auto& c : customers) {
    const auto it = raw.find(c->uuid);
    const RawValues v = it == raw.end() ? RawValues{} : it->second;
    c->last_purchase_date = v.last_purchase;
    c->purchase_count = v.count;
    c->total_spent = v.spent;
    // This finds the oldest among the customers' latest purchases, not the oldest sale. Customers
    // without a dated sale are passed over.
    if (v.last_purchase && (!min_date || *v.last_purchase < *min_date)) min_date = v.last_purchase;
    if (first) {
      min_frequency = max_frequency = v.count;
      min_monetary = max_monetary = v.spent;
      first = false;
    }
    min_frequency = std::min(min_frequency, v.count);
    max_frequency = std::max(max_frequency, v.count);
    min_monetary = std::min(min_monetary, v.spent);
    max_monetary = std::max(max_monetary, v.spent);
  }
  const orm::Timestamp oldest = min_date.value_or(now);
  const auto settings = models::get_rfm_settings(session);

  for (const auto& c : customers) {
    const int count = c->purchase_count.value_or(0);
    // Customers without sales bypass the ratio table, yet their zeros already took part in the
    // minimums above.
    if (count == 0) {
      c->recency_score = 1;
      c->frequency_score = 1;
      c->monetary_score = 1.0;
      c->rfm_segment = "New";
      continue;
    }
    // Stays 1 for a customer whose sales carry no time.
    int recency = 1;
    if (c->last_purchase_date) {
      const long long since_last = whole_days(*c->last_purchase_date, now);
      const long long total_range = whole_days(oldest, now);
      // With the oldest latest purchase 100 days back and this one 30 days back, 1 - 0.3 = 0.7
      // scores 4. When the range is not even one whole day there is nothing to divide by, and
      // dated customers get 5.
      recency = total_range > 0
                    ? score_of(1.0 - static_cast<double>(since_last) / static_cast<double>(total_range))
                    : 5;
    }
    // When every customer has the same count the spread is zero and cannot be a divisor, so the
    // score comes from the count itself. Otherwise, with counts from 0 to 10, a count of 5 gives
    // 0.5 and scores 3.
    const int frequency =
        max_frequency != min_frequency
            ? score_of(static_cast<double>(count - min_frequency) / (max_frequency - min_frequency))
            : (count > 0 ? 5 : 1);
    const double spent = c->total_spent.value_or(0.0);
    const int monetary = max_monetary != min_monetary
                             ? score_of((spent - min_monetary) / (max_monetary - min_monetary))
                             : (spent > 0 ? 5 : 1);
    c->recency_score = recency;
    c->frequency_score = frequency;
    c->monetary_score = monetary;
    c->rfm_segment = determine_segment(weighted_ratio(recency, frequency, monetary, *settings));
  }
  session.commit();
  // Marked only after the commit has gone through, so a failed run signals no activity.
  sync::_mark_activity();
}

}  // namespace kov::routes::rfm_services
