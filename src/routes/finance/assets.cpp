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

namespace kov::routes::finance::records {

namespace {

using models::Asset;
using models::OwnerEquityTransaction;
namespace fr = services::finance_records;
namespace rules = models::rules;

// The equity columns keep 15 digits of which 2 decimals.
constexpr double EQUITY_AMOUNT_LIMIT = 1e13;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json optional_date(const std::optional<orm::Date>& v) { return v ? Json(orm::format_date(*v)) : Json(); }
double sum_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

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
  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "equity_store");
  auto query = db(req)
                   .query<OwnerEquityTransaction>()
                   .where("deleted IS NOT 1")
                   .where(scope.sql, scope.params)
                   .order_by("date DESC, created_at DESC");
  if (limit) query.limit(*limit);
  Json out = Json::array();
  for (const auto& t : query.all()) out.push_back(equity_json(*t));
  return out;
}

Response show_assets(Request& req) {
  orm::Session& s = db(req);
  const auto store = scope_of(req);
  const fr::StoreCondition scope = fr::store_condition(store, "asset_store");
  auto rows = s.query<Asset>()
                  .where("deleted IS NOT 1")
                  .where(scope.sql, scope.params)
                  .order_by("purchase_date DESC, created_at DESC")
                  .all();
  const orm::Date today = shop_today(req);
  const Json equity = Json(fr::calculate_owners_equity(s, store, today));
  Json assets = Json::array();
  double total_value = 0, total_purchase = 0;
  for (const auto& a : rows) {
    total_value += a->current_value.value_or(0.0);
    total_purchase += a->purchase_price.value_or(0.0);
    assets.push_back(asset_json(*a));
  }
  const orm::Date year_start{today.year(), std::chrono::January, std::chrono::day(1)};
  const double ytd_revenue =
      fr::sales_revenue(s, store, orm::Timestamp(std::chrono::sys_days(year_start)), std::nullopt);

  Json categories = Json::array();
  for (const orm::Row& row : s.query<Asset>()
                                 .where("deleted IS NOT 1")
                                 .where(scope.sql, scope.params)
                                 .group_by("category")
                                 .rows("category, COUNT(uuid) AS count, SUM(current_value) AS total_value")) {
    const std::optional<std::string> category =
        row[0].is_null() ? std::nullopt : std::optional<std::string>(row[0].as_text());
    categories.push_back({{"name", category && !category->empty() ? *category : "Uncategorized"},
                          {"count", row[1].as_integer()},
                          {"total_value", sum_or_zero(row[2])},
                          {"color", asset_category_color(category)}});
  }
  auto figure = [&](const char* key) { return equity.contains(key) ? equity[key].get<double>() : 0.0; };
  nlohmann::ordered_json breakdown;
  breakdown["initial_capital"] = figure("initial_capital");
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

Response save_asset(Request& req) {
  orm::Session& s = db(req);
  try {
    const std::string asset_uuid = form_value(req, "asset_uuid").value_or("");
    const auto name = form_value(req, "name");
    const auto description = form_value(req, "description");
    const double purchase_price = to_number(form_value(req, "purchase_price"));
    const double current_value = to_number(form_value(req, "current_value"));
    const orm::Date purchase_date = to_date(form_value(req, "purchase_date"));
    const auto category = form_value(req, "category");
    const bool editing = !asset_uuid.empty();
    auto asset = editing ? find_or_throw<Asset>(req, asset_uuid) : std::make_shared<Asset>();
    asset->name = name;
    asset->description = description;
    asset->category = category;
    asset->purchase_price = purchase_price;
    asset->current_value = current_value;
    asset->purchase_date = purchase_date;
    if (!editing) {
      asset->recorded_by_user_uuid = user_uuid(req);
      s.add(asset);
    }
    const char* message = editing ? "Asset updated successfully." : "New asset added successfully.";
    s.commit();
    mark_activity();
    web::flash(req, message, "success");
  } catch (const std::exception& e) {
    s.rollback();
    rules::app_log()->error("Error saving asset: {}", e.what());
    web::flash(req, "An error occurred: " + user_error_text(e), "danger");
  }
  return redirect_to(req, "finance.manage_assets");
}

// An equity amount as a form sends it: a number, of at most 13 digits before the point.
double equity_amount(const std::optional<std::string>& text) {
  const double value = to_number(text);
  if (std::fabs(value) >= EQUITY_AMOUNT_LIMIT)
    throw ValueError("amount has more than 13 digits before the decimal point");
  return value;
}

struct EquityForm {
  std::optional<std::string> type;
  double amount = 0;
  std::optional<std::string> date;
  std::string reference, description;
  bool acceptable() const { return type && !type->empty() && amount > 0; }
};

EquityForm read_equity_form(Request& req) {
  EquityForm f;
  f.type = form_value(req, "transaction_type");
  f.amount = equity_amount(form_value(req, "amount"));
  f.date = form_value(req, "date");
  f.reference = form_value(req, "reference").value_or("");
  f.description = form_value(req, "description").value_or("");
  return f;
}

constexpr const char* EQUITY_REFUSAL = "Transaction type and valid amount are required.";

Response add_equity_transaction(Request& req) {
  orm::Session& s = db(req);
  try {
    const EquityForm f = read_equity_form(req);
    if (!f.acceptable()) {
      web::flash(req, EQUITY_REFUSAL, "error");
      return redirect_to(req, "finance.manage_owners_equity");
    }
    auto t = std::make_shared<OwnerEquityTransaction>();
    t->transaction_type = *f.type;
    t->amount = rules::round2(f.amount);
    t->date = to_date(f.date);
    t->reference = f.reference;
    t->description = f.description;
    t->recorded_by_user_uuid = user_uuid(req);
    s.add(t);
    s.commit();
    mark_activity();
    std::string label = *f.type;
    for (char& c : label)
      if (c == '_') c = ' ';
    web::flash(req, title_case(label) + " recorded successfully.", "success");
  } catch (const ValueError&) {
    s.rollback();
    web::flash(req, "Invalid amount. Please enter a valid number.", "error");
  } catch (const std::exception& e) {
    s.rollback();
    rules::app_log()->error("Error recording equity transaction: {}", e.what());
    web::flash(req, "An error occurred: " + user_error_text(e), "error");
  }
  return redirect_to(req, "finance.manage_owners_equity");
}

}  // namespace

