// Cashier shifts and payouts: the register's status, opening, figures and close, and cash paid out.
#include "services/sales/shifts.h"

#include <cmath>

#include "decorators/signed_in_user.h"
#include "filters/filters.h"
#include "platform/web/http_error.h"
#include "routes/common/actor.h"
#include "routes/common/shop_clock.h"
#include "routes/pos/handlers.h"
#include "services/sales/payouts.h"
#include "services/sales/shift_cash.h"

namespace kov::routes::pos {

namespace sales = services::sales;

namespace {

// A shift's time stamp on the shop's clock, as people read it ("4 May 2026 09:30").
Json shift_time(Request& req, const std::optional<orm::Timestamp>& t) {
  if (!t) return nullptr;
  return kov::filters::timestamp_to_local(*t, common::shop_offset(req));
}

// The JSON object of a request that carries an amount. None, with `unreadable`, when the body is
// missing, is no JSON or no object; none without it when a number in it is beyond a double's range
// (1e999, hundreds of digits). The caller refuses either in its own words: the first with 400, the
// second as the malformed amount it is.
const Json* amount_body(Request& req, bool& unreadable) {
  unreadable = false;
  try {
    const Json& body = req.json();
    if (body.is_object()) return &body;
  } catch (const web::HTTPException&) {
    if (req.json_failure() == kov::json::input::Failure::number_overflow) return nullptr;
  }
  unreadable = true;
  return nullptr;
}

Response refused(const std::string& message, bool unreadable) {
  return web::jsonify(refusal(message), unreadable ? 400 : 200);
}

// An amount of the body: `fallback` when absent or null, none when it is not a finite number.
std::optional<double> body_amount(const Json& body, const char* key, double fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  const Json& v = body[key];
  if (!v.is_number() || !std::isfinite(v.get<double>())) return std::nullopt;
  return v.get<double>();
}

Response answer(const services::Outcome<services::Done>& done, const std::string& message) {
  if (!done) return web::jsonify(refusal(done.refusal().message));
  return web::jsonify({{"success", true}, {"message", message}});
}

}  // namespace

Response shift_status(Request& req) {
  auto user = user_of(req);
  if (!user) return web::jsonify(refusal("Not logged in"));
  auto shift = services::sales::shift_cash::open_shift_of(db(req), user->uuid);
  if (!shift) return web::jsonify({{"active_shift", nullptr}});
  return web::jsonify({{"active_shift",
                        {{"uuid", shift->uuid},
                         {"starting_cash", shift->starting_cash},
                         {"start_time", shift_time(req, shift->start_time)}}}});
}

Response open_shift(Request& req) {
  if (!user_of(req)) web::abort(401);
  bool unreadable = false;
  const Json* body = amount_body(req, unreadable);
  const std::optional<double> starting_cash = body ? body_amount(*body, "starting_cash", 0.0) : std::nullopt;
  if (!starting_cash) return refused("Invalid starting cash.", unreadable);
  return answer(sales::open_shift(db(req), common::actor_of(req), *starting_cash), "Register opened successfully.");
}

Response shift_summary(Request& req) {
  const auto found = sales::shift_figures(db(req), common::actor_of(req), req.args().get("uuid", ""));
  if (!found) return web::jsonify(refusal(sales::SHIFT_NOT_FOUND));
  const auto& f = found->figures;
  return web::jsonify({{"success", true},
                       {"summary",
                        {{"starting_cash", found->shift->starting_cash},
                         {"cash_sales", f.cash_sales},
                         {"payouts", f.payouts},
                         {"refunds", f.refunds},
                         {"expected_cash", f.expected_cash}}}});
}

Response close_shift(Request& req) {
  if (!user_of(req)) web::abort(401);
  bool unreadable = false;
  const Json* body = amount_body(req, unreadable);
  const std::optional<double> actual_cash = body ? body_amount(*body, "actual_cash", 0.0) : std::nullopt;
  if (!actual_cash) return refused("Invalid counted cash.", unreadable);
  std::string notes;
  if (body->contains("notes") && (*body)["notes"].is_string()) notes = (*body)["notes"].get<std::string>();
  auto closed = sales::close_shift(db(req), common::actor_of(req), *actual_cash, notes);
  if (!closed) return web::jsonify(refusal(closed.refusal().message));
  // The cashier confirms the count against what the close stored, not against a second reading.
  const auto& shift = *closed->shift;
  const auto& f = closed->figures;
  return web::jsonify({{"success", true},
                       {"message", "Register closed successfully."},
                       {"shift",
                        {{"uuid", shift.uuid},
                         {"start_time", shift_time(req, shift.start_time)},
                         {"end_time", shift_time(req, shift.end_time)},
                         {"starting_cash", shift.starting_cash},
                         {"cash_sales", f.cash_sales},
                         {"payouts", f.payouts},
                         {"refunds", f.refunds},
                         {"expected_cash", f.expected_cash},
                         {"actual_cash", *actual_cash},
                         {"difference", *actual_cash - f.expected_cash}}}});
}

Response record_payout(Request& req) {
  if (!user_of(req)) web::abort(401);
  bool unreadable = false;
  const Json* body = amount_body(req, unreadable);
  if (!body) return refused("Invalid amount or description.", unreadable);
  const Json amount = body->value("amount", Json(nullptr));
  const Json description = body->value("description", Json(nullptr));
  if (!amount.is_number() || !description.is_string())
    return web::jsonify(refusal("Invalid amount or description."));
  sales::Payout payout;
  payout.amount = amount.get<double>();
  payout.description = description.get<std::string>();
  const Json category = body->value("category_uuid", Json(nullptr));
  if (category.is_string()) payout.category_uuid = category.get<std::string>();
  return answer(sales::record_payout(db(req), common::actor_of(req), payout), "Payout recorded successfully.");
}

}  // namespace kov::routes::pos
