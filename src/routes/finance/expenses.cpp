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

namespace kov::routes::finance::records {

namespace {

using models::Expense;
using models::ExpenseCategory;
namespace fr = services::finance_records;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json category_json(const ExpenseCategory& c) {
  return {{"uuid", c.uuid},
          {"name", optional_text(c.name)},
          {"description", optional_text(c.description)},
          {"color", c.color},
          {"deleted", c.deleted.value_or(false)}};
}

// The live categories of the store, by name.
std::vector<std::shared_ptr<ExpenseCategory>> live_categories(Request& req) {
  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "category_store");
  return db(req)
      .query<ExpenseCategory>()
      .where("deleted IS NOT 1")
      .where(scope.sql, scope.params)
      .order_by("name")
      .all();
}

double sum_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

Response show_categories(Request& req) {
  orm::Session& s = db(req);
  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "expense_store");
  Json categories = Json::array(), stats = Json::array();
  for (const auto& c : live_categories(req)) {
    auto expenses = [&] {
      return s.query<Expense>()
          .where("deleted IS NOT 1 AND category_uuid = :c", {{"c", c->uuid}})
          .where(scope.sql, scope.params);
    };
    const Json category = category_json(*c);
    const double total = sum_or_zero(expenses().scalar("SUM(amount)"));
    categories.push_back(category);
    stats.push_back({{"category", category},
                     {"expense_count", expenses().count()},
                     {"total_amount", total == 0 ? Json(0) : Json(total)}});
  }
  return web::render("finance/expenses.html", {{"category_stats", stats}, {"categories", categories}});
}

Response add_category(Request& req) {
  orm::Session& s = db(req);
  try {
    const auto name = form_value(req, "name");
    const std::string description = form_value(req, "description").value_or("");
    const std::string color = form_value(req, "color").value_or("primary");
    if (!name || name->empty()) {
      web::flash(req, "Category name is required.", "error");
      return redirect_to(req, "finance.manage_expense_categories");
    }
    // Names are unique over the whole table, deleted rows and other stores included.
    if (s.query<ExpenseCategory>().filter_by("name", orm::Value(*name)).count() > 0) {
      web::flash(req, "A category with this name already exists.", "error");
      return redirect_to(req, "finance.manage_expense_categories");
    }
    auto category = std::make_shared<ExpenseCategory>();
    category->name = *name;
    category->description = description;
    category->color = color;
    category->created_by_user_uuid = user_uuid(req);
    s.add(category);
    s.commit();
    mark_activity();
    web::flash(req, "New expense category added successfully.", "success");
  } catch (const std::exception& e) {
    s.rollback();
    models::rules::app_log()->error("Error adding expense category: {}", e.what());
    web::flash(req, "An error occurred: " + user_error_text(e), "error");
  }
  return redirect_to(req, "finance.manage_expense_categories");
}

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
Names names_of(orm::Session& s) {
  Names n;
  for (const auto& c : s.query<ExpenseCategory>().all()) n.categories[c->uuid] = category_json(*c);
  for (const auto& u : s.query<models::User>().all())
    n.users[u->uuid] = {{"uuid", u->uuid}, {"name", optional_text(u->name)}};
  return n;
}

Response show_expenses(Request& req) {
  orm::Session& s = db(req);
  const auto store = scope_of(req);
  const fr::StoreCondition scope = fr::store_condition(store, "expense_store");
  auto rows = s.query<Expense>()
                  .where("deleted IS NOT 1")
                  .where(scope.sql, scope.params)
                  .order_by("date DESC, created_at DESC")
                  .all();
  if (store) fr::create_default_expense_categories(s, *store, user_uuid(req));
  Json categories = Json::array();
  for (const auto& c : live_categories(req)) categories.push_back(category_json(*c));

  const orm::Date today = shop_today(req);
  const orm::Date month_start{today.year(), today.month(), std::chrono::day(1)};
  const double monthly_total = fr::expense_total(s, store, month_start, today);
  const Names names = names_of(s);
  Json expenses = Json::array();
  double total = 0;
  for (const auto& e : rows) {
    total += e->amount.value_or(0.0);
    expenses.push_back(expense_json(*e, names.categories, names.users));
  }
  return web::render("finance/expenses.html",
                     {{"active_page", "expenses"},
                      {"expenses", expenses},
                      {"categories", categories},
                      {"monthly_total", monthly_total},
                      {"daily_average", monthly_total / static_cast<unsigned>(today.day())},
                      {"total_amount", total},
                      {"today", orm::format_date(today)}});
}

