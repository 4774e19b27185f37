// The unit of work: one Session per request or job on one connection, with an identity map, change
// tracking against the loaded values, queries, flush with the registered events, savepoints and commit.
//
// Change tracking is by snapshot: at flush, each column's current value is compared with the value last
// read or written, so plain member assignment works and assigning an equal value is no change. Session::set
// assigns through the attribute-set listeners and marks the attribute modified (see dirty_objects()).
// SQL fragments given to queries are code text; values from outside always go in as bound parameters.
//
// Transactions: the first statement opens one (BEGIN, or BEGIN IMMEDIATE by option); commit() runs the
// before-commit listeners, flushes and commits. A failed flush or commit rolls back (to the innermost
// savepoint when one is open) and rethrows. After any rollback the session matches the database again:
// objects added or inserted since are expunged (transient), deleted ones come back, every persistent
// object is re-read and its collections are unloaded. Objects keep their values after commit.
// A deferred transaction that has read cannot write once another connection committed meanwhile
// (SQLite answers SQLITE_BUSY_SNAPSHOT at once, whatever the busy timeout), and the sync engine commits
// in the background at any moment. So the first write of a transaction that has only read ends that
// read and starts again as the writer (BEGIN IMMEDIATE, which waits for the lock up to the busy
// timeout): its flush or statement then runs on the newest state. Objects keep the values they were
// read with and an update writes only the changed columns. A read transaction with an open savepoint
// is not restarted: its savepoint would be lost.
// The application does not call begin_write, commit or rollback on a session itself: every write runs
// in a write turn (database/turn.h, WriteTurn), which takes the lock with begin_write before the first
// read, so that the check and the write see one state, and is the only one that ends the transaction.
// A Session is used by one thread at a time; raw SQL must not issue BEGIN, COMMIT or ROLLBACK itself.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/orm/connection.h"
#include "platform/orm/events.h"
#include "platform/orm/table.h"

namespace kov::orm {

struct SessionOptions {
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(60);
  // BEGIN IMMEDIATE takes the write lock when the transaction starts, so a check-then-write handler
  // cannot lose a race against another writer between its read and its write.
  bool begin_immediate = false;
  bool autoflush = true;
};

struct AttributeChange {
  std::string name;
  Value old_value, new_value;
};

class Session;

// Shared by Query<T>: the SQL pieces of a query over one table.
class QueryCore {
 public:
  QueryCore(Session& s, const Table& t) : session_(&s), table_(&t) {}
  void where(std::string sql, Params params);
  void filter_by(std::string_view column, Value v);
  void order_by(std::string sql) { order_ = std::move(sql); }
  void group_by(std::string sql) { group_ = std::move(sql); }
  void having(std::string sql, Params params);
  void limit(std::int64_t n) { limit_ = n; }
  void offset(std::int64_t n) { offset_ = n; }
  void load(std::string relationship) { loads_.push_back(std::move(relationship)); }

  std::vector<std::shared_ptr<Record>> all();
  std::shared_ptr<Record> first();
  std::int64_t count();
  Value scalar(std::string_view expression);  // e.g. "SUM(stock)"; null over no rows
  Rows rows(std::string_view select_list);    // chosen columns, with group_by/having
  std::int64_t delete_all();                  // bulk DELETE, no events; matched objects leave the session

 private:
  std::string where_clause() const;
  std::string select_sql(std::string_view select_list, bool with_order) const;
  Session* session_;
  const Table* table_;
  std::vector<std::string> where_;
  Params params_;
  std::string order_, group_, having_;
  std::optional<std::int64_t> limit_, offset_;
  std::vector<std::string> loads_;
  int next_param_ = 0;
};

// A query over model T: session.query<Product>().where("name = :n", {{"n", "Rice"}}).order_by("name").all()
template <class T>
class Query {
 public:
  Query(Session& s) : core_(s, T::orm_table()) {}
  Query& where(std::string sql, Params params = {}) {
    return core_.where(std::move(sql), std::move(params)), *this;
  }
  Query& filter_by(std::string_view column, Value v) { return core_.filter_by(column, std::move(v)), *this; }
  Query& order_by(std::string sql) { return core_.order_by(std::move(sql)), *this; }
  Query& group_by(std::string sql) { return core_.group_by(std::move(sql)), *this; }
  Query& having(std::string sql, Params params = {}) {
    return core_.having(std::move(sql), std::move(params)), *this;
  }
  Query& limit(std::int64_t n) { return core_.limit(n), *this; }
  Query& offset(std::int64_t n) { return core_.offset(n), *this; }
  // Loads this relationship's children for all returned rows with one more query.
  Query& load(std::string relationship) { return core_.load(std::move(relationship)), *this; }

