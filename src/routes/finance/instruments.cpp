// Receivables and debts: the register with its filters and partial list, entry and editing by hand,
// deletion with the protection of system-generated instruments, and the details and summary answers.
#include <cctype>
#include <map>
#include <set>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/finance/records_internal.h"

namespace kov::routes::finance::records {

namespace {

using models::FinancialInstrument;
namespace fr = services::finance_records;

std::string instrument_type_of(Request& req) { return title_case(req.args().get("type", "Receivable")); }

bool managed_by_sale(const FinancialInstrument& fi) {
  return fi.is_system_generated == true && fi.related_sale_uuid && !fi.related_sale_uuid->empty();
}

// ":<prefix>0, :<prefix>1, ..." for the values, their parameters added to `params`.
std::string in_list(const std::string& prefix, const std::vector<std::string>& values, orm::Params& params) {
  std::string sql;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = prefix + std::to_string(i);
    sql += (i ? ", :" : ":") + name;
    params.emplace_back(name, values[i]);
  }
  return sql;
}

// The rows whose `column` holds one of the keys, by that column's value (`key_of` reads it).
template <class T, class KeyOf>
std::map<std::string, std::shared_ptr<T>> rows_by(orm::Session& session, const std::string& column,
                                                  const std::vector<std::string>& keys, KeyOf key_of) {
  std::map<std::string, std::shared_ptr<T>> out;
  if (keys.empty()) return out;
  orm::Params params;
  const std::string list = in_list("k", keys, params);
  for (auto& r : session.query<T>().where(column + " IN (" + list + ")", params).all())
    if (auto key = key_of(*r)) out[*key] = r;
  return out;
}

template <class T>
std::map<std::string, std::shared_ptr<T>> by_uuid(orm::Session& session,
                                                  const std::vector<std::string>& keys) {
  return rows_by<T>(session, "uuid", keys, [](const T& r) { return std::optional<std::string>(r.uuid); });
}

Json name_of(const std::optional<std::string>& name) { return name ? Json(*name) : Json(); }

// The listed instruments with their customer, recording user, sale and purchase, read in four
// queries whatever the number of rows.
struct Listing {
  Json instruments = Json::array();
  Json purchase_by_instrument = Json::object();
  double total_amount = 0, total_outstanding = 0;
  int active_count = 0;
};

Listing list_instruments(Request& req, const std::string& type, const std::string& status,
                         const std::string& source, const std::string& search) {
  orm::Session& s = db(req);
  std::string sub =
      "SELECT fi.uuid FROM financial_instrument fi "
      "LEFT JOIN customer c ON c.uuid = fi.customer_uuid "
      "LEFT JOIN \"user\" u ON u.uuid = fi.recorded_by_user_uuid "
      "LEFT JOIN purchase_expense pe ON pe.financial_instrument_uuid = fi.uuid "
      "LEFT JOIN supplier sp ON sp.uuid = pe.supplier_uuid "
      "WHERE fi.type = :list_type AND fi.deleted IS NOT 1";
  orm::Params params{{"list_type", type}};
  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "list_store", "fi.store_uuid");
  sub += " AND " + scope.sql;
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  if (!status.empty()) {
    sub += " AND fi.status = :list_status";
    params.emplace_back("list_status", status);
  }
  if (source == "sale")
    sub += " AND fi.related_sale_uuid IS NOT NULL";
  else if (source == "purchase")
    sub += " AND pe.uuid IS NOT NULL";
  else if (source == "manual")
    sub += " AND fi.related_sale_uuid IS NULL AND pe.uuid IS NULL";
  if (!search.empty()) {
    // The text goes in bound; "%" and "_" in it keep their wildcard meaning.
    sub +=
        " AND (c.name LIKE :q OR fi.lender_or_debtor_name LIKE :q OR sp.name LIKE :q OR u.name LIKE :q "
        "OR u.username LIKE :q OR fi.notes LIKE :q OR fi.uuid LIKE :q OR fi.related_sale_uuid LIKE :q "
        "OR pe.uuid LIKE :q)";
    params.emplace_back("q", "%" + search + "%");
  }
  auto rows = s.query<FinancialInstrument>()
                  .where("uuid IN (" + sub + ")", params)
                  .order_by("created_at DESC, rowid DESC")
                  .all();

