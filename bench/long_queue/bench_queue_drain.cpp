// How fast a long queue drains once the cloud answers again: a till's mixed queue (sales with their
// lines and stock movements, products and customers, a tenth of the records holding both an INSERT and
// an UPDATE) pushed to the cloud stand-in on loopback, as rows pushed per second of push time (the
// queueing, the merge and the push rounds of each tick; the pull and the pauses between ticks left out),
// first for a queue of 1,000 changes (the anchor), then for 100,000, in the same run.
// Run: ./bench_queue_drain [changes, default 100000] [anchor changes, default 1000]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloud/cluster.h"
#include "long_queue/queue_shapes.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/web/app.h"
#include "seed/seed_store.h"
#include "support/cloud_seed.h"
#include "support/sync_till.h"
#include "sync/engine/manager.h"
#include "sync/engine/push.h"
#include "sync/engine/queue.h"
#include "sync/engine/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace engine = kov::sync::engine;

const std::string kStore = "5c000094-0000-4000-8000-000000000000";
const std::string kDevice = "dc000094-0000-4000-8000-000000000000";
const std::string kKey = "bench-drain-key";

std::int64_t waiting(kov::orm::Session& s) {
  return s.execute("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING'").at(0)[0].as_integer();
}

struct Drain {
  std::int64_t queued = 0, pushed = 0, left = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? pushed / seconds : 0; }
};

// Ticks' push sides until nothing is due: each the queueing of unsynchronised records, the merge of the
// store's doubled records and up to twenty push rounds of 250 rows a table, as a tick runs them.
Drain drain(kov::orm::Database& db, engine::PushContext& push) {
  Drain d;
  kov::orm::Session s = db.session();
  d.queued = waiting(s);
  for (int tick = 0; tick < 1000; ++tick) {
    const auto start = Clock::now();
    engine::enqueue_unsynced(s, kStore, kDevice);
    engine::dedupe_pending(s, kStore);
    bool done = false;
    for (int round = 0; round < engine::MAX_PUSH_ROUNDS_PER_TICK; ++round) {
      const engine::PushAllResult r = engine::push_all(s, push, kStore, 250);
      d.pushed += r.pushed;
      if (r.failure) throw std::runtime_error("a push round failed: " + *r.failure);
      if (!r.has_more) {
        done = true;
        break;
      }
      if (r.pushed == 0 && r.settled == 0) throw std::runtime_error("a push round moved nothing");
    }
    d.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (done) break;
  }
  d.left = waiting(s);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const long changes = argc > 1 ? std::atol(argv[1]) : 100000;
  const long anchor_changes = argc > 2 ? std::atol(argv[2]) : 1000;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    kov::bench::seed_cloud(
        env.pg_dsn, {.store = kStore, .device = kDevice, .key = kKey, .stable_identifier = "bench-drain"});
    kov::bench::SyncTill till;
    kov::bench::open_sync_till(till, kStore, kDevice);
    auto& db = *till.database;

    kov::web::App app;
    app.settings().update({{"STORE_UUID", kStore}, {"DEVICE_UUID", kDevice}, {"DEVICE_KEY", kKey}});
    kov::cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &app.settings();
    auto client = std::make_shared<kov::cloud_client::SupabaseClient>(env.url, env.anon_key, client_options);
    engine::SyncManagerOptions options;
    options.database = till.database;
    engine::SyncManager manager(app, client, options);

    // A small shop written on the till and pushed by its first cycles: the rows the queues copy.
    std::string owner;
    {
      kov::orm::Session s = db.session();
      auto user = std::make_shared<kov::models::User>();
      user->username = "owner";
      user->role = "owner";
      user->active = true;
      user->store_uuid = kStore;
      user->password_hash = kov::crypto::generate_password_hash("drain-pass-1", "pbkdf2:sha256:1000");
      s.add(user);
      s.commit();
      owner = user->uuid;
    }
    kov::bench::SeedCounts counts;
    counts.products = 20;
    counts.customers = 10;
    counts.sales = 20;
    counts.purchases = 2;
    counts.expenses = 2;
    counts.synchronised = false;
    kov::bench::seed_store([&db] { return db.session(); }, counts, owner);
    for (int i = 0; i < 20 && (i == 0 || manager.get_status()["pending_operations"].get<long>() > 0); ++i)
      if (!manager.sync()) throw std::runtime_error("a cycle failed: " + manager.state().last_error.value_or(""));

    engine::PushContext push{*client, {}, {}};
    kov::bench::queue::grow_mixed_queue(db, anchor_changes, kStore, kDevice, '7');
    const Drain small = drain(db, push);
    std::printf("anchor: a mixed queue of %lld changes: %lld rows pushed in %.2f s of push time = %.0f rows/s "
                "(%lld left)\n",
                static_cast<long long>(small.queued), static_cast<long long>(small.pushed), small.seconds,
                small.rate(), static_cast<long long>(small.left));
    const auto growing = Clock::now();
    kov::bench::queue::grow_mixed_queue(db, changes, kStore, kDevice, '8');
    std::printf("a mixed queue of %ld changes grown in %.1f s\n", changes,
                std::chrono::duration<double>(Clock::now() - growing).count());
    const Drain big = drain(db, push);
    std::printf("a mixed queue of %lld changes: %lld rows pushed in %.2f s of push time = %.0f rows/s (%lld left)\n",
                static_cast<long long>(big.queued), static_cast<long long>(big.pushed), big.seconds, big.rate(),
                static_cast<long long>(big.left));
    const double ratio = small.rate() > 0 ? big.rate() / small.rate() : 0;
    std::printf("GOAL the drain rate at %ld queued changes: %.0f rows/s = %.2f x anchor (a queue of %ld, %.0f "
                "rows/s); goal >= 0.80 x: %s\n",
                changes, big.rate(), ratio, anchor_changes, small.rate(), ratio >= 0.8 ? "met" : "NOT met");
    kov::models::clear_tenant_settings(till.tenant.get());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_queue_drain: " << e.what() << "\n";
    return 1;
  }
}
