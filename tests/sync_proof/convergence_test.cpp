// The two-till convergence proof. Two real till processes, each with its own data folder and encrypted
// database, are enrolled in one store and two branches of the cloud stand-in through their pages. A
// driver signs in on each as a user would and keeps both busy (sales, some on credit; product edits
// and deletions; stock adjustments and transfers) while the stand-in fails 30% of the store's requests
// (error statuses, dropped connections before and after the request ran, held answers). One till is
// killed with SIGKILL while a sync cycle runs and restarted on its folder. Then the faults stop and
// both sync until quiet, and the proof holds when:
//   - both databases hold the same rows of every synchronised table (uuid, last_updated and every
//     column but the cached stock and the local sync stamp),
//   - the cloud holds each sale exactly once, with all its items and their stock movements,
//   - after a reconcile-all on each till every product's stock equals its ledger on both,
//   - no outbox row is pending or dead.
// It prints the time from the end of the faults to convergence.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_env.h"
#include "sync_proof/support.h"

namespace kov::sync_proof {
namespace {

using namespace std::chrono_literals;

// The tills' cycle interval: short enough that the proof fits in well under two minutes.
constexpr int kTickSeconds = 1;
constexpr auto kWarmUp = 4s;       // both tills work and sync with a sound cloud
constexpr auto kFaultPhase = 24s;  // then the cloud fails 30% of the store's requests
constexpr auto kKillAfter = 9s;    // into the fault phase, till A is killed mid-cycle
constexpr auto kQuietDeadline = 90s;

std::string random_hex(std::mt19937_64& rng, int digits) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += hex[rng() % 16];
  return out;
}

std::string new_uuid(std::mt19937_64& rng) {
  std::string h = random_hex(rng, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

std::string utc_now_text() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// What the driver did, as the tills answered it: the proof's reference for the cloud's sales.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, int> sale_lines;  // sale uuid -> number of cart lines
  std::vector<std::string> faults;        // page failures (an answer a user should never see)
  std::map<std::string, int> actions;     // what was done, by kind

  void sale(const std::string& uuid, int lines) {
    std::lock_guard lock(mutex);
    sale_lines[uuid] = lines;
    ++actions["sale"];
  }
  void did(const std::string& kind) {
    std::lock_guard lock(mutex);
    ++actions[kind];
  }
  void fault(const std::string& what) {
    std::lock_guard lock(mutex);
    faults.push_back(what);
  }
};

// One cashier-manager at one till, doing a random mix of the day's work until told to stop. It can be
// held between two actions (while its till is killed and restarted).
class Worker {
 public:
  Worker(std::string name, TillUser& user, std::string other_branch, std::vector<std::string> customers,
         Ledger& ledger, unsigned seed)
      : name_(std::move(name)),
        user_(user),
        other_branch_(std::move(other_branch)),
        customers_(std::move(customers)),
        ledger_(ledger),
        rng_(seed) {}

  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    resume();
    if (thread_.joinable()) thread_.join();
  }
  // Returns once the worker is between two actions and will not start another until resume().
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.wait(lock, [this] { return idle_ || finished_; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::unique_lock lock(mutex_);
        idle_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_ || stop_; });
        idle_ = false;
        if (stop_) break;
      }
      try {
        act();
      } catch (const std::exception& e) {
        ledger_.fault(name_ + ": " + e.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng_() % 80));
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  void act() {
    const std::map<std::string, Json> products = user_.products();
    if (products.empty()) return;
    std::vector<std::string> uuids;
    for (const auto& [uuid, p] : products) uuids.push_back(uuid);
    const auto any_product = [&] { return uuids[rng_() % uuids.size()]; };
    const unsigned roll = rng_() % 100;
    if (roll < 45) {
      std::vector<TillUser::SaleLine> lines;
      const int count = 1 + static_cast<int>(rng_() % 3);
      std::set<std::string> chosen;
      while (static_cast<int>(chosen.size()) < count && chosen.size() < uuids.size())
        chosen.insert(any_product());
      for (const std::string& uuid : chosen) lines.push_back({uuid, 1.0 + static_cast<double>(rng_() % 2)});
      const bool credit = rng_() % 3 == 0;
      const std::string customer = credit ? customers_[rng_() % customers_.size()] : "";
      const auto sale = user_.sell(lines, customer, credit ? 0.0 : -1.0);
      if (sale)
        ledger_.sale(*sale, static_cast<int>(lines.size()));
      else
        ledger_.did("sale refused");
    } else if (roll < 62) {
      const std::string uuid = any_product();
      const std::string base = products.at(uuid).value("name", "");
      const std::string stem = base.substr(0, base.find(" v"));
      const double price = 150.0 + static_cast<double>(rng_() % 100);
      if (user_.edit_product(uuid, stem + " v" + std::to_string(++edits_), "SKU-" + stem, 100.0, price))
        ledger_.did("edit");
    } else if (roll < 66 && products.size() > 6 && deletions_ < 2) {
      user_.delete_product(any_product());
      ++deletions_;
      ledger_.did("delete");
    } else if (roll < 70) {
      const std::string stem = name_ + " item " + random_hex(rng_, 6);
      user_.add_product(stem, "SKU-" + stem, 100.0, 180.0, 300);
      ledger_.did("add");
    } else if (roll < 85) {
      const double change = rng_() % 4 == 0 ? -1.0 : 5.0;
      if (user_.adjust_stock(any_product(), change, "Counted on the shelf")) ledger_.did("adjust");
    } else {
      if (user_.transfer_stock(any_product(), other_branch_, 1.0 + static_cast<double>(rng_() % 2)))
        ledger_.did("transfer");
      else
        ledger_.did("transfer refused");
    }
  }

