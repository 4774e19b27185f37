/*
 * Turns the last clock check and the store's held changes into the JSON notice about the till's
 * clock. A blocked clock with a known offset is told first, held changes second, and with neither
 * the result is null. The offset goes through plain_duration, which drops its sign, so
 * clock_notice supplies the direction in words.
 */
#include "services/sync_admin/clock_notice.h"

#include <cmath>

#include "models/cycle_states.h"
namespace kov::services::sync_admin {
namespace {

// Adds a bare "s" for every number but 1, zero included ("0 seconds"), so it suits only units with
// a regular plural.
std::string counted(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

ClockHeld clock_held_changes(orm::Session& session, const std::string& store_uuid) {
  return count_outbox(session, store_uuid).held_for_clock;
}

std::string plain_duration(double seconds) {
  const long long total = std::llround(std::fabs(seconds));
  if (total < 60) return counted(total, "second");
  // Rounds to the nearest minute before the unit is chosen: 90 seconds give "2 minutes", and 3,570
  // give 60 minutes, which read as "1 hour".
  const long long minutes = (total + 30) / 60;
  if (minutes < 60) return counted(minutes, "minute");
  if (minutes < 24 * 60) {
    const long long h = minutes / 60, m = minutes % 60;
    return counted(h, "hour") + (m ? " " + counted(m, "minute") : "");
  }
  // Rounds again, to whole hours: 1,469 minutes give "1 day", 1,470 give "1 day 1 hour".
  const long long hours = (minutes + 30) / 60;
  const long long d = hours / 24, h = hours % 24;
  return counted(d, "day") + (h ? " " + counted(h, "hour") : "");
}

Json clock_notice(models::ClockStatus clock_status, std::optional<double> offset_seconds,
                  const ClockHeld& held) {
  Json notice = {{"offset_seconds", offset_seconds ? Json(*offset_seconds) : Json(nullptr)},
                 {"held", held.count},
                 {"held_until", held.last_due ? Json(*held.last_due) : Json(nullptr)}};
  // Without an offset there is no span to state, so a blocked clock then falls through to the held
  // changes.
  if (clock_status == models::ClockStatus::blocked && offset_seconds) {
    const bool ahead = *offset_seconds > 0;
    const std::string span = plain_duration(*offset_seconds);
    notice["state"] = ahead ? "ahead" : "behind";
    notice["offset_text"] = span;
    notice["headline"] =
        "This till's clock is " + span + (ahead ? " ahead of" : " behind") + " the cloud's clock.";
    notice["meaning"] =
        "Sales and other changes are kept on this till and wait to be sent to the cloud until the clock is "
        "right; meanwhile the other tills and the owner's portal do not see them, and this till does not "
        "receive theirs.";
    notice["advice"] =
        "Correct this computer's date, time and time zone (in Windows: Settings, Time & language, Set time "
        "automatically), then press Sync now on the sync page or wait for the next sync.";
    return notice;
  }
  if (held.count > 0) {
    notice["state"] = "waiting";
    // Null keeps the key present in both kinds of notice; offset_seconds may still hold a figure
    // here.
    notice["offset_text"] = nullptr;
    notice["headline"] = counted(held.count, "change") + " made while this till's clock ran ahead " +
                         (held.count == 1 ? "waits" : "wait") + " for the cloud's time to reach " +
                         (held.count == 1 ? "its time stamp." : "their time stamps.");
    notice["meaning"] =
        "They are kept on this till and sent by themselves when their time comes; until then the other "
        "tills and the owner's portal do not see them. They keep the date and time the till's clock showed.";
    notice["advice"] = "Nothing needs to be done. Keep this computer's clock set automatically.";
    return notice;
  }
  return nullptr;
}

}  // namespace kov::services::sync_admin
