// The owner blueprint's pieces that live in their own source files: the owner's home page, the
// account actions and the store's pages.
#pragma once

#include <optional>
#include <string>

#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/owner/blueprint.h"
#include "routes/user/admin.h"
#include "services/outcome.h"
#include "services/owner/accounts.h"

namespace kov::routes::owner {

using web::Request;
using web::Response;
using namespace user::admin;
namespace accounts = services::owner;

// The owner's pages' shared pieces (actions.cpp).
std::string quoted(const std::optional<std::string>& text);
std::string view_arg(web::Request& req, const char* name);
web::Response to(web::Request& req, const char* endpoint);
// Flashes the refusal (each of its lines; a refusal of the record's state warns, the others are
// errors) and answers the redirect to `endpoint`.
web::Response refused(web::Request& req, const services::Refusal& refusal, const char* endpoint);

// The handlers of the route table, by file: accounts.cpp and store.cpp.
web::Response approve_user(const Options&, web::Request& req);
web::Response reject_user(const Options&, web::Request& req);
web::Response add_user(const Options&, web::Request& req);
web::Response change_user_role(const Options&, web::Request& req);
web::Response reset_user_password(const Options&, web::Request& req);
web::Response toggle_user_block(const Options&, web::Request& req);
web::Response delete_user(const Options&, web::Request& req);
web::Response update_store(const Options&, web::Request& req);
web::Response remove_device(const Options&, web::Request& req);
web::Response trigger_sync(const Options&, web::Request& req);
web::Response cleanup_status(const Options&, web::Request& req);
web::Response force_cleanup(const Options&, web::Request& req);
web::Response view_logs(const Options&, web::Request& req);
web::Response get_deleted_products(const Options&, web::Request& req);
web::Response restore_product(const Options&, web::Request& req);
web::Response hard_delete_product(const Options&, web::Request& req);

// GET /owner/: the store, its devices and users, the pending accounts, the newest event lines and the
// owner's forms, after one manual sync.
web::Response dashboard(const Options& options, web::Request& req);

}  // namespace kov::routes::owner
