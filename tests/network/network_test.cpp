// The `network` pages: JSON, QR image and diagnostic page.
#include "routes/network/blueprint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "platform/qr/qr.h"
#include "platform/web/app.h"
#include "platform/web/test_client.h"
#include "support/log_capture.h"
#include "support/testing_till.h"

namespace kov::routes::network {
namespace {

// The application's logger is the hierarchy's "app" logger in this binary, so its lines can be captured.
const auto kAppLogger = config::get_logger("app");

// inet_pton returns 1 only for a well-formed dotted address and 0 for other text, so host names
// and an empty string give false.
bool is_ipv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

struct PngHeader {
  unsigned width = 0;
  unsigned height = 0;
  int bit_depth = 0;
  int colour_type = 0;
};

// Reads the fixed start of a PNG: 8 signature bytes, a 4-byte length, the type IHDR at offset 12,
// width at 16, height at 20, bit depth at 24 and colour type at 25. That is why fewer than 26
// bytes are refused before anything is read.
PngHeader read_png_header(const std::string& bytes) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 26 || std::memcmp(bytes.data(), signature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    throw std::runtime_error("not a PNG image");
  }
  // PNG stores numbers with the highest byte first: 00 00 01 22 gives 1 * 256 + 34 = 290. The cast
  // keeps bytes from 0x80 up from turning negative where char is signed.
  auto be32 = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20), static_cast<unsigned char>(bytes[24]), static_cast<unsigned char>(bytes[25])};
}

// Pixels lie row after row without padding, three bytes each. In an image 290 wide, at(40, 40)
// starts at byte (40 * 290 + 40) * 3 = 34920. The caller must stay inside the image, as at checks
// no bounds.
struct Image {
  int width = 0;
  std::vector<unsigned char> rgb;
  qr::Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return qr::Rgb{p[0], p[1], p[2]};
  }
};

// Uses libpng's simplified reading, whose order is fixed: clear the struct and set its version,
// begin the read to learn the size, choose the format, then finish into a buffer.
Image decode_png(const std::string& bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    throw std::runtime_error(img.message);
  // Has to be set before PNG_IMAGE_SIZE is used, because the buffer size depends on the format:
  // width * height * 3 for RGB. The row stride of 0 passed below asks for tightly packed rows,
  // which Image::at relies on.
  img.format = PNG_FORMAT_RGB;
  Image out;
  out.width = static_cast<int>(img.width);
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr))
    throw std::runtime_error(img.message);
  return out;
}

// The till-address code as it must be drawn, built independently of the handler.
std::string expected_qr(const std::string& content) {
  // Answers are compared with this image byte for byte, so a change of level, box size, border or
  // colour in the handler makes those tests fail.
  qr::Options options;
  options.level = qr::Level::L;
  options.box_size = 10;
  options.border = 4;
  options.fill = qr::Rgb{0x2c, 0x3e, 0x50};
  options.back = qr::WHITE;
  return qr::png(content, options);
}

// The network blueprint alone, with a fixed address and, when port_ is set, the port the serving
// program would stamp on each request.
class NetworkPages : public ::testing::Test {
 protected:
  NetworkPages() {
    app_.settings().set("SECRET_KEY", "test-secret");
    // Reads port_ anew for each request, so a test can change it between two calls. Returning
    // nullopt lets the request go on to its handler.
    app_.before_request([this](web::Request& req) -> std::optional<web::Response> {
      // An unset port_ stamps nothing, while an empty string stamps an empty port. The tables
      // below cover both cases, and both must end at 8080.
      if (port_) set_server_port(req, *port_);
      return std::nullopt;
    });
    app_.register_blueprint(bp([this] {
      ++address_calls_;
      return address_;
    }));
  }

  // Must be declared before client_, which is built from it.
  web::App app_;
  web::TestClient client_{app_};
  std::string address_ = "192.168.1.20";
  std::optional<std::string> port_;
  int address_calls_ = 0;
};

TEST_F(NetworkPages, EndpointsAreNamedAfterTheirHandlers) {
  EXPECT_EQ(app_.url_for("network.api_network_info"), "/api/network/info");
  EXPECT_EQ(app_.url_for("network.qr_code"), "/qr-code");
  EXPECT_EQ(app_.url_for("network.debug_qr"), "/debug/qr");
}

