/*
 * Works out a shift's expected drawer cash from its opening amount and three sums queried afresh
 * from the sale, expense and refund rows at each call. It writes nothing: storing the result is
 * left to the caller.
 */
#include "models/shift_cash.h"

namespace kov::models::shift_cash {

namespace {

// SUM over no rows still returns one row, holding null, so a shift without sales or payouts counts
// 0.
double real_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

}  // namespace

Figures figures(orm::Session& session, const POSShift& shift) {
  Figures f;
  f.starting_cash = shift.starting_cash;
  // Puts refunded cash back into the sale it came from. With 100 paid and 30 returned the sale
  // keeps 70: 70 + 30 counts as 100 taken, and subtracting the refund of 30 below leaves 70.
  const std::string refunded_of_sale =
      " + COALESCE((SELECT SUM(r.amount) FROM shift_refund r WHERE r.sale_uuid = s.uuid AND "
      "substr(r.payment_mode, 1, 4) = 'Cash'), 0)";
  f.cash_sales =
      real_or_zero(session
                       .execute("SELECT SUM(COALESCE(s.amount_paid, 0) - COALESCE(s.applied_credit, 0)" +
                                    refunded_of_sale +
                                    ") FROM sale s WHERE s.shift_uuid = :s AND s.deleted IS NOT 1 AND "
                                    "substr(s.payment_mode, 1, 4) = 'Cash'",
                                {{"s", shift.uuid}})
                       .at(0)[0]);
  f.payouts =
      real_or_zero(session
                       .execute("SELECT SUM(amount) FROM expense WHERE shift_uuid = :s AND deleted IS NOT 1",
                                {{"s", shift.uuid}})
                       .at(0)[0]);
  // A refund of a sale deleted since counts no more than the sale itself does.
  f.refunds = real_or_zero(
      session
          .execute("SELECT SUM(r.amount) FROM shift_refund r JOIN sale s ON s.uuid = r.sale_uuid "
                   "WHERE r.shift_uuid = :s AND s.deleted IS NOT 1 AND substr(r.payment_mode, 1, 4) = 'Cash'",
                   {{"s", shift.uuid}})
          .at(0)[0]);
  f.expected_cash = f.starting_cash + f.cash_sales - f.payouts - f.refunds;
  return f;
}

}  // namespace kov::models::shift_cash
