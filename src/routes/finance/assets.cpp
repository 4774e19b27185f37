// Fixed assets with their totals and category summary, revaluation with its history and equity entry,
// the assets as a CSV download, and the owners' equity transactions.
#include <chrono>
#include <cmath>

#include "models/finance.h"
#include "models/rule_text.h"
#include "platform/csv/csv.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/finance/records_internal.h"
#include "routes/common/shop_clock.h"
#include "services/finance/records.h"

namespace kov::routes::finance::records {

namespace {

using models::Asset;
using models::OwnerEquityTransaction;
namespace fr = services::finance::figures;
namespace sf = services::finance;
namespace rules = models::rules;

// The equity columns keep 15 digits of which 2 decimals.
constexpr double EQUITY_AMOUNT_LIMIT = 1e13;

// These three helpers turn a missing value into JSON null, so the page can tell "not recorded"
// from an empty text or a real 0.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json optional_date(const std::optional<orm::Date>& v) { return v ? Json(orm::format_date(*v)) : Json(); }

// The match is exact, letter case included. A missing or unlisted category gets "primary", the
// same colour as the first entry, so the colour alone does not identify a category.
const char* asset_category_color(const std::optional<std::string>& category) {
  static const std::pair<const char*, const char*> kColors[] = {{"Property & Buildings", "primary"},
                                                                {"Equipment & Machinery", "success"},
                                                                {"Vehicles", "warning"},
                                                                {"Furniture & Fixtures", "info"},
                                                                {"Computer & Technology", "secondary"},
                                                                {"Inventory", "danger"},
                                                                {"Other Assets", "dark"}};
  if (category)
    for (const auto& [name, color] : kColors)
      if (*category == name) return color;
  return "primary";
}

Json asset_json(const Asset& a) {
  return {{"uuid", a.uuid},
          {"name", optional_text(a.name)},
          {"description", optional_text(a.description)},
          {"category", optional_text(a.category)},
          {"purchase_date", optional_date(a.purchase_date)},
          {"purchase_price", optional_number(a.purchase_price)},
          {"current_value", optional_number(a.current_value)},
          {"status", a.status},
          {"last_revaluation_date", optional_date(a.last_revaluation_date)},
          {"revaluation_reason", optional_text(a.revaluation_reason)},
          {"color", asset_category_color(a.category)}};
}

// The raw type and its readable label travel side by side; a missing type is null in the first and
// goes through title_case as an empty text for the second.
Json equity_json(const OwnerEquityTransaction& t) {
  return {{"uuid", t.uuid},
          {"transaction_type", optional_text(t.transaction_type)},
          {"type_label", title_case(t.transaction_type.value_or(""))},
          {"amount", optional_number(t.amount)},
          {"date", optional_date(t.date)},
          {"reference", optional_text(t.reference)},
          {"description", optional_text(t.description)},
          {"related_asset_uuid", optional_text(t.related_asset_uuid)}};
}

// The live equity transactions of the store, latest first.
Json equity_transactions(Request& req, std::optional<std::int64_t> limit) {
  Json out = Json::array();
  for (const auto& t : sf::equity_transactions(db(req), scope_of(req), limit)) out.push_back(equity_json(*t));
  return out;
}

// The list and its totals come from the same rows, so the sums match the assets shown. The
// category summary is fetched by a separate query.
Response show_assets(Request& req) {
  orm::Session& s = db(req);
  const auto store = scope_of(req);
  const auto rows = sf::live_assets(s, store);
  const orm::Date today = common::shop_today(req);
  const Json equity = Json(fr::calculate_owners_equity(s, store, today));
  Json assets = Json::array();
  double total_value = 0, total_purchase = 0;
  for (const auto& a : rows) {
    // A missing value or price adds 0 to its sum, and the asset is still listed.
    total_value += a->current_value.value_or(0.0);
    total_purchase += a->purchase_price.value_or(0.0);
    assets.push_back(asset_json(*a));
  }
  // The year is taken from the shop's date, so the revenue since 1 January starts over when the
  // shop's calendar turns, not the server's.
  const orm::Date year_start{today.year(), std::chrono::January, std::chrono::day(1)};
  const double ytd_revenue =
      fr::sales_revenue(s, store, orm::Timestamp(std::chrono::sys_days(year_start)), std::nullopt);

  Json categories = Json::array();
  // A missing and an empty category get the same display name, but the colour is looked up from
  // the category as stored.
  for (const auto& f : sf::asset_categories(s, store))
    categories.push_back({{"name", f.category && !f.category->empty() ? *f.category : "Uncategorized"},
                          {"count", f.count},
                          {"total_value", f.total_value},
                          {"color", asset_category_color(f.category)}});
  // The key is checked first because operator[] on a const JSON object must not be given a key
  // that is absent; a missing figure counts as 0.
  auto figure = [&](const char* key) { return equity.contains(key) ? equity[key].get<double>() : 0.0; };
  // An ordered object keeps the keys as inserted here, where the default JSON object would sort
  // them by name. It is handed to the template as text.
  nlohmann::ordered_json breakdown;
  breakdown["initial_capital"] = figure("initial_capital");
  // Negative retained earnings become 0 in the breakdown only: -500 shows as 0 here, while
  // owners_equity keeps -500.
  breakdown["retained_earnings"] = std::max(0.0, figure("retained_earnings"));
  breakdown["additional_investments"] = figure("additional_investments");
  breakdown["owner_withdrawals"] = figure("owner_withdrawals");
  return web::render("finance/assets.html",
                     {{"active_page", "assets"},
                      {"assets", assets},
                      {"owners_equity", equity},
                      {"total_assets", total_value},
                      {"total_depreciation", total_purchase - total_value},
                      {"asset_turnover", total_value > 0 ? ytd_revenue / total_value : 0.0},
                      {"asset_categories", categories},
                      {"owners_equity_breakdown", breakdown.dump()},
                      {"equity_transactions", equity_transactions(req, std::nullopt)},
                      {"today", orm::format_date(today)}});
}

// A failure of a register's write: logged with its prefix and flashed as "An error occurred: ...".
void report_failure(Request& req, const char* log_prefix, const std::string& text, const char* category) {
  // The same text goes to the log and to the page, which suits refusal messages. Exceptions are
  // handled in the catch blocks instead, where the page's text goes through shown_text first.
  rules::app_log()->error("{}{}", log_prefix, text);
  web::flash(req, "An error occurred: " + text, category);
}

// One form both adds and edits: the service gets the asset_uuid, empty when the form has none, and
// its `created` flag picks the message.
Response save_asset(Request& req) {
  try {
    sf::AssetInput in;
    in.asset_uuid = form_value(req, "asset_uuid").value_or("");
    in.name = form_value(req, "name");
    in.description = form_value(req, "description");
    // The conversions run before the service is called, so one that throws leaves the handler
    // through the catch below with nothing saved.
    in.purchase_price = to_number(form_value(req, "purchase_price"), "Purchase price");
    in.current_value = to_number(form_value(req, "current_value"), "Current value");
    in.purchase_date = to_date(form_value(req, "purchase_date"), "Purchase date");
    in.category = form_value(req, "category");
    const auto saved = sf::save_asset(db(req), scope_of(req), user_uuid(req), in);
    if (!saved) {
      report_failure(req, "Error saving asset: ", saved.refusal().message, "danger");
    } else {
      web::flash(req, saved->created ? "New asset added successfully." : "Asset updated successfully.",
                 "success");
    }
  } catch (const std::exception& e) {
    rules::app_log()->error("Error saving asset: {}", e.what());
    web::flash(req, "An error occurred: " + common::shown_text(e, "the asset could not be saved; nothing was changed."),
               "danger");
  }
  // Success, refusal and exception all end in this redirect, so reloading the page that follows
  // does not post the form again.
  return redirect_to(req, "finance.manage_assets");
}

// An equity amount as a form sends it: a number, of at most 13 digits before the point.
double equity_amount(const std::optional<std::string>& text, const std::string& field) {
  const double value = to_number(text, field);
  // The absolute value bounds negative amounts as well: 9999999999999.99 passes, while
  // 10000000000000 and -10000000000000 are refused before they reach a column that cannot hold
  // them.
  if (std::fabs(value) >= EQUITY_AMOUNT_LIMIT)
    throw ValueError("amount has more than 13 digits before the decimal point");
  return value;
}

// Shared by adding and editing. The amount is converted at once and may throw here, while the date
// is only packed up for later conversion.
sf::EquityInput read_equity_form(Request& req) {
  sf::EquityInput f;
  f.type = form_value(req, "transaction_type");
  f.amount = equity_amount(form_value(req, "amount"), "Amount");
  const auto date = form_value(req, "date");
  // The date is converted when the service calls this function, so the service decides when a bad
  // date comes to light. The text is captured by value because the function outlives this local
  // variable; a reference would dangle once the form is returned.
  f.date = [date] { return to_date(date, "Date"); };
  f.reference = form_value(req, "reference").value_or("");
  f.description = form_value(req, "description").value_or("");
  return f;
}

Response add_equity_transaction(Request& req) {
  try {
    const sf::EquityInput f = read_equity_form(req);
    const auto added = sf::add_equity_transaction(db(req), user_uuid(req), f);
    if (!added) {
      // A refusal is shown to the user and not logged; only an unexpected exception is written to
      // the log below.
      web::flash(req, added.refusal().message, "error");
      return redirect_to(req, "finance.manage_owners_equity");
    }
    // The label is built from a copy of the type: a value such as "a_b" becomes "a b" before title
    // casing.
    std::string label = *f.type;
    for (char& c : label)
      if (c == '_') c = ' ';
    web::flash(req, title_case(label) + " recorded successfully.", "success");
  } catch (const ValueError&) {
    // An unreadable or too large amount ends here with a fixed text and no log entry. This handler
    // stands before the general one so that such input is not reported as an internal error.
    web::flash(req, "Invalid amount. Please enter a valid number.", "error");
  } catch (const std::exception& e) {
    rules::app_log()->error("Error recording equity transaction: {}", e.what());
    web::flash(req,
               "An error occurred: " +
                   common::shown_text(e, "the equity transaction could not be recorded; nothing was changed."),
               "error");
  }
  return redirect_to(req, "finance.manage_owners_equity");
}

}  // namespace

// One address serves both: a POST saves and redirects, any other method shows the page.
Response manage_assets(Request& req) { return req.method() == "POST" ? save_asset(req) : show_assets(req); }

Response delete_asset(Request& req) {
  return soft_delete<Asset>(req, "asset_uuid", sf::kAssetNotFound, "Asset deleted successfully.",
                            "finance.manage_assets");
}

// Form conversion, service call and message all sit in one try, so every outcome reaches the same
// redirect to the assets page.
Response revalue_asset(Request& req) {
  try {
    sf::RevaluationInput in;
    in.asset_uuid = form_value(req, "asset_uuid").value_or("");
    // The new value is held to the same 13-digit bound as an equity amount, since a revaluation
    // also leaves an equity entry.
    in.new_value = equity_amount(form_value(req, "new_value"), "New value");
    const auto date_text = form_value(req, "revaluation_date");
    // The function owns a copy of the text and runs inside the service call below, still within
    // this try, so a date that cannot be converted is caught by the handlers here.
    in.date = [date_text] { return to_date(date_text, "Revaluation date"); };
    in.reason = form_value(req, "reason").value_or("");
    const auto revalued = sf::revalue_asset(db(req), scope_of(req), user_uuid(req), in);
    if (!revalued) {
      report_failure(req, "Error revaluing asset: ", revalued.refusal().message, "error");
    } else {
      // Both amounts come from the service's result and not from the form, so the message reports
      // the change as the service made it.
      web::flash(req,
                 "Asset " + revalued->asset_name + " revalued successfully. Value changed from " +
                     rules::naira(revalued->old_value) + " to " + rules::naira(revalued->new_value),
                 "success");
    }
  } catch (const ValueError&) {
    web::flash(req, "Invalid value. Please enter a valid number.", "error");
  } catch (const std::exception& e) {
    rules::app_log()->error("Error revaluing asset: {}", e.what());
    web::flash(req,
               "An error occurred: " + common::shown_text(e, "the asset could not be revalued; nothing was changed."),
               "error");
  }
  return redirect_to(req, "finance.manage_assets");
}

Response export_asset_data(Request& req) {
  orm::Session& s = db(req);
  const std::string category = req.args().get("category", "");
  const auto rows = sf::live_assets(s, scope_of(req), category.empty() ? std::string() : category);
  // The names are loaded once into a map, so the loop below needs no user query for each asset.
  // Users without a name are kept in it, with an empty optional.
  std::map<std::string, std::optional<std::string>> users;
  for (const auto& [uuid, u] : sf::all_users(s)) users[uuid] = u->name;

  csv::Writer out;
  // The order of these ten headings must match the order of the cells written for each asset
  // below; nothing else ties the two together.
  out.write_row({"Asset Name", "Category", "Description", "Purchase Date", "Purchase Price", "Current Value",
                 "Depreciation", "Location", "Serial Number", "Recorded By"});
  // A missing number becomes an empty cell, which a reader of the file can tell from a real 0.
  auto number = [](const std::optional<double>& v) { return v ? csv_number(*v) : std::string(); };
  for (const auto& a : rows) {
    // "Unknown" stays when the asset names no recorder or one that is not among the users; a user
    // who is found but has no name gives an empty cell.
    std::string recorded_by = "Unknown";
    if (a->recorded_by_user_uuid)
      if (auto it = users.find(*a->recorded_by_user_uuid); it != users.end())
        recorded_by = it->second.value_or("");
    // Without a current value the depreciation is unknown, and its cell stays empty.
    const std::string depreciation = a->purchase_price && a->current_value
                                         ? csv_number(*a->purchase_price - *a->current_value)
                                         : std::string();
    out.write_row({a->name.value_or(""),
                   a->category && !a->category->empty() ? *a->category : "Uncategorized",
                   a->description.value_or(""), a->purchase_date ? orm::format_date(*a->purchase_date) : "",
                   number(a->purchase_price), number(a->current_value), depreciation,
                   a->location.value_or(""), a->serial_number.value_or(""), recorded_by});
  }
  return csv_download(out.take(), "assets_" + local_date_compact() + ".csv");
}

// The GET branch renders the assets template with equity values only, under two names, and asks
// for at most 20 transactions where the assets page sets no limit.
Response manage_owners_equity(Request& req) {
  if (req.method() == "POST") return add_equity_transaction(req);
  const Json equity = Json(fr::calculate_owners_equity(db(req), scope_of(req), common::shop_today(req)));
  return web::render("finance/assets.html", {{"equity_data", equity},
                                             {"owners_equity", equity},
                                             {"equity_transactions", equity_transactions(req, 20)}});
}

Response edit_equity_transaction(Request& req) {
  // Takes two texts because the log and the page may differ: a refusal passes the same message
  // twice, while an exception passes its own text to the log and the shown_text version to the
  // page.
  const auto failed = [&](const std::string& logged, const std::string& shown) {
    rules::app_log()->error("Error updating equity transaction: {}", logged);
    web::flash(req, "Error updating equity transaction: " + shown, "error");
  };
  try {
    const std::string uuid = path_arg(req, "equity_uuid");
    // A transaction that is not there is said before anything the form sent is read.
    if (!find_in_scope<OwnerEquityTransaction>(req, uuid)) {
      failed(sf::kEquityNotFound, sf::kEquityNotFound);
      return redirect_to(req, "finance.manage_owners_equity");
    }
    // The form is read as an argument of this call, so an unreadable amount throws before the
    // service runs and goes to the catch below. The scope is passed again, so the edit does not
    // lean on the lookup above alone.
    const auto edited = sf::edit_equity_transaction(db(req), scope_of(req), uuid, read_equity_form(req));
    if (!edited) {
      // The transaction can disappear between the lookup above and the edit, so "not found" is
      // handled here a second time in the same way. Other refusals concern the input and are only
      // flashed, without a log entry.
      if (edited.refusal().kind == services::RefusalKind::not_found)
        failed(edited.refusal().message, edited.refusal().message);
      else
        web::flash(req, edited.refusal().message, "error");
      return redirect_to(req, "finance.manage_owners_equity");
    }
    web::flash(req, "Equity transaction updated successfully.", "success");
  } catch (const std::exception& e) {
    failed(e.what(), common::shown_text(e, "the transaction could not be updated; nothing was changed."));
  }
  return redirect_to(req, "finance.manage_owners_equity");
}

// No lookup comes first, unlike in the edit: there is no form to read, so the service's own
// refusal is enough to report a missing transaction.
Response delete_equity_transaction(Request& req) {
  const auto failed = [&](const std::string& logged, const std::string& shown) {
    rules::app_log()->error("Error deleting equity transaction: {}", logged);
    web::flash(req, "Error deleting equity transaction: " + shown, "error");
  };
  try {
    const auto deleted = sf::delete_equity_transaction(db(req), scope_of(req), path_arg(req, "equity_uuid"));
    if (!deleted) {
      // Every refusal of a delete is logged as an error as well as shown, whatever its kind.
      failed(deleted.refusal().message, deleted.refusal().message);
      return redirect_to(req, "finance.manage_owners_equity");
    }
    web::flash(req, "Equity transaction deleted successfully.", "success");
  } catch (const std::exception& e) {
    failed(e.what(), common::shown_text(e, "the transaction could not be deleted; nothing was changed."));
  }
  return redirect_to(req, "finance.manage_owners_equity");
}

}  // namespace kov::routes::finance::records
