/*
 * Lists a store's cash drawers, offers the cashiers to filter them by, and records settlements.
 * The listing and the settlement share one row condition, so a drawer outside the store's live
 * rows can be neither seen nor settled. A settlement takes the write turn first, then reads,
 * checks, appends the note, moves the status and commits; its changes to the notes and the status
 * go into that one commit.
 */
#include "services/finance/cash_drawers.h"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "models/rule_text.h"
#include "platform/tz/tz.h"
#include "services/finance/dashboard.h"
#include "services/transaction.h"

namespace kov::services::finance {
namespace {

// IS NOT 1 also keeps rows whose deleted flag is null. Every statement using this text must bind
// :store; with null bound, only rows without a store pass.
constexpr const char* kStoreRows = "deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = :store)";

orm::Value store_value(const DrawerStore& store) { return store ? orm::Value(*store) : orm::Value(); }

// An empty string counts as not given, so a blank filter field does not narrow the list and a
// blank reason is refused.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::vector<std::shared_ptr<models::POSShift>> list_cash_drawers(orm::Session& session,
                                                                 const DrawerStore& store,
                                                                 const DrawerFilter& f) {
  std::string where = kStoreRows;
  orm::Params params = {{"store", store_value(store)}};
  if (given(f.user_uuid)) {
    where += " AND user_uuid = :cashier";
    params.emplace_back("cashier", *f.user_uuid);
  }
  if (given(f.status)) {
    where += " AND status = :status";
    params.emplace_back("status", *f.status);
  }
  // A drawer's start is a UTC instant, so each of the shop's days begins at the shop's midnight.
  if (f.first_day) {
    where += " AND start_time >= :from";
    params.emplace_back("from", finance::dashboard::utc_bound(*f.first_day, f.shop_offset));
  }
  // The last day is included by stopping before the midnight after it: for a last day of 3 May,
  // the bound is the shop's midnight at the start of 4 May.
  if (f.last_day) {
    where += " AND start_time < :to";
    params.emplace_back(
        "to", finance::dashboard::utc_bound(finance::dashboard::add_days(*f.last_day, 1), f.shop_offset));
  }
  return session.query<models::POSShift>().where(where, params).order_by("start_time DESC, rowid DESC").all();
}

std::vector<std::shared_ptr<models::User>> drawer_users(orm::Session& session, const DrawerStore& store) {
  auto users = session.query<models::User>()
                   .where("active = 1 AND (store_uuid IS NULL OR store_uuid = :store)",
                          {{"store", store_value(store)}})
                   .order_by("username")
                   .all();
  // The filter names people as the list does, so it offers them in the order of those names.
  const auto folded = [](std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Users whose folded names are equal keep the username order of the query.
  std::stable_sort(users.begin(), users.end(), [&](const auto& a, const auto& b) {
    return folded(a->shown_name()) < folded(b->shown_name());
  });
  return users;
}

Outcome<Done> settle_cash_drawer(orm::Session& session, const DrawerStore& store,
                                 const std::string& shift_uuid, const SettlementInput& in) {
  // The drawer is read under the write lock: a second settlement of the same drawer waits for this one
  // and appends to its notes, and a drawer settled meanwhile is seen as settled.
  WriteTurn turn(session);
  auto shift = session.query<models::POSShift>()
                   .filter_by("uuid", orm::Value(shift_uuid))
                   .where(kStoreRows, {{"store", store_value(store)}})
                   .first();
  // An empty message means no refusal. The missing drawer must be tested first, since the later
  // branches read its status.
  Refusal refusal;
  if (!shift)
    refusal = refuse(RefusalKind::not_found, "Cash drawer not found.");
  else if (shift->status != "Closed" && shift->status != "Partially Settled")
    refusal = refuse("Only Closed or Partially Settled drawers can be updated.");
  else if (!given(in.reason))
    refusal = refuse("A reason or note is required.");
  if (!refusal.message.empty()) {
    return refusal;
  }

  const std::string date_str = tz::format(tz::utc_now(), tz::local_zone_name(), "%Y-%m-%d %H:%M:%S");
  // The leading newline separates this note from the one before it; a first note has it trimmed
  // off below.
  const std::string block = "\n[" + std::string(in.is_final ? "Settled" : "Note Added / Partially Settled") +
                            " on " + date_str + " by " + in.username + "]\nNote: " + *in.reason;
  if (shift->notes && !shift->notes->empty()) {
    shift->notes = *shift->notes + block;
  } else {
    // The block holds a bracket, so both searches find a character. Trimming also drops blanks at
    // the end of the reason.
    const auto first = block.find_first_not_of(" \t\n\r\f\v");
    const auto last = block.find_last_not_of(" \t\n\r\f\v");
    shift->notes = block.substr(first, last - first + 1);
  }
  // A further note on a partially settled drawer leaves its status alone. Once Settled, the check
  // above refuses any more notes.
  if (in.is_final)
    shift->status = "Settled";
  else if (shift->status == "Closed")
    shift->status = "Partially Settled";

  try {
    turn.commit();
  } catch (const std::exception& e) {
    return turn.fail(e, "Error settling shift: ", "Database error occurred.");
  }
  return Done{};
}

}  // namespace kov::services::finance
