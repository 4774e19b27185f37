// The outbox reports. Counting is left to grouped queries; only the bounded lists and the orphan
// check load rows, and nothing is written.
#include "sync/engine/status.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <ostream>

#include "models/base.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/sync_record.h"

namespace kov::sync::engine {
namespace {

using models::OperationLog;

using models::OutboxStatus;

// The outbox rows of one store, or of every store when none (or empty text) is given.
orm::Query<OperationLog> scoped(orm::Session& session, const StoreScope& store_uuid) {
  auto q = session.query<OperationLog>();
  // The condition is added to `q` in place, so callers can go on chaining grouping, order and
  // limit onto the returned query. An empty store adds no condition at all, rather than looking
  // for rows whose store is empty text.
  if (store_uuid && !store_uuid->empty()) q.where("store_uuid = :store", {{"store", *store_uuid}});
  return q;
}

// Absence stays distinct from empty text: a missing value becomes JSON null, which `plain` later
// prints as "None".
nlohmann::json json_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nullptr; }

// The first `n` characters of UTF-8 text (code points, not bytes).
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the byte that starts a character is
    // counted and the cut can't split one. For "éa" (C3 A9 61) with `n` = 1, C3 counts, A9 is
    // skipped, and 61 finds `seen` at 1, which returns the first two bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Widths are minimums counted in bytes: longer text comes back whole and pushes the rest of its
// line to the right, and a non-ASCII character uses up more than one column of the padding.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Strings are taken out directly because `dump` would put them in quotes and escape them; numbers
// go through `dump` unchanged.
std::string plain(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

}  // namespace

const FkRelationships& known_fk_relationships() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The vector's order is the order in which `fk_orphan_risk` checks the pairs and the
  // report lists them.
  static const FkRelationships relationships = {
      {"sale_item", {{"sale", "sale_uuid"}}},
      {"purchase_expense_item", {{"purchase_expense", "purchase_uuid"}}},
  };
  return relationships;
}

const std::map<std::string, const orm::Table*>& model_by_table() {
  static const std::map<std::string, const orm::Table*> by_table = [] {
    std::map<std::string, const orm::Table*> m;
    // The map points at the registry's descriptors without owning them, and reads the registry
    // once, on the first call. Should two tables share a name, `emplace` keeps the first.
    for (const orm::Table* t : models::syncable_models()) m.emplace(t->name(), t);
    return m;
  }();
  return by_table;
}

Report queue_status(orm::Session& session, const StoreScope& store_uuid) {
  Report by_status = Report::object(), by_table = Report::object();
  // Only statuses that occur get a key, so a missing status means zero rows. Rows with a null
  // status form one group, filed under `kNoKind`.
  for (const auto& row : scoped(session, store_uuid).group_by("status").rows("status, COUNT(*)"))
    by_status[row[0].is_null() ? kNoKind : row[0].as_text()] = row[1].as_integer();
  // The descending order survives into the report because `ordered_json` keeps keys as inserted; a
  // plain `nlohmann::json` object would sort them by name.
  for (const auto& row : scoped(session, store_uuid)
                             .where("status = :pending", {{"pending", text_of(OutboxStatus::pending)}})
                             .group_by("table_name")
                             .order_by("COUNT(*) DESC")
                             .rows("table_name, COUNT(*)"))
    by_table[row[0].is_null() ? kNoKind : row[0].as_text()] = row[1].as_integer();
  return {{"by_status", by_status}, {"pending_by_table", by_table}};
}

Report oldest_pending(orm::Session& session, const StoreScope& store_uuid, std::int64_t limit) {
  Report out = Report::array();
  // Stops zero and negative limits before they reach the queries or the cast to `std::size_t`
  // below, where a negative number would become a huge one.
  if (limit <= 0) return out;
  // A lambda rather than one shared query, because `where` changes the query it is called on: each
  // use needs a fresh one, or the table conditions would pile up.
  const auto pending_rows = [&] {
    return scoped(session, store_uuid)
        .where("status = :pending", {{"pending", text_of(OutboxStatus::pending)}});
  };
  std::vector<std::shared_ptr<OperationLog>> rows;
  if (store_uuid && !store_uuid->empty()) {
    // The oldest few of each table, each read in order from the index of a table's waiting changes,
    // then the oldest of those: a long queue is never sorted whole.
    for (const auto& table : pending_rows().group_by("table_name").rows("table_name")) {
      auto q = pending_rows();
      // In SQL `table_name = NULL` is never true, so the group without a table name needs its own
      // test or its rows would be lost.
      if (table[0].is_null())
        q.where("table_name IS NULL");
      else
        q.where("table_name = :table", {{"table", table[0]}});
      // Taking `limit` rows from each table is enough, since a row among the oldest overall is
      // also among the oldest of its own table. With a limit of 10 and three tables, at most 30
      // rows are loaded, and the merge below keeps 10.
      for (auto& row : q.order_by("\"timestamp\" ASC").limit(limit).all()) rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      // Both times are dereferenced only when both exist. Two unstamped rows compare as equal,
      // which `std::stable_sort` requires of a valid ordering, and they keep the order in which
      // they were read.
      if (!a->timestamp || !b->timestamp) return !a->timestamp && b->timestamp;  // unstamped first
      return *a->timestamp < *b->timestamp;
    });
    if (rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
  } else {
    rows = pending_rows().order_by("\"timestamp\" ASC").limit(limit).all();
  }
  const orm::Timestamp now = models::utcnow();  // one instant for every age
  for (const auto& row : rows) {
    // Starts as JSON null and stays so for a row without a time; `format_report` shows that as
    // "?".
    Report age = nullptr;
    if (row->timestamp) age = std::chrono::duration<double>(now - *row->timestamp).count();
    out.push_back({{"table_name", json_or_null(row->table_name)},
                   {"retry_count", row->retry_count},
                   {"age_seconds", age},
                   {"error_kind", json_or_null(row->error_kind)},
                   {"last_error", json_or_null(row->last_error)}});
  }
  return out;
}

