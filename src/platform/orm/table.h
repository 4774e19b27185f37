// Model descriptors: a record is a C++ struct deriving from orm::Model<T>, and its orm::Table says which
// members are which columns (type, key, defaults, indexes, foreign keys) so generic code can walk them.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/orm/errors.h"
#include "platform/orm/value.h"

namespace kov::orm {

class Session;
class Table;

enum class ObjectState {
  kTransient,   // not in any session
  kPending,     // added, not yet written
  kPersistent,  // has a row, in the session's identity map
  kDeleted,     // its row was deleted by a flush
  kDetached,    // has a row but was taken out of its session (expunge)
};

// Base of every record. Carries the identity and change-tracking state that the session keeps; a copy
// of a record is a new transient object with the same member values.
class Record {
 public:
  Record() = default;
  Record(const Record&) {}
  Record& operator=(const Record&) { return *this; }
  virtual ~Record() = default;

  virtual const Table& table() const = 0;
  ObjectState state() const { return state_; }

  // A nullable column whose null is the record's value, as the copy of a row written elsewhere holds
  // it, and not a gap for the column's default to fill when the record is inserted.
  void keep_null(std::string column) { kept_null_.push_back(std::move(column)); }
  bool keeps_null(std::string_view column) const {
    for (const std::string& c : kept_null_)
      if (c == column) return true;
    return false;
  }

