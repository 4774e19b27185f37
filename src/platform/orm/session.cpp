/*
 * Keeps one Record object per database row and writes changed objects back as a unit of work on a
 * single SQLite connection. Reads go from QueryCore's SQL through load_rows and from_values, which
 * asks the identity map for the key before it makes an object; most entry points flush first when
 * autoflush is on, so queries see unsaved changes. A flush runs in rounds of cascades, listeners,
 * inserts, updates and deletes until no work is left. Each record's state, its loaded_ snapshot
 * and its depth marks decide what is written and what restore_after_rollback undoes. Savepoints
 * count levels in depth_, and a commit needs that to be zero.
 */
#include "platform/orm/session.h"

#include <spdlog/spdlog.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <set>

#include "platform/orm/disk_fault.h"
#include "platform/orm/key_slices.h"

namespace kov::orm {

namespace {

// SQLite 3.15 allows 999 bound parameters per statement.
constexpr std::size_t kKeysPerStatement = 500;
// Listeners may change records while a flush runs, and each such change asks for another round.
// Sixteen rounds may run; if work is still left after them, flush throws and rolls back instead of
// looping for ever.
constexpr int kMaxFlushRounds = 16;
constexpr std::size_t kMaxCachedSelects = 64;

// Lets go of a cached statement's read position when its use ends, also when reading a row fails.
struct StatementReset {
  Statement& st;
  ~StatementReset() { st.reset(); }
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Both the keys waiting to be inserted and the references to them pass through this function, so a
// key compares equal whether it is held as a number or as text: 7 and "7" meet.
std::string key_text(const Value& v) { return v.is_null() ? std::string() : v.as_text(); }

// A column the INSERT leaves out, so that the database fills it from its own default.
bool left_to_database(const Column& column, const Value& value) {
  // The column list, the bindings and the read-back ask this same question of the same row values.
  // Placeholders are positional, so an answer that changed between those steps would put later
  // values into the wrong columns.
  return value.is_null() && !column.spec().server_default.empty();
}

// SQLite names the columns of a failed unique constraint; name the constraint from the descriptor.
IntegrityError enrich(const Table& t, const IntegrityError& e) {
  if (!e.constraint().empty() || e.columns().empty()) return e;
  std::string name;
  // The columns must match in order as well as in name, since an index on (a, b) is a different
  // declaration from one on (b, a).
  for (const auto& i : t.indexes())
    if (i.unique && i.columns == e.columns()) name = i.name;
  // A single column that is both unique and indexed has no entry in t.indexes(); its index name is
  // built the way declared_indexes builds it, such as "ix_user_email".
  if (name.empty() && e.columns().size() == 1) {
    if (const Column* c = t.find(e.columns()[0]); c && c->spec().unique && c->spec().index)
      name = "ix_" + t.name() + "_" + c->name();
  }
  return IntegrityError(e.message(), e.kind(), e.table(), e.columns(), name, e.statement());
}

template <class V>
void erase_ptr(V& v, const Record* r) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == r; }), v.end());
}

}  // namespace

// ---- QueryCore -------------------------------------------------------------------------------------

void QueryCore::where(std::string sql, Params params) {
  // The parentheses keep an OR inside one condition from reaching across the AND that joins it to
  // the next: "a OR b" and "c" become (a OR b) AND (c).
  where_.push_back("(" + sql + ")");
  for (auto& p : params) params_.push_back(std::move(p));
}

// Null needs its own form because "= NULL" matches no row in SQL. Other values get a numbered
// parameter name, so two filters on the same column bind separately, and are normalized to the
// form the column stores.
void QueryCore::filter_by(std::string_view column, Value v) {
  const Column& c = table_->column(column);
  if (v.is_null()) {
    where_.push_back(quote_identifier(c.name()) + " IS NULL");
    return;
  }
  std::string name = "_p" + std::to_string(next_param_++);
  where_.push_back(quote_identifier(c.name()) + " = :" + name);
  params_.emplace_back(name, c.normalize(v));
}

void QueryCore::having(std::string sql, Params params) {
  having_ = std::move(sql);
  for (auto& p : params) params_.push_back(std::move(p));
}

std::string QueryCore::where_clause() const {
  return where_.empty() ? "" : " WHERE " + join(where_, " AND ");
}

std::string QueryCore::select_sql(std::string_view select_list, bool with_order) const {
  std::string sql =
      "SELECT " + std::string(select_list) + " FROM " + quote_identifier(table_->name()) + where_clause();
  if (!group_.empty()) sql += " GROUP BY " + group_;
  if (!having_.empty()) sql += " HAVING " + having_;
  if (with_order && !order_.empty()) sql += " ORDER BY " + order_;
  // SQLite accepts OFFSET only after a LIMIT, and a negative limit means none. An offset of 20
  // without a limit therefore becomes "LIMIT -1 OFFSET 20".
  if (limit_ || offset_) sql += " LIMIT " + std::to_string(limit_.value_or(-1));
  if (offset_) sql += " OFFSET " + std::to_string(*offset_);
  return sql;
}

// The flush comes first so that the rows include unsaved changes. Children asked for in advance
// are fetched after the parents and handed to fill_children, which finds each child's parent in
// the identity map that load_rows has just filled.
std::vector<std::shared_ptr<Record>> QueryCore::all() {
  session_->autoflush();
  session_->begin_if_needed();
  auto records = session_->load_rows(*table_, select_sql(session_->select_columns(*table_), true), params_);
  for (const auto& name : loads_) {
    const Relationship& rel = table_->relationship(name);
    const Table& child = rel.child_table();
    // The children of every returned parent in one statement, whatever the number of parents: the
    // parents' own query becomes the key set.
    // When every parent row is returned, every child with a key belongs to one of them.
    const bool all_parents = where_.empty() && group_.empty() && !limit_ && !offset_;
    // The order stays in the key query because together with a limit it decides which parents are
    // meant: the first ten by name must be the same ten here as in the parents' own query. The
    // same parameters are bound for the same reason.
    std::string keys = select_sql(quote_identifier(table_->primary_key().name()), true);
    std::string sql = "SELECT " + session_->select_columns(child) + " FROM " +
                      quote_identifier(child.name()) + " WHERE " + quote_identifier(rel.foreign_key) +
                      (all_parents ? std::string(" IS NOT NULL") : " IN (" + keys + ")") + " ORDER BY " +
                      session_->child_order(rel, !all_parents);
    session_->fill_children(records, rel, session_->load_rows(child, sql, params_));
  }
  return records;
}

std::shared_ptr<Record> QueryCore::first() {
  auto saved = limit_;
  // Lowering the limit on the query itself, rather than taking the first of many rows, also
  // restricts the child loads in all() to the children of that one parent.
  limit_ = 1;
  auto rows = all();
  limit_ = saved;
  return rows.empty() ? nullptr : rows.front();
}

std::int64_t QueryCore::count() {
  session_->autoflush();
  session_->begin_if_needed();
  // Wrapping the whole query makes the limit and the grouping count too: 25 matching rows with a
  // limit of 10 give 10, and a grouped query gives the number of groups.
  auto rows = session_->conn_.query("SELECT COUNT(*) FROM (" + select_sql("1", true) + ")", params_);
  return rows.at(0).at(0).as_integer();
}

Value QueryCore::scalar(std::string_view expression) {
  auto rows = this->rows(expression);
  // A null Value means either that no row matched or that the expression itself was null; the
  // caller cannot tell the two apart here.
  return rows.empty() ? Value() : rows.front().at(0);
}

Rows QueryCore::rows(std::string_view select_list) {
  session_->autoflush();
  session_->begin_if_needed();
  return session_->conn_.query(select_sql(select_list, true), params_);
}