Report dead_letter_summary(orm::Session& session, const StoreScope& store_uuid, std::int64_t sample_limit) {
  Report by_kind = Report::object(), sample = Report::array();
  for (const auto& row : scoped(session, store_uuid)
                             .where("status = :dead", {{"dead", text_of(OutboxStatus::dead_letter)}})
                             .group_by("error_kind")
                             .rows("error_kind, COUNT(*)"))
    by_kind[row[0].is_null() ? kNoKind : row[0].as_text()] = row[1].as_integer();
  // The sample limit bounds only the listed rows; the counts by kind above cover all dead letters
  // in scope even when it is zero. In the ordering, `attempted_at IS NULL` yields 0 for attempted
  // rows and 1 for the others, which puts never-attempted rows last.
  if (sample_limit > 0) {
    for (const auto& row : scoped(session, store_uuid)
                               .where("status = :dead", {{"dead", text_of(OutboxStatus::dead_letter)}})
                               .order_by("attempted_at IS NULL, attempted_at DESC")
                               .limit(sample_limit)
                               .all())
      sample.push_back({{"table_name", json_or_null(row->table_name)},
                        {"record_uuid", json_or_null(row->record_uuid)},
                        {"retry_count", row->retry_count},
                        {"last_error", first_chars(row->last_error.value_or(""), 200)}});
  }
  return {{"by_kind", by_kind}, {"sample", sample}};
}

Report fk_orphan_risk(orm::Session& session, const StoreScope& store_uuid) {
  Report out = Report::object();
  const auto& by_table = model_by_table();
  // Table and column names can't be bound as parameters, so they are quoted into the statement
  // text, while the values are bound.
  const std::string outbox = orm::quote_identifier(OperationLog::orm_table().name());
  for (const auto& [child_table, pairs] : known_fk_relationships()) {
    const auto child_model = by_table.find(child_table);
    // A relationship is checked only when both of its tables are synchronised; otherwise there is
    // no descriptor to take the names and primary key from.
    if (child_model == by_table.end()) continue;
    const orm::Table& child = *child_model->second;
    for (const auto& [parent_table, column] : pairs) {
      const auto parent_model = by_table.find(parent_table);
      if (parent_model == by_table.end()) continue;
      const orm::Table& parent = *parent_model->second;
      // Each waiting change of a child row whose parent row the cloud has not got (never pushed, or not
      // here at all) and whose parent waits for no push either, counted in one statement: the outbox rows
      // lead (CROSS JOIN keeps them first), and the parents' waiting rows are read once.
      const std::string reference = "child." + orm::quote_identifier(column);
      // The LEFT JOIN keeps a child whose parent row is absent, so `parent.last_synced IS NULL`
      // covers both a missing parent and one never pushed. The subquery must leave out null record
      // ids: a single null in the list would keep NOT IN from ever being true, and the count would
      // fall to zero. Example: a pending sale_item whose sale has no `last_synced` counts 1, but 0
      // once that sale has a pending row of its own.
      std::string sql =
          "SELECT COUNT(*) FROM " + outbox + " AS change CROSS JOIN " + orm::quote_identifier(child.name()) +
          " AS child ON child." + orm::quote_identifier(child.primary_key().name()) +
          " = change.record_uuid LEFT JOIN " + orm::quote_identifier(parent.name()) +
          " AS parent ON parent." + orm::quote_identifier(parent.primary_key().name()) + " = " + reference +
          " WHERE change.table_name = :child AND change.status = :pending AND " +
          (store_uuid ? "change.store_uuid = :store" : "change.store_uuid IS NULL") + " AND " + reference +
          " IS NOT NULL AND " + reference + " <> '' AND parent.last_synced IS NULL AND " + reference +
          " NOT IN (SELECT record_uuid FROM " + outbox +
          " WHERE record_uuid IS NOT NULL AND table_name = :parent AND status = :pending)";
      orm::Params params = {
          {"child", child_table}, {"parent", parent_table}, {"pending", text_of(OutboxStatus::pending)}};
      // Bound under the same test that chose the store condition, because `:store` appears in the
      // statement only then.
      if (store_uuid) params.emplace_back("store", *store_uuid);
      // COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so the first
      // row can be read without a check.
      const std::int64_t at_risk = session.execute(sql, params).at(0)[0].as_integer();
      if (at_risk > 0) out[child_table + " -> " + parent_table] = at_risk;
    }
  }
  return out;
}