 private:
  friend class Session;
  friend class QueryCore;
  friend class Savepoint;
  ObjectState state_ = ObjectState::kTransient;
  Session* session_ = nullptr;
  // Column values as last read or flushed; empty if never persisted. Values read from a row are kept
  // as read and brought to their canonical form only when a comparison needs it.
  mutable std::vector<Value> loaded_;
  // A new record's column values read ahead of its insert (Session::prepare_insert); the insert checks
  // each against its member and takes them. Empty otherwise.
  std::vector<Value> prepared_;
  std::vector<std::string> flagged_;  // attributes marked modified by Session::set or flag_modified
  std::vector<std::string> kept_null_;  // columns named by keep_null
  bool marked_deleted_ = false;
  bool expired_ = false;
  std::uint64_t seq_ = 0;  // order of entry into the session; flushes keep it within a table
  // Savepoint depth at which it was added, marked deleted, inserted or deleted in this transaction.
  int add_depth_ = 0, mark_depth_ = 0, insert_depth_ = 0, delete_depth_ = 0;
};

// CRTP helper: `struct Product : orm::Model<Product> { ...; static const orm::Table& orm_table(); };`
template <class T>
class Model : public Record {
 public:
  const Table& table() const override { return T::orm_table(); }
};

// ---- Column types --------------------------------------------------------------------------------

enum class SqlType { kInteger, kReal, kNumeric, kText, kBoolean, kDateTime, kDate, kJson, kBlob };

// How a member type maps onto a column value. Null reads as T{} for non-optional members.
template <class M, class = void>
struct ColumnTraits;

// `same(m, v)`: whether the member already equals stored value v, without building a Value where a
// cheaper comparison exists. A false answer is checked again the slow way, so it may be conservative.
template <class M>
bool same_by_value(const M& m, const Value& v);

template <class M>
struct ColumnTraits<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
  static constexpr SqlType type = SqlType::kInteger;
  static bool same(M m, const Value& v) {
    return v.is_integer() && v.as_integer() == static_cast<long long>(m);
  }
  static Value to_value(M v) { return Value(static_cast<long long>(v)); }
  static M from_value(const Value& v) { return v.is_null() ? M{} : static_cast<M>(v.as_integer()); }
};
template <>
struct ColumnTraits<bool> {
  static constexpr SqlType type = SqlType::kBoolean;
  static Value to_value(bool v) { return Value(v); }
  static bool same(bool m, const Value& v) { return v.is_integer() && v.as_integer() == (m ? 1 : 0); }
  static bool from_value(const Value& v) { return !v.is_null() && v.as_bool(); }
};
template <>
struct ColumnTraits<double> {
  static constexpr SqlType type = SqlType::kReal;
  static Value to_value(double v) { return Value(v); }
  static bool same(double m, const Value& v) { return v.is_real() && v.as_real() == m; }
  static double from_value(const Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
};
template <>
struct ColumnTraits<std::string> {
  static constexpr SqlType type = SqlType::kText;
  static Value to_value(const std::string& v) { return Value(v); }
  static bool same(const std::string& m, const Value& v) { return v.is_text() && v.as_text_ref() == m; }
  static std::string from_value(const Value& v) { return v.is_null() ? std::string() : v.as_text(); }
  static std::string from_value(Value&& v) { return v.is_null() ? std::string() : std::move(v).take_text(); }
};
template <>
struct ColumnTraits<Timestamp> {
  static constexpr SqlType type = SqlType::kDateTime;
  static Value to_value(Timestamp v) { return Value(format_timestamp(v)); }
  static bool same(Timestamp m, const Value& v) {
    if (!v.is_text()) return false;
    char buf[kTimestampTextSize];
    format_timestamp_to(m, buf);
    return v.as_text_ref() == std::string_view(buf, kTimestampTextSize);
  }
  static Timestamp from_value(const Value& v);
};
template <>
struct ColumnTraits<Date> {
  static constexpr SqlType type = SqlType::kDate;
  static Value to_value(Date v) { return v.ok() ? Value(format_date(v)) : Value(); }  // Date{} is unset
  static bool same(Date m, const Value& v) {
    char buf[kDateTextSize];
    if (!m.ok() || !format_date_to(m, buf)) return same_by_value(m, v);
    return v.is_text() && v.as_text_ref() == std::string_view(buf, kDateTextSize);
  }
  static Date from_value(const Value& v);
};
template <>
struct ColumnTraits<nlohmann::json> {
  static constexpr SqlType type = SqlType::kJson;
  static Value to_value(const nlohmann::json& v) { return v.is_null() ? Value() : Value(v.dump()); }
  static bool same(const nlohmann::json& m, const Value& v) {
    // The usual empty document and the unset one, without writing a text for them.
    if (m.is_null()) return v.is_null();
    if (m.is_object() && m.empty()) return v.is_text() && v.as_text_ref() == "{}";
    return same_by_value(m, v);
  }
  static nlohmann::json from_value(const Value& v);
};
template <>
struct ColumnTraits<Blob> {
  static constexpr SqlType type = SqlType::kBlob;
  static Value to_value(const Blob& v) { return Value(v); }
  static bool same(const Blob& m, const Value& v) { return v.is_blob() && v.as_blob() == m; }
  static Blob from_value(const Value& v) { return v.is_null() ? Blob() : v.is_blob() ? v.as_blob() : Blob(); }
};
template <class M>
struct ColumnTraits<std::optional<M>> {
  static constexpr SqlType type = ColumnTraits<M>::type;
  static Value to_value(const std::optional<M>& v) { return v ? ColumnTraits<M>::to_value(*v) : Value(); }
  static bool same(const std::optional<M>& m, const Value& v) {
    return m ? ColumnTraits<M>::same(*m, v) : v.is_null();
  }
  static std::optional<M> from_value(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return ColumnTraits<M>::from_value(v);
  }
  static std::optional<M> from_value(Value&& v) {
    if (v.is_null()) return std::nullopt;
    return ColumnTraits<M>::from_value(std::move(v));
  }
};

template <class M>
bool same_by_value(const M& m, const Value& v) {
  return ColumnTraits<M>::to_value(m) == v;
}

// Reads and writes one member of a record as a Value.
class Accessor {
 public:
  virtual ~Accessor() = default;
  virtual Value get(const Record& r) const = 0;
  virtual void set(Record& r, Value v) const = 0;
  // As set, from a value the caller keeps: members that parse their value (timestamps, JSON) read it
  // in place instead of from a copy.
  virtual void assign(Record& r, const Value& v) const { set(r, v); }
  // The value a member would give back after being set from `v` (stored text in another accepted form
  // becomes the one form this layer writes).
  virtual Value canonical(const Value& v) const = 0;
  virtual bool same(const Record& r, const Value& v) const = 0;
};

template <class T, class B, class M>
class MemberAccessor final : public Accessor {
 public:
  explicit MemberAccessor(M B::*member) : member_(member) {}
  Value get(const Record& r) const override {
    return ColumnTraits<M>::to_value(static_cast<const T&>(r).*member_);
  }
  void set(Record& r, Value v) const override {
    static_cast<T&>(r).*member_ = ColumnTraits<M>::from_value(std::move(v));
  }
  void assign(Record& r, const Value& v) const override {
    static_cast<T&>(r).*member_ = ColumnTraits<M>::from_value(v);
  }
  Value canonical(const Value& v) const override {
    return ColumnTraits<M>::to_value(ColumnTraits<M>::from_value(v));
  }
  bool same(const Record& r, const Value& v) const override {
    return ColumnTraits<M>::same(static_cast<const T&>(r).*member_, v);
  }