Response manage_assets(Request& req) { return req.method() == "POST" ? save_asset(req) : show_assets(req); }

Response delete_asset(Request& req) {
  return soft_delete<Asset>(req, "asset_uuid", "Asset deleted successfully.", "finance.manage_assets");
}

Response revalue_asset(Request& req) {
  orm::Session& s = db(req);
  // The equity entry is the change from the value read here: no other revaluation may come between.
  s.begin_write();
  try {
    const std::string asset_uuid = form_value(req, "asset_uuid").value_or("");
    const double new_value = equity_amount(form_value(req, "new_value"));
    const auto date_text = form_value(req, "revaluation_date");
    const std::string reason = form_value(req, "reason").value_or("");
    auto asset = find_or_throw<Asset>(req, asset_uuid);
    // An asset recorded without a current value is still worth what it cost.
    const double old_value = asset->current_value.value_or(asset->purchase_price.value_or(0.0));
    const orm::Date date = to_date(date_text);
    const double change = new_value - old_value;
    asset->current_value = new_value;
    asset->last_revaluation_date = date;
    asset->revaluation_reason = reason;
    if (change != 0) {
      auto t = std::make_shared<OwnerEquityTransaction>();
      t->transaction_type = "asset_revaluation";
      t->amount = rules::round2(change);
      t->date = date;
      t->description = "Revaluation of " + asset->name.value_or("") + ": " + reason;
      t->related_asset_uuid = asset->uuid;
      t->recorded_by_user_uuid = user_uuid(req);
      s.add(t);
    }
    auto history = std::make_shared<models::AssetRevaluationHistory>();
    history->asset_uuid = asset->uuid;
    history->old_value = rules::round2(old_value);
    history->new_value = rules::round2(new_value);
    history->revaluation_date = date;
    history->reason = reason;
    history->recorded_by_user_uuid = user_uuid(req);
    s.add(history);
    s.commit();
    mark_activity();
    web::flash(req,
               "Asset " + asset->name.value_or("") + " revalued successfully. Value changed from " +
                   rules::naira(old_value) + " to " + rules::naira(new_value),
               "success");
  } catch (const ValueError&) {
    s.rollback();
    web::flash(req, "Invalid value. Please enter a valid number.", "error");
  } catch (const std::exception& e) {
    s.rollback();
    rules::app_log()->error("Error revaluing asset: {}", e.what());
    web::flash(req, "An error occurred: " + user_error_text(e), "error");
  }
  return redirect_to(req, "finance.manage_assets");
}

