// Pull benchmark: seeds a store of the stand-in with rows of three tables (products, customers,
// suppliers; every third row sharing its stamp with the next, so ties cross page boundaries), pulls
// the whole store into an empty till with the pull of every synchronised table, and reads the same
// rows with COPY ... TO STDOUT in psql. It pulls a small store first and then the large one, and
// prints the peak resident memory of each pull, so that a peak growing with the rows shows.
// A second anchor is the bare write: the very rows the large pull wrote, in the same tables and order,
// inserted into a fresh encrypted till database (the same schema, page cache and checkpoint interval
// the pull writes with) through one prepared INSERT per table with bound values, committing every
// 50,000 rows, nothing of the data model in between. It is written three times: with every index the
// schema creates, without the `ix_<table>_uuid` indexes (the primary key already orders on uuid), and
// with none but the primary keys (and the unique constraints a table declares, which cannot be
// dropped), so the figures show what the indexes cost the write.
// The large pull and its bare write are measured in turns, three rounds by default; each round's ratio
// is printed, and the round of the median ratio gives the figures below them.
// Run: ./bench_pull [rows] [small rows] [rounds]   (defaults 100000, 10000 and 3)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "cloud_client/supabase_client.h"
#include "config/utils.h"
#include "models/registry.h"
#include "platform/web/settings.h"
#include "support/cloud_seed.h"
#include "support/psql.h"
#include "support/pull_till.h"
#include "support/temp_dir.h"
#include "sync/engine/pull.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of the process in KiB since the last reset_peak().
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Store {
  std::string uuid, device, key;
};

// A store with its enrolled till and `rows` rows split 60/30/10 over product, customer and supplier.
Store seed(const std::string& dsn, long rows, int n) {
  Store s{fmt::format("5{:07}-0000-4000-8000-000000000000", n),
          fmt::format("d{:07}-0000-4000-8000-000000000000", n), fmt::format("bench-key-{}", n)};
  const long products = rows * 6 / 10, customers = rows * 3 / 10, suppliers = rows - products - customers;
  const std::string common = "'" + s.uuid + "', '" + s.device +
                             "', now(), false, '{}'::jsonb, "
                             "timestamptz '2024-05-01 00:00:00+00' + (i / 3) * interval '1 millisecond'";
  const kov::bench::CloudTill till{
      .store = s.uuid, .device = s.device, .key = s.key, .stable_identifier = "bench-machine-" + s.device};
  kov::bench::run_psql(dsn, kov::bench::cloud_enrolment_sql(till) + fmt::format(R"(
INSERT INTO product (uuid, store_uuid, device_uuid, created_at, deleted, vector_clock, last_updated, name, sku,
                     cost_price, selling_price, missing_quantity, expiry_date, active)
  SELECT gen_random_uuid()::text, {1}, 'Product ' || i, '{0}-' || i, 1.25 * (i % 100), 2.5 * (i % 100), 0.125,
         date '2026-01-01' + (i % 365), i % 7 <> 0
  FROM generate_series(1, {2}) AS i;
INSERT INTO customer (uuid, store_uuid, device_uuid, created_at, deleted, vector_clock, last_updated, name, phone,
                      credit_limit, current_credit_balance, last_purchase_date)
  SELECT gen_random_uuid()::text, {1}, 'Customer ' || i, '{0}-' || i, 100, 12.5, now()
  FROM generate_series(1, {3}) AS i;
INSERT INTO supplier (uuid, store_uuid, device_uuid, created_at, deleted, vector_clock, last_updated, name)
  SELECT gen_random_uuid()::text, {1}, 'Supplier ' || i FROM generate_series(1, {4}) AS i;
-- The planner's figures, as the hosted database's autovacuum keeps them: without them a page is a
-- scan and sort of every row of the store.
ANALYZE store, device_registry, product, customer, supplier;
)",
                                                                                s.uuid, common, products,
                                                                                customers, suppliers));
  return s;
}

// The rows of one table as the pull left them, in the order it wrote them.
struct TableRows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<kov::orm::Value>> rows;
};

struct Measure {
  long rows = 0;
  double seconds = 0;
  long peak = 0;
  kov::sync::engine::PullResult result;
  std::vector<TableRows> written;  // filled when the pull was asked to keep its rows
};