  std::vector<std::string> keys, customer_keys, user_keys, sale_keys;
  for (const auto& fi : rows) {
    keys.push_back(fi->uuid);
    if (fi->customer_uuid) customer_keys.push_back(*fi->customer_uuid);
    if (fi->recorded_by_user_uuid) user_keys.push_back(*fi->recorded_by_user_uuid);
    if (fi->related_sale_uuid) sale_keys.push_back(*fi->related_sale_uuid);
  }
  const auto customers = by_uuid<models::Customer>(s, customer_keys);
  const auto users = by_uuid<models::User>(s, user_keys);
  const auto sales = by_uuid<models::Sale>(s, sale_keys);
  const auto purchases = rows_by<models::PurchaseExpense>(
      s, "financial_instrument_uuid", keys,
      [](const models::PurchaseExpense& p) { return p.financial_instrument_uuid; });
  std::vector<std::string> supplier_keys;
  for (const auto& [k, p] : purchases)
    if (p->supplier_uuid) supplier_keys.push_back(*p->supplier_uuid);
  const auto suppliers = by_uuid<models::Supplier>(s, supplier_keys);

  Listing out;
  for (const auto& [k, p] : purchases) {
    Json purchase = Json(models::to_dict(*p));
    purchase["supplier"] = Json();
    if (p->supplier_uuid)
      if (auto it = suppliers.find(*p->supplier_uuid); it != suppliers.end())
        purchase["supplier"] = {{"uuid", it->second->uuid}, {"name", name_of(it->second->name)}};
    out.purchase_by_instrument[k] = purchase;
  }
  for (const auto& fi : rows) {
    Json item = Json(models::to_dict(*fi));
    item["customer"] = Json();
    item["user"] = Json();
    item["sale"] = Json();
    if (fi->customer_uuid)
      if (auto it = customers.find(*fi->customer_uuid); it != customers.end())
        item["customer"] = {{"uuid", it->second->uuid}, {"name", name_of(it->second->name)}};
    if (fi->recorded_by_user_uuid)
      if (auto it = users.find(*fi->recorded_by_user_uuid); it != users.end())
        item["user"] = {{"uuid", it->second->uuid},
                        {"name", name_of(it->second->name)},
                        {"username", name_of(it->second->username)}};
    if (fi->related_sale_uuid)
      if (auto it = sales.find(*fi->related_sale_uuid); it != sales.end())
        item["sale"] = {{"uuid", it->second->uuid}, {"total", it->second->total.value_or(0.0)}};
    item["source"] = fi->related_sale_uuid                           ? "sale"
                     : out.purchase_by_instrument.contains(fi->uuid) ? "purchase"
                                                                     : "manual";
    item["party"] = !item["customer"].is_null() ? item["customer"]["name"]
                    : fi->lender_or_debtor_name ? Json(*fi->lender_or_debtor_name)
                    : out.purchase_by_instrument.contains(fi->uuid) &&
                            !out.purchase_by_instrument[fi->uuid]["supplier"].is_null()
                        ? out.purchase_by_instrument[fi->uuid]["supplier"]["name"]
                        : Json();
    out.total_amount += fi->amount.value_or(0.0);
    out.total_outstanding += fi->outstanding_balance.value_or(0.0);
    if (fi->status && *fi->status == "Outstanding") ++out.active_count;
    out.instruments.push_back(std::move(item));
  }
  return out;
}

