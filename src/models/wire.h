// The wire form of a synchronised record: what the push sends of each record type, how a value is
// written for a cloud column of a given kind, and how a cloud row becomes a record again. One home, so
// that what one till sends is what another takes.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::models::wire {

using Json = nlohmann::json;

// ---- Record types -------------------------------------------------------------------------------
//
// A record goes to the wire as its row form (models::to_dict) less the columns that are the till's own,
// and comes back through its columns: times, dates and booleans read from text, vector clocks decoded.
// What a record type does differently it says in wire.cpp's table of types: a product sends its bulk
// prices with it and keeps its stock (a cache of this till's movement ledger) off the wire both ways; a
// user keeps its reset token off the wire. Every type keeps `last_synced`, the push's own bookkeeping,
// off the wire both ways, and an overwrite never takes a record's key, `id` or `created_at`.

// The columns of this table that never travel: sent by no payload, taken from no cloud row.
const std::vector<std::string>& local_only_columns(const orm::Table& table);

// The record as the push sends it: its row form (with what its type adds or leaves out) less its
// local-only columns; none when that form has no `uuid` key or no `last_updated` (absent, null or
// empty). Errors of the row form propagate.
std::optional<Json> to_wire(orm::Session& session, orm::Record& record);

// A new record from a cloud row (never its local-only columns), not yet in a session. A row without
// `store_uuid` gets `store_uuid`; one without a vector clock gets this till's initial clock. Throws
// std::invalid_argument for a row that is not an object or a value its column cannot hold.
std::shared_ptr<orm::Record> from_wire(const orm::Table& model, const Json& row,
                                       const std::string& store_uuid);

// Overwrites the record's columns named by the row, except its key, `last_updated`, `id`,
// `created_at` and its local-only columns. The row's clock replaces the record's. A row that is not an
// object does nothing; a value its column cannot hold throws std::invalid_argument.
void update_from_wire(orm::Record& record, const Json& row);

// The value a column takes from a cloud value: times parsed, dates cut to their date, "true"/"false"
// in any case for booleans, vector clocks decoded; anything unreadable is handed back unchanged and
// refused when it is written. Never throws.
Json from_wire_value(const orm::Table& model, const std::string& key, const Json& value);

// An ISO 8601 stamp ("Z" or an offset, a blank or "T", any fraction; no zone means UTC) as a UTC
// instant; no value or the empty text is now. Throws std::invalid_argument for anything else.
orm::Timestamp wire_timestamp(const std::optional<std::string>& text);
// The same for a JSON value: null is now, text is read as above, anything else is refused.
orm::Timestamp wire_timestamp(const Json& value);

// ---- Column kinds of the bulk upsert ------------------------------------------------------------

// How a local column's stored value becomes its wire value, for callers that name the cloud's column
// kinds. Columns not described pass as their JSON type says (text, numbers, booleans, lists and
// mappings unchanged; null as null).
enum class WireKind {
  Text,
  Integer,
  Real,
  Boolean,    // 0/1 as stored locally -> false/true
  Timestamp,  // ISO text; no zone -> UTC "+00:00"; a zone keeps its offset; microseconds when non-zero
  Date,       // YYYY-MM-DD
  Uuid,       // lower-case 36-character text
  Decimal,    // text, keeping trailing zeros; a number is written with `scale` decimals
  Json,       // a JSON text as stored locally -> the value it holds
};

struct WireColumn {
  std::string name;
  WireKind kind = WireKind::Text;
  int scale = -1;  // decimals of a Decimal column; -1: as the number prints
};
using WireColumns = std::vector<WireColumn>;
// Table name -> its columns, for the batches of the bulk upsert.
using WireSchema = std::map<std::string, WireColumns>;

// One value in its wire form; a value that does not fit its kind passes unchanged.
Json to_wire_value(const Json& value, WireKind kind, int scale = -1);

// The row with each member described by `columns` in its wire form and the others unchanged; the row
// itself without `columns`.
Json with_wire_values(const Json& row, const WireColumns* columns);

}  // namespace kov::models::wire
