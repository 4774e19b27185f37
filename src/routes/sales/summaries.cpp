// The summaries of the sales the user may see: amounts and collection over a window, and the money
// outstanding and overpaid with how much of it a receivable follows.
#include "routes/common/shop_clock.h"
#include "routes/sales/handlers.h"

namespace kov::routes::sales {

web::Response sales_summary(web::Request& req) {
  auto user = user_of(req);
  const auto& args = req.args();
  const auto arg = [&](const char* key) {
    return args.contains(key) ? std::optional<std::string>(args.get(key, "")) : std::nullopt;
  };
  auto summary = services::sales::sales_summary(db(req), visible_sales(req), common::shop_today(req),
                                                arg("start_date"), arg("end_date"));
  if (!summary) return web::jsonify(error_json(summary.refusal().message), 400);
  summary.value()["user_role"] = user ? user->role.value_or("") : "";
  return web::jsonify(std::move(summary.value()));
}

web::Response sales_financial_summary(web::Request& req) {
  const auto& args = req.args();
  auto summary = services::sales::financial_summary(db(req), visible_sales(req), args.get("start_date", ""),
                                                    args.get("end_date", ""));
  if (!summary) return web::jsonify(error_json(summary.refusal().message), 400);
  return web::jsonify(std::move(summary.value()));
}

}  // namespace kov::routes::sales