  std::vector<std::shared_ptr<T>> all() {
    auto records = core_.all();
    std::vector<std::shared_ptr<T>> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(std::static_pointer_cast<T>(std::move(r)));
    return out;
  }
  std::shared_ptr<T> first() { return std::static_pointer_cast<T>(core_.first()); }
  std::shared_ptr<T> one() {
    auto r = first();
    if (!r) throw NoResultFound("no " + T::orm_table().name() + " row matches the query");
    return r;
  }
  std::int64_t count() { return core_.count(); }
  Value scalar(std::string_view expression) { return core_.scalar(expression); }
  Rows rows(std::string_view select_list) { return core_.rows(select_list); }
  std::int64_t delete_all() { return core_.delete_all(); }

 private:
  QueryCore core_;
};

class Savepoint;

// Objects by table and key text. Look-ups take the key as a view, so finding the object of a row or of
// a foreign-key value builds no string.
class IdentityMap {
 public:
  IdentityMap() = default;
  IdentityMap(const IdentityMap&) = delete;  // the maps allocate from pool_
  IdentityMap& operator=(const IdentityMap&) = delete;

  std::shared_ptr<Record>* find(const Table& t, const Value& pk);
  // The entry of the key with one look-up; a new entry holds null (`inserted` true) until the caller
  // fills it, or erases it when it cannot.
  std::shared_ptr<Record>& slot(const Table& t, const Value& pk, bool& inserted);
  void put(const Table& t, Value pk, std::shared_ptr<Record> r);
  void erase(const Table& t, const Value& pk);
  std::vector<std::shared_ptr<Record>> release();  // empties the map, handing over its objects
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [t, m] : tables_)
      for (const auto& [k, r] : m) f(r);
  }
  // Whether `f` holds for any object, stopping at the first that does.
  template <class F>
  bool any_of(F&& f) const {
    for (const auto& [t, m] : tables_)
      for (const auto& [k, r] : m)
        if (f(r)) return true;
    return false;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Nodes and key texts come from a pool that lives as long as the map: a load enters thousands of
  // small entries, and a session drops them all at once.
  using Keys = std::pmr::unordered_map<std::pmr::string, std::shared_ptr<Record>, Hash, std::equal_to<>>;
  std::pmr::unsynchronized_pool_resource pool_;  // declared first: destroyed after the maps
  std::unordered_map<const Table*, Keys> tables_;
};

class Session {
 public:
  Session(SqliteHandle connection, std::shared_ptr<const Events> events = nullptr,
          SessionOptions options = {});
  ~Session();  // rolls back an open transaction, without listeners
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- objects
  void add(const std::shared_ptr<Record>& record);     // transient -> pending; detached -> persistent
  void remove(const std::shared_ptr<Record>& record);  // row deleted at the next flush
  void cancel_delete(Record& record);  // for before_flush: the object stays, as an update of its row
  void expunge(Record& record);        // the session forgets the object (a pending delete is dropped)
  // Lets go of the record once it is written: the flush that writes it (the next one that succeeds)
  // expunges it as it ends, so that the session holds it no longer and no later statement's autoflush
  // compares it again. For rows a listener writes on its own behalf and finds again by query when it
  // needs them (the outbox's), in a job that writes many: never for an object a caller holds and may
  // change later, as that change would be written by no flush. A failed flush forgets the request
  // (the rollback expunges what it had not written, and re-reads the rest).
  void release_after_flush(const std::shared_ptr<Record>& record);
  bool contains(const Record& record) const { return record.session_ == this; }