 private:
  M B::*member_;
};

enum class OnDelete { kNoAction, kCascade, kSetNull, kRestrict, kSetDefault };

struct ForeignKey {
  std::string table;
  std::string column;
  OnDelete on_delete = OnDelete::kNoAction;
  std::string name;  // constraint name; empty leaves it unnamed
};

using DefaultFn = std::function<Value()>;

// What a column declares besides its member; read by the library through ColumnOptions::spec.
struct ColumnSpec {
  std::optional<SqlType> type;  // unset: taken from the member type
  int length = 0;               // VARCHAR(n) when > 0
  int precision = 0, scale = -1;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  bool index = false;
  bool empty_is_null = false;
  std::optional<ForeignKey> foreign_key;
  DefaultFn default_fn;
  DefaultFn on_update;         // re-stamped at every UPDATE of the row that does not set the column itself
  std::string server_default;  // SQL text from code, never from outside input
};

// The declaration of a column apart from its member: `orm::col().length(36).not_null().index()`.
class ColumnOptions {
 public:
  ColumnOptions& length(int n) { return s.length = n, *this; }
  ColumnOptions& text() { return s.type = SqlType::kText, s.length = 0, *this; }
  // Fixed point: values are rounded to `scale` decimals whenever they are written or compared.
  ColumnOptions& numeric(int precision, int scale) {
    return s.type = SqlType::kNumeric, s.precision = precision, s.scale = scale, *this;
  }
  ColumnOptions& json() { return s.type = SqlType::kJson, *this; }
  ColumnOptions& not_null() { return s.nullable = false, *this; }
  ColumnOptions& primary_key() { return s.primary_key = true, s.nullable = false, *this; }
  ColumnOptions& unique() { return s.unique = true, *this; }
  ColumnOptions& index() { return s.index = true, *this; }
  // Text members: the empty text is stored (and defaulted) as null, so a std::string can be "unset".
  ColumnOptions& empty_is_null() { return s.empty_is_null = true, *this; }
  ColumnOptions& references(std::string table, std::string column, OnDelete on_delete = OnDelete::kNoAction,
                            std::string constraint_name = {}) {
    s.foreign_key = ForeignKey{std::move(table), std::move(column), on_delete, std::move(constraint_name)};
    return *this;
  }
  // Applied at insert to a column whose value is still null after the before-insert listeners.
  ColumnOptions& default_value(Value v) {
    s.default_fn = [v = std::move(v)] { return v; };
    return *this;
  }
  ColumnOptions& default_with(DefaultFn fn) { return s.default_fn = std::move(fn), *this; }
  // Applied whenever the session writes an UPDATE of the row (some other column changed) and the
  // column's own value did not change: a "last changed" stamp kept by the data layer, not the database.
  ColumnOptions& on_update(DefaultFn fn) { return s.on_update = std::move(fn), *this; }
  // A DEFAULT clause in CREATE TABLE; the column is left out of an INSERT while its value is null.
  ColumnOptions& server_default(std::string sql) { return s.server_default = std::move(sql), *this; }

