// Goods given back on a recorded sale, and the money that goes back with them.
#pragma once

#include <optional>
#include <string>

#include "models/stock_sales.h"
#include "platform/orm/orm.h"

namespace kov::services::sales {

// Amounts closer than a kobo are the same amount.
inline constexpr double MONEY_TOLERANCE = models::SALE_MONEY_TOLERANCE;

struct ReturnedMoney {
  double refunded = 0.0;  // handed back to the buyer
  // The user's open shift the refund was counted in; none when none was open (or nothing was handed
  // back).
  std::optional<std::string> shift_uuid;
};

// Settles what the sale's buyer paid against its new total (the sale holds its new total, customer and
// amount paid). Goods returned on a walk-in sale take their money back over the counter: nobody is left
// to owe it to. The sale keeps no more than its new total, and what it had kept above that (before the
// edit: the least of what was paid and the old total) is handed back and counted in the user's open
// shift. A known customer keeps the excess as store credit, as a negative balance. Sets the sale's
// amount paid and balance.
ReturnedMoney settle_returned_money(orm::Session& session, models::Sale& sale, const std::string& user_uuid,
                                    const std::optional<double>& previous_paid, double previous_total);

}  // namespace kov::services::sales
