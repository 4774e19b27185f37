// The convergence proof of a store's tills. Real till processes (proof_till), each with its own data
// folder and encrypted database, are enrolled in one store and two branches of the cloud stand-in
// through their pages. A driver signs in on each as a user would and keeps them busy (sales, some on
// credit; product edits and deletions; stock adjustments and transfers) through rounds of trouble:
//   - busy: the stand-in fails 30% of the store's requests (error statuses, dropped connections before
//     and after the request ran, held answers); a till is killed with SIGKILL while a sync cycle runs
//     and restarted on its folder. In long runs, tills also lose their connection for random stretches
//     and a random till is killed every minute.
//   - offline late: one till loses its connection, sells and adjusts stock, and time passes (longer than
//     any look-back of a pull) before it is back; the others stay signed in and only run their ordinary
//     cycles, and must end with its sales and the stock they leave.
//   - outage: for two minutes the stand-in answers every request of the store with a 5xx status.
// After each round the faults stop and the tills sync until quiet; the round holds when:
//   - every till holds the same rows of every synchronised table, every column compared but the few
//     that are the till's own (uncompared_columns), the cached stock included: what a user sees,
//     with no reconciliation run before,
//   - every product's cached stock is its ledger sum (never below 0) on every till and in the cloud,
//   - the cloud holds each sale a till answered exactly once, with all its items and their stock
//     movements, and no sale the driver did not make,
//   - no outbox row is pending or dead.
// It prints, per round, the sales made, lost and duplicated, the time to converge and every row that
// differed.
//
// The environment sizes a run (the defaults are the short run of `make test`):
//   KOV_PROOF_TILLS           number of tills, over the store's two branches (2)
//   KOV_PROOF_SECONDS         length of the busy round's fault phase (24); 60 or more makes a long run,
//                             with random offline stretches and a kill every minute
//   KOV_PROOF_OUTAGE_SECONDS  length of the 5xx stretch (120)
//   KOV_PROOF_ROUNDS          the rounds to run, by name, comma-separated (busy,offline_late,outage)
//   KOV_PROOF_PAUSE_MS        each user's mean pause between two actions (80; 1000 in long runs)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_env.h"
#include "sync_proof/support.h"

namespace kov::sync_proof {
namespace {

using namespace std::chrono_literals;

// The tills' cycle interval: short enough that the short run fits in a few minutes.
constexpr int kTickSeconds = 1;
constexpr auto kWarmUp = 4s;      // the tills work and sync with a sound cloud before a round's faults
constexpr auto kKillAfter = 9s;   // into a short busy round, the first till is killed mid-cycle
constexpr auto kQuietDeadline = 120s;
// How far time moves on while a till is offline late: longer than the quarter of an hour a pull once
// read back before its checkpoint, so a change pushed that late is outside any such window.
constexpr long long kLateSeconds = 20 * 60;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::atoi(value);
}

// The cloud's own log (the stand-in's gateway writes it beside its env file), and how many of its lines
// tell of a statement the database cancelled for running past its time-out: a push that waited so long
// on another one failed, whatever the tills did about it after.
std::size_t statement_timeouts_logged() {
  const char* env = std::getenv("KOV_CLOUD_ENV");
  if (!env || !*env) return 0;
  std::ifstream log(std::filesystem::path(env).parent_path() / "gateway.log");
  std::size_t n = 0;
  for (std::string line; std::getline(log, line);) n += line.find("57014") != std::string::npos;
  return n;
}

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

// The store's clock as the tills and the cloud see it: real time plus the offset the proof moved it by.
std::atomic<long long> g_store_offset_seconds{0};

std::chrono::system_clock::time_point store_now() {
  return std::chrono::system_clock::now() + std::chrono::seconds(g_store_offset_seconds.load());
}

std::string utc_now_text() {
  const auto now = std::chrono::floor<std::chrono::seconds>(store_now());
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
  std::size_t sales() {
    std::lock_guard lock(mutex);
    return sale_lines.size();
  }
};

// One cashier-manager at one till, doing a random mix of the day's work until told to stop. It can be
// held between two actions (while its till is killed and restarted).
class Worker {
 public:
  Worker(std::string name, TillUser& user, std::string other_branch, std::vector<std::string> customers,
         Ledger& ledger, unsigned seed, int pause_ms)
      : pause_ms_(std::max(1, pause_ms)),
        name_(std::move(name)),
        user_(user),
        other_branch_(std::move(other_branch)),
        customers_(std::move(customers)),
        ledger_(ledger),
        rng_(seed) {}

  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start() {
    stop_ = false;
    finished_ = false;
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
    changed_.wait(lock, [this] { return idle_ || finished_ || !thread_.joinable(); });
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
      // Between half and one and a half of the mean pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_ / 2 + static_cast<int>(rng_() % pause_ms_)));
    }
    std::lock_guard lock(mutex_);
    idle_ = true;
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

