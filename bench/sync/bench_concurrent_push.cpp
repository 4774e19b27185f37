// Concurrent pushers: tills pushing their pending sales to the cloud stand-in at the same moment, each
// from its own encrypted database through its own cloud client and the sync engine's real push.
// 1, 5, 10 and 20 tills of one store, every till selling the same five products; then 20 tills of 20
// stores (nothing shared between them), the anchor. Per run: each till's push rate, the store's total,
// the times of the sync_bulk_upsert calls (a timer around each request), and the statement time-outs
// (answers 504 or naming SQL state 57014, and the gateway's log lines of 57014).
//
// The cloud's trade tables are emptied between runs, so that every run writes into tables of the same
// size; stores, tills and products stay.
//
// Run: ./bench_concurrent_push [sales per till] [statement time-out in ms]
// The statement time-out is the stand-in's own (its setting `statement_timeout_ms`, as a hosted cloud
// limits its request roles) unless one is given for this run's throw-away cluster.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cluster.h"
#include "cloud_client/supabase_client.h"
#include "models/registry.h"
#include "platform/http/client.h"
#include "support/pg.h"
#include "support/push_till.h"
#include "sync/engine/push.h"
#include "sync/engine/queue.h"
#include "sync/engine/scheduler.h"
#include "sync/shop_data.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProducts = 5;
constexpr int kItemsPerSale = 3;
// A till that has not pushed everything by then stops; what it left is printed.
constexpr std::chrono::seconds kTillDeadline{120};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
double ms_since(Clock::time_point start) { return 1000.0 * seconds_since(start); }
// The value at quantile `q` (0..1) of timings sorted in ascending order.
double percentile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// The bulk-upsert calls of one run, from every till's transport.
struct CallLog {
  std::mutex mutex;
  std::vector<double> ms;      // every call that got an answer or timed out
  int statement_timeouts = 0;  // answers 504 or naming 57014
  int other_failures = 0;      // other 5xx answers
  int no_answer = 0;           // client time-outs and dropped connections
  int deadlocks = 0;           // answers naming 40P01, as a call's error or a batch's
  void add(double t, int status, bool names_57014, bool answered, bool names_40P01 = false) {
    std::lock_guard lock(mutex);
    ms.push_back(t);
    if (names_40P01) ++deadlocks;
    if (!answered) {
      ++no_answer;
    } else if (status == 504 || names_57014) {
      ++statement_timeouts;
    } else if (status >= 500) {
      ++other_failures;
    }
  }
};

// The cloud client's default transport (its connection settings), timing every bulk-upsert call.
class TimedSender : public kov::http::Sender {
 public:
  explicit TimedSender(CallLog& log) : log_(log) {
    kov::http::ClientOptions o;
    o.timeouts.connect = std::chrono::seconds(3);
    o.timeouts.read = std::chrono::seconds(15);
    o.max_idle_connections = 10;
    inner_ = std::make_unique<kov::http::Client>(std::move(o));
  }

  kov::http::Response send(const kov::http::Request& request) override {
    if (request.url.find("rpc/sync_bulk_upsert") == std::string::npos) return inner_->send(request);
    const auto start = Clock::now();
    try {
      kov::http::Response r = inner_->send(request);
      // As a code ("57014"), not inside a uuid of the answer's lists.
      log_.add(ms_since(start), r.status, r.body.find("\"57014\"") != std::string::npos, true,
               r.body.find("40P01") != std::string::npos);
      return r;
    } catch (const kov::http::Error&) {
      log_.add(ms_since(start), 0, false, false);
      throw;
    }
  }

 private:
  CallLog& log_;
  std::unique_ptr<kov::http::Client> inner_;
};

// One till: its database, the session its sync thread pushes from, its settings and cloud client.
struct Till {
  std::string store, branch;
  kov::bench::Enrolment::Till id;
  std::shared_ptr<kov::models::MapTenantSettings> tenant;
  std::unique_ptr<kov::orm::Session> session, sync_session;
  kov::web::Settings settings;
  std::unique_ptr<kov::cloud_client::SupabaseClient> client;
  std::int64_t pending = 0;
  // the timed push
  std::int64_t pushed = 0;
  double seconds = 0;
  int rounds = 0, failed_rounds = 0;
  std::optional<std::string> failure;
};

