// A cashier's register shift: opening it with the cash in the drawer, its figures while it runs, and
// closing it with the cash counted, which stores what the drawer should hold and the difference.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/stock_sales.h"
#include "platform/orm/session.h"
#include "services/actor.h"
#include "services/outcome.h"
#include "services/sales/shift_cash.h"

namespace kov::services::sales {

// Opens a shift for the actor with `starting_cash` in the drawer (zero and negative amounts are kept as
// typed). Refused when the amount is not a finite number, or when the actor already has an open shift.
Outcome<Done> open_shift(orm::Session& session, const Actor& actor, double starting_cash);

// The answer to figures asked of a shift that is not the actor's.
inline constexpr const char* SHIFT_NOT_FOUND = "Shift not found.";

struct ShiftFigures {
  std::shared_ptr<models::POSShift> shift;
  shift_cash::Figures figures;
};

// The figures of the actor's own shift `uuid` (open or closed); none for a shift that is not theirs.
std::optional<ShiftFigures> shift_figures(orm::Session& session, const Actor& actor, const std::string& uuid);

// Closes the actor's open shift with the cash counted and the cashier's notes, storing the expected
// cash and the difference as the close reads them. Refused when the amount is not a finite number or
// no shift is open.
Outcome<ShiftFigures> close_shift(orm::Session& session, const Actor& actor, double actual_cash,
                                  const std::string& notes);

}  // namespace kov::services::sales
