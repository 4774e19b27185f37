#include "routes/finance/blueprint.h"

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/finance/filters.h"
#include "routes/finance/parts.h"
#include "routes/common/shop_clock.h"

namespace kov::routes::finance {

web::Handler admin_page(web::Handler handler) {
  return web::login_required(decorators::admin_required(std::move(handler)));
}

services::finance::dashboard::Scope scope_of(web::Request& req) {
  const auto user = decorators::current_user_record(req);
  return {user ? user->store_uuid : std::nullopt, common::shop_offset(req)};
}
namespace {

// `datetime` of every page: the moment of rendering as the templates read it, on the shop's clock
// (`now`, `today`, `year`), the one sale dates and shown times use, and in UTC (`utcnow`).
web::Json inject_datetime(web::Request& req) {
  const tz::Timestamp now = tz::utc_now();
  const std::chrono::seconds offset = common::shop_offset(req);
  const std::string local_text = tz::format_iso(tz::LocalTime((now + offset).time_since_epoch()), offset);
  return {{"datetime",
           {{"now", local_text},
            {"utcnow", tz::format_iso(now)},
            {"today", local_text.substr(0, 10)},
            {"year", std::stoi(local_text.substr(0, 4))}}}};
}

tmpl::Filter filter_of(web::Json (*function)(const web::Json&)) {
  return [function](const tmpl::Value& input, const tmpl::CallArgs&) {
    return tmpl::Value(function(input.is_undefined() ? web::Json() : input.json()));
  };
}
web::Json category_color(const web::Json& v) { return get_category_color(v); }
web::Json asset_color(const web::Json& v) { return get_asset_category_color(v); }

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("finance", "/finance");
  // Every template of the application gets these, whichever blueprint renders it; the `currency`
  // entered here replaces the shell's filter of that name.
  b.on_register([](web::App& app) {
    app.context_processor(inject_datetime);
    app.add_template_filter("expenses_category_color", filter_of(category_color));
    app.add_template_filter("assets_category_color", filter_of(asset_color));
    app.add_template_filter("currency", filter_of(format_currency));
  });
  add_dashboard_rules(b);
  add_record_rules(b);
  add_report_rules(b);
  return b;
}

}  // namespace kov::routes::finance
