#include "database/turn.h"

#include <exception>
#include <stdexcept>

#include "platform/logging/logging.h"

namespace kov::database {

WriteTurn::WriteTurn(orm::Session& session, std::initializer_list<orm::Record*> held) : session_(&session) {
  const bool continued = session.in_transaction();
  const std::uint64_t before = session.transaction_number();
  // A read transaction holding unsaved objects cannot be restarted as the writer: writing them first
  // makes it the writer.
  if (!session.begin_write()) {
    session.flush();
    if (!session.begin_write())
      throw std::logic_error("the write lock cannot be taken inside a read transaction's open savepoint");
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