std::int64_t QueryCore::delete_all() {
  // The DELETE is built from the conditions alone, so a group, limit or offset would be ignored
  // and more rows would go than the query describes.
  if (!group_.empty() || limit_ || offset_) throw ProgrammingError("bulk delete takes conditions only");
  session_->autoflush();
  session_->begin_if_needed();
  const Column& pk = table_->primary_key();
  // The keys are read before the DELETE, since afterwards nothing tells which of the session's
  // objects lost their rows.
  auto keys = session_->conn_.query(select_sql(quote_identifier(pk.name()), false), params_);
  session_->conn_.query("DELETE FROM " + quote_identifier(table_->name()) + where_clause(), params_);
  std::int64_t n = session_->conn_.changes();
  for (const auto& row : keys) {
    Value key = pk.normalize(row.at(0));
    auto* found = session_->identity_.find(*table_, key);
    if (!found) continue;
    // This copy keeps the object alive when its entry in the identity map, perhaps the last
    // reference to it, is erased. It then goes to txn_deleted_, so that a rollback can bring it
    // back.
    auto obj = *found;
    session_->identity_.erase(*table_, key);
    erase_ptr(session_->deleted_, obj.get());
    // The row is gone already. A mark left standing would make the next flush send a second DELETE
    // for it.
    obj->marked_deleted_ = false;
    obj->state_ = ObjectState::kDeleted;
    obj->delete_depth_ = session_->depth_;
    session_->txn_deleted_.push_back(obj);
  }
  return n;
}

// ---- Session: objects ------------------------------------------------------------------------------

Session::Session(SqliteHandle connection, std::shared_ptr<const Events> events, SessionOptions options)
    : conn_(std::move(connection), options.busy_timeout),
      events_(events ? std::move(events) : std::make_shared<const Events>()),
      options_(options),
      autoflush_(options.autoflush) {}

Session::~Session() {
  // An open transaction was never committed, so it is undone. A failure is only logged, because an
  // exception must not leave a destructor.
  if (in_txn_) {
    try {
      conn_.exec("ROLLBACK");
    } catch (const std::exception& e) {
      spdlog::error("orm: rollback of an abandoned session failed: {}", e.what());
    }
  }
  // Callers may still hold these records, so their pointers to the session are cleared before it
  // goes. Records with a row become detached and keep their snapshot, which add() needs to attach
  // them elsewhere; records never written become transient again.
  std::vector<std::shared_ptr<Record>> held = identity_.release();
  for (const auto& r : held) r->session_ = nullptr, r->state_ = ObjectState::kDetached;
  for (auto& r : new_) r->session_ = nullptr, r->state_ = ObjectState::kTransient;
  for (auto& r : txn_deleted_) r->session_ = nullptr;
  // `held` goes out of scope last, freeing the objects only the session still holds in address order
  // (close to the order they were allocated in) rather than in hash order: after a large load this
  // walks the heap forwards instead of jumping around it.
  std::sort(held.begin(), held.end());
}

namespace {

// The view points either into pk's own text or into buf, so both must outlive it. Keys of other
// types are filed under their text form: the integer 42 is found as "42".
std::string_view key_view(const Value& pk, std::string& buf) {
  if (pk.is_null()) throw ProgrammingError("object has no primary key");
  if (pk.is_text()) return pk.as_text_ref();
  buf = pk.as_text();
  return buf;
}

}  // namespace

// The result points into the map. A caller that goes on to erase the entry must copy the
// shared_ptr first, as write_update does when a key changes.
std::shared_ptr<Record>* IdentityMap::find(const Table& t, const Value& pk) {
  auto m = tables_.find(&t);
  if (m == tables_.end()) return nullptr;
  std::string buf;
  auto it = m->second.find(key_view(pk, buf));
  return it == m->second.end() ? nullptr : &it->second;
}

// A new entry starts as an empty pointer and `inserted` tells the caller so. The caller must then
// fill it or erase it again, since find() would otherwise return a record that is null.
std::shared_ptr<Record>& IdentityMap::slot(const Table& t, const Value& pk, bool& inserted) {
  if (pk.is_null()) throw ProgrammingError("table " + t.name() + ": object has no primary key");
  auto m = tables_.find(&t);
  if (m == tables_.end()) m = tables_.try_emplace(&t, &pool_).first;
  std::string buf;
  auto [it, is_new] = m->second.try_emplace(std::pmr::string(key_view(pk, buf), &pool_));
  inserted = is_new;
  return it->second;
}

void IdentityMap::put(const Table& t, Value pk, std::shared_ptr<Record> r) {
  bool inserted = false;
  slot(t, pk, inserted) = std::move(r);
}

std::vector<std::shared_ptr<Record>> IdentityMap::release() {
  std::size_t n = 0;
  for (const auto& [t, m] : tables_) n += m.size();
  std::vector<std::shared_ptr<Record>> out;
  out.reserve(n);
  for (auto& [t, m] : tables_)
    for (auto& [k, r] : m) out.push_back(std::move(r));
  tables_.clear();
  return out;
}

void IdentityMap::erase(const Table& t, const Value& pk) {
  auto m = tables_.find(&t);
  if (m == tables_.end()) return;
  std::string buf;
  auto it = m->second.find(key_view(pk, buf));
  if (it != m->second.end()) m->second.erase(it);
}

// Values come in descriptor column order, the same order as loaded_ and InsertRow::values, so one
// index serves all three.
std::vector<Value> Session::read_values(const Record& r) {
  const auto& cols = r.table().columns();
  std::vector<Value> out;
  out.reserve(cols.size());
  for (const auto& c : cols) out.push_back(c.get(r));
  return out;
}

void Session::add(const std::shared_ptr<Record>& record) {
  if (!record) throw ProgrammingError("add of a null record");
  Record& r = *record;
  // A record belongs to at most one session. Adding it again to the session that has it changes
  // nothing, not even its sequence number.
  if (r.session_ && r.session_ != this) throw ProgrammingError("object belongs to another session");
  if (r.session_ == this) return;
  switch (r.state_) {
    case ObjectState::kTransient:
      r.state_ = ObjectState::kPending;
      r.add_depth_ = depth_;
      new_.push_back(record);
      break;
    case ObjectState::kDetached: {
      // The key comes from the snapshot and not from the member, because the snapshot names the
      // row as it is in the database even when the member has been changed since.
      const Value& key = r.loaded_.at(static_cast<std::size_t>(r.table().primary_key_index()));
      if (identity_.find(r.table(), key))
        throw ProgrammingError("another object with this key is in the session");
      r.state_ = ObjectState::kPersistent;
      identity_.put(r.table(), key, record);
      break;
    }
    default:
      throw ProgrammingError("a deleted object cannot be added again");
  }
  r.session_ = this;
  // The sequence number records the order in which objects entered the session; dirty_objects
  // sorts by it.
  r.seq_ = ++next_seq_;
}

void Session::remove(const std::shared_ptr<Record>& record) {
  if (!record || record->session_ != this)
    throw ProgrammingError("delete of an object that is not in this session");
  Record& r = *record;
  // A pending record has no row, so leaving the session is all that deleting it takes. For a
  // persistent one only a mark is set here, and the DELETE runs at the next flush.
  if (r.state_ == ObjectState::kPending) return expunge(r);
  if (r.state_ != ObjectState::kPersistent)
    throw ProgrammingError("delete of an object whose row is already gone");
  if (r.marked_deleted_) return;
  r.marked_deleted_ = true;
  // The depth of the mark lets a rollback to an outer savepoint or to the start cancel it, while a
  // mark made before that level stays.
  r.mark_depth_ = depth_;
  deleted_.push_back(record);
}

void Session::cancel_delete(Record& r) {
  if (!r.marked_deleted_) return;
  r.marked_deleted_ = false;
  erase_ptr(deleted_, &r);
}

void Session::expunge(Record& r) {
  if (r.session_ != this) return;
  cancel_delete(r);
  erase_ptr(new_, &r);
  if (r.state_ == ObjectState::kPersistent) {
    const Value pk = r.loaded_.at(static_cast<std::size_t>(r.table().primary_key_index()));
    identity_.erase(r.table(), pk);
    r.state_ = ObjectState::kDetached;
  } else if (r.state_ == ObjectState::kPending) {
    r.state_ = ObjectState::kTransient;
  }
  r.session_ = nullptr;
}

// The record is only queued here; flush() calls let_go_of_released at its end, also when there was
// nothing to write. Large loads can so drop objects as soon as their rows are written.
void Session::release_after_flush(const std::shared_ptr<Record>& record) {
  if (!record || record->session_ != this)
    throw ProgrammingError("release of an object that is not in this session");
  released_.push_back(record);
}

