#include "sync/engine/in_request.h"

#include "decorators/signed_in_user.h"
#include "platform/web/request.h"

namespace kov::sync::engine {

std::optional<bool> sync_in_request(web::App& app, bool manual, bool force_full) {
  auto manager = app.extension<SyncManager>(SYNC_MANAGER_EXTENSION);
  if (!manager) return std::nullopt;
  const bool synced = manager->sync(manual, force_full);
  // The request's session may still read from the snapshot it took before the cycle; ending that read
  // lets the rest of the request see what the cycle pulled. Unsaved work of the request is left alone.
  if (web::Request* req = web::current_request(); req && &req->app() == &app)
    decorators::request_session(*req).end_read_transaction();
  return synced;
}

}  // namespace kov::sync::engine