  ColumnSpec s;
};
inline ColumnOptions col() { return {}; }

class Column {
 public:
  Column(std::string name, SqlType member_type, ColumnSpec spec, std::shared_ptr<const Accessor> accessor);

  const std::string& name() const { return name_; }
  SqlType type() const { return type_; }
  const ColumnSpec& spec() const { return opt_; }
  bool nullable() const { return opt_.nullable; }
  bool primary_key() const { return opt_.primary_key; }
  const std::optional<ForeignKey>& foreign_key() const { return opt_.foreign_key; }
  bool has_default() const { return static_cast<bool>(opt_.default_fn); }
  Value make_default() const { return opt_.default_fn ? normalize(opt_.default_fn()) : Value(); }
  bool has_on_update() const { return static_cast<bool>(opt_.on_update); }
  Value make_on_update() const { return opt_.on_update ? normalize(opt_.on_update()) : Value(); }
  std::string sql_type() const;  // as written in CREATE TABLE

  // Values pass through `normalize` both ways: numeric columns round, empty_null text becomes null.
  Value get(const Record& r) const { return normalize(acc_->get(r)); }
  void set(Record& r, Value v) const { acc_->set(r, normalize(std::move(v))); }
  // As set, for a value that went through normalize() already (normalize is idempotent): loading a row
  // keeps the value as its snapshot, so the member is set from it without a copy where it can be.
  void set_normalized(Record& r, const Value& v) const { acc_->assign(r, v); }
  Value normalize(Value v) const;
  Value canonical(const Value& v) const { return normalize(acc_->canonical(normalize(v))); }
  // Whether the member equals `v` (a value as get() gives it); may answer false for equal values.
  bool same(const Record& r, const Value& v) const;

  nlohmann::json to_json(const Value& v) const;
  Value from_json(const nlohmann::json& j) const;

 private:
  std::string name_;
  SqlType type_;
  ColumnSpec opt_;
  std::shared_ptr<const Accessor> acc_;
  bool plain_;            // normalize() changes nothing a member can hold
  bool empty_null_text_;  // a text member whose empty text normalize() makes null
  double scale_factor_;
};

// A named composite index, or a unique constraint declared inside CREATE TABLE.
struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  bool constraint = false;  // UNIQUE (...) table constraint rather than CREATE INDEX
};

// ---- Relationships -------------------------------------------------------------------------------

// The loaded members of a one-to-many collection. Until loaded (by a query's load(), Session::load or
// Session::children) it is empty and `loaded()` is false.
class CollectionBase {
 public:
  bool loaded() const { return loaded_; }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::shared_ptr<Record>>& records() const { return items_; }
  void add_record(std::shared_ptr<Record> r);
  void remove_record(const Record& r);
  void clear() { touch(), items_.clear(), loaded_ = true; }

 private:
  friend class Session;
  // The members as loaded or last flushed are kept only once the collection is changed.
  void touch() {
    if (!touched_) snapshot_ = items_, touched_ = true;
  }
  const std::vector<std::shared_ptr<Record>>& original() const { return touched_ ? snapshot_ : items_; }
  bool changed() const { return touched_ && items_ != snapshot_; }
  void settle() { touched_ = false, snapshot_.clear(); }

  std::vector<std::shared_ptr<Record>> items_;
  std::vector<std::shared_ptr<Record>> snapshot_;
  bool touched_ = false;
  bool loaded_ = false;
  bool filling_ = false;  // being filled by a loader
};

