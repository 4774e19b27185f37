// The write turn of an operation that reads what it checks and then writes: the write lock is taken
// before the first read, so that the check and the write see one state of the database and two tills'
// requests cannot both pass the same check; the turn ends in a commit or rolls back. Every write of a
// service runs in one, and only the turn ends it: a check that refuses simply returns (the turn rolls
// back as it goes out of scope), and a write that fails answers the turn's fail().
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/orm/session.h"
#include "services/outcome.h"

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

  // A failed commit has rolled the turn back already, and rethrows.
  void commit();
  // Raises what a failed rollback raises; fail() and destruction log it instead.
  void rollback();
  // Ends a turn whose write failed: rolls it back (a rollback that fails too is logged, not raised, so
  // the first failure is the one answered), logs `log_text` followed by the failure's text at error
  // level, and answers the refusal `sentence` as failed.
  Refusal fail(const std::exception& error, std::string_view log_text, std::string sentence);
  // Runs the turn's writing part `body` and answers what it returns; a failure inside is answered as
  // fail() answers it.
  template <class Body>
  auto guard(std::string_view log_text, std::string sentence, Body&& body)
      -> Outcome<std::invoke_result_t<Body&>> {
    try {
      return body();
    } catch (const std::exception& e) {
      return fail(e, log_text, std::move(sentence));
    }
  }
  // True while the transaction the turn runs in is open and neither committed nor rolled back.
  bool open() const;
  orm::Session& session() const { return *session_; }

 private:
  void roll_back_logged() noexcept;

  orm::Session* session_;
  std::uint64_t transaction_ = 0;
  bool ended_ = false;
};

// Lets go of what the session has read, outside any write turn, and reads its objects again: for a
// request that is about to wait on other workers (a sync cycle, a restore of the file) and must hold no
// snapshot meanwhile, or that starts over on a fresh transaction after a failed read. Unsaved changes
// do not survive it: a write belongs in a turn.
void end_reads(orm::Session& session);

}  // namespace kov::services
