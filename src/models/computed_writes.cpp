#include "models/computed_writes.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "models/base.h"
#include "models/field_marks.h"
#include "models/outbox.h"
#include "models/registry.h"
#include "models/sync_record.h"
#include "platform/orm/key_slices.h"

namespace kov::models {
namespace {

// The columns the records name, in the table's order, each checked to be one a computation writes.
std::vector<const orm::Column*> named_columns(const orm::Table& table, const std::vector<ComputedValues>& records) {
  const auto& computed = field_marks::computed_columns(table.name());
  std::vector<const orm::Column*> out;
  for (const ComputedValues& r : records)
    for (const auto& [name, value] : r.values) {
      if (std::find(computed.begin(), computed.end(), name) == computed.end())
        throw std::invalid_argument("'" + name + "' is not a computed column of " + table.name());
      const orm::Column* c = &table.column(name);
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  std::sort(out.begin(), out.end(),
            [&table](const orm::Column* a, const orm::Column* b) { return table.index_of(a->name()) < table.index_of(b->name()); });
  return out;
}

}  // namespace

std::size_t write_computed_values(orm::Session& session, const orm::Table& table,
                                  const std::vector<ComputedValues>& records) {
  if (records.empty()) return 0;
  const std::vector<const orm::Column*> columns = named_columns(table, records);
  session.flush();
  auto no_flush = session.no_autoflush();  // nothing of the session is left to write
  const bool stamped = table.has_tag(kSyncTag) && !sync_silenced(session);
  const std::optional<OutboxTenant> tenant = outbox_tenant(session);

  // The rows as they stand, in this write turn.
  std::string select = "SELECT uuid, deleted, vector_clock";
  for (const orm::Column* c : columns) select += ", " + orm::quote_identifier(c->name());
  const std::size_t width = orm::kMostBoundValues;
  select += " FROM " + orm::quote_identifier(table.name()) + " WHERE uuid IN (" + orm::padded_marks(width) + ")";
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (const ComputedValues& r : records) keys.push_back(r.uuid);
  std::unordered_map<std::string, orm::Row> stored;
  for (const orm::KeySlice& slice : orm::key_slices_of(keys, width))
    for (orm::Row& row : session.execute_cached(select, orm::padded_values(slice, width)))
      stored.emplace(row[0].as_text(), std::move(row));

  // The columns an UPDATE may set, in a fixed order: the computed ones, the stamps, those with a value
  // of their own at each update. Each record's UPDATE names those it sets, one text per set of them.
  std::vector<const orm::Column*> settable = columns;
  const std::size_t first_stamp = settable.size();
  if (stamped)
    for (const char* name : {"last_updated", "last_synced", "vector_clock"}) settable.push_back(&table.column(name));
  const std::size_t first_on_update = settable.size();
  for (const orm::Column& c : table.columns())
    if (c.has_on_update() && std::find(settable.begin(), settable.end(), &c) == settable.end())
      settable.push_back(&c);
  std::unordered_map<std::vector<bool>, std::string> texts;
  const auto update_sql = [&](const std::vector<bool>& set) -> const std::string& {
    auto [it, added] = texts.try_emplace(set);
    if (added) {
      // OR FAIL: the statement writes one row and checks it before writing anything, so a failure leaves
      // nothing of it to undo; the engine then keeps no undo copy of each page the statement touches,
      // which it would encrypt, a page at a time, for each of thousands of records.
      it->second = "UPDATE OR FAIL " + orm::quote_identifier(table.name()) + " SET ";
      bool first = true;
      for (std::size_t k = 0; k < settable.size(); ++k) {
        if (!set[k]) continue;
        it->second += (first ? "" : ", ") + orm::quote_identifier(settable[k]->name()) + " = ?";
        first = false;
      }
      it->second += " WHERE uuid = ?";
    }
    return it->second;
  };

  std::vector<PlainChange> queued;
  std::size_t changed = 0;
  std::vector<bool> set(settable.size());
  std::vector<std::pair<const orm::Column*, orm::Value>> befores;
  std::vector<orm::Value> values(settable.size());
  for (const ComputedValues& r : records) {
    const auto it = stored.find(r.uuid);
    if (it == stored.end()) continue;
    const orm::Row& row = it->second;
    if (!row[1].is_null() && row[1].as_bool()) continue;

    // The changed columns, compared as a flush compares a member with the value it was read with.
    std::fill(set.begin(), set.end(), false);
    befores.clear();
    bool any = false;
    for (const auto& [name, value] : r.values) {
      const orm::Column* c = &table.column(name);
      const std::size_t k = static_cast<std::size_t>(std::find(columns.begin(), columns.end(), c) - columns.begin());
      orm::Value now = c->normalize(value);
      const orm::Value before = c->canonical(row[3 + k]);
      if (now == before) continue;
      befores.emplace_back(c, before);
      values[k] = std::move(now);
      set[k] = any = true;
    }
    if (!any) continue;

    if (stamped) {
      SyncFields stamps;
      stamps.vector_clock = MutableJSONDict::from_text(row[2].is_null() ? std::string() : row[2].as_text());
      stamp_change(stamps);
      values[first_stamp] = orm::Value(orm::format_timestamp(*stamps.last_updated));
      values[first_stamp + 1] = orm::Value();
      values[first_stamp + 2] = orm::Value(stamps.vector_clock.text());
      for (std::size_t k = first_stamp; k < first_on_update; ++k) set[k] = true;
    }
    for (std::size_t k = first_on_update; k < settable.size(); ++k) {
      values[k] = settable[k]->make_on_update();
      set[k] = true;
    }

    std::vector<orm::Value> bound;
    bound.reserve(settable.size() + 1);
    for (std::size_t k = 0; k < settable.size(); ++k)
      if (set[k]) bound.push_back(std::move(values[k]));
    bound.emplace_back(r.uuid);
    session.execute_cached(update_sql(set), bound);
    if (auto held = session.held(table, orm::Value(r.uuid))) session.expire(*held);
    if (tenant) queued.push_back({r.uuid, field_marks::marks_text(befores, iso_timestamp(orm::format_timestamp(utcnow())))});
    ++changed;
  }
  if (tenant) queue_plain_changes(session, table.name(), "UPDATE", queued, *tenant);
  return changed;
}

}  // namespace kov::models
