// The till's address on the shop's network and the `network` pages that offer it: as JSON, as a QR
// code a phone scans to open the till, and as a small diagnostic page.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/web/blueprint.h"
#include "platform/web/request.h"

namespace kov::routes::network {

// The answer when no address on a network is found.
inline constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// The operating-system steps the address search takes, replaceable so that tests decide each one.
// Either step may throw or answer empty text when it finds nothing.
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

// The till's IPv4 address in dotted-decimal text, found afresh on every call: three UDP probes (two
// public addresses, then 10.255.255.255), then the host name's address (link-local refused), else
// "127.0.0.1". Never throws and keeps no state, so any thread may call it.
std::string get_local_ip(const AddressSources& sources);
std::string get_local_ip();  // with the system's sources

using LocalIp = std::function<std::string()>;

// The port the serving program received the request on, as the server environment's SERVER_PORT.
// The HTTP server itself does not record it, so the serving program sets it in a before-request
// hook; a request that arrived another way (the test client) carries none.
std::optional<std::string> server_port(web::Request& req);
void set_server_port(web::Request& req, std::string port);

// The content of the till-address QR code: "http://<address>", then ":<port>" unless the port is "80".
std::string qr_content(const std::string& address, const std::string& port);

// The address other devices of the shop open the till at, as a request served on this till gives it:
// qr_content of `address` and the request's server port (8080 when it carries none). The QR code and
// every page that shows the address take it from here, so what a person reads is what the phone scans.
std::string till_address(web::Request& req, const std::string& address);

// Whether `address` names only this computer ("127.0.0.1" or any other 127.x.x.x address, or
// "localhost"): no shop network was found, so no other device can open the till at it.
bool is_loopback_answer(const std::string& address);

// The blueprint `network`, without URL prefix: GET /api/network/info (api_network_info), GET
// /qr-code (qr_code) and GET /debug/qr (debug_qr). Every handler takes the address from local_ip,
// get_local_ip() when it is empty.
web::Blueprint bp(LocalIp local_ip = {});

}  // namespace kov::routes::network
