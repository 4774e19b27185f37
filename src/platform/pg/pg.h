// PostgreSQL access through libpq: owning wrappers of its handles and a small connection pool, shared by
// the cloud stand-in's gateway and the portal's session store. Outside data travels as bound parameters.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov::pg {

// An error reported by the server (or by libpq for a lost connection, SQL state 08006).
class PgError : public std::runtime_error {
 public:
  PgError(std::string sqlstate, const std::string& message, std::string detail = {}, std::string hint = {})
      : std::runtime_error(message),
        sqlstate_(std::move(sqlstate)),
        detail_(std::move(detail)),
        hint_(std::move(hint)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& detail() const { return detail_; }
  const std::string& hint() const { return hint_; }

 private:
  std::string sqlstate_;
  std::string detail_;
  std::string hint_;
};

using PgParam = std::optional<std::string>;  // nullopt binds SQL NULL

class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result, &PQclear) {}
  int rows() const { return PQntuples(result_.get()); }
  int columns() const { return PQnfields(result_.get()); }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string value(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
  std::string column_name(int column) const { return PQfname(result_.get(), column); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class PgConnection {
 public:
  explicit PgConnection(const std::string& dsn);
  // Runs one statement. `types` may name a parameter's type OID (0 lets the server infer it).
  PgResult exec(const std::string& sql, const std::vector<PgParam>& params = {},
                const std::vector<Oid>& types = {});
  bool healthy() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  bool in_transaction() const { return PQtransactionStatus(conn_.get()) != PQTRANS_IDLE; }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// A fixed number of connections opened lazily; a request waits for a free one.
class PgPool {
 public:
  PgPool(std::string dsn, std::size_t size);
  // Closes every idle connection and marks the leased ones to be closed when they come back, so that
  // the next acquire opens a fresh connection (a server that changed under us, as after a fail-over).
  void dispose();
  // Connections open now, idle or leased.
  std::size_t opened();

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> conn, std::uint64_t generation)
        : pool_(&pool), conn_(std::move(conn)), generation_(generation) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PgConnection& operator*() { return *conn_; }
    PgConnection* operator->() { return conn_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConnection> conn_;
    std::uint64_t generation_;
  };

  Lease acquire();

 private:
  void release(std::unique_ptr<PgConnection> conn, std::uint64_t generation);

  std::string dsn_;
  std::size_t size_;
  std::size_t opened_ = 0;
  std::uint64_t generation_ = 0;  // bumped by dispose(); older connections are not taken back
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::mutex mutex_;
  std::condition_variable available_;
};

}  // namespace kov::pg
