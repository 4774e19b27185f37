// Expense categories with their figures, the expense register with this month's figures, and the
// expenses as a CSV download.
#include <chrono>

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

using models::Expense;
using models::ExpenseCategory;
namespace fr = services::finance::figures;
namespace sf = services::finance;

// Absent text becomes null while empty text stays empty, so a reader of the JSON can tell the two
// apart.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json category_json(const ExpenseCategory& c) {
  return {{"uuid", c.uuid},
          {"name", optional_text(c.name)},
          {"description", optional_text(c.description)},
          {"color", c.color},
          {"deleted", c.deleted.value_or(false)}};
}

// Renders the same template as the register but passes only the categories and their figures, so
// the template must cope without the expenses, totals and typed fields.
Response show_categories(Request& req) {
  Json categories = Json::array(), stats = Json::array();
  for (const auto& f : sf::category_figures(db(req), scope_of(req))) {
    const Json category = category_json(*f.category);
    categories.push_back(category);
    // A zero sum is sent as the integer 0, because a double would print as 0.0.
    stats.push_back({{"category", category},
                     {"expense_count", f.expense_count},
                     {"total_amount", f.total_amount == 0 ? Json(0) : Json(f.total_amount)}});
  }
  return web::render("finance/expenses.html", {{"category_stats", stats}, {"categories", categories}});
}

Response add_category(Request& req) {
  try {
    sf::CategoryInput in;
    in.name = form_value(req, "name");
    in.description = form_value(req, "description").value_or("");
    in.color = form_value(req, "color").value_or("primary");
    const auto added = sf::add_expense_category(db(req), user_uuid(req), in);
    // A refusal is an expected answer, shown in its own words. An exception goes to the log in
    // full, and the visitor gets what shown_text returns for it.
    if (!added) {
      web::flash(req, added.refusal().message, "error");
      return redirect_to(req, "finance.manage_expense_categories");
    }
    web::flash(req, "New expense category added successfully.", "success");
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error adding expense category: {}", e.what());
    web::flash(req,
               "An error occurred: " +
                   common::shown_text(e, "the expense category could not be added; nothing was changed."),
               "error");
  }
  return redirect_to(req, "finance.manage_expense_categories");
}

// Category and user stay null both when the expense has no link and when the linked uuid is not in
// the maps, so a dangling link does not break the row. A missing amount counts as 0, as it does in
// the register's total.
Json expense_json(const Expense& e, const std::map<std::string, Json>& categories,
                  const std::map<std::string, Json>& users) {
  Json out = {{"uuid", e.uuid},
              {"date", e.date ? Json(orm::format_date(*e.date)) : Json()},
              {"amount", e.amount.value_or(0.0)},
              {"description", optional_text(e.description)},
              {"notes", optional_text(e.notes)},
              {"category_uuid", optional_text(e.category_uuid)},
              {"category", Json()},
              {"user", Json()}};
  if (e.category_uuid)
    if (auto it = categories.find(*e.category_uuid); it != categories.end()) out["category"] = it->second;
  if (e.recorded_by_user_uuid)
    if (auto it = users.find(*e.recorded_by_user_uuid); it != users.end()) out["user"] = it->second;
  return out;
}

// Every category (deleted ones too: an expense keeps its link) and user, by uuid, read once.
struct Names {
  std::map<std::string, Json> categories, users;
};
// Loading both sets up front means that building a row takes map lookups and no query. A user is
// cut down to uuid and name, which keeps the rest of the record out of the page data.
Names names_of(orm::Session& s) {
  Names n;
  for (const auto& [uuid, c] : sf::all_categories(s)) n.categories[uuid] = category_json(*c);
  for (const auto& [uuid, u] : sf::all_users(s)) n.users[uuid] = {{"uuid", u->uuid}, {"name", optional_text(u->name)}};
  return n;
}

// The session key under which a refused expense form's fields wait for the register's next showing.
constexpr const char* kTypedExpense = "typed_expense";
// These are the fields save_expense reads from the form. One added there must be added here too,
// or it is lost when the form is refused.
constexpr const char* kTypedExpenseFields[] = {"expense_uuid", "description", "amount", "date", "category_uuid",
                                               "notes"};

