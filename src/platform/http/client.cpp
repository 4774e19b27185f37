#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/http/curl_init.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace kov::http {

const char* failure_name(Failure failure) {
  switch (failure) {
    case Failure::ConnectFailed:
      return "ConnectFailed";
    case Failure::Timeout:
      return "Timeout";
    case Failure::Transport:
      return "Transport";
    case Failure::InvalidRequest:
      return "InvalidRequest";
    case Failure::RetriesExhausted:
      return "RetriesExhausted";
  }
  return "Unknown";
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using SteadyClock = std::chrono::steady_clock;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw Error(Failure::Transport, "out of memory building request headers");
  list.release();
  list.reset(grown);
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

// Per-transfer state that libcurl's callbacks write into.
struct Transfer {
  Response response;
  bool sent = false;  // the connection was ready and libcurl was about to send the request
  SteadyClock::time_point last_activity = SteadyClock::now();
  std::size_t received = 0;  // header and body bytes, against max_bytes
  std::size_t max_bytes = 0;
  // Why a callback ended the transfer.
  bool too_large = false;
  bool out_of_memory = false;
};

// Counts `n` more bytes of answer; false (and the transfer marked) once they pass the cap.
bool within_cap(Transfer& t, std::size_t n) {
  t.last_activity = SteadyClock::now();
  if (n > t.max_bytes - t.received) {  // received never passes max_bytes
    t.too_large = true;
    return false;
  }
  t.received += n;
  return true;
}

// An exception must not cross libcurl's C frames: the callbacks catch everything, and a count
// other than the one given ends the transfer with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (!within_cap(*t, size * count)) return 0;
    t->response.body.append(data, size * count);
    return size * count;
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
}

size_t add_header_line(Transfer* t, char* data, size_t size, size_t count) {
  std::string_view line(data, size * count);
  if (!within_cap(*t, line.size())) return 0;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block (after 1xx or a redirect): only the final one is kept.
    t->response.headers = Headers();
    return size * count;
  }
  if (line.empty()) return size * count;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.add(std::string(name), std::string(value));
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return add_header_line(t, data, size, count);
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->sent = true;
  t->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

bool is_request_fault(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
         code == CURLE_BAD_FUNCTION_ARGUMENT;
}

}  // namespace

struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      cleanup();
      throw Error(Failure::Transport, "could not create an HTTP transfer handle");
    }
  }
  ~Handle() { cleanup(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void cleanup() {
    // The multi handle owns the kept connections; closing it closes them.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) { ensure_curl_initialised(); }

Client::~Client() = default;

std::size_t Client::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::unique_ptr<Client::Handle> Client::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void Client::release(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < options_.max_idle_connections) idle_.push_back(std::move(handle));
  // Otherwise the handle goes out of scope here and its connection is closed.
}

Response Client::send(const Request& request) {
  const std::string method = text::upper(request.method.empty() ? std::string("GET") : request.method);
  // Header text goes to the wire as it is: a line break in it would let a value forge headers.
  if (has_line_break(method) || has_line_break(request.url)) {
    throw Error(Failure::InvalidRequest, "line break in the request method or URL");
  }
  const std::string where = method + " " + redact_url(request.url);
  const Timeouts timeouts = request.timeouts.value_or(options_.timeouts);

  // A request's own headers replace defaults of the same name; its repeats are kept.
  Headers headers = options_.default_headers;
  for (const auto& entry : request.headers) headers.erase(entry.first);
  for (const auto& [name, value] : request.headers) headers.add(name, value);
  Slist header_list;
  for (const auto& [name, value] : headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      throw Error(Failure::InvalidRequest,
                  where + ": malformed header '" + (has_line_break(name) ? std::string("?") : name) + "'");
    }
    // libcurl sends "Name;" as a header with an empty value ("Name:" would remove it).
    append(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  const bool has_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // libcurl would add a form content type to every body and wait for "100 Continue" on large ones.
  if (has_body && !headers.contains("Content-Type")) append(header_list, "Content-Type:");
  append(header_list, "Expect:");

  std::unique_ptr<Handle> handle = acquire();
  CURL* easy = handle->easy;
  // Options go back to their defaults; kept connections, the DNS cache and TLS sessions stay.
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.max_bytes = request.max_response_bytes.value_or(options_.max_response_bytes);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  if (timeouts.total.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
  if (!options_.ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_bundle.c_str());
  if (options_.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy->c_str());
  if (options_.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (has_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // Driven through the multi interface so that the read time-out is measured to the
  // millisecond: libcurl's own low-speed check works in whole seconds over a sliding average.
  CURLM* multi = handle->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    throw Error(Failure::Transport, where + ": could not start the transfer");
  }
  bool idle_timeout = false;
  curl_off_t uploaded = 0;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    const auto now = SteadyClock::now();
    curl_off_t up = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != uploaded) {
      uploaded = up;
      transfer.last_activity = now;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (transfer.sent && timeouts.read.count() > 0) {
      auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.last_activity);
      if (silent >= timeouts.read) {
        idle_timeout = true;
        break;
      }
      wait = std::min(wait, timeouts.read - silent);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
  }

  CURLcode code = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      finished = true;
    }
  }
  long status = 0;
  long new_connections = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  // Removing an unfinished transfer closes its connection, whose state is then unknown.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (idle_timeout) {
    release(std::move(handle));
    throw Error(Failure::Timeout,
                where + ": no data from the server for " + std::to_string(timeouts.read.count()) + " ms");
  }
  if (transfer.too_large || transfer.out_of_memory) {
    release(std::move(handle));
    transfer.response = Response();  // what was kept so far goes back before the message is made
    throw Error(Failure::Transport,
                where + (transfer.too_large
                             ? ": the answer is larger than " + std::to_string(transfer.max_bytes) + " bytes"
                             : std::string(": out of memory reading the answer")));
  }
  if (!finished) {
    throw Error(transfer.sent ? Failure::Transport : Failure::ConnectFailed, where + ": transfer aborted");
  }
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    Failure failure;
    if (is_request_fault(code)) {
      failure = Failure::InvalidRequest;
    } else if (!transfer.sent) {
      failure = Failure::ConnectFailed;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      failure = Failure::Timeout;
    } else {
      failure = Failure::Transport;
    }
    release(std::move(handle));
    throw Error(failure, where + ": " + detail);
  }

  transfer.response.status = static_cast<int>(status);
  transfer.response.reused_connection = new_connections == 0;
  release(std::move(handle));
  return std::move(transfer.response);
}

}  // namespace kov::http
