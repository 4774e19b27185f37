// The start of a till whose database an older release left: the grown shop (10,000 products, 10,000
// customers, 100,000 sales by default) and 20,000 financial instruments without ledger entries, the
// till enrolled. Timed from the call that builds the application until the till answers a page over
// HTTP on a loopback port: its first start (which opens the instruments' ledgers and queues their
// entries) and later starts, beside the start of an enrolled till whose database holds no shop yet,
// measured in the same run (the anchor). Goals: an answer within 30 s of the first start, within 5 s of
// each later one.
// Usage: bench_start [instruments, default 20000] [sales, default 100000] [products and customers,
// default 10000]. Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the
// parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/factory.h"
#include "app/start_check.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"
#include "sync/sync_utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// A till enrolled in "Bench shop" under the device record the real start-up finds by the till's
// permanent identifier: made in testing mode (no start-up writes), then left for the real starts.
struct OlderTill {
  kov::testing::TestingTill till;
  std::string store_uuid, device_uuid, owner_uuid;

  OlderTill() {
    till.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";  // no cloud: nothing answers there
    till.facts.environment["SUPABASE_ANON_KEY"] = "anon-key";
    auto app = till.testing_app();
    auto& db = *app->extension<kov::orm::Database>(kov::app::DB_EXTENSION);
    kov::orm::Session s = db.session();
    auto store = kov::models::Store::create({{"name", "Bench shop"}});
    s.add(store);
    kov::sync::DeviceIdentityService identity(till.facts, till.random);
    auto device = std::make_shared<kov::models::DeviceRegistry>();
    device->stable_identifier = identity.get_unique_device_identifier().identifier;
    device->store_uuid = store->uuid;
    device->activation_status = "active";
    device->is_active = true;
    s.add(device);
    auto owner = std::make_shared<kov::models::User>();
    owner->username = "owner";
    owner->role = "owner";
    owner->password_hash = kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000");
    owner->active = true;
    owner->store_uuid = store->uuid;
    s.add(owner);
    s.commit();
    store_uuid = store->uuid;
    device_uuid = device->uuid;
    owner_uuid = owner->uuid;
  }

  // Runs `fill` over the database in testing mode, the settings naming the till's store and device.
  template <class F>
  void fill(F&& fill) {
    auto app = till.testing_app();
    app->settings().update({{"STORE_UUID", store_uuid}, {"DEVICE_UUID", device_uuid}});
    fill(*app->extension<kov::orm::Database>(kov::app::DB_EXTENSION));
  }

  // Milliseconds from the call that builds the application to the first answer of its sign-in page
  // through its own server; negative when it does not answer.
  // The steps of the last start that took a tenth of a second or more, in order, with their times.
  std::vector<std::pair<std::string, double>> slow_steps;
  // When the last start's integrity check ran while it served: when it ended, from the start.
  std::optional<double> check_beside_ms;

  double start() {
    const auto begun = Clock::now();
    kov::app::CreateAppOptions options = till.options();
    std::string step = "(before the first step)";
    auto step_began = begun;
    slow_steps.clear();
    const auto close_step = [&] {
      const double ms = kov::bench::ms_since(step_began);
      if (ms >= 100) slow_steps.emplace_back(step, ms);
    };
    options.on_step = [&](std::string_view name) {
      close_step();
      step = name;
      step_began = Clock::now();
    };
    auto app = kov::app::create_app(true, options);
    close_step();
    kov::bench::Served served = kov::bench::serve(*app);
    httplib::Client c("127.0.0.1", served.port);
    c.set_read_timeout(600, 0);
    auto answer = c.Get("/auth/login");
    const double ms = kov::bench::ms_since(begun);
    // A till serves for hours: its integrity check, when it runs beside, ends before it closes.
    check_beside_ms.reset();
    if (auto check = app->extension<kov::app::StartCheck>(kov::app::START_CHECK_EXTENSION)) {
      check->wait();
      check_beside_ms = kov::bench::ms_since(begun);
    }
    served.server->stop();
    if (!answer || answer->status != 200) {
      std::printf("FAIL: the sign-in page answered %d\n", answer ? answer->status : -1);
      return -1;
    }
    return ms;
  }
};

