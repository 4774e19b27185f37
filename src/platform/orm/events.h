// The listener registry of the data layer: record events (before insert, before update, attribute set)
// and session events (before/after flush, before commit, after rollback). Built once at start-up, then
// shared read-only by every session.
//
// Order in which a session fires them (the data model relies on it):
//   flush: before_flush (session listeners, registration order; may add, change, delete or turn a
//          delete into an update with cancel_delete)
//          -> for each new record, tables in foreign-key order: before_insert listeners -> column
//             defaults -> INSERT (references to rows not yet written are set afterwards by UPDATE)
//          -> for each changed record: before_update listeners -> UPDATE of the columns that changed
//          -> deletes, children before parents
//          -> after_flush (may add rows; they are flushed at once, same transaction, as a new round
//             that starts again with before_flush)
//   commit: before_commit -> flush -> COMMIT
//   rollback (full or to a savepoint, also after a failed flush): ROLLBACK -> after_rollback
// For one record, the listeners of a kind run in this order: those registered for each tag of the
// table's lineage (nearest mixin first), then those for all tables, then those for the table itself;
// within one target, in registration order. Attribute-set listeners run in Session::set, before the
// value is assigned.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/orm/table.h"

namespace kov::orm {

class Session;

// What a flush wrote, for after_flush listeners.
struct FlushResult {
  std::vector<std::shared_ptr<Record>> inserted, updated, deleted;
};

using RecordListener = std::function<void(Session&, Record&)>;
using SetListener = std::function<void(Session&, Record&, const Value& new_value, const Value& old_value)>;
using SessionListener = std::function<void(Session&)>;
using FlushListener = std::function<void(Session&, const FlushResult&)>;

// Which tables a record listener applies to.
class Target {
 public:
  enum class Kind { kMixin, kAll, kTable };
  static Target mixin(std::string tag) { return Target(Kind::kMixin, std::move(tag)); }
  static Target table(std::string name) { return Target(Kind::kTable, std::move(name)); }
  static Target all() { return Target(Kind::kAll, {}); }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }

 private:
  Target(Kind k, std::string n) : kind_(k), name_(std::move(n)) {}
  Kind kind_;
  std::string name_;
};

class Events {
 public:
  void before_insert(Target target, RecordListener fn);
  void before_update(Target target, RecordListener fn);
  void on_set(Target target, std::string column, SetListener fn);
  void before_flush(SessionListener fn) { before_flush_.push_back(std::move(fn)); }
  void after_flush(FlushListener fn) { after_flush_.push_back(std::move(fn)); }
  void before_commit(SessionListener fn) { before_commit_.push_back(std::move(fn)); }
  void after_rollback(SessionListener fn) { after_rollback_.push_back(std::move(fn)); }

  // The listeners of one table, in firing order.
  std::vector<const RecordListener*> insert_listeners(const Table& t) const { return resolve(inserts_, t); }
  std::vector<const RecordListener*> update_listeners(const Table& t) const { return resolve(updates_, t); }
  std::vector<const SetListener*> set_listeners(const Table& t, std::string_view column) const;
  const std::vector<SessionListener>& before_flush_listeners() const { return before_flush_; }
  const std::vector<FlushListener>& after_flush_listeners() const { return after_flush_; }
  const std::vector<SessionListener>& before_commit_listeners() const { return before_commit_; }
  const std::vector<SessionListener>& after_rollback_listeners() const { return after_rollback_; }

 private:
  struct Entry {
    Target target;
    RecordListener fn;
  };
  struct SetEntry {
    Target target;
    std::string column;
    SetListener fn;
  };
  static std::vector<const RecordListener*> resolve(const std::vector<Entry>& entries, const Table& t);

  std::vector<Entry> inserts_, updates_;
  std::vector<SetEntry> sets_;
  std::vector<SessionListener> before_flush_, before_commit_, after_rollback_;
  std::vector<FlushListener> after_flush_;
};

}  // namespace kov::orm
