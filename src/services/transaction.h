// The write lock of an operation that reads what it checks and then writes: taken before the first read,
// so that the check and the write see one state of the database and two tills' requests cannot both pass
// the same check.
#pragma once

#include "platform/orm/session.h"

namespace kov::services {

inline void begin_write(orm::Session& session) {
  // A read transaction holding unsaved objects cannot be restarted as the writer: writing them first
  // makes it the writer.
  if (!session.begin_write()) {
    session.flush();
    session.begin_write();
  }
}

}  // namespace kov::services