Report full_report(orm::Session& session, const StoreScope& store_uuid, bool include_fk_risk) {
  const std::string generated_at = models::iso_timestamp(orm::format_timestamp(models::utcnow()));
  Report queue = queue_status(session, store_uuid);
  Report oldest = oldest_pending(session, store_uuid);
  Report dead = dead_letter_summary(session, store_uuid);
  // The key is present even when the check is left out, because `format_report` reads it with
  // `at`, which throws on a missing key. The text then says "(none found)", just as after a check
  // that found nothing.
  Report risk = include_fk_risk ? fk_orphan_risk(session, store_uuid) : Report::object();
  return {{"generated_at", generated_at},
          {"queue", std::move(queue)},
          {"oldest_pending", std::move(oldest)},
          {"dead_letters", std::move(dead)},
          {"fk_orphan_risk", std::move(risk)}};
}

// Expects the complete shape built by `full_report`. It queries nothing itself and prints entries
// in the order the report holds them, so sorting belongs in the functions that gather the data.
std::string format_report(const Report& report) {
  const std::string rule(70, '=');
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line(rule);
  line("SYNC STATUS REPORT \u2014 " + plain(report.at("generated_at")));
  line(rule);

  line("");
  line("[1] OperationLog status counts:");
  for (const auto& [status, count] : report.at("queue").at("by_status").items())
    line("    " + padded(status, 15) + " " + plain(count));

  line("");
  line("[2] PENDING ops by table:");
  const auto& by_table = report.at("queue").at("pending_by_table");
  if (by_table.empty()) line("    (none)");
  for (const auto& [table, count] : by_table.items()) line("    " + padded(table, 25) + " " + plain(count));

  line("");
  line("[3] Oldest PENDING ops:");
  const auto& oldest = report.at("oldest_pending");
  if (oldest.empty()) line("    (none)");
  for (const auto& entry : oldest) {
    const auto& age = entry.at("age_seconds");
    // Whole seconds, a half going to the even neighbour (the default rounding mode).
    const std::string age_text =
        age.is_null() ? "?" : fmt::format("{:.0f}s", std::nearbyint(age.get<double>()));
    const auto& err = entry.at("last_error");
    // The report carries the error in full; it is shortened to 80 characters only here, to limit
    // the line's length. A null error prints as nothing, unlike the other null fields, which print
    // "None".
    const std::string last_error = err.is_string() ? first_chars(err.get<std::string>(), 80) : "";
    line("    " + padded(plain(entry.at("table_name")), 20) +
         " retry=" + padded(plain(entry.at("retry_count")), 3) + " age=" + padded(age_text, 10) +
         " error_kind=" + plain(entry.at("error_kind")) + " last_error=" + last_error);
  }

  line("");
  line("[4] DEAD_LETTER breakdown:");
  const auto& by_kind = report.at("dead_letters").at("by_kind");
  if (by_kind.empty()) line("    (none)");
  for (const auto& [kind, count] : by_kind.items())
    line("    " + padded(kind.empty() || kind == kNoKind ? "(none)" : kind, 20) + " " + plain(count));

  line("");
  line("[5] FK orphan-risk:");
  const auto& risk = report.at("fk_orphan_risk");
  if (risk.empty()) line("    (none found)");
  for (const auto& [relationship, count] : risk.items())
    line("    " + relationship + ": " + plain(count) + " record(s) at risk");

  line("");
  line(rule);
  return out;
}

void print_report(orm::Session& session, const StoreScope& store_uuid, std::ostream& out) {
  // Both steps finish before the stream is touched, so an exception from a query or from
  // formatting leaves no partial report behind.
  const std::string text = format_report(full_report(session, store_uuid));
  out << text;
  out.flush();
}

void print_report(orm::Session& session, const StoreScope& store_uuid) {
  print_report(session, store_uuid, std::cout);
}

}  // namespace kov::sync::engine
