/*
 * Narrows the customers in SQL, scores the remaining rows in memory and loads full records for the
 * best ones only. The query is trimmed once, then used in two forms: as typed against the uuid,
 * and lowered against name and phone. Both the SQL and the scoring rely on that split.
 */
#include "services/customers/search.h"

#include <algorithm>
#include <utility>

#include "models/sync_record.h"
#include "platform/text/text.h"
#include "services/customers/scope.h"

namespace kov::services::customers {
namespace {

constexpr std::size_t BEST = 10;

// 50 for a prefix, 25 for a match further in, 0 otherwise; `lowered_query` is already lower case.
int text_points(const std::string& value, const std::string& lowered_query) {
  const std::string v = text::lower(value);
  if (v.rfind(lowered_query, 0) == 0) return 50;
  return v.find(lowered_query) != std::string::npos ? 25 : 0;
}

}  // namespace

Outcome<std::vector<std::shared_ptr<models::Customer>>> search_customers(
    orm::Session& session, const std::string& query, const std::optional<std::string>& store) {
  const std::string q(text::trim(query));
  if (q.empty()) return refuse("Query is required.");
  const std::string lq = text::lower(q);
  // Only rows that can score are read; the scoring below decides their order.
  const orm::Rows candidates = session.execute(
      "SELECT uuid, name, phone FROM customer WHERE " +
          models::active_condition(models::Customer::orm_table()) + " AND " +
          scope_condition("search_store") +
          " AND (uuid = :q OR instr(lower(name), :lq) > 0 OR instr(lower(phone), :lq) > 0) ORDER BY rowid",
      {{"q", q}, {"lq", lq}, {"search_store", scope_value(store)}});
  // Scores travel with the uuid alone, so a broad query builds no customer record for a match that
  // is cut off below.
  std::vector<std::pair<int, std::string>> matches;
  for (const orm::Row& row : candidates) {
    int score = 0;
    const std::string uuid = row[0].as_text();
    if (uuid == q) score += 100;
    // Points add up across the fields: for the query "07", a phone "0712" gives 50 and a name
    // "Shop 07" gives 25, so the row scores 75.
    if (!row[1].is_null()) score += text_points(row[1].as_text(), lq);
    if (!row[2].is_null() && !row[2].as_text().empty()) score += text_points(row[2].as_text(), lq);
    if (score > 0) matches.emplace_back(score, uuid);
  }
  if (matches.empty()) return refuse(RefusalKind::not_found, "No matching customer found.");
  // The sort must be stable: rows arrive by rowid, and equal scores keep that order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (matches.size() > BEST) matches.resize(BEST);
  std::vector<std::shared_ptr<models::Customer>> found;
  for (const auto& [score, uuid] : matches)
    if (auto c = session.get<models::Customer>(orm::Value(uuid))) found.push_back(std::move(c));
  return found;
}

}  // namespace kov::services::customers