  template <class T>
  std::shared_ptr<T> get(const Value& key) {
    return std::static_pointer_cast<T>(get_record(T::orm_table(), key));
  }
  std::shared_ptr<Record> get_record(const Table& table, const Value& key);  // nullptr when absent
  // The object of that key the session holds already, without reading the database; nullptr when none.
  std::shared_ptr<Record> held(const Table& table, const Value& key);
  template <class T>
  Query<T> query() {
    return Query<T>(*this);
  }

  // Raw SQL with named parameters; autoflushes first.
  Rows execute(std::string_view sql, const Params& params = {});
  // The same, with the statement prepared once and kept by the connection: for a text a caller runs
  // many times (a look-up per page of a load), never for texts that vary without bound.
  Rows execute_cached(const std::string& sql, const Params& params = {});
  // The same with the values bound by position (`?`), in order.
  Rows execute_cached(const std::string& sql, const std::vector<Value>& values);

  // Assigns through the attribute-set listeners of the column and marks it modified.
  void set(Record& record, std::string_view column, const Value& value);
  void flag_modified(Record& record, std::string_view column);

  // ---- change tracking
  std::vector<AttributeChange> history(const Record& record) const;  // net changes since load/flush
  bool has_changes(const Record& record) const { return !history(record).empty(); }
  Value loaded_value(const Record& record, std::string_view column) const;  // null when never loaded
  std::vector<std::shared_ptr<Record>> new_objects() const;
  // Persistent objects with net changes, attributes marked by set()/flag_modified, or collection changes.
  std::vector<std::shared_ptr<Record>> dirty_objects() const;
  std::vector<std::shared_ptr<Record>> deleted_objects() const;

  // ---- relationships
  void load(const std::vector<std::shared_ptr<Record>>& parents, std::string_view relationship);
  template <class P>
  void load(const std::vector<std::shared_ptr<P>>& parents, std::string_view relationship) {
    load(std::vector<std::shared_ptr<Record>>(parents.begin(), parents.end()), relationship);
  }
  // The collection of one parent, loaded on first call.
  CollectionBase& children(Record& parent, std::string_view relationship);

  // Writes a new record's row now, outside the unit of work, for loads of many new rows: its
  // before-insert listeners run and its defaults are filled as in a flush, and one prepared INSERT per
  // table serves every row; but the record never joins the session. It ends detached, holding the
  // values written (as an added, flushed and expunged record would), so nothing is staged, tracked or
  // looked up for it, and no flush listener (before_flush, after_flush) sees it: only for a session
  // whose flush listeners have nothing to do for such rows (the sync engine's, under its flag). A
  // record in a session, or one with children in its collections, is refused with ProgrammingError.
  // Pending changes are not flushed first. When it throws, nothing of this record was written (it
  // may keep the defaults and listener values filled in) and it is still new; the caller's savepoint
  // decides about the rest of the transaction.
  void insert_now(Record& record);
  // Reads a new record's column values ahead of its insert, on whatever thread holds the record alone
  // (a loader building the records of rows while earlier ones are written). The insert then only
  // checks each value against its member, and reads again those a listener or the caller changed
  // since: what it writes is what it would have read itself.
  static void prepare_insert(Record& record);

  // ---- unit of work
  void flush();
  void commit();
  void rollback();
  Savepoint begin_nested();      // flushes, then opens a SAVEPOINT
  void refresh(Record& record);  // re-reads the row now; NoResultFound when it is gone
  void expire(Record& record);   // re-read when next returned by a query or get
  void expire_all();
  bool in_transaction() const { return in_txn_; }
  // Ends an open transaction that has written nothing, so that the next read sees every commit made
  // since it began (a read keeps the snapshot of the transaction's first statement). Leaves the
  // transaction alone, and answers false, while it has written rows, a savepoint is open or objects
  // hold unsaved changes; true when no transaction is open afterwards.
  bool end_read_transaction();
  // Makes this session's transaction the database's writer now (BEGIN IMMEDIATE), so that a write
  // turn's read, check and write see one state. A transaction that has written already is the writer and is
  // kept; a read-only one is ended first. False when a read transaction with unsaved work is open.
  [[nodiscard]] bool begin_write();
  // True while this session's open transaction is the database's writer.
  bool writing() const { return in_txn_ && txn_writer_; }
  // Counts the transactions this session has begun: a holder of one can tell whether it is still open.
  std::uint64_t transaction_number() const { return transactions_; }

