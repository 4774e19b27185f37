// The computer's IPv4 address on the network other devices reach it through, found with the system's
// sockets and name resolution, each step replaceable so that tests decide what it answers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kov::net {

// The answer when no address on a network is found.
inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// The operating-system steps the address search takes. Either step may throw or answer empty text
// when it finds nothing.
struct AddressSources {
  // The local IPv4 address the system picks for a UDP socket connected to host:port. Connecting a
  // UDP socket sends nothing; it only makes the system choose the outgoing interface. No timeout:
  // the socket keeps the system's default.
  std::function<std::string(const std::string& host, int port,
                            std::optional<std::chrono::milliseconds> timeout)>
      udp_local_address;
  // The IPv4 address of the computer's host name, through the system's name resolution.
  std::function<std::string()> host_name_address;
};

// The real sockets and resolver.
const AddressSources& system_address_sources();

// The computer's IPv4 address in dotted-decimal text, found afresh on every call: three UDP probes
// (two public addresses, then 10.255.255.255), then the host name's address (link-local refused),
// else "127.0.0.1". Never throws and keeps no state, so any thread may call it.
std::string get_local_ip(const AddressSources& sources);
std::string get_local_ip();  // with the system's sources

// Whether `address` names only this computer ("127.0.0.1" or any other 127.x.x.x address, or
// "localhost"): no network was found, so no other device can reach the computer at it.
bool is_loopback_answer(const std::string& address);

}  // namespace kov::net
