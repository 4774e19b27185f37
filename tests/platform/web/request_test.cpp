/*
 * Checks how a request is read: query, forms, uploads, JSON, headers and cookies, and which input
 * is refused with 400 or 431. The fixture's routes send the parsed parts back as JSON, so a test
 * posts raw input and compares what the handler saw. Further tests cover values kept for one
 * request, the settings store, and the escaping of response headers.
 */
#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/test_client.h"

namespace kov::web {
namespace {

class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    app.settings().set("SECRET_KEY", "k");
    app.add_url_rule("/echo", "echo",
                     [](Request& req) {
                       Json files = Json::object();
                       for (const auto& [field, f] : req.files()) {
                         files[field] = {{"filename", f.filename},
                                         {"type", f.content_type},
                                         {"size", f.data.size()},
                                         {"data", f.data}};
                       }
                       return jsonify({{"args", req.args().getlist("tag")},
                                       {"page", req.args().get("page", "1")},
                                       {"form", req.form().to_json()},
                                       {"files", files},
                                       {"ua", req.header("user-agent")},
                                       {"cookie", req.cookies().get("theme", "")},
                                       {"url", req.url()},
                                       {"remote", req.remote_addr()}});
                     },
                     {"GET", "POST"});
    app.add_url_rule("/json", "json", [](Request& req) { return jsonify(req.json()); }, {"POST"});
    app.add_url_rule("/silent", "silent",
                     [](Request& req) {
                       // Broken JSON and a wrong content type both give no value here. The is_json
                       // flag is what tells the two apart.
                       auto j = req.json_silent();
                       return jsonify({{"parsed", j.has_value()}, {"is_json", req.is_json()}});
                     },
                     {"POST"});
  }
  App app;
  TestClient client{app};
};

TEST_F(RequestTest, ArgsFormHeadersCookies) {
  RequestOptions o;
  o.form.add("name", "Rice 5kg");
  // The "&" and "=" belong to the value. Unless they are escaped on the way out and decoded after
  // splitting, the note would break into two fields.
  o.form.add("note", "a&b=c");
  o.headers.add("User-Agent", "till");
  // The cookie value travels in quotes and the handler must get it without them: "dark" in quotes
  // becomes the bare word.
  o.headers.add("Cookie", "theme=\"dark\"; other=1");
  auto r = client.post("/echo?tag=a&tag=b%20c", o).json();
  EXPECT_EQ(r["args"], Json::array({"a", "b c"}));
  EXPECT_EQ(r["page"], "1");
  EXPECT_EQ(r["form"], Json({{"name", "Rice 5kg"}, {"note", "a&b=c"}}));
  EXPECT_EQ(r["ua"], "till");
  EXPECT_EQ(r["cookie"], "dark");
  // The URL keeps the query as it was sent, so "%20" stays encoded here although the args above
  // hold a decoded space.
  EXPECT_EQ(r["url"], "http://localhost/echo?tag=a&tag=b%20c");
  EXPECT_EQ(r["remote"], "127.0.0.1");
}

TEST_F(RequestTest, LargeUrlEncodedFormIsRead) {
  RequestOptions o;
  o.form.add("description", std::string(100000, 'x'));
  EXPECT_EQ(client.post("/echo", o).json()["form"]["description"].get<std::string>().size(), 100000u);
}

TEST_F(RequestTest, MultipartUploadKeepsFieldsAndFiles) {
  RequestOptions o;
  o.form.add("kind", "products");
  // The last CSV line starts with "--" after a line break, just as a delimiter does. The parser
  // has to compare the whole boundary, or the file would be cut short there.
  std::string csv = "sku,name\r\n1,Rice\r\n--not-a-boundary\r\n";
  o.files.push_back({"upload", "products.csv", "text/csv", csv});
  // The explicit length is needed because the data contains a zero byte. Built from the literal
  // alone, the string would stop after four bytes instead of six.
  o.files.push_back({"photo", "p.png", "image/png", std::string("\x89PNG\0\xff", 6)});
  auto r = client.post("/echo", o).json();
  EXPECT_EQ(r["form"]["kind"], "products");
  EXPECT_EQ(r["files"]["upload"]["filename"], "products.csv");
  EXPECT_EQ(r["files"]["upload"]["type"], "text/csv");
  EXPECT_EQ(r["files"]["upload"]["data"], csv);
  EXPECT_EQ(r["files"]["photo"]["size"], 6);
}

