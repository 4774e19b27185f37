// What a register shift's drawer should hold, from the shift's rows: its cash sales, the payouts taken
// from it and the cash refunded of returned goods. The close stores it; a sale that reaches the till
// after the close (made on another till in the same shift) has it counted again.
#pragma once

#include "models/stock_sales.h"
#include "platform/orm/session.h"

namespace kov::models::shift_cash {

struct Figures {
  double starting_cash = 0;
  // Cash the drawer took for the shift's live sales paid in cash: the amount kept less the store
  // credit drawn, plus what was later refunded of them (it was in the drawer at the time).
  double cash_sales = 0;
  double payouts = 0;
  // Cash handed back during the shift for goods returned on cash sales (of this shift or earlier ones).
  double refunds = 0;
  double expected_cash = 0;
};

Figures figures(orm::Session& session, const POSShift& shift);

}  // namespace kov::models::shift_cash
