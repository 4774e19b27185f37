// The scoring run over the whole customer base, the ratio-to-segment table, and the operations on
// the scores and their settings.
#include "services/customers/rfm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/turn.h"
#include "models/computed_writes.h"
#include "models/sync_record.h"
#include "platform/orm/deferred_checkpoint.h"
#include "platform/text/said.h"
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
  // One pass over the table, grouped apart: walking the index of the customer reads the sales in its
  // order, a page of the table for nearly every sale.
  const orm::Rows rows = session.execute(
      "SELECT customer_uuid, MAX(sale_date), COUNT(*), SUM(total) FROM sale "
      "WHERE customer_uuid IS NOT NULL AND deleted IS NOT 1 GROUP BY +customer_uuid");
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

// A customer's scoring values: as stored, or as a run gives them.
struct Figures {
  std::optional<orm::Timestamp> last_purchase;
  std::optional<int> count, recency, frequency;
  std::optional<double> spent, monetary;
  std::optional<std::string> segment;
  bool operator==(const Figures&) const = default;
};

struct Scored {
  std::string uuid;
  Figures stored, fresh;
  bool unreadable = false;  // a stored time that reads as none: written again whatever the run gives
};

std::optional<int> int_of(const orm::Value& v) {
  if (v.is_null()) return std::nullopt;
  return static_cast<int>(v.as_integer());
}
std::optional<double> real_of(const orm::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_real();
}

// The live customers of the scope as plain rows, in the table's order, with their stored values.
std::vector<Scored> stored_customers(orm::Session& session, const std::optional<std::string>& store) {
  std::string sql =
      "SELECT uuid, last_purchase_date, purchase_count, total_spent, recency_score, frequency_score, "
      "monetary_score, rfm_segment FROM customer WHERE " +
      models::active_condition(models::Customer::orm_table());
  orm::Params params;
  if (store) {
    sql += " AND (store_uuid IS NULL OR store_uuid = :rfm_store)";
    params.emplace_back("rfm_store", orm::Value(*store));
  }
  const orm::Rows rows = session.execute(sql + " ORDER BY rowid", params);
  std::vector<Scored> out;
  out.reserve(rows.size());
  for (const orm::Row& row : rows) {
    Scored c;
    c.uuid = row[0].as_text();
    if (!row[1].is_null()) {
      c.stored.last_purchase = orm::parse_timestamp(row[1].as_text());
      c.unreadable = !c.stored.last_purchase;
    }
    c.stored.count = int_of(row[2]);
    c.stored.spent = real_of(row[3]);
    c.stored.recency = int_of(row[4]);
    c.stored.frequency = int_of(row[5]);
    c.stored.monetary = real_of(row[6]);
    if (!row[7].is_null()) c.stored.segment = row[7].as_text();
    out.push_back(std::move(c));
  }
  return out;
}

