#include "sync/engine/conflict_watch.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/logging_config.h"
#include "models/base.h"
#include "models/conflict_notes.h"
#include "models/derived.h"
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

const json* clock_of(const orm::Record& record) {
  const auto* sync = dynamic_cast<const models::SyncFields*>(&record);
  return sync ? &sync->vector_clock.json() : nullptr;
}

// The row's clock as the cloud sent it (an object, or the text of one); null when it gives none.
json clock_of(const json& row) {
  const auto it = row.is_object() ? row.find("vector_clock") : row.end();
  if (it == row.end()) return nullptr;
  if (it->is_object()) return *it;
  if (it->is_string()) {
    json parsed = json::parse(it->get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return nullptr;
}

long long counter(const json* clock, const std::string& device) {
  if (!clock || !clock->is_object()) return 0;
  const auto it = clock->find(device);
  return it != clock->end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// The row's count of the device, read in place where the row carries its clock as an object (as the
// cloud sends it): a row the till takes costs no copy of it.
long long row_counter(const json& row, const std::string& device) {
  const auto it = row.is_object() ? row.find("vector_clock") : row.end();
  if (it != row.end() && it->is_object()) return counter(&*it, device);
  const json clock = clock_of(row);
  return counter(&clock, device);
}

// Whether a copy whose clock counts `theirs` of this till's edits lacks one of the `mine` the local row
// counts. A lone first count against none is no edit: it is the clock a row arriving without one (as
// the owner portal writes them) is given here, which no other till's copy holds.
bool misses_an_edit(long long mine, long long theirs) { return mine > theirs && !(mine == 1 && theirs == 0); }

// Another till whose edit `theirs` holds and `mine` never saw; the empty text when there is none.
std::string unseen_editor(const json* mine, const json& theirs, const std::string& self) {
  if (!theirs.is_object()) return {};
  for (const auto& [device, count] : theirs.items())
    if (device != self && count.is_number_integer() && count.get<long long>() > counter(mine, device))
      return device;
  return {};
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

json stamp_json(const std::optional<orm::Value>& v) {
  return v && v->is_text() ? json(models::iso_timestamp(v->as_text())) : json(nullptr);
}

json remote_stamp(const json& row) {
  const auto it = row.find("last_updated");
  return it != row.end() && it->is_string() ? *it : json(nullptr);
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

ReplacedEdit::ReplacedEdit(const orm::Table& model, const orm::Record& local, const json& remote)
    : model_(model) {
  const json* mine = clock_of(local);
  if (!mine || mine->empty()) return;
  device_ = this_device();
  if (device_.empty()) return;
  if (!misses_an_edit(counter(mine, device_), row_counter(remote, device_))) return;
  const json theirs = clock_of(remote);
  // The copy never saw this till's last edit: keep what that edit left, to compare after the overwrite.
  before_ = values_of(model, local, edited_columns(model));
  if (model.find("last_updated")) local_stamp_ = model.get(local, "last_updated");
  winner_ = unseen_editor(mine, theirs, device_);
  remote_stamp_ = remote_stamp(remote);
}

void ReplacedEdit::settled(orm::Session& session, const orm::Record& overwritten,
                           const std::string& store_uuid) const {
  if (!before_) return;
  // A note that cannot be written never stops the row the sync takes.
  try {
    write(session, overwritten, store_uuid);
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("No note of the edit of {} {} that was replaced: {}", model_.name(),
                                     uuid_of(model_, overwritten), e.what());
  }
}

void ReplacedEdit::write(orm::Session& session, const orm::Record& overwritten,
                         const std::string& store_uuid) const {
  const std::vector<std::string> columns = edited_columns(model_);
  Differences d = compare(model_, columns, *before_, values_of(model_, overwritten, columns));
  if (!d.any) return;
  add_note(session, {store_of(model_, overwritten, store_uuid), model_.name(), uuid_of(model_, overwritten),
                     version(device_, stamp_json(local_stamp_), std::move(d.mine)),
                     version(winner_, remote_stamp_, std::move(d.theirs)), models::conflicts::kRemoteWon});
}

namespace {

void write_held_back(orm::Session& session, const orm::Table& model, const json& remote,
                     const std::string& store_uuid) {
  const auto uuid = remote.find("uuid");
  if (uuid == remote.end() || !uuid->is_string()) return;
  const std::shared_ptr<orm::Record> local = session.get_record(model, orm::Value(uuid->get<std::string>()));
  if (!local) return;
  const json* mine = clock_of(*local);
  const std::string device = this_device();
  if (!mine || device.empty()) return;
  const long long my_count = counter(mine, device);
  const json theirs = clock_of(remote);
  const std::string editor = unseen_editor(mine, theirs, device);
  // Only two edits that never saw each other: a copy that holds this till's edit is no rival, and one
  // that holds nothing this till has not seen is an older state, replaced by any push.
  if (!misses_an_edit(my_count, counter(&theirs, device)) || editor.empty()) return;
  if (!model.find("last_updated")) return;
  const orm::Value mine_stamp = model.get(*local, "last_updated");
  const json their_stamp = remote_stamp(remote);
  if (!mine_stamp.is_text() || !their_stamp.is_string()) return;
  const auto mine_at = orm::parse_timestamp(mine_stamp.as_text());
  if (!mine_at) return;
  // The cloud keeps the later of two writes: an earlier edit of this till's loses at its push, and the
  // push notes that when it takes the cloud's copy.
  if (*mine_at <= models::wire::wire_timestamp(their_stamp)) return;
  const std::shared_ptr<orm::Record> theirs_record = models::wire::from_wire(model, remote, store_uuid);
  const std::vector<std::string> columns = edited_columns(model);
  Differences d = compare(model, columns, values_of(model, *local, columns), values_of(model, *theirs_record, columns));
  if (!d.any) return;
  add_note(session, {store_of(model, *local, store_uuid), model.name(), uuid->get<std::string>(),
                     version(device, json(models::iso_timestamp(mine_stamp.as_text())), std::move(d.mine)),
                     version(editor, their_stamp, std::move(d.theirs)), models::conflicts::kLocalWon});
}

}  // namespace

void note_held_back(orm::Session& session, const orm::Table& model, const json& remote,
                    const std::string& store_uuid) {
  try {
    write_held_back(session, model, remote, store_uuid);
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("No note of the edit of {} that this till's own change replaces: {}",
                                     model.name(), e.what());
  }
}

}  // namespace kov::sync::engine