template <class C>
class Collection : public CollectionBase {
 public:
  std::shared_ptr<C> at(std::size_t i) const { return std::static_pointer_cast<C>(records().at(i)); }
  std::vector<std::shared_ptr<C>> items() const {
    std::vector<std::shared_ptr<C>> out;
    for (const auto& r : records()) out.push_back(std::static_pointer_cast<C>(r));
    return out;
  }
  void add(std::shared_ptr<C> c) { add_record(std::move(c)); }
  void remove(const C& c) { remove_record(c); }
};

// Parent-to-children link over the child's foreign-key column holding the parent's key. Children added
// to a collection are saved with the parent and get its key; `delete_orphan` deletes children removed
// from the collection (otherwise their key is set to null) and children of a deleted parent.
struct Relationship {
  std::string name;
  const Table& (*child_table)();
  std::string foreign_key;  // column of the child table
  std::string order_by;     // SQL over the child's columns, from code; empty: insertion (rowid) order
  bool delete_orphan = false;
  std::function<CollectionBase&(Record&)> collection;
};

struct RelationshipOptions {
  std::string order_by = {};
  bool delete_orphan = false;
};

// ---- Mixins and tables ---------------------------------------------------------------------------

// A set of columns and table-level indexes shared by many tables, with a tag for listener targets.
// Mixins nest (`include`), giving a table a lineage of tags, nearest first.
class Mixin {
 public:
  template <class T>
  class Builder;
  template <class T>
  static Builder<T> builder(std::string tag);

  const std::string& tag() const { return tag_; }

 private:
  friend class TableBuilderBase;
  std::string tag_;
  std::vector<std::string> lineage_;
  std::vector<Column> columns_;
  std::vector<std::function<Index(const std::string& table)>> table_args_;
};

class Table {
 public:
  template <class T>
  class Builder;
  template <class T>
  static Builder<T> builder(std::string name);

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const Column* find(std::string_view column) const;
  const Column& column(std::string_view column) const;  // throws ProgrammingError when unknown
  int index_of(std::string_view column) const;          // -1 when unknown
  std::vector<std::string> column_names() const;
  const Column& primary_key() const { return columns_[pk_]; }
  int primary_key_index() const { return static_cast<int>(pk_); }
  const std::vector<Index>& indexes() const { return indexes_; }
  const std::vector<Relationship>& relationships() const { return relationships_; }
  const Relationship& relationship(std::string_view name) const;
  // Mixin tags, nearest first; listeners registered for a tag apply to the table in this order.
  const std::vector<std::string>& lineage() const { return lineage_; }
  bool has_tag(std::string_view tag) const;

  std::shared_ptr<Record> create() const { return factory_(); }

  // Generic row access for sync, repair and the wire form.
  Value get(const Record& r, std::string_view column) const { return this->column(column).get(r); }
  void set(Record& r, std::string_view column, const Value& v) const { this->column(column).set(r, v); }
  nlohmann::json to_json(const Record& r, const std::vector<std::string>& exclude = {}) const;
  // Sets every column named in the object; other keys are ignored. Returns the names it set.
  std::vector<std::string> from_json(Record& r, const nlohmann::json& j) const;

 private:
  friend class TableBuilderBase;
  std::string name_;
  std::vector<Column> columns_;
  std::size_t pk_ = 0;
  std::vector<Index> indexes_;
  std::vector<Relationship> relationships_;
  std::vector<std::string> lineage_;
  std::function<std::shared_ptr<Record>()> factory_;
};

class TableBuilderBase {
 protected:
  void add_mixin(const Mixin& m);
  void add_column(Column c);
  void add_index(Index i) { own_indexes_.push_back(std::move(i)); }
  void add_relationship(Relationship r) { relationships_.push_back(std::move(r)); }
  Table finish(std::string name, std::function<std::shared_ptr<Record>()> factory);