Response show_register(Request& req) {
  const std::string type = instrument_type_of(req);
  const std::string status = std::string(text::trim(req.args().get("status", "")));
  const std::string source = text::lower(text::trim(req.args().get("source", "")));
  const std::string search = std::string(text::trim(req.args().get("q", "")));
  Listing listing = list_instruments(req, type, status, source, search);

  const bool partial =
      req.args().get("ajax", "") == "1" || req.header("X-Requested-With") == "XMLHttpRequest";
  if (partial) {
    Response page = req.app().render(req, "finance/_instrument_list.html",
                                     {{"instruments", listing.instruments},
                                      {"instrument_type", type},
                                      {"purchase_by_instrument", listing.purchase_by_instrument}});
    return web::jsonify({{"success", true},
                         {"html", page.body},
                         {"total_amount", models::rules::money(listing.total_amount)},
                         {"total_outstanding", models::rules::money(listing.total_outstanding)},
                         {"active_count", listing.active_count}});
  }
  Json customers = Json::array();
  const fr::StoreCondition scope = fr::store_condition(scope_of(req), "customer_store");
  for (const auto& c :
       db(req).query<models::Customer>().where(scope.sql, scope.params).order_by("name").all())
    customers.push_back(
        {{"uuid", c->uuid}, {"name", name_of(c->name)}, {"deleted", c->deleted.value_or(false)}});
  return web::render("finance/financial_instruments.html",
                     {{"active_page", text::lower(type) == "debt" ? "debts" : "receivables"},
                      {"instruments", listing.instruments},
                      {"instrument_type", type},
                      {"customers", customers},
                      {"filters", {{"q", search}, {"status", status}, {"source", source}}},
                      {"purchase_by_instrument", listing.purchase_by_instrument},
                      {"total_amount", listing.total_amount},
                      {"total_outstanding", listing.total_outstanding},
                      {"active_count", listing.active_count}});
}

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

// A payment on a listed instrument: its balance falls by the amount and a note line records it. A debt
// that a purchase carries is paid through the purchase, so that both stay in step.
template <class Back>
Response record_payment(Request& req, FinancialInstrument& instrument, Back back) {
  orm::Session& s = db(req);
  const auto amount = fr::parse_decimal(form_value(req, "payment_amount").value_or(""));
  if (!amount || *amount <= 0) {
    web::flash(req, "Payment amount must be greater than zero.", "error");
    return back();
  }
  if (managed_by_sale(instrument)) {
    web::flash(
        req,
        "This financial record is automatically managed by the system. Please edit the related sale instead.",
        "error");
    return back();
  }
  const double outstanding = instrument.outstanding_balance.value_or(0.0);
  if (*amount > outstanding + 0.005) {
    web::flash(req, "Payment exceeds the outstanding balance of " + models::rules::naira(outstanding) + ".",
               "error");
    return back();
  }
  auto user = signed_in(req);
  const std::string by = user ? user->name.value_or(user->username.value_or("System")) : "System";
  auto purchase = s.query<models::PurchaseExpense>()
                      .filter_by("financial_instrument_uuid", orm::Value(instrument.uuid))
                      .where("deleted IS NOT 1")
                      .first();
  if (purchase) {
    purchase->record_payment(s, *amount, by);
  } else {
    instrument.append_payment_note(*amount, models::rules::round2(outstanding - *amount), by);
    if (instrument.type == "Debt" && instrument.status == "Paid Off") instrument.status = "Settled";
  }
  s.commit();
  mark_activity();
  web::flash(req, "Payment of " + models::rules::naira(*amount) + " recorded.", "success");
  return back();
}

