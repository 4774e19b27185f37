#include "sync/engine/natural_keys.h"

#include <algorithm>
#include <any>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "config/logging_config.h"
#include "database/sync_turn.h"
#include "models/base.h"
#include "models/conflict_notes.h"
#include "models/registry.h"
#include "models/sync_record.h"
#include "models/wire.h"
#include "platform/orm/key_slices.h"
#include "sync/engine/pull.h"
#include "sync/engine/remap.h"
#include "sync/engine/stock_cache.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine::natural_keys {

namespace {

// Tables whose unique columns name a machine, not a record of the shop: a till's identifier and device
// key stay with that till.
constexpr std::array<std::string_view, 2> kNotNaturalKeyTables = {"store", "device_registry"};

// Unique columns that name no record of the shop: two records holding one value are two records, and
// the value must change on one of them (a staff e-mail: accounts are told apart by user name).
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kUniqueNotKeys = {{{"user", "email"}}};

bool is_unique_not_key(const std::string& table, const std::string& column) {
  return std::find(kUniqueNotKeys.begin(), kUniqueNotKeys.end(),
                   std::pair<std::string_view, std::string_view>(table, column)) != kUniqueNotKeys.end();
}

// The scope in which the till's own changes are made in the middle of the push's or the pull's work:
// the sync flag is off, so the records it changes are stamped and queued for the push.
class LocalChanges {
 public:
  explicit LocalChanges(orm::Session& session) : info_(session.info()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto it = info_.find(kKeys[i]); it != info_.end()) {
        previous_[i] = it->second;
        info_.erase(it);
      }
    }
  }
  ~LocalChanges() {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (previous_[i].has_value()) info_[kKeys[i]] = previous_[i];
  }
  LocalChanges(const LocalChanges&) = delete;
  LocalChanges& operator=(const LocalChanges&) = delete;

 private:
  static constexpr std::array<const char*, 2> kKeys = {models::kIsSyncOperation,
                                                       orm::Session::kKeepOnUpdateColumns};
  std::map<std::string, std::any>& info_;
  std::array<std::any, 2> previous_;
};

