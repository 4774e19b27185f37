// How an operation ends a write it began: a refusal or a failure rolls it all back, and a
// failure still reaches the caller.
#pragma once

#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services {

template <class T, class F>
Outcome<T> rolled_back_on_failure(orm::Session& session, F&& write) {
  try {
    Outcome<T> out = write();
    if (!out) session.rollback();
    return out;
  } catch (...) {
    session.rollback();
    throw;
  }
}

}  // namespace kov::services
