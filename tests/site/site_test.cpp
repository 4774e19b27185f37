/*
 * Builds the site from a source tree on disk and checks its front page and icon files through a
 * test client. Fixture tests each get a fresh app and client, so no site state passes between
 * them. The one test outside the fixture gives the same factory a folder without icons, to see how
 * a missing file is answered.
 */
#include "app/site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/web/test_client.h"

namespace kov::app {
namespace {

// Falls back to the working directory, so without KOV_SOURCE_DIR the tests must run from the root
// of the source tree.
std::filesystem::path source_dir() {
  const char* dir = std::getenv("KOV_SOURCE_DIR");
  return dir ? dir : ".";
}

class SiteTest : public ::testing::Test {
 protected:
  SiteTest() : app_(create_site(source_dir(), {{"SECRET_KEY", "test-secret"}})), client_(*app_) {}
  // Must stay declared before client_, which is constructed from *app_ and has to be destroyed
  // first.
  std::unique_ptr<web::App> app_;
  web::TestClient client_;
};

TEST_F(SiteTest, FirstPageUsesTheBaseLayoutWithLocalBootstrap) {
  auto r = client_.get("/");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.templates.size(), 1u);
  EXPECT_EQ(r.templates[0].name, "index.html");
  EXPECT_NE(r.body.find("/static/vendor/bootstrap/css/bootstrap.min.css"), std::string::npos);
  EXPECT_NE(r.body.find("<h1 class=\"mt-3\">Kovrinda</h1>"), std::string::npos);
  EXPECT_EQ(client_.get("/static/vendor/bootstrap/css/bootstrap.min.css").status, 200);
}

TEST_F(SiteTest, IconFilesComeFromTheStaticFolderWithTheirTypes) {
  struct Case {
    const char* url;
    const char* type;
  } cases[] = {{"/favicon.ico", "image/x-icon"},
               {"/favicon.svg", "image/svg+xml"},
               {"/apple-touch-icon.png", "image/png"},
               {"/manifest.json", "application/json"}};
  for (const auto& c : cases) {
    auto r = client_.get(c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type(), c.type) << c.url;
    EXPECT_FALSE(r.body.empty()) << c.url;
  }
}

TEST(Site, MissingIconFileAnswers404) {
  // The static folder exists but is empty, so the 404 comes from the missing file, not a missing
  // folder.
  auto empty = std::filesystem::temp_directory_path() / "kovrinda-site-test-empty";
  std::filesystem::create_directories(empty / "static");
  auto app = create_site(empty, {{"SECRET_KEY", "test-secret"}});
  web::TestClient client(*app);
  EXPECT_EQ(client.get("/favicon.svg").status, 404);
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace kov::app
