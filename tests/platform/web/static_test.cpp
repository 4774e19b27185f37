/*
 * Serves a throwaway folder through the app and checks what a browser gets back: content types,
 * refused paths, byte ranges, conditional requests, cache lifetimes, links and downloads. The
 * fixture puts one file beside the served folder, where /static must not reach it, and removes
 * everything afterwards. Some tests add files once the app is built, so files have to be looked up
 * when they are asked for.
 */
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
  // The double slash matters because joining a folder with the absolute path /etc/passwd in
  // std::filesystem drops the folder. Folders, a missing file and paths that lead outside get the
  // same 404, which does not tell whether the target exists.
  for (std::string url : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                          "/static/css/../../secret.txt", "/static//etc/passwd", "/static/css/",
                          "/static/css", "/static/missing.js", "/static/css\\..\\..\\secret.txt"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(client.get(url).status, 404);
  }
}

TEST_F(StaticTest, SingleRangesAnswerPartsAndOthersTheWholeFile) {
  write(root / "static" / "data.txt", "0123456789");
  TestClient client(*app);
  std::string overlapping = "bytes=";
  // 2000 copies of the whole 10-byte file, in a header of 8005 characters. Answered part by part
  // it would cost 20,000 bytes, so a list of ranges gets the plain file once.
  for (int i = 0; i < 2000; ++i) overlapping += (i ? "," : "") + std::string("0-9");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // A suffix counts from the end, so -3 of 10 bytes starts at 7, and an end past the file is cut
  // to 9. A start at 10 or a suffix of 0 selects no byte and gives 416 with just the size. A range
  // that ends before it starts is ignored, like one that does not parse.
  const Case cases[] = {
      {"bytes=0-1", 206, "01", "bytes 0-1/10"}, {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"}, {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""}, {overlapping, 200, "0123456789", ""},
      {"bytes=10-", 416, "", "bytes */10"},     {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},     {"pages=1-2", 200, "0123456789", ""},
      {"bytes=x-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 30));
    auto r = client.get("/static/data.txt", {.headers = {{"Range", c.range}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Range", ""), c.content_range);
  }
  // A range of a copy that changed since the client's is answered with the whole file.
  std::string etag = client.get("/static/data.txt").headers.get("ETag", "");
  auto same = client.get("/static/data.txt", {.headers = {{"Range", "bytes=0-1"}, {"If-Range", etag}}});
  EXPECT_EQ(same.status, 206);
  auto changed =
      client.get("/static/data.txt", {.headers = {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "0123456789");
}

TEST_F(StaticTest, ConditionalRequestsAnswerNotModified) {
  TestClient client(*app);
  auto first = client.get("/static/css/site.css");
  std::string etag = first.headers.get("ETag", "");
  // HTTP dates carry whole seconds while file times can be finer, so the server has to compare in
  // whole seconds, or its own date sent back would look older than the file.
  std::string modified = first.headers.get("Last-Modified", "");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.headers.get("Cache-Control", ""), "no-cache");
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // Tags are compared weakly, ignoring W/, and a tag decides alone: when it does not match, a
  // matching date cannot give 304. A date that cannot be read is dropped.
  const Case cases[] = {
      {"same tag", {{"If-None-Match", etag}}, 304},
      {"tag in a list, weak", {{"If-None-Match", "\"x\", W/" + etag}}, 304},
      {"any tag", {{"If-None-Match", "*"}}, 304},
      {"other tag", {{"If-None-Match", "\"x\""}}, 200},
      {"not modified since", {{"If-Modified-Since", modified}}, 304},
      {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
      {"a tag wins over a date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}}, 200},
      {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.get("/static/css/site.css", {.headers = c.headers});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 304 ? "" : "body{}");
    EXPECT_EQ(r.headers.get("ETag", ""), etag);
  }
  auto head = client.head("/static/css/site.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticTest, VendorFilesAreCachedLong) {
  fs::create_directories(root / "static" / "vendor" / "lib");
  write(root / "static" / "vendor" / "lib" / "lib.js", "x");
  auto r = TestClient(*app).get("/static/vendor/lib/lib.js");
  EXPECT_EQ(r.status, 200);
  // 604800 seconds are seven days, during which the browser need not ask again, unlike for the
  // stylesheet, which is sent with no-cache.
  EXPECT_EQ(r.headers.get("Cache-Control", ""), "public, max-age=604800");
}

// The build links static/ itself beside the executable: a linked root is fine, a link leading out of
// it is not.
TEST_F(StaticTest, ResolvesLinksAgainstTheResolvedFolder) {
  fs::create_symlink(root / "secret.txt", root / "static" / "leak.txt");
  // Resolving a file under this link gives a path in static, not in linked. The root has to be
  // resolved too before the two are compared, or each file would seem to lie outside.
  fs::create_directory_symlink(root / "static", root / "linked");
  App linked(root / "linked");
  linked.settings().set("SECRET_KEY", "k");
  TestClient client(linked);
  EXPECT_EQ(client.get("/static/css/site.css").body, "body{}");
  EXPECT_EQ(client.get("/static/leak.txt").status, 404);
}

TEST_F(StaticTest, SendFileAsAttachment) {
  app->add_url_rule("/export", "export", [this](Request&) {
    // The path comes from the handler and is not confined to the static folder. In the plain
    // filename each é, two bytes in UTF-8, turns into two underscores, while filename* carries the
    // same bytes percent-encoded.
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
