// The device-token client and the reset relay client against the real cloud service (its program built
// for APP_ENV "render", over the stand-in): registration, the token across a restart and the state file,
// the relay's re-registration after a refused token. The client's reading of answers the service never
// gives (a proxy's 502, bodies of the wrong shape) runs over a scripted transport.
#include "cloud_client/portal_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "auth/peers.h"
#include "platform/crypto/crypto.h"
#include "service/service_peer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kov::auth_testing {
namespace {

namespace pc = kov::cloud_client;
using nlohmann::json;
namespace service = kov::service_testing;
namespace cloud = kov::cloud::testing;

// The token is random, so repeated requests within a test carry different links.
std::string till_link() { return "http://192.0.2.10:8080/auth/reset_password/" + crypto::token_urlsafe(32); }

// Each test gets its own SMTP peer, cloud service process, enrolled till and state folder. The
// settings start without a token, so a test that needs one has to register or set it.
class PortalClient : public ::testing::Test {
 protected:
  PortalClient() {
    // The "data" folder is not created here: a first registration has to make it before it can
    // save the token.
    env.state_path = dir.path() / "data" / pc::STATE_FILENAME;
    // The two extra slashes check that the client copes with a base address that ends in slashes;
    // every registration against the real service goes through this value.
    settings.update({{"RENDER_PORTAL_URL", portal.url() + "//"},
                     {"STORE_UUID", till.store},
                     {"DEVICE_UUID", till.device_uuid},
                     {"DEVICE_KEY", till.device_key}});
  }
  // Returns the raw text, so a test can compare the exact bytes written; a file that does not
  // exist reads as an empty string.
  std::string file_text() const {
    std::ifstream in(env.state_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The token the cloud holds for this till: the digest on its one devices row, if any.
  json token_row() {
    // Asks the cloud directly with the service role, past the client being tested. Null means that
    // no registration for this till reached the cloud.
    const json rows = cloud::Caller::service().get("devices?device_id=eq." + till.device_uuid).data();
    return rows.empty() ? json() : rows[0];
  }

  kov::testing::LogCapture log{"app"};
  kov::testing::TempDir dir;
  // Members are built in the order of declaration: the SMTP peer has to run before the service,
  // which takes its port. Destruction goes the other way, so the service stops first.
  SmtpPeer smtp;
  service::CloudServicePeer portal{smtp.port()};
  service::CloudTill till = service::enrolled_till();
  web::Settings settings;
  pc::PortalEnv env;
};

TEST_F(PortalClient, RegisterSendsTheEnrolmentAndKeepsTheTokenAcrossARestart) {
  // 300 characters are well above the 120 the cloud's row is expected to hold, so the cut shows.
  settings.set("DEVICE_NAME", std::string(300, 'x'));
  // A result is a pair of success and reason; the reason is empty on success and otherwise a short
  // code that callers can compare.
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{true, ""}));
  const std::string token = settings.get_string("DEVICE_TOKEN");
  ASSERT_EQ(token.size(), 64u);
  const json row = token_row();
  // The cloud's row holds the digest, so the plain token exists in the settings and the state file
  // on the till's side.
  EXPECT_EQ(row["token_hash"], crypto::sha256_hex(token));
  EXPECT_EQ(row["store_uuid"], till.store);
  EXPECT_EQ(row["label"], std::string(120, 'x')) << "the label cut to 120 characters";
  EXPECT_EQ(file_text(), (json{{"device_token", token}}.dump()));
  struct stat st {};
  ASSERT_EQ(::stat(env.state_path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; 0600 lets just the file's owner
  // read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token is a credential";

  web::Settings restarted;  // a new process: nothing in memory, the file remains
  EXPECT_EQ(pc::device_token(restarted, env), token);
  restarted.set("DEVICE_TOKEN", "newer");
  // A token in the settings wins over the one in the file, so the file matters after a restart,
  // before anything has set the token in memory.
  EXPECT_EQ(pc::device_token(restarted, env), "newer");
}

TEST_F(PortalClient, RegisterRefusalsChangeNothing) {
  std::filesystem::create_directories(env.state_path.parent_path());
  // The planted file has an old token and a member the client does not know. The refusals must
  // leave both alone, and the success at the end must replace the first and keep the second.
  std::ofstream(env.state_path) << R"({"device_token":"old","other":1})";
  settings.set("DEVICE_KEY", "dk-not-this-till");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "http_403"}));
  settings.set("DEVICE_KEY", till.device_key);
  settings.set("STORE_UUID", "store-1");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "http_400"}));
  settings.set("STORE_UUID", till.store);

  ScriptedPortal scripted;
  pc::PortalEnv scripted_env = env;
  // The deleter does nothing because the transport is a local variable; an ordinary shared_ptr
  // would call delete on an object that lives on the stack. The same trick is used wherever a test
  // installs a scripted transport.
  scripted_env.transport = std::shared_ptr<http::Sender>(&scripted, [](http::Sender*) {});
  web::Settings at_script;
  at_script.update({{"RENDER_PORTAL_URL", ScriptedPortal::BASE},
                    {"STORE_UUID", till.store},
                    {"DEVICE_UUID", till.device_uuid},
                    {"DEVICE_KEY", till.device_key}});
  // Success needs exactly status 200 and an object with a token that is not empty. The 201 row
  // carries a usable token and is refused all the same.
  struct Case {
    int status;
    std::string body;
    std::string reason;
  } cases[] = {{201, R"({"device_token":"t"})", "http_201"},
               {200, R"({"device_token":""})", "bad_response"},
               {200, R"(["t"])", "bad_response"},
               {200, "<html>", "bad_response"}};
  for (const auto& c : cases) {
    // One answer is queued per call, and the transport throws when a path has none left, so a
    // hidden second request would end the test.
    scripted.answer("/api/device/register", c.status, c.body);
    EXPECT_EQ(pc::register_device(at_script, scripted_env), (pc::Result{false, c.reason})) << c.body;
  }
  EXPECT_FALSE(settings.contains("DEVICE_TOKEN"));
  EXPECT_FALSE(at_script.contains("DEVICE_TOKEN"));
  // The settings hold no token, so this value comes from the file and shows that no refusal
  // overwrote it.
  EXPECT_EQ(pc::device_token(settings, env), "old");
  EXPECT_TRUE(token_row().is_null());

  EXPECT_EQ(pc::register_device(settings, env).first, true);
  EXPECT_EQ(pc::load_state(env), (json{{"device_token", settings.get_string("DEVICE_TOKEN")}, {"other", 1}}))
      << "other members kept";

  // An empty key or address is noticed before anything is sent and named "not_configured"; an
  // address where nothing listens gives "unreachable" instead.
  settings.set("DEVICE_KEY", "");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "not_configured"}));
  settings.set("DEVICE_KEY", till.device_key);
  settings.set("RENDER_PORTAL_URL", "");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "not_configured"}));
  settings.set("RENDER_PORTAL_URL", "http://127.0.0.1:9");
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{false, "unreachable"}));
}