// Only what the flush left written and unchanged goes: a record still new waits for the flush that
// writes it.
void Session::let_go_of_released() {
  std::vector<std::shared_ptr<Record>> waiting;
  for (const auto& r : released_) {
    if (r->session_ != this) continue;
    if (r->state_ == ObjectState::kPending) {
      waiting.push_back(r);
    } else if (r->state_ == ObjectState::kPersistent && !r->marked_deleted_ && !is_dirty(*r)) {
      expunge(*r);
    }
  }
  released_ = std::move(waiting);
}

std::string Session::select_columns(const Table& t) const {
  std::string out;
  for (const auto& c : t.columns()) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(c.name());
  }
  return out;
}

std::shared_ptr<Record> Session::from_row(const Table& t, const Row& row) {
  return from_values(t, [&](std::size_t i) { return row.at(i); });
}

// Builds (or finds) the object of one row; `column(i)` gives the row's value of column i.
template <class F>
std::shared_ptr<Record> Session::from_values(const Table& t, F&& column) {
  const auto& cols = t.columns();
  // The key is normalized before the look-up so that the row's form of it and the form an object
  // was filed under give the same entry.
  Value pk = t.primary_key().normalize(column(static_cast<std::size_t>(t.primary_key_index())));
  bool inserted = false;
  std::shared_ptr<Record>& entry = identity_.slot(t, pk, inserted);
  // The identity map wins over the row: unflushed changes stay.
  if (!inserted && !entry->expired_) return entry;
  std::shared_ptr<Record> obj;
  try {
    obj = inserted ? t.create() : entry;
    const std::size_t pki = static_cast<std::size_t>(t.primary_key_index());
    // The snapshot takes the row's values in place and each member is set from its snapshot value.
    // The key goes in last: the catch below needs it, and an expired object's snapshot holds it already.
    std::vector<Value>& loaded = obj->loaded_;
    loaded.resize(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i != pki) loaded[i] = cols[i].normalize(column(i));
      cols[i].set_normalized(*obj, i == pki ? pk : loaded[i]);
    }
    loaded[pki] = std::move(pk);
  } catch (...) {
    if (inserted) identity_.erase(t, pk);  // no object half read from its row enters the session
    throw;
  }
  // The members now equal the row, so earlier flags no longer stand for an unsaved change.
  obj->flagged_.clear();
  obj->expired_ = false;
  if (inserted) {
    obj->state_ = ObjectState::kPersistent;
    obj->session_ = this;
    obj->seq_ = ++next_seq_;
    entry = obj;
  }
  return obj;
}

// Reading rows into objects runs no statement, so no other use of a cached statement is under way
// while one is read and the cache may be emptied when it has grown (texts with lists of keys vary
// without end).
Statement& Session::select_statement(const std::string& sql) {
  auto it = selects_.find(sql);
  if (it == selects_.end()) {
    if (selects_.size() >= kMaxCachedSelects) selects_.clear();
    it = selects_.emplace(sql, Statement(conn_.raw(), sql)).first;
  }
  return it->second;
}

// Streams the rows of a SELECT of all of t's columns (in descriptor order) into objects.
std::vector<std::shared_ptr<Record>> Session::load_rows(const Table& t, const std::string& sql,
                                                        const Params& params) {
  std::vector<std::shared_ptr<Record>> out;
  out.reserve(64);
  Statement& st = select_statement(sql);
  // Declared before the first step so that it runs however the loop ends, including an exception
  // from a row that cannot be read. A statement left part-way would hold its read open.
  StatementReset reset{st};
  st.bind(params);
  while (st.step())
    out.push_back(from_values(t, [&](std::size_t i) { return st.column(static_cast<int>(i)); }));
  return out;
}

// Looks only in memory and runs no statement. Unlike get_record it also returns objects that are
// expired or marked for deletion, as they are.
std::shared_ptr<Record> Session::held(const Table& t, const Value& key) {
  Value pk = t.primary_key().normalize(key);
  if (pk.is_null()) return nullptr;
  auto* found = identity_.find(t, pk);
  return found ? *found : nullptr;
}

std::shared_ptr<Record> Session::get_record(const Table& t, const Value& key) {
  Value pk = t.primary_key().normalize(key);
  if (pk.is_null()) return nullptr;
  // An object already held answers without a query. One marked for deletion counts as gone
  // although its row is still there, and an expired one is read again first; refresh throws when
  // that row no longer exists.
  if (auto* found = identity_.find(t, pk)) {
    auto obj = *found;
    if (obj->marked_deleted_) return nullptr;
    if (obj->expired_) refresh(*obj);
    return obj;
  }
  // A pending record enters the identity map only once it is inserted, so the look-up above misses
  // it. With autoflush on, this writes it and the SELECT then finds it.
  autoflush();
  begin_if_needed();
  auto rows = load_rows(t,
                        "SELECT " + select_columns(t) + " FROM " + quote_identifier(t.name()) + " WHERE " +
                            quote_identifier(t.primary_key().name()) + " = :k",
                        {{"k", pk}});
  return rows.empty() ? nullptr : rows.front();
}

Rows Session::execute(std::string_view sql, const Params& params) {
  autoflush();
  // A statement that writes opens (or restarts) the transaction as the writer, so that what it sets up
  // (deferred key checks, say) stays with the transaction that later writes.
  Statement st(conn_.raw(), sql);
  // Inside a savepoint the transaction is not restarted, since a COMMIT would end every savepoint
  // with it. begin_if_needed then covers statements that only read.
  if ((!in_txn_ || !txn_writer_) && depth_ == 0 && !st.read_only()) begin_for_write();
  begin_if_needed();
  return conn_.query(st, params);
}

Statement& Session::cached_statement(const std::string& sql) {
  // A flush runs cached statements of its own, so it comes before the reference to this one is
  // taken.
  autoflush();
  Statement& st = conn_.cached(sql);
  if ((!in_txn_ || !txn_writer_) && depth_ == 0 && !st.read_only()) begin_for_write();
  begin_if_needed();
  return st;
}

Rows Session::execute_cached(const std::string& sql, const Params& params) {
  Statement& st = cached_statement(sql);
  try {
    Rows rows = conn_.query(st, params);
    st.reset();
    return rows;
  } catch (...) {
    st.reset();  // a statement left part-way would hold its read of the database
    throw;
  }
}

Rows Session::execute_cached(const std::string& sql, const std::vector<Value>& values) {
  Statement& st = cached_statement(sql);
  try {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
    for (std::size_t i = 0; i < values.size(); ++i) st.bind_ref(static_cast<int>(i) + 1, values[i]);
    Rows rows = conn_.collect(st);
    st.reset();
    return rows;
  } catch (...) {
    st.reset();
    throw;
  }
}

void Session::set(Record& r, std::string_view column, const Value& value) {
  const Column& c = r.table().column(column);
  Value nv = c.normalize(value);
  Value old = c.get(r);
  // Listeners run while the record still holds the old value, and one that throws keeps the new
  // value from being set.
  for (const auto* fn : events_->set_listeners(r.table(), c.name())) (*fn)(*this, r, nv, old);
  c.set(r, nv);
  flag_modified(r, c.name());
}

// A flag makes the record dirty even when no value differs. The flush then runs its update
// listeners, and write_update drops the flag without a statement if there is still nothing to
// write.
void Session::flag_modified(Record& r, std::string_view column) {
  r.table().column(column);
  if (std::find(r.flagged_.begin(), r.flagged_.end(), column) == r.flagged_.end())
    r.flagged_.emplace_back(column);
}

bool Session::info_flag(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return false;
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // anything but a stored true reads as false.
  const bool* b = std::any_cast<bool>(&it->second);
  return b && *b;
}

// ---- change tracking -------------------------------------------------------------------------------

std::vector<AttributeChange> Session::history(const Record& r) const {
  std::vector<AttributeChange> out;
  const auto& cols = r.table().columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    Value now = cols[i].get(r);
    // An empty snapshot means that the record has no row yet. Each non-null member is then
    // reported with null as its old value.
    if (r.loaded_.empty()) {
      if (!now.is_null()) out.push_back({cols[i].name(), Value(), std::move(now)});
    } else if (changed(r, i, now)) {
      out.push_back({cols[i].name(), r.loaded_[i], std::move(now)});
    }
  }
  for (const auto& rel : r.table().relationships()) {
    auto& coll = rel.collection(const_cast<Record&>(r));
    // A collection's entry carries its sizes and not its members: two children loaded and one
    // added gives 2 and 3. Collections that were not loaded are skipped rather than fetched.
    if (coll.loaded_ && coll.changed())
      out.push_back({rel.name, Value(static_cast<long long>(coll.original().size())),
                     Value(static_cast<long long>(coll.items_.size()))});
  }
  return out;
}

