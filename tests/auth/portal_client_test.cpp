// The device-token client and the reset relay client against a loopback stand-in of the cloud service:
// what they send, how they read every answer, the token across a restart and the state file.
#include "utils/portal_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "auth/peers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kov::auth_testing {
namespace {

namespace pc = utils::portal_client;
using nlohmann::json;

class PortalClient : public ::testing::Test {
 protected:
  PortalClient() {
    env.state_path = dir.path() / "data" / pc::STATE_FILENAME;
    settings.update({{"RENDER_PORTAL_URL", portal.url() + "//"},
                     {"STORE_UUID", "store-1"},
                     {"DEVICE_UUID", "device-1"},
                     {"DEVICE_KEY", "key-1"}});
  }
  std::string file_text() const {
    std::ifstream in(env.state_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  kov::testing::LogCapture log{"app"};
  kov::testing::TempDir dir;
  PortalStandIn portal;
  web::Settings settings;
  pc::PortalEnv env;
};

TEST_F(PortalClient, RegisterSendsTheEnrolmentAndKeepsTheTokenAcrossARestart) {
  settings.set("DEVICE_NAME", std::string(300, 'x'));
  portal.answer_register("token-1");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{true, ""}));
  const auto sent = portal.seen("/api/device/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, (json{{"store_uuid", "store-1"},
                                {"device_id", "device-1"},
                                {"device_key", "key-1"},
                                {"label", std::string(120, 'x')}}));
  EXPECT_EQ(settings.get_string("DEVICE_TOKEN"), "token-1");
  EXPECT_EQ(file_text(), R"({"device_token":"token-1"})");
  struct stat st {};
  ASSERT_EQ(::stat(env.state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token is a credential";

  web::Settings restarted;  // a new process: nothing in memory, the file remains
  EXPECT_EQ(pc::device_token(restarted, env), "token-1");
  restarted.set("DEVICE_TOKEN", "newer");
  EXPECT_EQ(pc::device_token(restarted, env), "newer");
}

TEST_F(PortalClient, RegisterRefusalsChangeNothing) {
  std::filesystem::create_directories(env.state_path.parent_path());
  std::ofstream(env.state_path) << R"({"device_token":"old","other":1})";
  struct Case {
    int status;
    std::string body;
    std::string reason;
  } cases[] = {{201, R"({"device_token":"t"})", "http_201"},
               {403, "no", "http_403"},
               {200, R"({"device_token":""})", "bad_response"},
               {200, R"(["t"])", "bad_response"},
               {200, "<html>", "bad_response"}};
  for (const auto& c : cases) {
    portal.answer("/api/device/register", c.status, c.body);
    EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, c.reason})) << c.body;
  }
  EXPECT_FALSE(settings.contains("DEVICE_TOKEN"));
  EXPECT_EQ(pc::device_token(settings, env), "old");
  portal.answer_register("fresh");
  EXPECT_EQ(pc::register_device(settings, env).first, true);
  EXPECT_EQ(pc::load_state(env), (json{{"device_token", "fresh"}, {"other", 1}})) << "other members kept";

  settings.set("DEVICE_KEY", "");
  const auto before = portal.seen().size();
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "not_configured"}));
  settings.set("DEVICE_KEY", "key-1");
  settings.set("RENDER_PORTAL_URL", "");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "not_configured"}));
  EXPECT_EQ(portal.seen().size(), before) << "nothing sent";
  settings.set("RENDER_PORTAL_URL", "http://127.0.0.1:9");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "unreachable"}));
}

TEST_F(PortalClient, ADamagedStateFileCountsAsNone) {
  std::filesystem::create_directories(env.state_path.parent_path());
  std::ofstream(env.state_path) << "{not json";
  EXPECT_EQ(pc::load_state(env), json::object());
  EXPECT_EQ(pc::device_token(settings, env), "");
  portal.answer_register("t2");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{true, ""}));
  EXPECT_EQ(pc::load_state(env), (json{{"device_token", "t2"}}));
  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(env.state_path.parent_path()))
    leftovers += entry.path().extension() == ".tmp";
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(PortalClient, TheRelayReadsEveryAnswer) {
  struct Case {
    int status;
    json body;
    pc::Result result;
  } cases[] = {
      {200, {{"sent", true}, {"reason", "ignored"}}, {true, ""}},
      {200, {{"sent", "true"}}, {false, "not_sent"}},
      {200, {{"sent", false}, {"reason", "no_such_owner"}}, {false, "no_such_owner"}},
      {429, {{"sent", false}, {"reason", "address_limit"}}, {false, "address_limit"}},
      {429, json(), {false, "rate_limited"}},
      {400, {{"sent", false}, {"reason", "bad_reset_url"}}, {false, "bad_reset_url"}},
      {400, json::array(), {false, "bad_request"}},
      {503, {{"sent", false}, {"reason", "mail_unconfigured"}}, {false, "mail_unconfigured"}},
      {201, {{"sent", true}}, {false, "http_201"}},
  };
  settings.set("DEVICE_TOKEN", "tok");
  for (const auto& c : cases) {
    portal.answer_relay(c.status, c.body);
    EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "Ada", "http://till/x"), c.result)
        << c.status << " " << c.body.dump();
  }
  portal.answer("/api/password_reset/send", 502, "<html>bad gateway</html>");
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "Ada", "http://till/x"),
            (pc::Result{false, "http_502"}));
  const auto sent = portal.seen("/api/password_reset/send");
  EXPECT_EQ(sent.front().authorization, "Bearer tok");
  EXPECT_EQ(sent.front().body, (json{{"email", "a@b.co"}, {"name", "Ada"}, {"reset_url", "http://till/x"}}));
  EXPECT_TRUE(portal.seen("/api/device/register").empty());
}

TEST_F(PortalClient, TheRelayRegistersWhenItHasNoTokenOrItsTokenIsRefused) {
  // No token: register, then send with the new one.
  portal.answer_register("first");
  portal.answer_relay(401, json::object());
  portal.answer_register("second");
  portal.answer_relay(200, {{"sent", true}});
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"), (pc::Result{true, ""}));
  auto relayed = portal.seen("/api/password_reset/send");
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].authorization, "Bearer first");
  EXPECT_EQ(relayed[1].authorization, "Bearer second") << "the repeat carries the new token";

  portal.answer_relay(401, json::object());
  portal.answer_register("third");
  portal.answer_relay(401, json::object());
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"), (pc::Result{false, "http_401"}));

  portal.answer_relay(401, json::object());
  portal.answer("/api/device/register", 403, "{}");
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"),
            (pc::Result{false, "re_register_http_403"}));

  settings.erase("DEVICE_TOKEN");
  std::filesystem::remove(env.state_path);
  settings.set("DEVICE_KEY", "");
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"),
            (pc::Result{false, "not_registered_not_configured"}));
  settings.set("DEVICE_TOKEN", "tok");
  settings.set("RENDER_PORTAL_URL", "http://127.0.0.1:9");
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"), (pc::Result{false, "unreachable"}));
  settings.set("RENDER_PORTAL_URL", "");
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"),
            (pc::Result{false, "not_configured"}));
}

}  // namespace
}  // namespace kov::auth_testing
