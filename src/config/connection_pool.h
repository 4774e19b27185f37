// A small pool of open, keyed database connections: deriving the page key costs tens of milliseconds
// per connection, so units of work reuse connections instead of opening one each.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/orm/sqlite_handle.h"

namespace kov::config {

// Connections come from opener (create_encrypted_connection bound to a path), so the key lookup and
// the pragma sequence run once per connection, when it is opened. A connection goes back to the pool
// only in a clean state: no open transaction, no unfinished statement, foreign keys on again; any
// other connection is closed. At most max_idle connections wait in the pool; more may be leased.
class ConnectionPool {
 public:
  using Opener = std::function<orm::SqliteHandle()>;

  ConnectionPool(Opener opener, std::size_t max_idle);

  // One connection for one unit of work; it returns to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    sqlite3* get() const { return handle_.get(); }
    explicit operator bool() const { return static_cast<bool>(handle_); }
    // Closes the connection instead of returning it (after an error that may have left it unusable).
    void discard() { handle_.reset(); }
    // Takes the connection out of the pool for good.
    orm::SqliteHandle release() { return std::move(handle_); }

   private:
    friend class ConnectionPool;
    struct State;
    Lease(std::shared_ptr<State> state, orm::SqliteHandle handle)
        : state_(std::move(state)), handle_(std::move(handle)) {}
    void give_back();

    std::shared_ptr<State> state_;
    orm::SqliteHandle handle_;
  };

  // An idle connection, or a newly opened one; errors of opening reach the caller.
  Lease acquire();
  // The same as a plain handle for code that takes ownership (a database session): the connection
  // comes back to this pool, under the lease's rules, when the handle goes; after the pool is gone it
  // is closed instead.
  orm::SqliteHandle acquire_handle();
  std::size_t idle_count() const;

 private:
  std::shared_ptr<Lease::State> state_;
};

}  // namespace kov::config