  int pause_ms_;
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


bool is_deleted(const Json& row) {
  const Json deleted = row.value("deleted", Json(0));
  return deleted == 1 || deleted == true;
}

// Sum of the live stock movements per product.
std::map<std::string, double> ledger_of(const Json& rows) {
  std::map<std::string, double> out;
  for (const Json& m : rows) {
    if (is_deleted(m)) continue;
    out[m.value("product_uuid", "")] += m.value("quantity", 0.0);
  }
  return out;
}

// One till of the store: its process, its user's pages and who signs in there.
struct Till {
  std::string name;
  std::unique_ptr<TillProcess> process;
  std::unique_ptr<TillUser> user;
  std::string branch, other_branch, username;
  std::string device_key_digest;
  std::unique_ptr<Worker> worker;
};

// What one settled round found.
struct Outcome {
  bool converged = false;
  double seconds = 0;  // from the end of the faults to the quiet, or to the deadline
  std::vector<std::string> differences;  // between tills, "<till>: <difference>"
  std::vector<Json> dumps;
  std::vector<Json> states;
};

class SyncProof : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& env = cloud::testing::cloud_env();
    cloud_ = std::make_unique<Cloud>(env.url, env.anon_key, env.service_key, env.control_url);
    // A run stopped before its end leaves the stand-in's clock moved on and its faults on; this suite
    // holds the clock's lock, so nobody else relies on them.
    cloud_->control("DELETE", "/faults");
    cloud_->control("POST", "/clock", {{"offset_seconds", 0}});
    run_ = std::filesystem::current_path() / "sync-proof-run";
    std::filesystem::remove_all(run_);
    timeouts_seen_ = statement_timeouts_logged();
    tills_count_ = std::max(2, env_int("KOV_PROOF_TILLS", 2));
    busy_seconds_ = std::max(10, env_int("KOV_PROOF_SECONDS", 24));
    outage_seconds_ = std::max(5, env_int("KOV_PROOF_OUTAGE_SECONDS", 120));
    long_run_ = busy_seconds_ >= 60;
    // A long run works at a shop's pace, so that what a restarted till pulls in full at its sign-in
    // stays within what a page waits for.
    pause_ms_ = std::max(1, env_int("KOV_PROOF_PAUSE_MS", long_run_ ? 1000 : 80));
    const char* rounds = std::getenv("KOV_PROOF_ROUNDS");
    std::stringstream names(rounds && *rounds ? rounds : "busy,offline_late,outage");
    for (std::string name; std::getline(names, name, ',');) rounds_.insert(name);
    environment_ = {{"SUPABASE_URL", env.url},
                    {"SUPABASE_ANON_KEY", env.anon_key},
                    {"SYNC_TICK_INTERVAL_SECONDS", std::to_string(kTickSeconds)},
                    {"KOVRINDA_NO_BROWSER", "1"}};
    for (int i = 0; i < tills_count_; ++i) {
      auto till = std::make_unique<Till>();
      till->name = std::string("till-") + static_cast<char>('a' + i % 26) + (i >= 26 ? std::to_string(i) : "");
      till->process = std::make_unique<TillProcess>(till->name, KOV_PROOF_TILL, run_ / till->name, environment_);
      tills_.push_back(std::move(till));
    }
  }

  void TearDown() override {
    for (auto& till : tills_)
      if (till->worker) till->worker->stop();
    try {
      cloud_->control("DELETE", "/faults");
      cloud_->control("POST", "/clock", {{"offset_seconds", 0}});
    } catch (const std::exception&) {
    }
    g_store_offset_seconds = 0;
    if (HasFailure()) {
      for (auto& till : tills_) std::cerr << till->process->log_tail(tills_.size() > 2 ? 20 : 60);
      std::cerr << "(logs in " << run_ << ")\n";
    }
  }

  Till& till(std::size_t i) { return *tills_.at(i); }