// Queues what the till has not sent and pushes it all (rounds until none is left or the deadline).
void push_everything(Till& till, Clock::time_point deadline) {
  for (;;) {
    kov::sync::engine::PushContext context{*till.client, {}, {}};
    auto r = kov::sync::engine::push_all(*till.sync_session, context, till.store,
                                         kov::sync::engine::kTickPushLimit);
    till.pushed += r.pushed;
    ++till.rounds;
    if (r.failure) {
      ++till.failed_rounds;
      till.failure = r.failure;
    }
    if (!r.has_more || Clock::now() >= deadline) return;
    // As the next tick would, a moment later, once a round went wrong.
    if (r.failure) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::int64_t queue_all(Till& till) {
  // Ends the read the last push left open, so that the queue sees what the till wrote since.
  till.sync_session->rollback();
  kov::sync::engine::enqueue_unsynced(*till.sync_session, till.store, till.id.device, till.branch);
  kov::sync::engine::dedupe_pending(*till.sync_session, till.store);
  return kov::sync::engine::pending_count(*till.sync_session, till.store);
}

struct StoreSetup {
  std::string store = kov::models::new_uuid(), branch = kov::models::new_uuid();
  std::vector<std::string> products;
};

// A till of `setup`'s store with `sales` pending sales of its five products. The store's first till
// makes the branch and the products and pushes them (untimed); the others hold them as pulled. Every
// till's own cashier is pushed here too, so that the timed push carries only the day's trade.
std::unique_ptr<Till> make_till(kov::bench::Enrolment& enrolment, const kov::bench::CloudEnv& env,
                                const std::string& dir, StoreSetup& setup, int index, int sales,
                                CallLog& setup_log) {
  auto till = std::make_unique<Till>();
  till->store = setup.store;
  till->branch = setup.branch;
  till->id = enrolment.till(setup.store, "till-" + std::to_string(index));
  // The data model fills a new record's tenant from the installed settings: this till's while it writes.
  till->tenant = std::make_shared<kov::models::MapTenantSettings>();
  till->tenant->set("STORE_UUID", setup.store);
  till->tenant->set("BRANCH_UUID", setup.branch);
  till->tenant->set("DEVICE_UUID", till->id.device);
  kov::models::set_tenant_settings(till->tenant);

  const std::string path = dir + "/till-" + setup.store.substr(0, 8) + "-" + std::to_string(index) + ".db";
  till->session = kov::bench::open_till_session(path);
  kov::orm::Session& s = *till->session;
  kov::bench::create_till_schema(s);
  kov::bench::add_as_pulled(
      s, kov::models::Store::create({{"uuid", setup.store}, {"store_uuid", setup.store}, {"name", "Bench"}}));
  const bool first = setup.products.empty();
  auto branch = std::make_shared<kov::models::Branch>();
  branch->uuid = setup.branch;
  branch->store_uuid = setup.store;
  branch->name = "Main";
  s.add(branch);
  s.commit();
  for (int p = 0; p < kProducts; ++p) {
    auto product = std::make_shared<kov::models::Product>();
    if (!first) product->uuid = setup.products[static_cast<std::size_t>(p)];
    product->name = "Best-seller " + std::to_string(p);
    product->sku = "BEST-" + setup.store.substr(0, 8) + "-" + std::to_string(p);
    product->cost_price = 1.0 + p;
    product->selling_price = 2.0 + p;
    if (first) {
      s.add(product);
      s.commit();
      setup.products.push_back(product->uuid);
    } else {
      kov::bench::add_as_pulled(s, product);
    }
  }
  const std::string cashier = kov::sync::testing::add_cashier(s, setup.store, "-" + std::to_string(index));

  till->sync_session = kov::bench::open_till_session(path);
  till->client = std::make_unique<kov::cloud_client::SupabaseClient>(
      env.url, env.anon_key,
      kov::bench::till_client_options(till->settings, setup.store, setup.branch, till->id,
                                      std::make_shared<TimedSender>(setup_log)));
  queue_all(*till);
  push_everything(*till, Clock::now() + kTillDeadline);
  if (kov::sync::engine::pending_count(*till->sync_session, setup.store) != 0)
    throw std::runtime_error("the set-up push left changes: " + till->failure.value_or("no failure"));
  till->pushed = 0;
  till->rounds = till->failed_rounds = 0;
  till->failure.reset();

  const std::size_t records = kov::sync::testing::add_sales(s, cashier, setup.products, sales, kItemsPerSale);
  till->pending = queue_all(*till);
  if (till->pending != static_cast<std::int64_t>(records))
    throw std::runtime_error("till holds " + std::to_string(till->pending) + " pending changes, not the " +
                             std::to_string(records) + " of its sales");
  return till;
}

struct RunFigures {
  double store_rate = 0;  // rows per second of all tills together, up to the last one's end
  double p99_ms = 0;
  int statement_timeouts = 0;
};

// The lines of the gateway's log that name SQL state 57014.
int logged_timeouts(const std::string& log_path) {
  std::ifstream in(log_path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("57014") != std::string::npos) ++n;
  return n;
}

RunFigures run(const std::string& name, int stores, int tills_per_store, int sales,
               kov::bench::Enrolment& enrolment, const kov::bench::CloudEnv& env, const std::string& dir,
               const std::string& gateway_log) {
  CallLog setup_log, log;
  std::vector<std::unique_ptr<Till>> tills;
  for (int st = 0; st < stores; ++st) {
    StoreSetup setup;
    enrolment.store(setup.store, "Bench " + std::to_string(st));
    for (int t = 0; t < tills_per_store; ++t)
      tills.push_back(make_till(enrolment, env, dir, setup, t, sales, setup_log));
  }
  // Only the timed calls from here.
  for (auto& till : tills)
    till->client = std::make_unique<kov::cloud_client::SupabaseClient>(
        env.url, env.anon_key,
        kov::bench::till_client_options(till->settings, till->store, till->branch, till->id,
                                        std::make_shared<TimedSender>(log)));
  const int logged_before = logged_timeouts(gateway_log);

  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> ready{0};
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (auto& till : tills)
    threads.emplace_back([&, t = till.get()] {
      std::unique_lock lock(m);
      ++ready;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      const auto begun = start;
      lock.unlock();
      push_everything(*t, begun + kTillDeadline);
      t->seconds = seconds_since(begun);
    });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready == static_cast<int>(tills.size()); });
    start = Clock::now();
    go = true;
  }
  cv.notify_all();
  for (auto& th : threads) th.join();
  const double wall = seconds_since(start);
  kov::models::set_tenant_settings(nullptr);

  std::int64_t pushed = 0, pending = 0;
  std::printf("\n== %s: %d store(s) x %d till(s), %d sales of %d lines per till ==\n", name.c_str(), stores,
              tills_per_store, sales, kItemsPerSale);
  for (std::size_t i = 0; i < tills.size(); ++i) {
    const Till& t = *tills[i];
    pushed += t.pushed;
    pending += t.pending;
    std::printf(
        "  till %2zu (store %.8s): %6lld of %6lld rows in %7.2f s = %8.0f rows/s, %d rounds (%d "
        "failed)%s%s\n",
        i + 1, t.store.c_str(), static_cast<long long>(t.pushed), static_cast<long long>(t.pending),
        t.seconds, t.seconds > 0 ? t.pushed / t.seconds : 0.0, t.rounds, t.failed_rounds,
        t.failure ? "; last failure: " : "", t.failure ? t.failure->substr(0, 120).c_str() : "");
  }
  RunFigures f;
  f.store_rate = wall > 0 ? pushed / wall : 0;
  std::vector<double> ms = log.ms;
  std::sort(ms.begin(), ms.end());
  f.p99_ms = ms.empty() ? 0 : percentile(ms, 0.99);
  const int logged = logged_timeouts(gateway_log) - logged_before;
  f.statement_timeouts = std::max(log.statement_timeouts, logged);
  std::printf("  total: %lld of %lld rows in %.2f s = %.0f rows/s (%s)\n", static_cast<long long>(pushed),
              static_cast<long long>(pending), wall, f.store_rate,
              stores == 1 ? "the store's total" : "all stores together");
  std::printf(
      "  sync_bulk_upsert: %zu calls, p50 %.0f ms, p99 %.0f ms, max %.0f ms; statement time-outs: %d "
      "answered 504/57014, %d in the gateway's log; deadlocks (40P01) %d; other 5xx %d; no answer %d\n",
      ms.size(), ms.empty() ? 0 : percentile(ms, 0.5), f.p99_ms, ms.empty() ? 0 : ms.back(),
      log.statement_timeouts, logged, log.deadlocks, log.other_failures, log.no_answer);
  std::fflush(stdout);
  return f;
}