bool empty_json(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

// Columns a merge never takes from the till's own record: keys, bookkeeping, the tenant, and for an
// account what the store decided of it (its password, role and standing hold on every till).
bool kept_from_store(const orm::Table& model, const std::string& column) {
  static const std::set<std::string> always = {
      "uuid",         "id",        "created_at",  "last_updated", "last_synced", "deleted",
      "deleted_at",   "vector_clock", "store_uuid", "branch_uuid", "device_uuid", "stock",
      "updated_at"};
  static const std::set<std::string> account = {
      "password_hash", "role", "active", "blocked", "force_password_change", "totp_secret", "totp_enabled",
      "reset_token", "reset_token_expires", "last_login"};
  if (always.count(column)) return true;
  return model.name() == "user" && account.count(column);
}

// Whether a record of the table other than `except` holds the value of a one-column key: such a value
// stays where it is, or the store's record would clash anew.
bool held_elsewhere(orm::Session& session, const orm::Table& model, const std::string& column, const Json& value,
                    const std::string& except) {
  bool key = is_unique_not_key(model.name(), column);
  for (const NaturalKey* k : keys_of(model.name())) key |= k->columns.size() == 1 && k->columns[0] == column;
  if (!key || !value.is_string()) return false;
  return !session
              .execute("SELECT 1 FROM " + orm::quote_identifier(model.name()) + " WHERE " +
                           orm::quote_identifier(column) + " = :v AND uuid <> :u LIMIT 1",
                       {{"v", value.get<std::string>()}, {"u", except}})
              .empty();
}

// A version of a record as a note keeps it: never a secret of an account.
Json for_note(Json form) {
  if (!form.is_object()) return form;
  for (const char* secret : {"password_hash", "totp_secret", "reset_token", "device_key"}) form.erase(secret);
  return form;
}

std::string text_of(const Json& row, const std::string& key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every outbox row of the record, pending or given up: its change is queued afresh by the next flush.
void forget_outbox_rows(orm::Session& session, const std::string& table, const std::string& uuid) {
  session.execute("DELETE FROM operation_log WHERE table_name = :t AND record_uuid = :u",
                  {{"t", table}, {"u", uuid}});
}

// The record of a merge of this till's record into the store's, queued for the cloud as a change of
// this till: the till that made the store's record learns of the merge from it at its next pull. Once
// per record that gave way.
void record_merge(orm::Session& session, const std::string& store_uuid, const std::string& table,
                  const Json& kept_form, const Json& gave_way_form) {
  const std::string gave_way = text_of(gave_way_form, "uuid");
  const std::string uuid = models::conflicts::merge_uuid(store_uuid, table, gave_way);
  if (gave_way.empty() || session.get_record(models::RecordMerge::orm_table(), orm::Value(uuid))) return;
  const auto device = [](const Json& form) {
    const std::string d = text_of(form, "device_uuid");
    return d.empty() ? std::nullopt : std::optional<std::string>(d);
  };
  LocalChanges local(session);
  auto row = models::make_record<models::RecordMerge>();
  row->uuid = uuid;
  row->store_uuid = store_uuid;
  row->table_name = table;
  row->kept_uuid = text_of(kept_form, "uuid");
  row->gave_way_uuid = gave_way;
  row->kept_device_uuid = device(kept_form);
  row->gave_way_device_uuid = device(gave_way_form);
  row->kept_data = kept_form.dump();
  row->gave_way_data = gave_way_form.dump();
  session.add(row);
  session.flush();
}

// Moves every reference from `old_uuid` to `new_uuid` as changes of this till, each record with one
// fresh outbox row due now (a row charged or given up for its missing parent goes again at once), and
// flushes. Returns the products whose movements moved.
TouchedProducts move_references(orm::Session& session, const orm::Table& model, const std::string& old_uuid,
                                const std::string& new_uuid) {
  LocalChanges local(session);
  const std::vector<Repointed> moved = remap_references(session, model.name(), old_uuid, new_uuid);
  TouchedProducts products;
  // The old rows go before the flush that queues the moved records, not after it.
  auto suspended = session.no_autoflush();
  for (const Repointed& r : moved) {
    if (!r.table || r.uuid.empty()) continue;
    if (models::is_syncable(*r.table)) forget_outbox_rows(session, r.table->name(), r.uuid);
    if (r.table->name() == "stock_movement") products.insert(new_uuid);
  }
  if (model.name() == "product") products.insert(new_uuid);
  session.info()[models::kMovingReferences] = true;
  try {
    session.flush();
  } catch (...) {
    session.info().erase(models::kMovingReferences);
    throw;
  }
  session.info().erase(models::kMovingReferences);
  return products;
}

// The values of the till's own version that the store's row has none of.
Json values_to_keep(const orm::Table& model, const Json& own, const Json& store_row) {
  Json kept = Json::object();
  if (!own.is_object()) return kept;
  for (auto it = own.begin(); it != own.end(); ++it) {
    if (!model.find(it.key()) || kept_from_store(model, it.key()) || empty_json(it.value())) continue;
    if (it.value().is_array() || it.value().is_object()) continue;
    auto theirs = store_row.find(it.key());
    if (theirs == store_row.end() || empty_json(*theirs)) kept[it.key()] = it.value();
  }
  return kept;
}

// Writes the kept values over the store's record as an edit of this till, stamped and queued.
void keep_values(orm::Session& session, const orm::Table& model, const std::string& uuid, Json kept) {
  for (auto it = kept.begin(); it != kept.end();)
    it = held_elsewhere(session, model, it.key(), it.value(), uuid) ? kept.erase(it) : std::next(it);
  if (kept.empty()) return;
  auto record = session.get_record(model, orm::Value(uuid));
  if (!record) return;
  LocalChanges local(session);
  models::wire::update_from_wire(*record, kept);
  session.flush();
}

bool foreign_keys_deferred(orm::Session& session) {
  const orm::Rows rows = session.execute("PRAGMA defer_foreign_keys");
  return !rows.empty() && !rows[0][0].is_null() && rows[0][0].as_integer() != 0;
}

}  // namespace

const std::vector<NaturalKey>& all_keys() {
  static const std::vector<NaturalKey> keys = [] {
    std::vector<NaturalKey> out;
    for (const orm::Table* t : models::syncable_models()) {
      if (std::find(kNotNaturalKeyTables.begin(), kNotNaturalKeyTables.end(), t->name()) !=
          kNotNaturalKeyTables.end())
        continue;
      for (const auto& c : t->columns())
        if (c.spec().unique && !c.primary_key() && c.name() != "uuid" && !is_unique_not_key(t->name(), c.name()))
          out.push_back({t->name(), {c.name()}, true});
      for (const auto& i : t->indexes())
        if (i.unique) out.push_back({t->name(), i.columns, true});
    }
    // Names the cloud lets a store hold twice: two tills that add one each both reach the cloud.
    out.push_back({"supplier", {"name"}, false});
    out.push_back({"bulk_price", {"product_uuid", "unit_name"}, false});
    return out;
  }();
  return keys;
}

std::vector<const NaturalKey*> keys_of(const std::string& table) {
  std::vector<const NaturalKey*> out;
  for (const NaturalKey& k : all_keys())
    if (k.table == table) out.push_back(&k);
  return out;
}

const std::set<std::string>& unkeyed_tables() {
  static const std::set<std::string> tables = [] {
    std::set<std::string> out;
    for (const NaturalKey& k : all_keys())
      if (!k.cloud_unique) out.insert(k.table);
    return out;
  }();
  return tables;
}

std::optional<std::string> clashed_value_column(const std::string& table, const std::string& constraint) {
  for (const auto& [t, column] : kUniqueNotKeys) {
    // The cloud names its one-column unique keys uq_<table>_<column>.
    if (t == table && constraint == "uq_" + std::string(t) + "_" + std::string(column))
      return std::string(column);
  }
  return std::nullopt;
}

std::string value_taken_message(const std::string& table, const std::string& column) {
  if (table == "user" && column == "email") return kEmailTakenMessage;
  return "Another record already has this " + column + ". Give one of the two another " + column +
         "; this one is sent once it is changed.";
}

std::optional<std::string> taken_column(const std::string& table, const std::string& message) {
  for (const auto& [t, column] : kUniqueNotKeys)
    if (t == table && message == value_taken_message(table, std::string(column))) return std::string(column);
  return std::nullopt;
}

namespace {

void note_value_taken(orm::Session& session, const std::string& store_uuid, const std::string& table,
                      const std::string& record_uuid, const std::string& column, const Json& payload) {
  const orm::Rows asked = session.execute(
      "SELECT 1 FROM conflict_log WHERE table_name = :t AND record_uuid = :u AND resolution = :r AND "
      "local_data LIKE :value LIMIT 1",
      {{"t", table},
       {"u", record_uuid},
       {"r", models::conflicts::kValueTaken},
       {"value", "%" + Json(text_of(payload, column)).dump() + "%"}});
  if (!asked.empty()) return;
  models::conflicts::note(session, {store_uuid, table, record_uuid, for_note(payload), Json{{"column", column}},
                                    models::conflicts::kValueTaken});
}

}  // namespace

void note_taken(orm::Session& session, const std::string& store_uuid, const std::string& table,
                const std::string& record_uuid, const std::string& message, const Json& payload) {
  if (auto column = taken_column(table, message)) {
    note_value_taken(session, store_uuid, table, record_uuid, *column, payload);
  } else if (table == "user") {
    note_rename_asked(session, store_uuid, record_uuid, payload);
  }
}

StoreRow find_store_row(cloud_client::SupabaseClient& client, const std::string& table, const Json& payload,
                        const std::string& store_uuid) {
  StoreRow out;
  out.found = StoreRow::Found::kElsewhere;
  const std::string own = text_of(payload, "uuid");
  // The user table's keys hold over every store: a row of another store is not the store's record.
  const bool store_wide = table != "user";
  for (const NaturalKey* key : keys_of(table)) {
    if (!key->cloud_unique) continue;
    cloud_client::PostgrestQueryBuilder::Conditions conditions;
    if (store_wide) conditions.emplace_back("store_uuid", store_uuid);
    bool complete = true;
    for (const std::string& column : key->columns) {
      auto it = payload.find(column);
      if (it == payload.end() || empty_json(*it)) {
        complete = false;
        break;
      }
      conditions.emplace_back(column, *it);
    }
    if (!complete) continue;
    Json rows;
    try {
      rows = client.table(table).select("*").filter(conditions).execute().data;
    } catch (const std::exception& e) {
      out.found = StoreRow::Found::kUnread;
      out.error = e.what();
      return out;
    }
    if (!rows.is_array()) continue;
    for (const Json& row : rows) {
      if (!row.is_object() || text_of(row, "uuid").empty() || text_of(row, "uuid") == own) continue;
      if (text_of(row, "store_uuid") != store_uuid) continue;
      out.found = StoreRow::Found::kRow;
      out.row = row;
      return out;
    }
  }
  return out;
}

bool adopt(orm::Session& session, const orm::Table& model, const std::string& own_uuid, const Json& store_row,
           const std::string& store_uuid, const std::function<void()>& write_store_row) {
  const std::string store_key = text_of(store_row, "uuid");
  if (store_key.empty() || store_key == own_uuid) return false;
  auto own = session.get_record(model, orm::Value(own_uuid));
  if (!own) return false;
  const bool deferred_before = foreign_keys_deferred(session);
  const Json own_form = models::wire::to_wire(session, *own).value_or(Json());
  // References first: the old row's delete rules (SET NULL, CASCADE) act at once, deferral or not.
  TouchedProducts products = move_references(session, model, own_uuid, store_key);
  const Json kept = values_to_keep(model, own_form, store_row);
  session.expunge(*own);
  own.reset();
  {
    auto suspended = session.no_autoflush();
    session.execute("DELETE FROM " + orm::quote_identifier(model.name()) + " WHERE uuid = :u", {{"u", own_uuid}});
    forget_outbox_rows(session, model.name(), own_uuid);
  }
  if (write_store_row) {
    write_store_row();
  } else if (!session.get_record(model, orm::Value(store_key))) {
    SyncFlag flag(session);
    apply_one(session, model, store_row, store_uuid, false);
  }
  keep_values(session, model, store_key, kept);
  models::conflicts::note(session, {store_uuid, model.name(), store_key, for_note(own_form), for_note(store_row),
                                    models::conflicts::kMerged});
  record_merge(session, store_uuid, model.name(), for_note(store_row), for_note(own_form));
  session.flush();
  if (!products.empty()) refresh_cached_stock(session, products);
  // The pull's own writes go on in this transaction and rely on a missing parent refusing its row at
  // once; every reference moved here names a row that exists now.
  if (!deferred_before) session.execute("PRAGMA defer_foreign_keys = OFF");
  config::get_logger("sync")->info("{} {} of this till became the store's {} of the same {}", model.name(),
                                   own_uuid, store_key, keys_of(model.name()).empty() ? "key" : "name");
  return true;
}

bool adopt_pulled(orm::Session& session, const orm::Table& model, const Json& row, const std::string& store_uuid,
                  const std::function<void()>& write_row) {
  if (!row.is_object()) return false;
  const std::string uuid = text_of(row, "uuid");
  if (uuid.empty()) return false;
  // A deleted record of the store is no record to adopt: a live record of ours must not give way to it.
  if (auto deleted = row.find("deleted"); deleted != row.end() && deleted->is_boolean() && deleted->get<bool>())
    return false;
  // Only a record of the same store gives way: a till may still hold records of a store it served
  // before, and those are no records of this store's.
  std::string row_store = text_of(row, "store_uuid");
  if (row_store.empty()) row_store = store_uuid;
  for (const NaturalKey* key : keys_of(model.name())) {
    if (!key->cloud_unique) continue;
    std::string where;
    orm::Params params{{"u", orm::Value(uuid)}};
    bool complete = true;
    for (std::size_t i = 0; i < key->columns.size(); ++i) {
      auto it = row.find(key->columns[i]);
      if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        complete = false;
        break;
      }
      const std::string name = "k" + std::to_string(i);
      where += " AND " + orm::quote_identifier(key->columns[i]) + " = :" + name;
      params.emplace_back(name, orm::Value(it->get<std::string>()));
    }
    if (!complete) continue;
    params.emplace_back("s", orm::Value(row_store));
    const orm::Rows held = session.execute("SELECT uuid FROM " + orm::quote_identifier(model.name()) +
                                               " WHERE uuid <> :u AND store_uuid IS :s" + where + " LIMIT 1",
                                           params);
    if (held.empty() || held[0][0].is_null()) continue;
    return adopt(session, model, held[0][0].as_text(), row, store_uuid, write_row);
  }
  return false;
}

