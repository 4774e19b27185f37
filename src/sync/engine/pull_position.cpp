// Where a table's pull stands (pull_position.h): the start from its stored checkpoint with the
// look-back of the stamp it pages on, each page's end, and the checkpoint written after a page.
#include "sync/engine/pull_position.h"

#include <stdexcept>

#include "cloud_client/supabase_client.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "models/wire.h"
#include "sync/engine/pull.h"

namespace kov::sync::engine::pulling {

using nlohmann::json;
namespace wire = models::wire;

// Only the position test uses `key_column`. Whether the copy is current is judged by
// `last_updated` on both sides, because an arrival stamp does not say which version of the row the
// till holds.
bool already_held(orm::Session& session, const orm::Table& model, const json& row, const Key& held,
                  const char* key_column) {
  const auto uuid = row.find("uuid");
  const auto key = row.find(key_column);
  const auto stamp = row.find("last_updated");
  if (uuid == row.end() || !uuid->is_string() || key == row.end() || !key->is_string() ||
      stamp == row.end() || !stamp->is_string())
    return false;
  const std::optional<orm::Timestamp> position = orm::parse_timestamp(key->get<std::string>());
  const std::optional<orm::Timestamp> remote = orm::parse_timestamp(stamp->get<std::string>());
  // A row past the checkpoint is answered here, before any query, so only rows read again cost a
  // look-up. Equal stamps are decided by uuid: with `held` at (10:00, "b"), a row at (10:00, "c")
  // is past it and one at (10:00, "b") is not.
  if (!position || !remote || held < Key{*position, uuid->get<std::string>()}) return false;
  const orm::Rows local =
      session.execute("SELECT last_updated FROM \"" + model.name() + "\" WHERE uuid = :uuid",
                      {{"uuid", uuid->get<std::string>()}});
  if (local.empty() || !local.at(0).at(0).is_text()) return false;
  const std::optional<orm::Timestamp> mine = orm::parse_timestamp(local.at(0).at(0).as_text());
  return mine && *mine >= *remote;
}

Position start_position(orm::Session& session, const std::string& store_uuid, const std::string& table,
                        bool by_arrival, bool force_full, std::chrono::seconds look_back) {
  Position p;
  p.by_arrival = by_arrival;
  // A full read leaves `held` and the cursor unset, so write_checkpoint sets the checkpoint for
  // the first page without comparing.
  if (force_full) return p;
  const auto old = models::SyncMeta::get_cursor(session, store_uuid, table);
  if (by_arrival) {
    const auto arrival = models::SyncMeta::get_cursor(session, store_uuid, arrival_checkpoint_key(table));
    if (arrival.first) {
      p.held = Key{*arrival.first, arrival.second.value_or("")};
      p.cursor_ts = models::iso_timestamp(orm::format_timestamp(*arrival.first - kArrivalLookBack));
      p.cursor_uuid = arrival.second;
    } else if (old.first) {
      // A till switching from the `last_updated` checkpoint: the cloud stamped the rows it had with
      // their `last_updated`, so whatever the old rule would still have read lies after the old
      // checkpoint minus its look-back.
      p.held = Key{*old.first, old.second.value_or("")};
      // Only the stamp is moved over. `cursor_uuid` stays unset, as the old uuid belongs to a
      // position on `last_updated`.
      p.cursor_ts = models::iso_timestamp(orm::format_timestamp(*old.first - kPullLookBack));
    }
    return p;
  }
  if (old.first) {
    p.held = Key{*old.first, old.second.value_or("")};
    // `held` keeps the exact checkpoint while the cursor starts earlier. With a checkpoint of
    // 12:00 and a look-back of 300 seconds, reading starts at 11:55, and rows up to 12:00 can be
    // recognised by already_held. A look-back of zero or less starts at the checkpoint itself.
    const orm::Timestamp from = look_back.count() > 0 ? *old.first - look_back : *old.first;
    p.cursor_ts = models::iso_timestamp(orm::format_timestamp(from));
  }
  p.cursor_uuid = old.second;
  return p;
}

// The page must hold at least one row, since back() has no meaning on an empty array.
PageEnd page_end(const std::string& table, const Position& position, const json& page) {
  const char* key_column = position.by_arrival ? cloud_client::SupabaseClient::ARRIVAL_COLUMN : "last_updated";
  const json& last = page.back();
  const auto stamp = last.is_object() ? last.find(key_column) : last.end();
  const auto key = last.is_object() ? last.find("uuid") : last.end();
  if (!last.is_object() || stamp == last.end() || !stamp->is_string() || key == last.end() ||
      !key->is_string())
    throw std::runtime_error("Pull of " + table + ": the last row of a page carries no " +
                             std::string(key_column) + " or uuid");
  // The copy carries `by_arrival` and `held` over unchanged. The cursor keeps the cloud's stamp
  // text as it came, and `reached` holds the parsed stamp for comparing.
  PageEnd out{position, {}};
  out.next.cursor_ts = stamp->get<std::string>();
  out.next.cursor_uuid = key->get<std::string>();
  out.reached = Key{wire::wire_timestamp(out.next.cursor_ts), *out.next.cursor_uuid};
  return out;
}

void write_checkpoint(orm::Session& session, const std::string& store_uuid, const std::string& table,
                      const Position& position, const Key& reached) {
  const std::string meta_key = position.by_arrival ? arrival_checkpoint_key(table) : table;
  // A page that ends inside the look-back leaves the stored position alone. With `held` at 12:00,
  // a page ending at 11:57 only updates the moment of checking, and one ending at 12:03 moves the
  // checkpoint.
  if (!position.held || *position.held < reached) {
    models::SyncMeta::set_checkpoint(session, store_uuid, meta_key, reached.stamp, reached.uuid);
  } else {
    models::SyncMeta::touch_verified(session, store_uuid, meta_key);
  }
  if (position.by_arrival) models::SyncMeta::touch_verified(session, store_uuid, table);
}

// Call this after write_checkpoint for the same page. Once `held` has been raised to `reached`,
// write_checkpoint would find nothing newer and never store the position.
void move_past(Position& position, const PageEnd& end) {
  // The cursor moves even when `held` does not, otherwise the pages of the look-back would be read
  // over and over.
  position.cursor_ts = end.next.cursor_ts;
  position.cursor_uuid = end.next.cursor_uuid;
  if (!position.held || *position.held < end.reached) position.held = end.reached;
}

}  // namespace kov::sync::engine::pulling
