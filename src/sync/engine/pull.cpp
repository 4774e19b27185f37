// Keyset paging over the cloud's rows of each table, and the application of one remote row. Every
// write here runs under the session's sync flag, so the data model's listeners queue no outbox rows,
// keep the stamps and clocks the cloud sent, and run no rule that creates records.
#include "sync/engine/pull.h"

#include <any>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "config/logging_config.h"
#include "models/base.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/text/text.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {
namespace {

using nlohmann::json;

// Columns an overwrite never takes from the cloud: the key and the creation time are the record's
// own, the stock is a cache of the local movement ledger, and both stamps are set from the row's stamp.
constexpr const char* kSkipFields[] = {"uuid", "last_updated", "id", "created_at", "stock", "last_synced"};

bool skipped_on_update(const std::string& key) {
  for (const char* f : kSkipFields)
    if (key == f) return true;
  return false;
}

// The text without its fractions of a second: every point followed by one or more digits, with them.
std::string without_fractions(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Writes one converted value into its column. Text that a time, date or boolean column cannot read
// is refused here, so the row fails as a whole instead of storing a wrong value.
void assign(orm::Record& record, const orm::Column& column, const json& value) {
  if (column.name() == "vector_clock") {
    if (auto* sync = dynamic_cast<models::SyncFields*>(&record)) {
      sync->vector_clock = models::MutableJSONDict::coerce("vector_clock", value);
      return;
    }
  }
  if (!value.is_null()) {
    switch (column.type()) {
      case orm::SqlType::kDateTime:
        if (!value.is_string() || !orm::parse_timestamp(value.get<std::string>()))
          throw std::invalid_argument(column.name() + ": not a date and time: " + value.dump());
        break;
      case orm::SqlType::kDate:
        if (!value.is_string() || !orm::parse_date(value.get<std::string>()))
          throw std::invalid_argument(column.name() + ": not a date: " + value.dump());
        break;
      case orm::SqlType::kBoolean:
        if (!value.is_boolean() && !value.is_number())
          throw std::invalid_argument(column.name() + ": not a boolean: " + value.dump());
        break;
      default:
        break;
    }
  }
  column.set(record, column.from_json(value));
}

std::string row_uuid_text(const json& row) {
  if (!row.is_object()) return "?";
  auto it = row.find("uuid");
  if (it == row.end() || it->is_null()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Rolls the open transaction back after a failed page; a failure of the rollback itself is logged so
// that the page's own error is the one that propagates.
void rollback_quietly(orm::Session& session) {
  try {
    session.rollback();
  } catch (const std::exception& e) {
    config::get_logger("sync")->error("Rollback after a failed pull page failed: {}", e.what());
  }
}

// A keyset position: a row's stamp, then its uuid.
struct Key {
  orm::Timestamp stamp;
  std::string uuid;
  bool operator<(const Key& other) const {
    return stamp != other.stamp ? stamp < other.stamp : uuid < other.uuid;
  }
};

// Whether a row read again behind the checkpoint `held` is one the till holds already: its local copy
// carries the same stamp or a newer one (a local change that waits for the push). A row past the
// checkpoint, one without a local copy and one whose stamps cannot be read are not.
bool already_held(orm::Session& session, const orm::Table& model, const json& row, const Key& held) {
  const auto uuid = row.find("uuid");
  const auto stamp = row.find("last_updated");
  if (uuid == row.end() || !uuid->is_string() || stamp == row.end() || !stamp->is_string()) return false;
  const std::optional<orm::Timestamp> remote = orm::parse_timestamp(stamp->get<std::string>());
  if (!remote || held < Key{*remote, uuid->get<std::string>()}) return false;
  const orm::Rows local =
      session.execute("SELECT last_updated FROM \"" + model.name() + "\" WHERE uuid = :uuid",
                      {{"uuid", uuid->get<std::string>()}});
  if (local.empty() || !local.at(0).at(0).is_text()) return false;
  const std::optional<orm::Timestamp> mine = orm::parse_timestamp(local.at(0).at(0).as_text());
  return mine && *mine >= *remote;
}

}  // namespace

nlohmann::ordered_json PullResult::to_json() const {
  return {{"pulled", pulled}, {"conflicts", conflicts}, {"failed", failed}};
}

// ---- Timestamps and values ----------------------------------------------------------------------

orm::Timestamp _parse_timestamp(const std::optional<std::string>& stamp) {
  if (!stamp || stamp->empty()) return models::utcnow();
  std::string s;
  for (char c : *stamp) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s += c;
    }
  }
  s = std::string(text::trim(s));
  if (auto t = orm::parse_timestamp(s)) return *t;
  if (auto t = orm::parse_timestamp(without_fractions(s))) return *t;
  throw std::invalid_argument("Invalid isoformat string: '" + *stamp + "'");
}

orm::Timestamp _parse_timestamp(const json& value) {
  if (value.is_null()) return models::utcnow();
  if (!value.is_string()) throw std::invalid_argument("a time stamp must be text, not " + value.dump());
  return _parse_timestamp(std::optional<std::string>(value.get<std::string>()));
}

json _convert_value(const orm::Table& model, const std::string& key, const json& value) {
  if (value.is_null()) return nullptr;
  if (key == "vector_clock") {
    if (value.is_object()) return value;
    if (value.is_string()) {
      json decoded = json::parse(value.get<std::string>(), nullptr, false);
      return decoded.is_discarded() ? json::object() : decoded;
    }
    return json::object();
  }
  const orm::Column* column = model.find(key);
  if (!column || !value.is_string()) return value;
  const std::string raw = value.get<std::string>();
  switch (column->type()) {
    case orm::SqlType::kDateTime:
      try {
        return orm::format_timestamp(_parse_timestamp(std::optional<std::string>(raw)));
      } catch (const std::exception&) {
        return value;
      }
    case orm::SqlType::kDate: {
      const auto date = orm::parse_date(raw.substr(0, raw.find('T')));
      return date ? json(orm::format_date(*date)) : value;
    }
    case orm::SqlType::kBoolean: {
      const std::string word = text::lower(raw);
      if (word == "true") return true;
      if (word == "false") return false;
      return value;
    }
    default:
      return value;
  }
}

// ---- Building and overwriting records -----------------------------------------------------------

std::shared_ptr<orm::Record> create_from_dict(const orm::Table& model, const json& data,
                                              const std::string& store_uuid) {
  if (!data.is_object())
    throw std::invalid_argument("a remote row of " + model.name() + " must be an object");
  auto record = model.create();
  json clock;  // null: the record gets this till's initial clock
  bool named_store = false;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    if (key == "stock" || key == "last_synced") continue;
    const orm::Column* column = model.find(key);
    if (!column) continue;
    json value = _convert_value(model, key, it.value());
    if (key == "vector_clock") {
      clock = std::move(value);
      continue;
    }
    if (key == "store_uuid") named_store = true;
    assign(*record, *column, value);
  }
  if (!named_store && model.find("store_uuid")) model.set(*record, "store_uuid", orm::Value(store_uuid));
  if (model.find("vector_clock")) models::construct_record(*record, json{{"vector_clock", clock}});
  return record;
}