std::optional<models::OutboxErrorKind> held_parent_kind(orm::Session& session, const orm::Table& model,
                                                        const std::string& record_uuid) {
  auto record = session.get_record(model, orm::Value(record_uuid));
  if (!record) return std::nullopt;
  for (const std::string& name : model.column_names()) {
    const auto& fk = model.column(name).foreign_key();
    if (!fk || fk->column != "uuid") continue;
    const orm::Value parent = model.get(*record, name);
    if (!parent.is_text() || parent.as_text().empty()) continue;
    const orm::Rows rows = session.execute(
        "SELECT error_kind FROM operation_log WHERE table_name = :t AND record_uuid = :r AND status = "
        ":pending AND error_kind IN (:a, :b) LIMIT 1",
        {{"t", fk->table},
         {"r", parent},
         {"pending", models::text_of(models::OutboxStatus::pending)},
         {"a", models::text_of(models::OutboxErrorKind::conflict)},
         {"b", models::text_of(models::OutboxErrorKind::name_taken)}});
    if (!rows.empty() && rows[0][0].is_text())
      return models::state_named<models::OutboxErrorKind>(rows[0][0].as_text());
  }
  return std::nullopt;
}

void hold(models::OperationLog& op, const std::string& message, models::OutboxErrorKind kind,
          orm::Timestamp now, bool with_parent) {
  op.status = models::text_of(models::OutboxStatus::pending);
  op.error_kind = models::text_of(kind);
  op.last_error = message.substr(0, 500);
  op.attempted_at = now;
  op.next_retry_at = now + std::chrono::seconds(kind == models::OutboxErrorKind::name_taken && !with_parent
                                                    ? kNameTakenRecheckSeconds
                                                    : kConflictRecheckSeconds);
}