// Every row of the pulled tables in `session`, in rowid order (the order the pull inserted them, so
// the bare write touches the indexes in the same random order).
std::vector<TableRows> read_written_rows(kov::orm::Session& session) {
  std::vector<TableRows> out;
  auto& conn = session.connection();
  for (const kov::orm::Table* model : kov::models::syncable_models()) {
    TableRows t{model->name(), {}, {}};
    kov::orm::Statement st(conn.raw(),
                           "SELECT * FROM " + kov::orm::quote_identifier(t.table) + " ORDER BY rowid");
    while (st.step()) {
      if (t.columns.empty())
        for (int i = 0; i < st.column_count(); ++i) t.columns.push_back(st.column_names()->at(i));
      std::vector<kov::orm::Value> row;
      row.reserve(st.column_count());
      for (int i = 0; i < st.column_count(); ++i) row.push_back(st.column(i));
      t.rows.push_back(std::move(row));
    }
    if (!t.rows.empty()) out.push_back(std::move(t));
  }
  return out;
}

Measure pull_store(const kov::bench::CloudEnv& env, const Store& store, bool keep_rows) {
  kov::bench::PullTill till(env.url, env.anon_key, {store.uuid, store.device, store.key},
                            /*read_indexes=*/false);
  reset_peak();
  const long before = peak_kib();
  const auto start = Clock::now();
  const auto result = kov::sync::engine::pull_all(till.client, till.session, store.uuid,
                                                  kov::models::syncable_models(), /*force_full=*/true);
  Measure m{result.pulled, seconds_since(start), peak_kib() - before, result, {}};
  if (result.failed != 0) std::cerr << "bench_pull: " << result.failed << " rows failed\n";
  if (keep_rows) m.written = read_written_rows(till.session);
  return m;
}

enum class Indexes { all, without_uuid_index, primary_keys_only };

// Writes `data` into a fresh till database with bare prepared INSERTs; returns the seconds the inserts
// and their commits took (creating the schema and dropping indexes are not counted).
double bare_write_seconds(const std::vector<TableRows>& data, Indexes indexes) {
  constexpr long kRowsPerTransaction = 50000;
  kov::testing::TempDir dir;
  kov::orm::Session session(kov::config::create_encrypted_connection(dir.str() + "/pos.db"),
                            kov::models::make_events());
  kov::models::create_all(session);
  session.commit();
  auto& conn = session.connection();

  if (indexes != Indexes::all) {
    // Named indexes only: those of the primary keys and unique constraints are SQLite's own (no SQL).
    std::vector<std::string> drop;
    for (const auto& t : data) {
      const auto found = conn.query(
          "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = :t AND sql IS NOT NULL",
          {{"t", t.table}});
      for (const auto& r : found) {
        const std::string name = r.at(0).as_text();
        if (indexes == Indexes::primary_keys_only || name == "ix_" + t.table + "_uuid") drop.push_back(name);
      }
    }
    for (const auto& name : drop) conn.exec("DROP INDEX " + kov::orm::quote_identifier(name));
  }
  // As the pull sets them on its connection while it writes.
  conn.exec("PRAGMA cache_size=-262144");
  conn.exec("PRAGMA wal_autocheckpoint=32000");

  const auto start = Clock::now();
  long in_transaction = 0;
  conn.exec("BEGIN IMMEDIATE");
  for (const auto& t : data) {
    std::string cols, marks;
    for (const auto& c : t.columns) {
      cols += (cols.empty() ? "" : ", ") + kov::orm::quote_identifier(c);
      marks += marks.empty() ? "?" : ", ?";
    }
    kov::orm::Statement insert(conn.raw(), "INSERT INTO " + kov::orm::quote_identifier(t.table) + " (" +
                                               cols + ") VALUES (" + marks + ")");
    for (const auto& row : t.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) insert.bind_ref(static_cast<int>(i) + 1, row[i]);
      insert.step();
      insert.reset();
      if (++in_transaction == kRowsPerTransaction) {
        conn.exec("COMMIT");
        conn.exec("BEGIN IMMEDIATE");
        in_transaction = 0;
      }
    }
  }
  conn.exec("COMMIT");
  return seconds_since(start);
}