void update_from_dict(orm::Record& record, const json& data) {
  if (!data.is_object()) return;
  const orm::Table& model = record.table();
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (skipped_on_update(it.key())) continue;
    const orm::Column* column = model.find(it.key());
    if (!column) continue;
    assign(record, *column, _convert_value(model, it.key(), it.value()));
  }
}

// ---- One row ------------------------------------------------------------------------------------

ApplyResult _apply_one(orm::Session& session, const orm::Table& model, const json& remote,
                       const std::string& store_uuid, bool commit) {
  if (!remote.is_object())
    throw std::invalid_argument("a remote row of " + model.name() + " must be an object");
  std::shared_ptr<orm::Record> local;
  if (auto it = remote.find("uuid"); it != remote.end() && it->is_string() && !it->get<std::string>().empty())
    local = session.get_record(model, orm::Value(it->get<std::string>()));
  const auto stamp_it = remote.find("last_updated");
  const orm::Timestamp stamp = _parse_timestamp(stamp_it == remote.end() ? json() : *stamp_it);
  const orm::Value stamp_value(orm::format_timestamp(stamp));

  SyncFlag flag(session);
  orm::Savepoint savepoint = session.begin_nested();
  ApplyResult out;
  if (!local) {
    auto record = create_from_dict(model, remote, store_uuid);
    model.set(*record, "last_synced", stamp_value);
    session.add(record);
    out = {true, "created", record};
  } else {
    update_from_dict(*local, remote);
    model.set(*local, "last_updated", stamp_value);
    model.set(*local, "last_synced", stamp_value);
    out = {false, "remote_applied", local};
  }
  savepoint.commit();
  if (commit) session.commit();
  return out;
}

// ---- The pull -----------------------------------------------------------------------------------

void _commit_sync_transaction(orm::Session& session) {
  SyncFlag flag(session);
  session.commit();
}

