// The gateway's HTTP server: the library's server with its own connection loop, so that a request's
// Range header reaches the handlers as PostgREST reads it (a range of rows, "Range: 0-9") instead of
// being taken by the library as a byte range, which it refuses (416) or cuts the JSON answer by.
#pragma once

#include <httplib.h>

namespace kov::cloud {

// The header a request's Range arrives under in the handlers.
inline constexpr const char* kItemsRangeHeader = "X-Kov-Range";

class RestServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace kov::cloud
