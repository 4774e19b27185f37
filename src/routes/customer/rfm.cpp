// The customer scoring pages: a full scoring run on demand, one customer's segment refreshed, the
// scoring settings page (a save scores everyone again) and the dashboard of the segments.
#include <cctype>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "models/scoring_settings.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/customer/parts.h"
#include "routes/customer/rfm_services.h"

namespace kov::routes::customer {
namespace {

using web::Json;
using web::Request;
using web::Response;
using namespace parts;
using rfm_services::RFMService;

// The customers the user sees: of the user's store and of none (only of none for a user without a store).
void score_everyone(Request& req) {
  RFMService::calculate_rfm_for_all_customers(db(req), sale_clock_now(req), store_uuid_of(req).value_or(""));
}

Json settings_json(const models::RFMSettings& s) { return models::to_dict(s); }

}  // namespace

Response calculate_rfm(Request& req) {
  try {
    score_everyone(req);
    web::flash(req, "RFM values calculated successfully.", "success");
  } catch (const std::exception& e) {
    roll_back(db(req));
    web::flash(req, std::string("Error calculating RFM values: ") + one_line(e.what()), "danger");
  }
  return web::redirect(req.app().url_for("customer.rfm_dashboard"));
}

Response update_customer_rfm(Request& req) {
  auto c = find_customer(req);
  if (!c) web::abort(404);
  orm::Session& session = db(req);
  c->calculate_rfm_values(session);
  const auto settings = models::get_rfm_settings(session);
  const int r = c->recency_score.value_or(0), f = c->frequency_score.value_or(0);
  const double m = c->monetary_score.value_or(0.0);
  // Scores come only from a full run; a customer who has none yet, or has bought nothing, stays new.
  if (c->purchase_count.value_or(0) == 0 || (r == 0 && f == 0 && m == 0))
    c->rfm_segment = "New";
  else
    c->rfm_segment = RFMService::determine_segment(RFMService::weighted_ratio(r, f, m, *settings));
  session.commit();
  mark_activity();
  web::flash(req, "Customer's RFM values updated.", "success");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

namespace {

// A weight: decimal or exponent notation, blanks around it ignored; nothing else, infinity included.
double parse_weight(const web::MultiDict& form, const char* field) {
  const auto posted = form.get(field);
  if (!posted) return 1.0;
  if (auto v = finite_number(*posted)) return *v;
  throw std::invalid_argument(std::string("'") + field + "' must be a number, not '" + *posted + "'");
}

// A threshold: an optionally signed run of decimal digits, blanks around it ignored.
int parse_threshold(const web::MultiDict& form, const char* field) {
  const auto posted = form.get(field);
  if (!posted) return 3;
  const std::string t(text::trim(*posted));
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool digits = i < t.size();
  for (std::size_t j = i; j < t.size(); ++j)
    digits = digits && std::isdigit(static_cast<unsigned char>(t[j]));
  if (digits) {
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == 0 && v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
  }
  throw std::invalid_argument(std::string("'") + field + "' must be a whole number, not '" + *posted + "'");
}

}  // namespace

Response rfm_settings(Request& req) {
  orm::Session& session = db(req);
  auto settings = models::get_rfm_settings(session);
  if (req.method() == "POST") {
    try {
      const web::MultiDict& form = req.form();
      const double wr = parse_weight(form, "recency_weight"), wf = parse_weight(form, "frequency_weight"),
                   wm = parse_weight(form, "monetary_weight");
      const int tr = parse_threshold(form, "high_recency_threshold"),
                tf = parse_threshold(form, "high_frequency_threshold"),
                tm = parse_threshold(form, "high_monetary_threshold");
      // Every scoring run divides by the weights' sum: such weights would break all of them.
      if (!(wr + wf + wm > 0)) throw std::invalid_argument("the three weights must add up to more than zero");
      settings->recency_weight = wr;
      settings->frequency_weight = wf;
      settings->monetary_weight = wm;
      settings->high_recency_threshold = tr;
      settings->high_frequency_threshold = tf;
      settings->high_monetary_threshold = tm;
      settings->updated_by = username_of(req, "admin");
      session.commit();
      mark_activity();
      score_everyone(req);
      web::flash(req, "RFM settings updated successfully.", "success");
    } catch (const std::exception& e) {
      // The page shows what is stored, never values that were refused.
      roll_back(session);
      web::flash(req, std::string("Error updating RFM settings: ") + one_line(e.what()), "danger");
      settings = models::get_rfm_settings(session);
    }
  }
  return web::render("customer/rfm_settings.html", {{"settings", settings_json(*settings)}});
}

Response rfm_dashboard(Request& req) {
  orm::Session& session = db(req);
  const auto customers = models::active_query<models::Customer>(session)
                             .where(store_scope("rfm_store"), {{"rfm_store", store_of(req)}})
                             .order_by("rowid")
                             .all();
  const auto settings = models::get_rfm_settings(session);
  nlohmann::ordered_json segments = nlohmann::ordered_json::object();
  struct Sums {
    long count = 0;
    double recency = 0, frequency = 0, monetary = 0, value = 0;
  };
  std::vector<std::pair<std::string, Sums>> sums;
  std::map<std::string, std::size_t> index;
  Json rows = Json::array();
  for (const auto& c : customers) {
    const std::string segment = c->rfm_segment.value_or("");
    const Json row = {{"uuid", c->uuid},
                      {"name", c->name ? Json(*c->name) : Json()},
                      {"phone", c->phone ? Json(*c->phone) : Json()},
                      {"rfm_segment", segment},
                      {"recency_score", c->recency_score.value_or(0)},
                      {"frequency_score", c->frequency_score.value_or(0)},
                      {"monetary_score", c->monetary_score.value_or(0.0)},
                      {"purchase_count", c->purchase_count.value_or(0)},
                      {"total_spent", c->total_spent.value_or(0.0)}};
    auto [it, added] = index.emplace(segment, sums.size());
    if (added) {
      sums.emplace_back(segment, Sums{});
      segments[segment] = nlohmann::ordered_json::array();
    }
    Sums& s = sums[it->second].second;
    ++s.count;
    s.recency += c->recency_score.value_or(0);
    s.frequency += c->frequency_score.value_or(0);
    s.monetary += c->monetary_score.value_or(0.0);
    s.value += c->total_spent.value_or(0.0);
    segments[segment].push_back(nlohmann::ordered_json(row));
    rows.push_back(row);
  }
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  for (const auto& [segment, s] : sums) {
    const double n = static_cast<double>(s.count);
    stats[segment] = {{"count", s.count},
                      {"avg_recency", s.recency / n},
                      {"avg_frequency", s.frequency / n},
                      {"avg_monetary", s.monetary / n},
                      {"total_value", s.value}};
  }
  // The template reads the segments in the order their first customer came: keep it as a list too.
  Json order = Json::array();
  for (const auto& [segment, s] : sums) order.push_back(segment);
  return web::render("customer/rfm_dashboard.html", {{"customers", std::move(rows)},
                                                     {"segments", Json(segments)},
                                                     {"segment_stats", Json(stats)},
                                                     {"segment_order", std::move(order)},
                                                     {"settings", settings_json(*settings)}});
}

}  // namespace kov::routes::customer
