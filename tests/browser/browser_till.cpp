// The real till for the browser tests: the application factory's full start-up (device record, guard,
// every blueprint) over a data folder of its own, served on 127.0.0.1 at the port given as the first
// argument. The cloud address comes from SUPABASE_URL and SUPABASE_ANON_KEY. Runs until killed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/factory.h"
#include "app/main_program.h"
#include "app_factory/testing_till.h"
#include "models/catalogue.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"

namespace {

class NoBrowser : public kov::app::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

// KOV_BROWSER_SEED=stock: a till enrolled into a local store with the branches "Main" and "Annex", the
// owner "stock_owner" (password "stock-pass-1", branch Main) and the product "Browser Rice" with 10
// in stock from before the ledger, written through the data layer.
void seed_stock_till(kov::web::App& app) {
  using namespace kov;
  orm::Session s = app.extension<orm::Database>(app::DB_EXTENSION)->session();
  s.add(models::Store::create({{"uuid", "stock-store"}, {"name", "Stock Shop"}}));
  for (const auto& [uuid, name] : {std::pair{"stock-main", "Main"}, {"stock-annex", "Annex"}}) {
    auto b = std::make_shared<models::Branch>();
    b->uuid = uuid;
    b->store_uuid = "stock-store";
    b->name = name;
    b->is_active = true;
    s.add(b);
  }
  s.commit();
  auto device = std::make_shared<models::DeviceRegistry>();
  device->stable_identifier = "perm-stock-store";
  device->store_uuid = "stock-store";
  device->branch_uuid = "stock-main";
  device->activation_status = "active";
  device->is_active = true;
  device->device_key = "key-stock-store";
  s.add(device);
  auto owner = std::make_shared<models::User>();
  owner->username = "stock_owner";
  owner->name = "Stock Owner";
  owner->role = "owner";
  owner->active = true;
  owner->store_uuid = "stock-store";
  owner->branch_uuid = "stock-main";
  owner->password_hash = crypto::generate_password_hash("stock-pass-1", "pbkdf2:sha256:1000");
  s.add(owner);
  auto rice = std::make_shared<models::Product>();
  rice->name = "Browser Rice";
  rice->sku = "BR-1";
  rice->base_unit = "Bag";
  rice->cost_price = 100.0;
  rice->selling_price = 150.0;
  rice->stock = 10;
  rice->store_uuid = "stock-store";
  rice->active = true;
  s.add(rice);
  s.commit();
  app.settings().update({{"STORE_UUID", "stock-store"},
                         {"BRANCH_UUID", "stock-main"},
                         {"DEVICE_UUID", device->uuid},
                         {"DEVICE_KEY", "key-stock-store"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: browser_till <port>\n";
    return 2;
  }
  kov::app::testing::TestingTill till;
  for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RENDER_PORTAL_URL"}) {
    if (const char* value = std::getenv(name)) till.facts.environment[name] = value;
  }
  kov::app::CreateAppOptions options = till.options();
  NoBrowser browser;
  kov::app::MainOptions main;
  main.host = "127.0.0.1";
  main.port = std::stoi(argv[1]);
  main.threads = 4;
  main.browser = &browser;
  const char* seed = std::getenv("KOV_BROWSER_SEED");
  return kov::app::run_main(
      [&] {
        auto app = kov::app::create_app(true, options);
        if (seed && std::string(seed) == "stock") seed_stock_till(*app);
        return app;
      },
      main);
}
