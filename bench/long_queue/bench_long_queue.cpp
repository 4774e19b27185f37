// A till offline with a long queue of changes, through the real server: the application's full start-up
// (device record, guard, sync manager and its background loop) with the cloud out of reach (a loopback
// port nobody listens on, as a till offline for days), a small shop seeded and synchronised, then the
// queue grown in its own database. Each figure is the median of a few tries beside the same figure at an
// empty queue in the same run: sign-in, "Sync now", the owner dashboard, the staff page, the sync page,
// /sync/status, a background tick (the manager's scheduled cycle, run in place), and the idle till's
// CPU (the process's CPU time over a stretch of idle background ticks at the tick interval given).
// Two queues of about 100,000 changes: one scoring run's customer updates, and a mix of trading.
// Usage: bench_long_queue [changes, default 100000] [tries, default 3] [idle seconds, default 60]
//                         [tick interval s, default 20]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/factory.h"
#include "long_queue/queue_shapes.h"
#include "models/catalogue.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"
#include "support/testing_till.h"
#include "sync/engine/in_request.h"
#include "sync/engine/manager.h"
#include "sync/engine/queue.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bench = kov::bench;
namespace orm = kov::orm;

constexpr const char* kPassword = "queue-pass-1";
const std::string kStore = "5c000093-0000-4000-8000-000000000000";
const std::string kBranch = "5c000093-0000-4000-8000-0000000000b1";

struct Till {
  kov::testing::TestingTill testing;
  std::unique_ptr<kov::web::App> app;
  std::string device;
  bench::Served served;
  std::string cookie;

  orm::Database& db() { return *app->extension<orm::Database>(kov::app::DB_EXTENSION); }
  kov::sync::engine::SyncManager& manager() {
    return *app->extension<kov::sync::engine::SyncManager>(kov::sync::engine::SYNC_MANAGER_EXTENSION);
  }
};

