/*
 * Opens libpq connections, runs parameterised statements on them and lends them out from a pool of
 * bounded size. acquire() hands out a Lease around an idle or a new connection, and the Lease's
 * destructor passes it to release(), which keeps or drops it. The idle list, the count of opened
 * connections and the generation are shared under one mutex, while connecting happens outside it.
 * A failed connection or statement surfaces as a PgError.
 */
#include "platform/pg/pg.h"

namespace kov::pg {
namespace {

std::string field(const PGresult* result, int code) {
  const char* text = PQresultErrorField(result, code);
  return text ? text : "";
}

}  // namespace

PgConnection::PgConnection(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str()), &PQfinish) {
  // A failed connect still returns a handle, which holds the message; null means that libpq could
  // not allocate one.
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    // libpq's text names host and user but never a password
    std::string message = conn_ ? PQerrorMessage(conn_.get()) : "out of memory";
    throw PgError("08006", "database connection failed: " + message);
  }
  // Rows leave as JSON with timestamps in UTC ("+00:00"), whatever the database's own setting.
  exec("SET TIME ZONE 'UTC'");
  exec("SET statement_timeout = '30s'");
}

PgResult PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params,
                            const std::vector<Oid>& types) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Missing types are padded with 0 and surplus ones ignored: three parameters with one type give
  // {type, 0, 0}.
  std::vector<Oid> oids(params.size(), 0);
  for (std::size_t i = 0; i < types.size() && i < oids.size(); ++i) oids[i] = types[i];
  PGresult* raw = PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()),
                               oids.empty() ? nullptr : oids.data(), values.empty() ? nullptr : values.data(),
                               nullptr, nullptr, 0);
  // Owns the result before any check, so that the throws below also clear it.
  PgResult result(raw);
  if (!raw) throw PgError("08006", PQerrorMessage(conn_.get()));
  ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string state = field(raw, PG_DIAG_SQLSTATE);
    std::string message = field(raw, PG_DIAG_MESSAGE_PRIMARY);
    // Without a state the error came from libpq itself, and the connection's status tells a lost
    // connection from another failure.
    if (state.empty()) state = healthy() ? "XX000" : "08006";
    if (message.empty()) message = PQerrorMessage(conn_.get());
    throw PgError(state, message, field(raw, PG_DIAG_MESSAGE_DETAIL), field(raw, PG_DIAG_MESSAGE_HINT));
  }
  return result;
}

// With a size of 0, acquire() would wait forever.
PgPool::PgPool(std::string dsn, std::size_t size) : dsn_(std::move(dsn)), size_(size ? size : 1) {}

PgPool::Lease PgPool::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty() || opened_ < size_; });
  // Read before connecting, so that a dispose() in the meantime makes this lease stale on its
  // return.
  const std::uint64_t generation = generation_;
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (conn->healthy()) return Lease(*this, std::move(conn), generation);
    // a dropped connection keeps its slot and is replaced by a fresh one below
  } else {
    // The slot is taken before unlocking, otherwise concurrent callers could open more than size_
    // connections.
    ++opened_;
    lock.unlock();
  }
  try {
    return Lease(*this, std::make_unique<PgConnection>(dsn_), generation);
  } catch (...) {
    std::lock_guard relock(mutex_);
    --opened_;
    available_.notify_one();
    throw;
  }
}

void PgPool::dispose() {
  std::vector<std::unique_ptr<PgConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    // Leased connections stay counted until release(): with 5 open and 3 idle, 2 remain.
    opened_ -= idle_.size();
    closing.swap(idle_);
    available_.notify_all();
  }
  // closed outside the lock: PQfinish talks to the server
}

std::size_t PgPool::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

void PgPool::release(std::unique_ptr<PgConnection> conn, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A connection with an open transaction is dropped, or the next borrower would continue inside
  // it.
  if (conn && generation == generation_ && conn->healthy() && !conn->in_transaction()) {
    idle_.push_back(std::move(conn));
  } else {
    --opened_;  // dropped; a later acquire opens a fresh one
  }
  available_.notify_one();
}

PgPool::Lease::~Lease() {
  // A moved-from lease has a null conn_ and returns nothing.
  if (pool_ && conn_) pool_->release(std::move(conn_), generation_);
}

}  // namespace kov::pg
