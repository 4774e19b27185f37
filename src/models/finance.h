// Money outside the sales themselves: expenses and their categories, fixed assets and revaluations,
// purchases from suppliers with their lines, receivables and debts, owners' equity and the two
// append-only balance ledgers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "models/base.h"

namespace kov::models {

struct Expense;
struct PurchaseExpenseItem;
struct Sale;

// `expense_category`: name unique over the whole table, soft-deleted rows included.
struct ExpenseCategory : orm::Model<ExpenseCategory>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::string color = "primary";
  std::optional<std::string> description;
  std::optional<std::string> created_by_user_uuid;
  std::optional<orm::Timestamp> updated_at;

  orm::Collection<Expense> expenses;

  static const orm::Table& orm_table();
};

// `expense`: a dated expense; a till payout is an expense tied to the cashier's shift.
struct Expense : orm::Model<Expense>, SyncFields, TenantFields {
  std::optional<orm::Date> date;
  std::optional<double> amount;
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::optional<std::string> category_uuid;
  std::optional<std::string> recorded_by_user_uuid;
  std::optional<std::string> shift_uuid;
  std::optional<orm::Timestamp> updated_at;

  static const orm::Table& orm_table();
};

// `asset`: a fixed asset; "Active" is the only status the system writes.
struct Asset : orm::Model<Asset>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<orm::Date> purchase_date;
  std::optional<double> purchase_price;
  std::optional<double> current_value;
  std::optional<double> depreciation_rate;
  std::optional<std::string> serial_number;
  std::optional<std::string> location;
  std::string status = "Active";
  std::optional<std::string> category;
  std::optional<orm::Date> last_revaluation_date;
  std::optional<std::string> revaluation_reason;
  std::optional<std::string> recorded_by_user_uuid;
  std::optional<orm::Timestamp> updated_at;

  static const orm::Table& orm_table();
};

// `purchase_expense`: a purchase from a supplier; "unpaid", "partial" or "paid".
struct PurchaseExpense : orm::Model<PurchaseExpense>, SyncFields, TenantFields {
  std::optional<orm::Date> date;
  std::optional<std::string> supplier_uuid;
  std::optional<std::string> recorded_by_user_uuid;
  double total_amount = 0.0;
  double amount_paid = 0.0;
  double balance = 0.0;
  std::string payment_status = "unpaid";
  std::optional<std::string> notes;
  // The supplier debt; the data layer writes it after both rows exist when they are new together.
  std::optional<std::string> financial_instrument_uuid;
  std::optional<orm::Timestamp> updated_at;

  orm::Collection<PurchaseExpenseItem> items;

  // Records a payment of `amount` (not a running total): amount paid, balance and status, and the
  // linked debt's outstanding balance, status and a "[Payment ...]" note line. Refused with
  // std::invalid_argument ("Payment amount must be positive.") for zero or less. No flush, no commit.
  void record_payment(orm::Session& session, double amount, const std::string& recorded_by = "System");
  std::string repr() const;  // "<PurchaseExpense <uuid> 2025-03-05 ₦1500.0>"
  static const orm::Table& orm_table();
};

// `purchase_expense_item`: one line of a purchase, bought in a (bulk) unit.
struct PurchaseExpenseItem : orm::Model<PurchaseExpenseItem>, SyncFields, TenantFields {
  std::string purchase_uuid;
  std::string product_uuid;
  std::optional<std::string> unit_name;
  std::optional<double> quantity;
  std::optional<double> quantity_per_unit;
  std::optional<double> quantity_base_units;
  std::optional<double> unit_cost;
  std::optional<double> unit_cost_per_base;
  std::optional<double> line_total;
  std::optional<double> previous_unit_cost;

  // "<PurchaseExpenseItem <uuid> Rice x2.000 Bag (100.000 pieces) @ ₦500.0>"; "Unknown" without a
  // product name.
  std::string repr(const std::optional<std::string>& product_name) const;
  static const orm::Table& orm_table();
};

// `financial_instrument`: money owed to the store ("Receivable") or by it ("Debt"); status
// "Outstanding", "Paid Off", "Settled" or "Reversed".
struct FinancialInstrument : orm::Model<FinancialInstrument>, SyncFields, TenantFields {
  std::optional<std::string> type;
  std::optional<double> amount;
  std::optional<double> outstanding_balance;
  std::optional<double> interest_rate;
  std::optional<orm::Date> start_date;
  std::optional<orm::Date> due_date;
  std::optional<std::string> status;
  std::optional<std::string> notes;
  std::optional<std::string> customer_uuid;
  std::optional<std::string> lender_or_debtor_name;
  std::optional<std::string> recorded_by_user_uuid;
  std::optional<std::string> related_sale_uuid;
  std::optional<bool> is_system_generated;
  std::optional<std::string> reverses_instrument_uuid;
  std::optional<std::string> reversal_notes;
  std::optional<double> original_balance_before_change;
  std::optional<orm::Timestamp> updated_at;

