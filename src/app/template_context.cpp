/*
 * Registers the functions that add shared values to the page templates, each returning a small
 * JSON object with its own keys. What they need from outside comes in through
 * TemplateContextSources, whose functions move into the processors that call them. Only the list
 * of pending users has its errors swallowed here.
 */
#include "app/template_context.h"

#include <cctype>
#include <utility>

#include "filters/filters.h"
#include "platform/text/text.h"
#include "platform/tz/tz.h"
#include "services/updates/check_job.h"

namespace kov::app {
namespace {

using text::lower;

}  // namespace

web::Json active_page(const std::string& endpoint, const std::optional<std::string>& type_arg) {
  if (endpoint.empty()) return nullptr;
  if (endpoint == "finance.manage_financial_instruments") {
    // value_or covers an absent argument only; an empty one is compared as it is and also gives
    // "receivables".
    return lower(type_arg.value_or("receivable")) == "debt" ? "debts" : "receivables";
  }
  return endpoint;
}

void install_context_processors(web::App& app, TemplateContextSources sources) {
  // The processors keep this pointer, not a copy, so a clock passed in must outlive them.
  sys::Clock* clock = sources.clock ? sources.clock : &sys::system_clock();
  app.context_processor([clock](web::Request&) {
    return web::Json{{"now", tz::format_iso(tz::utc_now(clock->now()))}};
  });
  // The shop's clock for the pages' scripts, which show times the way the timestamp_to_local filter does.
  app.context_processor([](web::Request& req) {
    return web::Json{{"shop_offset_seconds",
                      kov::filters::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET")).count()}};
  });
  app.context_processor([records = std::move(sources.settings_record)](web::Request& req) {
    return web::Json{{"settings", records ? records(req) : web::Json(nullptr)}};
  });
  app.context_processor([](web::Request& req) {
    return web::Json{{"active_page", active_page(req.endpoint(), req.args().get("type"))}};
  });
  app.context_processor([local_ip = std::move(sources.local_ip)](web::Request&) {
    return web::Json{{"local_ip", local_ip ? local_ip() : routes::network::get_local_ip()}};
  });
  app.context_processor([](web::Request&) {
    return web::Json{{"update_state", services::updates::get_update_state()->to_json()}};
  });
  app.context_processor([pending = std::move(sources.pending_users)](web::Request& req) {
    web::Json users = web::Json::array();
    if (pending) {
      try {
        web::Json found = pending(req);
        // Anything but an array leaves the empty list in place, so the count below is 0.
        if (found.is_array()) users = std::move(found);
      } catch (...) {
        // A badge that cannot be computed is no reason to fail the page: it shows none.
      }
    }
    // Counted before the move: the braces are evaluated left to right, so a size taken inside them
    // would read the emptied list.
    const auto count = users.size();
    return web::Json{{"pending_users", std::move(users)}, {"pending_users_count", count}};
  });
}

}  // namespace kov::app
