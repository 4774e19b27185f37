#include "sync/engine/indexes_set_aside.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "config/logging_config.h"
#include "database/turn.h"
#include "migrations/read_indexes.h"
#include "platform/orm/schema.h"

namespace kov::sync::engine {
namespace {

constexpr std::string_view kPlainIndex = "CREATE INDEX ";

// The indexes set aside and not made again yet, by database file: a process may hold several.
std::mutex g_mutex;
std::map<std::string, std::vector<StoredIndex>> g_set_aside;

std::string file_of(orm::Connection& connection) {
  const char* name = sqlite3_db_filename(connection.raw(), "main");
  return name ? name : "";
}

// The names of the table's indexes every start-up makes: the model's (create-all) and the read ones
// (the schema repair).
std::set<std::string> made_at_start_up(const orm::Table& model) {
  std::set<std::string> out;
  for (const auto& index : orm::declared_indexes(model))
    if (!index.unique) out.insert(index.name);
  for (const auto& index : migrations::READ_INDEXES)
    if (index.table == model.name()) out.insert(index.name);
  return out;
}

// Indexes that reads of the till name (INDEXED BY): such a read fails while its index is away.
const std::set<std::string>& named_by_reads() {
  static const std::set<std::string> names = {"ix_sale_sale_date", "read_stock_movement_created"};
  return names;
}

// The stock refresh reads a product's movements by the index that leads with the product.
bool read_by_the_pull(orm::Connection& connection, const orm::Table& model, const std::string& index) {
  if (model.name() != "stock_movement") return false;
  const auto columns = connection.query("PRAGMA index_info(" + orm::quote_identifier(index) + ")");
  for (const auto& column : columns)
    if (column.at(0).as_integer() == 0) return column.at(2).as_text() == "product_uuid";
  return false;
}

}  // namespace

std::vector<StoredIndex> indexes_to_set_aside(orm::Connection& connection, const orm::Table& model) {
  const std::set<std::string> made = made_at_start_up(model);
  std::vector<StoredIndex> out;
  for (const auto& row : connection.query(
           "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = :t AND sql IS NOT NULL",
           {{"t", model.name()}})) {
    StoredIndex index{row.at(0).as_text(), row.at(1).as_text()};
    // A unique index starts "CREATE UNIQUE INDEX"; a partial one has a condition after its columns.
    if (!made.count(index.name) || named_by_reads().count(index.name) ||
        index.sql.compare(0, kPlainIndex.size(), kPlainIndex) != 0)
      continue;
    if (index.sql.find(" WHERE ", index.sql.find(')')) != std::string::npos) continue;
    if (read_by_the_pull(connection, model, index.name)) continue;
    out.push_back(std::move(index));
  }
  return out;
}

std::size_t set_indexes_aside(orm::Connection& connection, const orm::Table& model) {
  std::vector<StoredIndex> indexes = indexes_to_set_aside(connection, model);
  if (indexes.empty()) return 0;
  // Remembered before the first one goes: should the process go on after a failure here, the next
  // pull makes any that went.
  {
    std::lock_guard lock(g_mutex);
    auto& remembered = g_set_aside[file_of(connection)];
    for (const auto& index : indexes)
      if (std::none_of(remembered.begin(), remembered.end(),
                       [&index](const StoredIndex& r) { return r.name == index.name; }))
        remembered.push_back(index);
  }
  for (const auto& index : indexes) connection.exec("DROP INDEX " + orm::quote_identifier(index.name));
  return indexes.size();
}

void make_indexes_again(orm::Session& session) {
  const std::string file = file_of(session.connection());
  std::vector<StoredIndex> indexes;
  {
    std::lock_guard lock(g_mutex);
    const auto it = g_set_aside.find(file);
    if (it == g_set_aside.end()) return;
    indexes = it->second;
  }
  const auto forget = [&file](const std::vector<std::string>& made) {
    std::lock_guard lock(g_mutex);
    const auto it = g_set_aside.find(file);
    if (it == g_set_aside.end()) return;
    auto& remembered = it->second;
    remembered.erase(std::remove_if(remembered.begin(), remembered.end(),
                                    [&made](const StoredIndex& r) {
                                      return std::find(made.begin(), made.end(), r.name) != made.end();
                                    }),
                     remembered.end());
    if (remembered.empty()) g_set_aside.erase(it);
  };
  // Made in turns of about half a second: the till's own writes do not wait long behind them, and a
  // small table's indexes share one commit.
  constexpr auto kTurn = std::chrono::milliseconds(500);
  std::optional<database::WriteTurn> turn;
  std::vector<std::string> in_turn;  // made in the open turn
  std::chrono::steady_clock::time_point began{};
  const auto commit = [&] {
    if (!turn) return;
    try {
      turn->commit();
      forget(in_turn);
    } catch (const std::exception& e) {
      config::get_logger("sync")->warn(
          "Indexes not made again after the pull (the next pull tries again): {}", e.what());
    }
    turn.reset();
    in_turn.clear();
  };
  for (const auto& index : indexes) {
    try {
      if (!turn) {
        turn.emplace(session);
        began = std::chrono::steady_clock::now();
      }
      session.connection().exec("CREATE INDEX IF NOT EXISTS " + index.sql.substr(kPlainIndex.size()));
      in_turn.push_back(index.name);
    } catch (const std::exception& e) {
      config::get_logger("sync")->warn(
          "Index {} not made again after the pull (the next pull tries again): {}", index.name, e.what());
      // The ones made before it in the turn are kept: a failed statement leaves the transaction as it was.
      commit();
      continue;
    }
    if (std::chrono::steady_clock::now() - began >= kTurn) commit();
  }
  commit();
}

}  // namespace kov::sync::engine
