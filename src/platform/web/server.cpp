#include "platform/web/server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sys/memory.h"
#include "platform/web/handler_pool.h"
#include "platform/web/http_handler.h"
#include "platform/web/http_error.h"
#include "platform/web/logging.h"

namespace kov::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A request past either of these has freed enough, as it ends, to be worth handing back (see
// Connection::dispatch).
constexpr std::size_t kBigAnswer = 1 << 20;
constexpr Clock::duration kLongRequest = std::chrono::milliseconds(250);
using Parser = http::request_parser<http::string_body>;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// After the last answer on a connection the client may still be sending (a refused body): read and
// drop that for a moment, so that closing does not reset the connection before the client has
// read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A body refused for its size, when it is at most this many times the cap, is read to its end after the
// answer: a browser still sending it then reads the answer, where a closed connection would show it a
// reset. One sent far past the cap is cut as any other.
constexpr std::uint64_t kDrainedCaps = 4;

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_field(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The Date header, formatted once a second per thread.
const std::string& date_now() {
  thread_local std::time_t cached = 0;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    value = http_date(now);
  }
  return value;
}

// Set on the threads of a server (its Server::Impl): its I/O threads and its handler workers.
thread_local const void* t_server_thread = nullptr;

struct Refusal {
  int status;
  std::string reason;
};

// What the parser accepts but a strict reading of HTTP/1.1 does not: each of these lets two
// readers of the same bytes disagree about the request, so it is refused.
std::optional<Refusal> check_head(std::string_view raw, const Parser::value_type& msg,
                                  const ServerOptions& o) {
  if (raw.find("\r\n ") != std::string_view::npos || raw.find("\r\n\t") != std::string_view::npos) {
    return Refusal{400, "folded header line"};
  }
  if (msg.version() != 10 && msg.version() != 11) return Refusal{505, "unsupported HTTP version"};
  if (msg.target().size() > o.max_target_length) return Refusal{414, "request target too long"};
  std::size_t fields = 0;
  std::size_t hosts = 0;
  std::size_t codings = 0;
  for (const auto& f : msg) {
    ++fields;
    switch (f.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length:
        if (!all_digits(std::string_view(f.value().data(), f.value().size()))) {
          return Refusal{400, "malformed Content-Length"};
        }
        break;
      case http::field::transfer_encoding:
        ++codings;
        if (!beast::iequals(f.value(), "chunked")) return Refusal{400, "unsupported Transfer-Encoding"};
        break;
      default:
        break;
    }
  }
  if (fields > o.max_header_fields) return Refusal{431, "too many header fields"};
  if (hosts > 1) return Refusal{400, "more than one Host"};
  if (hosts == 0 && msg.version() == 11) return Refusal{400, "no Host"};
  if (codings > 1 || (codings == 1 && msg.version() == 10))
    return Refusal{400, "unsupported Transfer-Encoding"};
  return std::nullopt;
}

// An answer ready for the socket: the head, then the body or a part of a file.
struct Outgoing {
  std::string head;
  std::string body;
  std::optional<FileBody> file;
  std::uint64_t file_sent = 0;
  std::vector<char> chunk;
  std::size_t written = 0;  // of head and body, by the worker that made the answer
  bool close = false;
};

std::shared_ptr<Outgoing> serialize(Response& r, bool head_only, bool keep_alive, long keep_alive_sec) {
  auto out = std::make_shared<Outgoing>();
  const bool bodiless = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  std::string& h = out->head;
  h.reserve(320);
  h += "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  h += reason_phrase(r.status);
  h += "\r\n";
  for (const auto& [name, value] : r.headers.items()) {
    // Framing and connection fields are the transport's own.
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Keep-Alive") || iequals(name, "Date")) {
      continue;
    }
    if (iequals(name, "Connection")) {
      if (value.find("close") != std::string::npos) keep_alive = false;
      continue;
    }
    if (!valid_field(name, value)) {
      app_logger()->error("answer header dropped: the name or value cannot be sent ({})", r.status);
      continue;
    }
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  h += "Date: ";
  h += date_now();
  h += "\r\n";
  if (!bodiless) {
    h += "Content-Length: ";
    h += std::to_string(r.body_size());
    h += "\r\n";
  }
  if (keep_alive) {
    h += "Connection: keep-alive\r\nKeep-Alive: timeout=";
    h += std::to_string(keep_alive_sec);
    h += "\r\n";
  } else {
    h += "Connection: close\r\n";
  }
  h += "\r\n";
  out->close = !keep_alive;
  if (!head_only && !bodiless) {
    if (r.file) {
      out->file = r.file;
    } else {
      out->body = std::move(r.body);
    }
  }
  return out;
}

// At most one warning a second about refused connections: under attack there are thousands.
class LogThrottle {
 public:
  template <class... Args>
  void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
    auto now = Clock::now().time_since_epoch().count();
    auto next = next_.load();
    if (now < next || !next_.compare_exchange_strong(
                          next, now + std::chrono::nanoseconds(std::chrono::seconds(1)).count())) {
      ++suppressed_;
      return;
    }
    std::size_t more = suppressed_.exchange(0);
    app_logger()->warn(fmt, std::forward<Args>(args)...);
    if (more) app_logger()->warn("({} more connections refused in the last second)", more);
  }

 private:
  std::atomic<Clock::rep> next_{0};
  std::atomic<std::size_t> suppressed_{0};
};

}  // namespace

