/*
 * Answers the finance dashboard as a page and as JSON, lists cash drawers and settles them.
 * add_dashboard_rules ties the handlers to their paths, with admin_page around each one. Both
 * dashboard handlers take the same path: the query becomes a period, the signed-in user becomes a
 * scope, and one SalesBook supplies the takings and the monthly trend, while the other figures are
 * read from the session one by one. The drawer handlers pass their input to the cash drawer
 * service and turn what it returns into a page or a JSON outcome.
 */
#include "services/finance/dashboard.h"

#include <map>
#include <string>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "routes/common/named_records.h"
#include "routes/common/refusal.h"
#include "routes/common/shop_clock.h"
#include "routes/finance/parts.h"
#include "services/finance/cash_drawers.h"

namespace kov::routes::finance {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace fd = services::finance::dashboard;
namespace sf = services::finance;

constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";

// Declared here because add_dashboard_rules names these handlers before their definitions. The
// unnamed namespace reopened below is the same one, so the signatures must keep matching.
Response dashboard(Request& req);
Response cash_drawers(Request& req);
Response settle_cash_drawer(Request& req);
Response dashboard_api_data(Request& req);

}  // namespace

void add_dashboard_rules(web::Blueprint& b) {
  b.route("/dashboard", {"GET"}, admin_page(dashboard), "dashboard");
  b.route("/cash_drawers", {"GET"}, admin_page(cash_drawers), "cash_drawers");
  // The drawers listed for one cashier: a uuid of nobody simply lists none.
  b.names("cash_drawers", web::Place::query, "user_uuid", common::kinds::user);
  b.route("/cash_drawers/<shift_uuid>/settle", {"POST"}, admin_page(settle_cash_drawer),
          "settle_cash_drawer");
  // The not-found answer passes through admin_page as well, so someone who is not a signed-in
  // admin meets those checks instead of this body. Its shape matches what outcome() builds, so a
  // caller can read both in the same way.
  b.names("settle_cash_drawer", web::Place::path, "shift_uuid", common::kinds::shift,
          admin_page(common::json_answer(404, {{"success", false}, {"message", "Cash drawer not found."}})));
  b.answers_json("settle_cash_drawer");
  b.route("/dashboard/api/data", {"GET"}, admin_page(dashboard_api_data), "dashboard_api_data");
  b.answers_json("dashboard_api_data");
}

