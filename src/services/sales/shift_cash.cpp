/*
 * Looks up a user's open shift and writes one row per refund through the session it is given.
 * Nothing here commits.
 */
#include "services/sales/shift_cash.h"

#include "models/base.h"
#include "models/logs.h"
#include "models/shift_cash.h"

namespace kov::services::sales::shift_cash {

std::shared_ptr<models::POSShift> open_shift_of(orm::Session& session, const std::string& user_uuid) {
  // The status must match the text open_shift writes; once close_shift changes it, the shift is no
  // longer found here.
  return session.query<models::POSShift>()
      .where("user_uuid = :u AND status = 'Open'", {{"u", user_uuid}})
      .first();
}

void record_refund(orm::Session& session, const models::Sale& sale,
                   const std::optional<std::string>& shift_uuid, const std::string& user_uuid,
                   double amount) {
  // Payment mode and store are copied from the sale as it stands, so later edits to the sale leave
  // the refund row unchanged.
  session.execute(
      "INSERT INTO shift_refund (uuid, sale_uuid, shift_uuid, user_uuid, payment_mode, amount, created_at, "
      "store_uuid) VALUES (:u, :sale, :shift, :user, :mode, :amount, :at, :store)",
      {{"u", models::new_uuid()},
       {"sale", sale.uuid},
       {"shift", shift_uuid ? orm::Value(*shift_uuid) : orm::Value()},
       {"user", user_uuid},
       {"mode", sale.payment_mode ? orm::Value(*sale.payment_mode) : orm::Value()},
       {"amount", amount},
       {"at", orm::format_timestamp(models::utcnow())},
       {"store", sale.store_uuid ? orm::Value(*sale.store_uuid) : orm::Value()}});
}

}  // namespace kov::services::sales::shift_cash