  std::vector<Column> mixin_columns_, own_columns_;
  std::vector<std::function<Index(const std::string&)>> mixin_args_;
  std::vector<Index> own_indexes_;
  std::vector<Relationship> relationships_;
  std::vector<std::string> lineage_;
};

template <class T>
class Mixin::Builder {
 public:
  explicit Builder(std::string tag) { m_.tag_ = tag, m_.lineage_.push_back(std::move(tag)); }
  // Columns and table arguments of `inner` come after this mixin's own; its tags follow this one's.
  Builder& include(const Mixin& inner) {
    for (const auto& t : inner.lineage_) m_.lineage_.push_back(t);
    for (const auto& c : inner.columns_) m_.columns_.push_back(c);
    for (const auto& a : inner.table_args_) m_.table_args_.push_back(a);
    return *this;
  }
  template <class B, class M>
  Builder& column(std::string name, M B::*member, ColumnOptions options = {}) {
    static_assert(std::is_base_of_v<B, T>, "the member must belong to the model or one of its bases");
    m_.columns_.emplace_back(std::move(name), ColumnTraits<M>::type, std::move(options.s),
                             std::make_shared<MemberAccessor<T, B, M>>(member));
    return *this;
  }
  // A composite index named from the table it lands on, e.g. "idx_" + table + "_store_device".
  Builder& index(std::function<std::string(const std::string& table)> name, std::vector<std::string> columns,
                 bool unique = false) {
    m_.table_args_.push_back(
        [name = std::move(name), columns = std::move(columns), unique](const std::string& t) {
          return Index{name(t), columns, unique, false};
        });
    return *this;
  }
  Mixin build() { return m_; }

 private:
  Mixin m_;
};

template <class T>
Mixin::Builder<T> Mixin::builder(std::string tag) {
  return Builder<T>(std::move(tag));
}

// A table's own column replaces a mixin column of the same name (in the mixin's position); a table that
// declares any index() or unique() of its own replaces all of its mixins' table-level indexes.
template <class T>
class Table::Builder : TableBuilderBase {
 public:
  explicit Builder(std::string name) : name_(std::move(name)) {}
  Builder& mixin(const Mixin& m) { return add_mixin(m), *this; }
  template <class B, class M>
  Builder& column(std::string name, M B::*member, ColumnOptions options = {}) {
    static_assert(std::is_base_of_v<B, T>, "the member must belong to the model or one of its bases");
    add_column(Column(std::move(name), ColumnTraits<M>::type, std::move(options.s),
                      std::make_shared<MemberAccessor<T, B, M>>(member)));
    return *this;
  }
  Builder& index(std::string name, std::vector<std::string> columns) {
    return add_index(Index{std::move(name), std::move(columns), false, false}), *this;
  }
  Builder& unique_index(std::string name, std::vector<std::string> columns) {
    return add_index(Index{std::move(name), std::move(columns), true, false}), *this;
  }
  Builder& unique(std::string name, std::vector<std::string> columns) {
    return add_index(Index{std::move(name), std::move(columns), true, true}), *this;
  }
  template <class C, class B>
  Builder& one_to_many(std::string name, Collection<C> B::*member, std::string foreign_key,
                       RelationshipOptions options = {}) {
    static_assert(std::is_base_of_v<B, T>);
    add_relationship(
        Relationship{std::move(name), &C::orm_table, std::move(foreign_key), std::move(options.order_by),
                     options.delete_orphan,
                     [member](Record& r) -> CollectionBase& { return static_cast<T&>(r).*member; }});
    return *this;
  }
  Table build() {
    return finish(name_, [] { return std::static_pointer_cast<Record>(std::make_shared<T>()); });
  }

 private:
  std::string name_;
};

template <class T>
Table::Builder<T> Table::builder(std::string name) {
  return Builder<T>(std::move(name));
}

}  // namespace kov::orm
