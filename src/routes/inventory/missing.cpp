/*
 * Shows the register of missing stock, settles one record as found or written off, and shows one
 * product's history. The handlers turn request text into filters or quantities, pass them with the
 * signed-in user to the stock service, and render or flash what comes back. Text that cannot be
 * read does not stop a request here: a bad date becomes a warning and no bound, and a bad quantity
 * goes to the service as an absent value. Resolving a record ends in a redirect, to the page the
 * user came from where possible, unless the record is not found.
 */
#include "routes/inventory/missing.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "routes/inventory/blueprint.h"
#include "routes/inventory/named.h"
#include "routes/inventory/stock.h"
#include "services/stock/missing.h"

namespace kov::routes::inventory {
namespace {

using web::Request;
using web::Response;
namespace stock = services::stock;

// Amounts this close to zero count as nothing, so the rounding left by subtracting doubles is not
// reported as stock.
constexpr double kTolerance = 0.001;

orm::Session& db(Request& req) { return decorators::request_session(req); }

// ---- The register ----------------------------------------------------------------------------------

// A date filter as typed: none when blank; a warning and no bound when it is no "YYYY-MM-DD" day.
std::optional<orm::Date> date_filter(Request& req, const std::string& text, const char* warning) {
  if (text.empty()) return std::nullopt;
  // The length check demands the full form: "2024-1-5" has 8 characters and is refused even if the
  // parser would take it.
  if (auto d = parse_ymd(text); d && text.size() == 10) return d;
  web::flash(req, warning, "warning");
  return std::nullopt;
}

// Reads the filters from the query, so a filtered register can be linked to and reloaded.
Response missing_stock(Request& req) {
  const auto first = [&](const char* name, const char* fallback) {
    // The fallback applies only when the parameter is absent. A query with "status=" keeps an
    // empty status and does not return to "missing".
    return req.args().get(name).value_or(fallback);
  };
  stock::RegisterFilters f;
  f.status = first("status", "missing");
  f.source_type = first("source_type", "");
  f.shrinkage_category = first("shrinkage_category", "");
  f.branch_uuid = first("branch_uuid", "");
  f.product_search = std::string(text::trim(first("product_search", "")));
  // The trimmed text is kept beside the parsed date because the page gets it back below, so a
  // mistyped date stays in its field next to the warning.
  const std::string date_from(text::trim(first("date_from", "")));
  const std::string date_to(text::trim(first("date_to", "")));
  f.date_from = date_filter(req, date_from, "Invalid start date. Use YYYY-MM-DD.");
  f.date_to = date_filter(req, date_to, "Invalid end date. Use YYYY-MM-DD.");
  stock::MissingRegister r = stock::missing_register(db(req), common::actor_of(req), f);
  // The register's parts are moved into the page's values, so r must not be used after this. The
  // filters are copied as the service received them, apart from the dates, which go back as text.
  return web::render("product/missing_stock.html",
                     {{"records", std::move(r.records)},
                      {"summary", std::move(r.summary)},
                      {"branches", std::move(r.branches)},
                      {"branch_map", std::move(r.branch_map)},
                      {"category_writeoffs", std::move(r.category_writeoffs)},
                      {"product_writeoffs", std::move(r.product_writeoffs)},
                      {"branch_writeoffs", std::move(r.branch_writeoffs)},
                      {"monthly_trends", std::move(r.monthly_trends)},
                      {"shrinkage_categories", stock::shrinkage_categories_json()},
                      {"filters",
                       {{"status", f.status},
                        {"source_type", f.source_type},
                        {"shrinkage_category", f.shrinkage_category},
                        {"branch_uuid", f.branch_uuid},
                        {"product_search", f.product_search},
                        {"date_from", date_from},
                        {"date_to", date_to}}}});
}

// ---- Resolving a record ----------------------------------------------------------------------------

Response back_to_register(Request& req) {
  // Going back to the referring page keeps the filters the user had set. Without a referrer from
  // this site, the plain register is shown.
  if (auto referrer = same_origin_referrer(req)) return web::redirect(*referrer);
  return web::redirect(req.app().url_for("inventory.missing_stock"));
}

// A quantity of the form: empty is 0; none for a text that is no finite number.
std::optional<double> form_quantity(Request& req, const char* name) {
  const std::string text(text::trim(req.form().get(name).value_or("")));
  // Leaving a field blank means none of that quantity, which is different from unreadable text:
  // blank gives 0, "abc" gives no value.
  if (text.empty()) return 0.0;
  return text::parse_decimal(text);
}

// Passes both quantities on unchecked, so limits such as their sum against what is missing are for
// the service to judge; a refusal is then answered by its kind.
Response resolve_missing_stock(Request& req) {
  stock::Resolution input;
  input.missing_uuid = req.view_args().value("missing_uuid", "");
  input.notes = std::string(text::trim(req.form().get("resolution_notes").value_or("")));
  // Blank notes are passed as absent, not as empty text.
  if (input.notes->empty()) input.notes.reset();
  input.found_quantity = form_quantity(req, "found_quantity");
  input.writeoff_quantity = form_quantity(req, "writeoff_quantity");
  const auto outcome = stock::resolve_missing_stock(db(req), common::actor_of(req), input);
  if (!outcome) {
    const services::Refusal& refusal = outcome.refusal();
    switch (refusal.kind) {
      case services::RefusalKind::not_found:
        // There is no break, so this relies on abort not returning; otherwise the request would go
        // on into the conflict case.
        web::abort(404, refusal.message);
      case services::RefusalKind::conflict:
        web::flash(req, refusal.message, "warning");
        // A conflict leads to the plain register and not to the referring page, unlike the
        // refusals below.
        return web::redirect(req.app().url_for("inventory.missing_stock"));
      case services::RefusalKind::failed:
        web::flash(req, "Error resolving missing stock: " + refusal.message, "danger");
        return back_to_register(req);
      // The remaining refusals show their own message without the "Error resolving" prefix, which
      // is kept for failures.
      default:
        web::flash(req, refusal.message, "danger");
        return back_to_register(req);
    }
  }
  const stock::ResolutionResult& r = outcome.value();
  std::vector<std::string> parts;
  // A part of 0.0005 is left out of the message, while 2 is named. Found and written-off amounts
  // are judged separately, so one request can report both.
  if (r.found > kTolerance) parts.push_back(general(r.found) + " found & restored");
  if (r.written_off > kTolerance) parts.push_back(general(r.written_off) + " written off");
  std::string action;
  // The separator goes before every part but the first, so two parts are joined by one comma and a
  // single part has none.
  for (std::size_t i = 0; i < parts.size(); ++i) action += (i ? ", " : "") + parts[i];
  // The same tolerance decides the wording: 0.0004 remaining counts as fully resolved, 0.5 is
  // reported as still pending and flashed as a warning.
  if (r.remaining < kTolerance)
    web::flash(req, r.product_name + ": " + action + ". Fully resolved.", "success");
  else
    web::flash(req, r.product_name + ": " + action + ". " + general(r.remaining) + " still pending.",
               "warning");
  return back_to_register(req);
}

// ---- One product's history -------------------------------------------------------------------------

Response product_missing_history(Request& req) {
  // An empty result means the product was not found for this user. The page below reads the
  // history directly and relies on abort not returning.
  auto history = stock::missing_history(db(req), common::actor_of(req), req.view_args().value("product_uuid", ""));
  if (!history) web::abort(404, "Product not found.");
  return web::render("product/missing_history.html", {{"product", std::move(history->product)},
                                                      {"records", std::move(history->records)},
                                                      {"summary", std::move(history->summary)},
                                                      {"branch_map", std::move(history->branch_map)}});
}

}  // namespace

// Adds the three routes with their uuid checks. The endpoint name "missing_stock" is also what the
// redirects above use, with the blueprint's name in front.
void add_missing_stock_routes(web::Blueprint& bp) {
  using decorators::admin_required;
  namespace kinds = common::kinds;
  bp.route("/missing-stock", {"GET"}, admin_required(missing_stock), "missing_stock");
  // The register's branch filter: a branch the store does not have simply lists no record.
  bp.names("missing_stock", web::Place::query, "branch_uuid", kinds::branch);
  bp.route("/missing-stock/<string:missing_uuid>/resolve", {"POST"}, admin_required(resolve_missing_stock),
           "resolve_missing_stock");
  // An unknown record is also answered with a 404 in the handler, for a refusal that comes from
  // the service itself.
  bp.names("resolve_missing_stock", web::Place::path, "missing_uuid", kinds::missing_stock,
           missing_page("Missing stock record not found."));
  bp.route("/product/<string:product_uuid>/missing-history", {"GET"}, admin_required(product_missing_history),
           "product_missing_history");
  bp.names("product_missing_history", web::Place::path, "product_uuid", kinds::product,
           missing_page("Product not found."));
}

}  // namespace kov::routes::inventory
