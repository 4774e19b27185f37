/*
 * Decides which column changes count as an edit and which are only sums worked out again, and
 * collects what a pull wrote so that those sums can be redone. Two sets live in the session's info
 * map: the marks, set by `mark_derived` and emptied by `clear_marks`, and the pulled uuids,
 * gathered by `note_pulled_row` and moved out by `take_pulled_rows`. A one-row table in the
 * database outlives the session and tells `figures_due` that work is left until
 * `figures_worked_out` clears it.
 */
#include "models/derived.h"

#include <algorithm>
#include <any>
#include <map>
#include <optional>

#include "models/base.h"
#include "models/done_once.h"
#include "models/money_ledger.h"
#include "models/product_figures.h"

namespace kov::models::derived {

namespace {

// The marks of the session's next flush: "<table>|<uuid>|<column>".
constexpr const char* kMarks = "derived_marks";

using Marks = std::set<std::string>;

// With `create` the answer is never null: a missing entry, or one holding another type, is
// replaced by an empty set. Without it nothing is added, and null means no marks.
Marks* marks_of(orm::Session& session, bool create) {
  auto& info = session.info();
  auto it = info.find(kMarks);
  if (it == info.end()) {
    if (!create) return nullptr;
    it = info.emplace(kMarks, Marks{}).first;
  }
  auto* marks = std::any_cast<Marks>(&it->second);
  if (!marks && create) {
    it->second = Marks{};
    marks = std::any_cast<Marks>(&it->second);
  }
  return marks;
}

std::string uuid_of(const orm::Record& record) {
  const orm::Table& table = record.table();
  if (!table.find("uuid")) return {};
  const orm::Value v = table.get(record, "uuid");
  return v.is_null() ? std::string() : v.as_text();
}

// For example product|u1|cost_price. The key takes the uuid as it is at that moment, so a record
// given its uuid after marking would no longer match.
std::string mark_key(const orm::Record& record, std::string_view column) {
  return record.table().name() + "|" + uuid_of(record) + "|" + std::string(column);
}

}  // namespace

const std::vector<std::string_view>& bookkeeping_columns() {
  static const std::vector<std::string_view> columns = {
      "last_updated", "deleted_at",   "last_sold_date", "last_restock_date", "last_seen", "vector_clock",
      "last_stock_reconciliation_time", "last_synced"};
  return columns;
}

const std::vector<std::string>& copy_columns(std::string_view table) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> columns = {
      {"financial_instrument", {"outstanding_balance"}},
      {"sale", {"amount_paid", "balance"}},
      {"purchase_expense", {"amount_paid", "balance", "payment_status"}},
      {"customer", {"current_credit_balance"}},
      {"product", {"missing_quantity"}},
  };
  static const std::vector<std::string> none;
  auto it = columns.find(table);
  return it == columns.end() ? none : it->second;
}

void mark_derived(orm::Session& session, const orm::Record& record, const std::string& column) {
  marks_of(session, true)->insert(mark_key(record, column));
}

bool is_marked(orm::Session& session, const orm::Record& record, const std::string& column) {
  const Marks* marks = marks_of(session, false);
  return marks && marks->count(mark_key(record, column));
}

void keep_person_figures(orm::Session& session, orm::Record& record,
                         const std::vector<orm::AttributeChange>* changes) {
  struct Kept {
    const char* table;
    const char* column;
    const char* value;
    const char* at;
  };
  static constexpr Kept kept[] = {{"product", "cost_price", "cost_price_set", "cost_price_set_at"}};
  const orm::Table& table = record.table();
  for (const Kept& k : kept) {
    if (table.name() != k.table || !table.find(k.value) || is_marked(session, record, k.column)) continue;
    // Null `changes` stands for a new record; otherwise the column has to be among the changes, so
    // an edit of another field leaves the kept value and time alone.
    if (changes && std::none_of(changes->begin(), changes->end(),
                                [&](const orm::AttributeChange& c) { return c.name == k.column; }))
      continue;
    const orm::Value value = table.get(record, k.column);
    // A new record without a cost keeps nothing, but an existing one whose cost is emptied stores
    // that null with its time.
    if (!changes && value.is_null()) continue;
    table.set(record, k.value, value);
    table.set(record, k.at, orm::Value(orm::format_timestamp(utcnow())));
  }
}

