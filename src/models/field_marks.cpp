#include "models/field_marks.h"

#include <algorithm>
#include <map>

#include "models/derived.h"
#include "models/money_ledger.h"
#include "models/sync_record.h"
#include "models/wire.h"

namespace kov::models::field_marks {
namespace {

using nlohmann::json;

// The row's identity and the stamps and clock of the change itself: never a field of it. The till a
// record names (`device_uuid`) is a field: most records keep the one that made them, but an account
// names the till its person last signed in on, and that moves with each sign-in.
constexpr std::string_view kNoField[] = {"uuid", "id", "created_at", "store_uuid", "last_updated", "vector_clock",
                                         "last_synced"};

bool unmarked(const orm::Session& session, const orm::Record& record, const std::string& name) {
  if (std::find(std::begin(kNoField), std::end(kNoField), name) != std::end(kNoField)) return true;
  const auto& local = wire::local_only_columns(record.table());
  if (std::find(local.begin(), local.end(), name) != local.end()) return true;
  const auto& copies = derived::copy_columns(record.table().name());
  if (std::find(copies.begin(), copies.end(), name) != copies.end() &&
      money::figures_follow_entries(const_cast<orm::Session&>(session), record))
    return true;
  return derived::is_marked(const_cast<orm::Session&>(session), record, name);
}

}  // namespace

const std::vector<std::string>& computed_columns(std::string_view table) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> columns = {
      {"customer",
       {"purchase_count", "total_spent", "last_purchase_date", "recency_score", "frequency_score",
        "monetary_score", "rfm_segment"}},
  };
  static const std::vector<std::string> none;
  auto it = columns.find(table);
  return it == columns.end() ? none : it->second;
}

json of_changes(orm::Session& session, const orm::Record& record, const std::vector<orm::AttributeChange>& changes,
                const std::string& at) {
  json out = json::object();
  for (const auto& change : changes) {
    const orm::Column* column = record.table().find(change.name);
    if (!column || column->primary_key() || unmarked(session, record, change.name)) continue;
    out[change.name] = mark_of(*column, change.old_value, at);
  }
  return out;
}

namespace {

nlohmann::ordered_json from_of(const orm::Column& column, const orm::Value& before) {
  try {
    return row_value(column, before);
  } catch (const std::exception&) {
    return nullptr;  // unreadable before: the cloud counts the change as one that never saw it
  }
}

}  // namespace

json mark_of(const orm::Column& column, const orm::Value& before, const std::string& at) {
  return {{"at", at}, {"from", json(from_of(column, before))}};
}

std::string marks_text(std::vector<std::pair<const orm::Column*, orm::Value>> befores, const std::string& at) {
  std::sort(befores.begin(), befores.end(),
            [](const auto& a, const auto& b) { return a.first->name() < b.first->name(); });
  // Column names and ISO stamps hold nothing JSON escapes.
  std::string out = "{";
  for (const auto& [column, before] : befores) {
    if (out.size() > 1) out += ',';
    out += '"' + column->name() + "\":{\"at\":\"" + at + "\",\"from\":" + from_of(*column, before).dump() + '}';
  }
  return out + '}';
}

void merge(json& held, const json& fresh) {
  if (!held.is_object()) return;  // every field already
  if (!fresh.is_object()) {
    held = nullptr;
    return;
  }
  for (const auto& [name, mark] : fresh.items()) {
    auto it = held.find(name);
    if (it == held.end() || !it->is_object()) {
      held[name] = mark;
    } else {
      (*it)["at"] = mark.value("at", json());
    }
  }
}

std::string to_text(const json& marks) { return marks.is_object() ? marks.dump() : std::string(); }

json from_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  json parsed = json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : json();
}

void put(json& payload, const json& marks) {
  if (!marks.is_object() || !payload.is_object()) return;
  json fields = json::object(), from = json::object();
  for (const auto& [name, mark] : marks.items()) {
    if (!mark.is_object() || !mark.contains("at")) continue;
    fields[name] = mark["at"];
    from[name] = mark.value("from", json());
  }
  payload["changed_fields"] = std::move(fields);
  payload["changed_from"] = std::move(from);
}

}  // namespace kov::models::field_marks
