// The till's address on the shop's network and the `network` pages that offer it: as JSON, as a QR
// code a phone scans to open the till, and as a small diagnostic page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/net/local_address.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"

namespace kov::routes::network {

// The address search lives in the platform layer; its names are this blueprint's too, for the callers
// that ask the till's address along with the pages that offer it.
using net::AddressSources;
using net::get_local_ip;
using net::is_loopback_answer;
using net::LOOPBACK_ADDRESS;
using net::system_address_sources;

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

// The blueprint `network`, without URL prefix: GET /api/network/info (api_network_info), GET
// /qr-code (qr_code) and GET /debug/qr (debug_qr). Every handler takes the address from local_ip,
// get_local_ip() when it is empty.
web::Blueprint bp(LocalIp local_ip = {});

}  // namespace kov::routes::network
