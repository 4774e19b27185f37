#include "routes/network/blueprint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/qr/qr.h"
#include "platform/web/logging.h"
#include "platform/web/response.h"

namespace kov::routes::network {
namespace {

using std::chrono::milliseconds;

// Nothing is sent to these: connecting a UDP socket only asks the system which interface and address
// it would use. Any stable public addresses serve, so a till without internet access still answers
// with the address of its default route.
constexpr const char* FIRST_PROBE_HOST = "8.8.8.8";
constexpr int FIRST_PROBE_PORT = 80;
constexpr const char* SECOND_PROBE_HOST = "1.1.1.1";
constexpr int SECOND_PROBE_PORT = 53;
// Answers on a network with a route into 10.0.0.0/8 but no default route.
constexpr const char* PRIVATE_PROBE_HOST = "10.255.255.255";
constexpr int PRIVATE_PROBE_PORT = 1;
constexpr milliseconds PROBE_TIMEOUT{100};

constexpr const char* LINK_LOCAL_PREFIX = "169.254.";
constexpr const char* DEFAULT_PORT = "8080";
constexpr const char* SERVER_PORT_KEY = "SERVER_PORT";
constexpr const char* QR_FILE_NAME = "kovrinda-qr.png";

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string system_udp_local_address(const std::string& host, int port, std::optional<milliseconds> timeout) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) throw_errno("socket");
  if (timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
    if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      throw_errno("setsockopt");
    }
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    throw_errno("connect");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) throw_errno("getsockname");
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) throw_errno("inet_ntop");
  return text;
}

std::string system_host_name_address() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw_errno("gethostname");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0) throw std::runtime_error(std::string("getaddrinfo: ") + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

// A step that fails finds nothing; the search goes on with the next one.
template <class Step>
std::string attempt(const Step& step) {
  try {
    return step();
  } catch (...) {
    return {};
  }
}

std::string port_or_default(web::Request& req) {
  auto port = server_port(req);
  return port && !port->empty() ? *port : DEFAULT_PORT;
}

int parse_port(const std::string& text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("the server port is not a number");
  }
  return port;
}

web::Response api_network_info(web::Request& req, const LocalIp& local_ip) {
  int port = parse_port(port_or_default(req));
  std::string ip = local_ip();
  std::string scheme = req.scheme() == "https" ? "https" : "http";
  return web::jsonify({{"ip", ip},
                       {"port", port},
                       {"url", scheme + "://" + ip + ":" + std::to_string(port)},
                       {"is_localhost", ip == LOOPBACK_ADDRESS}});
}

web::Response qr_code(web::Request& req, const LocalIp& local_ip) {
  try {
    std::string content = till_address(req, local_ip());
    qr::Options options;
    options.level = qr::Level::L;
    options.box_size = 10;
    options.border = 4;
    options.fill = qr::Rgb{0x2c, 0x3e, 0x50};
    options.back = qr::WHITE;
    options.min_version = 1;
    web::Response resp(200, qr::png(content, options), "image/png");
    resp.set_header("Content-Disposition", std::string("inline; filename=\"") + QR_FILE_NAME + "\"");
    // The address changes with the network the till is on.
    resp.set_header("Cache-Control", "no-cache");
    return resp;
  } catch (const std::exception& e) {
    web::app_logger()->error("QR code generation failed: {}", e.what());
    return web::Response(500, "", "text/plain");
  }
}

web::Response debug_qr(web::Request& req, const LocalIp& local_ip) {
  std::optional<std::string> port = server_port(req);
  std::string ip = local_ip();
  std::string body;
  body += "\n";
  body += "    <h3>QR Debug Info</h3>\n";
  body += "    <p>IP: " + ip + "</p>\n";
  body += "    <p>Port: " + (port ? *port : std::string("unknown")) + "</p>\n";
  body += "    <p>Full URL: http://" + ip + ":" + (port ? *port : std::string(DEFAULT_PORT)) + "</p>\n";
  body += "    <img src=\"/qr-code\" style=\"border: 3px solid red; width: 300px;\">\n";
  return web::Response::html(std::move(body));
}

}  // namespace

const AddressSources& system_address_sources() {
  static const AddressSources sources{system_udp_local_address, system_host_name_address};
  return sources;
}

std::string get_local_ip(const AddressSources& sources) {
  struct Probe {
    const char* host;
    int port;
    std::optional<milliseconds> timeout;
  };
  const Probe probes[] = {{FIRST_PROBE_HOST, FIRST_PROBE_PORT, PROBE_TIMEOUT},
                          {SECOND_PROBE_HOST, SECOND_PROBE_PORT, PROBE_TIMEOUT},
                          {PRIVATE_PROBE_HOST, PRIVATE_PROBE_PORT, std::nullopt}};
  if (sources.udp_local_address) {
    for (const auto& probe : probes) {
      std::string address =
          attempt([&] { return sources.udp_local_address(probe.host, probe.port, probe.timeout); });
      if (!address.empty() && address != LOOPBACK_ADDRESS) return address;
    }
  }
  if (sources.host_name_address) {
    // A link-local address is what a computer gives itself when no network answered: no other
    // device could reach the till there.
    std::string address = attempt(sources.host_name_address);
    if (!address.empty() && address != LOOPBACK_ADDRESS && address.rfind(LINK_LOCAL_PREFIX, 0) != 0) {
      return address;
    }
  }
  return LOOPBACK_ADDRESS;
}

std::string get_local_ip() { return get_local_ip(system_address_sources()); }

std::optional<std::string> server_port(web::Request& req) {
  if (const auto* port = req.g().get_if<std::string>(SERVER_PORT_KEY)) return *port;
  return std::nullopt;
}

void set_server_port(web::Request& req, std::string port) { req.g().set(SERVER_PORT_KEY, std::move(port)); }

std::string qr_content(const std::string& address, const std::string& port) {
  return port == "80" ? "http://" + address : "http://" + address + ":" + port;
}

std::string till_address(web::Request& req, const std::string& address) {
  return qr_content(address, port_or_default(req));
}

bool is_loopback_answer(const std::string& address) {
  // Every 127.x.x.x address is this computer's own (a host-name look-up may give 127.0.1.1).
  return address == "localhost" || address.rfind("127.", 0) == 0;
}

web::Blueprint bp(LocalIp local_ip) {
  if (!local_ip) local_ip = [] { return get_local_ip(); };
  web::Blueprint blueprint("network");
  blueprint.route(
      "/api/network/info", {"GET"}, [local_ip](web::Request& req) { return api_network_info(req, local_ip); },
      "api_network_info");
  blueprint.route(
      "/qr-code", {"GET"}, [local_ip](web::Request& req) { return qr_code(req, local_ip); }, "qr_code");
  blueprint.route(
      "/debug/qr", {"GET"}, [local_ip](web::Request& req) { return debug_qr(req, local_ip); }, "debug_qr");
  return blueprint;
}

}  // namespace kov::routes::network
