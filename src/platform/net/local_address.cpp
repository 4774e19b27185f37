#include "platform/net/local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace kov::net {
namespace {

using std::chrono::milliseconds;

// Nothing is sent to these: connecting a UDP socket only asks the system which interface and address
// it would use. Any stable public addresses serve, so a computer without internet access still
// answers with the address of its default route.
constexpr const char* FIRST_PROBE_HOST = "8.8.8.8";
constexpr int FIRST_PROBE_PORT = 80;
constexpr const char* SECOND_PROBE_HOST = "1.1.1.1";
constexpr int SECOND_PROBE_PORT = 53;
// Answers on a network with a route into 10.0.0.0/8 but no default route.
constexpr const char* PRIVATE_PROBE_HOST = "10.255.255.255";
constexpr int PRIVATE_PROBE_PORT = 1;
constexpr milliseconds PROBE_TIMEOUT{100};

constexpr const char* LINK_LOCAL_PREFIX = "169.254.";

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
    // device could reach it there.
    std::string address = attempt(sources.host_name_address);
    if (!address.empty() && address != LOOPBACK_ADDRESS && address.rfind(LINK_LOCAL_PREFIX, 0) != 0) {
      return address;
    }
  }
  return LOOPBACK_ADDRESS;
}

std::string get_local_ip() { return get_local_ip(system_address_sources()); }

bool is_loopback_answer(const std::string& address) {
  // Every 127.x.x.x address is this computer's own (a host-name look-up may give 127.0.1.1).
  return address == "localhost" || address.rfind("127.", 0) == 0;
}

}  // namespace kov::net
