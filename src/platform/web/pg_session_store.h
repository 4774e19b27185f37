// Browser sessions in a PostgreSQL table, so that several processes of the cloud service behind a load
// balancer share them: a sign-in on one is a sign-in on all. Each session row carries its expiry, which
// every use moves on; an expired row is never loaded and is purged from time to time. The number of
// sessions is not capped (limits.max_sessions protects process memory, which this store does not use).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/pg/pg.h"
#include "platform/sys/clock.h"
#include "platform/web/session.h"

namespace kov::web {

class PgSessionStore : public SessionStore {
 public:
  // `dsn`: a libpq connection string or URL. Connections are opened on first use, at most pool_size.
  PgSessionStore(std::string dsn, SessionLimits limits = {}, sys::Clock& clock = sys::system_clock(),
                 std::size_t pool_size = 4);

  std::optional<Json> load(const std::string& id) override;
  void save(const std::string& id, const Json& data) override;
  void remove(const std::string& id) override;
  void touch(const std::string& id) override;
  std::size_t size() override;

  // Drops every pooled connection, so that the next statement runs on a fresh one.
  void dispose_pool() { pool_.dispose(); }
  pg::PgPool& pool() { return pool_; }

  // The table, created on first use when missing.
  static constexpr const char* TABLE = "portal_session";

 private:
  void ensure_table(pg::PgConnection& conn);
  std::string expiry_text() const;  // now + idle timeout, as ISO text in UTC
  std::string now_text() const;

  pg::PgPool pool_;
  SessionLimits limits_;
  sys::Clock& clock_;
  std::atomic<bool> table_ready_{false};
  std::atomic<unsigned> saves_{0};
};

}  // namespace kov::web