TEST_F(NetworkPages, NetworkInfoGivesAddressPortAndUrl) {
  struct Case {
    std::optional<std::string> port;
    std::string address;
    int expected_port;
    std::string expected_url;
    bool localhost;
  } cases[] = {
      {std::nullopt, "192.168.1.20", 8080, "http://192.168.1.20:8080", false},
      {"", "192.168.1.20", 8080, "http://192.168.1.20:8080", false},
      {"5000", "10.0.0.4", 5000, "http://10.0.0.4:5000", false},
      {"80", "10.0.0.4", 80, "http://10.0.0.4:80", false},
      {"8080", "127.0.0.1", 8080, "http://127.0.0.1:8080", true},
      {"8080", "127.0.1.1", 8080, "http://127.0.1.1:8080", false},
  };
  for (const auto& c : cases) {
    port_ = c.port;
    address_ = c.address;
    auto r = client_.get("/api/network/info");
    ASSERT_EQ(r.status, 200) << c.expected_url;
    // The whole object is compared, so a missing or an additional key fails, and so does a port
    // sent as text instead of a number.
    EXPECT_EQ(r.json(), (web::Json{{"ip", c.address},
                                   {"port", c.expected_port},
                                   {"url", c.expected_url},
                                   {"is_localhost", c.localhost}}));
  }
}

TEST_F(NetworkPages, SecureRequestGetsHttpsUrlButTheCodeStaysHttp) {
  port_ = "8443";
  auto info = client_.get("https://localhost/api/network/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json()["url"], "https://192.168.1.20:8443");
  // Same scheme and port as the request before, yet the expected content starts with http; just
  // the JSON url follows the scheme of the request.
  auto code = client_.get("https://localhost/qr-code");
  ASSERT_EQ(code.status, 200);
  EXPECT_TRUE(code.body == expected_qr("http://192.168.1.20:8443")) << "content http://192.168.1.20:8443";
}

TEST_F(NetworkPages, QrCodeHoldsTheTillAddressWithItsPortUnlessEighty) {
  struct Case {
    std::optional<std::string> port;
    std::string content;
  } cases[] = {
      {std::nullopt, "http://192.168.1.20:8080"}, {"", "http://192.168.1.20:8080"},
      {"5000", "http://192.168.1.20:5000"},       {"80", "http://192.168.1.20"},
      {"8080", "http://192.168.1.20:8080"},
  };
  for (const auto& c : cases) {
    port_ = c.port;
    auto r = client_.get("/qr-code");
    ASSERT_EQ(r.status, 200) << c.content;
    EXPECT_EQ(r.content_type(), "image/png");
    EXPECT_EQ(r.headers.get("Content-Disposition", ""), "inline; filename=\"kovrinda-qr.png\"");
    // EXPECT_TRUE on the comparison keeps a failure from printing two binary images; the message
    // names the expected content instead.
    EXPECT_TRUE(r.body == expected_qr(c.content)) << c.content;
  }
  EXPECT_EQ(qr_content("10.0.0.1", "80"), "http://10.0.0.1");
  // The port is compared as text: "80" is dropped, but "080" is kept although it is the same
  // number.
  EXPECT_EQ(qr_content("10.0.0.1", "080"), "http://10.0.0.1:080");
}

// At level L version 1 holds 17 bytes, so the 14 bytes fit in its 21 modules and the side is (21 +
// 8) * 10 = 290 pixels. The 27 bytes need version 2 with 25 modules, which gives (25 + 8) * 10 =
// 330.
TEST_F(NetworkPages, QrImageSideIsModulesPlusQuietZoneTimesTen) {
  struct Case {
    std::string address;
    std::string port;
    int version;  // the smallest that holds the content at level L
  } cases[] = {
      {"1.2.3.4", "80", 1},            // "http://1.2.3.4": 14 bytes
      {"192.168.100.200", "8080", 2},  // 27 bytes
  };
  for (const auto& c : cases) {
    address_ = c.address;
    port_ = c.port;
    std::string content = qr_content(c.address, c.port);
    qr::Symbol symbol = qr::encode(content, qr::Level::L, 1);
    EXPECT_EQ(symbol.version, c.version) << content;
    auto r = client_.get("/qr-code");
    ASSERT_EQ(r.status, 200);
    PngHeader header = read_png_header(r.body);
    // The symbol's width counts modules without the quiet zone, so four modules are added on both
    // sides before scaling by ten.
    unsigned side = static_cast<unsigned>((symbol.width + 2 * 4) * 10);
    EXPECT_EQ(header.width, side) << content;
    EXPECT_EQ(header.height, side) << content;
    EXPECT_EQ(header.bit_depth, 8);
    EXPECT_EQ(header.colour_type, 2) << "RGB colour";
  }
}

// Four modules of ten pixels make the quiet zone cover pixels 0 to 39 in both directions. Pixels
// 40 to 49 are the first module, a dark finder corner whatever the content, so the address does
// not matter here.
TEST_F(NetworkPages, QrImageIsSlateOnWhiteWithAFourModuleQuietZone) {
  Image image = decode_png(client_.get("/qr-code").body);
  const qr::Rgb slate{0x2c, 0x3e, 0x50};
  EXPECT_EQ(image.at(0, 0), qr::WHITE);
  EXPECT_EQ(image.at(39, 39), qr::WHITE) << "last pixel of the quiet zone";
  EXPECT_EQ(image.at(40, 40), slate) << "corner of the top-left finder pattern";
  EXPECT_EQ(image.at(49, 49), slate) << "one module is ten pixels";
}

TEST_F(NetworkPages, QrFailureAnswersEmpty500AndLogsOneError) {
  // Has to exist before the request, or the error line would be missed.
  testing::LogCapture log("app");
  address_ = std::string(3000, 'x');  // more than any QR symbol holds
  auto r = client_.get("/qr-code");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.content_type(), "text/plain");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  // rfind with position 0 looks for the prefix at the very start only; the text after it comes
  // from the error and is left open.
  EXPECT_EQ(lines[0].text.rfind("QR code generation failed: ", 0), 0u) << lines[0].text;
}

