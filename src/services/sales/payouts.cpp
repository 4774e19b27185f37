#include "services/sales/payouts.h"

#include <chrono>
#include <cmath>

#include "models/base.h"
#include "services/sales/cashier.h"
#include "services/sales/shift_cash.h"
#include "services/transaction.h"

namespace kov::services::sales {
namespace {

// Whether the store sees the expense category: its own, or one of no store (a deleted one included: the
// row is there, and a payout to it is taken as it always was).
bool store_category(orm::Session& session, const std::string& uuid, const std::optional<std::string>& store) {
  orm::Query<models::ExpenseCategory> query = session.query<models::ExpenseCategory>();
  query.where("uuid = :category", {{"category", uuid}});
  if (store)
    query.where("(store_uuid = :store OR store_uuid IS NULL OR store_uuid = '')", {{"store", *store}});
  return query.count() > 0;
}

}  // namespace

Outcome<Done> record_payout(orm::Session& session, const Actor& actor, const Payout& payout) {
  if (payout.description.empty() || !std::isfinite(payout.amount) || payout.amount <= 0)
    return refuse("Invalid amount or description.");
  // A payout belongs to an open shift: a close of that shift waits for it, or comes first and is seen.
  WriteTurn turn(session);
  auto user = cashier_of(session, actor);
  if (!user) {
    return refuse(RefusalKind::forbidden, "Not logged in");
  }
  auto shift = shift_cash::open_shift_of(session, user->uuid);
  if (!shift) {
    return refuse(RefusalKind::conflict, "Please open a register shift first.");
  }
  if (!payout.category_uuid.empty() && !store_category(session, payout.category_uuid, user->store_uuid))
    return refuse(RefusalKind::not_found, PAYOUT_CATEGORY_GONE);
  auto expense = std::make_shared<models::Expense>();
  const auto today = std::chrono::floor<std::chrono::days>(models::utcnow());
  expense->date = orm::Date(today);
  expense->amount = payout.amount;
  expense->description = payout.description;
  if (!payout.category_uuid.empty()) expense->category_uuid = payout.category_uuid;
  expense->notes = "POS Payout";
  expense->recorded_by_user_uuid = user->uuid;
  expense->shift_uuid = shift->uuid;
  if (user->store_uuid) expense->store_uuid = user->store_uuid;
  if (user->device_uuid) expense->device_uuid = user->device_uuid;
  session.add(expense);
  turn.commit();
  return Done{};
}

std::vector<std::shared_ptr<models::ExpenseCategory>> payout_categories(orm::Session& session,
                                                                        const std::string& store_uuid) {
  return session.query<models::ExpenseCategory>()
      .where("store_uuid = :store AND deleted IS NOT 1", {{"store", store_uuid}})
      .all();
}

}  // namespace kov::services::sales
