// Money between a customer and the store: store credit adjusted by hand, and a payment taken on one of
// the customer's credit sales. Both work through the financial instruments only; the customer's balance
// is then counted again from them.
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>

#include "config/logging_config.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/http_error.h"
#include "routes/customer/parts.h"

namespace kov::routes::customer {
namespace {

using web::Json;
using web::Request;
using web::Response;
using namespace parts;
namespace rules = models::rules;

constexpr double SETTLE_TOLERANCE = 0.01;

Response credit_refusal(const std::string& message) {
  return web::jsonify({{"success", false}, {"message", message}}, 400);
}

// The customer's open instruments of one kind, oldest first.
std::vector<std::shared_ptr<models::FinancialInstrument>> open_instruments(orm::Session& session,
                                                                           const std::string& customer,
                                                                           const char* type) {
  return session.query<models::FinancialInstrument>()
      .where("customer_uuid = :c AND type = :t AND status = 'Outstanding'", {{"c", customer}, {"t", type}})
      .where(models::active_condition(models::FinancialInstrument::orm_table()))
      .order_by("created_at ASC, rowid ASC")
      .all();
}

}  // namespace

Response adjust_credit(Request& req) {
  orm::Session& session = db(req);
  // The open instruments read below and the settlement written from them must see one state.
  session.begin_write();
  auto customer = find_customer(req);
  if (!customer) web::abort(404);
  const std::string customer_uuid = req.view_args().value("customer_uuid", "");
  try {
    const web::MultiDict& form = req.form();
    const auto amount_text = form.get("amount");
    const std::string notes(text::trim(form.get("notes", "")));
    if (!amount_text || amount_text->empty()) return credit_refusal("Amount is required.");
    const auto amount = finite_number(*amount_text);
    if (!amount) return credit_refusal("Invalid amount format.");
    if (*amount == 0) return credit_refusal("Amount cannot be zero.");
    if (notes.empty()) return credit_refusal("Notes are required for manual adjustments.");

    double remaining = std::fabs(*amount);
    const std::string base_note = "[Manual Adjustment] " + notes + " (Adjusted by " + username_of(req, "") +
                                  " on " + rules::utc_text(models::utcnow(), "%Y-%m-%d %H:%M") + ")";
    const bool credit = *amount > 0;
    // Store credit first pays off what the customer owes; a charge first uses up their store credit.
    for (const auto& fi : open_instruments(session, customer->uuid, credit ? "Receivable" : "Debt")) {
      if (remaining <= SETTLE_TOLERANCE) break;
      const double deduction = std::min(remaining, fi->outstanding_balance.value_or(0.0));
      fi->outstanding_balance = fi->outstanding_balance.value_or(0.0) - deduction;
      remaining -= deduction;
      if (*fi->outstanding_balance <= SETTLE_TOLERANCE) {
        fi->status = "Settled";
        fi->outstanding_balance = 0.0;
      }
      fi->notes = fi->notes.value_or("") + "\n" + base_note + (credit ? " -> Applied " : " -> Deducted ") +
                  rules::naira(deduction) + (credit ? " deduction." : " of store credit.");
      fi->updated_at = models::utcnow();
    }
    if (remaining > SETTLE_TOLERANCE) {
      auto fi = std::make_shared<models::FinancialInstrument>();
      fi->type = credit ? "Debt" : "Receivable";
      fi->customer_uuid = customer->uuid;
      fi->lender_or_debtor_name = customer->name;
      fi->amount = remaining;
      fi->outstanding_balance = remaining;
      fi->start_date = orm::Date{std::chrono::floor<std::chrono::days>(models::utcnow())};
      if (auto user = user_of(req)) fi->recorded_by_user_uuid = user->uuid;
      fi->is_system_generated = false;
      fi->status = "Outstanding";
      fi->store_uuid = customer->store_uuid;
      fi->device_uuid = customer->device_uuid;
      fi->notes = base_note + " (Amount added: " + rules::naira(remaining) +
                  (credit ? " after settling prior receivables)" : " of manual charge)");
      session.add(fi);
    }
    session.flush();
    customer->current_credit_balance = customer->get_total_outstanding_balance(session);
    session.commit();
    return web::jsonify({{"success", true},
                         {"message", "Financial adjustment applied successfully."},
                         {"new_balance", customer->current_credit_balance}});
  } catch (const std::exception& e) {
    roll_back(session);
    app_log()->error("Error adjusting credit for customer {}: {}", customer_uuid, e.what());
    return web::jsonify({{"success", false}, {"message", one_line(e.what())}}, 500);
  }
}

namespace {

Response payment_refusal(const std::string& message, int status = 400) {
  return web::jsonify({{"error", message}}, status);
}

// A JSON number, or text holding a decimal number; none for anything else and for a value that is
// not finite.
std::optional<double> json_number(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return finite_number(v.get<std::string>());
  return std::nullopt;
}

}  // namespace

Response update_customer_sale(Request& req) {
  orm::Session& session = db(req);
  const std::string sale_uuid = req.view_args().value("sale_uuid", "");
  const std::string customer_uuid = req.view_args().value("customer_uuid", "");
  try {
    const std::optional<Json> parsed = req.json_silent();
    if (!parsed || !parsed->is_object())
      throw std::invalid_argument("the request body must be a JSON object");
    const Json& body = *parsed;
    // Two payments on one sale must not both start from the same amount paid.
    session.begin_write();
    auto sale = session.query<models::Sale>()
                    .filter_by("uuid", orm::Value(sale_uuid))
                    .where(store_scope("sale_store"), {{"sale_store", store_of(req)}})
                    .first();
    if (!sale) return payment_refusal("Sale not found", 404);
    if (!sale->customer_uuid || *sale->customer_uuid != customer_uuid)
      return payment_refusal("Sale does not belong to this customer.");

    const double old_paid = sale->amount_paid.value_or(0.0);
    const double old_balance = sale->balance.value_or(0.0);
    double new_paid = 0, payment = 0;
    const auto new_payment_it = body.find("new_payment");
    if (new_payment_it != body.end() && !new_payment_it->is_null()) {
      const auto value = json_number(*new_payment_it);
      if (!value) return payment_refusal("Invalid payment amount.");
      if (*value <= 0) return payment_refusal("Payment amount must be greater than zero.");
      payment = *value;
      new_paid = old_paid + payment;
    } else {
      const auto paid_it = body.find("amount_paid");
      const auto value = paid_it == body.end() ? std::optional<double>(old_paid) : json_number(*paid_it);
      if (!value) return payment_refusal("Invalid number format for amount paid.");
      if (*value < 0) return payment_refusal("Amount paid cannot be negative.");
      new_paid = *value;
      payment = new_paid - old_paid;
    }
    if (const auto mode = body.find("payment_mode"); mode != body.end()) {
      if (mode->is_null())
        sale->payment_mode.reset();
      else if (mode->is_string())
        sale->payment_mode = mode->get<std::string>();
      else
        sale->payment_mode = mode->dump();
    }
    sale->amount_paid = new_paid;
    sale->calculate_balance(session);
    const double new_balance = sale->balance.value_or(0.0);

    // Looked at before the sale rule runs: a receivable that the rule creates gets no payment line.
    if (auto receivable = sale->related_instrument(session); receivable && payment > 0)
      receivable->append_payment_note(payment, new_balance, username_of(req, ""));
    const models::FinancialImpact impact =
        models::FinancialManager::process_sale_financial_impact(session, *sale);
    sale->_financial_instrument_needs_update = false;  // applied once, not again by the commit
    if (!impact.success) {
      roll_back(session);
      return payment_refusal(impact.message, 500);
    }
    const bool has_receivable = sale->related_instrument(session) != nullptr;
    session.commit();
    mark_activity();
    app_log()->info("Customer sale {} payment by {}: Paid +{}, Balance: {} → {}", sale_uuid,
                    username_of(req, ""), rules::naira(payment), rules::shortest(old_balance),
                    rules::shortest(new_balance));
    return web::jsonify({{"success", true},
                         {"message", "Payment of " + rules::naira(payment) +
                                         " recorded. New balance: " + rules::naira(new_balance)},
                         {"new_balance", new_balance},
                         {"new_amount_paid", sale->amount_paid.value_or(0.0)},
                         {"financial_instrument_updated", has_receivable}});
  } catch (const std::exception& e) {
    roll_back(session);
    app_log()->error("Error updating customer sale {}: {}", sale_uuid, e.what());
    return payment_refusal("An unexpected error occurred: " + one_line(e.what()), 500);
  }
}

}  // namespace kov::routes::customer
