/*
 * Maps the store's money records (expenses, assets, supplier purchases, loans and the ledgers
 * beside them) onto their database tables, pairing each column name with a member of the record.
 * Each orm_table() builds its description on the first call and hands back the same object
 * afterwards. Tables refer to one another by name, never by calling another orm_table(), so they
 * can be asked for in any order, even where two of them point at each other. The column names
 * chosen here are also the keys under which field_marks records what changed in a row.
 */
#include "models/finance.h"

namespace kov::models {

using orm::OnDelete;

namespace {

// "now, and at each update": a plain time of the row's last change, beside the listeners' last_updated.
orm::ColumnOptions updated_at_column() { return orm::col().default_with(now_value).on_update(now_value); }

}  // namespace

// The name is unique by itself, with no store or branch in the key, so one database holds a given
// category name once. Expenses are reached through their own category_uuid, which may be null: an
// expense can stand without a category, and code that walks the categories does not meet it.
const orm::Table& ExpenseCategory::orm_table() {
  // A function-local static is built once, even when several threads make the first call, and
  // lives until the program ends, so pointers to its columns stay good. field_marks::marks_text
  // keeps such pointers and writes column names into JSON without escaping them, so a name must
  // stay free of quotes and backslashes.
  static const orm::Table t =
      orm::Table::builder<ExpenseCategory>("expense_category")
          .mixin(tenant_mixin<ExpenseCategory>())
          .column("name", &ExpenseCategory::name, text(100).not_null().unique())
          .column("color", &ExpenseCategory::color, text(20).not_null().default_value("primary"))
          .column("description", &ExpenseCategory::description, long_text())
          .column("created_by_user_uuid", &ExpenseCategory::created_by_user_uuid, uuid_ref("user"))
          .column("updated_at", &ExpenseCategory::updated_at, updated_at_column())
          .one_to_many("expenses", &ExpenseCategory::expenses, "category_uuid")
          .build();
  return t;
}

// The branch is mapped from the field inherited from TenantFields, with its own delete rule:
// removing a branch empties branch_uuid and keeps the expense, so totals per branch must allow for
// rows that have none. Category, recorder and shift may be null as well; date, amount and
// description may not.
const orm::Table& Expense::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Expense>("expense")
          .mixin(tenant_mixin<Expense>())
          .column("date", &Expense::date, orm::col().not_null())
          .column("amount", &Expense::amount, orm::col().not_null())
          .column("description", &Expense::description, long_text().not_null())
          .column("notes", &Expense::notes, long_text())
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .column("category_uuid", &Expense::category_uuid, uuid_ref("expense_category"))
          .column("recorded_by_user_uuid", &Expense::recorded_by_user_uuid, uuid_ref("user"))
          .column("shift_uuid", &Expense::shift_uuid, uuid_ref("pos_shift"))
          .column("updated_at", &Expense::updated_at, updated_at_column())
          .build();
  return t;
}

// The value now, the last revaluation date and its reason are nullable, so an asset never revalued
// can leave them empty beside its required purchase price. They repeat what
// asset_revaluation_history holds: after revaluations to 900 and then 1200, the asset should read
// 1200 with the second one's date and reason. done_once::revalue_in_order brings them to that
// state when two tills revalued the same asset.
const orm::Table& Asset::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Asset>("asset")
          .mixin(tenant_mixin<Asset>())
          .column("name", &Asset::name, text(255).not_null())
          .column("description", &Asset::description, long_text())
          .column("purchase_date", &Asset::purchase_date, orm::col().not_null())
          .column("purchase_price", &Asset::purchase_price, orm::col().not_null())
          .column("current_value", &Asset::current_value)
          .column("depreciation_rate", &Asset::depreciation_rate)
          .column("serial_number", &Asset::serial_number, text(100))
          .column("location", &Asset::location, text(100))
          .column("status", &Asset::status, text(50).not_null().default_value("Active"))
          .column("category", &Asset::category, text(100))
          .column("last_revaluation_date", &Asset::last_revaluation_date)
          .column("revaluation_reason", &Asset::revaluation_reason, long_text())
          .column("recorded_by_user_uuid", &Asset::recorded_by_user_uuid, uuid_ref("user"))
          .column("updated_at", &Asset::updated_at, updated_at_column())
          .build();
  return t;
}