namespace {

orm::Session& db(Request& req) { return decorators::request_session(req); }

// Today is the shop's day rather than the UTC one: at 22:30 UTC with an offset of three hours, the
// shop is already at 01:30 on the next date.
fd::Period period_of(Request& req) {
  const auto& args = req.args();
  return fd::resolve_period(args.get("filter"), args.get("start_date"), args.get("end_date"),
                            common::shop_today(req));
}

// An alert's link. The registers and statements it points to are rules of this blueprint; should one
// be missing from a build, the alert still shows, with the path that rule serves.
std::string alert_link(const std::string& endpoint, const Json& args) {
  try {
    return web::url_for(endpoint, args);
  } catch (const web::BuildError&) {
    // Built once, on the first link that cannot be made, and kept for later ones. An endpoint not
    // listed here falls back to the dashboard's own path.
    static const std::map<std::string, std::string> paths = {
        {"finance.manage_expenses", "/finance/expenses"},
        {"finance.manage_financial_instruments", "/finance/financial_instruments"},
        {"finance.profit_loss_report", "/finance/reports/profit_loss"}};
    const auto found = paths.find(endpoint);
    std::string path = found == paths.end() ? "/finance/dashboard" : found->second;
    // Of the arguments only `type` survives the fallback: type Debt for the instruments register
    // gives /finance/financial_instruments?type=Debt.
    if (args.contains("type")) path += "?type=" + args["type"].get<std::string>();
    return path;
  }
}

Json missing_by_category(const services::sales::stats::MissingImpact& impact) {
  Json out = Json::object();
  for (const auto& [category, f] : impact.by_category)
    out[category] = {{"cost", f.cost}, {"retail", f.retail_or_qty}, {"count", f.count}};
  return out;
}

Response dashboard(Request& req) {
  const fd::Period period = period_of(req);
  if (period.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");
  const fd::Scope scope = scope_of(req);
  orm::Session& session = db(req);
  const fd::DayWindow current = period.window(), previous = period.previous_window();
  // The book is given its windows up front: the two compared periods and the span of the monthly
  // trend. When a new figure draws on the book for another window, add that window here as well.
  const fd::SalesBook book(session, scope, {current, previous, fd::trend_window(period.today)});

  const fd::Takings takings = book.takings(current);
  const double previous_revenue = book.takings(previous).revenue;
  const double expenses = fd::expenses_between(session, scope, current);
  const double previous_expenses = fd::expenses_between(session, scope, previous);
  const auto missing = fd::missing_between(session, scope, current);
  // Both kinds of loss come off after expenses: a gross profit of 500, expenses of 200, missing
  // cost of 30 and lost value of 20 give 300 - 50 = 250. The unresolved loss is shown on the page
  // but not subtracted.
  const double net_profit =
      (takings.gross_profit() - expenses) - (missing.total_missing_cost + missing.total_lost_value);
  const double assets = fd::total_assets(session, scope);
  const double debts = fd::outstanding(session, scope, "Debt");
  const double receivables = fd::outstanding(session, scope, "Receivable");

  // Without debts the ratio is unbounded; JSON has no infinity, so the page gets null and says so.
  const Json current_ratio = debts > 0 ? Json(receivables / debts) : Json(nullptr);
  // A percentage that may be negative: on revenue of 1000 a net profit of 250 gives 25 and a loss
  // of 50 gives -5. Without revenue it is 0, which avoids the division.
  const Json profit_margin = takings.revenue > 0 ? Json(net_profit / takings.revenue * 100) : Json(0);

  return web::render("finance/dashboard.html",
                     {{"active_page", "dashboard"},
                      {"current_filter", period.date_filter},
                      {"start_date", orm::format_date(period.start_date)},
                      {"end_date", orm::format_date(period.end_date)},
                      {"total_revenue", takings.revenue},
                      {"total_expenses", expenses},
                      {"cogs", takings.cogs},
                      {"gross_profit", takings.gross_profit()},
                      {"net_profit", net_profit},
                      {"cash_received", takings.cash_received},
                      {"revenue_change", fd::percentage_change(takings.revenue, previous_revenue)},
                      {"expense_change", fd::percentage_change(expenses, previous_expenses)},
                      {"lost_value", missing.total_lost_value},
                      {"unresolved_loss", missing.total_unresolved_loss},
                      {"total_missing_cost", missing.total_missing_cost},
                      {"missing_by_category", missing_by_category(missing)},
                      {"total_assets", assets},
                      {"outstanding_receivables", receivables},
                      {"outstanding_debts", debts},
                      {"net_financial_position", receivables - debts},
                      {"current_ratio", current_ratio},
                      {"profit_margin", profit_margin},
                      {"monthly_data", fd::monthly_trend(session, scope, book, period.today)},
                      {"expense_breakdown", fd::expense_breakdown(session, scope, current)},
                      {"top_debtors_data", fd::top_debtors(session, scope)},
                      {"assets_breakdown", fd::assets_breakdown(session, scope)},
                      {"recent_shifts", fd::recent_shifts(session, scope)}});
}

Response dashboard_api_data(Request& req) {
  const fd::Period period = period_of(req);
  // Checked before the session is fetched, so a bad date costs no finance query. The page warns
  // and goes on in the same case, while a caller of the JSON gets a 400.
  if (period.invalid_date) return web::jsonify({{"error", "Invalid date format."}}, 400);
  const fd::Scope scope = scope_of(req);
  orm::Session& session = db(req);
  const fd::DayWindow current = period.window();
  const fd::SalesBook book(session, scope, {current, fd::trend_window(period.today)});

  const fd::Takings takings = book.takings(current);
  const double expenses = fd::expenses_between(session, scope, current);
  const Json monthly = fd::monthly_trend(session, scope, book, period.today);
  const double assets = fd::total_assets(session, scope);
  const double debts = fd::outstanding(session, scope, "Debt");
  const double receivables = fd::outstanding(session, scope, "Receivable");
  const Json debtors = fd::top_debtors(session, scope);

  // Not const, unlike the values above, so that std::move into the answer below really moves them;
  // from a const Json it would quietly copy.
  Json sales = fd::recent_sales(session, scope, current, 5);
  Json recent_expenses = fd::recent_expenses(session, scope, current, 5);

  // Gives 0 when the denominator is not positive, so having no debts reads as a current ratio of 0
  // here but as null on the page. Otherwise it scales, then rounds: cash received of 850 on
  // revenue of 1000, with scale 100 and one place, gives 85.0.
  const auto ratio = [](double part, double whole, double scale, int places) {
    return whole > 0 ? Json(fd::round_half_even(part / whole * scale, places)) : Json(0);
  };
  // The monthly figures and the debtors are each sent under two keys from one computed value, so
  // the copies cannot differ: monthly_data with monthly_trend, and top_debtors_data with
  // top_debtors. alert_link is handed in so that the service need not know how URLs are built.
  return web::jsonify(
      {{"period",
        {{"start_date", orm::format_date(period.start_date)},
         {"end_date", orm::format_date(period.end_date)},
         {"filter_type", period.date_filter}}},
       {"monthly_data", monthly},
       {"expense_breakdown", fd::expense_breakdown(session, scope, current)},
       {"top_debtors_data", debtors},
       {"balance_sheet",
        {{"total_assets", assets},
         {"outstanding_receivables", receivables},
         {"outstanding_debts", debts},
         {"net_position", receivables - debts}}},
       {"financial_health",
        {{"current_ratio", ratio(receivables, debts, 1, 2)},
         {"collection_rate", ratio(takings.cash_received, takings.revenue, 100, 1)},
         {"debt_to_asset_ratio", ratio(debts, assets, 100, 1)}}},
       {"recent_activity", {{"sales", std::move(sales)}, {"expenses", std::move(recent_expenses)}}},
       {"alerts",
        fd::generate_financial_alerts(takings.revenue, expenses, receivables, debts, assets, alert_link)},
       {"monthly_trend", monthly},
       {"top_debtors", debtors}});
}

// ---- Cash drawers --------------------------------------------------------------------------------------

Response cash_drawers(Request& req) {
  const auto& args = req.args();
  const auto user_uuid = args.get("user_uuid"), status = args.get("status");
  const auto start_text = args.get("start_date"), end_text = args.get("end_date");
  const fd::Scope scope = scope_of(req);
  orm::Session& session = db(req);
  sf::DrawerFilter filter{user_uuid, status, std::nullopt, std::nullopt, scope.shop_offset};
  bool unreadable = false;
  // An absent and an empty date both mean no limit on that side. Unreadable text also leaves the
  // side open but raises the flag, so two bad dates still lead to a single warning. The flag must
  // therefore be read only after both calls.
  const auto day_of = [&](const std::optional<std::string>& text) -> std::optional<fd::Date> {
    if (!text || text->empty()) return std::nullopt;
    const auto day = fd::parse_day(*text);
    if (!day) unreadable = true;
    return day;
  };
  filter.first_day = day_of(start_text);
  filter.last_day = day_of(end_text);
  if (unreadable) web::flash(req, INVALID_DATE_WARNING, "warning");

  const auto shifts = sf::list_cash_drawers(session, scope.store_uuid, filter);
  Json users = Json::array();
  for (const auto& u : sf::drawer_users(session, scope.store_uuid))
    users.push_back({{"uuid", u->uuid},
                     {"username", u->username.value_or("")},
                     {"name", u->name.value_or("")},
                     {"shown_name", u->shown_name()}});

  // Sends the filter back as it was typed, an unreadable date included. An empty string stays
  // empty; null means the parameter was absent.
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return web::render("finance/cash_drawers.html", {{"active_page", "cash_drawers"},
                                                   {"shifts", fd::shift_rows(session, shifts)},
                                                   {"users", std::move(users)},
                                                   {"current_user_uuid", text_or_null(user_uuid)},
                                                   {"current_status", text_or_null(status)},
                                                   {"start_date", text_or_null(start_text)},
                                                   {"end_date", text_or_null(end_text)}});
}

Json outcome(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

Response settle_cash_drawer(Request& req) {
  const std::string shift_uuid = req.view_args().value("shift_uuid", "");
  const auto user = decorators::current_user_record(req);
  sf::SettlementInput input;
  input.reason = req.form().get("settle_reason");
  // Only the exact text `true` makes the settlement final; an absent field, `on`, `1` or `True`
  // all count as not final.
  input.is_final = req.form().get("is_final", "") == "true";
  input.username = user ? user->username.value_or("") : "";
  // The store comes from the user's record, not from the request; without a record the service is
  // given no store.
  const auto settled =
      sf::settle_cash_drawer(db(req), user ? user->store_uuid : std::nullopt, shift_uuid, input);
  if (!settled) {
    const auto& refusal = settled.refusal();
    return web::jsonify(outcome(false, refusal.message), common::http_status(refusal.kind));
  }
  // The settlement is saved: what follows cannot undo it, so it cannot turn the answer into a failure.
  try {
    web::flash(req, "Cash drawer has been successfully marked as settled.", "success");
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Error after settling shift {}: {}", shift_uuid, e.what());
  }
  return web::jsonify(outcome(true, "Cash drawer settled."));
}

}  // namespace
}  // namespace kov::routes::finance
