// Payouts: cash taken out of the drawer during a shift (bread, fuel), kept as an expense of that shift.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/finance.h"
#include "platform/orm/session.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::sales {

// A payout's category that names none of the store's expense categories (removed since the page was
// loaded, or never one of this store's).
inline constexpr const char* PAYOUT_CATEGORY_GONE = "The chosen expense category no longer exists.";

struct Payout {
  double amount = 0;
  std::string description;
  std::string category_uuid;  // empty: none
};

// Records a payout against the actor's open shift, dated today (UTC), stamped with the cashier's store
// and device. Refused when the amount is not above zero or the description is empty, when no shift is
// open, and when the category is none of the store's (PAYOUT_CATEGORY_GONE); nothing is written then.
Outcome<Done> record_payout(orm::Session& session, const Actor& actor, const Payout& payout);

// The expense categories a payout may take: the store's, not deleted.
std::vector<std::shared_ptr<models::ExpenseCategory>> payout_categories(orm::Session& session,
                                                                        const std::string& store_uuid);

}  // namespace kov::services::sales