Response export_asset_data(Request& req) {
  orm::Session& s = db(req);
  const std::string category = req.args().get("category", "");
  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "export_store");
  auto query = s.query<Asset>().where("deleted IS NOT 1").where(scope.sql, scope.params);
  if (!category.empty()) query.where("category = :export_category", {{"export_category", category}});
  std::map<std::string, std::optional<std::string>> users;
  for (const auto& u : s.query<models::User>().all()) users[u->uuid] = u->name;

  csv::Writer out;
  out.write_row({"Asset Name", "Category", "Description", "Purchase Date", "Purchase Price", "Current Value",
                 "Depreciation", "Location", "Serial Number", "Recorded By"});
  auto number = [](const std::optional<double>& v) { return v ? csv_number(*v) : std::string(); };
  for (const auto& a : query.order_by("purchase_date DESC, created_at DESC").all()) {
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

Response manage_owners_equity(Request& req) {
  if (req.method() == "POST") return add_equity_transaction(req);
  const Json equity = Json(fr::calculate_owners_equity(db(req), scope_of(req), shop_today(req)));
  return web::render("finance/assets.html", {{"equity_data", equity},
                                             {"owners_equity", equity},
                                             {"equity_transactions", equity_transactions(req, 20)}});
}

Response edit_equity_transaction(Request& req) {
  orm::Session& s = db(req);
  try {
    auto t = find_or_throw<OwnerEquityTransaction>(req, path_arg(req, "equity_uuid"));
    const EquityForm f = read_equity_form(req);
    if (!f.acceptable()) {
      web::flash(req, EQUITY_REFUSAL, "error");
      return redirect_to(req, "finance.manage_owners_equity");
    }
    t->transaction_type = *f.type;
    t->amount = rules::round2(f.amount);
    t->date = to_date(f.date);
    t->reference = f.reference;
    t->description = f.description;
    s.commit();
    web::flash(req, "Equity transaction updated successfully.", "success");
  } catch (const std::exception& e) {
    s.rollback();
    rules::app_log()->error("Error updating equity transaction: {}", e.what());
    web::flash(req, "Error updating equity transaction: " + user_error_text(e), "error");
  }
  return redirect_to(req, "finance.manage_owners_equity");
}

Response delete_equity_transaction(Request& req) {
  orm::Session& s = db(req);
  try {
    auto t = find_or_throw<OwnerEquityTransaction>(req, path_arg(req, "equity_uuid"));
    s.remove(t);
    s.commit();
    web::flash(req, "Equity transaction deleted successfully.", "success");
  } catch (const std::exception& e) {
    s.rollback();
    rules::app_log()->error("Error deleting equity transaction: {}", e.what());
    web::flash(req, "Error deleting equity transaction: " + user_error_text(e), "error");
  }
  return redirect_to(req, "finance.manage_owners_equity");
}

}  // namespace kov::routes::finance::records
