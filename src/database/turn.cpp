#include "database/turn.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/logging/logging.h"

namespace kov::database {
namespace {

// The turns of this process waiting for the write lock at this moment.
std::atomic<int> waiting_writers_now{0};

struct Waiting {
  Waiting() { waiting_writers_now.fetch_add(1, std::memory_order_relaxed); }
  ~Waiting() { waiting_writers_now.fetch_sub(1, std::memory_order_relaxed); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

}  // namespace

int waiting_writers() { return waiting_writers_now.load(std::memory_order_relaxed); }

void let_waiting_writers_in(std::chrono::milliseconds at_most) {
  const auto until = std::chrono::steady_clock::now() + at_most;
  while (waiting_writers_now.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WriteTurn::WriteTurn(orm::Session& session, std::initializer_list<orm::Record*> held) : session_(&session) {
  const bool continued = session.in_transaction();
  const std::uint64_t before = session.transaction_number();
  {
    // Counted while it waits, so that a long job writing in turns can let it in between two of its own.
    Waiting waiting;
    // A read transaction holding unsaved objects cannot be restarted as the writer: writing them first
    // makes it the writer.
    if (!session.begin_write()) {
      session.flush();
      if (!session.begin_write())
        throw std::logic_error("the write lock cannot be taken inside a read transaction's open savepoint");
    }
  }
  transaction_ = session.transaction_number();
  if (!continued || transaction_ != before) {
    session.flush();
    session.expire_all();
    for (orm::Record* record : held)
      if (record) session.refresh(*record);
  }
}

WriteTurn::WriteTurn(WriteTurn&& other) noexcept
    : session_(other.session_), transaction_(other.transaction_), ended_(other.ended_) {
  other.ended_ = true;
}

bool WriteTurn::open() const {
  return !ended_ && session_->in_transaction() && session_->transaction_number() == transaction_;
}

void WriteTurn::commit() {
  if (!open()) throw std::logic_error("the write turn has ended");
  ended_ = true;
  session_->commit();
}

void WriteTurn::rollback() {
  const bool was_open = open();
  ended_ = true;
  if (was_open) session_->rollback();
}

void WriteTurn::roll_back_logged() noexcept {
  try {
    rollback();
  } catch (const std::exception& e) {
    logging::get_logger("app")->error("Rollback of an unfinished write failed: {}", e.what());
  } catch (...) {
    logging::get_logger("app")->error("Rollback of an unfinished write failed");
  }
}

WriteTurn::~WriteTurn() {
  if (open()) roll_back_logged();
}

void end_reads(orm::Session& session) {
  // A rollback of a transaction that wrote nothing only ends its snapshot; it also reads again the
  // objects held, so what they show is what the others have committed since.
  session.rollback();
}

}  // namespace kov::database
