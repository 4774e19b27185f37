// Sync cycle benchmark: the fixed cost a till pays every 20 seconds when it has nothing to sync. An
// enrolled till with an empty outbox and an up-to-date store runs whole cycles of the sync manager
// against the cloud stand-in (clock check, stale sweep, cycle row, queueing and de-duplication, the
// pending count before the push, the pull of all 26 tables finding nothing, closing the row), and
// each part is also timed on its own: the clock check, an empty push round, the empty pull. The till's
// database connections come from a pool, as in the application.
// Run: ./bench_sync_cycle [cycles]   (default 100)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "config/connection_pool.h"
#include "config/utils.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "platform/web/app.h"
#include "support/cloud_seed.h"
#include "support/sync_till.h"
#include "support/temp_dir.h"
#include "sync/engine/manager.h"
#include "sync/engine/push.h"
#include "sync/engine/queue.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kStore = "5c000001-0000-4000-8000-000000000000";
const std::string kDevice = "dc000001-0000-4000-8000-000000000000";
const std::string kKey = "bench-cycle-key";

struct Timings {
  std::vector<double> ms;
  void add(Clock::time_point start) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double percentile(double p) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
  }
  double mean() const { return std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size(); }
};

Timings repeat(int n, const std::function<void()>& body) {
  Timings t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    body();
    t.add(start);
  }
  return t;
}

void report(const char* label, const Timings& t) {
  std::printf("%-44s median %7.2f ms   p90 %7.2f ms   mean %7.2f ms   (%zu runs)\n", label, t.percentile(0.5),
              t.percentile(0.9), t.mean(), t.ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace engine = kov::sync::engine;
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    kov::bench::seed_cloud(
        env.pg_dsn, {.store = kStore, .device = kDevice, .key = kKey, .stable_identifier = "bench-cycle"});

    kov::bench::SyncTill till;
    kov::bench::open_sync_till(till, kStore, kDevice);
    auto& database = till.database;
    const std::string path = till.dir.str() + "/pos.db";

    kov::web::App app;
    app.settings().update({{"STORE_UUID", kStore}, {"DEVICE_UUID", kDevice}, {"DEVICE_KEY", kKey}});
    kov::cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &app.settings();
    auto client = std::make_shared<kov::cloud_client::SupabaseClient>(env.url, env.anon_key, client_options);
    engine::SyncManagerOptions options;
    options.database = database;
    engine::SyncManager manager(app, client, options);

    // The store's first cycle is its full re-pull; the ones measured are the scheduled cycles after it.
    if (!manager.sync())
      throw std::runtime_error("the first cycle failed: " + manager.state().last_error.value_or(""));
    for (int i = 0; i < 3; ++i) manager.sync();

    const Timings cycle = repeat(cycles, [&] {
      if (!manager.sync())
        throw std::runtime_error("a cycle failed: " + manager.state().last_error.value_or(""));
    });
    const Timings keyed_open = repeat(10, [&] { kov::config::create_encrypted_connection(path); });
    const Timings clock_check = repeat(cycles, [&] { client->get_server_time(); });
    kov::orm::Session session = database->session();
    engine::PushContext push{*client, {}, {}};
    const Timings empty_push = repeat(cycles, [&] { engine::push_all(session, push, kStore, 250); });
    const Timings counts = repeat(cycles, [&] {
      engine::enqueue_unsynced(session, kStore, kDevice);
      engine::dedupe_pending(session, kStore);
      engine::pending_count(session, kStore);
    });
    const Timings empty_pull =
        repeat(cycles, [&] { engine::pull_all(*client, session, kStore, kov::models::syncable_models()); });

    std::printf("sync cycle with nothing to sync, against the cloud stand-in on loopback:\n");
    report("whole cycle (manager.sync, scheduled)", cycle);
    report("  clock check (rpc sync_server_time)", clock_check);
    report("  queue, de-duplicate, pending count", counts);
    report("  empty pull of the 26 tables", empty_pull);
    report("an empty push round (push_all, not in a cycle)", empty_push);
    report("opening a keyed connection (what the pool saves)", keyed_open);
    const auto last = manager.get_status()["last_cycle"];
    std::printf("last cycle: %s\n", last.dump().c_str());
    kov::models::clear_tenant_settings(till.tenant.get());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_sync_cycle: " << e.what() << "\n";
    return 1;
  }
}
