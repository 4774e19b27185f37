// The request helpers the pos handlers share.
#include "decorators/signed_in_user.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/shop_clock.h"
#include "routes/pos/handlers.h"

namespace kov::routes::pos {

orm::Session& db(Request& req) { return decorators::request_session(req); }

// Null when nobody is signed in, so handlers test it before using the cashier.
std::shared_ptr<models::User> user_of(Request& req) { return decorators::current_user_record(req); }

// Compared exactly: any other value is treated as a form post.
bool scripted(const Request& req) { return req.header("X-Requested-With") == "XMLHttpRequest"; }

// Keeps an absent field (none) apart from one sent blank ("").
std::optional<std::string> form_value(Request& req, const std::string& name) {
  const auto& form = req.form();
  if (!form.contains(name)) return std::nullopt;
  return form.get(name);
}

Response flash_to_pos(Request& req, const std::string& message, const std::string& category) {
  web::flash(req, message, category);
  return web::redirect(req.app().url_for("pos.pos_page"));
}

Json refusal(const std::string& message) { return {{"success", false}, {"message", message}}; }

tz::LocalTime shop_clock_now(Request& req) {
  // Shifts UTC by the shop's offset and drops the zone: 08:30 UTC at +2 hours reads 10:30. Do not
  // compare it with UTC timestamps.
  return tz::LocalTime((tz::utc_now() + common::shop_offset(req)).time_since_epoch());
}

}  // namespace kov::routes::pos