  std::string name_;
  TillUser& user_;
  std::string other_branch_;
  std::vector<std::string> customers_;
  Ledger& ledger_;
  std::mt19937_64 rng_;
  int edits_ = 0, deletions_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, idle_ = false, finished_ = false;
};

std::int64_t outbox_count(const Json& state, const std::string& status) {
  return state.at("outbox").value(status, std::int64_t{0});
}

bool cycle_running(const Json& state) {
  const Json& cycles = state.at("cycles");
  return !cycles.empty() && cycles[0].value("status", "") == "in_progress";
}

// The start time of the newest cycle that ended well, as the till wrote it (text compares as time).
std::string last_good_cycle_start(const Json& state) {
  for (const Json& cycle : state.at("cycles")) {
    const std::string status = cycle.value("status", "");
    if (status == "success" && cycle.value("start_time", Json()).is_string())
      return cycle["start_time"].get<std::string>();
  }
  return "";
}

// The till's clock as its sync log writes it ("YYYY-MM-DD HH:MM:SS.ffffff", UTC).
std::string till_time_now() {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  char micros[32];
  std::snprintf(micros, sizeof micros, ".%06lld", static_cast<long long>((now - seconds).count()));
  return std::string(buffer) + micros;
}

// Sum of the live stock movements per product.
std::map<std::string, double> ledger_of(const Json& dump) {
  std::map<std::string, double> out;
  for (const Json& m : dump.at("stock_movement")) {
    const Json deleted = m.value("deleted", Json(0));
    if (deleted == 1 || deleted == true) continue;
    out[m.value("product_uuid", "")] += m.value("quantity", 0.0);
  }
  return out;
}

class SyncProof : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = cloud::testing::cloud_env();
    cloud_ = std::make_unique<Cloud>(env.url, env.anon_key, env.service_key, env.control_url);
    run_ = std::filesystem::current_path() / "sync-proof-run";
    std::filesystem::remove_all(run_);
    const std::map<std::string, std::string> environment = {
        {"SUPABASE_URL", env.url},
        {"SUPABASE_ANON_KEY", env.anon_key},
        {"SYNC_TICK_INTERVAL_SECONDS", std::to_string(kTickSeconds)},
        {"KOVRINDA_NO_BROWSER", "1"}};
    a_ = std::make_unique<TillProcess>("till-a", KOV_PROOF_TILL, run_ / "a", environment);
    b_ = std::make_unique<TillProcess>("till-b", KOV_PROOF_TILL, run_ / "b", environment);
  }

  void TearDown() override {
    try {
      cloud_->control("DELETE", "/faults");
    } catch (const std::exception&) {
    }
    if (HasFailure()) std::cerr << a_->log_tail(60) << b_->log_tail(60) << "(logs in " << run_ << ")\n";
  }

  std::unique_ptr<Cloud> cloud_;
  std::filesystem::path run_;
  std::unique_ptr<TillProcess> a_, b_;
};

