// Financial instruments' note history and edit permission, and the financial manager's services to the
// pages: a sale's financial effect, the edit check with its override, a customer's summary.
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>

#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/text/said.h"
#include "platform/text/text.h"

namespace kov::models {

namespace {

// Taken from the sale rules' constant, so a change there also moves the point at which an
// instrument closes.
constexpr double kPaidOffTolerance = SALE_MONEY_TOLERANCE;
// Gives note times such as "05/Mar/2025 14:30"; both kinds of note line share it.
constexpr const char* kLocalNoteTime = "%d/%b/%Y %H:%M";

// Expects `line` to start with its own newline, as both callers build it. The text goes to two
// places: the full notes, and the lines still waiting for a money entry. Nothing here clears the
// waiting lines.
void attach_line(FinancialInstrument& fi, const std::string& line) {
  const std::string own = text::trimmed(line);
  // Two payments before the next entry give "first\nsecond": the trimmed text drops the caller's
  // newline, so the separator is added here and the first line gets none.
  fi.lines_for_entry += (fi.lines_for_entry.empty() ? "" : "\n") + own;
  // The newline that leads `line` is the separator from the older notes. With no notes, or empty
  // ones, the trimmed form is stored so that the text doesn't open with a blank line.
  if (fi.notes && !fi.notes->empty())
    *fi.notes += line;
  else
    fi.notes = text::trimmed(line);
}

// Both conditions must hold. An unset flag compares unequal to true, so such an instrument counts
// as not managed, and so does a generated one with no sale uuid or an empty one.
bool managed_by_sale_rules(const FinancialInstrument& fi) {
  return fi.is_system_generated == true && fi.related_sale_uuid && !fi.related_sale_uuid->empty();
}

// SUM over no rows is NULL in SQL, not 0, so a customer without matching rows would otherwise have
// no number to read.
double sum_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

}  // namespace

// The caller works out `new_balance`; `amount_paid` appears in the note text and is not subtracted
// here. With a payment of 500 and a new balance of 0, the line shows both, the outstanding balance
// becomes 0 and the status "Paid Off".
void FinancialInstrument::append_payment_note(double amount_paid, double new_balance,
                                              const std::string& recorded_by) {
  // The balance left is a difference of two amounts: its floating-point noise is neither owed, nor
  // enough to keep the instrument open, nor shown.
  new_balance = rounded_money(new_balance);
  // Built from the rounded balance before the clamp below, so an overpayment of 200 is noted as
  // -200 while the outstanding balance is stored as 0.
  const std::string line = "\n[Payment on " + rules::local_text(utcnow(), kLocalNoteTime) + "] Paid " +
                           rules::naira(amount_paid) + " | Balance: " + rules::naira(new_balance) +
                           " | By: " + recorded_by;
  attach_line(*this, line);
  outstanding_balance = std::max(0.0, new_balance);
  if (new_balance <= kPaidOffTolerance) status = "Paid Off";
}

// The paid amounts and `old_balance` serve the note text alone. The stored state follows from
// `new_balance`, which the caller has already computed for the edited sale.
void FinancialInstrument::append_edit_note(double old_paid, double new_paid, double old_balance,
                                           double new_balance, const std::string& recorded_by) {
  new_balance = rounded_money(new_balance);
  const std::string line = "\n[Sale Edit on " + rules::local_text(utcnow(), kLocalNoteTime) +
                           "] Paid: " + rules::naira(old_paid) + " → " + rules::naira(new_paid) +
                           " | Balance: " + rules::naira(old_balance) + " → " + rules::naira(new_balance) +
                           " | By: " + recorded_by;
  attach_line(*this, line);
  // An overpaid sale owes nothing on its receivable; the excess is the sale's separate debt.
  outstanding_balance = std::max(0.0, new_balance);
  if (new_balance <= kPaidOffTolerance) status = "Paid Off";
}

// The user's uuid is ignored: the answer depends on the instrument alone and is the same for every
// user. FinancialManager::validate_financial_instrument_edit is the variant that weighs the role.
std::pair<bool, std::string> FinancialInstrument::validate_edit_permission(
    orm::Session& session, const std::string& instrument_uuid, const std::optional<std::string>&) {
  auto fi = session.get<FinancialInstrument>(instrument_uuid);
  if (!fi) return {false, "Financial instrument not found."};
  if (managed_by_sale_rules(*fi))
    return {false,
            "This financial record is automatically managed by the system. Please edit the related sale to "
            "update financial records."};
  return {true, "Edit allowed."};
}

// The original balance is accepted but unused. Exceptions derived from std::exception end here, so
// a caller that doesn't test `success` would carry on with a session whose changes may be half
// made.
FinancialImpact FinancialManager::process_sale_financial_impact(orm::Session& session, Sale& sale,
                                                                std::optional<double>) {
  try {
    // A null result is a normal outcome, reported as success without an instrument uuid.
    if (auto receivable = sale.update_financial_instrument(session))
      return {true, "Financial records updated successfully", receivable->uuid};
    return {true, "Financial records updated (balance zero, no instrument created)", std::nullopt};
  } catch (const std::exception& e) {
    // The log keeps the raw error text with the sale's uuid; the returned message takes its
    // wording from text::shown_text.
    rules::app_log()->error("Error processing financial impact for sale {}: {}", sale.uuid, e.what());
    return {false,
            std::string("Failed to update financial records: ") +
                text::shown_text(e, "the sale's balance could not be recorded."),
            std::nullopt};
  }
}

std::pair<bool, std::string> FinancialManager::validate_financial_instrument_edit(
    orm::Session& session, const std::string& instrument_uuid, const std::string& user_role) {
  auto fi = session.get<FinancialInstrument>(instrument_uuid);
  if (!fi) return {false, "Financial instrument not found."};
  if (managed_by_sale_rules(*fi)) {
    // Owners rank at or above admins everywhere else, so they get the same override.
    const auto role = state_named<Role>(user_role);
    // Any other role falls through to the refusal, including the default "user".
    if (role == Role::admin || role == Role::owner)
      return {true, "Admin override - edit allowed with caution."};
    return {
        false,
        "This financial record is automatically managed. Please edit the related sale to update financial "
        "records."};
  }
  return {true, "Edit allowed."};
}

std::optional<nlohmann::ordered_json> FinancialManager::get_customer_financial_summary(
    orm::Session& session, const std::string& customer_uuid) {
  auto customer = session.get<Customer>(customer_uuid);
  // An unknown customer gives nullopt, whereas a known one without sales or instruments gets a
  // summary of zero sums.
  if (!customer) return std::nullopt;
  // Deleted sales and instruments no longer weigh on the customer.
  const double sales_balance = sum_or_zero(session.query<Sale>()
                                               .where("customer_uuid = :c", {{"c", customer_uuid}})
                                               .where("deleted IS NOT 1")
                                               .scalar("SUM(balance)"));
  // One query for both types, so receivables and debts can't drift apart in their filters.
  // customer_net_balances repeats these filters in SQL; change both together.
  auto outstanding = [&](const char* type) {
    return sum_or_zero(session.query<FinancialInstrument>()
                           .where("customer_uuid = :c AND type = :t AND status = 'Outstanding'",
                                  {{"c", customer_uuid}, {"t", type}})
                           .where("deleted IS NOT 1")
                           .scalar("SUM(outstanding_balance)"));
  };
  const double receivables = outstanding("Receivable");
  const double debts = outstanding("Debt");
  // The ordered type keeps the keys in the order of the assignments below.
  nlohmann::ordered_json out;
  out["customer_uuid"] = customer_uuid;
  out["customer_name"] = customer->name ? nlohmann::ordered_json(*customer->name) : nlohmann::ordered_json();
  out["total_sales_balance"] = sales_balance;
  out["outstanding_receivables"] = receivables;
  out["outstanding_debts"] = debts;
  // Positive when the customer owes the store: 5000 receivable less 1200 debt gives 3800.
  out["net_balance"] = receivables - debts;
  out["total_spent"] = customer->total_spent.value_or(0.0);
  out["purchase_count"] =
      customer->purchase_count ? nlohmann::ordered_json(*customer->purchase_count) : nlohmann::ordered_json();
  return out;
}

std::unordered_map<std::string, double> FinancialManager::customer_net_balances(orm::Session& session) {
  std::unordered_map<std::string, double> net;
  // Each customer's two sums as the summary reads them one by one, then their difference.
  std::unordered_map<std::string, std::pair<double, double>> sums;
  // Grouping by customer and type yields at most two rows per customer, which the loop brings
  // together in one pair.
  for (const orm::Row& row :
       session.execute("SELECT customer_uuid, type, SUM(outstanding_balance) FROM financial_instrument "
                       "WHERE customer_uuid IS NOT NULL AND status = 'Outstanding' AND deleted IS NOT 1 "
                       "AND type IN ('Receivable', 'Debt') GROUP BY customer_uuid, type")) {
    // The first access creates the pair as 0 and 0, so a customer with just a debt of 1200 ends at
    // -1200.
    auto& [receivables, debts] = sums[row[0].as_text()];
    (row[1].as_text() == "Receivable" ? receivables : debts) = sum_or_zero(row[2]);
  }
  for (const auto& [customer, pair] : sums) net.emplace(customer, pair.first - pair.second);
  return net;
}

}  // namespace kov::models