  // The owner registers the store on the first till; the portal adds a second branch and makes a code
  // for each till, of the main branch or the annex by turns; each till is enrolled with its code, and
  // a manager of its branch (a user no page can create yet) works at every till but the first.
  void open_store() {
    for (auto& t : tills_) t->process->start();
    for (auto& t : tills_) t->user = std::make_unique<TillUser>(t->process->url());
    stamp_ = random_hex(rng_, 8);
    owner_ = "proof_" + stamp_;
    password_ = "proof-pass-" + stamp_;
    till(0).user->register_owner("Proof Owner", owner_, password_, "Proof Shop " + stamp_);
    const Json owners = cloud_->select("user", "username=eq." + owner_);
    ASSERT_EQ(owners.size(), 1u) << owners.dump();
    store_ = owners[0].at("store_uuid");
    main_branch_ = owners[0].at("branch_uuid");
    annex_ = new_uuid(rng_);
    cloud_->insert("branch", Json::array({{{"uuid", annex_},
                                           {"store_uuid", store_},
                                           {"name", "Annex"},
                                           {"code", "ANNEX"},
                                           {"is_default", false},
                                           {"is_active", true},
                                           {"created_at", utc_now_text()},
                                           {"last_updated", utc_now_text()},
                                           {"deleted", false},
                                           {"vector_clock", Json::object()}}}));
    till(0).user->web().forget_cookies();
    for (std::size_t i = 0; i < tills_.size(); ++i) {
      Till& t = till(i);
      t.branch = i % 2 == 0 ? main_branch_ : annex_;
      t.other_branch = i % 2 == 0 ? annex_ : main_branch_;
      const std::string code = "P" + std::to_string(i) + stamp_;
      cloud_->rpc("create_activation_code",
                  {{"p_store_uuid", store_}, {"p_branch_uuid", t.branch}, {"p_code", code}});
      t.user->enrol(code);
    }
    for (std::size_t i = 0; i < tills_.size(); ++i) {
      Till& t = till(i);
      if (i == 0) {
        t.username = owner_;
      } else {
        t.username = "clerk" + std::to_string(i) + "_" + stamp_;
        t.user->seed({{"users",
                       {{{"username", t.username}, {"password", password_}, {"role", "admin"},
                         {"branch_uuid", t.branch}}}}});
      }
      t.user->sign_in(t.username, password_);
      t.user->ensure_shift();
      t.device_key_digest = t.user->sync_state().value("device_key_digest", "");
      ASSERT_FALSE(t.device_key_digest.empty()) << t.name << " has no device key";
    }
    const Json seeded = till(0).user->seed({{"customers",
                                             {{{"name", "Credit One " + stamp_}, {"phone", "0801" + stamp_}},
                                              {{"name", "Credit Two " + stamp_}, {"phone", "0802" + stamp_}},
                                              {{"name", "Credit Three " + stamp_}, {"phone", "0803" + stamp_}}}}});
    customers_ = seeded.at("customers").get<std::vector<std::string>>();
  }