class Connection;

class Server::Impl {
 public:
  Impl(HttpHandler& app, const ServerOptions& options)
      : app(app),
        options(options),
        ioc(static_cast<int>(std::max<std::size_t>(1, options.io_threads))),
        acceptor(ioc),
        accept_retry(ioc),
        workers(std::max<std::size_t>(1, options.threads)) {}
  ~Impl() { finish(); }

  int bind();
  void run();
  // Blocks until stop is requested.
  void wait();
  // Stops accepting and closes idle connections; answers being made are still sent. Called from a
  // handler (a page that stops the server) it returns at once and finish() completes the stop.
  void request_stop();
  // Waits a moment for answers in flight, then stops every thread. Idempotent.
  void finish();
  bool stopping() const { return stopping_.load(); }

  // The answer to one request, made on a handler worker.
  std::shared_ptr<Outgoing> respond(RawRequest raw, bool head_only, bool keep_alive);
  long keep_alive_seconds() const {
    return std::max<long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options.keep_alive_timeout).count());
  }
  void forget(Connection* c);

  HttpHandler& app;
  const ServerOptions options;

 private:
  friend class Connection;
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  // Registers a connection from `peer`, choosing idle ones to close when a cap is reached; null
  // when no room can be made.
  std::shared_ptr<Connection> admit(tcp::socket& socket, const std::string& peer, int local_port,
                                    std::vector<std::shared_ptr<Connection>>& evicted);

  // Declared before the I/O context: connections still held by its handlers unregister on
  // destruction.
  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  std::unordered_map<std::string, std::size_t> per_peer_;
  bool stopped_ = false;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};
  std::condition_variable stopped_cv_;
  LogThrottle refused_log_;

 public:
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  HandlerPool workers;

 private:
  std::vector<std::thread> io_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket, std::string peer, int local_port)
      : server_(server),
        o_(server.options),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        local_port_(local_port),
        accepted_(Clock::now()) {
    idle_since_ = accepted_.time_since_epoch().count();
  }
  ~Connection() { server_.forget(this); }

  void start() {
    // The sockets' own mode: a write that cannot go at once returns instead of blocking (see
    // write_now); asynchronous operations are not affected.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    next_request();
  }
  const std::string& peer() const { return peer_; }
  // Since when the connection waits for a request without having received any of it; 0 when busy.
  Clock::rep idle_since() const { return idle_since_.load(); }
  // Chosen to make room for a new connection: only once.
  bool condemn() { return !condemned_.exchange(true); }
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->in_flight_) self->close();  // it got a request after all: it closes when done
    });
  }
  // The server stops: a connection without a request being answered closes now, the others once
  // the answer is written.
  void stop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->in_flight_) self->close();
    });
  }
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  enum class Phase { kIdle, kHead, kBody };

  void next_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(o_.max_head_bytes));
    parser_->body_limit(boost::none);  // set once the head has been judged (see after_head)
    refused_body_ = false;
    body_over_limit_ = false;
    unread_body_ = 0;
    head_bytes_.clear();
    if (buffer_.size() > 0) {  // pipelined
      busy();
      head_deadline_ = Clock::now() + o_.head_timeout;
      parse_head();
      return;
    }
    if (first_) {
      head_deadline_ = accepted_ + o_.head_timeout;
      read(Phase::kIdle, head_deadline_);
    } else {
      idle_since_ = Clock::now().time_since_epoch().count();
      read(Phase::kIdle, Clock::now() + o_.keep_alive_timeout);
    }
  }

  void busy() { idle_since_ = 0; }

  void read(Phase phase, Clock::time_point deadline) {
    stream_.expires_at(deadline);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), phase](beast::error_code ec, std::size_t n) {
                              self->on_read(phase, ec, n);
                            });
  }

  void on_read(Phase phase, beast::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == beast::error::timeout && phase != Phase::kIdle) {
        log_refusal(phase == Phase::kHead ? "request head not complete in time" : "request body too slow");
      }
      close();
      return;
    }
    buffer_.commit(n);
    switch (phase) {
      case Phase::kIdle:
        busy();
        if (!first_) head_deadline_ = Clock::now() + o_.head_timeout;
        parse_head();
        break;
      case Phase::kHead:
        parse_head();
        break;
      case Phase::kBody:
        body_received_ += n;
        parse_body();
        break;
    }
  }

  void parse_head() {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    auto data = buffer_.data();
    std::string_view taken(static_cast<const char*>(data.data()), used);
    if (ec == http::error::need_more) {
      // The parser keeps what it has read of a partial head (the request line); the checks below
      // need the head's bytes whole.
      head_bytes_.append(taken);
      buffer_.consume(used);
      read(Phase::kHead, head_deadline_);
      return;
    }
    if (ec) {
      refuse(ec == http::error::header_limit ? 431 : 400, ec.message());
      return;
    }
    std::string_view raw = taken;
    if (!head_bytes_.empty()) raw = head_bytes_.append(taken);
    if (auto refusal = check_head(raw, parser_->get(), o_)) {
      refuse(refusal->status, refusal->reason);
      return;
    }
    buffer_.consume(used);
    after_head();
  }

  void after_head() {
    const auto& msg = parser_->get();
    keep_alive_ = parser_->keep_alive();
    auto length = parser_->content_length();
    bool has_body = parser_->chunked() || (length && *length > 0);
    if (!has_body) {
      dispatch();
      return;
    }
    if (!server_.app.takes_body(text(msg.method_string()), text(msg.target()))) {
      // Answered as if it had no body; the body itself is never read.
      log_refusal("body to a route that takes none");
      refused_body_ = true;
      dispatch();
      return;
    }
    if (length && *length > o_.payload_max_length) {
      if (*length <= kDrainedCaps * o_.payload_max_length) unread_body_ = *length;
      drop_body();
      return;
    }
    parser_->body_limit(o_.payload_max_length);
    parser_->eager(true);
    body_start_ = Clock::now();
    body_received_ = 0;
    auto expect = msg.find(http::field::expect);
    if (expect != msg.end() && beast::iequals(expect->value(), "100-continue") && buffer_.size() == 0) {
      stream_.expires_after(o_.write_timeout);
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->parse_body();
                        });
      return;
    }
    parse_body();
  }

  Clock::time_point body_deadline() const {
    auto earned =
        std::chrono::milliseconds(body_received_ * 1000 / std::max<std::size_t>(1, o_.body_min_rate));
    return body_start_ + o_.body_grace + earned;
  }

  void parse_body() {
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) {
        read(Phase::kBody, body_deadline());
        return;
      }
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        read(Phase::kBody, body_deadline());
        return;
      }
      if (ec == http::error::body_limit) {
        drop_body();
        return;
      }
      if (ec) {
        refuse(400, ec.message());
        return;
      }
    }
    dispatch();
  }

  // A body past the cap is not read (or not read further): the request goes to the app without it,
  // marked with the cap, so that the page it was sent to can say what was too large; a handler that
  // reaches for the body is answered 413. The connection closes after the answer.
  void drop_body() {
    log_refusal("body over the size limit");
    refused_body_ = true;
    body_over_limit_ = true;
    dispatch();
  }

  void dispatch() {
    auto& msg = parser_->get();
    RawRequest raw;
    raw.method = text(msg.method_string());
    raw.target = text(msg.target());
    for (const auto& f : msg) raw.headers.add(text(f.name_string()), text(f.value()));
    if (!refused_body_) raw.body = std::move(msg.body());
    if (body_over_limit_) raw.body_over_limit = o_.payload_max_length;
    raw.remote_addr = peer_;
    raw.server_port = local_port_;
    bool head_only = msg.method() == http::verb::head;
    bool keep_alive = keep_alive_ && !refused_body_;
    parser_.reset();
    in_flight_ = true;
    server_.workers.post([self = shared_from_this(), raw = std::move(raw), head_only, keep_alive]() mutable {
      t_server_thread = &self->server_;
      const auto started = Clock::now();
      auto out = self->server_.respond(std::move(raw), head_only, keep_alive);
      self->write_now(*out);
      const bool big = out->body.size() >= kBigAnswer || Clock::now() - started >= kLongRequest;
      asio::post(self->stream_.get_executor(), [self, out = std::move(out)] { self->write(out); });
      // A page that lists a whole table frees hundreds of megabytes as it ends, which the allocator
      // would keep for this thread until the thread works again: given back now, while the answer is
      // on its way, a server left alone after such a page holds what it held before it. Small answers
      // keep the thread's warm memory for the next request.
      if (big) sys::hand_back_free_memory();
    });
  }

  void log_refusal(const std::string& reason) {
    std::string method = parser_ ? text(parser_->get().method_string()) : "";
    app_logger()->info("request refused: {} from {}: {}", method.empty() ? "-" : method, peer_, reason);
  }

  void refuse(int status, const std::string& reason) {
    log_refusal(reason);
    Response r = error_page(HTTPException(status));
    add_security_headers(r);
    write(serialize(r, false, false, server_.keep_alive_seconds()));
  }

  Clock::duration write_allowance(std::uint64_t bytes) const {
    return o_.write_timeout +
           std::chrono::milliseconds(bytes * 1000 / std::max<std::size_t>(1, o_.body_min_rate));
  }

  // On the worker, straight after the handler: what the socket takes at once is sent without
  // waiting for an I/O thread to wake, which would double the answer time of a busy till. Safe
  // because nothing else touches the socket while a request is in flight (no read is pending,
  // and stop and eviction leave such a connection alone).
  void write_now(Outgoing& out) {
    if (out.file) return;
    std::size_t total = out.head.size() + out.body.size();
    while (out.written < total) {
      beast::error_code ec;
      std::size_t n = stream_.socket().write_some(pending(out), ec);
      if (ec) return;  // would block, or an error the asynchronous write will meet again
      out.written += n;
    }
  }

  std::array<asio::const_buffer, 2> pending(const Outgoing& out) const {
    std::size_t head_left = out.written < out.head.size() ? out.head.size() - out.written : 0;
    std::size_t body_done = out.written - (out.head.size() - head_left);
    return {asio::buffer(out.head.data() + out.head.size() - head_left, head_left),
            asio::buffer(out.body.data() + body_done, out.body.size() - body_done)};
  }

  void write(std::shared_ptr<Outgoing> out) {
    if (out->file) {
      write_file(std::move(out));
      return;
    }
    std::size_t left = out->head.size() + out->body.size() - out->written;
    if (left == 0) {
      on_written({}, *out);
      let_go(*out);
      return;
    }
    stream_.expires_after(write_allowance(left));
    asio::async_write(stream_, pending(*out), [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      self->on_written(ec, *out);
      let_go(*out);
    });
  }

  // A big answer's text, once sent, is let go here and its memory handed back with what the
  // allocator keeps in reserve: the worker that made it has handed back its own already (see
  // dispatch), while this text was still on its way.
  static void let_go(Outgoing& out) {
    if (out.body.size() < kBigAnswer) return;
    std::string().swap(out.body);
    sys::hand_back_free_memory();
  }

  // The head with the first piece of the file, then piece by piece: a slow reader holds one
  // piece in memory, not the file.
  void write_file(std::shared_ptr<Outgoing> out) {
    const FileBody& f = *out->file;
    std::uint64_t left = f.length - out->file_sent;
    out->chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk)));
    std::size_t got = 0;
    try {
      got = f.file->read(f.offset + out->file_sent, out->chunk.data(), out->chunk.size());
    } catch (const std::exception& e) {
      app_logger()->error("static file read failed while sending: {}", e.what());
    }
    if (got < out->chunk.size()) {  // the file shrank or failed: the length sent cannot be kept
      close();
      return;
    }
    out->file_sent += got;
    std::array<asio::const_buffer, 2> pieces{asio::buffer(out->head), asio::buffer(out->chunk)};
    stream_.expires_after(write_allowance(out->head.size() + got));
    asio::async_write(stream_, pieces, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec || out->file_sent >= out->file->length) return self->on_written(ec, *out);
      out->head.clear();
      self->write_file(out);
    });
  }

  void on_written(beast::error_code ec, const Outgoing& out) {
    in_flight_ = false;
    if (ec) {
      close();
      return;
    }
    if (out.close || server_.stopping() || condemned_) {
      linger();
      return;
    }
    first_ = false;
    next_request();
  }

  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    linger_left_ = kLingerBytes + unread_body_;
    Clock::duration allowance = kLingerTime;
    if (unread_body_ > 0)  // at the rate a body must keep, as if it were being read
      allowance += o_.body_grace + std::chrono::milliseconds(unread_body_ * 1000 /
                                                             std::max<std::size_t>(1, o_.body_min_rate));
    stream_.expires_after(allowance);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || n >= self->linger_left_) return self->close();
                              self->linger_left_ -= n;
                              self->drain();
                            });
  }

  Server::Impl& server_;
  const ServerOptions& o_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string head_bytes_;  // of a head that came in pieces
  const std::string peer_;
  const int local_port_;
  const Clock::time_point accepted_;
  Clock::time_point head_deadline_;
  Clock::time_point body_start_;
  std::size_t body_received_ = 0;
  std::size_t linger_left_ = 0;
  bool first_ = true;
  bool keep_alive_ = false;
  bool refused_body_ = false;
  bool body_over_limit_ = false;   // refused_body_ because the body passed the cap
  std::uint64_t unread_body_ = 0;  // of such a body, the length to read and drop after the answer
  bool in_flight_ = false;  // a request is with a handler, or its answer is being written
  std::atomic<Clock::rep> idle_since_{0};
  std::atomic<bool> condemned_{false};
};

