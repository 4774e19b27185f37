// The owner's store pages: its identity and branding, its devices, the manual sync and clean-up, the
// activity log and the recovery of deleted products.
#include "services/owner/store.h"

#include <algorithm>

#include "config/logging_config.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/refusal.h"
#include "routes/owner/parts.h"
#include "routes/user/admin.h"
#include "services/owner/owner_log.h"

namespace kov::routes::owner {

namespace {

std::int64_t page_number(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin() + (text[0] == '-' ? 1 : 0), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      text == "-")
    return 1;
  return std::max<std::int64_t>(1, std::stoll(text));
}

accounts::ProductScope product_scope(Request& req) {
  return {req.app().settings().get_string("STORE_UUID", ""), me(req)->store_uuid};
}

}  // namespace

// ---- Store, devices, sync ------------------------------------------------------------------------

Response update_store(const Options&, Request& req) {
  const web::MultiDict& form = req.form();
  accounts::StoreForm input;
  input.store_name = form.get("store_name", "");
  input.store_location = form.get("store_location", "");
  input.business_address = form.get("business_address", "");
  input.business_phone = form.get("business_phone", "");
  input.receipt_footer = form.get("receipt_footer", "");
  input.navbar_color = form.get("navbar_color", "");
  input.primary_color = form.get("primary_color", "");
  input.secondary_color = form.get("secondary_color", "");
  input.tertiary_color = form.get("tertiary_color", "");
  input.logo_data = form.get("logo_data", "");
  const bool has_store = !req.app().settings().get_string("STORE_UUID", "").empty();
  auto done = accounts::update_store(db(req), *me(req), input, has_store);
  if (!done) return refused(req, done.refusal(), "owner.dashboard");
  if (done->refused_branding) web::flash(req, "Invalid colour or logo.", "danger");
  web::flash(req, "Store information and branding updated successfully.", "success");
  return to(req, "owner.dashboard");
}

Response remove_device(const Options&, Request& req) {
  auto done = accounts::remove_device(db(req), *me(req), view_arg(req, "device_uuid"),
                                      req.app().settings().get_string("DEVICE_UUID", ""));
  if (!done) return refused(req, done.refusal(), "owner.dashboard");
  web::flash(req, "Device \"" + done.value()->device_name.value_or("") + "\" removed from store.", "success");
  return to(req, "owner.dashboard");
}

Response trigger_sync(const Options& options, Request& req) {
  try {
    const std::optional<bool> ran = options.sync(req.app());
    if (!ran) {
      web::flash(req, "Sync manager not available.", "warning");
    } else {
      config::get_logger("app")->info("{} triggered manual sync", accounts::owner_says(*me(req)));
      // A cycle that did not run (another one holds the manager, the clock gate, a failure) is not
      // reported as started.
      if (*ran) {
        web::flash(req, "Sync initiated. Refreshing store data...", "info");
      } else {
        web::flash(req, "Sync did not run (busy, clock check or failure).", "warning");
      }
    }
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Manual sync trigger failed: {}", e.what());
    web::flash(req, "Failed to trigger sync. Please try again.", "danger");
  }
  return to(req, "owner.dashboard");
}

Response cleanup_status(const Options& options, Request& req) {
  const std::optional<Json> status = options.cleanup_status(req.app());
  if (!status) return web::jsonify(Json{{"error", "Sync Manager missing"}}, 500);
  return web::jsonify(*status);
}

Response force_cleanup(const Options& options, Request& req) {
  if (options.force_cleanup(req.app()).value_or(false)) {
    web::flash(req, "Cleanup task scheduled", "success");
  } else {
    web::flash(req, "Failed to schedule cleanup", "error");
  }
  return to(req, "owner.dashboard");
}

// ---- Activity log ------------------------------------------------------------------------------------

Response view_logs(const Options&, Request& req) {
  constexpr std::int64_t per_page = accounts::kLogsPerPage;
  const std::int64_t page = page_number(req.args().get("page", ""));
  const std::string search = req.args().get("search", "");
  const accounts::LogPage lines = accounts::log_page(db(req), search, page);
  Json items = Json::array();
  for (const auto& line : lines.items) items.push_back(Json::parse(line->to_dict().dump()));
  const std::int64_t total = lines.total, pages = (total + per_page - 1) / per_page;
  Json logs = {{"items", std::move(items)},
               {"page", page},
               {"per_page", per_page},
               {"total", total},
               {"pages", pages},
               {"has_prev", page > 1},
               {"prev_num", page > 1 ? Json(page - 1) : Json(nullptr)},
               {"has_next", page < pages},
               {"next_num", page < pages ? Json(page + 1) : Json(nullptr)}};
  return web::render("user/logs.html", {{"logs", std::move(logs)}, {"search", search}});
}

// ---- Product recovery ----------------------------------------------------------------------------

Response get_deleted_products(const Options&, Request& req) {
  Json out = Json::array();
  for (const auto& product : accounts::deleted_products(db(req), product_scope(req)))
    out.push_back(Json::parse(product->to_dict(db(req)).dump()));
  return web::jsonify(out);
}

Response restore_product(const Options&, Request& req) {
  auto done = accounts::restore_product(db(req), product_scope(req), view_arg(req, "uuid"));
  if (!done) return web::jsonify(Json{{"error", done.refusal().message}}, common::http_status(done.refusal().kind));
  return web::jsonify(Json{{"message", "Product restored successfully"}});
}

Response hard_delete_product(const Options&, Request& req) {
  auto done = accounts::hard_delete_product(db(req), product_scope(req), view_arg(req, "uuid"));
  if (!done) return web::jsonify(Json{{"error", done.refusal().message}}, common::http_status(done.refusal().kind));
  return web::jsonify(Json{{"message", "Product permanently deleted"}});
}

}  // namespace kov::routes::owner
