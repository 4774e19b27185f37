// The customer scoring pages: a full scoring run on demand, one customer's segment refreshed, the
// scoring settings page (a save scores everyone again) and the dashboard of the segments.
#include "services/customers/rfm.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "models/scoring_settings.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/shown_text.h"
#include "routes/customer/handlers.h"
#include "routes/customer/request.h"
#include "sync/sync_utils.h"

namespace kov::routes::customer {
namespace {

using namespace request;
namespace customers = services::customers;
using customers::RFMService;

// The customers a scoring run takes: of the user's store and of none (only of none for a user
// without a store).
std::optional<std::string> scoring_store(Request& req) { return store_uuid_of(req).value_or(""); }

Json settings_json(const models::RFMSettings& s) { return models::to_dict(s); }

// A weight: decimal or exponent notation, blanks around it ignored; nothing else, infinity included.
double parse_weight(const web::MultiDict& form, const char* field) {
  // A field the form did not send takes the neutral weight 1.0. A field that was sent but cannot
  // be read throws instead, so a typing mistake never turns silently into the default.
  const auto posted = form.get(field);
  if (!posted) return 1.0;
  if (auto v = finite_number(*posted)) return *v;
  throw text::InputError(std::string("'") + field + "' must be a number, not '" + *posted + "'");
}

// A threshold: an optionally signed run of decimal digits, blanks around it ignored.
int parse_threshold(const web::MultiDict& form, const char* field) {
  const auto posted = form.get(field);
  // Only an absent field takes the default 3; one sent empty has no digits and is refused below.
  if (!posted) return 3;
  const std::string t(text::trim(*posted));
  // A leading sign is stepped over, and at least one character must follow it: for "+" alone i is
  // 1 and the size is 1, so digits starts out false and the text is refused.
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool digits = i < t.size();
  // The cast matters because isdigit is undefined for negative char values, which bytes outside
  // ASCII can be.
  for (std::size_t j = i; j < t.size(); ++j)
    digits = digits && std::isdigit(static_cast<unsigned char>(t[j]));
  if (digits) {
    // strtoll reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    // The range check comes before the narrowing cast: "2147483648" fits a long long but exceeds a
    // 32-bit INT_MAX, so it falls through to the error instead of wrapping.
    if (errno == 0 && v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
  }
  throw text::InputError(std::string("'") + field + "' must be a whole number, not '" + *posted + "'");
}

// Fields are read in order and the first unreadable one throws, so a half-read form never reaches
// the save. Only the notation of the numbers and the int range of the thresholds are checked here.
customers::RFMSettingsInput read_settings(Request& req) {
  const web::MultiDict& form = req.form();
  customers::RFMSettingsInput in;
  in.recency_weight = parse_weight(form, "recency_weight");
  in.frequency_weight = parse_weight(form, "frequency_weight");
  in.monetary_weight = parse_weight(form, "monetary_weight");
  in.high_recency_threshold = parse_threshold(form, "high_recency_threshold");
  in.high_frequency_threshold = parse_threshold(form, "high_frequency_threshold");
  in.high_monetary_threshold = parse_threshold(form, "high_monetary_threshold");
  in.updated_by = username_of(req, "admin");
  return in;
}

// Shared by the log line and the flashed message, so that both begin alike.
constexpr const char* SETTINGS_ERROR = "Error updating RFM settings: ";

}  // namespace

// Runs the scoring within the request and ends on the dashboard whether it worked or not; the
// flashed message tells the two outcomes apart.
Response calculate_rfm(Request& req) {
  try {
    RFMService::calculate_rfm_for_all_customers(db(req), sale_clock_now(req), scoring_store(req),
                                                sync::mark_activity);
    web::flash(req, "RFM values calculated successfully.", "success");
  } catch (const std::exception& e) {
    // The log gets the exception's own text, while the page gets what shown_text makes of it.
    app_log()->error("Error calculating RFM values: {}", e.what());
    web::flash(req,
               std::string("Error calculating RFM values: ") +
                   common::shown_text(e, "the values could not be calculated; nothing was changed."),
               "danger");
  }
  return web::redirect(req.app().url_for("customer.rfm_dashboard"));
}

Response update_customer_rfm(Request& req) {
  const auto refreshed =
      customers::refresh_customer_segment(db(req), customer_uuid_of(req), store_uuid_of(req));
  // An empty result ends the request here, so the success message below is flashed only after a
  // refresh that found its customer.
  if (!refreshed) return customer_not_found_page(req);
  web::flash(req, "Customer's RFM values updated.", "success");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

// Serves both showing and saving. A POST does not redirect: it goes through the save and then
// renders the same page in the same response.
Response rfm_settings(Request& req) {
  orm::Session& session = db(req);
  auto settings = models::get_rfm_settings(session);
  if (req.method() == "POST") {
    // Stays empty only when the save succeeds. A refusal and an exception both fill it, so the
    // outcome is flashed in one place below.
    std::optional<std::string> error;
    try {
      const auto saved =
          customers::save_rfm_settings(session, read_settings(req), sale_clock_now(req), scoring_store(req),
                                       sync::mark_activity);
      // A refusal comes back as a value, not as an exception; its message is shown to the user and
      // is not logged here.
      if (!saved) error = saved.refusal().message;
    } catch (const std::exception& e) {
      // Unreadable form numbers arrive here too, since read_settings throws from inside the try
      // before the save is called.
      app_log()->error("{}{}", SETTINGS_ERROR, e.what());
      error = common::shown_text(e, "the settings could not be saved; nothing was changed.");
    }
    if (!error) {
      web::flash(req, "RFM settings updated successfully.", "success");
    } else {
      web::flash(req, SETTINGS_ERROR + *error, "danger");
      // The page shows what is stored, never values that were refused.
      settings = models::get_rfm_settings(session);
    }
  }
  return web::render("customer/rfm_settings.html", {{"settings", settings_json(*settings)}});
}

Response rfm_dashboard(Request& req) {
  orm::Session& session = db(req);
  const auto settings = models::get_rfm_settings(session);
  Json rows = Json::array();
  Json segments = Json::object();
  Json stats = Json::object();
  // The template reads the segments in the order their first customer came: keep it as a list too.
  Json order = Json::array();
  {
    // The plain rows are let go before the page is rendered: only the page's values stay.
    const auto overview = customers::segment_overview(session, store_uuid_of(req));
    // Rows must stay in step with overview.customers, one for each customer, because the segments
    // below refer to customers by position; skipping one would shift the others. A missing name or
    // phone stays null, while missing scores and sums become 0 and a missing segment becomes an
    // empty text.
    for (const auto& c : overview.customers)
      rows.push_back({{"uuid", c.uuid},
                      {"name", c.name ? Json(*c.name) : Json()},
                      {"phone", c.phone ? Json(*c.phone) : Json()},
                      {"rfm_segment", c.rfm_segment.value_or("")},
                      {"recency_score", c.recency_score.value_or(0)},
                      {"frequency_score", c.frequency_score.value_or(0)},
                      {"monetary_score", c.monetary_score.value_or(0.0)},
                      {"purchase_count", c.purchase_count.value_or(0)},
                      {"total_spent", c.total_spent.value_or(0.0)}});
    for (const auto& s : overview.segments) {
      Json& members = segments[s.segment] = Json::array();
      // Each member is copied out of rows, so the segments keep their own values when rows is
      // moved into the template's data below.
      for (const std::size_t i : s.members) members.push_back(rows[i]);
      stats[s.segment] = {{"count", static_cast<long>(s.members.size())},
                          {"avg_recency", s.avg_recency},
                          {"avg_frequency", s.avg_frequency},
                          {"avg_monetary", s.avg_monetary},
                          {"total_value", s.total_value}};
      order.push_back(s.segment);
    }
  }
  return web::render("customer/rfm_dashboard.html", {{"customers", std::move(rows)},
                                                     {"segments", std::move(segments)},
                                                     {"segment_stats", std::move(stats)},
                                                     {"segment_order", std::move(order)},
                                                     {"settings", settings_json(*settings)}});
}

}  // namespace kov::routes::customer
