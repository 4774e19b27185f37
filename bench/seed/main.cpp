// seed_store <products> <customers> <sales> [pending]: fills the database of this computer's till (the
// folder the till's own configuration names; LOCAL_DB moves it) with a realistic store. The till must be
// enrolled or at least hold one owner or admin, whose store the rows take. The rows count as pushed to
// the cloud already, unless "pending" is given: then each waits in the outbox for its first push.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/factory.h"
#include "models/tenancy.h"
#include "seed/seed_store.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc > 4 && std::string(argv[4]) != "pending")) {
    std::fprintf(stderr, "usage: seed_store <products> <customers> <sales> [pending]\n");
    return 2;
  }
  kov::bench::SeedCounts counts;
  counts.products = std::atoll(argv[1]);
  counts.customers = std::atoll(argv[2]);
  counts.sales = std::atoll(argv[3]);
  counts.synchronised = argc < 5;
  kov::app::CreateAppOptions options;
  options.settings["TESTING"] = true;
  auto app = kov::app::create_app(false, options);
  auto& db = *app->extension<kov::orm::Database>(kov::app::DB_EXTENSION);
  std::string user_uuid;
  {
    kov::orm::Session s = db.session();
    auto user = s.query<kov::models::User>().where("role IN ('owner', 'admin')").first();
    if (!user || !user->store_uuid) {
      std::fprintf(stderr, "the till holds no owner or admin with a store\n");
      return 1;
    }
    user_uuid = user->uuid;
    if (app->settings().get_string("STORE_UUID").empty())
      app->settings().set("STORE_UUID", *user->store_uuid);
  }
  try {
    const auto report = kov::bench::seed_store([&db] { return db.session(); }, counts, user_uuid);
    std::printf("seeded %lld products, %lld customers, %lld sales\n", static_cast<long long>(counts.products),
                static_cast<long long>(counts.customers), static_cast<long long>(counts.sales));
    for (const auto& [table, n] : report.rows)
      std::printf("  %-24s %10lld rows\n", table.c_str(), static_cast<long long>(n));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seeding failed, nothing of the failed batch was kept: %s\n", e.what());
    return 1;
  }
  return 0;
}
