// The register rules of the finance blueprint, and the helpers their handlers share.
#include <cctype>
#include <chrono>
#include <cstdio>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/rule_text.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/common/named_records.h"
#include "routes/finance/parts.h"
#include "routes/finance/records_internal.h"
#include "services/finance/instruments.h"

namespace kov::routes::finance {

namespace {

namespace kinds = common::kinds;
namespace sf = services::finance;
using web::Request;
using web::Response;

// A flash of `message` in `category` and the way back to `endpoint`, for a record the store does not
// have.
web::Handler flashed(std::string message, const char* endpoint, const char* category = "error") {
  return common::flash_answer(std::move(message), endpoint, {}, category);
}
// The 404 page saying which record the store does not have.
web::Handler missing_page(const char* message) {
  // The handler keeps only the pointer and runs long after the rules were added, so the message
  // must be a constant that lives as long as the program. Nothing is returned because abort does
  // not come back.
  return [message](Request&) -> Response { web::abort(404, message); };
}
// The JSON 404 of the instrument answers.
web::Handler missing_instrument() { return common::json_answer(404, {{"error", sf::kInstrumentNotFound}}); }

}  // namespace

namespace {

// A not-found answer given only to those the register's routes admit: anyone else reads the refusal
// of their role, whatever the request names.
web::Handler admins(web::Handler not_found) {
  // Wrapped in the same order as the routes: sign-in first, then rank, and only then the not-found
  // answer.
  return web::login_required(decorators::admin_required(std::move(not_found)));
}

}  // namespace

// Each route is registered under an endpoint name, and the names() calls after it tie a path or
// form field to a kind of record and to the answer given when the store lacks it. The endpoint
// text must be the same in route(), names() and answers_json(), and again, with "finance." in
// front, wherever a redirect leads to it.
void add_record_rules(web::Blueprint& bp) {
  using decorators::admin_required;
  using web::login_required;
  using web::Place;
  namespace r = records;
  bp.route("/financial_instruments", {"GET", "POST"},
           login_required(admin_required(r::manage_financial_instruments)), "manage_financial_instruments");
  // The form can name two records, the instrument and its customer. Each has its own refusal, and
  // both lead back to the register of the URL's kind.
  bp.names("manage_financial_instruments", Place::form, "instrument_uuid", kinds::financial_instrument,
           admins([](Request& req) { return r::refuse_instrument_form(req, sf::kInstrumentNotFound); }));
  bp.names(
      "manage_financial_instruments", Place::form, "customer_uuid", kinds::customer, admins([](Request& req) {
        return r::refuse_instrument_form(req, std::string("An error occurred: ") + sf::kChosenCustomerGone);
      }));
  bp.route("/financial_instruments/<string:instrument_uuid>/delete", {"POST"},
           login_required(admin_required(r::delete_financial_instrument)), "delete_financial_instrument");
  bp.names("delete_financial_instrument", Place::path, "instrument_uuid", kinds::financial_instrument,
           admins(missing_instrument()));
  bp.answers_json("delete_financial_instrument");
  // The two read-only answers carry the receivables' amounts, names and notes: owners and admins only.
  bp.route("/financial_instruments/<string:instrument_uuid>/details", {"GET"},
           login_required(admin_required(r::get_financial_instrument_details)),
           "get_financial_instrument_details");
  bp.names("get_financial_instrument_details", Place::path, "instrument_uuid", kinds::financial_instrument,
           admins(missing_instrument()));
  bp.answers_json("get_financial_instrument_details");
  bp.route("/financial_instruments/summary", {"GET"},
           login_required(admin_required(r::financial_instruments_summary)), "financial_instruments_summary");
  bp.answers_json("financial_instruments_summary");
  bp.route("/expense_categories", {"GET", "POST"},
           login_required(admin_required(r::manage_expense_categories)), "manage_expense_categories");
  bp.route("/expense_categories/<string:category_uuid>/delete", {"POST"},
           login_required(admin_required(r::delete_expense_category)), "delete_expense_category");
  // Deleting a category, an expense or an asset that is not there gives a 404 page, while the
  // forms for entry and revaluation flash a message on their register.
  bp.names("delete_expense_category", Place::path, "category_uuid", kinds::expense_category,
           admins(missing_page(sf::kExpenseCategoryNotFound)));
  bp.route("/expenses", {"GET", "POST"}, login_required(admin_required(r::manage_expenses)),
           "manage_expenses");
  bp.names("manage_expenses", Place::form, "expense_uuid", kinds::expense,
           admins([](Request& req) { return r::refuse_expense_form(req, sf::kExpenseNotFound); }));
  // The expense form also names a category, so a category that is gone is told apart from an
  // expense that is gone.
  bp.names("manage_expenses", Place::form, "category_uuid", kinds::expense_category,
           admins([](Request& req) { return r::refuse_expense_form(req, sf::kChosenCategoryGone); }));
  bp.route("/expense/<string:expense_uuid>/delete", {"POST"},
           login_required(admin_required(r::delete_expense)), "delete_expense");
  bp.names("delete_expense", Place::path, "expense_uuid", kinds::expense,
           admins(missing_page(sf::kExpenseNotFound)));
  bp.route("/expenses/export", {"GET"}, login_required(admin_required(r::export_expenses)),
           "export_expenses");
  bp.route("/assets", {"GET", "POST"}, login_required(admin_required(r::manage_assets)), "manage_assets");
  // Flashed as "danger" here, while the revaluation below sends the same sentence in the default
  // "error" category.
  bp.names("manage_assets", Place::form, "asset_uuid", kinds::asset,
           admins(flashed(std::string("An error occurred: ") + sf::kAssetNotFound, "finance.manage_assets",
                          "danger")));
  bp.route("/assets/<string:asset_uuid>/delete", {"POST"}, login_required(admin_required(r::delete_asset)),
           "delete_asset");
  bp.names("delete_asset", Place::path, "asset_uuid", kinds::asset, admins(missing_page(sf::kAssetNotFound)));
  bp.route("/assets/revalue", {"POST"}, login_required(admin_required(r::revalue_asset)), "revalue_asset");
  bp.names("revalue_asset", Place::form, "asset_uuid", kinds::asset,
           admins(flashed(std::string("An error occurred: ") + sf::kAssetNotFound, "finance.manage_assets")));
  bp.route("/assets/export", {"GET"}, login_required(admin_required(r::export_asset_data)),
           "export_asset_data");
  bp.route("/owners_equity/edit/<string:equity_uuid>", {"POST"},
           login_required(admin_required(r::edit_equity_transaction)), "edit_equity_transaction");
  // Both equity actions go back to the equity register and not to a 404 page; the start of the
  // message says whether the update or the deletion failed.
  bp.names("edit_equity_transaction", Place::path, "equity_uuid", kinds::equity_transaction,
           admins(flashed(std::string("Error updating equity transaction: ") + sf::kEquityNotFound,
                          "finance.manage_owners_equity")));
  bp.route("/owners_equity/delete/<string:equity_uuid>", {"POST"},
           login_required(admin_required(r::delete_equity_transaction)), "delete_equity_transaction");
  bp.names("delete_equity_transaction", Place::path, "equity_uuid", kinds::equity_transaction,
           admins(flashed(std::string("Error deleting equity transaction: ") + sf::kEquityNotFound,
                          "finance.manage_owners_equity")));
  bp.route("/owners_equity", {"GET", "POST"}, login_required(admin_required(r::manage_owners_equity)),
           "manage_owners_equity");
}

namespace records {

orm::Session& db(Request& req) { return decorators::request_session(req); }

std::shared_ptr<models::User> signed_in(Request& req) { return decorators::current_user_record(req); }

std::optional<std::string> user_uuid(Request& req) {
  // Nobody signed in gives no value, which callers must expect.
  if (auto user = signed_in(req)) return user->uuid;
  return std::nullopt;
}

services::finance::figures::StoreScope scope_of(Request& req) {
  // The user's own store wins, and an empty store key counts as having none.
  if (auto user = signed_in(req); user && user->store_uuid && !user->store_uuid->empty())
    return user->store_uuid;
  const Json value = req.app().settings().get("STORE_UUID");
  // The type is tested first because reading a JSON null as a string would throw. With neither a
  // user's store nor this setting, the scope is left without a store.
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  return std::nullopt;
}

// A missing argument gives an empty text and not an error, so the lookup that follows has to
// report the record as not found.
std::string path_arg(Request& req, const std::string& name) { return req.view_args().value(name, ""); }

// Keeps a field that was not sent apart from one sent empty. save_instrument relies on this for
// the outstanding balance and for payments.
std::optional<std::string> form_value(Request& req, const std::string& name) { return req.form().get(name); }

Response redirect_to(Request& req, const std::string& endpoint, const Json& values) {
  return web::redirect(req.app().url_for(endpoint, values));
}

double to_number(const std::optional<std::string>& text, const std::string& field) {
  // Blanks count as empty: "  " gives "Amount is required.", while "abc" passes this test and
  // gives "Amount must be a number."
  if (!text || text::trim(*text).empty()) throw FieldError(field + " is required.");
  if (auto v = services::finance::figures::parse_decimal(*text)) return *v;
  throw ValueError(field + " must be a number.");
}

std::optional<orm::Date> parse_day(const std::string& text) {
  int y = 0, m = 0, d = 0, used = 0;
  // The length is tested first so that text[4] exists: "2024-1-5" has 8 characters and
  // "2024-01-05" has 10. %n stores how many characters were read, and comparing that with the size
  // refuses anything left over, as in "2024-1-5x". The dash at index 4 forces a year of four
  // characters.
  if (text.size() < 8 || text.size() > 10 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 ||
      used != static_cast<int>(text.size()) || text[4] != '-' || text.front() == '-' || text.front() == '+')
    return std::nullopt;
  // sscanf skips blanks before a number, so "2024- 1-05" gets through the test above with all 10
  // characters read. This loop refuses it.
  for (char c : text)
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  const orm::Date date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                       std::chrono::day(static_cast<unsigned>(d))};
  // The digits may still name no real day: 2023-02-29 and 2024-13-01 are refused here.
  if (!date.ok()) return std::nullopt;
  return date;
}

orm::Date to_date(const std::optional<std::string>& text, const std::string& field) {
  if (!text || text::trim(*text).empty()) throw FieldError(field + " is required.");
  // The text is passed on untrimmed, so a full date with a blank in front has 11 characters and is
  // refused. Both failures are FieldErrors, whereas to_number keeps ValueError for text that does
  // not read.
  if (auto d = parse_day(*text)) return *d;
  throw FieldError(field + " must be a date written as YYYY-MM-DD.");
}

// The current moment is taken in UTC and written in local time, so near midnight the name carries
// the local day: 5 March 2024 gives "20240305".
std::string local_date_compact() { return models::rules::local_text(models::utcnow(), "%Y%m%d"); }

// Every word with its first letter in upper case and the rest in lower case ("debt", "DEBT": "Debt").
std::string title_case(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      // Anything that is not a letter ends the word, so "long-term" becomes "Long-Term" and "2nd"
      // becomes "2Nd".
      start = true;
    }
  }
  return out;
}

std::string csv_number(double value) { return models::rules::shortest(value); }

Response csv_download(std::string body, const std::string& filename) {
  Response r(200, std::move(body), "text/csv; charset=utf-8");
  // Makes the browser save the file and not show it. The name is written without quotes, so
  // callers must pass one without blanks or semicolons.
  r.set_header("Content-Disposition", "attachment;filename=" + filename);
  return r;
}

}  // namespace records
}  // namespace kov::routes::finance