// Stops with false at the first change that is neither a copy nor bookkeeping. A sale whose
// `amount_paid` and `last_updated` changed answers true when its figures follow entries and
// `bookkeeping` names the stamp; `last_updated` alone answers false, as no copy was seen.
bool only_copies_changed(orm::Session& session, const orm::Record& record,
                         const std::vector<orm::AttributeChange>& changes,
                         const std::vector<std::string_view>& bookkeeping) {
  const auto& always = copy_columns(record.table().name());
  const Marks* marks = marks_of(session, false);
  if (always.empty() && (!marks || marks->empty())) return false;
  bool copy_seen = false;
  std::optional<bool> follows;  // asked once, and only of a record whose copy changed
  for (const auto& c : changes) {
    bool is_copy = marks && marks->count(mark_key(record, c.name));
    if (!is_copy && std::find(always.begin(), always.end(), c.name) != always.end()) {
      // A column of the fixed list counts as a copy only while the record's figures follow
      // entries; otherwise its change is judged like any other column's.
      if (!follows) follows = money::figures_follow_entries(session, record);
      is_copy = *follows;
    }
    if (is_copy) {
      copy_seen = true;
      continue;
    }
    if (std::find(bookkeeping.begin(), bookkeeping.end(), c.name) == bookkeeping.end()) return false;
  }
  return copy_seen;
}

void clear_marks(orm::Session& session) {
  if (Marks* marks = marks_of(session, false)) marks->clear();
}

namespace {

constexpr const char* kPulledKeys = "derived_pulled_keys";
// The till's own bookkeeping (never synchronised): one row while pulled rows' figures are due.
constexpr const char* kFiguresDueTable = "pulled_figures_due";
// Beyond this many rows of one table a refresher goes over the whole table instead.
constexpr std::size_t kMaxKeys = 2000;

struct PulledKeys {
  std::map<std::string, std::set<std::string>, std::less<>> keys;
  std::set<std::string, std::less<>> too_many;
};

}  // namespace

bool keyed_table(std::string_view table) {
  static const std::set<std::string, std::less<>> tables = {
      "product", "missing_stock", "stock_movement", "purchase_expense_item", "purchase_expense",
      "asset_revaluation_history", "sale", "sale_item", "expense", "pos_shift", "instrument_ledger_entry", "financial_instrument"};
  return tables.count(table) > 0;
}

void note_pulled_row(orm::Session& session, const orm::Record& record) {
  auto& info = session.info();
  auto it = info.find(kPulledKeys);
  // Only the first row since the last take writes to the database. This comes before the
  // `keyed_table` test, so that a pull of unkeyed tables also leaves figures due.
  if (it == info.end() || !std::any_cast<PulledKeys>(&it->second)) {
    session.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kFiguresDueTable + " (due INTEGER PRIMARY KEY)");
    session.execute(std::string("INSERT OR IGNORE INTO ") + kFiguresDueTable + " (due) VALUES (1)");
    it = info.insert_or_assign(kPulledKeys, PulledKeys{}).first;
  }
  const std::string& table = record.table().name();
  if (!keyed_table(table)) return;
  auto& kept = *std::any_cast<PulledKeys>(&it->second);
  if (kept.too_many.count(table)) return;
  const std::string uuid = uuid_of(record);
  if (uuid.empty()) return;
  auto& keys = kept.keys[table];
  keys.insert(uuid);
  // 2000 uuids are still kept; the 2001st drops them all, and later rows of the table return early
  // above.
  if (keys.size() > kMaxKeys) {
    kept.keys.erase(table);
    kept.too_many.insert(table);
  }
}

