// Pull checkpoints: per store and table, the keyset position of the last remote row applied and the
// time the pull last found the table up to date.
#include <algorithm>
#include <stdexcept>

#include "config/logging_config.h"
#include "models/logs.h"

namespace kov::models {
namespace {

// Reads and writes the pull position kept for a store and table in SyncMeta rows of the caller's
// session. The getters go through find_row and leave a missing row missing, while the setters and
// touch_verified go through find_or_add, which creates it. The text form of set_checkpoint parses
// its argument and hands over to the timestamp form. Nothing here commits, so a new position lasts
// only if the caller commits the session.
std::shared_ptr<SyncMeta> find_row(orm::Session& session, const std::string& store_uuid,
                                   const std::string& table_name) {
  return session.query<SyncMeta>()
      .where("store_uuid = :s AND table_name = :t", {{"s", store_uuid}, {"t", table_name}})
      .first();
}

std::shared_ptr<SyncMeta> find_or_add(orm::Session& session, const std::string& store_uuid,
                                      const std::string& table_name) {
  if (auto row = find_row(session, store_uuid, table_name)) return row;
  auto row = std::make_shared<SyncMeta>();
  row->store_uuid = store_uuid;
  row->table_name = table_name;
  session.add(row);
  return row;
}

}  // namespace

std::optional<orm::Timestamp> SyncMeta::get_checkpoint(orm::Session& session, const std::string& store_uuid,
                                                       const std::string& table_name) {
  auto row = find_row(session, store_uuid, table_name);
  // Empty both when there is no row and when the row has no checkpoint yet, as after
  // touch_verified created it.
  return row ? row->checkpoint : std::nullopt;
}

SyncMeta::Cursor SyncMeta::get_cursor(orm::Session& session, const std::string& store_uuid,
                                      const std::string& table_name) {
  auto row = find_row(session, store_uuid, table_name);
  if (!row) return {std::nullopt, std::nullopt};
  return {row->checkpoint, row->checkpoint_uuid};
}

void SyncMeta::set_checkpoint(orm::Session& session, const std::string& store_uuid,
                              const std::string& table_name, std::optional<orm::Timestamp> ts,
                              std::optional<std::string> cursor_uuid) {
  auto row = find_or_add(session, store_uuid, table_name);
  // Time and uuid form one position and are replaced together, even by empty values: a uuid kept
  // from an earlier time would point at the wrong row.
  row->checkpoint = ts;
  row->checkpoint_uuid = std::move(cursor_uuid);
  row->last_verified_at = utcnow();
}

void SyncMeta::set_checkpoint(orm::Session& session, const std::string& store_uuid,
                              const std::string& table_name, std::string_view ts_text,
                              std::optional<std::string> cursor_uuid) {
  std::string text;
  for (char c : ts_text) {
    // "2024-05-01T10:00:00Z" is parsed as "2024-05-01T10:00:00+00:00".
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  const auto ts = orm::parse_timestamp(text);
  // Refused before any row is looked up or added, so the stored position stays as it was.
  if (!ts) {
    config::get_logger("app")->error("Refused checkpoint '{}' for {} of store {}: not an ISO 8601 time",
                                     std::string(ts_text), table_name, store_uuid);
    throw std::invalid_argument("Invalid checkpoint time for " + table_name + ": '" + std::string(ts_text) +
                                "'");
  }
  set_checkpoint(session, store_uuid, table_name, ts, std::move(cursor_uuid));
}

void SyncMeta::touch_verified(orm::Session& session, const std::string& store_uuid,
                              const std::string& table_name) {
  // The position itself is left alone; a row created here has none.
  find_or_add(session, store_uuid, table_name)->last_verified_at = utcnow();
}

}  // namespace kov::models
