// A database of its own on the stand-in's PostgreSQL for one test, dropped at the end, and the
// connection string that reaches it.
#pragma once

#include <string>

#include "cloud/cloud_env.h"
#include "platform/crypto/crypto.h"
#include "platform/pg/pg.h"

namespace kov::service_testing {

class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& stem = "scratch") : name_(stem + "_" + crypto::token_hex(6)) {
    admin_.exec("CREATE DATABASE " + name_);
    dsn_ = kov::cloud::testing::cloud_env().pg_dsn;
    const auto at = dsn_.find("dbname=");
    dsn_.replace(at, dsn_.find(' ', at) - at, "dbname=" + name_);
  }
  ~ScratchDatabase() {
    try {
      admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // the stand-in's cluster is thrown away at the end of the run anyway
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& dsn() const { return dsn_; }
  // New connections refuse writes (as a server after a fail-over to a read-only replica) or not.
  void read_only(bool on) {
    admin_.exec("ALTER DATABASE " + name_ +
                (on ? " SET default_transaction_read_only = on" : " RESET default_transaction_read_only"));
  }
  pg::PgConnection connect() const { return pg::PgConnection(dsn_); }

 private:
  pg::PgConnection admin_{kov::cloud::testing::cloud_env().pg_dsn};
  std::string name_, dsn_;
};

}  // namespace kov::service_testing
