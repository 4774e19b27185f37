// The owner's home page: what the owner acts on from one place.
#include <exception>

#include "models/logs.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/web/app.h"
#include "routes/owner_parts.h"
#include "routes/user_admin.h"

namespace kov::routes::owner {

namespace {

constexpr int kRecentLines = 10;

template <class Record>
Json rows_of(const std::vector<std::shared_ptr<Record>>& records,
             const std::vector<std::string>& exclude = {}) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json::parse(models::to_dict(*r, exclude).dump()));
  return out;
}

}  // namespace

web::Response dashboard(const Options& options, web::Request& req) {
  using namespace user_admin;
  try {
    // Users who registered on another till wait for approval here: fetch them first. The page shows
    // the local data whatever the cycle did.
    options.sync(req.app());
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Owner page sync failed: {}", e.what());
  }
  const auto owner = me(req);
  const orm::Params store = {{"owner_store", store_value(owner->store_uuid)}};
  orm::Session& session = db(req);
  Json store_row = nullptr;
  if (owner->store_uuid) {
    if (auto s = models::active_query<models::Store>(session)
                     .filter_by("uuid", orm::Value(*owner->store_uuid))
                     .first())
      store_row = Json::parse(models::to_dict(*s).dump());
  }
  const auto devices = models::active_query<models::DeviceRegistry>(session)
                           .where(same_store("owner_store"), store)
                           .order_by("device_name")
                           .all();
  Json users = Json::array();
  for (const auto& u : models::active_query<models::User>(session)
                           .where(same_store("owner_store"), store)
                           .order_by("created_at DESC")
                           .all())
    users.push_back(decorators::user_template_json(*u));
  const auto logs =
      models::active_query<models::Log>(session).order_by("timestamp DESC").limit(kRecentLines).all();
  return web::render("owner/dashboard.html",
                     {{"store", std::move(store_row)},
                      {"devices", rows_of(devices, {"device_key"})},
                      {"users", std::move(users)},
                      {"recent_logs", rows_of(logs)},
                      {"current_device_uuid", req.app().settings().get_string("DEVICE_UUID", "")},
                      {"active_page", "owner.dashboard"}});
}

}  // namespace kov::routes::owner
