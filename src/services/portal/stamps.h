// What a portal write stamps on the rows it makes: the present moment and new identifiers.
#pragma once

#include <functional>
#include <string>

#include "platform/sys/random.h"
#include "platform/tz/tz.h"

namespace kov::services::portal {

struct Stamps {
  std::function<tz::Timestamp()> now;
  sys::Random* random = nullptr;

  std::string now_iso() const { return tz::format_iso(now()); }
  // A random (version 4) uuid in its canonical 36-character form.
  std::string new_uuid() const;
};

}  // namespace kov::services::portal