Value Session::loaded_value(const Record& r, std::string_view column) const {
  int i = r.table().index_of(column);
  if (i < 0)
    throw ProgrammingError("table " + r.table().name() + " has no column '" + std::string(column) + "'");
  if (r.loaded_.empty()) return Value();
  auto& v = r.loaded_[static_cast<std::size_t>(i)];
  // The canonical form replaces the stored one, so the conversion's result also serves later
  // comparisons with this snapshot.
  v = r.table().columns()[static_cast<std::size_t>(i)].canonical(v);
  return v;
}

bool Session::column_changed(const Record& r, std::size_t i) const {
  const Column& c = r.table().columns()[i];
  // An unchanged member is settled here without get() having to make a Value of it, which matters
  // because flushes ask this for the columns of every object held.
  if (c.same(r, r.loaded_[i])) return false;
  return changed(r, i, c.get(r));
}

// A database may hold the same value in another spelling than the one a member gives. When the
// plain comparison fails, the snapshot is brought to canonical form and compared once more, so
// that spelling alone causes no UPDATE.
bool Session::changed(const Record& r, std::size_t i, const Value& now) const {
  Value& then = r.loaded_[i];
  if (now == then) return false;
  then = r.table().columns()[i].canonical(then);
  return now != then;
}

bool Session::collection_changed(Record& r) const {
  for (const auto& rel : r.table().relationships()) {
    auto& coll = rel.collection(r);
    if (coll.loaded_ && coll.changed()) return true;
  }
  return false;
}

bool Session::is_dirty(const Record& r) const {
  // New records are tracked in new_ and marked ones in deleted_, so a record counts for at most
  // one of insert, update and delete.
  if (r.state_ != ObjectState::kPersistent || r.marked_deleted_) return false;
  if (!r.flagged_.empty()) return true;
  const auto& cols = r.table().columns();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (column_changed(r, i)) return true;
  return collection_changed(const_cast<Record&>(r));
}

std::vector<std::shared_ptr<Record>> Session::new_objects() const { return new_; }
std::vector<std::shared_ptr<Record>> Session::deleted_objects() const { return deleted_; }

std::vector<std::shared_ptr<Record>> Session::dirty_objects() const {
  std::vector<std::shared_ptr<Record>> out;
  identity_.for_each([&](const auto& r) {
    if (is_dirty(*r)) out.push_back(r);
  });
  // The identity map hands out its objects in hash order. Sorting by sequence number makes the
  // order of updates repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->seq_ < b->seq_; });
  return out;
}

bool Session::has_pending_work() const {
  if (!new_.empty() || !deleted_.empty()) return true;
  return identity_.any_of([&](const auto& r) { return is_dirty(*r); });
}

// ---- relationships ---------------------------------------------------------------------------------

// The relationship's order (rowid when it has none). A look-up by a set of keys orders by the foreign
// key first, so SQLite walks the foreign-key index instead of scanning the table once per statement;
// the grouping by parent happens in memory either way.
std::string Session::child_order(const Relationship& rel, bool by_key) const {
  std::string own = rel.order_by.empty() ? std::string("rowid") : rel.order_by;
  return by_key ? quote_identifier(rel.foreign_key) + ", " + own : own;
}

void Session::fill_children(const std::vector<std::shared_ptr<Record>>& parents, const Relationship& rel,
                            const std::vector<std::shared_ptr<Record>>& children) {
  if (parents.empty()) return;
  // Collections already loaded keep the members the caller may have changed.
  std::vector<CollectionBase*> filling;
  filling.reserve(parents.size());
  for (const auto& p : parents) {
    auto& coll = rel.collection(*p);
    if (coll.loaded_) continue;
    coll.items_.clear();
    coll.settle();
    // loaded_ is set even for a parent that turns out to have no children, so an empty collection
    // is not queried again. filling_ tells the collections being filled now from those loaded
    // earlier, which must not get their members twice.
    coll.loaded_ = coll.filling_ = true;
    filling.push_back(&coll);
  }
  const Table& parent_table = parents.front()->table();
  const Column& fk = rel.child_table().column(rel.foreign_key);
  for (const auto& c : children) {
    // The child's current member decides its parent, not the row just read: a child moved in
    // memory but not yet flushed goes to its new parent. A child with no parent key, or with a
    // parent the session does not hold, is passed over.
    Value key = fk.get(*c);
    if (key.is_null()) continue;
    auto* parent = identity_.find(parent_table, parent_table.primary_key().normalize(std::move(key)));
    if (!parent) continue;
    auto& coll = rel.collection(**parent);
    if (coll.filling_) coll.items_.push_back(c);
  }
  for (auto* coll : filling) coll->filling_ = false;
}

void Session::load(const std::vector<std::shared_ptr<Record>>& parents, std::string_view relationship) {
  if (parents.empty()) return;
  // The relationship is looked up on the first parent's table, so all parents must be records of
  // one table.
  const Relationship& rel = parents.front()->table().relationship(relationship);
  const Table& child = rel.child_table();
  autoflush();
  begin_if_needed();
  std::vector<std::shared_ptr<Record>> todo;
  for (const auto& p : parents)
    if (!rel.collection(*p).loaded_) todo.push_back(p);
  std::vector<Value> keys;
  for (const auto& p : todo) keys.push_back(p->table().primary_key().get(*p));
  std::vector<std::shared_ptr<Record>> children;
  // One statement takes at most 500 keys, so 1200 distinct parents need at least three. The
  // children of all of them are gathered before fill_children runs, because it marks each
  // collection as loaded.
  for (const KeySlice& slice : key_slices(keys, kKeysPerStatement)) {
    Params params;
    std::string sql = "SELECT " + select_columns(child) + " FROM " + quote_identifier(child.name()) +
                      " WHERE " + quote_identifier(rel.foreign_key) + " IN (" +
                      bind_slice(slice, "k", params) + ") ORDER BY " + child_order(rel, true);
    for (auto& c : load_rows(child, sql, params)) children.push_back(std::move(c));
  }
  fill_children(todo, rel, children);
}

CollectionBase& Session::children(Record& parent, std::string_view relationship) {
  const Relationship& rel = parent.table().relationship(relationship);
  auto& coll = rel.collection(parent);
  if (!coll.loaded_) {
    // Only a persistent parent can have child rows to read. The collection of any other parent is
    // marked loaded as it stands, so children put in it before the insert are kept.
    if (parent.state_ == ObjectState::kPersistent) {
      if (auto* p = identity_.find(parent.table(), parent.loaded_.at(parent.table().primary_key_index())))
        load({*p}, relationship);
    }
    coll.loaded_ = true;
  }
  return coll;
}

// ---- flush -----------------------------------------------------------------------------------------

