/*
 * Moves a cashier's shift from Open to Closed and reads its figures. Opening and closing check
 * their input, take a WriteTurn, look for the actor's open shift inside it and commit last, while
 * reading the figures takes no turn and stores nothing.
 */
#include "services/sales/shifts.h"

#include <cmath>

#include "models/base.h"
#include "services/transaction.h"

namespace kov::services::sales {

Outcome<Done> open_shift(orm::Session& session, const Actor& actor, double starting_cash) {
  if (!std::isfinite(starting_cash)) return refuse("Invalid starting cash.");
  if (!actor.user_uuid) return refuse(RefusalKind::forbidden, "Not logged in");
  // The turn comes before the look-up: otherwise two simultaneous requests could both find no open
  // shift and both add one.
  WriteTurn turn(session);
  if (shift_cash::open_shift_of(session, *actor.user_uuid)) {
    return refuse(RefusalKind::conflict, "Shift already open.");
  }
  auto shift = std::make_shared<models::POSShift>();
  shift->user_uuid = *actor.user_uuid;
  shift->starting_cash = starting_cash;
  shift->status = "Open";
  shift->start_time = models::utcnow();
  session.add(shift);
  turn.commit();
  return Done{};
}

std::optional<ShiftFigures> shift_figures(orm::Session& session, const Actor& actor,
                                          const std::string& uuid) {
  auto shift = uuid.empty() ? nullptr : session.get<models::POSShift>(orm::Value(uuid));
  // An unknown uuid and another user's shift get the same empty answer.
  if (!shift || !actor.user_uuid || shift->user_uuid != *actor.user_uuid) return std::nullopt;
  return ShiftFigures{shift, shift_cash::figures(session, *shift)};
}

Outcome<ShiftFigures> close_shift(orm::Session& session, const Actor& actor, double actual_cash,
                                  const std::string& notes) {
  if (!std::isfinite(actual_cash)) return refuse("Invalid counted cash.");
  if (!actor.user_uuid) return refuse(RefusalKind::forbidden, "Not logged in");
  // A payout or a sale of the shift either comes first and is counted, or waits for the close.
  WriteTurn turn(session);
  auto shift = shift_cash::open_shift_of(session, *actor.user_uuid);
  if (!shift) {
    return refuse(RefusalKind::conflict, "No open shift.");
  }
  // Read once inside the turn, so the stored expectation and the returned figures agree.
  const auto f = shift_cash::figures(session, *shift);
  shift->status = "Closed";
  shift->end_time = models::utcnow();
  shift->actual_cash = actual_cash;
  shift->expected_cash = f.expected_cash;
  // Negative when the drawer is short: 95 counted against 100 expected gives -5.
  shift->difference = actual_cash - f.expected_cash;
  shift->notes = notes;
  turn.commit();
  return ShiftFigures{shift, f};
}

}  // namespace kov::services::sales
