// Bodies sent to hurt the till: a JSON document nested 200,000 levels deep, posted to every rule of the
// real application. Copying or answering such a document recurses once per level, so one request
// used to end the whole process; every rule must answer and the till keep serving.
#include <httplib.h>

#include "owner/admin_fixture.h"
#include "platform/web/server.h"

namespace kov::admin_testing {
namespace {

std::string deep_body() { return std::string(200000, '[') + std::string(200000, ']'); }

// Every rule that takes a body, with a path built from stand-in arguments.
std::vector<std::pair<std::string, std::string>> writing_rules(const web::App& app) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& rule : app.url_map().rules()) {
    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
      if (!rule->methods().count(method)) continue;
      std::optional<std::string> path;
      for (const Json& stand_in : {Json("00000000-0000-4000-8000-000000000001"), Json(1)}) {
        Json values = Json::object();
        for (const auto& name : rule->arguments()) values[name] = stand_in;
        if ((path = rule->build(values))) break;
      }
      if (path) out.emplace_back(method, *path);
    }
  }
  return out;
}

class HostileBodies : public AdminTill {};

TEST_F(HostileBodies, EveryRuleAnswersADeepBodyAndTheTillKeepsServing) {
  const auto rules = writing_rules(app());
  ASSERT_GT(rules.size(), 50u);
  ASSERT_NE(std::find(rules.begin(), rules.end(),
                      std::pair<std::string, std::string>("POST", "/auth/api/activate")),
            rules.end());
  const std::string body = deep_body();

  // Signed in, through the in-process client: a crash here ends the test run. Some handlers answer
  // any failure with their own 500 refusal, so only the answer itself is asked for.
  web::TestClient& owner = as("owner");
  for (const auto& [method, path] : rules) {
    if (path == "/auth/logout") continue;
    SCOPED_TRACE(method + " " + path);
    web::RequestOptions o;
    o.body = body;
    o.content_type = "application/json";
    o.headers.add("X-Requested-With", "XMLHttpRequest");
    const auto r = owner.open(method, path, o);
    EXPECT_GE(r.status, 200);
  }
  EXPECT_EQ(owner.get("/user/profile").status, 200);

  // Signed out, over real sockets, as a visitor on the shop's network would send them.
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  web::Server server(app(), options);
  const int port = server.start();
  httplib::Client visitor("127.0.0.1", port);
  visitor.set_read_timeout(30, 0);
  for (const auto& [method, path] : rules) {
    SCOPED_TRACE(method + " " + path);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    const auto r = visitor.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_LT(r->status, 500) << r->body.substr(0, 300);
    // The enrolment exchange is open to anyone and reads the body as JSON.
    if (path == "/auth/api/activate") {
      EXPECT_EQ(r->status, 400) << r->body.substr(0, 300);
    }
  }
  const auto page = visitor.Get("/auth/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  server.stop();
}

}  // namespace
}  // namespace kov::admin_testing
