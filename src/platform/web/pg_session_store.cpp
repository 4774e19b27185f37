/*
 * Keeps each session as one table row with its JSON data and an expiry time. Every operation
 * borrows a pooled connection and makes sure the table exists before its own statement. Times come
 * from the injected clock and travel as parameters, so the database's own clock plays no part in
 * expiry.
 */
#include "platform/web/pg_session_store.h"

#include <chrono>
#include <cstdio>

namespace kov::web {
namespace {

// Seconds since the epoch with microseconds, as PostgreSQL's to_timestamp reads them.
std::string epoch_text(sys::Clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  char buffer[48];
  // The fraction is padded to six digits: 1700000000 seconds and 42 microseconds give
  // "1700000000.000042", where an unpadded 42 would read as 0.42 seconds.
  std::snprintf(buffer, sizeof buffer, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  return buffer;
}

constexpr unsigned kPurgeEvery = 200;  // saves between two purges of expired rows

}  // namespace

// The clock is held by reference and must outlive the store.
PgSessionStore::PgSessionStore(std::string dsn, SessionLimits limits, sys::Clock& clock,
                               std::size_t pool_size)
    : pool_(std::move(dsn), pool_size), limits_(limits), clock_(clock) {}

std::string PgSessionStore::now_text() const { return epoch_text(clock_.now()); }
std::string PgSessionStore::expiry_text() const { return epoch_text(clock_.now() + limits_.idle_timeout); }

void PgSessionStore::ensure_table(pg::PgConnection& conn) {
  if (table_ready_) return;
  // Looked up first: on a server that refuses writes, even CREATE TABLE IF NOT EXISTS is refused.
  pg::PgResult found = conn.exec("SELECT to_regclass($1) IS NOT NULL", {std::string(TABLE)});
  // PostgreSQL sends a true boolean as the text "t".
  if (found.value(0, 0) != "t") {
    // Only 23505 (unique violation) and 42P07 (duplicate table) are swallowed below. Other errors
    // reach the caller with table_ready_ still false, so the next operation tries again.
    try {
      conn.exec(std::string("CREATE TABLE IF NOT EXISTS ") + TABLE +
                " (id text PRIMARY KEY, data jsonb NOT NULL, expires_at timestamptz NOT NULL)");
      conn.exec(std::string("CREATE INDEX IF NOT EXISTS ") + TABLE + "_expires ON " + TABLE +
                " (expires_at)");
    } catch (const pg::PgError& e) {
      // Another process of the service created it at the same moment: IF NOT EXISTS does not cover
      // that race, the catalogue's unique keys do.
      if (e.sqlstate() != "23505" && e.sqlstate() != "42P07") throw;
    }
  }
  table_ready_ = true;
}

std::optional<Json> PgSessionStore::load(const std::string& id) {
  auto conn = pool_.acquire();
  ensure_table(*conn);
  // A row whose expiry equals now is already expired here, and the purge in save uses the matching
  // <=, so it never deletes a row that could still be loaded at that time.
  pg::PgResult r = conn->exec(std::string("SELECT data::text FROM ") + TABLE +
                                  " WHERE id = $1 AND expires_at > to_timestamp($2::double precision)",
                              {id, now_text()});
  if (r.rows() == 0) return std::nullopt;
  // With exceptions turned off, text that does not parse yields a discarded value, which is not an
  // object and so counts as no session.
  Json data = Json::parse(r.value(0, 0), nullptr, false);
  if (!data.is_object()) return std::nullopt;
  return data;
}

void PgSessionStore::save(const std::string& id, const Json& data) {
  auto conn = pool_.acquire();
  ensure_table(*conn);
  // One statement both creates and updates, and either way the expiry moves to now plus the idle
  // timeout.
  conn->exec(std::string("INSERT INTO ") + TABLE +
                 " (id, data, expires_at) VALUES ($1, $2::jsonb, to_timestamp($3::double precision)) "
                 "ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data, expires_at = EXCLUDED.expires_at",
             {id, data.dump(), expiry_text()});
  // The 200th, 400th and later multiples trigger a purge. The counter is atomic, so with
  // concurrent saves just one thread sees each multiple.
  if (++saves_ % kPurgeEvery == 0) {
    conn->exec(
        std::string("DELETE FROM ") + TABLE + " WHERE expires_at <= to_timestamp($1::double precision)",
        {now_text()});
  }
}

// The expiry condition keeps an expired row from being revived; for such a row or an unknown id
// nothing is updated and no error is raised.
void PgSessionStore::touch(const std::string& id) {
  auto conn = pool_.acquire();
  ensure_table(*conn);
  conn->exec(std::string("UPDATE ") + TABLE +
                 " SET expires_at = to_timestamp($2::double precision) WHERE id = $1 AND expires_at > "
                 "to_timestamp($3::double precision)",
             {id, expiry_text(), now_text()});
}

void PgSessionStore::remove(const std::string& id) {
  auto conn = pool_.acquire();
  ensure_table(*conn);
  conn->exec(std::string("DELETE FROM ") + TABLE + " WHERE id = $1", {id});
}

// Expired rows that no purge has reached yet are counted too.
std::size_t PgSessionStore::size() {
  auto conn = pool_.acquire();
  ensure_table(*conn);
  pg::PgResult r = conn->exec(std::string("SELECT count(*) FROM ") + TABLE);
  return static_cast<std::size_t>(std::stoull(r.value(0, 0)));
}

}  // namespace kov::web
