// How the finance operations end a write they began: a refusal or a failure rolls it all back, and a
// failure still reaches the caller.
#pragma once

#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::finance {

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

}  // namespace kov::services::finance
