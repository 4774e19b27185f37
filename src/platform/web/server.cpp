#include "platform/web/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>

#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/logging.h"

namespace kov::web {
namespace {

// httplib parses multipart bodies itself when the Content-Type says so, and then offers no raw
// bytes; the header is parked under this name until the body has been read.
constexpr const char* kParkedContentType = "X-Kov-Parked-Content-Type";

httplib::Server::HandlerResponse park_multipart_type(const httplib::Request& const_req, httplib::Response&) {
  // httplib hands a const view of its own (non-const) request object.
  auto& req = const_cast<httplib::Request&>(const_req);
  req.headers.erase(kParkedContentType);  // never trust a client-sent one
  auto it = req.headers.find("Content-Type");
  if (it != req.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
    std::string value = it->second;
    req.headers.erase(it);
    req.headers.emplace(kParkedContentType, std::move(value));
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

RawRequest to_raw(const httplib::Request& req, std::string body) {
  RawRequest raw;
  raw.method = req.method;
  raw.target = req.target;
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they are not part of what the client sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    raw.headers.add(iequals(k, kParkedContentType) ? "Content-Type" : k, v);
  }
  raw.body = std::move(body);
  raw.remote_addr = req.remote_addr;
  return raw;
}

void write_response(const Response& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [k, v] : from.headers.items()) {
    if (iequals(k, "Content-Length")) continue;  // httplib sets it from the body
    to.headers.emplace(k, v);
  }
  std::string type = from.content_type();
  to.body = from.body;
  if (!to.has_header("Content-Type") && !type.empty()) to.set_header("Content-Type", type);
}

}  // namespace

// httplib's server with access to its listening socket, to raise the accept backlog.
class Server::Impl : public httplib::Server {
 public:
  int listening_socket() const { return svr_sock_; }
};

Server::Server(App& app, ServerOptions options) : app_(app), options_(std::move(options)) {}

Server::~Server() { stop(); }

void Server::bind() {
  app_.check_ready();
  impl_ = std::make_unique<Impl>();
  Impl& svr = *impl_;
  std::size_t threads = options_.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  int defer = options_.defer_accept_sec;
  svr.set_socket_options([defer](socket_t sock) {
    int yes = 1;
    // SO_REUSEADDR lets a restart bind while old connections linger; httplib's default
    // SO_REUSEPORT would let a second till bind the same port silently.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (defer > 0) setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer));
  });
  svr.set_keep_alive_timeout(options_.keep_alive_timeout_sec);
  svr.set_keep_alive_max_count(options_.keep_alive_max_count);
  svr.set_read_timeout(options_.read_timeout_sec, 0);
  svr.set_write_timeout(options_.write_timeout_sec, 0);
  svr.set_payload_max_length(options_.payload_max_length);

  auto serve = [this](const httplib::Request& req, httplib::Response& res, std::string body) {
    // Both framings at once is how requests are smuggled past a proxy that reads the other one:
    // refuse it and drop the connection, whose next bytes cannot be trusted.
    if (req.has_header("Transfer-Encoding") && req.has_header("Content-Length")) {
      app_logger()->info("request with both Transfer-Encoding and Content-Length refused");
      write_response(error_page(HTTPException(400)), res);
      res.set_header("Connection", "close");
      return;
    }
    write_response(app_.handle(to_raw(req, std::move(body))), res);
  };
  auto serve_plain = [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, req.body);
  };
  // Bodies are read here, not by httplib, so that forms of any size up to the payload limit reach
  // the framework's own parsers (httplib refuses url-encoded forms over 8 KB).
  auto serve_with_body = [serve](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    std::string body;
    bool complete = reader([&](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    if (!complete) {
      int status = res.status == 413 ? 413 : 400;
      app_logger()->info("request body refused ({}) on a {} request", status, req.method);
      write_response(error_page(HTTPException(status)), res);
      res.set_header("Connection", "close");
      return;
    }
    serve(req, res, std::move(body));
  };
  svr.set_pre_routing_handler(park_multipart_type);
  svr.Get(".*", serve_plain);
  svr.Options(".*", serve_plain);
  svr.Post(".*", serve_with_body);
  svr.Put(".*", serve_with_body);
  svr.Patch(".*", serve_with_body);
  svr.Delete(".*", serve_with_body);
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    app_logger()->error("unexpected error serving a {} request", req.method);
    write_response(error_page(HTTPException(500)), res);
  });

  if (options_.port == 0) {
    port_ = svr.bind_to_any_port(options_.host);
  } else {
    port_ = svr.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    impl_.reset();
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  // httplib listens with a backlog of 5: a burst of browser connections would have their SYNs
  // dropped and retried a second later. Listening again on the bound socket raises it.
  ::listen(svr.listening_socket(), options_.listen_backlog);
}

void Server::listen() {
  bind();
  app_logger()->info("serving on http://{}:{} with {} workers", options_.host, port_, options_.threads);
  impl_->listen_after_bind();
}

int Server::start() {
  bind();
  Impl* svr = impl_.get();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([svr, finished] {
    svr->listen_after_bind();
    *finished = true;
  });
  while (!svr->is_running() && !*finished) std::this_thread::yield();
  if (*finished) throw std::runtime_error("the server stopped at start");
  return port_;
}

void Server::stop() {
  if (impl_) impl_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kov::web