int Server::Impl::bind() {
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + options.host + ": not an IP address");
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restart bind while old connections linger; SO_REUSEPORT would let a second
  // till bind the same port silently, so it stays off.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(options.listen_backlog, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                             ec.message());
  }
  return acceptor.local_endpoint().port();
}

void Server::Impl::run() {
  accept();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options.io_threads); ++i) {
    io_.emplace_back([this] {
      t_server_thread = this;
      auto guard = asio::make_work_guard(ioc);
      // A failing handler must not take an I/O thread down with it: log it and go on.
      while (true) {
        try {
          ioc.run();
          break;
        } catch (const std::exception& e) {
          app_logger()->error("unexpected error on a connection: {}", e.what());
        }
      }
    });
  }
}

void Server::Impl::wait() {
  std::unique_lock lock(mutex_);
  stopped_cv_.wait(lock, [this] { return stopped_; });
}

void Server::Impl::request_stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  asio::post(ioc, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& [ptr, weak] : connections_) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->stop();
  });
}

void Server::Impl::finish() {
  request_stop();
  if (t_server_thread == this) return;  // a handler cannot wait for itself
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  if (!io_.empty()) {
    // Answers in flight get a moment to be written.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (connections_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ioc.stop();
  for (auto& t : io_) {
    if (t.joinable()) t.join();
  }
  workers.stop();
  workers.join();
  beast::error_code ec;
  acceptor.close(ec);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [ptr, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->close();  // no I/O thread runs any more
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void Server::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: wait a little instead of spinning on the error.
    refused_log_.warn("accepting a connection failed: {}", ec.message());
    accept_retry.expires_after(std::chrono::milliseconds(50));
    accept_retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept();
    });
    return;
  }
  beast::error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  auto remote = socket.remote_endpoint(opt_ec);
  auto local = socket.local_endpoint(opt_ec);
  if (!opt_ec) {
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string peer = address.to_string();
    std::vector<std::shared_ptr<Connection>> evicted;
    auto connection = admit(socket, peer, local.port(), evicted);
    for (auto& e : evicted) e->evict();
    if (connection) {
      connection->start();
    } else {
      refused_log_.warn("connection from {} refused: too many open connections", peer);
      socket.close(opt_ec);
    }
  }
  accept();
}