Response save_expense(Request& req) {
  orm::Session& s = db(req);
  try {
    const std::string expense_uuid = form_value(req, "expense_uuid").value_or("");
    const auto description = form_value(req, "description");
    const double amount = to_number(form_value(req, "amount"));
    const auto date_text = form_value(req, "date");
    const std::string category = form_value(req, "category_uuid").value_or("");
    const std::string notes = form_value(req, "notes").value_or("");
    if (amount <= 0) {
      web::flash(req, "Amount must be greater than zero.", "error");
      return redirect_to(req, "finance.manage_expenses");
    }
    const orm::Date date = to_date(date_text);
    const std::optional<std::string> category_uuid =
        category.empty() ? std::nullopt : std::optional<std::string>(category);
    const bool editing = !expense_uuid.empty();
    auto expense = editing ? find_or_throw<Expense>(req, expense_uuid) : std::make_shared<Expense>();
    expense->description = description;
    expense->amount = amount;
    expense->date = date;
    expense->category_uuid = category_uuid;
    expense->notes = notes;
    if (editing) {
      // Not pushed since the change: the sync queues it again.
      expense->last_synced = std::nullopt;
    } else {
      expense->recorded_by_user_uuid = user_uuid(req);
      const auto setting = [&](const char* name) -> std::optional<std::string> {
        const Json v = req.app().settings().get(name);
        if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
        return std::nullopt;
      };
      expense->store_uuid = setting("STORE_UUID");
      expense->branch_uuid = setting("BRANCH_UUID");
      s.add(expense);
    }
    const char* message = editing ? "Expense updated successfully." : "New expense added successfully.";
    s.commit();
    mark_activity();
    web::flash(req, message, "success");
  } catch (const std::exception& e) {
    s.rollback();
    models::rules::app_log()->error("Error saving expense: {}", e.what());
    web::flash(req, "An error occurred: " + user_error_text(e), "danger");
  }
  return redirect_to(req, "finance.manage_expenses");
}

}  // namespace

Response manage_expense_categories(Request& req) {
  return req.method() == "POST" ? add_category(req) : show_categories(req);
}

Response delete_expense_category(Request& req) {
  return soft_delete<ExpenseCategory>(req, "category_uuid", "Expense category deleted.",
                                      "finance.manage_expense_categories");
}

Response manage_expenses(Request& req) {
  return req.method() == "POST" ? save_expense(req) : show_expenses(req);
}

Response delete_expense(Request& req) {
  return soft_delete<Expense>(req, "expense_uuid", "Expense deleted successfully.",
                              "finance.manage_expenses");
}

Response export_expenses(Request& req) {
  orm::Session& s = db(req);
  const std::string category = req.args().get("category", "");
  const std::string start_text = req.args().get("start_date", "");
  const std::string end_text = req.args().get("end_date", "");
  const auto start = start_text.empty() ? std::nullopt : parse_day(start_text);
  const auto end = end_text.empty() ? std::nullopt : parse_day(end_text);
  if ((!start_text.empty() && !start) || (!end_text.empty() && !end))
    return web::jsonify({{"error", "Invalid date format."}}, 400);

  csv::Writer out;
  out.write_row({"Date", "Description", "Category", "Amount", "Notes", "Recorded By", "Created At"});
  const std::string filename = "expenses_" + local_date_compact() + ".csv";

  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "export_store");
  auto query = s.query<Expense>().where("deleted IS NOT 1").where(scope.sql, scope.params);
  if (!category.empty()) {
    auto chosen = s.query<ExpenseCategory>().filter_by("name", orm::Value(category)).first();
    // A name that no category holds selects nothing, rather than every expense.
    if (!chosen) return csv_download(out.take(), filename);
    query.where("category_uuid = :export_category", {{"export_category", chosen->uuid}});
  }
  if (start) query.where("date >= :export_start", {{"export_start", orm::format_date(*start)}});
  if (end) query.where("date <= :export_end", {{"export_end", orm::format_date(*end)}});
  const Names names = names_of(s);
  for (const auto& e : query.order_by("date DESC, created_at DESC").all()) {
    std::string category_name = "Uncategorized", recorded_by = "Unknown";
    if (e->category_uuid)
      if (auto it = names.categories.find(*e->category_uuid); it != names.categories.end())
        category_name = it->second["name"].is_string() ? it->second["name"].get<std::string>() : "";
    if (e->recorded_by_user_uuid)
      if (auto it = names.users.find(*e->recorded_by_user_uuid); it != names.users.end())
        recorded_by = it->second["name"].is_string() ? it->second["name"].get<std::string>() : "";
    out.write_row(
        {e->date ? orm::format_date(*e->date) : std::string(), e->description.value_or(""), category_name,
         csv_number(e->amount.value_or(0.0)), e->notes.value_or(""), recorded_by,
         e->created_at ? models::rules::utc_text(*e->created_at, "%Y-%m-%d %H:%M:%S") : std::string()});
  }
  return csv_download(out.take(), filename);
}

}  // namespace kov::routes::finance::records
