// The text a flash, a page or a JSON answer shows for an exception that ended a request.
#pragma once

#include <exception>
#include <string>

#include "platform/text/said.h"
#include "platform/web/http_error.h"

namespace kov::routes::common {

// The exception's own words where they are ours (a sentence thrown as text::Said, an HTTP error's
// status line), else `sentence`, which says in our words what could not be done. Callers log the
// exception's full text; a database's or a library's wording never reaches the person.
inline std::string shown_text(const std::exception& error, std::string sentence) {
  if (const auto* http = dynamic_cast<const web::HTTPException*>(&error)) return http->what();
  return text::shown_text(error, std::move(sentence));
}

}  // namespace kov::routes::common