std::shared_ptr<Connection> Server::Impl::admit(tcp::socket& socket, const std::string& peer, int local_port,
                                                std::vector<std::shared_ptr<Connection>>& evicted) {
  std::lock_guard lock(mutex_);
  // The oldest idle connection among those `of_peer` (all when null) is closed to make room.
  auto make_room = [&](const std::string* of_peer) {
    std::shared_ptr<Connection> oldest;
    Clock::rep oldest_since = 0;
    for (auto& [ptr, weak] : connections_) {
      Clock::rep since = ptr->idle_since();
      if (since == 0 || (of_peer && ptr->peer() != *of_peer)) continue;
      if (oldest && since >= oldest_since) continue;
      if (auto c = weak.lock()) {
        oldest = std::move(c);
        oldest_since = since;
      }
    }
    if (!oldest || !oldest->condemn()) return false;
    connections_.erase(oldest.get());
    if (--per_peer_[oldest->peer()] == 0) per_peer_.erase(oldest->peer());
    evicted.push_back(std::move(oldest));
    return true;
  };
  auto peer_count = per_peer_.find(peer);
  if (peer_count != per_peer_.end() && peer_count->second >= options.max_connections_per_peer &&
      !make_room(&peer)) {
    return nullptr;
  }
  if (connections_.size() >= options.max_connections && !make_room(nullptr)) return nullptr;
  auto connection = std::make_shared<Connection>(*this, std::move(socket), peer, local_port);
  connections_.emplace(connection.get(), connection);
  ++per_peer_[peer];
  return connection;
}

