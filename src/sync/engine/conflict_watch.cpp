#include "sync/engine/conflict_watch.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "config/logging_config.h"
#include "models/base.h"
#include "models/conflict_notes.h"
#include "models/derived.h"
#include "models/field_marks.h"
#include "models/sync_record.h"
#include "models/wire.h"

namespace kov::sync::engine {
namespace {

using nlohmann::json;

// Columns no person edits though they are no bookkeeping of the stamp: the row's identity, the till
// that made it, and times and counters the till keeps of its own doing.
constexpr std::array<std::string_view, 8> kNotEdited = {"uuid",       "id",           "created_at",
                                                        "device_uuid", "updated_at",  "last_login",
                                                        "last_sync_at", "last_synced"};

bool listed(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Columns whose values a note never holds in the clear: a difference is noted, not the value.
bool secret(std::string_view name) {
  return name == "device_key" || name.ends_with("_hash") || name.find("secret") != std::string_view::npos ||
         name.find("token") != std::string_view::npos;
}

constexpr const char* kHidden = "(not shown)";
constexpr const char* kHiddenChanged = "(not shown, changed)";

std::string this_device() { return models::tenant_setting("DEVICE_UUID").value_or(""); }

// The row's field stamps as the cloud sent them (an object, or the text of one); null when none.
json stamps_of(const json& row) {
  const auto it = row.is_object() ? row.find("field_stamps") : row.end();
  if (it == row.end()) return nullptr;
  if (it->is_object()) return *it;
  if (it->is_string()) {
    json parsed = json::parse(it->get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return nullptr;
}

json text_or_null(const json& object, const char* key) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_string() ? *it : json(nullptr);
}

json value_json(const orm::Column& column, const orm::Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_integer()) {
    if (column.type() == orm::SqlType::kBoolean) return v.as_integer() != 0;
    return v.as_integer();
  }
  if (v.is_real()) return v.as_real();
  if (v.is_text()) return v.as_text();
  return "(binary)";
}

struct Differences {
  json mine = json::object(), theirs = json::object();
  bool any = false;
};

// Both versions of the edited columns, and whether one of them differs.
Differences compare(const orm::Table& model, const std::vector<std::string>& columns,
                    const std::vector<orm::Value>& mine, const std::vector<orm::Value>& theirs) {
  Differences out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const orm::Column& column = model.column(columns[i]);
    const bool differs = !(mine[i] == theirs[i]);
    out.any = out.any || differs;
    if (secret(columns[i])) {
      out.mine[columns[i]] = kHidden;
      out.theirs[columns[i]] = differs ? kHiddenChanged : kHidden;
    } else {
      out.mine[columns[i]] = value_json(column, mine[i]);
      out.theirs[columns[i]] = value_json(column, theirs[i]);
    }
  }
  return out;
}

std::vector<orm::Value> values_of(const orm::Table& model, const orm::Record& record,
                                  const std::vector<std::string>& columns) {
  std::vector<orm::Value> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) out.push_back(model.get(record, c));
  return out;
}

std::string store_of(const orm::Table& model, const orm::Record& record, const std::string& fallback) {
  if (model.find("store_uuid")) {
    const orm::Value v = model.get(record, "store_uuid");
    if (v.is_text() && !v.as_text().empty()) return v.as_text();
  }
  return fallback.empty() ? models::tenant_setting("STORE_UUID").value_or("") : fallback;
}

std::string uuid_of(const orm::Table& model, const orm::Record& record) {
  const orm::Value v = model.get(record, "uuid");
  return v.is_text() ? v.as_text() : std::string();
}

// One version as a note holds it: the till that edited it, when, and the edited columns.
json version(const std::string& till, const json& edited_at, json values) {
  return {{"till", till.empty() ? json(nullptr) : json(till)}, {"edited_at", edited_at}, {"values", std::move(values)}};
}

// Adds the note unless one of the same record, kind and versions is there already.
void add_note(orm::Session& session, models::conflicts::Note note) {
  const bool written =
      !session
           .execute("SELECT 1 FROM conflict_log WHERE record_uuid = :u AND table_name = :t AND resolution = :r "
                    "AND local_data = :l AND remote_data = :d LIMIT 1",
                    {{"u", note.record_uuid},
                     {"t", note.table_name},
                     {"r", note.resolution},
                     {"l", note.local.dump()},
                     {"d", note.remote.dump()}})
           .empty();
  if (!written) models::conflicts::note(session, note);
}

}  // namespace