TEST_F(PortalClient, ADamagedStateFileCountsAsNone) {
  std::filesystem::create_directories(env.state_path.parent_path());
  std::ofstream(env.state_path) << "{not json";
  EXPECT_EQ(pc::load_state(env), json::object());
  EXPECT_EQ(pc::device_token(settings, env), "");
  // A file that cannot be parsed must not block registration: it is replaced by a whole new one.
  EXPECT_EQ(pc::register_device(settings, env), (pc::Result{true, ""}));
  EXPECT_EQ(pc::load_state(env), (json{{"device_token", settings.get_string("DEVICE_TOKEN")}}));
  std::size_t leftovers = 0;
  // The comparison adds 0 or 1 for each entry, which counts temporary files left beside the state
  // file.
  for (const auto& entry : std::filesystem::directory_iterator(env.state_path.parent_path()))
    leftovers += entry.path().extension() == ".tmp";
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(PortalClient, TheRelayReadsEveryAnswer) {
  ScriptedPortal scripted;
  env.transport = std::shared_ptr<http::Sender>(&scripted, [](http::Sender*) {});
  settings.set("RENDER_PORTAL_URL", ScriptedPortal::BASE);
  // The service's own reason is passed on when the body has one; otherwise the status picks a
  // stand-by such as "rate_limited" or "bad_request". "sent" has to be the boolean true: the text
  // "true" ends as "not_sent", and a reason beside a real true is dropped.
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
  // With a token in place the client has no cause to register first; the last check of the test
  // confirms that it did not.
  settings.set("DEVICE_TOKEN", "tok");
  for (const auto& c : cases) {
    scripted.answer("/api/password_reset/send", c.status, c.body.dump());
    EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "Ada", "http://till/x"), c.result)
        << c.status << " " << c.body.dump();
  }
  // This answer stands apart from the table because its body is not JSON; the status alone has to
  // give the reason.
  scripted.answer("/api/password_reset/send", 502, "<html>bad gateway</html>");
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "Ada", "http://till/x"),
            (pc::Result{false, "http_502"}));
  const auto sent = scripted.seen("/api/password_reset/send");
  EXPECT_EQ(sent.front().authorization, "Bearer tok");
  EXPECT_EQ(sent.front().body, (json{{"email", "a@b.co"}, {"name", "Ada"}, {"reset_url", "http://till/x"}}));
  EXPECT_TRUE(scripted.seen("/api/device/register").empty());
}