std::int64_t release_held_dependants(orm::Session& session, const std::string& store_uuid,
                                     const std::string& table, const std::vector<std::string>& delivered) {
  if (delivered.empty()) return 0;
  // Most outboxes hold nothing on hold: one read settles that.
  const orm::Rows held = session.execute(
      "SELECT uuid, table_name, record_uuid FROM operation_log WHERE status = :pending AND store_uuid = :store "
      "AND error_kind IN (:a, :b) AND next_retry_at IS NOT NULL",
      {{"pending", models::text_of(models::OutboxStatus::pending)},
       {"store", store_uuid},
       {"a", models::text_of(models::OutboxErrorKind::conflict)},
       {"b", models::text_of(models::OutboxErrorKind::name_taken)}});
  if (held.empty()) return 0;
  using Key = std::pair<std::string, std::string>;  // table, record uuid
  std::map<Key, std::vector<std::string>> ops_of;   // the held outbox rows of each record
  std::map<std::string, std::vector<std::string>> held_records;
  for (const orm::Row& row : held) {
    if (!row[0].is_text() || !row[1].is_text() || !row[2].is_text()) continue;
    std::vector<std::string>& ops = ops_of[{row[1].as_text(), row[2].as_text()}];
    if (ops.empty()) held_records[row[1].as_text()].push_back(row[2].as_text());
    ops.push_back(row[0].as_text());
  }
  // Which held records each record names, by the references the table descriptors declare.
  std::map<Key, std::vector<Key>> naming;
  for (const orm::Table* model : models::syncable_models()) {
    const auto records = held_records.find(model->name());
    if (records == held_records.end() || !has_table(session, model->name())) continue;
    std::vector<const orm::Column*> references;
    std::string columns = "uuid";
    for (const orm::Column& column : model->columns()) {
      const auto& fk = column.foreign_key();
      if (!fk || fk->column != "uuid") continue;
      references.push_back(&column);
      columns += ", " + orm::quote_identifier(column.name());
    }
    if (references.empty()) continue;
    for (const orm::KeySlice& slice : orm::key_slices_of(records->second)) {
      orm::Params params;
      const std::string list = orm::bind_slice(slice, "k", params);
      for (const orm::Row& row : session.execute("SELECT " + columns + " FROM " + orm::quote_identifier(model->name()) +
                                                     " WHERE uuid IN (" + list + ")",
                                                 std::move(params)))
        for (std::size_t i = 0; i < references.size(); ++i)
          if (row[i + 1].is_text())
            naming[{references[i]->foreign_key()->table, row[i + 1].as_text()}].push_back(
                {model->name(), row[0].as_text()});
    }
  }
  std::vector<std::string> released;
  std::set<Key> reached;
  std::vector<Key> frontier;
  for (const std::string& uuid : delivered) frontier.emplace_back(table, uuid);
  while (!frontier.empty()) {
    const Key parent = std::move(frontier.back());
    frontier.pop_back();
    const auto children = naming.find(parent);
    if (children == naming.end()) continue;
    for (const Key& child : children->second) {
      if (!reached.insert(child).second) continue;
      const std::vector<std::string>& ops = ops_of[child];
      released.insert(released.end(), ops.begin(), ops.end());
      frontier.push_back(child);
    }
  }
  if (released.empty()) return 0;
  // The turn's own changes of these rows are written first, so that the release is the last word.
  session.flush();
  auto suspended = session.no_autoflush();
  for (const orm::KeySlice& slice : orm::key_slices_of(released)) {
    orm::Params params;
    const std::string list = orm::bind_slice(slice, "u", params);
    session.execute("UPDATE operation_log SET next_retry_at = NULL WHERE uuid IN (" + list + ")", std::move(params));
  }
  config::get_logger("sync")->info("{} changes held with {} records the cloud now holds are due again",
                                   released.size(), table);
  return static_cast<std::int64_t>(released.size());
}

