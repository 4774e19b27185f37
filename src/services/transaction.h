// The write turn of an operation that reads what it checks and then writes: the write lock is taken
// before the first read, so that the check and the write see one state of the database and two tills'
// requests cannot both pass the same check; the turn ends in a commit or rolls back.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/orm/session.h"

namespace kov::services {

// Holds the write lock from construction until commit(), rollback() or destruction, which rolls the
// turn's work back unless it was committed. Objects the session held from before the lock may carry
// values another worker has since replaced: each is read again when next looked up, and the records
// passed as `held` (kept by reference and not looked up again) are read again at once. A transaction
// that has written already holds the lock: the turn goes on in it and re-reads nothing.
//
// Another owner may end the transaction first (a helper that commits it): the turn then leaves it alone.
class WriteTurn {
 public:
  explicit WriteTurn(orm::Session& session, std::initializer_list<orm::Record*> held = {});
  WriteTurn(WriteTurn&& other) noexcept;
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  WriteTurn& operator=(WriteTurn&&) = delete;
  ~WriteTurn();

  void commit();
  void rollback();
  // True while the transaction the turn runs in is open and neither committed nor rolled back.
  bool open() const;
  orm::Session& session() const { return *session_; }

 private:
  orm::Session* session_;
  std::uint64_t transaction_ = 0;
  bool ended_ = false;
};

}  // namespace kov::services
