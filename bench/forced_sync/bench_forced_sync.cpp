// The owner dashboard's first step: a forced full sync cycle, which the page waits for before it shows
// anything. An enrolled till whose store holds a catalogue (2,000 products by default, pushed to the
// cloud stand-in by its first cycle) runs forced full cycles as the dashboard asks for them, and, as
// the anchor in the same run, the scheduled cycle of the same till with nothing to sync.
// Then the same till's sign-in cycle and "Sync now" with nothing to send, once its history has grown
// (stock movements, events and sync cycles), beside the same before the history.
// Run: ./bench_forced_sync [products, default 2000] [runs, default 10] [history rows, default 100000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "config/connection_pool.h"
#include "config/utils.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/web/app.h"
#include "support/cloud_seed.h"
#include "support/grow_history.h"
#include "support/sync_till.h"
#include "support/temp_dir.h"
#include "sync/engine/manager.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kStore = "5c000002-0000-4000-8000-000000000000";
const std::string kDevice = "dc000002-0000-4000-8000-000000000000";
const std::string kKey = "bench-forced-key";

std::vector<double> repeat(int n, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int products = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const long history = argc > 3 ? std::atol(argv[3]) : 100000;
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    kov::bench::seed_cloud(
        env.pg_dsn, {.store = kStore, .device = kDevice, .key = kKey, .stable_identifier = "bench-forced"});

    kov::bench::SyncTill till;
    kov::bench::open_sync_till(till, kStore, kDevice);
    auto& database = till.database;
    {
      // The catalogue, written as the till's own edits: the first cycle pushes it.
      kov::orm::Session s = database->session();
      for (int i = 0; i < products; ++i) {
        auto p = std::make_shared<kov::models::Product>();
        p->name = "Product " + std::to_string(i);
        p->sku = "SKU-" + std::to_string(i);
        p->cost_price = 10;
        p->selling_price = 15;
        p->stock = 20;
        s.add(p);
      }
      s.commit();
    }

    kov::web::App app;
    app.settings().update({{"STORE_UUID", kStore}, {"DEVICE_UUID", kDevice}, {"DEVICE_KEY", kKey}});
    kov::cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &app.settings();
    auto client = std::make_shared<kov::cloud_client::SupabaseClient>(env.url, env.anon_key, client_options);
    kov::sync::engine::SyncManagerOptions options;
    options.database = database;
    kov::sync::engine::SyncManager manager(app, client, options);

    const auto push_start = Clock::now();
    for (int i = 0; i < 20 && (i == 0 || manager.get_status()["pending_operations"].get<long>() > 0); ++i)
      if (!manager.sync()) throw std::runtime_error("a cycle failed: " + manager.state().last_error.value_or(""));
    std::printf("pushed %d products in %.1f s\n", products,
                std::chrono::duration<double>(Clock::now() - push_start).count());

    // As the dashboard asks: a manual, forced full cycle.
    const auto forced = repeat(runs, [&] {
      if (!manager.sync(true, true))
        throw std::runtime_error("a forced cycle failed: " + manager.state().last_error.value_or(""));
    });
    const auto scheduled = repeat(runs, [&] {
      if (!manager.sync()) throw std::runtime_error("a cycle failed: " + manager.state().last_error.value_or(""));
    });
    std::printf("owner dashboard's forced full sync, %d products, stand-in on loopback: p50 %.1f ms, p99 %.1f ms\n",
                products, at(forced, 0.5), at(forced, 0.99));
    std::printf("  anchor, a scheduled cycle with nothing to sync: p50 %.1f ms, p99 %.1f ms; forced/anchor %.1fx\n",
                at(scheduled, 0.5), at(scheduled, 0.99), at(forced, 0.5) / at(scheduled, 0.5));
    std::printf("  the dashboard page waits for this before its own figures (no goal set; reported)\n");

    // The same till once its history has grown: stock movements, events and sync cycles, every row
    // synchronised. Neither the sign-in's cycle (manual, forced full) nor "Sync now" (manual) with
    // nothing to send may grow with it; the anchor is each before the history, in this run.
    const auto sign_in_before = repeat(runs, [&] {
      if (!manager.sync(true, true)) throw std::runtime_error("a cycle failed");
    });
    const auto sync_now_before = repeat(runs, [&] {
      if (!manager.sync(true, false)) throw std::runtime_error("a cycle failed");
    });
    {
      kov::orm::Session s = database->session();
      if (s.execute("SELECT COUNT(*) FROM stock_movement").at(0)[0].as_integer() == 0) {
        auto m = std::make_shared<kov::models::StockMovement>();
        m->product_uuid = s.execute("SELECT uuid FROM product LIMIT 1").at(0)[0].as_text();
        m->movement_type = "adjustment";
        m->quantity = 0;
        m->previous_stock = 20;
        m->current_stock = 20;
        s.add(m);
        s.commit();
      }
    }
    if (!manager.sync()) throw std::runtime_error("a cycle failed: " + manager.state().last_error.value_or(""));
    const auto growing = Clock::now();
    kov::bench::grow_history(*database, history, kStore, kDevice);
    std::printf("grew %ld stock movements, events and sync cycles of history in %.1f s\n", history,
                std::chrono::duration<double>(Clock::now() - growing).count());
    if (manager.get_status()["pending_operations"].get<long>() != 0)
      throw std::runtime_error("the history left changes to send");
    const auto sign_in_after = repeat(runs, [&] {
      if (!manager.sync(true, true)) throw std::runtime_error("a cycle failed");
    });
    const auto sync_now_after = repeat(runs, [&] {
      if (!manager.sync(true, false)) throw std::runtime_error("a cycle failed");
    });
    const auto goal = [&](const char* name, const std::vector<double>& after, const std::vector<double>& before) {
      std::printf("GOAL %s, nothing to send, %ld rows of history: p50 %.1f ms, p99 %.1f ms = %.2f x anchor (the "
                  "same before the history, p50 %.1f ms); goal 1000 ms: %s\n",
                  name, history, at(after, 0.5), at(after, 0.99), at(after, 0.5) / at(before, 0.5),
                  at(before, 0.5), at(after, 0.99) <= 1000 ? "met" : "NOT met");
    };
    goal("the sign-in's sync (manual, forced full)", sign_in_after, sign_in_before);
    goal("Sync now (manual)", sync_now_after, sync_now_before);
    kov::models::clear_tenant_settings(till.tenant.get());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_forced_sync: " << e.what() << "\n";
    return 1;
  }
}