void Session::begin_if_needed() {
  if (in_txn_) return;
  conn_.exec(options_.begin_immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  in_txn_ = true;
  ++transactions_;
  txn_writer_ = options_.begin_immediate;
  // The connection's running count of changed rows is noted at the start; a different count later
  // means that this transaction has written.
  changes_at_begin_ = sqlite3_total_changes(conn_.raw());
}

void Session::begin_for_write() {
  if (in_txn_) {
    // With a savepoint open the transaction cannot be exchanged for another, so it goes on as it
    // is and SQLite takes the write lock at the first write.
    if (txn_writer_ || depth_ > 0) return;
    if (sqlite3_total_changes(conn_.raw()) != changes_at_begin_ || !txn_inserted_.empty() ||
        !txn_deleted_.empty()) {
      txn_writer_ = true;  // it has written, so it holds the lock already
      return;
    }
    conn_.exec("COMMIT");  // nothing was written: this only lets go of the read snapshot
    in_txn_ = false;
  }
  // The write lock is taken at the start, where the busy timeout can wait for it. A transaction
  // that began by reading may be refused at once when it tries to write after another connection
  // has committed.
  conn_.exec("BEGIN IMMEDIATE");
  in_txn_ = true;
  ++transactions_;
  txn_writer_ = true;
  changes_at_begin_ = sqlite3_total_changes(conn_.raw());
}

void Session::autoflush() {
  // Listeners run queries while a flush is under way, and those queries come through here. The
  // flag keeps them from starting a flush inside the flush.
  if (autoflush_ && !flushing_) flush();
}

// Saves children put in collections, deletes orphans and the children of deleted parents, and keeps
// the children's foreign keys equal to their parent's key; repeats until nothing new is reached.
void Session::cascade() {
  // Saving a child can bring in its own children, and deleting one can reach further down, so
  // passes repeat until the new and deleted lists stop changing in size.
  for (int pass = 0; pass < 100; ++pass) {
    std::size_t before = new_.size() + deleted_.size();
    // The walk goes over a copy because add() appends to new_ and remove() to deleted_ while it
    // runs.
    std::vector<std::shared_ptr<Record>> objects = new_;
    identity_.for_each([&](const auto& r) { objects.push_back(r); });
    for (const auto& parent : objects) {
      for (const auto& rel : parent->table().relationships()) {
        if (parent->marked_deleted_ && rel.delete_orphan) {
          // children() loads the collection when needed, so rows the caller never looked at are
          // deleted with their parent too. Persistent children are marked for deletion, while
          // pending ones merely leave the session.
          auto& coll = children(*parent, rel.name);
          for (const auto& c : coll.items_) {
            if (c->session_ == this && c->state_ == ObjectState::kPersistent) remove(c);
            if (c->state_ == ObjectState::kPending) expunge(*c);
          }
          continue;
        }
        auto& coll = rel.collection(*parent);
        if (!coll.loaded_) continue;
        const Column& fk = rel.child_table().column(rel.foreign_key);
        Value pk = parent->table().primary_key().get(*parent);
        for (const auto& c : coll.items_) {
          if (!c->session_) add(c);
          // A new parent whose key the database will choose has none yet. Its children are left
          // alone here and get the key in settle_inserted.
          if (!pk.is_null() && fk.get(*c) != pk) fk.set(*c, pk);
        }
        for (const auto& old : coll.original()) {
          if (std::find(coll.items_.begin(), coll.items_.end(), old) != coll.items_.end()) continue;
          if (rel.delete_orphan) {
            if (old->session_ == this) remove(old);
          } else if (!pk.is_null() && fk.get(*old) == pk) {
            fk.set(*old, Value());
          }
        }
      }
    }
    if (new_.size() + deleted_.size() == before) return;
  }
}

std::vector<const Table*> Session::flush_order(const std::vector<std::shared_ptr<Record>>& records) const {
  std::vector<const Table*> tables;
  for (const auto& r : records)
    if (std::find(tables.begin(), tables.end(), &r->table()) == tables.end()) tables.push_back(&r->table());
  // a must come after b when one of a's columns refers to b, or when b declares a collection of a.
  auto depends_on = [&](const Table* a, const Table* b) {
    for (const auto& c : a->columns())
      if (c.foreign_key() && c.foreign_key()->table == b->name()) return true;
    for (const auto& rel : b->relationships())
      if (&rel.child_table() == a) return true;
    return false;
  };
  // Parents first; when only tables in a cycle remain, the earliest seen goes next and its forward
  // references are written by a second statement (write_insert).
  std::vector<const Table*> order;
  std::vector<const Table*> left = tables;
  while (!left.empty()) {
    // A table is ready when it depends on no other table still left; references to itself do not
    // count. If A refers to B and A was seen first, A is not ready, B is taken, and then A.
    auto ready = std::find_if(left.begin(), left.end(), [&](const Table* t) {
      return std::none_of(left.begin(), left.end(),
                          [&](const Table* o) { return o != t && depends_on(t, o); });
    });
    if (ready == left.end()) ready = left.begin();
    order.push_back(*ready);
    left.erase(ready);
  }
  return order;
}

// An insert is its steps: the listeners, the row's values, the statement, the values the database
// made, and the record's new state.
void Session::write_insert(const std::shared_ptr<Record>& record, std::vector<PostUpdate>& post_updates,
                           const std::map<std::string, std::set<std::string>>& pending_keys) {
  Record& r = *record;
  const Table& t = r.table();
  // Listeners may still change members, so they run before insert_row takes the values.
  // settle_inserted comes last because it moves those values away into the snapshot.
  for (const auto* fn : listeners(insert_listeners_, t, &Events::insert_listeners)) (*fn)(*this, r);
  InsertRow row = insert_row(r, pending_keys);
  run_insert(t, row);
  read_back_generated(r, row);
  if (!row.deferred.empty()) post_updates.push_back({record, row.deferred});
  settle_inserted(record, std::move(row.values));
}

// Writes one record at once, without cascades and without making it part of the session. It ends
// detached with its snapshot set, so add() can take it later; since it is not in txn_inserted_, a
// rollback does not touch its state.
void Session::insert_now(Record& r) {
  if (r.session_ || r.state_ != ObjectState::kTransient)
    throw ProgrammingError("insert_now takes a new record of no session");
  const Table& t = r.table();
  for (const auto& rel : t.relationships())
    if (rel.collection(r).size() > 0)
      throw ProgrammingError("insert_now takes no record with children: they would not be written");
  begin_for_write();
  for (const auto* fn : listeners(insert_listeners_, t, &Events::insert_listeners)) (*fn)(*this, r);
  // No keys are given as pending, so no reference is held back for a second statement. The values
  // go in as they stand, and the rows they refer to should be there already.
  InsertRow row = insert_row(r, {});
  run_insert(t, row);
  read_back_generated(r, row);
  r.state_ = ObjectState::kDetached;
  r.flagged_.clear();
  r.loaded_ = std::move(row.values);
}

void Session::prepare_insert(Record& r) {
  if (r.state_ != ObjectState::kTransient)
    throw ProgrammingError("prepare_insert takes a new record of no session");
  // Reads the values ahead of the insert and touches only the record. insert_row compares each
  // with its member later and reads again those that have changed in the meantime.
  r.prepared_ = read_values(r);
}

Session::InsertRow Session::insert_row(Record& r,
                                       const std::map<std::string, std::set<std::string>>& pending_keys) {
  const auto& cols = r.table().columns();
  InsertRow row{{}, false, {}};
  if (r.prepared_.size() == cols.size()) {
    row.values = std::move(r.prepared_);
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (!cols[i].same(r, row.values[i])) row.values[i] = cols[i].get(r);
  } else {
    row.values = read_values(r);
  }
  r.prepared_.clear();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // A null that the record asks to keep is not replaced by the column's default, but only where
    // the column allows null.
    const bool kept_null = cols[i].nullable() && r.keeps_null(cols[i].name());
    if (row.values[i].is_null() && cols[i].has_default() && !kept_null) {
      cols[i].set(r, cols[i].make_default());
      // Reading the default back through the column gives the row the same form as every other
      // value taken from a member.
      row.values[i] = cols[i].get(r);
    }
    if (left_to_database(cols[i], row.values[i])) row.omits = true;
    // A reference to a row this flush has not written yet: insert null, set it once that row exists.
    const auto& fk = cols[i].foreign_key();
    // Suppose row 7 refers to row 9 of the same table and 9 comes later in this flush: 7 is
    // inserted with null, and flush_round sets the 9 afterwards. A column that does not allow null
    // cannot wait like this, so its value is sent at once.
    if (fk && !row.values[i].is_null() && cols[i].nullable()) {
      auto it = pending_keys.find(fk->table);
      if (it != pending_keys.end() && it->second.count(key_text(row.values[i])))
        row.deferred.push_back(static_cast<int>(i));
    }
  }
  return row;
}

// The INSERT of the row's columns.
std::string Session::insert_sql(const Table& t, const InsertRow& row) {
  const auto& cols = t.columns();
  std::vector<std::string> names, marks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (left_to_database(cols[i], row.values[i])) continue;
    names.push_back(quote_identifier(cols[i].name()));
    marks.push_back("?");
  }
  return "INSERT INTO " + quote_identifier(t.name()) + " (" + join(names, ", ") + ") VALUES (" +
         join(marks, ", ") + ")";
}

