// What the HTTP server needs of whatever answers its requests: whether it can serve at all, whether a
// request reaches a handler that reads its body (so the server can skip a body no one will read), and
// the answer to one complete request. The server knows this and nothing of the app behind it.
#pragma once

#include <string>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::web {

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Throws std::runtime_error when it cannot serve.
  virtual void check_ready() const = 0;
  virtual bool takes_body(const std::string& method, const std::string& target) const = 0;
  // Never throws: every failure is an answer.
  virtual Response handle(RawRequest raw) = 0;
};

}  // namespace kov::web
