// What the pull benchmarks share: a new till of a store, its empty encrypted database opened on one
// connection as a pull writes it, and a cloud client speaking as the till's enrolled device. The
// tenant identity it sets is cleared again when it goes.
#pragma once

#include <memory>
#include <string>

#include "cloud_client/supabase_client.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "migrations/read_indexes.h"
#include "models/registry.h"
#include "models/stock_totals.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/settings.h"
#include "support/temp_dir.h"

namespace kov::bench {

struct PullDevice {
  std::string store, device, key;
};

// Members in the order they are made: the tenant identity before the schema, the settings before
// the client that reads them.
struct PullTill {
  // `read_indexes`: also the indexes the till's start-up adds (the stock refresh reads a product's
  // movements by them) and the stock movements' monthly sums it keeps, as a till that has run once has
  // them.
  PullTill(const std::string& url, const std::string& anon_key, const PullDevice& who, bool read_indexes)
      : tenant(tenant_of(who)),
        session(config::create_encrypted_connection(dir.str() + "/pos.db"), models::make_events()),
        client(url, anon_key, options_of(settings, who)) {
    models::create_all(session);
    session.commit();
    if (read_indexes) {
      migrations::create_read_indexes(session.connection(), *config::get_logger("app"));
      models::stock_totals::install(session.connection());
    }
  }
  ~PullTill() { models::clear_tenant_settings(tenant.get()); }
  PullTill(const PullTill&) = delete;
  PullTill& operator=(const PullTill&) = delete;

  testing::TempDir dir;
  std::shared_ptr<models::MapTenantSettings> tenant;
  orm::Session session;
  web::Settings settings;
  cloud_client::SupabaseClient client;

 private:
  static std::shared_ptr<models::MapTenantSettings> tenant_of(const PullDevice& who) {
    auto tenant = std::make_shared<models::MapTenantSettings>();
    tenant->set("STORE_UUID", who.store);
    tenant->set("DEVICE_UUID", who.device);
    models::set_tenant_settings(tenant);
    return tenant;
  }
  // Fills the (already made) settings as the enrolled till holds them.
  static cloud_client::SupabaseClientOptions options_of(web::Settings& settings, const PullDevice& who) {
    settings.update({{"STORE_UUID", who.store}, {"DEVICE_UUID", who.device}, {"DEVICE_KEY", who.key}});
    cloud_client::SupabaseClientOptions options;
    options.settings = &settings;
    return options;
  }
};

}  // namespace kov::bench
