// pos_search_till <products>: a till enrolled in a shop of its own, in a temporary folder, whose
// catalogue holds <products> products (each with a carton unit and opening stock, as the seeding tool
// writes them) and whose cashier "cashier" signs in with "search-pass-1". Served by the real application
// on a free loopback port, printed as "port <n>" once the till answers; runs until its standard input
// is closed, then removes its folder. KOV_SOURCE_DIR names the source tree (default: the parent folder).
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/crypto/password.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pos_search_till <products>\n");
    return 2;
  }
  // Absolute: the till's bundle links the templates and static files from a folder of its own.
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till([](const kov::routes::network::LocalIp& ip) { return kov::app::default_blueprints(ip); });
  const std::string cashier = till.add_user(
      "cashier", "cashier", kov::crypto::generate_password_hash("search-pass-1", "pbkdf2:sha256:1000"),
      till.store_uuid);
  kov::bench::SeedCounts counts;
  counts.products = std::atoll(argv[1]);
  counts.customers = 0;
  counts.sales = 0;
  counts.purchases = 0;
  counts.expenses = 0;
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, cashier);

  kov::web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  kov::web::Server server(*till.app, options);
  std::printf("port %d\n", server.start());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.stop();
  return 0;
}
