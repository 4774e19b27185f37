#include "sync/engine/in_request.h"

#include <exception>
#include <string>

#include "decorators/signed_in_user.h"
#include "platform/web/request.h"

namespace kov::sync::engine {

namespace {

// The request's session may still read from the snapshot it took before the cycle; ending that read
// lets the rest of the request see what the cycle pulled. Unsaved work of the request is left alone.
void read_afresh(web::App& app) {
  if (web::Request* req = web::current_request(); req && &req->app() == &app)
    decorators::request_session(*req).end_read_transaction();
}

}  // namespace

std::chrono::milliseconds wait_setting(const web::Settings& settings, const char* name,
                                       std::chrono::seconds fallback) {
  const nlohmann::json value = settings.get(name, nlohmann::json());
  double seconds = 0;
  try {
    if (value.is_number()) seconds = value.get<double>();
    if (value.is_string()) seconds = std::stod(value.get<std::string>());
  } catch (const std::exception&) {
    seconds = 0;  // an unreadable wait is no wait of its own
  }
  if (!(seconds > 0) || seconds > 3600) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::optional<bool> sync_for_sign_in(web::App& app) {
  auto manager = app.extension<SyncManager>(SYNC_MANAGER_EXTENSION);
  if (!manager) return std::nullopt;
  const CycleReport report = manager->sync_within(
      true, true, wait_setting(app.settings(), "SYNC_SIGN_IN_WAIT_SECONDS", kSignInSyncWait));
  read_afresh(app);
  return report.kind == CycleReport::Kind::kCompleted;
}

std::optional<bool> sync_in_request(web::App& app, bool manual, bool force_full) {
  auto manager = app.extension<SyncManager>(SYNC_MANAGER_EXTENSION);
  if (!manager) return std::nullopt;
  const bool synced = manager->sync(manual, force_full);
  read_afresh(app);
  return synced;
}

}  // namespace kov::sync::engine