  // Each till stocks products of its own; every till must then show every product with the stock the
  // store holds, as the first till to sell it would (no reconciliation between).
  void stock_shelves() {
    const int per_till = std::max(2, 10 / static_cast<int>(tills_.size()));
    const int stock = long_run_ ? 5000 : 500;
    std::set<std::string> all_products;
    for (std::size_t i = 0; i < tills_.size(); ++i)
      for (int k = 0; k < per_till; ++k) {
        const std::string name = std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) +
                                 " product " + std::to_string(k) + " " + stamp_;
        all_products.insert(till(i).user->add_product(name, "SKU-" + std::to_string(i) + "-" +
                                                                std::to_string(k) + stamp_,
                                                      100, 150, stock));
      }
    const auto sees_everything = [&](TillUser& user) {
      const auto products = user.products();
      for (const std::string& uuid : all_products)
        if (!products.count(uuid)) return false;
      std::set<std::string> known;
      const Json dump = user.dump();
      for (const Json& c : dump.at("customer")) known.insert(c.value("uuid", ""));
      for (const std::string& uuid : customers_)
        if (!known.count(uuid)) return false;
      return true;
    };
    ASSERT_TRUE(wait_until(
        [&] {
          for (auto& t : tills_)
            if (!sees_everything(*t->user)) return false;
          return true;
        },
        90s, 250ms))
        << "the tills did not receive each other's products and customers";
    // A till that received a product sells it: its product list shows the stock the store holds.
    std::vector<std::string> wrong;
    wait_until(
        [&] {
          wrong.clear();
          for (auto& t : tills_) {
            const auto products = t->user->products();
            for (const std::string& uuid : all_products) {
              const double shown = products.at(uuid).value("stock", 0.0);
              if (std::fabs(shown - stock) > 1e-6)
                wrong.push_back(t->name + " shows " + std::to_string(shown) + " of " +
                                products.at(uuid).value("name", uuid));
            }
          }
          return wrong.empty();
        },
        std::chrono::seconds(6 * kTickSeconds + 4), 250ms);
    std::string listed;
    for (std::size_t i = 0; i < wrong.size() && i < 12; ++i) listed += "  " + wrong[i] + "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " products show another stock than the " << stock
                               << " the store holds:\n"
                               << listed;
  }

  // Cuts a till off the cloud: every request it makes with its device key fails as a lost connection
  // would (the answer never comes). Its health probe carries no key and still answers.
  void go_offline(Till& t) {
    cloud_->control("POST", "/faults",
                    {{"name", "offline-" + t.name},
                     {"rate", 1.0},
                     {"kinds", {"drop_before"}},
                     {"match_headers", {{"x-device-key", t.device_key_digest}}}});
  }
  Json come_back(Till& t) { return cloud_->control("DELETE", "/faults?name=offline-" + t.name); }

  // Moves the store's clock on by `seconds`: the cloud's first, then each till's.
  void let_time_pass(long long seconds) {
    g_store_offset_seconds += seconds;
    cloud_->control("POST", "/clock", {{"offset_seconds", g_store_offset_seconds.load()}});
    for (auto& t : tills_) {
      const Page page = t->user->web().post_json("/_test/clock", {{"offset_seconds", g_store_offset_seconds.load()}});
      ASSERT_EQ(page.status, 200) << t->name << ": " << page.body;
    }
  }

  void start_workers() {
    for (std::size_t i = 0; i < tills_.size(); ++i) {
      Till& t = till(i);
      t.worker = std::make_unique<Worker>(t.name, *t.user, t.other_branch, customers_, ledger_,
                                          static_cast<unsigned>(rng_()), pause_ms_);
      t.worker->start();
    }
  }
  void stop_workers() {
    for (auto& t : tills_)
      if (t->worker) t->worker->stop();
  }

  // SIGKILL, preferably while a sync cycle runs (true when one was seen), then a restart on the same
  // folder and the user back at work. The till's worker waits meanwhile.
  bool kill_and_restart(Till& t, std::chrono::milliseconds look_for_cycle) {
    if (t.worker) t.worker->hold();
    const bool mid_cycle = wait_until([&] { return cycle_running(t.user->sync_state()); }, look_for_cycle, 20ms);
    t.process->kill(SIGKILL);
    t.process->start();
    // The sign-in syncs the till in full before it answers; a cloud failing meanwhile may make it
    // refuse once, and the user signs in again.
    for (int attempt = 1;; ++attempt) {
      try {
        t.user->sign_in(t.username, password_);
        break;
      } catch (const std::exception&) {
        if (attempt == 3) throw;
        t.user->web().count_error_page();
        std::this_thread::sleep_for(2s);
      }
    }
    t.user->ensure_shift();
    if (t.worker) t.worker->resume();
    ++kills_;
    return mid_cycle;
  }

  // Waits until no till has a pending outbox row, each then finished a cycle that started after that,
  // the outboxes are still empty and the tables of every till agree with the first's; repeated until
  // it holds or the deadline. `since` is when the faults stopped.
  Outcome settle(SteadyClock::time_point since) {
    Outcome out;
    const auto deadline = SteadyClock::now() + kQuietDeadline;
    while (!out.converged && SteadyClock::now() < deadline) {
      const auto pending = [&] {
        out.states.clear();
        for (auto& t : tills_) out.states.push_back(t->user->sync_state());
        for (const Json& state : out.states)
          if (outbox_count(state, "PENDING")) return true;
        return false;
      };
      if (pending()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      const std::string mark = till_time(store_now());
      const bool cycled = wait_until(
          [&] {
            for (auto& t : tills_)
              if (last_good_cycle_start(t->user->sync_state()) <= mark) return false;
            return true;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()), 100ms);
      if (!cycled) break;
      if (pending()) continue;
      out.dumps.clear();
      for (auto& t : tills_) out.dumps.push_back(t->user->dump());
      out.differences.clear();
      for (std::size_t i = 1; i < tills_.size(); ++i)
        for (const Difference& d : compare_dumps(out.dumps[0], out.dumps[i]))
          out.differences.push_back(till(0).name + " vs " + till(i).name + ": " + d.describe());
      out.converged = out.differences.empty();
    }
    out.seconds = seconds_since(since);
    if (out.dumps.empty())
      for (auto& t : tills_) out.dumps.push_back(t->user->dump());
    return out;
  }

  // Everything a settled round must show; prints its figures first.
  void check_round(const std::string& round, const Outcome& outcome) {
    SCOPED_TRACE("round " + round);
    // The cloud's sales of the store against the sales the tills answered.
    const Json cloud_sales = cloud_->select("sale", "store_uuid=eq." + store_ + "&select=uuid");
    const Json cloud_items = cloud_->select("sale_item", "store_uuid=eq." + store_ + "&select=uuid,sale_uuid");
    const Json cloud_moves = cloud_->select(
        "stock_movement", "store_uuid=eq." + store_ + "&reference_type=eq.sale&select=uuid,reference_uuid");
    std::map<std::string, int> sales_seen, items_of, moves_of;
    for (const Json& s : cloud_sales) ++sales_seen[s.at("uuid").get<std::string>()];
    for (const Json& i : cloud_items) ++items_of[i.at("sale_uuid").get<std::string>()];
    for (const Json& m : cloud_moves) ++moves_of[m.at("reference_uuid").get<std::string>()];
    std::vector<std::string> lost, duplicated, incomplete;
    for (const auto& [sale, lines] : ledger_.sale_lines) {
      bool everywhere = sales_seen.count(sale) > 0;
      for (const Json& dump : outcome.dumps) {
        bool held = false;
        for (const Json& s : dump.at("sale")) held = held || s.value("uuid", "") == sale;
        everywhere = everywhere && held;
      }
      if (!everywhere) lost.push_back(sale);
      if (sales_seen.count(sale) && (items_of[sale] != lines || moves_of[sale] != lines))
        incomplete.push_back(sale + " (" + std::to_string(items_of[sale]) + " items, " +
                             std::to_string(moves_of[sale]) + " movements of " + std::to_string(lines) + ")");
    }
    for (const auto& [sale, n] : sales_seen)
      if (n > 1 || !ledger_.sale_lines.count(sale)) duplicated.push_back(sale);

    // Each product's cached stock against its ledger, on every till and in the cloud.
    std::vector<std::string> stock_wrong;
    const Json cloud_products = cloud_->select("product", "store_uuid=eq." + store_ + "&select=uuid,name,stock");
    std::map<std::string, double> cloud_stock;
    for (const Json& p : cloud_products) cloud_stock[p.at("uuid")] = p.value("stock", 0.0);
    const Json cloud_ledger_rows =
        cloud_->select("stock_movement", "store_uuid=eq." + store_ + "&select=product_uuid,quantity,deleted");
    const auto cloud_ledger = ledger_of(cloud_ledger_rows);
    for (std::size_t i = 0; i < outcome.dumps.size(); ++i) {
      const auto ledger = ledger_of(outcome.dumps[i].at("stock_movement"));
      for (const Json& p : outcome.dumps[i].at("product")) {
        const std::string uuid = p.at("uuid");
        if (!ledger.count(uuid)) continue;  // no ledger: the cached stock predates it
        const double stock = p.value("stock", 0.0), want = std::max(ledger.at(uuid), 0.0);
        const std::string product = "\"" + p.value("name", uuid) + "\"";
        if (std::fabs(stock - want) > 1e-6)
          stock_wrong.push_back(till(i).name + ": " + product + " stock " + std::to_string(stock) + ", ledger " +
                                std::to_string(ledger.at(uuid)));
        if (std::fabs(cloud_stock[uuid] - want) > 1e-6)
          stock_wrong.push_back(till(i).name + ": " + product + " stock " + std::to_string(stock) + ", cloud " +
                                std::to_string(cloud_stock[uuid]));
        if (i == 0 && cloud_ledger.count(uuid) &&
            std::fabs(cloud_stock[uuid] - std::max(cloud_ledger.at(uuid), 0.0)) > 1e-6)
          stock_wrong.push_back("cloud: " + product + " stock " + std::to_string(cloud_stock[uuid]) + ", ledger " +
                                std::to_string(cloud_ledger.at(uuid)));
      }
    }

    std::int64_t pending = 0, dead = 0;
    for (const Json& state : outcome.states) {
      pending += outbox_count(state, "PENDING");
      dead += outbox_count(state, "DEAD_LETTER");
    }

    const std::size_t timeouts_logged = statement_timeouts_logged();
    const std::size_t timeouts = timeouts_logged - std::min(timeouts_logged, timeouts_seen_);
    timeouts_seen_ = timeouts_logged;

    std::cout << "[proof] " << round << ": " << tills_.size() << " tills; sales made " << ledger_.sales()
              << ", lost " << lost.size() << ", duplicated " << duplicated.size() << ", incomplete "
              << incomplete.size() << ";";
    for (const auto& [kind, n] : ledger_.actions) std::cout << " " << kind << " " << n << ";";
    std::cout << "\n[proof] " << round << ": " << (outcome.converged ? "converged" : "did NOT converge")
              << " " << outcome.seconds << " s after the faults stopped ("
              << dump_summary(outcome.dumps.at(0)) << " on " << till(0).name << "); " << outcome.differences.size()
              << " differences, " << stock_wrong.size() << " stock figures off their ledger, outbox pending "
              << pending << ", dead " << dead << "; statements timed out in the cloud " << timeouts << "\n";
    // Every row that differed, all of them, beside the tills' logs; the output shows the first 40.
    {
      std::ofstream file(run_ / ("differences-" + round + ".txt"), std::ios::trunc);
      for (const std::string& d : outcome.differences) file << d << "\n";
      for (const std::string& d : stock_wrong) file << "stock: " << d << "\n";
    }
    const auto list = [&](const char* what, const std::vector<std::string>& items) {
      std::string out;
      for (std::size_t i = 0; i < items.size() && i < 40; ++i) out += "  " + items[i] + "\n";
      if (items.size() > 40) out += "  ... and " + std::to_string(items.size() - 40) + " more\n";
      if (!items.empty()) std::cout << "[proof] " << round << ": " << what << ":\n" << out;
      return out;
    };
    const std::string differences = list("rows that differ", outcome.differences);
    const std::string stock = list("stock off its ledger", stock_wrong);
    const std::string lost_list = list("sales lost (not in the cloud or not on every till)", lost);
    const std::string duplicated_list = list("sales in the cloud that no till answered, or twice", duplicated);
    const std::string incomplete_list = list("sales without all their items or movements", incomplete);

    std::cout << std::flush;  // a long run is watched while it goes on
    EXPECT_TRUE(outcome.converged) << outcome.differences.size() << " differences after " << outcome.seconds
                                   << " s:\n"
                                   << differences;
    EXPECT_TRUE(stock_wrong.empty()) << stock;
    EXPECT_TRUE(lost.empty()) << lost_list;
    EXPECT_TRUE(duplicated.empty()) << duplicated_list;
    EXPECT_TRUE(incomplete.empty()) << incomplete_list;
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(dead, 0) << "changes given up while the cloud was unreliable";
    EXPECT_EQ(timeouts, 0u) << "pushes of the store queued behind one another past the cloud's time-out";
    std::string faults;
    for (const std::string& f : ledger_.faults) faults += "  " + f + "\n";
    EXPECT_TRUE(ledger_.faults.empty()) << "pages failed while the cloud was unreliable:\n" << faults;
    ledger_.faults.clear();
  }

  // Busy tills under a 30% faulty cloud, with kills (and, in long runs, offline stretches).
  void busy_round() {
    start_workers();
    std::this_thread::sleep_for(kWarmUp);
    cloud_->control("POST", "/faults",
                    {{"rate", 0.3},
                     {"kinds", {"status", "drop_before", "drop_after", "delay"}},
                     {"statuses", {500, 502, 503}},
                     {"delay_ms", 6000},
                     {"match_headers", {{"x-store-uuid", store_}}}});
    const auto faults_on = SteadyClock::now();
    const auto faults_off_at = faults_on + std::chrono::seconds(busy_seconds_);
    bool caught_mid_cycle = false;
    double restart_seconds = 0;
    std::vector<std::string> events;
    if (!long_run_) {
      // The first till: a burst of sales, then SIGKILL while a cycle is running, then a restart.
      std::this_thread::sleep_for(kKillAfter);
      Till& a = till(0);
      a.worker->hold();
      const auto products = a.user->products();
      for (int i = 0; i < 3 && !products.empty(); ++i) {
        auto it = products.begin();
        std::advance(it, static_cast<long>(rng_() % products.size()));
        if (auto sale = a.user->sell({{it->first, 1.0}})) ledger_.sale(*sale, 1);
      }
      const auto killed_at = SteadyClock::now();
      caught_mid_cycle = kill_and_restart(a, 20s);
      restart_seconds = seconds_since(killed_at);
      std::this_thread::sleep_until(faults_off_at);
    } else {
      // Every minute a random till is killed; now and then a till loses its connection for a while.
      std::map<std::size_t, SteadyClock::time_point> offline_until;
      auto next_kill = faults_on + 60s;
      auto next_offline = faults_on + std::chrono::seconds(10 + rng_() % 20);
      int mid_cycle_kills = 0;
      while (SteadyClock::now() < faults_off_at) {
        const auto now = SteadyClock::now();
        for (auto it = offline_until.begin(); it != offline_until.end();) {
          if (it->second <= now) {
            come_back(till(it->first));
            events.push_back(till(it->first).name + " back online at " + std::to_string(seconds_since(faults_on)) + " s");
            it = offline_until.erase(it);
          } else {
            ++it;
          }
        }
        if (now >= next_offline) {
          const std::size_t i = rng_() % tills_.size();
          if (!offline_until.count(i) && offline_until.size() < std::max<std::size_t>(1, tills_.size() / 3)) {
            const auto stretch = std::chrono::seconds(20 + rng_() % 70);
            go_offline(till(i));
            offline_until[i] = now + stretch;
            events.push_back(till(i).name + " offline at " + std::to_string(seconds_since(faults_on)) + " s for " +
                             std::to_string(stretch.count()) + " s");
          }
          next_offline = now + std::chrono::seconds(15 + rng_() % 30);
        }
        if (now >= next_kill) {
          Till& victim = till(rng_() % tills_.size());
          try {
            const bool mid = kill_and_restart(victim, 5s);
            mid_cycle_kills += mid ? 1 : 0;
            events.push_back(victim.name + " killed " + (mid ? "mid-cycle" : "between cycles") + " at " +
                             std::to_string(seconds_since(faults_on)) + " s");
          } catch (const std::exception& e) {
            // The till stays as it is (its worker held); the proof goes on and reports it.
            ledger_.fault(victim.name + " after its restart: " + e.what());
          }
          next_kill += 60s;
        }
        std::this_thread::sleep_for(250ms);
      }
      for (const auto& [i, until] : offline_until) come_back(till(i));
      caught_mid_cycle = mid_cycle_kills > 0;
    }
    const Json fault_counts = cloud_->control("DELETE", "/faults");
    stop_workers();
    const auto faults_off = SteadyClock::now();
    std::cout << "[proof] busy: faults " << fault_counts.dump() << "\n";
    if (!long_run_)
      std::cout << "[proof] busy: " << till(0).name << " killed "
                << (caught_mid_cycle ? "mid-cycle" : "without seeing a cycle in progress")
                << ", answering again after " << restart_seconds << " s\n";
    for (const std::string& e : events) std::cout << "[proof] busy: " << e << "\n";
    std::cout << std::flush;
    const Outcome outcome = settle(faults_off);
    report_locked_pages();
    EXPECT_TRUE(caught_mid_cycle) << "no sync cycle was seen running on a till before a kill";
    EXPECT_GT(fault_counts.at("matched").get<int>(), 0) << fault_counts.dump();
    check_round("busy", outcome);
  }

  // The last till loses its connection, sells and adjusts stock, and comes back after time has moved
  // on past any look-back; the others stay signed in and only run their ordinary cycles.
  void offline_late_round() {
    Till& late = till(tills_.size() - 1);
    Till& other = till(0);
    go_offline(late);
    // Its next cycle finds the cloud gone.
    const bool cut = wait_until(
        [&] { return cloud_->control("GET", "/faults?name=offline-" + late.name).value("matched", 0) > 0; }, 30s,
        100ms);
    EXPECT_TRUE(cut) << late.name << " made no request while offline";
    std::vector<std::string> offline_sales;
    std::map<std::string, Json> shelf = late.user->products();
    int adjusted = 0;
    for (const auto& [uuid, product] : shelf) {
      if (product.value("stock", 0.0) < 3) continue;
      if (offline_sales.size() < 4) {
        if (auto sale = late.user->sell({{uuid, 2.0}})) {
          ledger_.sale(*sale, 1);
          offline_sales.push_back(*sale);
        }
      } else if (adjusted < 2 && late.user->adjust_stock(uuid, adjusted == 0 ? 7.0 : -2.0, "Counted offline")) {
        ++adjusted;
        ledger_.did("adjust");
      }
    }
    EXPECT_EQ(offline_sales.size(), 4u) << late.name << " could not sell while offline";
    // Twenty minutes on: what it did offline is now older than any look-back.
    let_time_pass(kLateSeconds);
    // The others work on meanwhile (a sale and an adjustment each), and sync them.
    for (std::size_t i = 0; i + 1 < tills_.size(); ++i) {
      const auto products = till(i).user->products();
      for (const auto& [uuid, product] : products) {
        if (product.value("stock", 0.0) < 3) continue;
        if (auto sale = till(i).user->sell({{uuid, 1.0}})) ledger_.sale(*sale, 1);
        if (till(i).user->adjust_stock(uuid, 3.0, "Delivery after the outage")) ledger_.did("adjust");
        break;
      }
    }
    const auto others_synced = [&] {
      const std::string mark = till_time(store_now());
      return wait_until(
          [&] {
            for (std::size_t i = 0; i + 1 < tills_.size(); ++i) {
              const Json state = till(i).user->sync_state();
              if (outbox_count(state, "PENDING") || last_good_cycle_start(state) <= mark) return false;
            }
            return true;
          },
          60s, 100ms);
    };
    EXPECT_TRUE(others_synced()) << "the online tills did not sync their work after time moved on";
    const Json offline_counts = come_back(late);
    const auto back_at = SteadyClock::now();
    std::cout << "[proof] offline_late: " << late.name << " offline, " << offline_sales.size() << " sales and "
              << adjusted << " adjustments, then " << kLateSeconds << " s passed; its requests refused: "
              << offline_counts.value("matched", 0) << "\n";
    // What a user at another till sees: the late till's sales and the stock they leave.
    const bool arrived = wait_until(
        [&] {
          const Json dump = other.user->dump();
          std::set<std::string> held;
          for (const Json& s : dump.at("sale")) held.insert(s.value("uuid", ""));
          for (const std::string& sale : offline_sales)
            if (!held.count(sale)) return false;
          return true;
        },
        60s, 250ms);
    EXPECT_TRUE(arrived) << other.name << " never received the sales " << late.name << " made offline";
    const Outcome outcome = settle(back_at);
    std::vector<std::string> shelf_differs;
    const auto late_shelf = late.user->products();
    for (std::size_t i = 0; i + 1 < tills_.size(); ++i)
      for (const auto& [uuid, product] : till(i).user->products()) {
        const auto it = late_shelf.find(uuid);
        const double mine = product.value("stock", 0.0);
        const double theirs = it == late_shelf.end() ? -1 : it->second.value("stock", 0.0);
        if (std::fabs(mine - theirs) > 1e-6)
          shelf_differs.push_back(till(i).name + " sells " + std::to_string(mine) + " of " + product.value("name", uuid) +
                                  ", " + late.name + " " + std::to_string(theirs));
      }
    std::string listed;
    for (const std::string& s : shelf_differs) listed += "  " + s + "\n";
    EXPECT_TRUE(shelf_differs.empty()) << "the tills sell from different stock:\n" << listed;
    check_round("offline_late", outcome);
  }

  // Two minutes (by default) in which the cloud answers every request of the store with a 5xx, while
  // the shop goes on selling; then it answers again.
  void outage_round() {
    start_workers();
    std::this_thread::sleep_for(kWarmUp);
    cloud_->control("POST", "/faults",
                    {{"name", "outage"},
                     {"rate", 1.0},
                     {"kinds", {"status"}},
                     {"statuses", {500, 502, 503, 504}},
                     {"match_headers", {{"x-store-uuid", store_}}}});
    std::this_thread::sleep_for(std::chrono::seconds(outage_seconds_));
    std::vector<Json> during;
    for (auto& t : tills_) during.push_back(t->user->sync_state());
    const Json counts = cloud_->control("DELETE", "/faults?name=outage");
    stop_workers();
    const auto answered_again = SteadyClock::now();
    std::int64_t dead_during = 0, charged_during = 0;
    for (const Json& state : during) {
      dead_during += outbox_count(state, "DEAD_LETTER");
      charged_during += state.value("charged", std::int64_t{0});
    }
    std::cout << "[proof] outage: " << outage_seconds_ << " s of 5xx, " << counts.value("matched", 0)
              << " requests refused; at its end " << dead_during << " dead letters, " << charged_during
              << " queued rows charged a retry\n";
    EXPECT_GT(counts.value("matched", 0), 0) << counts.dump();
    EXPECT_EQ(dead_during, 0) << "the outage turned changes into dead letters";
    check_round("outage", settle(answered_again));
  }

  void report_locked_pages() {
    std::map<std::string, int> failed_pages;
    int error_pages = 0;
    for (auto& t : tills_) {
      error_pages += t->user->web().error_pages();
      for (const std::string& line : t->process->log_lines_with("database is locked")) {
        const auto at = line.find("Exception on ");
        ++failed_pages[t->name + ": " + line.substr(at == std::string::npos ? 0 : at, 160)];
      }
    }
    std::cout << "[proof] error pages sent again: " << error_pages << "; \"database is locked\" in the tills' logs: "
              << failed_pages.size() << " lines\n";
    int shown = 0;
    for (const auto& [line, n] : failed_pages)
      if (++shown <= 6) std::cout << "[proof]   " << n << " x " << line << "\n";
  }

  std::unique_ptr<Cloud> cloud_;
  std::filesystem::path run_;
  std::map<std::string, std::string> environment_;
  std::vector<std::unique_ptr<Till>> tills_;
  int tills_count_ = 2, busy_seconds_ = 24, outage_seconds_ = 120, pause_ms_ = 80, kills_ = 0;
  std::size_t timeouts_seen_ = 0;  // the cloud log's statement time-outs already counted
  bool long_run_ = false;
  std::set<std::string> rounds_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::string stamp_, owner_, password_, store_, main_branch_, annex_;
  std::vector<std::string> customers_;
  Ledger ledger_;
};

TEST_F(SyncProof, TillsOfAStoreConvergeThroughFaultsKillsOutagesAndLateChanges) {
  ASSERT_NO_FATAL_FAILURE(open_store());
  ASSERT_NO_FATAL_FAILURE(stock_shelves());
  std::cout << "[proof] store " << store_ << ": " << tills_.size() << " tills over two branches" << std::endl;
  if (rounds_.count("busy")) busy_round();
  if (rounds_.count("offline_late")) offline_late_round();
  if (rounds_.count("outage")) outage_round();
}

}  // namespace
}  // namespace kov::sync_proof