void Server::Impl::forget(Connection* c) {
  std::lock_guard lock(mutex_);
  if (connections_.erase(c) == 0) return;  // already counted out when it was chosen to make room
  auto it = per_peer_.find(c->peer());
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

std::shared_ptr<Outgoing> Server::Impl::respond(RawRequest raw, bool head_only, bool keep_alive) {
  std::string method = raw.method;
  try {
    Response r = app.handle(std::move(raw));
    return serialize(r, head_only, keep_alive, keep_alive_seconds());
  } catch (const std::exception& e) {
    app_logger()->error("unexpected error serving a {} request: {}", method, e.what());
  }
  Response r = error_page(HTTPException(500));
  add_security_headers(r);
  return serialize(r, head_only, false, keep_alive_seconds());
}

Server::Server(HttpHandler& app, ServerOptions options) : app_(app), options_(std::move(options)) {}

Server::~Server() { stop(); }

void Server::bind() {
  app_.check_ready();
  impl_.reset();
  impl_ = std::make_unique<Impl>(app_, options_);
  port_ = impl_->bind();
}

void Server::listen() {
  bind();
  app_logger()->info("serving on http://{}:{} with {} workers", options_.host, port_, options_.threads);
  impl_->run();
  impl_->wait();
  impl_->finish();
}

int Server::start() {
  bind();
  impl_->run();
  return port_;
}

void Server::stop() {
  if (impl_) impl_->finish();
}

}  // namespace kov::web
