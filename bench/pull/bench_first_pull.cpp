// A new till's first pull of a seeded store: a till is filled with the seeding tool's store (by
// default 10,000 products, 2,000 customers and 100,000 sales with their items, movements, purchases
// and expenses, some 550,000 rows), its synchronised tables are copied straight into a throw-away
// stand-in with COPY, and a second, empty till enrolled in the same store pulls the whole store with
// the pull of every synchronised table. Prints the pull's time beside the goal (30 s), where that time
// went, the progress figures the loading page shows, and COPY ... TO STDOUT of the same rows as the
// anchor, measured in the same run.
// Run: ./bench_first_pull [products] [customers] [sales]   (defaults 10000 2000 100000)
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "cloud_client/supabase_client.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "migrations/read_indexes.h"
#include "models/registry.h"
#include "platform/crypto/password.h"
#include "platform/web/settings.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"
#include "support/cloud_seed.h"
#include "support/pg.h"
#include "support/psql.h"
#include "support/pull_till.h"
#include "support/temp_dir.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_progress.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using kov::bench::PgConn;
using kov::bench::PgResult;
void exec(PGconn* conn, const std::string& sql) { kov::bench::pg_exec(conn, sql); }

// A stored value in COPY's text form: SQLite's own text of times, dates, clocks and numbers is what
// PostgreSQL reads (booleans as 0 and 1).
void append_copy_value(std::string& out, const kov::orm::Value& v) {
  if (v.is_null()) {
    out += "\\N";
    return;
  }
  const std::string s = v.is_real() ? fmt::format("{}", v.as_real()) : v.as_text();
  for (char c : s) {
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
      out += '\\';
      out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
    } else {
      out += c;
    }
  }
}

// Copies every synchronised table of the seeded till into the cloud, parents first, in the columns
// both sides have. Answers the rows copied.
long copy_store_to_cloud(kov::orm::Session& source, PGconn* conn) {
  long copied = 0;
  exec(conn, "SET TIME ZONE 'UTC'");
  for (const kov::orm::Table* model : kov::models::syncable_models()) {
    const std::string& table = model->name();
    const char* params[] = {table.c_str()};
    PgResult cols(PQexecParams(conn,
                               "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                               "'public' AND table_name = $1",
                               1, nullptr, params, nullptr, nullptr, 0),
                  &PQclear);
    std::set<std::string> cloud;
    for (int i = 0; i < PQntuples(cols.get()); ++i) cloud.insert(PQgetvalue(cols.get(), i, 0));
    std::vector<std::string> used;
    for (const auto& column : model->columns())
      if (cloud.count(column.name()) && column.name() != "arrived_at") used.push_back(column.name());
    if (used.empty()) continue;
    std::string list, select;
    for (const auto& c : used) {
      list += (list.empty() ? "\"" : ",\"") + c + "\"";
      select += (select.empty() ? "\"" : ",\"") + c + "\"";
    }
    kov::orm::Statement st(source.connection().raw(), "SELECT " + select + " FROM \"" + table + "\"");
    PgResult begin(PQexec(conn, ("COPY public.\"" + table + "\" (" + list + ") FROM STDIN").c_str()),
                   &PQclear);
    if (PQresultStatus(begin.get()) != PGRES_COPY_IN) throw std::runtime_error(PQerrorMessage(conn));
    std::string data;
    while (st.step()) {
      for (std::size_t i = 0; i < used.size(); ++i) {
        if (i) data += '\t';
        append_copy_value(data, st.column(static_cast<int>(i)));
      }
      data += '\n';
      ++copied;
      if (data.size() > (1 << 20)) {
        if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1)
          throw std::runtime_error(PQerrorMessage(conn));
        data.clear();
      }
    }
    if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(conn, nullptr) != 1)
      throw std::runtime_error(PQerrorMessage(conn));
    PgResult done(PQgetResult(conn), &PQclear);
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK)
      throw std::runtime_error(table + ": " + PQerrorMessage(conn));
  }
  return copied;
}