namespace {

// Rows a foreign key refused during a pull of several tables, with the table they belong to.
using Deferred = std::vector<std::pair<const orm::Table*, json>>;

PullResult pull_table_into(services::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                           const std::string& store_uuid, int page_size, bool force_full,
                           std::chrono::seconds look_back, Deferred* deferred) {
  if (page_size < 1 || page_size > 1000)
    throw std::invalid_argument("page size must lie between 1 and 1000, not " + std::to_string(page_size));
  PullResult out;
  const std::string& table = model.name();
  if (!has_table(session, table)) return out;

  // `held` is the stored checkpoint; the read starts `look_back` before it.
  std::optional<Key> held;
  std::optional<std::string> cursor_ts, cursor_uuid;
  if (!force_full) {
    const auto cursor = models::SyncMeta::get_cursor(session, store_uuid, table);
    if (cursor.first) {
      held = Key{*cursor.first, cursor.second.value_or("")};
      const orm::Timestamp from = look_back.count() > 0 ? *cursor.first - look_back : *cursor.first;
      cursor_ts = models::iso_timestamp(orm::format_timestamp(from));
    }
    cursor_uuid = cursor.second;
  }

  auto log = config::get_logger("sync");
  SyncFlag flag(session);
  for (;;) {
    try {
      const services::Json page =
          client.get_changes_page(table, cursor_ts, cursor_uuid, std::nullopt, page_size);
      if (!page.is_array()) throw services::APIClientError("Unexpected pull response for " + table);
      if (page.empty()) {
        models::SyncMeta::touch_verified(session, store_uuid, table);
        session.commit();
        break;
      }
      // The page is written as the database's one writer, taken now that the cloud has answered: a
      // transaction that began with the checkpoint read could not write once a till request committed.
      session.begin_write();
      for (const auto& row : page) {
        try {
          if (held && already_held(session, model, row, *held)) continue;
          const ApplyResult applied = _apply_one(session, model, row, store_uuid, false);
          ++out.pulled;
          // Its row is written (the savepoint is released) and becomes durable with the page's
          // commit. Out of the session, it costs later flushes nothing and is not kept in memory.
          if (applied.record && session.contains(*applied.record)) session.expunge(*applied.record);
        } catch (const std::exception& e) {
          if (deferred && is_fk_error(e.what())) {
            deferred->emplace_back(&model, row);
            continue;
          }
          ++out.failed;
          log->warn("Pulled row not applied [{}] {}: {}", table, row_uuid_text(row), e.what());
        }
      }
      // The keyset position is the last row as the cloud sent it, applied or not.
      const services::Json& last = page.back();
      const auto stamp = last.is_object() ? last.find("last_updated") : last.end();
      const auto key = last.is_object() ? last.find("uuid") : last.end();
      if (!last.is_object() || stamp == last.end() || !stamp->is_string() || key == last.end() ||
          !key->is_string())
        throw std::runtime_error("Pull of " + table +
                                 ": the last row of a page carries no last_updated or uuid");
      cursor_ts = stamp->get<std::string>();
      cursor_uuid = key->get<std::string>();
      const Key reached{_parse_timestamp(cursor_ts), *cursor_uuid};
      if (!held || *held < reached) {
        models::SyncMeta::set_checkpoint(session, store_uuid, table, reached.stamp, reached.uuid);
        held = reached;
      } else {
        models::SyncMeta::touch_verified(session, store_uuid, table);
      }
      session.commit();
      if (static_cast<int>(page.size()) < page_size) break;
    } catch (...) {
      rollback_quietly(session);
      throw;
    }
  }
  return out;
}

// The second and last try of the refused rows, in the order they came, in one transaction: by now
// the rows they refer to have been pulled, whatever their table's place in the order.
void apply_deferred(orm::Session& session, const std::string& store_uuid, const Deferred& deferred,
                    PullResult& total) {
  if (deferred.empty()) return;
  auto log = config::get_logger("sync");
  SyncFlag flag(session);
  try {
    session.begin_write();
    for (const auto& [model, row] : deferred) {
      try {
        const ApplyResult applied = _apply_one(session, *model, row, store_uuid, false);
        ++total.pulled;
        if (applied.record && session.contains(*applied.record)) session.expunge(*applied.record);
      } catch (const std::exception& e) {
        ++total.failed;
        log->warn("Pulled row not applied [{}] {}: {}", model->name(), row_uuid_text(row), e.what());
      }
    }
    session.commit();
  } catch (const std::exception& e) {
    rollback_quietly(session);
    total.failed += static_cast<std::int64_t>(deferred.size());
    log->error("Pulled rows refused for a missing reference could not be written again: {}", e.what());
  }
}

}  // namespace

PullResult pull_table(services::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                      const std::string& store_uuid, int page_size, bool force_full,
                      std::chrono::seconds look_back) {
  return pull_table_into(client, session, model, store_uuid, page_size, force_full, look_back, nullptr);
}

PullResult pull_all(services::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                    const std::vector<const orm::Table*>& models, bool force_full) {
  PullResult total;
  Deferred deferred;
  try {
    for (const orm::Table* model : models) {
      const PullResult r = pull_table_into(client, session, *model, store_uuid, kDefaultPageSize, force_full,
                                           kPullLookBack, &deferred);
      total.pulled += r.pulled;
      total.conflicts += r.conflicts;
      total.failed += r.failed;
    }
  } catch (...) {
    // The checkpoints have passed these rows: this is their last chance before the table's error ends
    // the pull.
    PullResult ignored;
    apply_deferred(session, store_uuid, deferred, ignored);
    throw;
  }
  apply_deferred(session, store_uuid, deferred, total);
  // A store whose copy could not be written before its owner's row arrived (in a pull a failure cut
  // short) would otherwise name no owner until the store changes in the cloud again.
  if (has_table(session, "store") && has_table(session, "user")) {
    SyncFlag flag(session);
    try {
      session.begin_write();
      session.execute(models::kFillStoreOwnersSql);
      session.commit();
    } catch (const std::exception& e) {
      rollback_quietly(session);
      config::get_logger("sync")->warn("Store owners could not be filled after the pull: {}", e.what());
    }
  }
  return total;
}

}  // namespace kov::sync::engine
