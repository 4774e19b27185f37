// The scoring run over the whole customer base, the ratio-to-segment table, and the operations on
// the scores and their settings.
#include "services/customers/rfm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/sync_record.h"
#include "services/customers/records.h"
#include "services/customers/scope.h"
#include "services/transaction.h"

namespace kov::services::customers {
namespace {

struct RawValues {
  std::optional<orm::Timestamp> last_purchase;
  int count = 0;
  double spent = 0.0;
};

// Live sales per customer in one pass of the database: the latest sale time, the number of sales and
// the sum of their totals (a sale without a time or a total is counted but adds nothing there).
std::unordered_map<std::string, RawValues> raw_values(orm::Session& session) {
  std::unordered_map<std::string, RawValues> out;
  const orm::Rows rows = session.execute(
      "SELECT customer_uuid, MAX(sale_date), COUNT(*), SUM(total) FROM sale "
      "WHERE customer_uuid IS NOT NULL AND deleted IS NOT 1 GROUP BY customer_uuid");
  out.reserve(rows.size());
  for (const orm::Row& row : rows) {
    RawValues v;
    if (!row[1].is_null()) v.last_purchase = orm::parse_timestamp(row[1].as_text());
    v.count = static_cast<int>(row[2].as_integer());
    v.spent = row[3].is_null() ? 0.0 : row[3].as_real();
    out.emplace(row[0].as_text(), v);
  }
  return out;
}

long long whole_days(orm::Timestamp from, orm::Timestamp to) {
  return std::chrono::floor<std::chrono::days>(to - from).count();
}

}  // namespace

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
  if (!(scaled < 4)) return 5;  // also a value above 1: a purchase later than now
  if (scaled < 0) return 1;
  return static_cast<int>(scaled) + 1;
}

double RFMService::weighted_ratio(double recency, double frequency, double monetary,
                                  const models::RFMSettings& s) {
  const double wr = s.recency_weight.value_or(1.0), wf = s.frequency_weight.value_or(1.0),
               wm = s.monetary_weight.value_or(1.0);
  const double max_composite = 5 * (wr + wf + wm);
  // A zero or negative sum gives no meaningful ratio (and zero would divide by zero).
  if (!(max_composite > 0)) throw std::domain_error("the RFM weights add up to zero or less");
  return (recency * wr + frequency * wf + monetary * wm) / max_composite;
}

namespace {

void score_all(orm::Session& session, orm::Timestamp now, const std::optional<std::string>& store) {
  // The scores are spread over the figures read here: a sale committed in between would be missed.
  WriteTurn turn(session);
  auto query = models::active_query<models::Customer>(session);
  if (store) query.where("(store_uuid IS NULL OR store_uuid = :rfm_store)", {{"rfm_store", *store}});
  const std::vector<std::shared_ptr<models::Customer>> customers = query.order_by("rowid").all();
  if (customers.empty()) return;

  const auto raw = raw_values(session);
  std::optional<orm::Timestamp> min_date;
  int min_frequency = 0, max_frequency = 0;
  double min_monetary = 0, max_monetary = 0;
  bool first = true;
  for (const auto& c : customers) {
    const auto it = raw.find(c->uuid);
    const RawValues v = it == raw.end() ? RawValues{} : it->second;
    c->last_purchase_date = v.last_purchase;
    c->purchase_count = v.count;
    c->total_spent = v.spent;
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
    if (count == 0) {
      c->recency_score = 1;
      c->frequency_score = 1;
      c->monetary_score = 1.0;
      c->rfm_segment = "New";
      continue;
    }
    int recency = 1;
    if (c->last_purchase_date) {
      const long long since_last = whole_days(*c->last_purchase_date, now);
      const long long total_range = whole_days(oldest, now);
      recency =
          total_range > 0
              ? RFMService::score_of(1.0 - static_cast<double>(since_last) / static_cast<double>(total_range))
              : 5;
    }
    const int frequency = max_frequency != min_frequency
                              ? RFMService::score_of(static_cast<double>(count - min_frequency) /
                                                     (max_frequency - min_frequency))
                              : (count > 0 ? 5 : 1);
    const double spent = c->total_spent.value_or(0.0);
    const int monetary = max_monetary != min_monetary
                             ? RFMService::score_of((spent - min_monetary) / (max_monetary - min_monetary))
                             : (spent > 0 ? 5 : 1);
    c->recency_score = recency;
    c->frequency_score = frequency;
    c->monetary_score = monetary;
    c->rfm_segment =
        RFMService::determine_segment(RFMService::weighted_ratio(recency, frequency, monetary, *settings));
  }
  turn.commit();
}

}  // namespace