  // Appends "[Payment on <local time>] Paid ₦x | Balance: ₦y | By: who" and moves the outstanding
  // balance to max(0, new_balance); "Paid Off" at 0.01 or less.
  void append_payment_note(double amount_paid, double new_balance, const std::string& recorded_by = "System");
  // Appends "[Sale Edit on <local time>] Paid: ₦a → ₦b | Balance: ₦c → ₦d | By: who"; the outstanding
  // balance becomes max(0, new_balance) (an overpayment is the sale's separate debt); "Paid Off" at
  // 0.01 or less.
  void append_edit_note(double old_paid, double new_paid, double old_balance, double new_balance,
                        const std::string& recorded_by = "System");

  // In memory only: the lines appended to the notes since the last money entry was recorded on the
  // instrument, which that entry keeps as its note. The notes a till shows are made again from the
  // entries' notes after each pull, so two payments taken apart both keep their line.
  std::string lines_for_entry;
  // Whether the instrument may be edited directly: not when the sale rules manage it.
  static std::pair<bool, std::string> validate_edit_permission(orm::Session& session,
                                                               const std::string& instrument_uuid,
                                                               const std::optional<std::string>& user_uuid);
  static const orm::Table& orm_table();
};

// What FinancialManager::process_sale_financial_impact reports; callers roll back when !success.
struct FinancialImpact {
  bool success = false;
  std::string message;
  std::optional<std::string> instrument_uuid;
};

// The static operations on sales, instruments and customers (no table).
class FinancialManager {
 public:
  // Applies a sale's balance to its instruments (Sale::update_financial_instrument). A failure comes
  // back as success false with "Failed to update financial records: <error>" and is logged.
  static FinancialImpact process_sale_financial_impact(orm::Session& session, Sale& sale,
                                                       std::optional<double> original_balance = std::nullopt);
  // Edit permission with the override of owners and admins on instruments the sale rules manage.
  static std::pair<bool, std::string> validate_financial_instrument_edit(
      orm::Session& session, const std::string& instrument_uuid, const std::string& user_role = "user");
  // customer_uuid, customer_name, total_sales_balance, outstanding_receivables, outstanding_debts,
  // net_balance, total_spent, purchase_count (in this order) over live rows; empty for an unknown
  // customer.
  static std::optional<nlohmann::ordered_json> get_customer_financial_summary(
      orm::Session& session, const std::string& customer_uuid);
  // Every customer's net_balance as the summary counts it (live outstanding receivables less live
  // outstanding debts), by customer uuid, in one grouped read; a customer with none is absent.
  static std::unordered_map<std::string, double> customer_net_balances(orm::Session& session);
};

// `owner_equity_transaction`: "initial_capital", "additional_investment", "owner_withdrawal",
// "asset_revaluation" or "retained_earnings_adjustment". The amount is exact to two decimals.
struct OwnerEquityTransaction : orm::Model<OwnerEquityTransaction>, SyncFields, TenantFields {
  std::optional<std::string> transaction_type;
  std::optional<double> amount;
  std::optional<orm::Date> date;
  std::optional<std::string> reference;
  std::optional<std::string> description;
  std::optional<std::string> related_asset_uuid;
  std::optional<std::string> recorded_by_user_uuid;

  static const orm::Table& orm_table();
};

// `asset_revaluation_history`: one revaluation of an asset, both values exact to two decimals.
struct AssetRevaluationHistory : orm::Model<AssetRevaluationHistory>, SyncFields, TenantFields {
  std::string asset_uuid;
  std::optional<double> old_value;
  std::optional<double> new_value;
  std::optional<orm::Date> revaluation_date;
  std::optional<std::string> reason;
  std::optional<std::string> recorded_by_user_uuid;

  static const orm::Table& orm_table();
};

// `credit_ledger_entry`: append-only change of a customer's debt (positive: the debt grew).
struct CreditLedgerEntry : orm::Model<CreditLedgerEntry>, SyncFields, TenantFields {
  std::string customer_uuid;
  std::optional<double> amount;
  std::optional<std::string> transaction_type;
  std::optional<std::string> reference_type;
  std::optional<std::string> reference_uuid;
  std::optional<std::string> note;

  static const orm::Table& orm_table();
};

// `instrument_ledger_entry`: append-only change of a financial instrument's balance.
struct InstrumentLedgerEntry : orm::Model<InstrumentLedgerEntry>, SyncFields, TenantFields {
  std::string instrument_uuid;
  std::optional<double> amount;
  std::optional<std::string> transaction_type;
  std::optional<std::string> note;

  static const orm::Table& orm_table();
};

}  // namespace kov::models