void note_rename_asked(orm::Session& session, const std::string& store_uuid, const std::string& user_uuid,
                       const Json& payload) {
  const orm::Rows asked = session.execute(
      "SELECT 1 FROM conflict_log WHERE table_name = 'user' AND record_uuid = :u AND resolution = :r AND "
      "local_data LIKE :name LIMIT 1",
      {{"u", user_uuid},
       {"r", models::conflicts::kRenameAsked},
       {"name", "%" + Json(text_of(payload, "username")).dump() + "%"}});
  if (!asked.empty()) return;
  models::conflicts::note(session,
                          {store_uuid, "user", user_uuid, for_note(payload), nullptr, models::conflicts::kRenameAsked});
}

bool account_merged_since_sign_in(orm::Session& session, const std::string& username) {
  if (username.empty()) return false;
  const orm::Rows user =
      session.execute("SELECT uuid, last_login FROM user WHERE username = :n LIMIT 1", {{"n", username}});
  if (user.empty()) return false;
  const orm::Rows merged = session.execute(
      "SELECT MAX(created_at) FROM conflict_log WHERE table_name = 'user' AND record_uuid = :u AND "
      "resolution = :r",
      {{"u", user[0][0]}, {"r", models::conflicts::kMerged}});
  session.end_read_transaction();
  if (merged.empty() || merged[0][0].is_null()) return false;
  const auto at = orm::parse_timestamp(merged[0][0].as_text());
  const auto last = user[0][1].is_null() ? std::nullopt : orm::parse_timestamp(user[0][1].as_text());
  return at && (!last || *last < *at);
}

