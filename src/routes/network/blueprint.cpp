#include "routes/network/blueprint.h"

#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/qr/qr.h"
#include "platform/web/logging.h"
#include "platform/web/response.h"

namespace kov::routes::network {
namespace {

constexpr const char* DEFAULT_PORT = "8080";
constexpr const char* SERVER_PORT_KEY = "SERVER_PORT";
constexpr const char* QR_FILE_NAME = "kovrinda-qr.png";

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

web::Blueprint bp(LocalIp local_ip) {
  if (!local_ip) local_ip = [] { return get_local_ip(); };
  web::Blueprint blueprint("network");
  blueprint.route(
      "/api/network/info", {"GET"}, [local_ip](web::Request& req) { return api_network_info(req, local_ip); },
      "api_network_info");
  blueprint.answers_json("api_network_info");
  blueprint.route(
      "/qr-code", {"GET"}, [local_ip](web::Request& req) { return qr_code(req, local_ip); }, "qr_code");
  blueprint.route(
      "/debug/qr", {"GET"}, [local_ip](web::Request& req) { return debug_qr(req, local_ip); }, "debug_qr");
  return blueprint;
}

}  // namespace kov::routes::network