TEST_F(RequestTest, BrokenBodiesAre400) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"no boundary parameter", "multipart/form-data", "--x\r\n\r\n"},
      {"no closing boundary", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"no header end", "multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data"},
      {"part without name", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data\r\n\r\nv\r\n--x--\r\n"},
      {"garbage", "multipart/form-data; boundary=x", "\x01\x02garbage"},
      {"bad percent escape", "application/x-www-form-urlencoded", "a=%zz"},
      {"truncated escape", "application/x-www-form-urlencoded", "a=%4"},
      {"not UTF-8", "application/x-www-form-urlencoded", "a=%ff%fe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.post("/echo", {.body = c.body, .content_type = c.content_type});
    EXPECT_EQ(r.status, 400);
    // The answer must not carry the parser's own wording about boundaries back to the client.
    EXPECT_EQ(r.body.find("boundary"), std::string::npos);
  }
}

TEST_F(RequestTest, BadJsonIs400WhileSilentGivesNothing) {
  auto bad = client.post("/json", {.body = "{\"a\": tru", .content_type = "application/json"});
  EXPECT_EQ(bad.status, 400);
  // The rejected text must not be repeated in the error answer.
  EXPECT_EQ(bad.body.find("tru"), std::string::npos);
  // The body is valid JSON, but the strict reader also wants a JSON content type. A type with a
  // "+json" suffix counts as one, as the last post of this group shows.
  EXPECT_EQ(client.post("/json", {.body = "{}", .content_type = "text/plain"}).status, 400);
  EXPECT_EQ(client.post("/json", {.json = Json{{"a", 1}}}).json(), Json({{"a", 1}}));
  EXPECT_EQ(client.post("/json", {.json = Json{{"a", 1}}, .content_type = "application/vnd.kov+json"}).status,
            200);

  EXPECT_EQ(client.post("/silent", {.body = "{bad", .content_type = "application/json"}).json(),
            Json({{"parsed", false}, {"is_json", true}}));
  EXPECT_EQ(client.post("/silent", {.body = "{}", .content_type = "text/plain"}).json(),
            Json({{"parsed", false}, {"is_json", false}}));
}

