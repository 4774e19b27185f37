// The HTTP status a service's refusal answers with, where a page answers a refusal as an error rather
// than a flash on the page it came from.
#pragma once

#include "services/outcome.h"

namespace kov::routes::common {

inline int http_status(services::RefusalKind kind) {
  switch (kind) {
    case services::RefusalKind::invalid:
      return 400;
    case services::RefusalKind::not_found:
      return 404;
    case services::RefusalKind::conflict:
      return 409;
    case services::RefusalKind::forbidden:
      return 403;
    case services::RefusalKind::failed:
      return 500;
  }
  return 400;
}

}  // namespace kov::routes::common
