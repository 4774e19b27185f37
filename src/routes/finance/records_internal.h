// What the register pages of the finance blueprint share: their handlers, declared for the route table
// of records.cpp, and the small helpers they read requests with.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/text/said.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/common/shown_text.h"
#include "services/finance/figures.h"
#include "services/finance/records.h"

namespace kov::routes::finance::records {

using web::Json;
using web::Request;
using web::Response;

// Receivables and debts (instruments.cpp).
Response manage_financial_instruments(Request& req);
Response delete_financial_instrument(Request& req);
Response get_financial_instrument_details(Request& req);
Response financial_instruments_summary(Request& req);
// The entry form's refusal of a record it names that the store does not have: the message flashed
// on the register of the URL's kind.
Response refuse_instrument_form(Request& req, const std::string& message);
// Expense categories, expenses and their export (expenses.cpp).
Response manage_expense_categories(Request& req);
Response delete_expense_category(Request& req);
Response manage_expenses(Request& req);
Response delete_expense(Request& req);
Response export_expenses(Request& req);
// The expense form's refusal of a record it names that the store does not have: "An error occurred: "
// and the message on the register, which shows once what was typed.
Response refuse_expense_form(Request& req, const std::string& message);
// Assets, revaluation, their export, and owners' equity (assets.cpp).
Response manage_assets(Request& req);
Response delete_asset(Request& req);
Response revalue_asset(Request& req);
Response export_asset_data(Request& req);
Response edit_equity_transaction(Request& req);
Response delete_equity_transaction(Request& req);
Response manage_owners_equity(Request& req);


// A form value that is no number: the "value error" of the handlers that tell it from other failures.
struct ValueError : text::Said<std::runtime_error> {
  using text::Said<std::runtime_error>::Said;
};

// A form field left out or empty, or a date that does not read; its text names the field ("Date is
// required.").
struct FieldError : text::Said<std::runtime_error> {
  using text::Said<std::runtime_error>::Said;
};

orm::Session& db(Request& req);
std::shared_ptr<models::User> signed_in(Request& req);
std::optional<std::string> user_uuid(Request& req);
// The signed-in user's store (the till's store when the user has none); rows of other stores are
// neither listed nor found, rows without a store belong to every store.
services::finance::figures::StoreScope scope_of(Request& req);
// The row of that key in the user's store, deleted or not; null otherwise.
template <class T>
std::shared_ptr<T> find_in_scope(Request& req, const std::string& uuid) {
  return services::finance::find_in_scope<T>(db(req), scope_of(req), uuid);
}
std::string path_arg(Request& req, const std::string& name);
std::optional<std::string> form_value(Request& req, const std::string& name);
Response redirect_to(Request& req, const std::string& endpoint, const Json& values = Json::object());

// Marks the row named by the path argument deleted, commits, and goes back to the register with the
// confirmation; the store without such a row (deleted or not) gets the 404 page saying `not_found`.
template <class T>
Response soft_delete(Request& req, const std::string& path_name, const char* not_found, const std::string& message,
                     const std::string& endpoint) {
  const auto deleted = services::finance::delete_record<T>(db(req), scope_of(req), path_arg(req, path_name), not_found);
  if (!deleted) web::abort(404, deleted.refusal().message);
  web::flash(req, message, "success");
  return redirect_to(req, endpoint);
}

// A decimal from a form's field, `field` naming it in the refusals: FieldError ("Amount is required.")
// when it is missing or empty, ValueError ("Amount must be a number.") when it does not read.
double to_number(const std::optional<std::string>& text, const std::string& field);
// A "%Y-%m-%d" date (month and day of one or two digits); FieldError naming the field otherwise.
orm::Date to_date(const std::optional<std::string>& text, const std::string& field);
std::optional<orm::Date> parse_day(const std::string& text);
// The local calendar date, for download names.
std::string local_date_compact();
// Every word with its first letter in upper case and the rest in lower case ("debt", "DEBT": "Debt").
std::string title_case(const std::string& text);
// The shortest text that reads back as the same double, whole values with ".0" and an exponent below
// 1e-4 and from 1e16 up (1500.0, 1e-05, 1e+16), as the CSV files write amounts.
std::string csv_number(double value);
Response csv_download(std::string body, const std::string& filename);

}  // namespace kov::routes::finance::records
