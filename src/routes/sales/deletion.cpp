// Deleting a recorded sale, with its stock and money effects undone.
#include "platform/web/flash.h"
#include "routes/common/actor.h"
#include "routes/common/refusal.h"
#include "routes/sales/handlers.h"
#include "services/sales/sale_delete.h"

namespace kov::routes::sales {

// The service answers a refusal as a value, not an exception, and its kind picks the HTTP status
// here.
web::Response delete_sale(web::Request& req) {
  const auto deleted = services::sales::delete_sale(db(req), common::actor_of(req), sale_key(req));
  if (!deleted)
    return web::jsonify(error_json(deleted.refusal().message), common::http_status(deleted.refusal().kind));
  // Reached only once the refusal branch has returned, so a refused deletion queues no success
  // message.
  web::flash(req, "Sale deleted successfully and stock restored.", "success");
  return web::jsonify({{"success", true}, {"message", "Sale deleted and stock restored."}});
}

}  // namespace kov::routes::sales
