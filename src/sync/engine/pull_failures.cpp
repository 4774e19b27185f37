/*
 * Keeps the list of pulled rows to be read again, at most one entry added per store, table and
 * uuid by looking before inserting. Writing, deleting and listing all go through the caller's
 * session and commit nothing here, so an entry stands or falls with the page it belongs to. Each
 * function first checks that the table exists and otherwise does nothing or answers an empty list.
 */
#include "sync/engine/pull_failures.h"

#include "models/base.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {

void remember_pull_failure(orm::Session& session, const std::string& store_uuid,
                           const std::string& table_name, const std::string& record_uuid,
                           const std::string& error, bool counts) {
  if (!has_table(session, "pull_failure")) return;  // a database the start-up has not brought up to date
  const std::string now = orm::format_timestamp(models::utcnow());
  // A row held back twice and then refused once ends at 0 + 0 + 1 = 1 try.
  const std::int64_t tries = counts ? 1 : 0;
  const orm::Rows found = session.execute(
      "SELECT id FROM pull_failure WHERE store_uuid = :s AND table_name = :t AND record_uuid = :r",
      {{"s", store_uuid}, {"t", table_name}, {"r", record_uuid}});
  if (found.empty()) {
    session.execute(
        "INSERT INTO pull_failure (store_uuid, table_name, record_uuid, error, first_failed_at, "
        "last_failed_at, tries) VALUES (:s, :t, :r, :e, :now, :now, :n)",
        {{"s", store_uuid}, {"t", table_name}, {"r", record_uuid}, {"e", error}, {"now", now}, {"n", tries}});
    return;
  }
  // `first_failed_at` is left alone, so a row failing again keeps its place in the oldest-first
  // list; the error is replaced by the latest one.
  session.execute(
      "UPDATE pull_failure SET error = :e, last_failed_at = :now, tries = tries + :n WHERE id = :id",
      {{"e", error}, {"now", now}, {"n", tries}, {"id", found.at(0).at(0)}});
}

void forget_pull_failure(orm::Session& session, const std::string& store_uuid, const std::string& table_name,
                         const std::string& record_uuid) {
  if (!has_table(session, "pull_failure")) return;
  session.execute("DELETE FROM pull_failure WHERE store_uuid = :s AND table_name = :t AND record_uuid = :r",
                  {{"s", store_uuid}, {"t", table_name}, {"r", record_uuid}});
}

std::vector<RememberedRow> remembered_pull_failures(orm::Session& session, const std::string& store_uuid) {
  std::vector<RememberedRow> out;
  if (!has_table(session, "pull_failure")) return out;
  // `id` settles the order of rows first remembered at the same stamp.
  const orm::Rows rows = session.execute(
      "SELECT table_name, record_uuid, error, first_failed_at, last_failed_at, tries FROM pull_failure "
      "WHERE store_uuid = :s ORDER BY first_failed_at, id",
      {{"s", store_uuid}});
  for (const auto& row : rows) {
    RememberedRow r;
    r.table_name = row.at(0).as_text();
    r.record_uuid = row.at(1).as_text();
    // A null error reads as empty text, a null stamp stays unset and null tries count as 0.
    r.error = row.at(2).is_text() ? row.at(2).as_text() : std::string();
    if (row.at(3).is_text()) r.first_failed_at = orm::parse_timestamp(row.at(3).as_text());
    if (row.at(4).is_text()) r.last_failed_at = orm::parse_timestamp(row.at(4).as_text());
    r.tries = row.at(5).is_null() ? 0 : row.at(5).as_integer();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kov::sync::engine
