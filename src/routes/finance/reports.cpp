/*
 * Answers the three read-only statement pages: profit and loss, shrinkage, and the balance sheet.
 * Each handler turns the URL's dates into a period or a day, has the statements service compute
 * the figures for the user's scope, and passes the result to a template. A date that does not read
 * never stops a page: a warning is flashed and a default is used. Today is the shop's day, taken
 * from common::shop_today.
 */
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "routes/finance/parts.h"
#include "routes/common/shop_clock.h"
#include "services/finance/statements.h"

namespace kov::routes::finance {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace fd = services::finance::dashboard;
namespace fs = services::finance::statements;

// Shared by the three pages, so the wording has to suit a period as well as a single day.
constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";

// A day parameter: none when absent or empty; `bad` is set when it is there but names no day.
std::optional<fd::Date> day_arg(Request& req, const char* name, bool& bad) {
  const auto text = req.args().get(name);
  if (!text || text->empty()) return std::nullopt;
  const auto day = fd::parse_day(*text);
  // The flag is only ever set, never cleared, so one variable can collect the outcome of several
  // calls. The caller must start it at false.
  if (!day) bad = true;
  return day;
}

Response profit_loss_report(Request& req) {
  const fd::Date today = common::shop_today(req);
  bool bad = false;
  auto first = day_arg(req, "start_date", bad);
  auto last = day_arg(req, "end_date", bad);
  // One bad date drops both, so a good start is not paired with a default end. With
  // start_date=2024-05-01 and end_date=abc the page shows the default period, not 1 May until
  // today.
  if (bad) {
    web::flash(req, INVALID_DATE_WARNING, "warning");
    first.reset();
    last.reset();
  }
  // Each missing date has its own default: 1 January of the shop's current year for the start,
  // today for the end. With start_date alone, the period runs from that day until today.
  const fd::Date start = first.value_or(fd::Date{today.year(), std::chrono::month{1}, std::chrono::day{1}});
  // This scope_of is the one declared in parts.h, which carries the shop's clock besides the
  // store; the function of that name in the records namespace gives the store alone.
  const fs::ProfitLoss p =
      fs::profit_loss(decorators::request_session(req), scope_of(req), start, last.value_or(today));
  // The dates shown are those the statement returns, so the page states the period its figures
  // belong to.
  return web::render("finance/profit_loss.html", {{"active_page", "profit_loss"},
                                                  {"start_date", orm::format_date(p.start_date)},
                                                  {"end_date", orm::format_date(p.end_date)},
                                                  {"total_revenue", p.total_revenue},
                                                  {"total_cogs", p.total_cogs},
                                                  {"gross_profit", p.gross_profit},
                                                  {"expenses_by_category", p.expenses_by_category},
                                                  {"total_expenses", p.total_expenses},
                                                  {"net_profit", p.net_profit},
                                                  {"total_missing_cost", p.total_missing_cost},
                                                  {"unresolved_loss", p.unresolved_loss},
                                                  {"lost_value", p.lost_value}});
}

Response shrinkage_analysis_report(Request& req) {
  const auto& args = req.args();
  // The named filter and the two dates go in as they came, and resolve_period settles which of
  // them count. It reports a bad date through invalid_date, so day_arg is not used here.
  const fd::Period period =
      fd::resolve_period(args.get("filter"), args.get("start_date"), args.get("end_date"), common::shop_today(req));
  if (period.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");
  const fs::Shrinkage s = fs::shrinkage_analysis(decorators::request_session(req), scope_of(req), period);
  // The resolved filter and dates go back to the page, which lets its controls match the figures
  // even after a bad date.
  return web::render("finance/shrinkage_analysis.html", {{"active_page", "shrinkage_analysis"},
                                                         {"current_filter", period.date_filter},
                                                         {"start_date", orm::format_date(period.start_date)},
                                                         {"end_date", orm::format_date(period.end_date)},
                                                         {"missing_impact", s.missing_impact},
                                                         {"top_products", s.top_products},
                                                         {"monthly_shrinkage", s.monthly_shrinkage}});
}

Response balance_sheet_report(Request& req) {
  bool bad = false;
  // A balance sheet describes one day and not a period, so a single date is read; when it is
  // missing or bad, the sheet is drawn up for today.
  auto as_of = day_arg(req, "as_of_date", bad);
  if (bad) web::flash(req, INVALID_DATE_WARNING, "warning");
  const fs::BalanceSheet b =
      fs::balance_sheet(decorators::request_session(req), scope_of(req), as_of.value_or(common::shop_today(req)));
  // Gathers three separate figures under their captions. Their total is not added up here but
  // comes from the service with the other totals, so a new entry must be counted there too.
  Json current = Json::object();
  current["Cash at Hand"] = b.cash_on_hand;
  current["Inventory"] = b.inventory_value;
  current["Accounts Receivable"] = b.receivables;
  // The difference is sent without its sign: the page can show by how much the two sides disagree,
  // but not which one is larger. The inventory value goes out twice, among the current assets and
  // on its own.
  return web::render("finance/balance_sheet.html",
                     {{"active_page", "balance_sheet"},
                      {"as_of_date", orm::format_date(b.as_of)},
                      {"current_assets", current},
                      {"total_current_assets", b.total_current_assets},
                      {"fixed_assets", b.fixed_assets},
                      {"total_fixed_assets", b.total_fixed_assets},
                      {"total_assets", b.total_assets},
                      {"debts", b.debts},
                      {"total_liabilities", b.total_liabilities},
                      {"owners_equity", b.owners_equity},
                      {"balance_check", std::abs(b.difference())},
                      {"total_equity_and_liabilities", b.total_equity_and_liabilities},
                      {"inventory_value_raw", b.inventory_value}});
}

}  // namespace

// All three rules answer GET only and go through admin_page, so the handlers themselves hold no
// check of sign-in or rank. A new report has to be wrapped in the same way.
void add_report_rules(web::Blueprint& b) {
  b.route("/reports/profit_loss", {"GET"}, admin_page(profit_loss_report), "profit_loss_report");
  b.route("/reports/shrinkage_analysis", {"GET"}, admin_page(shrinkage_analysis_report),
          "shrinkage_analysis_report");
  b.route("/reports/balance_sheet", {"GET"}, admin_page(balance_sheet_report), "balance_sheet_report");
}

}  // namespace kov::routes::finance