// The defaults agree with each other: a purchase begun without figures has total, paid and balance
// at 0 and the status "unpaid". Nothing in the table ties the three amounts together afterwards,
// so code that changes one must bring the others and the status along. Items belong to their
// purchase: one taken out of the list is deleted, since its purchase_uuid may not be null and it
// could not be kept without a parent.
const orm::Table& PurchaseExpense::orm_table() {
  static const orm::Table t =
      orm::Table::builder<PurchaseExpense>("purchase_expense")
          .mixin(tenant_mixin<PurchaseExpense>())
          .column("date", &PurchaseExpense::date, orm::col().not_null())
          .column("supplier_uuid", &PurchaseExpense::supplier_uuid, uuid_ref("supplier"))
          .column("recorded_by_user_uuid", &PurchaseExpense::recorded_by_user_uuid, uuid_ref("user"))
          .column("total_amount", &PurchaseExpense::total_amount, orm::col().not_null().default_value(0.0))
          .column("amount_paid", &PurchaseExpense::amount_paid, orm::col().not_null().default_value(0.0))
          .column("balance", &PurchaseExpense::balance, orm::col().not_null().default_value(0.0))
          .column("payment_status", &PurchaseExpense::payment_status,
                  text(20).not_null().default_value("unpaid"))
          .column("notes", &PurchaseExpense::notes, long_text())
          // Declared inside CREATE TABLE: SQLite cannot add a constraint to an existing table, and it
          // accepts a reference to a table created later.
          .column("financial_instrument_uuid", &PurchaseExpense::financial_instrument_uuid,
                  orm::col().length(36).references("financial_instrument", "uuid", OnDelete::kNoAction,
                                                   "fk_pe_instrument"))
          .column("updated_at", &PurchaseExpense::updated_at, updated_at_column())
          .one_to_many("items", &PurchaseExpense::items, "purchase_uuid", {.delete_orphan = true})
          .build();
  return t;
}

// The two parents behave differently on delete: removing the purchase takes its lines with it,
// while a product still named on a line cannot be removed. An empty purchase or product uuid
// counts as null and is then refused by not_null, so a blank reference fails at the write. The
// quantity per unit defaults to 1, matching the default unit "Piece", but the quantity in base
// units, the cost per base unit and the line total have no default and must be supplied by the
// writer.
const orm::Table& PurchaseExpenseItem::orm_table() {
  static const orm::Table t =
      orm::Table::builder<PurchaseExpenseItem>("purchase_expense_item")
          .mixin(tenant_mixin<PurchaseExpenseItem>())
          .column("purchase_uuid", &PurchaseExpenseItem::purchase_uuid,
                  uuid_ref("purchase_expense", OnDelete::kCascade).not_null().index().empty_is_null())
          .column("product_uuid", &PurchaseExpenseItem::product_uuid,
                  uuid_ref("product", OnDelete::kRestrict).not_null().index().empty_is_null())
          .column("unit_name", &PurchaseExpenseItem::unit_name, text(50).default_value("Piece"))
          .column("quantity", &PurchaseExpenseItem::quantity, quantity_column().not_null())
          .column("quantity_per_unit", &PurchaseExpenseItem::quantity_per_unit,
                  quantity_column().default_value(1.0))
          .column("quantity_base_units", &PurchaseExpenseItem::quantity_base_units,
                  quantity_column().not_null())
          .column("unit_cost", &PurchaseExpenseItem::unit_cost, orm::col().not_null())
          .column("unit_cost_per_base", &PurchaseExpenseItem::unit_cost_per_base, orm::col().not_null())
          .column("line_total", &PurchaseExpenseItem::line_total, orm::col().not_null())
          .column("previous_unit_cost", &PurchaseExpenseItem::previous_unit_cost)
          .build();
  return t;
}

// The type, amount, outstanding balance, start date and status have no default, so whoever makes
// an instrument must supply them. The customer and the free-text lender or debtor name are both
// nullable, and the table accepts a row with neither. A reversal is a row of its own that names
// the reversed one in the same table; this works during the build because the reference is only a
// table name. is_system_generated defaults to false but is not declared not_null, so a reader must
// be ready for null.
const orm::Table& FinancialInstrument::orm_table() {
  static const orm::Table t =
      orm::Table::builder<FinancialInstrument>("financial_instrument")
          .mixin(tenant_mixin<FinancialInstrument>())
          .column("type", &FinancialInstrument::type, text(50).not_null())
          .column("amount", &FinancialInstrument::amount, orm::col().not_null())
          .column("outstanding_balance", &FinancialInstrument::outstanding_balance, orm::col().not_null())
          .column("interest_rate", &FinancialInstrument::interest_rate)
          .column("start_date", &FinancialInstrument::start_date, orm::col().not_null())
          .column("due_date", &FinancialInstrument::due_date)
          .column("status", &FinancialInstrument::status, text(50).not_null())
          .column("notes", &FinancialInstrument::notes, long_text())
          .column("customer_uuid", &FinancialInstrument::customer_uuid, uuid_ref("customer"))
          .column("lender_or_debtor_name", &FinancialInstrument::lender_or_debtor_name, text(255))
          .column("recorded_by_user_uuid", &FinancialInstrument::recorded_by_user_uuid, uuid_ref("user"))
          .column("related_sale_uuid", &FinancialInstrument::related_sale_uuid, uuid_ref("sale"))
          .column("is_system_generated", &FinancialInstrument::is_system_generated,
                  orm::col().default_value(false))
          .column("reverses_instrument_uuid", &FinancialInstrument::reverses_instrument_uuid,
                  uuid_ref("financial_instrument"))
          .column("reversal_notes", &FinancialInstrument::reversal_notes, long_text())
          .column("original_balance_before_change", &FinancialInstrument::original_balance_before_change)
          // Its own creation time: the same default as the inherited column, but nullable.
          .column("created_at", &SyncFields::created_at, orm::col().default_with(now_value))
          .column("updated_at", &FinancialInstrument::updated_at, updated_at_column())
          .build();
  return t;
}