  // Suspends autoflush while alive (for look-ups inside listeners).
  class NoAutoflush {
   public:
    explicit NoAutoflush(Session& s) : s_(s), was_(s.autoflush_) { s.autoflush_ = false; }
    ~NoAutoflush() { s_.autoflush_ = was_; }
    NoAutoflush(const NoAutoflush&) = delete;
    NoAutoflush& operator=(const NoAutoflush&) = delete;

   private:
    Session& s_;
    bool was_;
  };
  [[nodiscard]] NoAutoflush no_autoflush() { return NoAutoflush(*this); }

  std::map<std::string, std::any>& info() { return info_; }
  bool info_flag(const std::string& key) const;  // a bool entry, false when absent
  // While info_flag(kKeepOnUpdateColumns) holds, an UPDATE leaves the columns with an on-update
  // default as they are: a copy of a row made elsewhere (or bookkeeping on it) keeps that row's values.
  static constexpr const char* kKeepOnUpdateColumns = "orm.keep_on_update_columns";
  // The same for the record's next UPDATE alone, asked by an update listener: a change of it that is no
  // change of the row as its other copies know it (a figure each copy works out for itself).
  void keep_on_update_columns_once(const Record& record) { keep_on_update_once_.insert(&record); }
  Connection& connection() { return conn_; }
  const Events& events() const { return *events_; }

 private:
  friend class QueryCore;
  friend class Savepoint;

  void begin_if_needed();
  // Before a write: a transaction that has only read is ended and begun again as the writer; none open
  // begins as the writer.
  void begin_for_write();
  void autoflush();
  static std::vector<Value> read_values(const Record& r);
  std::shared_ptr<Record> from_row(const Table& t, const Row& row);
  template <class F>
  std::shared_ptr<Record> from_values(const Table& t, F&& column);
  Statement& select_statement(const std::string& sql);
  // A statement of the connection's cache, after the autoflush and the transaction's start that
  // execute() runs.
  Statement& cached_statement(const std::string& sql);  // prepared once per session; reset after each use
  std::vector<std::shared_ptr<Record>> load_rows(const Table& t, const std::string& sql,
                                                 const Params& params);
  void fill_children(const std::vector<std::shared_ptr<Record>>& parents, const Relationship& rel,
                     const std::vector<std::shared_ptr<Record>>& children);
  std::string select_columns(const Table& t) const;
  std::string child_order(const Relationship& rel, bool by_key) const;
  bool is_dirty(const Record& r) const;
  bool changed(const Record& r, std::size_t column, const Value& now) const;
  bool column_changed(const Record& r, std::size_t column) const;
  bool collection_changed(Record& r) const;
  bool has_pending_work() const;
  void let_go_of_released();  // the end of a flush that succeeded: see release_after_flush
  void cascade();
  void flush_round(FlushResult& result);
  struct PostUpdate {
    std::shared_ptr<Record> record;
    std::vector<int> columns;
  };
  void write_insert(const std::shared_ptr<Record>& record, std::vector<PostUpdate>& post_updates,
                    const std::map<std::string, std::set<std::string>>& pending_keys);
  // One row to insert: its column values (defaults filled in), whether a column is left to the
  // database's own default, and the references to rows this flush has not written yet.
  struct InsertRow {
    std::vector<Value> values;
    bool omits = false;
    std::vector<int> deferred;
  };
  InsertRow insert_row(Record& r, const std::map<std::string, std::set<std::string>>& pending_keys);
  std::string insert_sql(const Table& t, const InsertRow& row);
  Statement& insert_statement(const Table& t, const InsertRow& row);
  void run_insert(const Table& t, const InsertRow& row);
  void read_back_generated(Record& r, InsertRow& row);
  void settle_inserted(const std::shared_ptr<Record>& record, std::vector<Value> values);
  bool write_update(Record& r, bool fire_listeners);
  void write_delete(const std::shared_ptr<Record>& record);
  void mark_flushed(Record& r);
  using ListenerCache = std::unordered_map<const Table*, std::vector<const RecordListener*>>;
  using ResolveFn = std::vector<const RecordListener*> (Events::*)(const Table&) const;
  const std::vector<const RecordListener*>& listeners(ListenerCache& cache, const Table& t,
                                                      ResolveFn resolve);
  void rollback_to_depth(int depth);  // depth 0: the whole transaction
  void restore_after_rollback(int depth);
  void fire_after_rollback();
  std::vector<const Table*> flush_order(const std::vector<std::shared_ptr<Record>>& records) const;