void note_kept(orm::Session& session, const std::string& store_uuid, const std::string& table,
               const Json& kept_form, const Json& gave_way_form, const std::string& merge) {
  if (!session.execute("SELECT 1 FROM conflict_log WHERE uuid = :u", {{"u", merge}}).empty()) return;
  models::conflicts::note(
      session, {store_uuid, table, text_of(kept_form, "uuid"), kept_form, gave_way_form, models::conflicts::kKept},
      merge);
}

std::int64_t note_kept_merges(orm::Session& session, const std::string& store_uuid) {
  const std::string this_device = models::tenant_setting("DEVICE_UUID").value_or("");
  if (this_device.empty() || store_uuid.empty() || !has_table(session, "record_merge")) return 0;
  const orm::Rows merges = session.execute(
      "SELECT m.uuid, m.table_name, m.kept_data, m.gave_way_data FROM record_merge m WHERE m.store_uuid = :s "
      "AND m.kept_device_uuid = :d AND m.gave_way_device_uuid IS NOT :d AND coalesce(m.deleted, 0) = 0 AND "
      "NOT EXISTS (SELECT 1 FROM conflict_log c WHERE c.uuid = m.uuid)",
      {{"s", store_uuid}, {"d", this_device}});
  session.end_read_transaction();
  if (merges.empty()) return 0;
  const auto form = [](const orm::Value& v) {
    return v.is_text() ? Json::parse(v.as_text(), nullptr, false) : Json(nullptr);
  };
  try {
    database::WriteTurn turn(session);
    for (const orm::Row& m : merges) {
      const Json kept = form(m[2]);
      if (!kept.is_object() || !m[0].is_text() || !m[1].is_text()) continue;
      note_kept(session, store_uuid, m[1].as_text(), kept, form(m[3]), m[0].as_text());
    }
    session.flush();
    turn.commit();
  } catch (const std::exception& e) {
    // Rolled back; the next pull notes them.
    config::get_logger("sync")->warn("Merges of this till's records not noted: {}", e.what());
    return 0;
  }
  return static_cast<std::int64_t>(merges.size());
}

