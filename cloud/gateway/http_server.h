// The gateway's HTTP server: the library's server with its own connection loop, so that a request's
// Range header reaches the handlers as PostgREST reads it (a range of rows, "Range: 0-9") instead of
// being taken by the library as a byte range, which it refuses (416) or cuts the JSON answer by, and so
// that the test controls' faults can lose or hold a request's answer.
#pragma once

#include <httplib.h>

#include <chrono>

namespace kov::cloud {

// The header a request's Range arrives under in the handlers.
inline constexpr const char* kItemsRangeHeader = "X-Kov-Range";

class RestServer : public httplib::Server {
 public:
  // For the request being handled on the calling thread (from a handler or the pre-routing handler
  // of a RestServer; std::logic_error elsewhere): its answer is never sent and its connection closes
  // once the request is done, so the client cannot tell whether the request ran.
  static void drop_answer();
  // For the request being handled on the calling thread: its answer waits this long before it is sent.
  static void hold_answer(std::chrono::milliseconds delay);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace kov::cloud
