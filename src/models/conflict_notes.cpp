/*
 * Adds rows of the conflict log to the caller's session, without flushing, and derives the fixed
 * key by which separate tills name one merge alike. That key is meant for `note`'s `uuid`.
 */
#include "models/conflict_notes.h"

#include <memory>

#include "models/base.h"
#include "models/logs.h"
#include "platform/crypto/crypto.h"

namespace kov::models::conflicts {

namespace {

// A JSON null becomes an absent value, while an empty object is still kept as the text {}.
std::optional<std::string> text_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.dump();
}

}  // namespace

void note(orm::Session& session, const Note& n, const std::string& uuid) {
  auto row = std::make_shared<ConflictLog>();
  row->uuid = uuid.empty() ? new_uuid() : uuid;
  row->store_uuid = n.store_uuid;
  row->table_name = n.table_name;
  row->record_uuid = n.record_uuid;
  row->local_data = text_of(n.local);
  row->remote_data = text_of(n.remote);
  row->resolution = n.resolution;
  row->resolved_at = utcnow();
  row->created_at = row->resolved_at;
  row->deleted = false;
  session.add(row);
}

std::string merge_uuid(const std::string& store_uuid, const std::string& table, const std::string& gave_way_uuid) {
  // The newlines keep neighbouring parts from running together; changing this text changes every
  // key.
  std::string hex = crypto::sha256_hex("record_merge\n" + store_uuid + "\n" + table + "\n" + gave_way_uuid);
  // A name-based uuid's version and variant digits, so that it reads as any other uuid.
  hex[12] = '5';
  // Keeps the digit's low two bits: e is 14, 14 & 3 is 2, which picks a.
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace kov::models::conflicts