TEST_F(PortalClient, TheRelayRegistersWhenItHasNoTokenOrItsTokenIsRefused) {
  // The random part keeps this owner apart from those other tests put into the same cloud.
  const std::string owner = "o" + cloud::new_uuid().substr(0, 10) + "@shop.test";
  service::cloud_user(till.store, owner, "owner");
  // No token: register, then send with the new one; the service mails the owner.
  EXPECT_EQ(pc::request_password_reset(settings, env, owner, "Olga", till_link()), (pc::Result{true, ""}));
  const std::string first = settings.get_string("DEVICE_TOKEN");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(smtp.messages()[0]["to"], owner);

  // A token the service no longer knows (another process of the till registered since): 401, a new
  // registration, and the repeat carries the new token.
  settings.set("DEVICE_TOKEN", "a-token-of-no-device");
  EXPECT_EQ(pc::request_password_reset(settings, env, owner, "Olga", till_link()), (pc::Result{true, ""}));
  // The token in memory was replaced, and the next check finds its digest in the cloud's row: both
  // sides agree on the newest registration.
  EXPECT_NE(settings.get_string("DEVICE_TOKEN"), first);
  EXPECT_EQ(token_row()["token_hash"], crypto::sha256_hex(settings.get_string("DEVICE_TOKEN")));
  EXPECT_EQ(smtp.messages().size(), 2u);

  // Refused again and the registration refused too: the till's key is not the registry's any more.
  settings.set("DEVICE_TOKEN", "a-token-of-no-device");
  settings.set("DEVICE_KEY", "dk-rotated");
  // The prefix tells which step failed: the relay refused the token, the client tried to register
  // again, and that got the 403.
  EXPECT_EQ(pc::request_password_reset(settings, env, owner, "", till_link()),
            (pc::Result{false, "re_register_http_403"}));

  settings.erase("DEVICE_TOKEN");
  // The file has to go along with the setting, since the client would otherwise read its token
  // from there and never reach the case of having none.
  std::filesystem::remove(env.state_path);
  settings.set("DEVICE_KEY", "");
  EXPECT_EQ(pc::request_password_reset(settings, env, owner, "", till_link()),
            (pc::Result{false, "not_registered_not_configured"}));
  // With a token present no registration comes first, so "unreachable" is the relay request's own
  // failure and carries no prefix.
  settings.set("DEVICE_TOKEN", "tok");
  settings.set("RENDER_PORTAL_URL", "http://127.0.0.1:9");
  EXPECT_EQ(pc::request_password_reset(settings, env, owner, "", till_link()),
            (pc::Result{false, "unreachable"}));
  settings.set("RENDER_PORTAL_URL", "");
  EXPECT_EQ(pc::request_password_reset(settings, env, owner, "", till_link()),
            (pc::Result{false, "not_configured"}));
  // The count is still that of the two successful requests: none of the failures after them led to
  // a mail.
  EXPECT_EQ(smtp.messages().size(), 2u);
}

TEST_F(PortalClient, ASecondRefusalAfterANewTokenIsTheAnswer) {
  // The real service refuses a fresh token only in a race with a revocation, so this runs scripted.
  ScriptedPortal scripted;
  env.transport = std::shared_ptr<http::Sender>(&scripted, [](http::Sender*) {});
  settings.set("RENDER_PORTAL_URL", ScriptedPortal::BASE);
  settings.set("DEVICE_TOKEN", "tok");
  // Answers are queued by path, so the two 401s go to the first and the second relay request and
  // the registration falls between them. A third attempt would find an empty queue and throw.
  scripted.answer("/api/password_reset/send", 401, "{}");
  scripted.answer("/api/device/register", 200, R"({"device_token":"third"})");
  scripted.answer("/api/password_reset/send", 401, "{}");
  // The reason has no "re_register_" prefix, because the registration itself succeeded and the
  // repeated request was refused.
  EXPECT_EQ(pc::request_password_reset(settings, env, "a@b.co", "", "u"), (pc::Result{false, "http_401"}));
  const auto relayed = scripted.seen("/api/password_reset/send");
  ASSERT_EQ(relayed.size(), 2u);
  // The repeat must carry the token just issued; sending "tok" again could not succeed.
  EXPECT_EQ(relayed[1].authorization, "Bearer third");
}

}  // namespace
}  // namespace kov::auth_testing