// Repeats `open`, puts `inner` in once, then repeats `close`: nested(2, "[", "", "]") gives
// "[[]]". An empty `close` leaves the document unclosed.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Copying or answering a document recurses once per level: a deep body must be refused before it is
// ever copied, or the thread that handles it dies.
TEST_F(RequestTest, DeeplyNestedBodiesAndHugeNumbersAreRefusedAsBadJson) {
  // Taken from the parser's own constant, so the cases at the limit and one past it follow along
  // when the limit changes.
  const std::size_t limit = kov::json::input::MAX_DEPTH;
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  // In the string case an escaped quote stands between the brackets and the braces. A depth count
  // that took it for the end of the string would count the 1,000 braces after it. The last two
  // numbers exceed the largest double, about 1.8e308, and are refused rather than turned into
  // infinity.
  const Case cases[] = {
      {"arrays 200,000 deep", nested(200000, "[", "", "]"), false},
      {"objects 200,000 deep", nested(200000, "{\"a\":", "1", "}"), false},
      {"unclosed, 200,000 deep", nested(200000, "[", "", ""), false},
      {"one level past the limit", nested(limit + 1, "[", "", "]"), false},
      {"at the limit", nested(limit, "[", "", "]"), true},
      {"brackets inside strings do not count",
       "{\"note\": \"" + std::string(100000, '[') + "\\\"" + std::string(1000, '{') + "\"}", true},
      {"a number beyond a double", "{\"starting_cash\": 1e999}", false},
      {"four hundred digits", "{\"starting_cash\": " + std::string(400, '9') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto strict = client.post("/json", {.body = c.body, .content_type = "application/json"});
    EXPECT_EQ(strict.status, c.accepted ? 200 : 400);
    if (c.accepted) {
      EXPECT_EQ(strict.json(), Json::parse(c.body));
    }
    // The silent reader must draw the line at the same place as the strict one, and report nothing
    // parsed instead of failing.
    EXPECT_EQ(client.post("/silent", {.body = c.body, .content_type = "application/json"}).json()["parsed"],
              c.accepted);
  }
}

TEST_F(RequestTest, UnreadableUrlsAndHeadersAre400) {
  struct Case {
    std::string target;
    Headers headers;
    int status;
  };
  Headers many;
  // Too many headers has a status of its own, 431, unlike the malformed requests in the table,
  // which get 400.
  for (int i = 0; i < 150; ++i) many.add("X-H" + std::to_string(i), "v");
  // The last case is a valid escape that must pass, which shows that "%" as such is not what gets
  // the others refused.
  const Case cases[] = {
      {"/echo%zz", {}, 400},
      {"/echo?a=%", {}, 400},
      {"/echo?a=%c3%28", {}, 400},  // not UTF-8
      {"/ech%00o", {}, 400},
      {"/echo", {{"Host", "other"}}, 400},  // a second Host
      {"/echo", {{"Content-Length", "0"}, {"Content-Length", "5"}}, 400},
      {"/echo", many, 431},
      {"http://evil.example<x>/echo", {}, 400},  // a Host that is not host[:port]
      {"/echo?a=%41", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(client.get(c.target, {.headers = c.headers}).status, c.status);
  }
}

TEST_F(RequestTest, GlobalsLiveForOneRequest) {
  // Counts how often the factory runs. Two lookups in one request share a single object, so the
  // first request answers 1. The second answers 2 because nothing is carried over between
  // requests.
  int created = 0;
  app.add_url_rule("/g", "g", [&](Request& req) {
    int& a = req.g().get_or_create<int>("db", [&] { return ++created; });
    int& b = req.g().get_or_create<int>("db", [&] { return ++created; });
    EXPECT_EQ(&a, &b);
    // Asking for a stored value under another type gives null instead of reading the int as a
    // string.
    EXPECT_EQ(req.g().get_if<std::string>("db"), nullptr);
    return Response::text(std::to_string(a));
  });
  EXPECT_EQ(client.get("/g").body, "1");
  EXPECT_EQ(client.get("/g").body, "2");
  EXPECT_EQ(current_request(), nullptr);
}

TEST(SettingsTest, UpdateAndEraseSeveralAtOnce) {
  Settings s;
  s.update({{"STORE_UUID", "s1"}, {"DEVICE_UUID", "d1"}, {"TESTING", true}});
  // An update merges: the keys set before stay, and the checks below read both sets.
  s.update(Json{{"BRANCH_UUID", "b1"}});
  EXPECT_EQ(s.get_string("STORE_UUID"), "s1");
  EXPECT_EQ(s.get_string("TESTING"), "true");
  EXPECT_EQ(s.get("MISSING", "fallback"), "fallback");
  // A key that was never set is passed over without an error. The single erase below reports by
  // its result whether the key was there.
  s.erase_many({"STORE_UUID", "BRANCH_UUID", "NOT_SET"});
  EXPECT_FALSE(s.contains("STORE_UUID"));
  EXPECT_TRUE(s.contains("DEVICE_UUID"));
  EXPECT_FALSE(s.erase("STORE_UUID"));
  EXPECT_THROW(s.update(Json::array()), std::invalid_argument);
}

TEST(ResponseTest, RedirectAndHeadersRefuseInjection) {
  Response r = redirect("/login?next=/a b\r\nSet-Cookie: x=1");
  EXPECT_EQ(r.status, 302);
  // Spaces and line breaks in a redirect target are escaped, so it stays one header line and no
  // second header can start inside it. A plain header value with a line break is refused with an
  // exception instead.
  EXPECT_EQ(r.location(), "/login?next=/a%20b%0D%0ASet-Cookie:%20x=1");
  EXPECT_THROW(r.set_header("X", "a\r\nb"), std::invalid_argument);
  // A ";" would end the cookie's value and turn the rest into an attribute.
  EXPECT_THROW(r.set_cookie("n", "a;b"), std::invalid_argument);
}

}  // namespace
}  // namespace kov::web
