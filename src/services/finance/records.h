// The finance registers' records kept by hand: expense categories, expenses, fixed assets with their
// revaluation, and the owners' equity transactions; their writes and the reads of their pages. Rows
// of another store are neither listed nor found; rows without a store belong to every store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/finance.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/finance/figures.h"
#include "services/outcome.h"
#include "services/transaction.h"

namespace kov::services::finance {

using finance::figures::StoreScope;

// What the registers answer for a row the store does not have, each in the words of its record.
inline constexpr const char* kExpenseCategoryNotFound = "Expense category not found.";
inline constexpr const char* kExpenseNotFound = "Expense not found.";
inline constexpr const char* kAssetNotFound = "Asset not found.";
inline constexpr const char* kEquityNotFound = "Equity transaction not found.";
// An expense filed under a category the store does not have (removed, or never its own).
inline constexpr const char* kChosenCategoryGone = "The chosen expense category no longer exists.";

template <class T>
bool in_scope(const T& record, const StoreScope& store) {
  return !store || !record.store_uuid || record.store_uuid->empty() || *record.store_uuid == *store;
}
// The row of that key in the store, deleted or not; null otherwise.
template <class T>
std::shared_ptr<T> find_in_scope(orm::Session& session, const StoreScope& store, const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  auto record = session.get<T>(orm::Value(uuid));
  return record && in_scope(*record, store) ? record : nullptr;
}

// Marks the store's row deleted (deleted already or not) and commits; not_found with `not_found_text`
// when the store has no such row.
template <class T>
Outcome<Done> delete_record(orm::Session& session, const StoreScope& store, const std::string& uuid,
                            const char* not_found_text) {
  WriteTurn turn(session);
  auto record = find_in_scope<T>(session, store, uuid);
  if (!record) return refuse(RefusalKind::not_found, not_found_text);
  record->deleted = true;
  turn.commit();
  return Done{};
}

// ---- Expense categories and expenses ---------------------------------------------------------------

struct CategoryInput {
  std::optional<std::string> name;
  std::string description;
  std::string color = "primary";
};
// Adds a category. Refusals: no name; a name any category holds (deleted ones and other stores' too).
Outcome<Done> add_expense_category(orm::Session& session, const std::optional<std::string>& user_uuid,
                                   const CategoryInput& input);

struct ExpenseInput {
  std::string expense_uuid;  // empty: a new expense
  std::optional<std::string> description;
  double amount = 0.0;
  // The form's date, read once the amount passes: a reader's error reaches the caller.
  std::function<orm::Date()> date;
  std::optional<std::string> category_uuid;  // none: uncategorized
  std::string notes;
  // A new expense belongs to the till's store and branch (STORE_UUID, BRANCH_UUID).
  std::optional<std::string> till_store, till_branch;
};
struct SavedRecord {
  bool created = false;
};
// Adds an expense, or changes the store's one the input names (queued again for the sync). Refusals:
// an amount not above 0, an expense the store does not have (not_found, kExpenseNotFound), a category
// the store does not have (not_found, kChosenCategoryGone; a deleted one of the store is still taken).
Outcome<SavedRecord> save_expense(orm::Session& session, const StoreScope& store,
                                  const std::optional<std::string>& user_uuid, const ExpenseInput& input);

// The store's live categories by name.
std::vector<std::shared_ptr<models::ExpenseCategory>> live_categories(orm::Session& session,
                                                                      const StoreScope& store);
struct CategoryFigures {
  std::shared_ptr<models::ExpenseCategory> category;
  std::int64_t expense_count = 0;
  double total_amount = 0.0;
};
// Each live category with the count and sum of the store's live expenses in it.
std::vector<CategoryFigures> category_figures(orm::Session& session, const StoreScope& store);
// The store's live expenses, latest date first.
std::vector<std::shared_ptr<models::Expense>> live_expenses(orm::Session& session, const StoreScope& store);

struct ExpenseExportFilter {
  std::string category_name;  // empty: every category
  std::optional<orm::Date> first, last;
};
// The store's live expenses for the download, latest first: of the category of that name (a name no
// category holds selects nothing), dated from `first` through `last`.
std::vector<std::shared_ptr<models::Expense>> expenses_to_export(orm::Session& session,
                                                                 const StoreScope& store,
                                                                 const ExpenseExportFilter& filter);

// Every category (deleted ones too: an expense keeps its link) and every user, by uuid.
std::map<std::string, std::shared_ptr<models::ExpenseCategory>> all_categories(orm::Session& session);
std::map<std::string, std::shared_ptr<models::User>> all_users(orm::Session& session);

// ---- Assets -----------------------------------------------------------------------------------------

struct AssetInput {
  std::string asset_uuid;  // empty: a new asset
  std::optional<std::string> name, description, category;
  double purchase_price = 0.0, current_value = 0.0;
  orm::Date purchase_date;
};
// Adds an asset, or changes the store's one the input names (not_found, kAssetNotFound, otherwise).
Outcome<SavedRecord> save_asset(orm::Session& session, const StoreScope& store,
                                const std::optional<std::string>& user_uuid, const AssetInput& input);

struct RevaluationInput {
  std::string asset_uuid;
  double new_value = 0.0;
  // Read once the asset is found: a reader's error reaches the caller.
  std::function<orm::Date()> date;
  std::string reason;
};
struct Revaluation {
  std::string asset_name;
  double old_value = 0.0, new_value = 0.0;
};
// Sets the asset's value with its history row and, when the value changed, an asset_revaluation
// equity transaction of the change from the value read under the write lock (an asset without a
// current value is worth what it cost). Refusal: an asset the store does not have (kAssetNotFound).
Outcome<Revaluation> revalue_asset(orm::Session& session, const StoreScope& store,
                                   const std::optional<std::string>& user_uuid,
                                   const RevaluationInput& input);

// The store's live assets, latest purchase first.
std::vector<std::shared_ptr<models::Asset>> live_assets(orm::Session& session, const StoreScope& store,
                                                        const std::string& category = "");
struct AssetCategoryFigures {
  std::optional<std::string> category;
  std::int64_t count = 0;
  double total_value = 0.0;
};
// The store's live assets grouped by category.
std::vector<AssetCategoryFigures> asset_categories(orm::Session& session, const StoreScope& store);

// ---- Owners' equity ------------------------------------------------------------------------------------

// The page's refusal of a transaction without a type or a positive amount.
inline constexpr const char* kEquityRefusal = "Transaction type and valid amount are required.";

struct EquityInput {
  std::optional<std::string> type;
  double amount = 0.0;
  // Read once the type and amount pass: a reader's error reaches the caller.
  std::function<orm::Date()> date;
  std::string reference, description;
};
// Records an equity transaction, its amount to 2 decimals. Refusal: kEquityRefusal.
Outcome<Done> add_equity_transaction(orm::Session& session, const std::optional<std::string>& user_uuid,
                                     const EquityInput& input);
// Changes the store's transaction. Refusals: not the store's (not_found, kEquityNotFound), kEquityRefusal.
Outcome<Done> edit_equity_transaction(orm::Session& session, const StoreScope& store, const std::string& uuid,
                                      const EquityInput& input);
// Deletes the store's transaction (the data layer keeps its tombstone for the sync); not_found
// (kEquityNotFound) otherwise.
Outcome<Done> delete_equity_transaction(orm::Session& session, const StoreScope& store,
                                        const std::string& uuid);
// The store's live equity transactions, latest first, at most `limit`.
std::vector<std::shared_ptr<models::OwnerEquityTransaction>> equity_transactions(
    orm::Session& session, const StoreScope& store, std::optional<std::int64_t> limit = std::nullopt);

}  // namespace kov::services::finance
