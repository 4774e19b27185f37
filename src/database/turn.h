// The write turn: the one way a transaction on the database ends. An operation that reads what it
// checks and then writes takes the write lock before the first read, so that the check and the write
// see one state of the database and two tills' requests (or a request and the sync engine) cannot
// both pass the same check; the turn ends in a commit or rolls back. Every write runs in one, and only
// the turn (or a savepoint inside it) ends it: a step that gives up simply returns or throws, and the
// turn rolls back as it goes out of scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/orm/session.h"

namespace kov::database {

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

  // A failed commit has rolled the turn back already, and rethrows.
  void commit();
  // Raises what a failed rollback raises; destruction logs it instead.
  void rollback();
  // True while the transaction the turn runs in is open and neither committed nor rolled back.
  bool open() const;
  orm::Session& session() const { return *session_; }

 protected:
  // Rolls back what is still open; a rollback that fails is logged, not raised.
  void roll_back_logged() noexcept;

 private:
  orm::Session* session_;
  std::uint64_t transaction_ = 0;
  bool ended_ = false;
};

// Runs `body` as the database's one writer and keeps what it wrote: inside the caller's write turn
// when the session is in one (that turn commits it with the rest of its work), else in a turn of its
// own that commits. For a data-model step that writes on behalf of whoever asked (a row made on first
// use, a stamp) and cannot know whether the caller is inside a turn.
template <class Body>
auto write_kept(orm::Session& session, Body&& body) {
  if (session.writing()) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      session.flush();
    } else {
      auto result = body();
      session.flush();
      return result;
    }
  } else {
    WriteTurn turn(session);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      turn.commit();
    } else {
      auto result = body();
      turn.commit();
      return result;
    }
  }
}

// For a long job that writes in many turns of its own, between two of them: waits while other turns of
// this process wait for the write lock (at most `at_most`), so that a checkout goes before the job's
// next turn rather than whenever its wait for the database happens to fall between two.
void let_waiting_writers_in(std::chrono::milliseconds at_most);

// How many turns of this process wait for the write lock at this moment.
int waiting_writers();

// Lets go of what the session has read, outside any write turn, and reads its objects again: for a
// request that is about to wait on other workers (a sync cycle, a restore of the file) and must hold no
// snapshot meanwhile, or that starts over on a fresh transaction after a failed read. Unsaved changes
// do not survive it: a write belongs in a turn.
void end_reads(orm::Session& session);

}  // namespace kov::database
