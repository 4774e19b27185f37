#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/web/app.h"
#include "platform/web/test_client.h"

namespace kov::web {
namespace {

namespace fs = std::filesystem;

class StaticTest : public ::testing::Test {
 protected:
  StaticTest() : root(fs::temp_directory_path() / ("kov-web-static-" + crypto::token_hex(6))) {
    fs::create_directories(root / "static" / "css");
    write(root / "static" / "css" / "site.css", "body{}");
    write(root / "static" / "manifest.json", "{}");
    write(root / "static" / "logo.PNG", "png");
    write(root / "secret.txt", "do not serve");
    app = std::make_unique<App>(root / "static");
    app->settings().set("SECRET_KEY", "k");
  }
  ~StaticTest() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path root;
  std::unique_ptr<App> app;
};

TEST_F(StaticTest, ServesFilesWithTypesByExtension) {
  std::vector<std::string> seen;  // static files pass the before-request hooks as "static"
  app->before_request([&](Request& req) -> std::optional<Response> {
    seen.push_back(req.endpoint());
    return std::nullopt;
  });
  TestClient client(*app);
  struct Case {
    std::string url;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"/static/css/site.css", "text/css; charset=utf-8", "body{}"},
      {"/static/manifest.json", "application/json", "{}"},
      {"/static/logo.PNG", "image/png", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.get(c.url);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), c.type);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(seen, std::vector<std::string>(3, "static"));
}

TEST_F(StaticTest, RefusesPathsOutsideTheFolder) {
  TestClient client(*app);
  for (std::string url : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                          "/static/css/../../secret.txt", "/static//etc/passwd", "/static/css/",
                          "/static/css", "/static/missing.js", "/static/css\\..\\..\\secret.txt"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(client.get(url).status, 404);
  }
}

TEST_F(StaticTest, SendFileAsAttachment) {
  app->add_url_rule("/export", "export", [this](Request&) {
    return send_file(root / "secret.txt", "text/csv", "ventes été.csv");
  });
  auto r = TestClient(*app).get("/export");
  EXPECT_EQ(r.headers.get("Content-Disposition", ""),
            "attachment; filename=\"ventes __t__.csv\"; filename*=UTF-8''ventes%20%C3%A9t%C3%A9.csv");
  app->add_url_rule("/missing", "missing",
                    [this](Request&) { return send_file(root / "nope", "text/plain"); });
  EXPECT_EQ(TestClient(*app).get("/missing").status, 404);
}

}  // namespace
}  // namespace kov::web
