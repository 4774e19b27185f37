// Propagation benchmark: how long a change made on one till takes to appear on another at the default
// sync interval (20 s after the end of each cycle). Two real tills enrolled in one store of a
// throw-away stand-in; each repetition renames a product through till A's edit page and times until
// till B's product list shows the new name. Prints each repetition, the median and the maximum.
// Run: ./bench_sync_propagation [repetitions]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cluster.h"
#include "support/temp_dir.h"
#include "sync_proof/support.h"

namespace {

using namespace kov::sync_proof;
using namespace std::chrono_literals;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
  const kov::bench::CloudEnv env = cluster.env();
  Cloud cloud(env.url, env.anon_key, env.service_key, "");
  kov::testing::TempDir run;
  // No SYNC_TICK_INTERVAL_SECONDS: the tills keep the default interval.
  const std::map<std::string, std::string> environment = {{"SUPABASE_URL", env.url},
                                                          {"SUPABASE_ANON_KEY", env.anon_key},
                                                          {"KOV_SOURCE_DIR", KOV_SOURCE_DIR_TEXT},
                                                          {"KOVRINDA_NO_BROWSER", "1"}};
  TillProcess a("till-a", KOV_PROOF_TILL, run.path() / "a", environment);
  TillProcess b("till-b", KOV_PROOF_TILL, run.path() / "b", environment);
  a.start();
  b.start();
  TillUser ua(a.url()), ub(b.url());

  std::mt19937_64 rng(std::random_device{}());
  const std::string stamp = std::to_string(rng() % 1000000000);
  const std::string owner = "bench_" + stamp, password = "bench-pass-" + stamp;
  ua.register_owner("Bench Owner", owner, password, "Bench Shop " + stamp);
  const Json owners = cloud.select("user", "username=eq." + owner);
  const std::string store = owners.at(0).at("store_uuid"), branch = owners.at(0).at("branch_uuid");
  cloud.rpc("create_activation_code",
            {{"p_store_uuid", store}, {"p_branch_uuid", branch}, {"p_code", "BA" + stamp}});
  cloud.rpc("create_activation_code",
            {{"p_store_uuid", store}, {"p_branch_uuid", branch}, {"p_code", "BB" + stamp}});
  ua.web().forget_cookies();
  ua.enrol("BA" + stamp);
  ub.enrol("BB" + stamp);
  ua.sign_in(owner, password);
  // The owner reaches till B from the cloud at sign-in.
  ub.sign_in(owner, password);

  const std::string product = ua.add_product("Bench product " + stamp, "BENCH-" + stamp, 100, 150, 50);
  std::cout << "waiting for till B to receive the product (up to two intervals)\n";
  if (!wait_until([&] { return ub.products().count(product) > 0; }, 120s, 200ms)) {
    std::cerr << "till B never received the product\n";
    return 1;
  }

  std::vector<double> times;
  for (int i = 1; i <= repetitions; ++i) {
    const std::string name = "Bench product " + stamp + " v" + std::to_string(i);
    const auto start = SteadyClock::now();
    if (!ua.edit_product(product, name, "BENCH-" + stamp, 100, 150 + i)) {
      std::cerr << "the edit was refused\n";
      return 1;
    }
    const bool seen = wait_until(
        [&] {
          const auto products = ub.products();
          const auto it = products.find(product);
          return it != products.end() && it->second.value("name", "") == name;
        },
        180s, 50ms);
    if (!seen) {
      std::cerr << "repetition " << i << ": till B did not show the edit within 180 s\n";
      return 1;
    }
    times.push_back(seconds_since(start));
    std::printf("repetition %d: %.2f s\n", i, times.back());
    // A pause of a few seconds, so the edits fall at different points of the tills' cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 7000));
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                          : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("propagation A -> B at the default interval over %d repetitions: median %.2f s, max %.2f s\n",
              repetitions, median, sorted.back());
  return 0;
}
