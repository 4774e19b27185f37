/*
 * Writes and reads the rows behind the finance pages, turning form input into ORM records and
 * records into lists and totals. A write opens a WriteTurn before it looks up or changes a row and
 * commits as its last step, so a refusal on the way returns without reaching the commit. Edits
 * fetch their row through find_in_scope, which hides rows of another store. The page reads combine
 * the kLive condition with a store condition, while the lookup maps of categories and users take
 * the whole table. The functions share no state except the session passed to them.
 */
#include "services/finance/records.h"

#include "models/rule_text.h"
#include "services/transaction.h"

namespace kov::services::finance {
namespace {

using models::Asset;
using models::Expense;
using models::ExpenseCategory;
using models::OwnerEquityTransaction;
namespace fr = finance::figures;
namespace rules = models::rules;

// IS NOT also accepts a null flag, so a row whose deleted column was never set counts as live;
// with <> the comparison would yield null and drop it.
constexpr const char* kLive = "deleted IS NOT 1";

// SQL's SUM gives null, not 0, when all the values it meets are null, so the sums below pass
// through here.
double sum_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

// The order matters: the type is dereferenced only once it is known to be present. An amount of 0
// or less fails.
bool acceptable(const EquityInput& in) { return in.type && !in.type->empty() && in.amount > 0; }

// Call only after acceptable() has passed, since the type is dereferenced unchecked. It is shared
// by add and edit, so it leaves the recorder alone: add sets that itself and an edit keeps the
// first one.
void fill_equity(OwnerEquityTransaction& t, const EquityInput& in) {
  t.transaction_type = *in.type;
  t.amount = rules::round2(in.amount);
  t.date = in.date();
  t.reference = in.reference;
  t.description = in.description;
}

}  // namespace

// ---- Expense categories and expenses ---------------------------------------------------------------

Outcome<Done> add_expense_category(orm::Session& session, const std::optional<std::string>& user_uuid,
                                   const CategoryInput& in) {
  // Needs no database, so it is refused before the write lock is taken.
  if (!in.name || in.name->empty()) return refuse("Category name is required.");
  // The name is checked and written under the write lock: two tills cannot add the same name.
  WriteTurn turn(session);
  // Names are unique over the whole table, deleted rows and other stores included.
  if (session.query<ExpenseCategory>().filter_by("name", orm::Value(*in.name)).count() > 0)
    return refuse(RefusalKind::conflict, "A category with this name already exists.");
  auto category = std::make_shared<ExpenseCategory>();
  category->name = *in.name;
  category->description = in.description;
  category->color = in.color;
  category->created_by_user_uuid = user_uuid;
  session.add(category);
  turn.commit();
  return Done{};
}

Outcome<SavedRecord> save_expense(orm::Session& session, const StoreScope& store,
                                  const std::optional<std::string>& user_uuid, const ExpenseInput& in) {
  if (in.amount <= 0) return refuse("Amount must be greater than zero.");
  WriteTurn turn(session);
  // Read before the lookups: an error from the form's date reaches the caller ahead of any
  // not-found refusal, with no record touched yet.
  const orm::Date date = in.date();
  const bool editing = !in.expense_uuid.empty();
  // An edit can also find a row already marked deleted, because find_in_scope does not look at the
  // flag. A new record is never null, so the refusal below can only concern an edit.
  auto expense =
      editing ? find_in_scope<Expense>(session, store, in.expense_uuid) : std::make_shared<Expense>();
  if (!expense) return refuse(RefusalKind::not_found, kExpenseNotFound);
  // Checked in the turn that writes: a category another till removed for good, or one of another
  // store, is said as gone rather than failing on its key.
  if (in.category_uuid && !find_in_scope<ExpenseCategory>(session, store, *in.category_uuid))
    return refuse(RefusalKind::not_found, kChosenCategoryGone);
  expense->description = in.description;
  expense->amount = in.amount;
  expense->date = date;
  expense->category_uuid = in.category_uuid;
  expense->notes = in.notes;
  if (editing) {
    // Not pushed since the change: the sync queues it again.
    expense->last_synced = std::nullopt;
  } else {
    // Recorder, store and branch are set at creation only; an edit by another user or from another
    // till leaves them as they were.
    expense->recorded_by_user_uuid = user_uuid;
    expense->store_uuid = in.till_store;
    expense->branch_uuid = in.till_branch;
    session.add(expense);
  }
  turn.commit();
  return SavedRecord{!editing};
}

std::vector<std::shared_ptr<ExpenseCategory>> live_categories(orm::Session& session,
                                                              const StoreScope& store) {
  const fr::StoreCondition scope = fr::store_condition(store, "category_store");
  return session.query<ExpenseCategory>().where(kLive).where(scope.sql, scope.params).order_by("name").all();
}

std::vector<CategoryFigures> category_figures(orm::Session& session, const StoreScope& store) {
  // Only rows with a category reach the grouping, so the key read from the first column is never
  // null. With expenses of 10 and 20 in one category and 5 in none, that category gets a count of
  // 2 and a sum of 30, and the 5 appears nowhere.
  const fr::StoreCondition scope = fr::store_condition(store, "expense_store");
  // The store's live expenses counted and summed by category in one pass; a category none of them names
  // keeps its 0 and 0.00.
  std::map<std::string, std::pair<std::int64_t, double>> by_category;
  for (const orm::Row& row : session.execute(
           "SELECT category_uuid, COUNT(*), SUM(amount) FROM " +
               orm::quote_identifier(Expense::orm_table().name()) + " WHERE " + kLive + " AND " + scope.sql +
               " AND category_uuid IS NOT NULL GROUP BY category_uuid",
           scope.params))
    by_category[row[0].as_text()] = {row[1].as_integer(), sum_or_zero(row[2])};
  std::vector<CategoryFigures> out;
  // The live categories drive the result and its name order. Sums found for a category that is
  // deleted or outside the store are dropped here, so the figures may add up to less than the
  // store's live expenses.
  for (const auto& c : live_categories(session, store)) {
    const auto found = by_category.find(c->uuid);
    if (found == by_category.end())
      out.push_back({c, 0, 0.0});
    else
      out.push_back({c, found->second.first, found->second.second});
  }
  return out;
}

std::vector<std::shared_ptr<Expense>> live_expenses(orm::Session& session, const StoreScope& store) {
  const fr::StoreCondition scope = fr::store_condition(store, "expense_store");
  // Expenses of the same date are ordered by creation time, newest first.
  return session.query<Expense>()
      .where(kLive)
      .where(scope.sql, scope.params)
      .order_by("date DESC, created_at DESC")
      .all();
}

std::vector<std::shared_ptr<Expense>> expenses_to_export(orm::Session& session, const StoreScope& store,
                                                         const ExpenseExportFilter& f) {
  const fr::StoreCondition scope = fr::store_condition(store, "export_store");
  auto query = session.query<Expense>().where(kLive).where(scope.sql, scope.params);
  if (!f.category_name.empty()) {
    // Looked up over the whole table, deleted categories included, so their expenses can still be
    // exported. One row is enough because add_expense_category refuses a name already held. The
    // store condition on the expenses still applies.
    auto chosen = session.query<ExpenseCategory>().filter_by("name", orm::Value(f.category_name)).first();
    // A name that no category holds selects nothing, rather than every expense.
    if (!chosen) return {};
    query.where("category_uuid = :export_category", {{"export_category", chosen->uuid}});
  }
  // Each bound is optional and includes its own day: the same date in both selects that single
  // day, and a first date after the last selects nothing.
  if (f.first) query.where("date >= :export_start", {{"export_start", orm::format_date(*f.first)}});
  if (f.last) query.where("date <= :export_end", {{"export_end", orm::format_date(*f.last)}});
  return query.order_by("date DESC, created_at DESC").all();
}

std::map<std::string, std::shared_ptr<ExpenseCategory>> all_categories(orm::Session& session) {
  std::map<std::string, std::shared_ptr<ExpenseCategory>> out;
  // No live or store filter, so a link from an older expense to a deleted category still finds its
  // name.
  for (auto& c : session.query<ExpenseCategory>().all()) out[c->uuid] = c;
  return out;
}

std::map<std::string, std::shared_ptr<models::User>> all_users(orm::Session& session) {
  std::map<std::string, std::shared_ptr<models::User>> out;
  // Unfiltered like the categories, so whoever recorded a row can be looked up whatever that
  // user's state.
  for (auto& u : session.query<models::User>().all()) out[u->uuid] = u;
  return out;
}

// ---- Assets -----------------------------------------------------------------------------------------

Outcome<SavedRecord> save_asset(orm::Session& session, const StoreScope& store,
                                const std::optional<std::string>& user_uuid, const AssetInput& in) {
  WriteTurn turn(session);
  const bool editing = !in.asset_uuid.empty();
  // An empty key means a new asset; otherwise the store's row is loaded, and null means it has
  // none by that key.
  auto asset = editing ? find_in_scope<Asset>(session, store, in.asset_uuid) : std::make_shared<Asset>();
  if (!asset) return refuse(RefusalKind::not_found, kAssetNotFound);
  asset->name = in.name;
  asset->description = in.description;
  asset->category = in.category;
  asset->purchase_price = in.purchase_price;
  // Overwrites the value directly, with no history row and no equity entry; those come only from
  // revalue_asset.
  asset->current_value = in.current_value;
  asset->purchase_date = in.purchase_date;
  // The recorder is the user who first entered the asset, so an edit does not replace it.
  if (!editing) {
    asset->recorded_by_user_uuid = user_uuid;
    session.add(asset);
  }
  turn.commit();
  return SavedRecord{!editing};
}

Outcome<Revaluation> revalue_asset(orm::Session& session, const StoreScope& store,
                                   const std::optional<std::string>& user_uuid, const RevaluationInput& in) {
  // The equity entry is the change from the value read here: no other revaluation may come between.
  WriteTurn turn(session);
  auto asset = find_in_scope<Asset>(session, store, in.asset_uuid);
  if (!asset) return refuse(RefusalKind::not_found, kAssetNotFound);
  // An asset recorded without a current value is still worth what it cost.
  const double old_value = asset->current_value.value_or(asset->purchase_price.value_or(0.0));
  const orm::Date date = in.date();
  const double change = in.new_value - old_value;
  asset->current_value = in.new_value;
  asset->last_revaluation_date = date;
  asset->revaluation_reason = in.reason;
  // An unchanged value adds no equity entry, but the asset's revaluation date and reason and the
  // history row are still written.
  if (change != 0) {
    auto t = std::make_shared<OwnerEquityTransaction>();
    t->transaction_type = "asset_revaluation";
    // The amount is signed: going from 500 to 450 records -50. This entry is built directly and
    // does not pass acceptable(), which would refuse a negative amount.
    t->amount = rules::round2(change);
    t->date = date;
    t->description = "Revaluation of " + asset->name.value_or("") + ": " + in.reason;
    t->related_asset_uuid = asset->uuid;
    t->recorded_by_user_uuid = user_uuid;
    session.add(t);
  }
  // Written in the same turn as the asset and the equity entry, so one commit covers all three.
  auto history = std::make_shared<models::AssetRevaluationHistory>();
  history->asset_uuid = asset->uuid;
  history->old_value = rules::round2(old_value);
  history->new_value = rules::round2(in.new_value);
  history->revaluation_date = date;
  history->reason = in.reason;
  history->recorded_by_user_uuid = user_uuid;
  session.add(history);
  turn.commit();
  // Returns the values as read and entered; only the stored history and equity amounts are
  // rounded.
  return Revaluation{asset->name.value_or(""), old_value, in.new_value};
}

std::vector<std::shared_ptr<Asset>> live_assets(orm::Session& session, const StoreScope& store,
                                                const std::string& category) {
  const fr::StoreCondition scope =
      fr::store_condition(store, category.empty() ? "asset_store" : "export_store");
  auto query = session.query<Asset>().where(kLive).where(scope.sql, scope.params);
  // An empty category means no filter, not assets without one. An asset whose category is null
  // never matches a named one.
  if (!category.empty()) query.where("category = :export_category", {{"export_category", category}});
  return query.order_by("purchase_date DESC, created_at DESC").all();
}

std::vector<AssetCategoryFigures> asset_categories(orm::Session& session, const StoreScope& store) {
  const fr::StoreCondition scope = fr::store_condition(store, "asset_store");
  std::vector<AssetCategoryFigures> out;
  // Assets with a null category form one group, passed on as nullopt. SUM skips null values while
  // the count does not: two assets, one worth 100 and one without a current value, give a count of
  // 2 and a total of 100.
  for (const orm::Row& row : session.query<Asset>()
                                 .where(kLive)
                                 .where(scope.sql, scope.params)
                                 .group_by("category")
                                 .rows("category, COUNT(uuid) AS count, SUM(current_value) AS total_value"))
    out.push_back({row[0].is_null() ? std::nullopt : std::optional<std::string>(row[0].as_text()),
                   row[1].as_integer(), sum_or_zero(row[2])});
  return out;
}

// ---- Owners' equity ------------------------------------------------------------------------------------

Outcome<Done> add_equity_transaction(orm::Session& session, const std::optional<std::string>& user_uuid,
                                     const EquityInput& in) {
  // No existing row is involved, so bad input is refused before the lock is taken.
  if (!acceptable(in)) return refuse(kEquityRefusal);
  WriteTurn turn(session);
  auto t = std::make_shared<OwnerEquityTransaction>();
  fill_equity(*t, in);
  t->recorded_by_user_uuid = user_uuid;
  session.add(t);
  turn.commit();
  return Done{};
}

Outcome<Done> edit_equity_transaction(orm::Session& session, const StoreScope& store, const std::string& uuid,
                                      const EquityInput& in) {
  WriteTurn turn(session);
  auto t = find_in_scope<OwnerEquityTransaction>(session, store, uuid);
  if (!t) return refuse(RefusalKind::not_found, kEquityNotFound);
  // Checked after the lookup, so a missing transaction is reported as not found even when the
  // input is bad too, and before fill_equity, which relies on it.
  if (!acceptable(in)) return refuse(kEquityRefusal);
  fill_equity(*t, in);
  turn.commit();
  return Done{};
}

Outcome<Done> delete_equity_transaction(orm::Session& session, const StoreScope& store,
                                        const std::string& uuid) {
  WriteTurn turn(session);
  auto t = find_in_scope<OwnerEquityTransaction>(session, store, uuid);
  if (!t) return refuse(RefusalKind::not_found, kEquityNotFound);
  // Removes the row through the session instead of setting the deleted flag as delete_record does.
  session.remove(t);
  turn.commit();
  return Done{};
}

std::vector<std::shared_ptr<OwnerEquityTransaction>> equity_transactions(orm::Session& session,
                                                                         const StoreScope& store,
                                                                         std::optional<std::int64_t> limit) {
  const fr::StoreCondition scope = fr::store_condition(store, "equity_store");
  auto query = session.query<OwnerEquityTransaction>()
                   .where(kLive)
                   .where(scope.sql, scope.params)
                   .order_by("date DESC, created_at DESC");
  // The limit applies after the ordering, so it keeps the latest transactions; without one, all
  // are returned.
  if (limit) query.limit(*limit);
  return query.all();
}

}  // namespace kov::services::finance