// Every customer's new values, placed within the ranges of the whole list. Throws before anything is
// written when the weights give no ratio.
void score(std::vector<Scored>& customers, const std::unordered_map<std::string, RawValues>& raw,
           orm::Timestamp now, const models::RFMSettings& settings) {
  std::optional<orm::Timestamp> min_date;
  int min_frequency = 0, max_frequency = 0;
  double min_monetary = 0, max_monetary = 0;
  bool first = true;
  for (Scored& c : customers) {
    const auto it = raw.find(c.uuid);
    const RawValues v = it == raw.end() ? RawValues{} : it->second;
    c.fresh.last_purchase = v.last_purchase;
    c.fresh.count = v.count;
    c.fresh.spent = v.spent;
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

  for (Scored& c : customers) {
    Figures& f = c.fresh;
    const int count = *f.count;
    if (count == 0) {
      f.recency = 1;
      f.frequency = 1;
      f.monetary = 1.0;
      f.segment = "New";
      continue;
    }
    int recency = 1;
    if (f.last_purchase) {
      const long long since_last = whole_days(*f.last_purchase, now);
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
    const double spent = *f.spent;
    const int monetary = max_monetary != min_monetary
                             ? RFMService::score_of((spent - min_monetary) / (max_monetary - min_monetary))
                             : (spent > 0 ? 5 : 1);
    f.recency = recency;
    f.frequency = frequency;
    f.monetary = monetary;
    f.segment =
        RFMService::determine_segment(RFMService::weighted_ratio(recency, frequency, monetary, settings));
  }
}

orm::Value value_of(const std::optional<orm::Timestamp>& t) {
  return t ? orm::Value(orm::format_timestamp(*t)) : orm::Value();
}
template <class T>
orm::Value value_of(const std::optional<T>& v) {
  return v ? orm::Value(*v) : orm::Value();
}

// A customer's new values, for the writer to compare again with the row as it stands under the write
// lock: it sets only those that differ, so that the change (and the fields its outbox row marks) names
// nothing else, and another till's edit of the same customer, pulled in meanwhile, stays as it is.
models::ComputedValues computed_values(const Scored& c) {
  const Figures& f = c.fresh;
  return {c.uuid,
          {{"last_purchase_date", value_of(f.last_purchase)},
           {"purchase_count", value_of(f.count)},
           {"total_spent", value_of(f.spent)},
           {"recency_score", value_of(f.recency)},
           {"frequency_score", value_of(f.frequency)},
           {"monetary_score", value_of(f.monetary)},
           {"rfm_segment", value_of(f.segment)}}};
}

// A failure of the run after some of its slices were committed: those customers keep their new values.
using StoppedRun = text::Said<std::runtime_error>;

void score_all(orm::Session& session, orm::Timestamp now, const std::optional<std::string>& store,
               const std::function<void()>& notice) {
  // Reads what it scores without the write lock, on a snapshot of its own: the request may hold an
  // older one, which would miss the sales committed since.
  session.end_read_transaction();
  std::vector<Scored> customers;
  {
    // The snapshot ends with the reads, however they end: a sale committed from here on is counted by
    // the next run, as one committed after this one.
    struct EndReads {
      orm::Session& session;
      ~EndReads() {
        try {
          session.end_read_transaction();
        } catch (const std::exception&) {
          // The next statement starts a fresh transaction all the same; the run's own error goes on.
        }
      }
    } end_reads{session};
    customers = stored_customers(session, store);
    if (customers.empty()) return;
    const auto raw = raw_values(session);
    const auto settings = models::get_rfm_settings(session);
    score(customers, raw, now, *settings);
  }

  std::vector<const Scored*> changed;
  for (const Scored& c : customers)
    if (c.unreadable || !(c.stored == c.fresh)) changed.push_back(&c);

  // Each slice is a write turn of its own, so that the tills' checkouts go between slices.
  std::size_t written = 0;
  try {
    for (std::size_t i = 0; i < changed.size(); i += kRFMSlice) {
      const std::vector<const Scored*> slice(changed.begin() + static_cast<std::ptrdiff_t>(i),
                                             changed.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(changed.size(), i + kRFMSlice)));
      std::vector<models::ComputedValues> values;
      values.reserve(slice.size());
      for (const Scored* c : slice) values.push_back(computed_values(*c));
      // A checkout (or any other turn) that waits for the lock goes first.
      database::let_waiting_writers_in(std::chrono::seconds(1));
      // The log is copied into the database once the slice has let go of the lock, beside the next
      // writer's work rather than ahead of it.
      orm::DeferredCheckpoint checkpoint(session.connection());
      {
        WriteTurn turn(session);
        // A customer deleted since it was read keeps its stored values, as deleted customers do.
        models::write_computed_values(session, models::Customer::orm_table(), values);
        turn.commit();
      }
      checkpoint.run();
      written += slice.size();
    }
  } catch (const std::exception& e) {
    if (notice && written > 0) notice();
    if (written == 0) throw;
    throw StoppedRun("the run stopped after " + std::to_string(written) + " of " +
                     std::to_string(changed.size()) +
                     " customers to update; they keep their new values, and the next run completes the "
                     "rest.\n" + e.what());
  }
  if (notice) notice();
}

}  // namespace

void RFMService::calculate_rfm_for_all_customers(orm::Session& session, orm::Timestamp now,
                                                 const std::optional<std::string>& store,
                                                 const std::function<void()>& notice) {
  score_all(session, now, store, notice);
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
    const std::optional<std::string>& scoring_store, const std::function<void()>& notice) {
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
  RFMService::calculate_rfm_for_all_customers(session, now, scoring_store, notice);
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