std::vector<std::string> edited_columns(const orm::Table& table) {
  const auto& bookkeeping = models::derived::bookkeeping_columns();
  const auto& copies = models::derived::copy_columns(table.name());
  const auto& local_only = models::wire::local_only_columns(table);
  std::vector<std::string> out;
  for (const orm::Column& c : table.columns()) {
    const std::string& name = c.name();
    if (c.primary_key() || c.has_on_update() || listed(kNotEdited, name) || listed(bookkeeping, name) ||
        listed(copies, name) || listed(local_only, name))
      continue;
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> noted_columns(const orm::Table& table) {
  const auto& computed = models::field_marks::computed_columns(table.name());
  std::vector<std::string> out = edited_columns(table);
  std::erase_if(out, [&](const std::string& c) { return listed(computed, c); });
  return out;
}

ReplacedEdit::ReplacedEdit(const orm::Table& model, const orm::Record& local, const json& remote)
    : model_(model) {
  const json stamps = stamps_of(remote);
  if (!stamps.is_object()) return;
  device_ = this_device();
  if (device_.empty()) return;
  for (const std::string& column : noted_columns(model)) {
    const auto it = stamps.find(column);
    if (it == stamps.end() || !it->is_object()) continue;
    const json& entry = *it;
    const json lost = entry.contains("lost") ? text_or_null(entry["lost"], device_.c_str()) : json(nullptr);
    if (lost.is_string()) {
      lost_.push_back({column, lost, text_or_null(entry, "by"), text_or_null(entry, "at"), nullptr});
    } else if (text_or_null(entry, "by") == json(device_) && entry.contains("replaced") &&
               text_or_null(entry["replaced"], "by") == json(kPortal)) {
      portal_.push_back({column, text_or_null(entry, "at"), json(kPortal), text_or_null(entry["replaced"], "at"),
                         entry["replaced"].value("value", json())});
    }
  }
  if (lost_.empty() && portal_.empty()) return;
  // Keep what this till's own changes of those fields left, to compare after the overwrite.
  std::vector<std::string> columns;
  for (const Field& f : lost_) columns.push_back(f.column);
  before_ = values_of(model, local, columns);
}

void ReplacedEdit::settled(orm::Session& session, const orm::Record& overwritten,
                           const std::string& store_uuid) const {
  if (!before_) return;
  // The row is written before its note, so that a refusal of the row itself (a record it names that
  // this till does not hold yet) is the row's, for the caller to handle as any row's: met by the
  // note's reads and passed over, it would leave the caller's write rolled back under it.
  session.flush();
  // A note that cannot be written never stops the row the sync takes: in a savepoint of its own, its
  // failure takes back nothing else.
  try {
    orm::Savepoint note = session.begin_nested();
    write(session, overwritten, store_uuid);
    note.commit();
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("No note of the edit of {} {} that was replaced: {}", model_.name(),
                                     uuid_of(model_, overwritten), e.what());
  }
}

void ReplacedEdit::write(orm::Session& session, const orm::Record& overwritten,
                         const std::string& store_uuid) const {
  const std::string store = store_of(model_, overwritten, store_uuid);
  const std::string uuid = uuid_of(model_, overwritten);
  // This till's changes that another's later change of the same field replaced: one note per till
  // whose change stands, with the fields that now differ.
  std::map<std::string, std::vector<std::size_t>> by_winner;
  for (std::size_t i = 0; i < lost_.size(); ++i)
    by_winner[lost_[i].by.is_string() ? lost_[i].by.get<std::string>() : std::string()].push_back(i);
  for (const auto& [winner, fields] : by_winner) {
    std::vector<std::string> columns;
    std::vector<orm::Value> mine, theirs;
    json mine_at, their_at;
    for (std::size_t i : fields) {
      columns.push_back(lost_[i].column);
      mine.push_back((*before_)[i]);
      theirs.push_back(model_.get(overwritten, lost_[i].column));
      if (mine_at.is_null() || (lost_[i].mine_at.is_string() && lost_[i].mine_at > mine_at)) mine_at = lost_[i].mine_at;
      if (their_at.is_null() || (lost_[i].their_at.is_string() && lost_[i].their_at > their_at))
        their_at = lost_[i].their_at;
    }
    Differences d = compare(model_, columns, mine, theirs);
    if (!d.any) continue;
    add_note(session, {store, model_.name(), uuid, version(device_, mine_at, std::move(d.mine)),
                       version(winner, their_at, std::move(d.theirs)), models::conflicts::kRemoteWon});
  }
  // Edits the owner portal made that this till's later change replaced without seeing them.
  if (portal_.empty()) return;
  json mine = json::object(), theirs = json::object();
  json mine_at, their_at;
  for (const Field& f : portal_) {
    const orm::Column& column = model_.column(f.column);
    const json now = value_json(column, model_.get(overwritten, f.column));
    if (secret(f.column)) {
      mine[f.column] = kHidden;
      theirs[f.column] = kHiddenChanged;
    } else {
      mine[f.column] = now;
      theirs[f.column] = f.value;
    }
    mine_at = f.mine_at;
    their_at = f.their_at;
  }
  add_note(session, {store, model_.name(), uuid, version(device_, mine_at, std::move(mine)),
                     version(kPortal, their_at, std::move(theirs)), models::conflicts::kLocalWon});
}

}  // namespace kov::sync::engine
