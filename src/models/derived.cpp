#include "models/derived.h"

#include <algorithm>
#include <any>
#include <map>

#include "models/money_ledger.h"

namespace kov::models::derived {

namespace {

// The marks of the session's next flush: "<table>|<uuid>|<column>".
constexpr const char* kMarks = "derived_marks";

using Marks = std::set<std::string>;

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
  };
  static const std::vector<std::string> none;
  auto it = columns.find(table);
  return it == columns.end() ? none : it->second;
}

void mark_derived(orm::Session& session, const orm::Record& record, const std::string& column) {
  marks_of(session, true)->insert(mark_key(record, column));
}

bool only_copies_changed(orm::Session& session, const orm::Record& record,
                         const std::vector<orm::AttributeChange>& changes,
                         const std::vector<std::string_view>& bookkeeping) {
  const auto& always = copy_columns(record.table().name());
  const Marks* marks = marks_of(session, false);
  if (always.empty() && (!marks || marks->empty())) return false;
  bool copy_seen = false;
  for (const auto& c : changes) {
    const bool is_copy = std::find(always.begin(), always.end(), c.name) != always.end() ||
                         (marks && marks->count(mark_key(record, c.name)));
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

bool PulledTables::any(std::initializer_list<std::string_view> names) const {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return tables.count(std::string(n)) > 0; });
}

const std::vector<NamedRefresher>& refreshers() {
  static const std::vector<NamedRefresher> list = {
      {"Money owed (instruments, sales, purchases, customers)", money::refresh_after_pull},
  };
  return list;
}

}  // namespace kov::models::derived