// The amount uses the exact column type, as the old and new values of a revaluation do, so an
// entry can equal their difference. An entry may be corrected later: if a revaluation from 1000 to
// 1250 wrote 250, and an earlier one from another till turns out to have left 1100,
// done_once::revalue_in_order makes it 150. There is no updated_at here to show such a change.
const orm::Table& OwnerEquityTransaction::orm_table() {
  static const orm::Table t =
      orm::Table::builder<OwnerEquityTransaction>("owner_equity_transaction")
          .mixin(tenant_mixin<OwnerEquityTransaction>())
          .column("transaction_type", &OwnerEquityTransaction::transaction_type, text(50).not_null())
          .column("amount", &OwnerEquityTransaction::amount, exact_amount_column().not_null())
          .column("date", &OwnerEquityTransaction::date, orm::col().not_null())
          .column("reference", &OwnerEquityTransaction::reference, text(100))
          .column("description", &OwnerEquityTransaction::description, long_text())
          .column("related_asset_uuid", &OwnerEquityTransaction::related_asset_uuid, uuid_ref("asset"))
          .column("recorded_by_user_uuid", &OwnerEquityTransaction::recorded_by_user_uuid, uuid_ref("user"))
          .build();
  return t;
}

// Each row keeps the value its till saw before and the value it set, and stays as written even
// when another till's revaluation is later placed before it. old_value can therefore differ from
// the new_value of the row that precedes it by date; the correction goes into the equity entry
// instead. Both values are required, so a first revaluation also needs a starting figure.
const orm::Table& AssetRevaluationHistory::orm_table() {
  static const orm::Table t =
      orm::Table::builder<AssetRevaluationHistory>("asset_revaluation_history")
          .mixin(tenant_mixin<AssetRevaluationHistory>())
          .column("asset_uuid", &AssetRevaluationHistory::asset_uuid,
                  uuid_ref("asset").not_null().empty_is_null())
          .column("old_value", &AssetRevaluationHistory::old_value, exact_amount_column().not_null())
          .column("new_value", &AssetRevaluationHistory::new_value, exact_amount_column().not_null())
          .column("revaluation_date", &AssetRevaluationHistory::revaluation_date, orm::col().not_null())
          .column("reason", &AssetRevaluationHistory::reason, long_text())
          .column("recorded_by_user_uuid", &AssetRevaluationHistory::recorded_by_user_uuid, uuid_ref("user"))
          .build();
  return t;
}

// reference_type and reference_uuid together name the record behind an entry. The uuid is plain
// text of 36 characters, the length of a hyphenated uuid, and not a foreign key, because a key
// could point at one table only. The database therefore neither checks it nor reacts when that
// record is deleted, and a reader must cope with finding nothing. The customer is a real
// reference, required and indexed for reading one customer's entries.
const orm::Table& CreditLedgerEntry::orm_table() {
  static const orm::Table t =
      orm::Table::builder<CreditLedgerEntry>("credit_ledger_entry")
          .mixin(tenant_mixin<CreditLedgerEntry>())
          .column("customer_uuid", &CreditLedgerEntry::customer_uuid,
                  uuid_ref("customer").not_null().index().empty_is_null())
          .column("amount", &CreditLedgerEntry::amount, orm::col().not_null())
          .column("transaction_type", &CreditLedgerEntry::transaction_type, text(32).not_null())
          .column("reference_type", &CreditLedgerEntry::reference_type, text(32))
          .column("reference_uuid", &CreditLedgerEntry::reference_uuid, text(36))
          .column("note", &CreditLedgerEntry::note, long_text())
          .build();
  return t;
}

// Entries hang on their instrument by a required, indexed reference, and an empty uuid is refused
// as null. The instrument keeps its own outstanding_balance column, and nothing in either table
// links that figure to these amounts, so code that adds an entry has to see that the two still
// agree.
const orm::Table& InstrumentLedgerEntry::orm_table() {
  static const orm::Table t =
      orm::Table::builder<InstrumentLedgerEntry>("instrument_ledger_entry")
          .mixin(tenant_mixin<InstrumentLedgerEntry>())
          .column("instrument_uuid", &InstrumentLedgerEntry::instrument_uuid,
                  uuid_ref("financial_instrument").not_null().index().empty_is_null())
          .column("amount", &InstrumentLedgerEntry::amount, orm::col().not_null())
          .column("transaction_type", &InstrumentLedgerEntry::transaction_type, text(32).not_null())
          .column("note", &InstrumentLedgerEntry::note, long_text())
          .build();
  return t;
}

}  // namespace kov::models