// The till enrolled in its store, with its owner, a small shop synchronised (nothing waiting), served.
void open_till(Till& till, int tick_seconds) {
  till.testing.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";  // nobody listens: offline
  till.testing.facts.environment["SUPABASE_ANON_KEY"] = "bench-anon";
  till.testing.facts.environment["SYNC_TICK_INTERVAL_SECONDS"] = std::to_string(tick_seconds);
  till.app = kov::app::create_app(true, till.testing.options());
  orm::Session s = till.db().session();
  s.add(kov::models::Store::create({{"uuid", kStore}, {"name", "Queue Shop"}}));
  auto branch = std::make_shared<kov::models::Branch>();
  branch->uuid = kBranch;
  branch->name = "Main";
  branch->store_uuid = kStore;
  branch->is_active = true;
  s.add(branch);
  auto device = std::make_shared<kov::models::DeviceRegistry>();
  device->stable_identifier = "perm-queue-bench";
  device->store_uuid = kStore;
  device->branch_uuid = kBranch;
  device->activation_status = "active";
  device->is_active = true;
  device->device_key = "key-queue-bench";
  s.add(device);
  auto owner = std::make_shared<kov::models::User>();
  owner->username = "owner";
  owner->name = "Queue Owner";
  owner->role = "owner";
  owner->active = true;
  owner->store_uuid = kStore;
  owner->branch_uuid = kBranch;
  owner->password_hash = kov::crypto::generate_password_hash(kPassword, "pbkdf2:sha256:1000");
  s.add(owner);
  s.commit();
  till.device = device->uuid;
  till.app->settings().update({{"STORE_UUID", kStore},
                               {"BRANCH_UUID", kBranch},
                               {"DEVICE_UUID", till.device},
                               {"DEVICE_KEY", "key-queue-bench"}});
  bench::SeedCounts counts;
  counts.products = 100;
  counts.customers = 50;
  counts.sales = 200;
  counts.purchases = 10;
  counts.expenses = 10;
  bench::seed_store([&till] { return till.db().session(); }, counts, owner->uuid);
  // What the seeding and enrolment queued is in the cloud already: the shop has synchronised.
  bench::exec_and_commit(till.db(), "DELETE FROM operation_log");
  for (const orm::Table* t : kov::models::syncable_models()) {
    if (!t->find("last_synced") || !t->find("last_updated")) continue;
    bench::exec_and_commit(till.db(), "UPDATE " + orm::quote_identifier(t->name()) +
                                          " SET last_synced = last_updated WHERE last_updated IS NOT NULL");
  }
  till.served = bench::serve(*till.app);
  httplib::Client c("127.0.0.1", till.served.port);
  c.set_read_timeout(600, 0);
  const auto signed_in = bench::sign_in(c, "owner", kPassword);
  if (!signed_in.cookie) {
    std::printf("FAIL: the owner could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    std::exit(1);
  }
  till.cookie = *signed_in.cookie;
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

struct Figures {
  double first_sign_in = 0;  // the first cycle after the queue grew: its duplicates merged
  double sign_in = 0, sync_now = 0, owner = 0, staff = 0, sync_page = 0, status = 0, tick = 0, idle_cpu = 0;
  std::string sync_now_answer;
};

double time_get(Till& till, const std::string& path, int tries) {
  httplib::Client c("127.0.0.1", till.served.port);
  c.set_read_timeout(600, 0);
  const auto t = bench::time_gets(c, path, {{"Cookie", till.cookie}}, tries);
  if (!t) std::exit(1);
  return median(t->ms);
}

Figures measure(Till& till, int tries, int idle_seconds) {
  Figures f;
  const auto sign_ins = bench::time_sign_ins(till.served.port, "owner", kPassword, tries);
  if (!sign_ins) std::exit(1);
  f.sign_in = median(*sign_ins);
  f.first_sign_in = sign_ins->front();
  std::vector<double> ms;
  for (int i = 0; i < tries; ++i) {
    httplib::Client c("127.0.0.1", till.served.port);
    c.set_read_timeout(600, 0);
    const auto start = Clock::now();
    auto r = c.Post("/sync/trigger", {{"Cookie", till.cookie}, {"Accept", "application/json"}}, "{}",
                    "application/json");
    ms.push_back(bench::ms_since(start));
    if (!r) {
      std::printf("FAIL: Sync now had no answer\n");
      std::exit(1);
    }
    f.sync_now_answer = std::to_string(r->status) + " " + r->body.substr(0, 160);
  }
  f.sync_now = median(ms);
  f.owner = time_get(till, "/owner/", tries);
  f.staff = time_get(till, "/user/manage", tries);
  f.sync_page = time_get(till, "/sync/dashboard", tries);
  f.status = time_get(till, "/sync/status", tries);
  ms.clear();
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    till.manager().sync(false, false);  // what each background tick runs
    ms.push_back(bench::ms_since(start));
  }
  f.tick = median(ms);
  // The idle till: nothing but the background loop's ticks for a while.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  f.idle_cpu = 100.0 * (cpu(after) - cpu(before)) / (bench::ms_since(start) / 1000);
  return f;
}

long pending(Till& till) {
  orm::Session s = till.db().session();
  return s.execute("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING'").at(0)[0].as_integer();
}

void goal(const std::string& what, const char* name, double figure, double anchor, double goal_value,
          const char* unit = "ms") {
  std::printf("GOAL %s, %s: %.1f %s = %.2f x anchor (empty queue %.1f %s); goal %.1f %s: %s\n", what.c_str(),
              name, figure, unit, anchor > 0 ? figure / anchor : 0.0, anchor, unit, goal_value, unit,
              figure <= goal_value ? "met" : "NOT met");
}

void compare(const std::string& what, const Figures& f, const Figures& empty, int tick_seconds) {
  goal(what, "sign-in", f.sign_in, empty.sign_in, 600);
  goal(what, "Sync now", f.sync_now, empty.sync_now, 400);
  goal(what, "the owner dashboard", f.owner, empty.owner, 400);
  goal(what, "the staff page", f.staff, empty.staff, 400);
  goal(what, "the sync page", f.sync_page, empty.sync_page, 500);
  goal(what, "/sync/status", f.status, empty.status, 500);
  goal(what, "a background tick", f.tick, empty.tick, 200);
  goal(what, ("the idle till, a tick every " + std::to_string(tick_seconds) + " s").c_str(), f.idle_cpu,
       empty.idle_cpu, 2.0, "% of a core");
  std::printf("  (the first sign-in after the queue grew: %.1f ms; Sync now answered %s)\n", f.first_sign_in,
              f.sync_now_answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long changes = argc > 1 ? std::atol(argv[1]) : 100000;
  const int tries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const int tick_seconds = argc > 4 ? std::atoi(argv[4]) : 20;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::err);

  Till till;
  open_till(till, tick_seconds);
  const Figures empty = measure(till, tries, idle_seconds);
  std::printf("empty queue (%ld waiting): sign-in %.1f ms, Sync now %.1f ms, owner %.1f ms, staff %.1f ms, "
              "sync page %.1f ms, status %.1f ms, tick %.1f ms, idle %.2f%% of a core\n",
              pending(till), empty.sign_in, empty.sync_now, empty.owner, empty.staff, empty.sync_page,
              empty.status, empty.tick, empty.idle_cpu);

  auto start = Clock::now();
  bench::queue::grow_scoring_queue(till.db(), changes, kStore, till.device);
  std::printf("one scoring run's queue: %ld customers with a waiting UPDATE in %.1f s\n", pending(till),
              bench::ms_since(start) / 1000);
  const Figures scoring = measure(till, tries, idle_seconds);
  compare("scoring queue (" + std::to_string(pending(till)) + " waiting)", scoring, empty, tick_seconds);

  // The scoring run's changes sent: its customers are in the cloud as they stand.
  bench::exec_and_commit(till.db(), "DELETE FROM operation_log");
  bench::exec_and_commit(till.db(), "UPDATE customer SET last_synced = last_updated");
  start = Clock::now();
  const long queued = bench::queue::grow_mixed_queue(till.db(), changes, kStore, till.device);
  std::printf("a mixed queue: %ld changes queued (%ld waiting) in %.1f s\n", queued, pending(till),
              bench::ms_since(start) / 1000);
  {
    // What the first cycle after the queue grew spends on merging its tenth of doubled records (a till
    // merges them tick by tick as they come; here they all come at once).
    orm::Session s = till.db().session();
    start = Clock::now();
    const std::int64_t merged = kov::sync::engine::dedupe_pending(s, kStore);
    std::printf("the first merge of the mixed queue: %lld older rows merged into their newest in %.1f ms\n",
                static_cast<long long>(merged), bench::ms_since(start));
  }
  const Figures mixed = measure(till, tries, idle_seconds);
  compare("mixed queue (" + std::to_string(pending(till)) + " waiting)", mixed, empty, tick_seconds);
  till.served.server->stop();
  return 0;
}