double copy_seconds(const std::string& dsn, const Store& store) {
  return kov::bench::copy_out_seconds(
      dsn, store.uuid, {"store", "device_registry", "product", "customer", "supplier"}, "last_updated, uuid");
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const long small_rows = argc > 2 ? std::atol(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    const Store small = seed(env.pg_dsn, small_rows, 1);
    const Store large = seed(env.pg_dsn, rows, 2);

    const Measure a = pull_store(env, small, false);
    // The large pull and its bare write, in turns: the machine's speed drifts within a run, and a
    // pull and a write measured side by side, several times over, show their ratio apart from it.
    std::vector<Measure> pulls;
    std::vector<double> bares;
    for (int round = 0; round < rounds; ++round) {
      pulls.push_back(pull_store(env, large, true));
      bares.push_back(bare_write_seconds(pulls.back().written, Indexes::all));
      if (round > 0) pulls.back().written.clear();  // the first round's rows serve the writes below
    }
    long bare_rows = 0;
    for (const auto& t : pulls.front().written) bare_rows += static_cast<long>(t.rows.size());
    std::vector<std::size_t> order(pulls.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return bares[x] / pulls[x].seconds < bares[y] / pulls[y].seconds;
    });
    for (std::size_t i = 0; i < pulls.size(); ++i)
      std::printf("round %zu: pull %.2f s, bare write %.2f s, pull/bare write %.1f%%\n", i + 1,
                  pulls[i].seconds, bares[i], 100.0 * bares[i] / pulls[i].seconds);
    // The round of the median ratio stands for the run.
    const std::size_t median = order[order.size() / 2];
    const Measure& b = pulls[median];
    const double bare = bares[median];
    const double copy = copy_seconds(env.pg_dsn, large);
    const double bare_no_uuid = bare_write_seconds(pulls.front().written, Indexes::without_uuid_index);
    const double bare_pk = bare_write_seconds(pulls.front().written, Indexes::primary_keys_only);
    std::printf("pull, small store:  %ld rows in %.2f s = %.0f rows/s, peak memory +%ld KiB\n", a.rows,
                a.seconds, a.rows / a.seconds, a.peak);
    // Peak memory as the first round saw it: later rounds start with the heap the earlier ones grew.
    std::printf("pull, large store:  %ld rows in %.2f s = %.0f rows/s, peak memory +%ld KiB (first round)\n",
                b.rows, b.seconds, b.rows / b.seconds, pulls.front().peak);
    std::printf("psql COPY TO STDOUT of the large store's rows: %.2f s = %.0f rows/s\n", copy, b.rows / copy);
    std::printf("large pull's time: waiting for the cloud %.2f s, applying rows %.2f s, committing %.2f s\n",
                b.result.waiting_seconds, b.result.applying_seconds, b.result.committing_seconds);
    std::printf("pull / COPY rows per second: %.1f%% (goal: at least 25%%)\n", 100.0 * copy / b.seconds);
    const double pull_rate = b.rows / b.seconds, copy_rate = b.rows / copy, bare_rate = bare_rows / bare;
    std::printf(
        "pull %.0f rows/s, bare write %.0f rows/s (%ld rows), COPY %.0f rows/s; pull/COPY %.1f%%, "
        "bare write/COPY %.1f%%, pull/bare write %.1f%%; goal 25%% of COPY = %.0f rows/s\n",
        pull_rate, bare_rate, bare_rows, copy_rate, 100.0 * pull_rate / copy_rate,
        100.0 * bare_rate / copy_rate, 100.0 * pull_rate / bare_rate, 0.25 * copy_rate);
    std::printf(
        "bare write by indexes: all %.0f rows/s, without ix_<table>_uuid %.0f rows/s (%.1f%% of COPY), "
        "primary keys and declared unique constraints only %.0f rows/s (%.1f%% of COPY)\n",
        bare_rate, bare_rows / bare_no_uuid, 100.0 * (bare_rows / bare_no_uuid) / copy_rate,
        bare_rows / bare_pk, 100.0 * (bare_rows / bare_pk) / copy_rate);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_pull: " << e.what() << "\n";
    return 1;
  }
}