// The instruments an older release kept without a ledger: receivables of the store's customers, every
// other one a sale's, written by this till (its vector clock names this till alone).
void add_older_instruments(kov::orm::Database& db, const OlderTill& till, long long n) {
  kov::orm::Session s = db.session();
  s.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :n) "
      "INSERT INTO financial_instrument (uuid, store_uuid, device_uuid, type, amount, outstanding_balance, "
      "start_date, status, customer_uuid, recorded_by_user_uuid, related_sale_uuid, is_system_generated, "
      "created_at, last_updated, last_synced, deleted, vector_clock) SELECT printf('0ld0%04x-0000-4000-8000-%012d', "
      "i % 65536, i), :st, :dev, 'Receivable', 10 + i % 90, 10 + i % 90, '2025-01-01', 'Outstanding', c.uuid, "
      ":owner, CASE WHEN i % 2 = 0 THEN (SELECT uuid FROM sale WHERE rowid = 1 + i % (SELECT MAX(rowid) FROM "
      "sale)) END, 0, '2025-01-01 00:00:00.000000+00:00', '2025-01-01 00:00:00.000000+00:00', "
      "'2025-01-01 00:00:00.000000+00:00', 0, :clock FROM n LEFT JOIN customer c ON c.rowid = 1 + i % "
      "(SELECT MAX(rowid) FROM customer)",
      {{"n", n},
       {"st", till.store_uuid},
       {"dev", till.device_uuid},
       {"owner", till.owner_uuid},
       {"clock", "{\"" + till.device_uuid + "\": 1}"}});
  // As the older release left them: no copies due (its schema had no such table).
  s.execute("DELETE FROM money_copies_due");
  s.commit();
}

long long count(kov::orm::Database& db, const std::string& sql) {
  kov::orm::Session s = db.session();
  return s.execute(sql).at(0)[0].as_integer();
}

void against_anchor(const char* name, double ms, double anchor_ms, double goal_s) {
  std::printf("GOAL %s: %.2f s = %.1f x anchor (start of an enrolled till with no shop, %.2f s); goal %.0f s: %s\n",
              name, ms / 1000, anchor_ms > 0 ? ms / anchor_ms : 0.0, anchor_ms / 1000, goal_s,
              ms >= 0 && ms <= goal_s * 1000 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const long long instruments = argc > 1 ? std::atoll(argv[1]) : 20000;
  kov::bench::SeedCounts counts;
  counts.sales = argc > 2 ? std::atoll(argv[2]) : 100000;
  counts.products = counts.customers = argc > 3 ? std::atoll(argv[3]) : 10000;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The till's bundle links the templates by this path, so it must not be relative.
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  // The anchor: the same starts over a database that holds the till's store and device alone.
  OlderTill empty;
  std::vector<double> anchor;
  for (int i = 0; i < 3; ++i) anchor.push_back(empty.start());
  std::sort(anchor.begin(), anchor.end());
  const double anchor_ms = anchor[anchor.size() / 2];
  std::printf("start of an enrolled till with no shop: median %.2f s of 3\n", anchor_ms / 1000);

  OlderTill older;
  const auto seeding = Clock::now();
  older.fill([&](kov::orm::Database& db) {
    kov::bench::seed_store([&db] { return db.session(); }, counts, older.owner_uuid);
    add_older_instruments(db, older, instruments);
  });
  // An older release wrote no note of a clean close: its first start checks the file before serving.
  std::filesystem::remove(kov::app::clean_close_note_path(older.till.dir.path() / "pos.db"));
  std::printf("seeded %lld products, %lld customers, %lld sales and %lld instruments without entries in %.1f s\n",
              static_cast<long long>(counts.products), static_cast<long long>(counts.customers),
              static_cast<long long>(counts.sales), instruments, kov::bench::ms_since(seeding) / 1000);

  const double first = older.start();
  std::printf("first start: %.2f s; its steps of 0.1 s or more:\n", first / 1000);
  for (const auto& [step, ms] : older.slow_steps) std::printf("  %s: %.2f s\n", step.c_str(), ms / 1000);
  const auto said_check = [&older] {
    if (older.check_beside_ms)
      std::printf("  its integrity check ran while it served and ended %.2f s after the start\n",
                  *older.check_beside_ms / 1000);
  };
  said_check();
  std::vector<double> later;
  for (int i = 0; i < 3; ++i) later.push_back(older.start());
  std::sort(later.begin(), later.end());
  std::printf("later starts: %.2f, %.2f, %.2f s; the last one's steps of 0.1 s or more:\n", later[0] / 1000,
              later[1] / 1000, later[2] / 1000);
  for (const auto& [step, ms] : older.slow_steps) std::printf("  %s: %.2f s\n", step.c_str(), ms / 1000);
  said_check();
  older.fill([&](kov::orm::Database& db) {
    std::printf("instruments without entries after the starts: %lld; opening entries queued: %lld\n",
                count(db,
                      "SELECT COUNT(*) FROM financial_instrument fi WHERE NOT EXISTS (SELECT 1 FROM "
                      "instrument_ledger_entry e WHERE e.instrument_uuid = fi.uuid)"),
                count(db,
                      "SELECT COUNT(*) FROM operation_log WHERE table_name = 'instrument_ledger_entry' AND "
                      "status = 'PENDING'"));
  });
  against_anchor("first start of an older release's database", first, anchor_ms, 30);
  against_anchor("later start of that database (slowest of 3)", later.back(), anchor_ms, 5);
  return 0;
}
