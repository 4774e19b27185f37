/*
 * Decides where the portal's sessions live. The application's own setting is read first and the
 * machine's environment second; if both are empty, the application keeps the store it already has.
 * The session interface is wrapped last in either case, after any new store is in place.
 */
#include "cloud_service/cloud_service.h"

#include "cloud_service/session_store.h"
#include "config/logging_config.h"
#include "platform/web/pg_session_store.h"

namespace kov::cloud_service {

void install_session_store(web::App& app, const sys::MachineFacts& machine, web::SessionLimits limits,
                           sys::Clock& clock) {
  std::string url = app.settings().get_string(SESSION_DATABASE_URL);
  if (url.empty()) url = machine.env(SESSION_DATABASE_URL).value_or("");
  if (url.empty()) {
    config::get_logger("app")->warn(
        "{} is not set: portal sessions live in this process only and are not shared with other processes",
        SESSION_DATABASE_URL);
  } else {
    app.set_session_store(std::make_shared<web::PgSessionStore>(url, limits, clock));
  }
  wrap_session_interface(app);
}

}  // namespace kov::cloud_service