// The stand-in's statement time-out of a request (kov_cloud.config), in ms; `ms` > 0 sets it first.
int statement_timeout(const kov::bench::CloudEnv& env, int ms) {
  kov::bench::PgConn conn(PQconnectdb(env.pg_dsn.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("no database connection");
  if (ms > 0) {
    const std::string value = std::to_string(ms);
    const char* params[] = {value.c_str()};
    kov::bench::PgResult set(
        PQexecParams(conn.get(), "UPDATE kov_cloud.config SET value = $1 WHERE key = 'statement_timeout_ms'",
                     1, nullptr, params, nullptr, nullptr, 0),
        &PQclear);
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  }
  kov::bench::PgResult r = kov::bench::pg_exec(conn.get(), "SELECT kov_cloud.request_statement_timeout()");
  return std::atoi(PQgetvalue(r.get(), 0, 0));
}

void clear_trade(const kov::bench::CloudEnv& env) {
  kov::bench::PgConn conn(PQconnectdb(env.pg_dsn.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("no database connection");
  for (const char* table : {"stock_movement", "sale_item", "sale"})
    kov::bench::pg_exec(conn.get(), std::string("DELETE FROM public.") + table);
  kov::bench::pg_exec(conn.get(),
                      "VACUUM ANALYZE public.stock_movement, public.sale_item, public.sale, public.product");
}

}  // namespace

int main(int argc, char** argv) {
  const int sales = argc > 1 ? std::atoi(argv[1]) : 300;
  const int timeout_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  if (sales <= 0 || timeout_ms < 0) {
    std::cerr << "usage: bench_concurrent_push [sales per till] [statement time-out in ms]\n";
    return 2;
  }
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    const std::string gateway_log = cluster.dir() + "/run/gateway.log";
    kov::bench::Enrolment enrolment(env.url, env.service_key);
    const int timeout = statement_timeout(env, timeout_ms);
    std::printf(
        "concurrent pushers: %d sales of %d lines over %d products per till (%d rows each), %lld rows "
        "per table and round; statement time-out %d ms%s\n",
        sales, kItemsPerSale, kProducts, sales * (1 + 2 * kItemsPerSale),
        static_cast<long long>(kov::sync::engine::kTickPushLimit), timeout,
        timeout_ms > 0 ? "" : " (the stand-in's own)");

    RunFigures twenty_tills;
    for (int n : {1, 5, 10, 20}) {
      clear_trade(env);
      RunFigures f = run("one store, " + std::to_string(n) + " tills", 1, n, sales, enrolment, env,
                         cluster.dir(), gateway_log);
      if (n == 20) twenty_tills = f;
    }
    clear_trade(env);
    RunFigures anchor =
        run("anchor: 20 stores, one till each", 20, 1, sales, enrolment, env, cluster.dir(), gateway_log);

    const double ratio = anchor.store_rate > 0 ? twenty_tills.store_rate / anchor.store_rate : 0;
    const bool met = ratio >= 0.5 && twenty_tills.statement_timeouts == 0 && twenty_tills.p99_ms < 2000;
    std::printf("\none store of 20 tills / 20 stores: %.0f / %.0f rows/s = %.1f%%\n", twenty_tills.store_rate,
                anchor.store_rate, 100.0 * ratio);
    std::printf(
        "GOAL 20 tills of one store: at least 50%% of the 20 stores' total (%.1f%%), no statement "
        "time-out (%d), p99 of sync_bulk_upsert under 2 s (%.0f ms): %s\n",
        100.0 * ratio, twenty_tills.statement_timeouts, twenty_tills.p99_ms, met ? "met" : "NOT met");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_concurrent_push: " << e.what() << "\n";
    return 1;
  }
}