// COPY ... TO STDOUT of the store's rows of every synchronised table, by psql, as the anchor.
double copy_out_seconds(const std::string& dsn, const std::string& store) {
  std::vector<std::string> tables;
  for (const kov::orm::Table* model : kov::models::syncable_models()) tables.push_back(model->name());
  return kov::bench::copy_out_seconds(dsn, store, tables);
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.products = argc > 1 ? std::atoll(argv[1]) : 10000;
  counts.customers = argc > 2 ? std::atoll(argv[2]) : 2000;
  counts.sales = argc > 3 ? std::atoll(argv[3]) : 100000;
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();

    // 1. The store, seeded on a till of its own and copied into the cloud.
    std::string store;
    long copied = 0;
    {
      kov::bench::BenchTill source;
      store = source.store_uuid;
      const std::string admin = source.add_user(
          "boss", "admin", kov::crypto::generate_password_hash("bench-pass", "pbkdf2:sha256:1000"), store);
      auto start = Clock::now();
      kov::bench::seed_store([&source] { return source.db().session(); }, counts, admin);
      std::printf("seeded the store in %.1f s\n", seconds_since(start));
      PgConn conn(PQconnectdb(env.pg_dsn.c_str()), &PQfinish);
      if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("no database connection");
      kov::orm::Session s = source.db().session();
      start = Clock::now();
      exec(conn.get(), "BEGIN");
      copied = copy_store_to_cloud(s, conn.get());
      exec(conn.get(), "COMMIT");
      exec(conn.get(), "ANALYZE");
      std::printf("copied %ld rows into the cloud in %.1f s\n", copied, seconds_since(start));
    }

    // 2. A new till of the store: enrolled in the cloud, an empty encrypted database.
    const std::string device = "f0000000-0000-4000-8000-00000000b0b0", key = "first-pull-bench-key";
    kov::bench::run_psql(env.pg_dsn, kov::bench::cloud_till_sql({.store = store,
                                                                 .device = device,
                                                                 .key = key,
                                                                 .stable_identifier = "bench-new-till",
                                                                 .name = "New till"}));
    // As the till's start-up leaves every database: with the indexes its reads (and the pull's stock
    // refresh) look movements up by.
    std::optional<kov::bench::PullTill> till(std::in_place, env.url, env.anon_key,
                                             kov::bench::PullDevice{store, device, key},
                                             /*read_indexes=*/true);

    // 3. The first pull, its progress read as the loading page reads it.
    const auto start = Clock::now();
    const auto result = kov::sync::engine::pull_all(till->client, till->session, store,
                                                    kov::models::syncable_models(), /*force_full=*/true);
    const double pull = seconds_since(start);
    const auto progress = kov::sync::engine::pull_progress();
    const double copy = copy_out_seconds(env.pg_dsn, store);
    till.reset();

    std::printf("first pull: %lld rows in %.1f s = %.0f rows/s (goal: at most 30 s)%s\n",
                static_cast<long long>(result.pulled), pull, result.pulled / pull,
                result.failed ? fmt::format(", {} rows failed", result.failed).c_str() : "");
    std::printf("  waiting for the cloud %.1f s, applying rows %.1f s, committing %.1f s\n",
                result.waiting_seconds, result.applying_seconds, result.committing_seconds);
    std::printf("  the loading page's last figures: %d of %d tables, %lld rows\n", progress.tables_done,
                progress.tables_total, static_cast<long long>(progress.rows));
    std::printf(
        "anchor: psql COPY TO STDOUT of the same %ld rows: %.2f s = %.0f rows/s; pull at %.1f%% of it\n",
        copied, copy, copied / copy, 100.0 * copy / pull);
    // Every copied row, and the new till's own registry row.
    return result.failed == 0 && result.pulled == copied + 1 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_first_pull: " << e.what() << "\n";
    return 1;
  }
}