// Keeps what was typed into a refused expense form, so that the register it is sent back to shows it
// once instead of an empty form.
void keep_typed(Request& req) {
  // Fields that were not sent are left out, and a newer refusal replaces an older one. Starting
  // from an object matters: show_expenses ignores a stored value of another type.
  Json typed = Json::object();
  for (const char* name : kTypedExpenseFields)
    if (auto v = form_value(req, name)) typed[name] = *v;
  req.session().set(kTypedExpense, typed);
}

Response show_expenses(Request& req) {
  orm::Session& s = db(req);
  std::optional<Json> typed = req.session().pop(kTypedExpense);
  const auto store = scope_of(req);
  const auto rows = sf::live_expenses(s, store);
  // Must run before live_categories below, or defaults created now would be absent from this
  // showing. Without a store there is nothing to attach them to, so the step is skipped.
  if (store) fr::create_default_expense_categories(s, *store, user_uuid(req));
  Json categories = Json::array();
  for (const auto& c : sf::live_categories(s, store)) categories.push_back(category_json(*c));

  const orm::Date today = common::shop_today(req);
  const orm::Date month_start{today.year(), today.month(), std::chrono::day(1)};
  const double monthly_total = fr::expense_total(s, store, month_start, today);
  const Names names = names_of(s);
  Json expenses = Json::array();
  double total = 0;
  // This total covers every expense listed, whatever its date, whereas monthly_total runs from the
  // first of the month to today.
  for (const auto& e : rows) {
    total += e->amount.value_or(0.0);
    expenses.push_back(expense_json(*e, names.categories, names.users));
  }
  // The daily average divides by the days elapsed, today included, not by the length of the month:
  // 300 spent by the 15th gives 20. The day is at least 1, so the first of the month divides by 1.
  return web::render("finance/expenses.html",
                     {{"active_page", "expenses"},
                      {"expenses", expenses},
                      {"categories", categories},
                      {"monthly_total", monthly_total},
                      {"daily_average", monthly_total / static_cast<unsigned>(today.day())},
                      {"total_amount", total},
                      {"today", orm::format_date(today)},
                      {"typed", typed && typed->is_object() ? *typed : Json(nullptr)}});
}

Response save_expense(Request& req) {
  // A failure is logged and shown on the register.
  const auto failed = [&](const std::string& text) {
    models::rules::app_log()->error("Error saving expense: {}", text);
    web::flash(req, "An error occurred: " + text, "danger");
  };
  try {
    sf::ExpenseInput in;
    in.expense_uuid = form_value(req, "expense_uuid").value_or("");
    in.description = form_value(req, "description");
    in.amount = to_number(form_value(req, "amount"), "Amount");
    const auto date_text = form_value(req, "date");
    // Parsing is put off until the service calls this, so an unreadable date surfaces only when
    // the service asks for it. The text is captured by copy, so the closure does not depend on the
    // local variable.
    in.date = [date_text] { return to_date(date_text, "Date"); };
    const std::string category = form_value(req, "category_uuid").value_or("");
    in.notes = form_value(req, "notes").value_or("");
    in.category_uuid = category.empty() ? std::nullopt : std::optional<std::string>(category);
    // Only a non-empty string counts as set; a missing, empty or differently typed setting gives
    // no value. The till's store and branch thus come from the application's settings, not from
    // the form.
    const auto setting = [&](const char* name) -> std::optional<std::string> {
      const Json v = req.app().settings().get(name);
      if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
      return std::nullopt;
    };
    in.till_store = setting("STORE_UUID");
    in.till_branch = setting("BRANCH_UUID");
    const auto saved = sf::save_expense(db(req), scope_of(req), user_uuid(req), in);
    if (!saved) {
      // A record that was not found is treated as a failure, logged and flashed with the error
      // prefix. Other refusals are shown in their own words and not logged.
      if (saved.refusal().kind == services::RefusalKind::not_found) {
        failed(saved.refusal().message);
      } else {
        web::flash(req, saved.refusal().message, "error");
      }
      keep_typed(req);
      return redirect_to(req, "finance.manage_expenses");
    }
    web::flash(req, saved->created ? "New expense added successfully." : "Expense updated successfully.",
               "success");
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error saving expense: {}", e.what());
    web::flash(req,
               "An error occurred: " + common::shown_text(e, "the expense could not be saved; nothing was changed."),
               "danger");
    // Kept here as on a refusal, so that only a successful save leaves the next form without the
    // typed fields.
    keep_typed(req);
  }
  return redirect_to(req, "finance.manage_expenses");
}

}  // namespace