// The prepared INSERT of the row, ready to bind. The one of every column serves every row of the table
// that leaves nothing to the database, so it is kept at hand: a load of many rows would otherwise
// build and look up its text for each.
Statement& Session::insert_statement(const Table& t, const InsertRow& row) {
  // This text depends on which columns the row leaves out, so it cannot stand for the whole table
  // and is looked up by its text.
  if (row.omits) return conn_.cached(insert_sql(t, row));
  auto it = insert_statements_.find(&t);
  if (it != insert_statements_.end()) {
    // run_insert resets the statement only after a successful step. The reset here also covers a
    // previous row whose insert threw.
    it->second->reset();
    return *it->second;
  }
  Statement& st = conn_.cached(insert_sql(t, row));
  insert_statements_.emplace(&t, &st);
  return st;
}

void Session::run_insert(const Table& t, const InsertRow& row) {
  const auto& cols = t.columns();
  Statement& st = insert_statement(t, row);
  // Counts placeholders and not columns. With three columns of which the second is left to the
  // database, the third is bound as number 2.
  int n = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (left_to_database(cols[i], row.values[i])) continue;
    const bool defer =
        std::find(row.deferred.begin(), row.deferred.end(), static_cast<int>(i)) != row.deferred.end();
    if (defer) {
      // Only the statement gets null. row.values keeps the real reference, which becomes part of
      // loaded_ and is what the second statement binds.
      st.bind(++n, Value());
    } else {
      st.bind_ref(++n, row.values[i]);
    }
  }
  try {
    st.step();
  } catch (const IntegrityError& e) {
    throw enrich(t, e);
  }
  st.reset();
}

// The integer key the database chose, and the columns it filled from its own defaults, read back into
// the record and the row.
void Session::read_back_generated(Record& r, InsertRow& row) {
  const Table& t = r.table();
  const auto& cols = t.columns();
  const Column& pk = t.primary_key();
  const std::size_t pki = static_cast<std::size_t>(t.primary_key_index());
  // SQLite picks the rowid when an INTEGER primary key is given as null. It is read right after
  // the INSERT, because the next insert on this connection would replace it.
  if (row.values[pki].is_null() && pk.type() == SqlType::kInteger) {
    pk.set(r, Value(static_cast<long long>(conn_.last_insert_rowid())));
    row.values[pki] = pk.get(r);
  }
  if (!row.omits) return;
  std::vector<std::string> names;
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (left_to_database(cols[i], row.values[i])) {
      names.push_back(quote_identifier(cols[i].name()));
      idx.push_back(i);
    }
  }
  // The row is found by its key, so the key chosen by the database has to be in the record by now.
  auto rows = conn_.query("SELECT " + join(names, ", ") + " FROM " + quote_identifier(t.name()) + " WHERE " +
                              quote_identifier(pk.name()) + " = :k",
                          {{"k", pk.get(r)}});
  for (std::size_t j = 0; j < idx.size() && !rows.empty(); ++j) {
    cols[idx[j]].set(r, rows[0].at(j));
    row.values[idx[j]] = cols[idx[j]].get(r);
  }
}

// The written record is persistent in this transaction under its key, with `values` as loaded; the
// children in its collections take that key.
void Session::settle_inserted(const std::shared_ptr<Record>& record, std::vector<Value> values) {
  Record& r = *record;
  const Table& t = r.table();
  const std::size_t pki = static_cast<std::size_t>(t.primary_key_index());
  r.state_ = ObjectState::kPersistent;
  r.insert_depth_ = depth_;
  identity_.put(t, values[pki], record);
  txn_inserted_.push_back(record);
  r.flagged_.clear();
  for (const auto& rel : t.relationships()) {
    auto& coll = rel.collection(r);
    coll.settle();
  }
  // Children of a parent that had no key during cascade() take it here. As parents are inserted
  // first, new children usually have it before their own INSERT; a child already persistent
  // becomes dirty and is updated later.
  for (const auto& rel : t.relationships()) {
    auto& coll = rel.collection(r);
    const Column& fk = rel.child_table().column(rel.foreign_key);
    for (const auto& c : coll.items_)
      if (fk.get(*c) != values[pki]) fk.set(*c, values[pki]);
  }
  r.loaded_ = std::move(values);
}

// The registry does not change once sessions use it, so each table's resolved list is kept.
const std::vector<const RecordListener*>& Session::listeners(ListenerCache& cache, const Table& t,
                                                             ResolveFn resolve) {
  auto it = cache.find(&t);
  if (it == cache.end()) it = cache.emplace(&t, (events_.get()->*resolve)(t)).first;
  return it->second;
}

// Makes the members and collections as they are now the baseline that the next comparison starts
// from.
void Session::mark_flushed(Record& r) {
  r.loaded_ = read_values(r);
  r.flagged_.clear();
  for (const auto& rel : r.table().relationships()) {
    auto& coll = rel.collection(r);
    coll.settle();
  }
}

// Writes the columns whose values differ from the loaded ones; returns false when none did.
bool Session::write_update(Record& r, bool fire_listeners) {
  const Table& t = r.table();
  if (fire_listeners)
    for (const auto* fn : listeners(update_listeners_, t, &Events::update_listeners)) (*fn)(*this, r);
  const auto& cols = t.columns();
  std::vector<Value> now = read_values(r);
  std::vector<std::string> sets;
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (changed(r, i, now[i])) {
      sets.push_back(quote_identifier(cols[i].name()) + " = ?");
      columns.push_back(i);
    }
  }
  // Taken out before the early return below, so the request is used up by this write even when no
  // column turns out to have changed.
  const bool keep_once = keep_on_update_once_.erase(&r) > 0;
  if (columns.empty()) {
    // A flag, or a changed collection, can bring a record here with no column to write. Without a
    // new baseline it would stay dirty, and the flush would never settle.
    mark_flushed(r);
    return false;
  }
  const bool restamp = !info_flag(kKeepOnUpdateColumns) && !keep_once;
  for (std::size_t i = 0; restamp && i < cols.size(); ++i) {
    // A column with an on-update value, such as a modification time, is stamped only when the
    // record is being written anyway. One the caller has changed is in the list already and keeps
    // the caller's value.
    if (!cols[i].has_on_update() || std::find(columns.begin(), columns.end(), i) != columns.end()) continue;
    cols[i].set(r, cols[i].make_on_update());
    now[i] = cols[i].get(r);
    sets.push_back(quote_identifier(cols[i].name()) + " = ?");
    columns.push_back(i);
  }
  const std::size_t pki = static_cast<std::size_t>(t.primary_key_index());
  Statement& st = conn_.cached("UPDATE " + quote_identifier(t.name()) + " SET " + join(sets, ", ") +
                               " WHERE " + quote_identifier(t.primary_key().name()) + " = ?");
  int n = 0;
  for (auto i : columns) st.bind(++n, now[i]);
  // The row is found by the key it was loaded with, since the key member may be one of the columns
  // being changed.
  st.bind(++n, r.loaded_[pki]);
  try {
    st.step();
  } catch (const IntegrityError& e) {
    throw enrich(t, e);
  }
  st.reset();
  // No row under the loaded key means that it was deleted elsewhere. Throwing makes the flush roll
  // back rather than lose the change unnoticed.
  if (conn_.changes() == 0)
    throw OperationalError("table " + t.name() + ": the row of " + r.loaded_[pki].debug_string() +
                           " no longer exists");
  if (now[pki] != r.loaded_[pki]) {
    // The copy keeps the object alive between leaving its old key and being filed under the new
    // one.
    auto obj = *identity_.find(t, r.loaded_[pki]);
    identity_.erase(t, r.loaded_[pki]);
    identity_.put(t, now[pki], obj);
  }
  mark_flushed(r);
  return true;
}

void Session::write_delete(const std::shared_ptr<Record>& record) {
  Record& r = *record;
  const Table& t = r.table();
  const Value pk = r.loaded_.at(static_cast<std::size_t>(t.primary_key_index()));
  Statement& st = conn_.cached("DELETE FROM " + quote_identifier(t.name()) + " WHERE " +
                               quote_identifier(t.primary_key().name()) + " = ?");
  st.bind(1, pk);
  try {
    st.step();
  } catch (const IntegrityError& e) {
    throw enrich(t, e);
  }
  st.reset();
  identity_.erase(t, pk);
  r.marked_deleted_ = false;
  r.state_ = ObjectState::kDeleted;
  r.delete_depth_ = depth_;
  // The record keeps its session pointer until the commit, and this list keeps the record itself,
  // so that a rollback can make it persistent again.
  txn_deleted_.push_back(record);
}

