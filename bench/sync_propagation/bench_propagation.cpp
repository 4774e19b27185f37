// Propagation benchmark: how long a change made on one till takes to reach another at the default
// sync interval (20 s after the end of each cycle). Two real tills enrolled in one store of a throw-away
// stand-in. Each repetition times two changes made through till A's pages, until till B's product list
// shows them:
//   - a sale of one unit, until B's sellable stock of the product drops by it (what this bench is for),
//   - a rename of the product (the anchor: a plain row change, carried by the same cycles).
// Prints each repetition, the medians and maxima, and the ratio of the sale's median to the rename's,
// both measured in this run: near 1 means a sale's stock reaches the other till with the same cycles
// as any other change, with no reconciliation or full pull needed.
// Run: ./bench_sync_propagation [repetitions]   (default 5)
#include <algorithm>
#include <chrono>
#include <cmath>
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

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Longer than a few intervals: a change that takes this long is not carried by the cycles at all.
constexpr auto kGiveUp = 180s;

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

  ua.ensure_shift();
  const auto stock_on_b = [&] {
    const auto products = ub.products();
    const auto it = products.find(product);
    return it == products.end() ? -1.0 : it->second.value("stock", -1.0);
  };
  std::vector<double> renames, sales;
  for (int i = 1; i <= repetitions; ++i) {
    const std::string name = "Bench product " + stamp + " v" + std::to_string(i);
    auto start = SteadyClock::now();
    if (!ua.edit_product(product, name, "BENCH-" + stamp, 100, 150 + i)) {
      std::cerr << "the edit was refused\n";
      return 1;
    }
    const bool renamed = wait_until(
        [&] {
          const auto products = ub.products();
          const auto it = products.find(product);
          return it != products.end() && it->second.value("name", "") == name;
        },
        kGiveUp, 50ms);
    if (!renamed) {
      std::cerr << "repetition " << i << ": till B did not show the rename within 180 s\n";
      return 1;
    }
    renames.push_back(seconds_since(start));
    // A pause of a few seconds, so the changes fall at different points of the tills' cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 7000));

    const double before = stock_on_b();
    start = SteadyClock::now();
    if (!ua.sell({{product, 1.0}})) {
      std::cerr << "repetition " << i << ": till A refused the sale\n";
      return 1;
    }
    const bool dropped = wait_until([&] { return std::fabs(stock_on_b() - (before - 1.0)) < 1e-6; }, kGiveUp, 50ms);
    if (!dropped) {
      std::printf("repetition %d: rename %.2f s; till B's stock stayed %.3f (not %.3f) for 180 s after the sale\n",
                  i, renames.back(), stock_on_b(), before - 1.0);
      std::printf("sale -> sellable stock on B: never within 180 s; rename (anchor) median %.2f s\n",
                  median_of(renames));
      return 1;
    }
    sales.push_back(seconds_since(start));
    std::printf("repetition %d: rename %.2f s, sale -> stock %.2f s\n", i, renames.back(), sales.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 7000));
  }
  const double rename_median = median_of(renames), sale_median = median_of(sales);
  std::printf("rename A -> B at the default interval over %d repetitions (anchor): median %.2f s, max %.2f s\n",
              repetitions, rename_median, *std::max_element(renames.begin(), renames.end()));
  std::printf("sale on A -> sellable stock on B over %d repetitions: median %.2f s, max %.2f s\n", repetitions,
              sale_median, *std::max_element(sales.begin(), sales.end()));
  std::printf("ratio sale / rename (medians, same run): %.2f\n", sale_median / rename_median);
  return 0;
}
