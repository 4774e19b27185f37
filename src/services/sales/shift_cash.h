// A register shift's cash: what the drawer took for the shift's cash sales, what was paid out of it
// (payouts, refunds of returned goods) and so what it should hold; and the record of each refund.
#pragma once

#include <optional>
#include <string>

#include "models/shift_cash.h"
#include "models/stock_sales.h"
#include "platform/orm/session.h"

namespace kov::services::sales::shift_cash {

using models::shift_cash::Figures;
using models::shift_cash::figures;

// The user's open shift: the first "Open" shift of theirs, wherever it was opened; nullptr when none.
std::shared_ptr<models::POSShift> open_shift_of(orm::Session& session, const std::string& user_uuid);

// Records that `amount` was handed back to the buyer of `sale` by `user_uuid`, counted in the shift
// `shift_uuid` (the user's open shift, or none). The sale's payment mode at that time decides whether
// it left the cash drawer. Written in the caller's transaction.
void record_refund(orm::Session& session, const models::Sale& sale,
                   const std::optional<std::string>& shift_uuid, const std::string& user_uuid, double amount);

}  // namespace kov::services::sales::shift_cash