void Session::flush_round(FlushResult& result) {
  // The first pass lets the listeners see the full set of new and deleted objects; the second one
  // follows up whatever they changed.
  cascade();
  for (const auto& fn : events_->before_flush_listeners()) fn(*this);
  cascade();

  // The work of this round is fixed here; whatever the listeners change while it runs is written by the
  // next round of the same flush.
  const std::vector<std::shared_ptr<Record>> inserts = new_;
  const std::vector<std::shared_ptr<Record>> deletes = deleted_;
  std::vector<std::shared_ptr<Record>> dirty = dirty_objects();
  std::vector<std::shared_ptr<Record>> involved = inserts;
  involved.insert(involved.end(), dirty.begin(), dirty.end());
  involved.insert(involved.end(), deletes.begin(), deletes.end());
  const std::vector<const Table*> order = flush_order(involved);

  // Keys of the rows still to be inserted, kept only for tables that some inserted row refers to.
  std::set<std::string> referenced;
  for (const Table* t : order)
    for (const auto& c : t->columns())
      if (c.foreign_key()) referenced.insert(c.foreign_key()->table);
  std::map<std::string, std::set<std::string>> pending_keys;
  for (const auto& r : inserts) {
    if (!referenced.count(r->table().name())) continue;
    Value pk = r->table().primary_key().get(*r);
    // A key the database has yet to choose is null, and no other row can refer to it by value, so
    // it is not listed.
    if (!pk.is_null()) pending_keys[r->table().name()].insert(key_text(pk));
  }
  std::vector<PostUpdate> post_updates;
  for (const Table* t : order) {
    for (const auto& r : inserts) {
      // A listener run by an earlier insert may have taken this record out of the session, in
      // which case it is no longer pending.
      if (&r->table() != t || r->state_ != ObjectState::kPending) continue;
      write_insert(r, post_updates, pending_keys);
      // From here on, rows that refer to this one can be inserted with their reference in place.
      if (auto it = pending_keys.find(t->name()); it != pending_keys.end())
        it->second.erase(key_text(t->primary_key().get(*r)));
      result.inserted.push_back(r);
    }
  }
  new_.erase(std::remove_if(new_.begin(), new_.end(),
                            [](const auto& r) { return r->state_ != ObjectState::kPending; }),
             new_.end());
  // Second statement of a reference cycle: the rows exist now, so the deferred references can be set.
  for (auto& [r, columns] : post_updates) {
    const Table& t = r->table();
    std::vector<std::string> sets;
    for (int i : columns)
      sets.push_back(quote_identifier(t.columns()[static_cast<std::size_t>(i)].name()) + " = ?");
    Statement& st = conn_.cached("UPDATE " + quote_identifier(t.name()) + " SET " + join(sets, ", ") +
                                 " WHERE " + quote_identifier(t.primary_key().name()) + " = ?");
    int n = 0;
    for (int i : columns) st.bind(++n, r->loaded_[static_cast<std::size_t>(i)]);
    st.bind(++n, t.primary_key().get(*r));
    try {
      st.step();
    } catch (const IntegrityError& e) {
      throw enrich(t, e);
    }
    st.reset();
  }

  auto rank = [&](const Record& r) {
    return std::find(order.begin(), order.end(), &r.table()) - order.begin();
  };
  // Updates follow the inserts, so a changed reference may name a new row, and precede the
  // deletes, so references can move off a row before it goes. The stable sort puts parents' tables
  // first and keeps the sequence order within each table.
  std::stable_sort(dirty.begin(), dirty.end(),
                   [&](const auto& a, const auto& b) { return rank(*a) < rank(*b); });
  for (const auto& r : dirty)
    if (r->state_ == ObjectState::kPersistent && !r->marked_deleted_ && write_update(*r, true))
      result.updated.push_back(r);

  // Deletes run in the reverse order, children before parents, so that no row goes while a child
  // deleted in the same round still refers to it.
  for (auto t = order.rbegin(); t != order.rend(); ++t) {
    for (const auto& r : deletes) {
      if (&r->table() != *t || !r->marked_deleted_) continue;
      write_delete(r);
      result.deleted.push_back(r);
    }
  }
  // Marks that listeners set during this round stay in the list and are written in the next one.
  deleted_.erase(
      std::remove_if(deleted_.begin(), deleted_.end(), [](const auto& r) { return !r->marked_deleted_; }),
      deleted_.end());
}

void Session::flush() {
  // With nothing to write no transaction is opened, which keeps the autoflush before a plain query
  // from taking the write lock. Records waiting for release are still let go.
  if (flushing_ || !has_pending_work()) {
    if (!flushing_ && !released_.empty()) let_go_of_released();
    return;
  }
  begin_for_write();
  flushing_ = true;
  try {
    for (int round = 0; has_pending_work(); ++round) {
      if (round == kMaxFlushRounds)
        throw ProgrammingError("flush does not settle: listeners keep adding changes");
      FlushResult result;
      flush_round(result);
      // Listeners hear of each round separately, with only that round's records. What they change
      // counts as pending work and leads to a further round.
      for (const auto& fn : events_->after_flush_listeners()) fn(*this, result);
    }
  } catch (...) {
    flushing_ = false;
    try {
      // With savepoints open, this undoes and closes the innermost one and leaves the outer levels
      // standing. At depth 0 the whole transaction goes.
      rollback_to_depth(depth_);
    } catch (const std::exception& e) {
      spdlog::error("orm: rollback after a failed flush failed too: {}", e.what());
    }
    throw;
  }
  flushing_ = false;
  let_go_of_released();
}

void Session::commit() {
  if (depth_ > 0) throw ProgrammingError("commit while a savepoint is open");
  try {
    // These listeners run ahead of the flush so that what they change is still part of this
    // transaction.
    for (const auto& fn : events_->before_commit_listeners()) fn(*this);
    flush();
    if (in_txn_) {
      // Taken before the COMMIT, while the baseline still belongs to this transaction. One that
      // only read does not count as a good write.
      const bool wrote = sqlite3_total_changes(conn_.raw()) != changes_at_begin_;
      conn_.exec("COMMIT");
      if (wrote) note_good_write();
    }
  } catch (...) {
    // A flush that failed has usually rolled everything back by itself, and then there is nothing
    // left to undo here.
    if (in_txn_) {
      try {
        rollback_to_depth(0);
      } catch (const std::exception& e) {
        spdlog::error("orm: rollback after a failed commit failed too: {}", e.what());
      }
    }
    throw;
  }
  in_txn_ = false;
  txn_inserted_.clear();
  // Until now a rollback could have revived the deleted records, so they still pointed to the
  // session. After the commit that is no longer possible and they are let go.
  for (auto& r : txn_deleted_) r->session_ = nullptr;
  txn_deleted_.clear();
}

void Session::rollback() { rollback_to_depth(0); }

// True means that no transaction is open afterwards. With a savepoint open, rows written or
// changes still unsaved it returns false and leaves everything as it was.
bool Session::end_read_transaction() {
  if (!in_txn_) return true;
  if (depth_ > 0 || !txn_inserted_.empty() || !txn_deleted_.empty() || has_pending_work() ||
      sqlite3_total_changes(conn_.raw()) != changes_at_begin_)
    return false;
  conn_.exec("COMMIT");  // nothing was written: this only lets go of the read snapshot
  in_txn_ = false;
  return true;
}

// Returns false, with the transaction unchanged, when it cannot be exchanged for a writing one: a
// savepoint is open, or changes wait to be flushed in a transaction that has only read. Callers
// must look at the result.
bool Session::begin_write() {
  if (in_txn_) {
    if (txn_writer_ || sqlite3_total_changes(conn_.raw()) != changes_at_begin_ || !txn_inserted_.empty()) {
      txn_writer_ = true;
      return true;
    }
    if (!end_read_transaction()) return false;
  }
  conn_.exec("BEGIN IMMEDIATE");
  in_txn_ = true;
  ++transactions_;
  txn_writer_ = true;
  changes_at_begin_ = sqlite3_total_changes(conn_.raw());
  return true;
}

