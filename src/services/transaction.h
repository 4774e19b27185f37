// The write turn as a service holds it: the database's turn (database/turn.h), with the two ways a
// service answers a write that failed. A check that refuses simply returns (the turn rolls back as it
// goes out of scope), and a write that fails answers the turn's fail(), or runs inside its guard().
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/turn.h"
#include "services/outcome.h"

namespace kov::services {

using database::end_reads;

class WriteTurn : public database::WriteTurn {
 public:
  using database::WriteTurn::WriteTurn;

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
};

// Writes what the session holds unsaved, then lets it go of the records it added since the last flush
// and of `also` (the outbox rows the flush queues the session lets go of by itself). A turn
// that writes record after record keeps the session as small as it was at its start: every statement
// first looks through what the session holds for changes to write, so held records make each later
// statement dearer.
void flush_and_let_go(orm::Session& session, const std::vector<std::shared_ptr<orm::Record>>& also = {});

}  // namespace kov::services