  Connection conn_;
  // The prepared SELECTs of load_rows, by text: a request reads the same few shapes of row again and
  // again (a key look-up, the outbox's look-up per written record). Declared after conn_, so that the
  // statements are finalised before the connection goes.
  std::unordered_map<std::string, Statement> selects_;
  std::shared_ptr<const Events> events_;
  SessionOptions options_;
  bool autoflush_;
  bool in_txn_ = false;
  // The transaction holds the write lock (BEGIN IMMEDIATE) or has written.
  bool txn_writer_ = false;
  int changes_at_begin_ = 0;  // the connection's change count when the transaction began
  std::set<const Record*> keep_on_update_once_;
  std::uint64_t transactions_ = 0;
  bool flushing_ = false;
  int depth_ = 0;  // open savepoints
  int savepoint_seq_ = 0;
  std::vector<std::string> savepoint_names_;
  IdentityMap identity_;
  std::vector<std::shared_ptr<Record>> new_;                         // pending, in add order
  std::vector<std::shared_ptr<Record>> deleted_;                     // marked for deletion, in remove order
  std::vector<std::shared_ptr<Record>> txn_inserted_, txn_deleted_;  // written by this transaction
  std::vector<std::shared_ptr<Record>> released_;  // to be let go of at the end of the flush
  std::map<std::string, std::any> info_;
  // The connection's INSERT of every column of a table (its statements live as long as it does).
  std::unordered_map<const Table*, Statement*> insert_statements_;
  ListenerCache insert_listeners_, update_listeners_;
  std::uint64_t next_seq_ = 0;
};

// RAII savepoint: rolled back when it goes out of scope without commit().
class Savepoint {
 public:
  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept : s_(other.s_), depth_(other.depth_), name_(std::move(other.name_)) {
    other.s_ = nullptr;
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  void commit();    // flushes, then RELEASE
  void rollback();  // ROLLBACK TO; the outer transaction keeps its work
  bool active() const;

 private:
  friend class Session;
  Savepoint(Session& s, int depth, std::string name) : s_(&s), depth_(depth), name_(std::move(name)) {}
  Session* s_;
  int depth_;
  std::string name_;
};

// The database as the application sees it: a connection factory, the event registry and the options
// every session gets.
class Database {
 public:
  Database(ConnectionFactory factory, std::shared_ptr<const Events> events = nullptr,
           SessionOptions options = {})
      : factory_(std::move(factory)), events_(std::move(events)), options_(options) {}
  Session session() const { return Session(factory_(), events_, options_); }
  const std::shared_ptr<const Events>& events() const { return events_; }
  // What session() is made of, for a Database over the same file that opens its connections
  // differently (another busy timeout, a statement hook).
  const ConnectionFactory& factory() const { return factory_; }
  const SessionOptions& options() const { return options_; }

 private:
  ConnectionFactory factory_;
  std::shared_ptr<const Events> events_;
  SessionOptions options_;
};

}  // namespace kov::orm