// The entry form: a new instrument of the URL's kind, or the hand-kept instrument it names.
Response save_instrument(Request& req) {
  const std::string type = instrument_type_of(req);
  auto back = [&] { return redirect_to(req, "finance.manage_financial_instruments", {{"type", type}}); };
  orm::Session& s = db(req);
  // A payment is checked against the balance it then lowers, and an edit against the record's being
  // live and kept by hand: each check sees the state its write changes.
  s.begin_write();
  try {
    const std::string instrument_uuid = form_value(req, "instrument_uuid").value_or("");
    std::shared_ptr<FinancialInstrument> instrument;
    if (!instrument_uuid.empty()) {
      instrument = find_in_scope<FinancialInstrument>(req, instrument_uuid);
      if (!instrument || instrument->deleted.value_or(false)) {
        web::flash(req, "Financial instrument not found.", "error");
        return back();
      }
    }
    if (instrument && form_value(req, "payment_amount")) return record_payment(req, *instrument, back);
    const auto customer_uuid = non_empty(form_value(req, "customer_uuid"));
    const auto lender = form_value(req, "lender_or_debtor_name");
    const double amount = to_number(form_value(req, "amount"));
    const auto balance_text = form_value(req, "outstanding_balance");
    const double balance = balance_text ? to_number(balance_text) : amount;
    const auto start_text = form_value(req, "start_date");
    const std::string due_text = form_value(req, "due_date").value_or("");
    const std::string status = form_value(req, "status").value_or("Outstanding");
    const std::string notes = form_value(req, "notes").value_or("");
    const std::string rate_text = std::string(text::trim(form_value(req, "interest_rate").value_or("")));
    if (amount <= 0) {
      web::flash(req, "Amount must be greater than zero.", "error");
      return back();
    }
    const orm::Date start = to_date(start_text);
    const std::optional<orm::Date> due = due_text.empty() ? std::nullopt : std::optional(to_date(due_text));
    std::optional<double> rate;
    if (!rate_text.empty()) {
      rate = fr::parse_decimal(rate_text);
      if (!rate) {
        web::flash(req, "Invalid interest rate.", "danger");
        return back();
      }
    }
    // A purchase's debt without a sale is kept by hand like any other; a sale's instrument follows
    // the sale.
    const auto party_name = customer_uuid ? std::nullopt : lender;
    std::string message;
    if (instrument) {
      if (managed_by_sale(*instrument)) {
        web::flash(
            req,
            "This financial record is automatically managed by the system. Please edit the related sale "
            "instead.",
            "error");
        return back();
      }
      instrument->amount = amount;
      instrument->outstanding_balance = balance;
      instrument->start_date = start;
      instrument->due_date = due;
      instrument->status = status;
      instrument->notes = notes;
      instrument->interest_rate = rate;
      instrument->customer_uuid = customer_uuid;
      if (type != "Receivable") instrument->lender_or_debtor_name = party_name;
      message = "Financial instrument updated successfully.";
    } else {
      auto fi = std::make_shared<FinancialInstrument>();
      fi->type = type;
      fi->amount = amount;
      fi->outstanding_balance = balance;
      fi->start_date = start;
      fi->due_date = due;
      fi->status = status;
      fi->notes = notes;
      fi->interest_rate = rate;
      fi->recorded_by_user_uuid = user_uuid(req);
      fi->is_system_generated = false;
      if (auto user = signed_in(req); user && user->store_uuid && !user->store_uuid->empty())
        fi->store_uuid = user->store_uuid;
      fi->customer_uuid = customer_uuid;
      if (type != "Receivable") fi->lender_or_debtor_name = party_name;
      s.add(fi);
      message = "Financial instrument created successfully.";
    }
    s.commit();
    mark_activity();
    web::flash(req, message, "success");
  } catch (const std::exception& e) {
    s.rollback();
    models::rules::app_log()->error("Error saving financial instrument: {}", e.what());
    web::flash(req, "An error occurred: " + user_error_text(e), "error");
  }
  return back();
}

Json error_json(const std::string& message) { return {{"error", message}}; }

}  // namespace

Response manage_financial_instruments(Request& req) {
  return req.method() == "POST" ? save_instrument(req) : show_register(req);
}

