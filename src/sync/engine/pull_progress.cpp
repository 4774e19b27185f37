/*
 * Keeps one set of pull figures for the whole process behind a mutex. A PullProgressScope resets
 * and advances them, note_pulled_rows adds to them, and pull_progress hands out a copy that
 * to_json can read without the lock. The counts outlive the scope, so those of a finished pull
 * stay readable until the next scope resets them.
 */
#include "sync/engine/pull_progress.h"

#include <exception>
#include <mutex>

namespace kov::sync::engine {
namespace {

std::mutex g_mutex;
PullProgress g_progress;

}  // namespace

nlohmann::json PullProgress::to_json(const std::string& for_store) const {
  // An empty `for_store` never matches, not even before the first pull, when `store_uuid` is empty
  // too.
  const bool mine = !for_store.empty() && for_store == store_uuid;
  return {{"running", mine && running},
          {"failed", mine && failed},
          {"tables_done", mine ? tables_done : 0},
          {"tables_total", mine ? tables_total : 0},
          {"rows", mine ? rows : 0},
          {"table", mine ? table : std::string()}};
}

PullProgress pull_progress() {
  std::lock_guard lock(g_mutex);
  return g_progress;
}

PullProgressScope::PullProgressScope(const std::string& store_uuid, int tables_total)
    : uncaught_(std::uncaught_exceptions()) {
  std::lock_guard lock(g_mutex);
  g_progress = PullProgress{};
  g_progress.store_uuid = store_uuid;
  g_progress.running = true;
  g_progress.tables_total = tables_total;
}

PullProgressScope::~PullProgressScope() {
  std::lock_guard lock(g_mutex);
  g_progress.running = false;
  // Compared with the count taken at construction, so an exception already in flight then is not
  // taken for a failure of this pull.
  g_progress.failed = std::uncaught_exceptions() > uncaught_;
  g_progress.table.clear();
}

void PullProgressScope::table_started(const std::string& table) {
  std::lock_guard lock(g_mutex);
  g_progress.table = table;
}

void PullProgressScope::table_done() {
  std::lock_guard lock(g_mutex);
  ++g_progress.tables_done;
  g_progress.table.clear();
}

void note_pulled_rows(std::int64_t rows) {
  std::lock_guard lock(g_mutex);
  if (g_progress.running) g_progress.rows += rows;
}

}  // namespace kov::sync::engine
