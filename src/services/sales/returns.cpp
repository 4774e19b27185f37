/*
 * Works out the refund and balance after a sale's total has changed. It changes the sale in memory
 * and leaves the commit to the caller.
 */
#include "services/sales/returns.h"

#include <algorithm>

#include "services/sales/shift_cash.h"

namespace kov::services::sales {

ReturnedMoney settle_returned_money(orm::Session& session, models::Sale& sale, const std::string& user_uuid,
                                    const std::optional<double>& previous_paid, double previous_total) {
  const double total = sale.total.value_or(0.0);
  double paid = sale.amount_paid.value_or(0.0);
  ReturnedMoney out;
  if (!sale.customer_uuid && models::rounded_money(paid - total) > MONEY_TOLERANCE) {
    // Change given at the sale is not refunded twice: 120 paid on a total of 100, now 70, gives
    // min(120, 120, 100) = 100 kept and 30 refunded.
    const double kept_before = std::min({paid, previous_paid.value_or(0.0), previous_total});
    // Had only 50 been kept before, 50 - 70 is negative and nothing is refunded.
    out.refunded = std::max(0.0, models::rounded_money(kept_before - total));
    paid = total;
    sale.amount_paid = paid;
  }
  sale.balance = models::rounded_money(total - paid);
  if (out.refunded >= MONEY_TOLERANCE) {
    if (auto shift = shift_cash::open_shift_of(session, user_uuid)) out.shift_uuid = shift->uuid;
    shift_cash::record_refund(session, sale, out.shift_uuid, user_uuid, out.refunded);
  }
  return out;
}

}  // namespace kov::services::sales