Response delete_financial_instrument(Request& req) {
  const std::string uuid = path_arg(req, "instrument_uuid");
  orm::Session& s = db(req);
  // Whether a sale keeps the record is read in the transaction that deletes it.
  s.begin_write();
  auto instrument = find_in_scope<FinancialInstrument>(req, uuid);
  if (!instrument) web::abort(404);
  try {
    const std::string type = instrument->type.value_or("");
    if (managed_by_sale(*instrument))
      return web::jsonify(
          error_json("Cannot delete system-generated financial instrument. Delete or edit the "
                     "related sale instead."),
          400);
    const std::string role = signed_in(req) ? signed_in(req)->role.value_or("") : "";
    // Owners rank with admins: both may remove a system-generated instrument that no sale keeps.
    if (instrument->is_system_generated == true && role != "admin" && role != "owner")
      return web::jsonify(
          error_json("Only administrators can delete system-generated financial instruments."), 403);
    instrument->deleted = true;
    s.commit();
    mark_activity();
    web::flash(req, "Financial instrument deleted successfully.", "success");
    return redirect_to(req, "finance.manage_financial_instruments", {{"type", type}});
  } catch (const std::exception& e) {
    s.rollback();
    models::rules::app_log()->error("Error deleting financial instrument {}: {}", uuid, e.what());
    return web::jsonify(error_json("Failed to delete: " + user_error_text(e)), 500);
  }
}

Response get_financial_instrument_details(Request& req) {
  const std::string uuid = path_arg(req, "instrument_uuid");
  auto instrument = find_in_scope<FinancialInstrument>(req, uuid);
  if (!instrument || instrument->deleted.value_or(false)) web::abort(404);
  orm::Session& s = db(req);
  Json details = Json(models::to_dict(*instrument));
  if (instrument->related_sale_uuid && !instrument->related_sale_uuid->empty()) {
    if (auto sale = s.get<models::Sale>(orm::Value(*instrument->related_sale_uuid))) {
      auto number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
      details["related_sale"] = {
          {"id", sale->uuid},
          {"sale_date",
           sale->sale_date ? Json(models::rules::utc_text(*sale->sale_date, "%Y-%m-%dT%H:%M:%S")) : Json()},
          {"total", number(sale->total)},
          {"amount_paid", number(sale->amount_paid)},
          {"balance", number(sale->balance)}};
    }
  }
  const std::string role = signed_in(req) ? signed_in(req)->role.value_or("") : "";
  const auto [can_edit, message] =
      models::FinancialManager::validate_financial_instrument_edit(s, uuid, role);
  details["can_edit"] = can_edit;
  details["edit_message"] = message;
  return web::jsonify(details);
}

Response financial_instruments_summary(Request& req) {
  orm::Session& s = db(req);
  const auto store = scope_of(req);
  const fr::OutstandingTotals totals = fr::outstanding_totals(s, store);
  const fr::StoreCondition scope = fr::store_condition(store, "summary_store");
  Json status_counts = Json::object();
  for (const orm::Row& row : s.query<FinancialInstrument>()
                                 .where("deleted IS NOT 1")
                                 .where(scope.sql, scope.params)
                                 .group_by("status")
                                 .rows("status, COUNT(uuid)"))
    status_counts[row[0].is_null() ? "None" : row[0].as_text()] = row[1].as_integer();
  const fr::StoreCondition fi_scope = fr::store_condition(store, "debtor_store", "fi.store_uuid");
  Json top = Json::array();
  for (const orm::Row& row :
       s.execute("SELECT c.name, SUM(fi.outstanding_balance) AS total_owed FROM customer c "
                 "JOIN financial_instrument fi ON c.uuid = fi.customer_uuid "
                 "WHERE fi.type = 'Receivable' AND fi.status = 'Outstanding' AND fi.deleted IS NOT 1 AND " +
                     fi_scope.sql + " GROUP BY c.name ORDER BY total_owed DESC, c.name LIMIT 5",
                 fi_scope.params))
    top.push_back({{"name", row[0].is_null() ? Json() : Json(row[0].as_text())},
                   {"amount", row[1].is_null() ? 0.0 : row[1].as_real()}});
  return web::jsonify({{"outstanding_receivables", totals.receivables},
                       {"outstanding_debts", totals.debts},
                       {"net_position", totals.net()},
                       {"status_counts", status_counts},
                       {"top_debtors", top}});
}

}  // namespace kov::routes::finance::records