// Merges into what `pulled` already holds, `too_many` outweighing keys from either side.
// `pulled.tables` is not filled here: the caller must name the tables there, since `keys_of`
// answers an empty set for a table it lacks.
void take_pulled_rows(orm::Session& session, PulledTables& pulled) {
  auto& info = session.info();
  auto it = info.find(kPulledKeys);
  if (it == info.end()) return;
  if (auto* kept = std::any_cast<PulledKeys>(&it->second)) {
    for (auto& [table, keys] : kept->keys) {
      if (pulled.too_many.count(table)) continue;
      pulled.keys[table].insert(keys.begin(), keys.end());
    }
    for (const auto& table : kept->too_many) {
      pulled.keys.erase(table);
      pulled.too_many.insert(table);
    }
  }
  // Erasing the entry, not just emptying it, makes the next pulled row note again that figures are
  // due.
  info.erase(it);
}

bool figures_due(orm::Session& session) {
  // The table is made only when a pulled row is noted, so its presence is looked up first; SQLite
  // refuses a SELECT from a missing table.
  const orm::Rows table = session.execute(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :t", {{"t", std::string(kFiguresDueTable)}});
  if (table.empty()) return false;
  return !session.execute(std::string("SELECT 1 FROM ") + kFiguresDueTable + " LIMIT 1").empty();
}

void figures_worked_out(orm::Session& session) {
  if (figures_due(session)) session.execute(std::string("DELETE FROM ") + kFiguresDueTable);
}

// The order of the tests matters: a table the pull did not touch gives the empty set even when it
// is unkeyed, and only after that does null mean every row. The pointer may reach into this
// object, so it must not outlive it.
const std::set<std::string>* PulledTables::keys_of(std::string_view table) const {
  static const std::set<std::string> none;
  if (!tables.count(std::string(table))) return &none;
  if (too_many.count(table) || !keyed_table(table)) return nullptr;
  auto it = keys.find(table);
  return it == keys.end() ? &none : &it->second;
}

bool PulledTables::any(std::initializer_list<std::string_view> names) const {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return tables.count(std::string(n)) > 0; });
}

std::set<std::string> select_for_keys(orm::Session& session, const std::string& statement,
                                      const std::set<std::string>& keys) {
  // Every statement names kChunk keys, null standing for those a last, shorter chunk lacks, so that
  // one prepared statement serves every call.
  constexpr std::size_t kChunk = 200;
  // 450 keys run as three slices, the last with 50 keys and 150 nulls. A null matches nothing in
  // IN but would keep a NOT IN from ever being true, so `statement` must not end in one.
  const std::string sql = statement + orm::padded_marks(kChunk) + ")";
  std::set<std::string> out;
  for (const orm::KeySlice& slice : orm::key_slices_of(keys, kChunk))
    for (const auto& row : session.execute_cached(sql, orm::padded_values(slice, kChunk)))
      if (!row.at(0).is_null() && !row.at(0).as_text().empty()) out.insert(row.at(0).as_text());
  return out;
}

// A refresher added here that reads `keys_of` must take null as every row, not as none.
const std::vector<NamedRefresher>& refreshers() {
  static const std::vector<NamedRefresher> list = {
      {"Sales edited on two tills", done_once::count_every_sale_edit},
      {"Money owed (instruments, sales, purchases, customers)", money::refresh_after_pull},
      {"Instruments' payment lines", money::refresh_payment_lines},
      {"Products' missing quantities", product_figures::refresh_missing_quantities},
      {"Products' average costs", product_figures::refresh_average_costs},
      {"Missing stock found on one till and written off on another", done_once::settle_found_or_written_off},
      {"Missing stock found on two tills", done_once::reverse_second_finds},
      {"Revaluations of one asset on two tills", done_once::revalue_in_order},
      {"Closed shifts' expected cash", done_once::recount_closed_shifts},
  };
  return list;
}

}  // namespace kov::models::derived
