#include "config/connection_pool.h"

#include <cstdlib>
#include <string>

namespace kov::config {
namespace {

// What an idle connection keeps of its page cache. A page that lists every customer or sale fills a
// connection's cache to its limit; kept by every idle connection, that would stay with the till long
// after the page (a handful of them, tens of megabytes each). The cache of a connection going idle
// is cut to its most recently used pages, and its limit set back, so the next big page grows it
// again.
constexpr int kIdleCacheKib = 8 * 1024;

int cache_size_of(sqlite3* db) {
  int size = 0;
  sqlite3_exec(
      db, "PRAGMA cache_size",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &size, nullptr);
  return size;
}

void trim_page_cache(sqlite3* db) {
  int used = 0, highest = 0;
  if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK) return;
  if (used <= kIdleCacheKib * 1024) return;
  const int limit = cache_size_of(db);
  if (limit == 0) return;
  sqlite3_exec(db, ("PRAGMA cache_size=-" + std::to_string(kIdleCacheKib)).c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, ("PRAGMA cache_size=" + std::to_string(limit)).c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

struct ConnectionPool::Lease::State {
  Opener opener;
  std::size_t max_idle;
  std::mutex mutex;
  std::vector<orm::SqliteHandle> idle;
};

ConnectionPool::ConnectionPool(Opener opener, std::size_t max_idle)
    : state_(std::make_shared<Lease::State>()) {
  state_->opener = std::move(opener);
  state_->max_idle = max_idle;
}

ConnectionPool::Lease ConnectionPool::acquire() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      orm::SqliteHandle handle = std::move(state_->idle.back());
      state_->idle.pop_back();
      return Lease(state_, std::move(handle));
    }
  }
  return Lease(state_, state_->opener());
}

orm::SqliteHandle ConnectionPool::acquire_handle() {
  sqlite3* db = acquire().release().release();
  std::weak_ptr<Lease::State> weak = state_;
  return orm::SqliteHandle(db, orm::SqliteCloser([weak](sqlite3* returned) {
                             if (std::shared_ptr<Lease::State> state = weak.lock()) {
                               Lease(std::move(state), orm::SqliteHandle(returned));  // gives it back
                             } else {
                               sqlite3_close_v2(returned);
                             }
                           }));
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { give_back(); }

void ConnectionPool::Lease::give_back() {
  if (!handle_ || !state_) return;
  sqlite3* db = handle_.get();
  // The next unit of work must not inherit a transaction, a busy statement or a switched-off
  // foreign keys on again; the switch is flipped without preparing a statement.
  int foreign_keys = 0;
  const bool clean = sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr &&
                     sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreign_keys) == SQLITE_OK &&
                     foreign_keys == 1;
  if (clean) {
    trim_page_cache(db);
    std::lock_guard lock(state_->mutex);
    if (state_->idle.size() < state_->max_idle) {
      state_->idle.push_back(std::move(handle_));
      return;
    }
  }
  handle_.reset();
}

}  // namespace kov::config