TEST_F(SyncProof, TwoTillsConvergeThroughFaultsAndAKill) {
  std::mt19937_64 rng(std::random_device{}());
  const std::string stamp = random_hex(rng, 8);
  a_->start();
  b_->start();
  TillUser ua(a_->url()), ub(b_->url());

  // The owner registers the store on till A; the portal adds a second branch and makes a code for
  // each branch; each till is enrolled with its code.
  const std::string owner = "proof_" + stamp, password = "proof-pass-" + stamp;
  ua.register_owner("Proof Owner", owner, password, "Proof Shop " + stamp);
  const Json owners = cloud_->select("user", "username=eq." + owner);
  ASSERT_EQ(owners.size(), 1u) << owners.dump();
  const std::string store = owners[0].at("store_uuid"), main_branch = owners[0].at("branch_uuid");
  const std::string annex = new_uuid(rng);
  cloud_->insert("branch", Json::array({{{"uuid", annex},
                                         {"store_uuid", store},
                                         {"name", "Annex"},
                                         {"code", "ANNEX"},
                                         {"is_default", false},
                                         {"is_active", true},
                                         {"created_at", utc_now_text()},
                                         {"last_updated", utc_now_text()},
                                         {"deleted", false},
                                         {"vector_clock", Json::object()}}}));
  const std::string code_a = "PA" + stamp, code_b = "PB" + stamp;
  cloud_->rpc("create_activation_code",
              {{"p_store_uuid", store}, {"p_branch_uuid", main_branch}, {"p_code", code_a}});
  cloud_->rpc("create_activation_code",
              {{"p_store_uuid", store}, {"p_branch_uuid", annex}, {"p_code", code_b}});
  ua.web().forget_cookies();
  ua.enrol(code_a);
  ub.enrol(code_b);

  // The owner works at A; the annex's manager (a user no page can create yet) at B.
  const std::string manager = "annex_" + stamp;
  ub.seed({{"users",
            {{{"username", manager}, {"password", password}, {"role", "admin"}, {"branch_uuid", annex}}}}});
  ua.sign_in(owner, password);
  ub.sign_in(manager, password);
  ua.ensure_shift();
  ub.ensure_shift();
  const Json seeded = ua.seed({{"customers",
                                {{{"name", "Credit One " + stamp}, {"phone", "0801" + stamp}},
                                 {{"name", "Credit Two " + stamp}, {"phone", "0802" + stamp}},
                                 {{"name", "Credit Three " + stamp}, {"phone", "0803" + stamp}}}}});
  const std::vector<std::string> customers = seeded.at("customers");

  // Each till stocks its own products; each waits until it sees the other's and the customers, then
  // sets its cached stock from the ledger (the pull does not copy stock).
  std::set<std::string> all_products;
  for (int i = 0; i < 5; ++i) {
    all_products.insert(ua.add_product("A product " + std::to_string(i) + " " + stamp,
                                       "SKU-A" + std::to_string(i) + stamp, 100, 150, 500));
    all_products.insert(ub.add_product("B product " + std::to_string(i) + " " + stamp,
                                       "SKU-B" + std::to_string(i) + stamp, 100, 150, 500));
  }
  const auto sees_everything = [&](TillUser& user) {
    const auto products = user.products();
    for (const std::string& uuid : all_products)
      if (!products.count(uuid)) return false;
    std::set<std::string> known;
    const Json dump = user.dump();
    for (const Json& c : dump.at("customer")) known.insert(c.value("uuid", ""));
    for (const std::string& uuid : customers)
      if (!known.count(uuid)) return false;
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return sees_everything(ua) && sees_everything(ub); }, 60s, 250ms))
      << "the tills did not receive each other's products and customers";
  ua.reconcile_all();
  ub.reconcile_all();

  Ledger ledger;
  Worker wa("A", ua, annex, customers, ledger, static_cast<unsigned>(rng()));
  Worker wb("B", ub, main_branch, customers, ledger, static_cast<unsigned>(rng()));
  wa.start();
  wb.start();
  std::this_thread::sleep_for(kWarmUp);

  const Json faults = cloud_->control("POST", "/faults",
                                      {{"rate", 0.3},
                                       {"kinds", {"status", "drop_before", "drop_after", "delay"}},
                                       {"statuses", {500, 502, 503}},
                                       {"delay_ms", 6000},
                                       {"match_headers", {{"x-store-uuid", store}}}});
  const auto faults_on = SteadyClock::now();
  std::this_thread::sleep_for(kKillAfter);

  // Till A: a burst of sales, then SIGKILL while a cycle is running, then a restart on its folder.
  wa.hold();
  const auto products_a = ua.products();
  for (int i = 0; i < 3 && !products_a.empty(); ++i) {
    auto it = products_a.begin();
    std::advance(it, static_cast<long>(rng() % products_a.size()));
    if (auto sale = ua.sell({{it->first, 1.0}})) ledger.sale(*sale, 1);
  }
  const bool caught_mid_cycle = wait_until([&] { return cycle_running(ua.sync_state()); }, 20s, 20ms);
  a_->kill(SIGKILL);
  const auto killed_at = SteadyClock::now();
  a_->start();
  ua.sign_in(owner, password);
  ua.ensure_shift();
  const double restart_seconds = seconds_since(killed_at);
  wa.resume();

  std::this_thread::sleep_for(kFaultPhase - (SteadyClock::now() - faults_on));
  const Json fault_counts = cloud_->control("DELETE", "/faults");
  wa.stop();
  wb.stop();
  const auto faults_off = SteadyClock::now();

  // Quiet: neither outbox holds a pending row, each till then finished a cycle that started after
  // that, the outboxes are still empty and the tables agree. Repeated until it holds or the deadline.
  Json dump_a, dump_b, state_a, state_b;
  std::vector<Difference> differences;
  bool converged = false;
  const auto quiet_deadline = SteadyClock::now() + kQuietDeadline;
  while (!converged && SteadyClock::now() < quiet_deadline) {
    state_a = ua.sync_state();
    state_b = ub.sync_state();
    ASSERT_EQ(outbox_count(state_a, "DEAD_LETTER"), 0) << state_a.dump(1);
    ASSERT_EQ(outbox_count(state_b, "DEAD_LETTER"), 0) << state_b.dump(1);
    if (outbox_count(state_a, "PENDING") || outbox_count(state_b, "PENDING")) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    const std::string mark = till_time_now();
    const bool cycled = wait_until(
        [&] {
          return last_good_cycle_start(ua.sync_state()) > mark &&
                 last_good_cycle_start(ub.sync_state()) > mark;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(quiet_deadline - SteadyClock::now()), 100ms);
    if (!cycled) break;
    state_a = ua.sync_state();
    state_b = ub.sync_state();
    if (outbox_count(state_a, "PENDING") || outbox_count(state_b, "PENDING")) continue;
    dump_a = ua.dump();
    dump_b = ub.dump();
    differences = compare_dumps(dump_a, dump_b);
    converged = differences.empty();
  }
  const double converge_seconds = seconds_since(faults_off);

  std::cout << "[proof] store " << store << ": " << ledger.sale_lines.size() << " sales;";
  for (const auto& [kind, n] : ledger.actions) std::cout << " " << kind << " " << n << ";";
  std::cout << "\n[proof] faults: " << fault_counts.dump() << "\n[proof] till A killed "
            << (caught_mid_cycle ? "mid-cycle" : "without seeing a cycle in progress")
            << ", answering again after " << restart_seconds
            << " s\n[proof] time to converge after the faults stopped: " << converge_seconds << " s ("
            << dump_summary(dump_a) << ")\n";

  // Pages that failed while a sync cycle wrote (and were sent again), by the tills' own logs.
  std::map<std::string, int> failed_pages;
  for (const TillProcess* till : {a_.get(), b_.get()})
    for (const std::string& line : till->log_lines_with("database is locked")) {
      const auto at = line.find("Exception on ");
      ++failed_pages[till->name() + ": " + line.substr(at == std::string::npos ? 0 : at, 160)];
    }
  std::cout << "[proof] error pages sent again: A " << ua.web().error_pages() << ", B "
            << ub.web().error_pages() << "\n";
  std::cout << "[proof] \"database is locked\" in the tills' logs: " << failed_pages.size() << " lines\n";
  int shown = 0;
  for (const auto& [line, n] : failed_pages)
    if (++shown <= 6) std::cout << "[proof]   " << n << " x " << line << "\n";

  EXPECT_TRUE(caught_mid_cycle) << "no sync cycle was seen running on till A before the kill";
  EXPECT_GT(fault_counts.at("matched").get<int>(), 0) << fault_counts.dump();
  {
    std::string listed;
    for (std::size_t i = 0; i < differences.size() && i < 40; ++i)
      listed += "  " + differences[i].describe() + "\n";
    ASSERT_TRUE(converged) << differences.size() << " differences after " << converge_seconds << " s:\n"
                           << listed << "A: " << state_a.dump() << "\nB: " << state_b.dump();
  }
  EXPECT_EQ(outbox_count(state_a, "PENDING") + outbox_count(state_a, "DEAD_LETTER"), 0);
  EXPECT_EQ(outbox_count(state_b, "PENDING") + outbox_count(state_b, "DEAD_LETTER"), 0);
  {
    std::string listed;
    for (const std::string& f : ledger.faults) listed += "  " + f + "\n";
    EXPECT_TRUE(ledger.faults.empty()) << "pages failed while the cloud was unreliable:\n" << listed;
  }

  // The cloud holds each sale once, with each of its items and each item's movement.
  const Json cloud_sales = cloud_->select("sale", "store_uuid=eq." + store + "&select=uuid");
  const Json cloud_items = cloud_->select("sale_item", "store_uuid=eq." + store + "&select=uuid,sale_uuid");
  const Json cloud_moves = cloud_->select(
      "stock_movement", "store_uuid=eq." + store + "&reference_type=eq.sale&select=uuid,reference_uuid");
  std::map<std::string, int> sales_seen, items_of, moves_of;
  for (const Json& s : cloud_sales) ++sales_seen[s.at("uuid").get<std::string>()];
  for (const Json& i : cloud_items) ++items_of[i.at("sale_uuid").get<std::string>()];
  for (const Json& m : cloud_moves) ++moves_of[m.at("reference_uuid").get<std::string>()];
  EXPECT_EQ(sales_seen.size(), ledger.sale_lines.size())
      << "sales in the cloud that no till answered, or lost";
  for (const auto& [sale, lines] : ledger.sale_lines) {
    EXPECT_EQ(sales_seen[sale], 1) << "sale " << sale;
    EXPECT_EQ(items_of[sale], lines) << "items of sale " << sale;
    EXPECT_EQ(moves_of[sale], lines) << "stock movements of sale " << sale;
  }

  // After a reconcile-all on each till, every product's stock is its ledger, and the tills agree.
  ua.reconcile_all();
  ub.reconcile_all();
  dump_a = ua.dump();
  dump_b = ub.dump();
  const auto ledger_a = ledger_of(dump_a), ledger_b = ledger_of(dump_b);
  std::map<std::string, double> stock_b;
  for (const Json& p : dump_b.at("product")) stock_b[p.at("uuid")] = p.value("stock", 0.0);
  ASSERT_EQ(dump_a.at("product").size(), stock_b.size());
  for (const Json& p : dump_a.at("product")) {
    const std::string uuid = p.at("uuid");
    const double stock = p.value("stock", 0.0);
    if (!ledger_a.count(uuid)) continue;  // no ledger: the cached stock stays as it was
    EXPECT_NEAR(stock, std::max(ledger_a.at(uuid), 0.0), 1e-6) << "till A, product " << uuid;
    EXPECT_NEAR(stock_b[uuid], std::max(ledger_b.at(uuid), 0.0), 1e-6) << "till B, product " << uuid;
    EXPECT_NEAR(stock, stock_b[uuid], 1e-6) << "product " << uuid;
  }
}

}  // namespace
}  // namespace kov::sync_proof