std::int64_t settle_unkeyed_names(cloud_client::SupabaseClient& client, orm::Session& session,
                                  const std::string& store_uuid, const std::set<std::string>& tables) {
  std::int64_t gave_way = 0;
  for (const NaturalKey& key : all_keys()) {
    if (key.cloud_unique || !tables.count(key.table) || !has_table(session, key.table)) continue;
    const orm::Table* model = nullptr;
    for (const orm::Table* t : models::syncable_models())
      if (t->name() == key.table) model = t;
    if (!model) continue;
    std::string columns;
    for (const std::string& c : key.columns) columns += (columns.empty() ? "" : ", ") + orm::quote_identifier(c);
    const std::string table = orm::quote_identifier(key.table);
    const orm::Rows groups = session.execute("SELECT " + columns + " FROM " + table +
                                                 " WHERE store_uuid = :s AND coalesce(deleted, 0) = 0 GROUP BY " +
                                                 columns + " HAVING COUNT(*) > 1",
                                             {{"s", store_uuid}});
    for (const orm::Row& group : groups) {
      std::string where;
      orm::Params params{{"s", orm::Value(store_uuid)}};
      for (std::size_t i = 0; i < key.columns.size(); ++i) {
        where += " AND " + orm::quote_identifier(key.columns[i]) + " IS :k" + std::to_string(i);
        params.emplace_back("k" + std::to_string(i), group[i]);
      }
      std::vector<std::string> members;
      for (const orm::Row& r : session.execute(
               "SELECT uuid FROM " + table + " WHERE store_uuid = :s AND coalesce(deleted, 0) = 0" + where, params))
        members.push_back(r[0].as_text());
      session.end_read_transaction();
      Json cloud_rows;
      try {
        cloud_rows = client.fetch_records_by_uuids(key.table, members);
      } catch (const std::exception& e) {
        config::get_logger("sync")->warn("Records of one {} name not settled now: {}", key.table, e.what());
        continue;
      }
      // The cloud's first receipt of each, then its uuid: the same order on every till.
      std::map<std::string, Json> in_cloud;
      std::optional<std::pair<orm::Timestamp, std::string>> first;
      for (const Json& row : cloud_rows) {
        const std::string uuid = text_of(row, "uuid");
        if (uuid.empty()) continue;
        in_cloud[uuid] = row;
        std::string stamp = text_of(row, "first_arrived_at");
        if (stamp.empty()) stamp = text_of(row, "created_at");
        orm::Timestamp at{};
        try {
          at = models::wire::wire_timestamp(Json(stamp));
        } catch (const std::exception&) {
          continue;
        }
        if (!first || std::make_pair(at, uuid) < *first) first = std::make_pair(at, uuid);
      }
      if (!first) continue;
      const std::string winner = first->second;
      try {
        database::SyncTurn turn(session);
        for (const std::string& loser : members) {
          if (loser == winner) continue;
          auto found = in_cloud.find(loser);
          if (found == in_cloud.end()) {
            if (adopt(session, *model, loser, in_cloud[winner], store_uuid)) ++gave_way;
            continue;
          }
          // Both are in the cloud: the loser stays there as a soft-deleted row, so that a till that
          // has not seen the merge yet still finds what its records name.
          auto record = session.get_record(*model, orm::Value(loser));
          if (!record) continue;
          const bool deferred_before = foreign_keys_deferred(session);
          const Json own_form = models::wire::to_wire(session, *record).value_or(Json());
          const TouchedProducts products = move_references(session, *model, loser, winner);
          keep_values(session, *model, winner, values_to_keep(*model, own_form, in_cloud[winner]));
          {
            LocalChanges local(session);
            session.set(*record, "deleted", orm::Value(true));
            if (model->find("deleted_at"))
              session.set(*record, "deleted_at", orm::Value(orm::format_timestamp(models::utcnow())));
            session.flush();
          }
          // Every till that holds both settles them; the till whose record was kept says so in its
          // own words, and the one whose record gave way tells the other through the cloud.
          const std::string this_device = models::tenant_setting("DEVICE_UUID").value_or("");
          const bool ours_kept = !this_device.empty() && text_of(in_cloud[winner], "device_uuid") == this_device &&
                                 text_of(own_form, "device_uuid") != this_device;
          if (ours_kept) {
            note_kept(session, store_uuid, key.table, for_note(in_cloud[winner]), for_note(own_form),
                      models::conflicts::merge_uuid(store_uuid, key.table, loser));
          } else {
            models::conflicts::note(session, {store_uuid, key.table, winner, for_note(own_form),
                                              for_note(in_cloud[winner]), models::conflicts::kMerged});
            if (text_of(own_form, "device_uuid") == this_device)
              record_merge(session, store_uuid, key.table, for_note(in_cloud[winner]), for_note(own_form));
          }
          session.flush();
          if (!products.empty()) refresh_cached_stock(session, products);
          if (!deferred_before) session.execute("PRAGMA defer_foreign_keys = OFF");
          ++gave_way;
        }
        turn.commit();
      } catch (const std::exception& e) {
        // The write turn rolled the name's changes back; the next pull of the table tries again.
        config::get_logger("sync")->warn("Records of one {} name not settled: {}", key.table, e.what());
      }
    }
  }
  return gave_way;
}

}  // namespace kov::sync::engine::natural_keys