// Ends a refused expense form from outside the unnamed namespace just as save_expense ends a
// not-found refusal: logged, flashed, fields kept, back to the register. A change to one should be
// made to the other.
Response refuse_expense_form(Request& req, const std::string& message) {
  models::rules::app_log()->error("Error saving expense: {}", message);
  web::flash(req, "An error occurred: " + message, "danger");
  keep_typed(req);
  return redirect_to(req, "finance.manage_expenses");
}

Response manage_expense_categories(Request& req) {
  return req.method() == "POST" ? add_category(req) : show_categories(req);
}

Response delete_expense_category(Request& req) {
  return soft_delete<ExpenseCategory>(req, "category_uuid", sf::kExpenseCategoryNotFound, "Expense category deleted.",
                                      "finance.manage_expense_categories");
}

Response manage_expenses(Request& req) {
  return req.method() == "POST" ? save_expense(req) : show_expenses(req);
}

Response delete_expense(Request& req) {
  return soft_delete<Expense>(req, "expense_uuid", sf::kExpenseNotFound, "Expense deleted successfully.",
                              "finance.manage_expenses");
}

Response export_expenses(Request& req) {
  orm::Session& s = db(req);
  const std::string category = req.args().get("category", "");
  const std::string start_text = req.args().get("start_date", "");
  const std::string end_text = req.args().get("end_date", "");
  const auto start = start_text.empty() ? std::nullopt : parse_day(start_text);
  const auto end = end_text.empty() ? std::nullopt : parse_day(end_text);
  // An empty date means no limit, so only text that was given and yielded no day is an error. It
  // is answered before any expense is read, as JSON instead of a download.
  if ((!start_text.empty() && !start) || (!end_text.empty() && !end))
    return web::jsonify({{"error", "Invalid date format."}}, 400);

  csv::Writer out;
  out.write_row({"Date", "Description", "Category", "Amount", "Notes", "Recorded By", "Created At"});
  const std::string filename = "expenses_" + local_date_compact() + ".csv";

  const auto rows = sf::expenses_to_export(s, scope_of(req), {category, start, end});
  const Names names = names_of(s);
  for (const auto& e : rows) {
    // These defaults stand when the expense has no link or the link is not among the names. A
    // record that is found but has no name gives an empty cell instead, so the two cases stay
    // distinct.
    std::string category_name = "Uncategorized", recorded_by = "Unknown";
    if (e->category_uuid)
      if (auto it = names.categories.find(*e->category_uuid); it != names.categories.end())
        category_name = it->second["name"].is_string() ? it->second["name"].get<std::string>() : "";
    if (e->recorded_by_user_uuid)
      if (auto it = names.users.find(*e->recorded_by_user_uuid); it != names.users.end())
        recorded_by = it->second["name"].is_string() ? it->second["name"].get<std::string>() : "";
    // The cells must follow the order of the header row above. Date is the expense's own day while
    // Created At is a moment written as UTC, so the two can name different days for one expense.
    out.write_row(
        {e->date ? orm::format_date(*e->date) : std::string(), e->description.value_or(""), category_name,
         csv_number(e->amount.value_or(0.0)), e->notes.value_or(""), recorded_by,
         e->created_at ? models::rules::utc_text(*e->created_at, "%Y-%m-%d %H:%M:%S") : std::string()});
  }
  return csv_download(out.take(), filename);
}

}  // namespace kov::routes::finance::records