TEST_F(NetworkPages, DebugPageShowsAddressPortAndTheCode) {
  port_ = "5000";
  auto r = client_.get("/debug/qr");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "text/html; charset=utf-8");
  // The full body is compared, including the leading newline and the indentation. The image is a
  // link to /qr-code, so the browser fetches it in a request of its own.
  EXPECT_EQ(r.body,
            "\n"
            "    <h3>QR Debug Info</h3>\n"
            "    <p>IP: 192.168.1.20</p>\n"
            "    <p>Port: 5000</p>\n"
            "    <p>Full URL: http://192.168.1.20:5000</p>\n"
            "    <img src=\"/qr-code\" style=\"border: 3px solid red; width: 300px;\">\n");
}

TEST_F(NetworkPages, DebugPageWithoutServerPortSaysUnknownAndUses8080) {
  auto r = client_.get("/debug/qr");
  ASSERT_EQ(r.status, 200);
  // A missing port is shown as such on this line, while the URL line falls back to the default.
  EXPECT_NE(r.body.find("    <p>Port: unknown</p>\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("    <p>Full URL: http://192.168.1.20:8080</p>\n"), std::string::npos) << r.body;
}

TEST_F(NetworkPages, EveryRequestFindsTheAddressAfresh) {
  client_.get("/api/network/info");
  address_ = "10.0.0.9";
  EXPECT_EQ(client_.get("/api/network/info").json()["ip"], "10.0.0.9");
  // Exactly one lookup per request: none is cached, and none is made twice.
  EXPECT_EQ(address_calls_, 2);
}

TEST_F(NetworkPages, NetworkInfoErrorReachesTheGeneralErrorAnswer) {
  testing::LogCapture log("app");
  // The JSON carries the port as a number, so text that is not one cannot be answered. Unlike a
  // failed QR code, this error is logged by the framework.
  port_ = "not-a-port";
  EXPECT_EQ(client_.get("/api/network/info").status, 500);
  EXPECT_EQ(log.lines().size(), 1u) << "the framework logs the unhandled error";
}

TEST(NetworkOnTheSite, TheTillSiteServesTheNetworkPages) {
  kov::testing::TestingTill till;
  app::CreateAppOptions options = till.options();
  options.local_ip = {};  // the pages find the real address
  options.settings["TESTING"] = true;
  // The guard sends a visitor who is not signed in to the sign-in page; these pages are what counts here.
  options.services.guard = [](web::App&, const std::set<std::string>&) { return web::BeforeRequestHook{}; };
  auto app = app::create_app(true, options);
  web::TestClient client(*app);
  auto r = client.get("/api/network/info");
  ASSERT_EQ(r.status, 200);
  // The real address depends on the machine, so only its form can be checked.
  EXPECT_TRUE(is_ipv4(r.json()["ip"].get<std::string>()));
  // No serving program stamps a port on these requests, so the default shows up.
  EXPECT_EQ(r.json()["port"], 8080);
  ASSERT_NE(app->blueprint("network"), nullptr);
  // An empty prefix keeps the pages at the root of the site, where the paths used above expect
  // them.
  EXPECT_EQ(app->blueprint("network")->url_prefix(), "");
}

}  // namespace
}  // namespace kov::routes::network
