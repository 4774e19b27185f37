#include "platform/migrate/runner.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "platform/logging/logging.h"

namespace kov::migrate {
namespace {

using orm::quote_identifier;

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

Migrator::Migrator(const History& history, std::string version_table)
    : history_(history), version_table_(std::move(version_table)) {
  history_.check();
}

std::vector<std::string> Migrator::current(orm::Connection& connection) const {
  Inspector in(connection);
  std::vector<std::string> rows;
  if (!in.has_table(version_table_)) return rows;
  for (const auto& row : connection.query("SELECT version_num FROM " + quote_identifier(version_table_)))
    rows.push_back(row[0].as_text());
  return rows;
}

std::set<std::string> Migrator::targets(const std::string& target) const {
  const auto heads = history_.heads();
  if (target == "heads") return {heads.begin(), heads.end()};
  if (target == "head") {
    if (heads.size() > 1)
      throw std::invalid_argument(
          "Multiple head revisions are present; please specify a specific target revision, or use 'heads'");
    return {heads.begin(), heads.end()};
  }
  history_.get(target);
  return {target};
}

std::vector<Migrator::Step> Migrator::plan_upgrade(const std::vector<std::string>& rows,
                                                   const std::string& target) const {
  std::set<std::string> applied;
  for (const auto& r : rows)
    for (const auto& a : history_.ancestors(r)) applied.insert(a);
  std::vector<Step> steps;
  for (const auto& id : history_.upgrade_order(targets(target)))
    if (!applied.count(id)) steps.push_back({id, true});
  return steps;
}

std::vector<Migrator::Step> Migrator::plan_downgrade(const std::vector<std::string>& rows,
                                                     const std::string& target) const {
  std::set<std::string> keep;
  if (target != "base") keep = history_.ancestors(target);
  std::set<std::string> applied;
  for (const auto& r : rows)
    for (const auto& a : history_.ancestors(r)) applied.insert(a);
  std::vector<std::string> order = history_.upgrade_order(applied);
  std::reverse(order.begin(), order.end());
  std::vector<Step> steps;
  for (const auto& id : order)
    if (!keep.count(id)) steps.push_back({id, false});
  return steps;
}

void Migrator::run(Operations& ops, std::vector<std::string> rows, const std::vector<Step>& steps) const {
  auto log = logging::get_logger("migrate");
  const std::string table = quote_identifier(version_table_);
  ops.execute("CREATE TABLE IF NOT EXISTS " + table + " (version_num VARCHAR(64) NOT NULL PRIMARY KEY)");
  const auto remove = [&](const std::string& id) {
    auto it = std::find(rows.begin(), rows.end(), id);
    if (it == rows.end()) return;
    rows.erase(it);
    ops.execute("DELETE FROM " + table + " WHERE version_num = :v", {{"v", id}});
  };
  const auto insert = [&](const std::string& id) {
    rows.push_back(id);
    ops.execute("INSERT INTO " + table + " (version_num) VALUES (:v)", {{"v", id}});
  };
  for (const Step& step : steps) {
    const Revision& r = history_.get(step.revision);
    const std::string downs = r.down_revision.empty() ? "<base>" : joined(r.down_revision);
    const std::string line = step.up ? "Running upgrade " + downs + " -> " + r.revision + ", " + r.message
                                     : "Running downgrade " + r.revision + " -> " + downs + ", " + r.message;
    log->info("{}", line);
    if (ops.offline()) ops.execute("-- " + line);
    if (step.up) {
      if (r.upgrade) r.upgrade(ops);
      for (const auto& d : r.down_revision) remove(d);
      insert(r.revision);
    } else {
      if (r.downgrade) r.downgrade(ops);
      remove(r.revision);
      for (const auto& d : r.down_revision) {
        const bool below_another = std::any_of(rows.begin(), rows.end(), [&](const std::string& other) {
          return history_.ancestors(other).count(d) > 0;
        });
        if (!below_another) insert(d);
      }
    }
  }
}

std::vector<std::string> Migrator::run_online(orm::Connection& connection, bool up,
                                              const std::string& target) const {
  const bool fk_on = connection.query("PRAGMA foreign_keys")[0][0].as_integer() != 0;
  // The switch has no effect inside a transaction, so it comes first.
  connection.exec("PRAGMA foreign_keys=OFF");
  const auto restore = [&] { connection.exec(fk_on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"); };
  std::vector<std::string> done;
  // One transaction a revision: a revision that fails leaves the database at the last one that
  // succeeded, with its version rows, and the foreign keys are checked before each commit.
  const auto in_transaction = [&](const auto& body) {
    connection.exec("BEGIN IMMEDIATE");
    try {
      body();
      const auto broken = connection.query("PRAGMA foreign_key_check");
      if (!broken.empty()) {
        const auto& b = broken[0];
        throw std::runtime_error("the migration leaves " + std::to_string(broken.size()) +
                                 " row(s) whose foreign key names no row; the first is in " + b[0].as_text() +
                                 " and refers to " + b[2].as_text() + "; that revision was not applied");
      }
      connection.exec("COMMIT");
    } catch (...) {
      try {
        connection.exec("ROLLBACK");
      } catch (const std::exception& e) {
        logging::get_logger("migrate")->error("rollback of the migration failed: {}", e.what());
      }
      throw;
    }
  };
  try {
    std::vector<Step> steps;
    in_transaction([&] {
      const auto rows = current(connection);
      steps = up ? plan_upgrade(rows, target) : plan_downgrade(rows, target);
      Operations ops(connection);
      run(ops, rows, {});  // the version table, before the first revision
    });
    for (const Step& step : steps) {
      in_transaction([&] {
        Operations ops(connection);
        run(ops, current(connection), {step});
      });
      done.push_back(step.revision);
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return done;
}

std::vector<std::string> Migrator::upgrade(orm::Connection& connection, const std::string& target) const {
  return run_online(connection, true, target);
}

std::vector<std::string> Migrator::downgrade(orm::Connection& connection, const std::string& target) const {
  return run_online(connection, false, target);
}

void Migrator::upgrade_sql(std::ostream& out, const std::string& target,
                           const std::vector<std::string>& from) const {
  Operations ops(out);
  out << "BEGIN TRANSACTION;\n\n";
  run(ops, from, plan_upgrade(from, target));
  out << "COMMIT;\n";
}

void Migrator::downgrade_sql(std::ostream& out, const std::string& target,
                             const std::vector<std::string>& from) const {
  Operations ops(out);
  out << "BEGIN TRANSACTION;\n\n";
  run(ops, from, plan_downgrade(from, target));
  out << "COMMIT;\n";
}

std::string Migrator::history_text() const {
  const auto heads = history_.heads();
  std::ostringstream out;
  auto order = history_.upgrade_order({heads.begin(), heads.end()});
  std::reverse(order.begin(), order.end());
  for (const auto& id : order) {
    const Revision& r = history_.get(id);
    out << (r.down_revision.empty() ? "<base>" : joined(r.down_revision)) << " -> " << r.revision;
    if (std::find(heads.begin(), heads.end(), id) != heads.end()) out << " (head)";
    out << ", " << r.message << "\n";
  }
  return out.str();
}

}  // namespace kov::migrate