void RFMService::calculate_rfm_for_all_customers(orm::Session& session, orm::Timestamp now,
                                                 const std::optional<std::string>& store) {
  score_all(session, now, store);
}

Outcome<Done> refresh_customer_segment(orm::Session& session, const std::string& uuid,
                                       const std::optional<std::string>& store) {
  WriteTurn turn(session);
  auto c = find_customer(session, uuid, store);
  if (!c) return refuse(RefusalKind::not_found, "Customer not found");
  c->calculate_rfm_values(session);
  const auto settings = models::get_rfm_settings(session);
  const int r = c->recency_score.value_or(0), f = c->frequency_score.value_or(0);
  const double m = c->monetary_score.value_or(0.0);
  // Scores come only from a full run; a customer who has none yet, or has bought nothing, stays new.
  if (c->purchase_count.value_or(0) == 0 || (r == 0 && f == 0 && m == 0))
    c->rfm_segment = "New";
  else
    c->rfm_segment = RFMService::determine_segment(RFMService::weighted_ratio(r, f, m, *settings));
  turn.commit();
  return Done{};
}

Outcome<std::shared_ptr<models::RFMSettings>> save_rfm_settings(
    orm::Session& session, const RFMSettingsInput& input, orm::Timestamp now,
    const std::optional<std::string>& scoring_store) {
  if (!(input.recency_weight + input.frequency_weight + input.monetary_weight > 0))
    return refuse("the three weights must add up to more than zero");
  std::shared_ptr<models::RFMSettings> settings;
  {
    WriteTurn turn(session);
    settings = models::get_rfm_settings(session);
    settings->recency_weight = input.recency_weight;
    settings->frequency_weight = input.frequency_weight;
    settings->monetary_weight = input.monetary_weight;
    settings->high_recency_threshold = input.high_recency_threshold;
    settings->high_frequency_threshold = input.high_frequency_threshold;
    settings->high_monetary_threshold = input.high_monetary_threshold;
    settings->updated_by = input.updated_by;
    turn.commit();
  }
  RFMService::calculate_rfm_for_all_customers(session, now, scoring_store);
  return settings;
}

SegmentOverview segment_overview(orm::Session& session, const std::optional<std::string>& store) {
  SegmentOverview out;
  out.customers = active_customers(session, store);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < out.customers.size(); ++i) {
    const CustomerRow& c = out.customers[i];
    const std::string segment = c.rfm_segment.value_or("");
    auto [it, added] = index.emplace(segment, out.segments.size());
    if (added) out.segments.push_back(SegmentSummary{segment, {}, 0, 0, 0, 0});
    SegmentSummary& s = out.segments[it->second];
    s.members.push_back(i);
    // Sums first; they become averages below.
    s.avg_recency += c.recency_score.value_or(0);
    s.avg_frequency += c.frequency_score.value_or(0);
    s.avg_monetary += c.monetary_score.value_or(0.0);
    s.total_value += c.total_spent.value_or(0.0);
  }
  for (SegmentSummary& s : out.segments) {
    const double n = static_cast<double>(s.members.size());
    s.avg_recency /= n;
    s.avg_frequency /= n;
    s.avg_monetary /= n;
  }
  return out;
}

}  // namespace kov::services::customers