void Session::rollback_to_depth(int depth) {
  // A transaction the database ended itself (a full disk, a failed read or write of the file) left
  // nothing to roll back, to any depth: the session goes back to before it began, or a ROLLBACK that
  // finds no transaction would keep it in one for good.
  const bool ended = in_txn_ && sqlite3_get_autocommit(conn_.raw()) != 0;
  if (ended) depth = 0;
  if (depth <= 0) {
    if (in_txn_ && !ended) conn_.exec("ROLLBACK");
    in_txn_ = false;
    depth_ = 0;
    savepoint_names_.clear();
    restore_after_rollback(0);
  } else {
    // Level n is the savepoint at index n - 1. Rolling back to depth 2 with three open goes to the
    // second, which also drops the third, and leaves depth_ at 1.
    const std::string& name = savepoint_names_.at(static_cast<std::size_t>(depth - 1));
    conn_.exec("ROLLBACK TO " + name);
    // ROLLBACK TO undoes the work but leaves the savepoint itself open; the RELEASE takes it away.
    conn_.exec("RELEASE " + name);
    depth_ = depth - 1;
    savepoint_names_.resize(static_cast<std::size_t>(depth_));
    restore_after_rollback(depth);
  }
  fire_after_rollback();
}

// Puts the objects back to what the database now holds: objects added or inserted since `depth` leave
// the session, deleted ones come back, and every persistent object is re-read.
void Session::restore_after_rollback(int depth) {
  released_.clear();
  // expunge and cancel_delete erase from the lists being walked, so both loops go over copies.
  for (const auto& r : std::vector<std::shared_ptr<Record>>(new_))
    if (r->add_depth_ >= depth) expunge(*r);
  for (const auto& r : std::vector<std::shared_ptr<Record>>(deleted_))
    if (r->mark_depth_ >= depth) cancel_delete(*r);
  // Deleted records come back before inserted ones are taken out. A record both inserted and
  // deleted since `depth` is revived here and then made transient below; the other way round it
  // would end as persistent without a row.
  for (const auto& r : txn_deleted_) {
    if (r->delete_depth_ < depth) continue;
    r->state_ = ObjectState::kPersistent;
    r->session_ = this;
    identity_.put(r->table(), r->loaded_.at(r->table().primary_key_index()), r);
  }
  txn_deleted_.erase(std::remove_if(txn_deleted_.begin(), txn_deleted_.end(),
                                    [&](const auto& r) { return r->delete_depth_ >= depth; }),
                     txn_deleted_.end());
  for (const auto& r : txn_inserted_) {
    if (r->insert_depth_ < depth) continue;
    const Value& key = r->loaded_.at(r->table().primary_key_index());
    // The entry goes only if it holds this very record, as another object may have been filed
    // under the same key since.
    if (auto* found = identity_.find(r->table(), key); found && *found == r) identity_.erase(r->table(), key);
    r->state_ = ObjectState::kTransient;
    r->session_ = nullptr;
    r->loaded_.clear();
    r->flagged_.clear();
  }
  txn_inserted_.erase(std::remove_if(txn_inserted_.begin(), txn_inserted_.end(),
                                     [&](const auto& r) { return r->insert_depth_ >= depth; }),
                      txn_inserted_.end());

  std::map<const Table*, std::vector<std::shared_ptr<Record>>> by_table;
  identity_.for_each([&](const auto& r) { by_table[&r->table()].push_back(r); });
  for (auto& [t, objects] : by_table) {
    std::set<Record*> seen;
    std::vector<Value> keys;
    for (const auto& r : objects) {
      keys.push_back(r->loaded_.at(t->primary_key_index()));
      // Expiring lets the rows read below overwrite members that were changed but not saved;
      // otherwise the identity map would keep the objects as they are.
      r->expired_ = true;
    }
    for (const KeySlice& slice : key_slices(keys, kKeysPerStatement)) {
      Params params;
      std::string sql = "SELECT " + select_columns(*t) + " FROM " + quote_identifier(t->name()) + " WHERE " +
                        quote_identifier(t->primary_key().name()) + " IN (" + bind_slice(slice, "k", params) +
                        ")";
      // The query goes straight to the connection, so after a full rollback it does not open a new
      // transaction.
      for (const auto& row : conn_.query(sql, params)) seen.insert(from_row(*t, row).get());
    }
    for (const auto& r : objects) {
      for (const auto& rel : t->relationships()) {
        auto& coll = rel.collection(*r);
        // Members of a collection may have just left the session, so each collection is emptied
        // and read again at its next use.
        coll.items_.clear(), coll.settle(), coll.loaded_ = false;
      }
      if (seen.count(r.get())) continue;
      expunge(*r);  // its row is gone
      r->state_ = ObjectState::kTransient;
      r->loaded_.clear();
    }
  }
}

void Session::fire_after_rollback() {
  for (const auto& fn : events_->after_rollback_listeners()) fn(*this);
}

Savepoint Session::begin_nested() {
  // Changes made so far are written before the savepoint opens. They belong to the enclosing
  // level, and rolling this savepoint back does not undo them.
  flush();
  // A SAVEPOINT outside a transaction would start one itself, and its RELEASE would then commit.
  begin_if_needed();
  // The running number gives every savepoint a name of its own, which active() needs to tell an
  // old one from a later one at the same depth.
  std::string name = "kov_sp_" + std::to_string(++savepoint_seq_);
  conn_.exec("SAVEPOINT " + name);
  savepoint_names_.push_back(name);
  ++depth_;
  return Savepoint(*this, depth_, name);
}

void Session::refresh(Record& r) {
  if (r.session_ != this || r.state_ != ObjectState::kPersistent)
    throw ProgrammingError("refresh of an object that is not persistent in this session");
  const Table& t = r.table();
  begin_if_needed();
  Statement& st = select_statement("SELECT " + select_columns(t) + " FROM " + quote_identifier(t.name()) +
                                   " WHERE " + quote_identifier(t.primary_key().name()) + " = :k");
  StatementReset reset{st};
  st.bind({{"k", r.loaded_.at(t.primary_key_index())}});
  if (!st.step()) throw NoResultFound("table " + t.name() + ": the row of the refreshed object is gone");
  // Set only once the row has been found. from_values then overwrites the object, so changes not
  // yet flushed are lost.
  r.expired_ = true;
  from_values(t, [&](std::size_t i) { return st.column(static_cast<int>(i)); });
}

void Session::expire(Record& r) {
  // Only a flag is set, and the members keep their values. The object is read again when
  // get_record asks for it or a query returns its row.
  if (r.session_ == this && r.state_ == ObjectState::kPersistent) r.expired_ = true;
}

void Session::expire_all() {
  identity_.for_each([](const auto& r) { r->expired_ = true; });
}

// ---- Savepoint -------------------------------------------------------------------------------------

bool Savepoint::active() const {
  // Depth alone is not enough: after a savepoint at depth 2 is rolled back and another opened
  // there, only the name shows that the first has ended.
  return s_ && static_cast<int>(s_->savepoint_names_.size()) >= depth_ &&
         s_->savepoint_names_[static_cast<std::size_t>(depth_ - 1)] == name_;
}

void Savepoint::commit() {
  if (!active()) throw ProgrammingError("savepoint is no longer open");
  s_->flush();
  // The flush runs listeners, which may have rolled this level back, so the check is made once
  // more.
  if (!active()) throw ProgrammingError("savepoint was rolled back by a failed flush");
  if (s_->depth_ != depth_) throw ProgrammingError("an inner savepoint is still open");
  s_->conn_.exec("RELEASE " + name_);
  s_->savepoint_names_.pop_back();
  --s_->depth_;
  // What this savepoint did now belongs to the enclosing level.
  auto lower = [&](int& d) { d = std::min(d, s_->depth_); };
  for (auto& r : s_->new_) lower(r->add_depth_);
  for (auto& r : s_->deleted_) lower(r->mark_depth_);
  for (auto& r : s_->txn_inserted_) lower(r->insert_depth_);
  for (auto& r : s_->txn_deleted_) lower(r->delete_depth_);
  s_ = nullptr;
}

void Savepoint::rollback() {
  if (!active()) return;
  Session* s = s_;
  // Cleared before the rollback, so that if it throws, the destructor does not try the same again.
  s_ = nullptr;
  s->rollback_to_depth(depth_);
}

Savepoint::~Savepoint() {
  try {
    // Leaving the scope without a commit undoes the savepoint. After commit() or rollback() s_ is
    // null and nothing happens.
    rollback();
  } catch (const std::exception& e) {
    spdlog::error("orm: savepoint rollback failed: {}", e.what());
  }
}

}  // namespace kov::orm
