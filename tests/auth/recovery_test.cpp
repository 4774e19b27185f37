// Password recovery: the reset mail through a real SMTP peer (relayed by the real cloud service, by the
// till's own fall-back after the relay failed, and directly on the cloud service), the link followed to
// a new password, the relay's refusals, the authenticator road and the owner's test mail.
#include "auth/auth_fixture.h"
#include "auth/peers.h"
#include "models/registry.h"
#include "platform/crypto/crypto.h"
#include "platform/totp/totp.h"
#include "service/service_peer.h"
#include "support/log_capture.h"

namespace kov::auth_testing {
namespace {

namespace service = kov::service_testing;

// RFC 6238, appendix B: the SHA-1 secret "12345678901234567890" in base32.
constexpr const char* RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Sets up a till whose own mail goes to a local SMTP peer. The cloud service that relays mail is
// added per test by till_with_owner, so a test can choose which of the two senders works.
class Recovery : public AuthTill {
 protected:
  explicit Recovery(bool refuse = false) : smtp_(refuse) {
    // These values are the till's own mail account. They go into options_, from which the lock
    // test also builds its restarted till, so both have the same settings.
    options_.settings["MAIL_SERVER"] = "127.0.0.1";
    options_.settings["MAIL_PORT"] = smtp_.port();
    options_.settings["MAIL_USE_TLS"] = false;
    options_.settings["MAIL_USERNAME"] = "till";
    options_.settings["MAIL_PASSWORD"] = "mail-pass";
    options_.settings["MAIL_DEFAULT_SENDER"] = "Kovrinda <till@shop.test>";
    // Reset links are built on the till's address in the shop's network. A fixed one makes the
    // link the same on any machine, and link_path searches for exactly this address.
    options_.local_ip = [] { return std::string("192.0.2.10"); };
  }

  // A till enrolled in a cloud store, with an owner who has an address here and, unless `in_cloud` is
  // false, in the cloud; the relay at the real cloud service, whose mail goes to `service_mail_port`
  // (the SMTP peer; a dead port makes its mail fail; 0: it has no mail account).
  void till_with_owner(int service_mail_port, bool in_cloud = true) {
    offline();
    // The cloud knows the till first; the local enrolment then takes over the same store, so an
    // owner created here belongs to the store the cloud sees.
    cloud_till_ = service::enrolled_till();
    enrol_locally(cloud_till_.store);
    // The local enrolment is given just the store. The cloud's device id and key have to be put in
    // afterwards, since the relay registers the till with them and refuses others.
    app().settings().update(
        {{"DEVICE_UUID", cloud_till_.device_uuid}, {"DEVICE_KEY", cloud_till_.device_key}});
    // The service limits requests per address, so a new address for each till keeps one test from
    // using up another's allowance.
    email_ = "o" + cloud::new_uuid().substr(0, 10) + "@shop.test";
    auto owner = add_user("olga", "old-password", "owner", cloud_till_.store);
    orm::Session s = db();
    // The user is created without this address, so the row is loaded again in a new session,
    // changed and committed before any request looks it up.
    s.get<models::User>(orm::Value(owner->uuid))->email = email_;
    s.commit();
    // The name in the cloud differs from the local "olga" on purpose: the greeting in the mail
    // then shows which side's name was used.
    if (in_cloud) service::cloud_user(cloud_till_.store, email_, "owner", "Olga Cloud");
    service_ = std::make_unique<service::CloudServicePeer>(service_mail_port);
    // The address of the service is known once it runs, so it goes into the application's settings
    // here and not into options_.
    app().settings().set("RENDER_PORTAL_URL", service_->url());
  }
  void till_with_owner() { till_with_owner(smtp_.port()); }
  // Whether the till ever reached the cloud service (its first relay registers it).
  bool relay_reached() {
    // Enrolment alone leaves no devices row, so an empty answer means that the till never
    // registered and therefore never relayed anything.
    return !cloud::Caller::service().get("devices?device_id=eq." + cloud_till_.device_uuid).data().empty();
  }

  web::TestResponse ask(const std::string& email) {
    web::RequestOptions o;
    o.form = {{"email", email}};
    return client().post("/auth/forgot_password", o);
  }

  std::shared_ptr<models::User> user(const std::string& username) {
    // A new session on each call reads what the requests have committed, not an object loaded
    // before them.
    orm::Session s = db();
    return s.query<models::User>().filter_by("username", orm::Value(username)).first();
  }

  // Mail travels with CRLF line ends.
  static std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
  }

  // The path of the reset link in a mail's plain text.
  static std::string link_path(const std::string& text) {
    // Expects text whose carriage returns are already removed; the path runs up to the line end,
    // so a carriage return would otherwise stay on it and the request would miss the route.
    const auto at = text.find("http://192.0.2.10:8080/auth/reset_password/");
    EXPECT_NE(at, std::string::npos) << text;
    const auto end = text.find('\n', at);
    // 22 is the length of the scheme, address and port skipped at the front. With the link at
    // position 100 and the line end at 180, the path starts at 122 and has 58 characters. The
    // number has to follow any change of the address.
    return text.substr(at + std::string("http://192.0.2.10:8080").size(), end - at - 22);
  }

  // Declared before service_, so it is destroyed after it: the cloud service never outlives the
  // mail server it was started with. The constructor also needs its port.
  SmtpPeer smtp_;
  service::CloudTill cloud_till_;
  std::string email_;
  std::unique_ptr<service::CloudServicePeer> service_;
};

TEST_F(Recovery, TheCloudServiceRelaysTheTillsResetMail) {
  till_with_owner();
  // The blanks round the address check that the form's input is trimmed before the lookup.
  auto r = ask("  " + email_ + " ");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(flashes(r), (Json::array({{"info", "If that account exists, a reset link has been sent."}})));
  const auto mails = smtp_.messages();
  ASSERT_EQ(mails.size(), 1u) << "one mail, by the cloud service: the till sends none of its own";
  EXPECT_EQ(mails[0]["to"], email_);
  // The sender is the cloud service's, not the MAIL_DEFAULT_SENDER set for the till, which shows
  // who delivered this mail.
  EXPECT_EQ(mails[0]["from"].get<std::string>().find("cloud@portal.example.test") != std::string::npos, true)
      << mails[0]["from"];
  const std::string text = without_cr(mails[0]["text"]);
  // A search limited to position 0 that returns 0 means "starts with".
  EXPECT_EQ(text.rfind("Hi olga,\n", 0), 0u) << "the till's name for its user: " << text;
  // The cloud's mail leaves out the sentence about a device inside the shop, which the till's own
  // mail in the next test has to carry.
  EXPECT_EQ(text.find("inside your shop"), std::string::npos) << "the cloud form of the mail";
  const std::string path = link_path(text);
  EXPECT_EQ(client().get(path).status, 200) << "the relayed link opens the till's own reset page";
  EXPECT_TRUE(relay_reached());
  // The path holds the token, and whoever has it can set a new password, so it must not reach the
  // log.
  for (const auto& line : log_.lines())
    EXPECT_EQ(line.text.find(path), std::string::npos) << "no link in the log";
}

TEST_F(Recovery, TheRelaysFailureFallsBackToTheTillsMailAndTheLinkSetsANewPassword) {
  till_with_owner(9);  // the service's mail server cannot be reached: it answers send_failed
  auto r = ask("  " + email_ + " ");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(flashes(r), (Json::array({{"info", "If that account exists, a reset link has been sent."}})));
  // The relay was really asked and failed by itself; without this check a till that skipped the
  // relay would pass too.
  EXPECT_TRUE(relay_reached());

  const auto mails = smtp_.messages();
  ASSERT_EQ(mails.size(), 1u);
  const Json& mail = mails[0];
  EXPECT_EQ(mail["subject"], "Kovrinda \u2014 Password Reset Request");
  EXPECT_EQ(mail["to"], email_);
  const std::string text = without_cr(mail["text"]);
  EXPECT_EQ(text.rfind("Hi olga,\n\nYou requested a password reset for your Kovrinda account.\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("This link opens only from a device connected inside your shop."), std::string::npos);
  EXPECT_NE(text.find("\u2014 Kovrinda Team"), std::string::npos);
  const std::string path = link_path(text);
  // Mail programs show one of the two parts, so the same link has to be in both.
  EXPECT_NE(mail["html"].get<std::string>().find(path), std::string::npos)
      << "the HTML part carries the link";
  for (const auto& line : log_.lines())
    EXPECT_EQ(line.text.find(path), std::string::npos) << "no link in the log";

  auto page = client().get(path);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.last_template().name, "auth/reset_password.html");
  EXPECT_EQ(page.last_template().values["email"], email_);
  web::RequestOptions form;
  // Both fields agree, so just the length can be at fault: 5 characters against the 8 required.
  form.form = {{"password", "short"}, {"confirm_password", "short"}};
  EXPECT_EQ(flashes(client().post(path, form)),
            (Json::array({{"danger", "Password must be \u2265 8 characters."}})));
  // Long enough but different, which leaves the comparison to refuse it. Neither refusal spends
  // the link: the next post uses the same path and succeeds.
  form.form = {{"password", "new-password"}, {"confirm_password", "other-password"}};
  EXPECT_EQ(flashes(client().post(path, form)), (Json::array({{"danger", "Passwords do not match."}})));
  form.form = {{"password", "new-password"}, {"confirm_password", "new-password"}};
  // Reset here so that the count covers the post alone: a successful reset triggers exactly one
  // sync.
  syncs_ = 0;
  auto done = client().post(path, form);
  EXPECT_EQ(done.location(), "/auth/login");
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(flashes(done), (Json::array({{"success", "Password reset! Please log in."}})));
  EXPECT_EQ(sign_in("olga", "new-password").location(), "/pos/");
  sign_out();
  // The token was cleared by the successful reset, so the link now counts as unknown and not as
  // expired.
  EXPECT_EQ(flashes(client().get(path)), (Json::array({{"danger", "Invalid reset link."}}))) << "spent once";
}

TEST_F(Recovery, ARelayDecisionIsHonouredAndOtherFailuresShowTheirSentence) {
  till_with_owner();
  // Three requests are let through and mailed; the fourth meets the service's limit.
  for (int i = 0; i < 3; ++i) ask(email_);  // the address's allowance for the hour
  ASSERT_EQ(smtp_.messages().size(), 3u);
  // The limit is a decision and not a breakdown. If the till fell back to its own mail here, the
  // limit could be passed by simply asking again.
  EXPECT_EQ(flashes(ask(email_)),
            (Json::array({{"danger",
                           "Too many reset requests for this address recently. Try again in an hour, "
                           "or another signed-in manager can set your password under Users."}})));
  EXPECT_EQ(smtp_.messages().size(), 3u) << "no mail of its own after a decided refusal";
  // An unreachable relay would normally lead to the till's own mail. Emptying the password takes
  // that way out too, so the relay's sentence is what remains to show.
  app().settings().set("MAIL_PASSWORD", "");
  app().settings().set("RENDER_PORTAL_URL", "http://127.0.0.1:9");
  EXPECT_EQ(flashes(ask(email_)),
            (Json::array({{"danger",
                           "We could not reach the server to send a reset email. Another signed-in "
                           "manager can set your password under Users."}})));
  EXPECT_EQ(smtp_.messages().size(), 3u);
}

TEST_F(Recovery, AManagerHereWhomTheCloudDoesNotKnowGetsTheGenericAnswer) {
  // The owner exists on the till but not in the cloud, so the relay answers that there is no such
  // owner.
  till_with_owner(smtp_.port(), false);
  EXPECT_EQ(flashes(ask(email_)),
            (Json::array({{"info", "If that account exists, a reset link has been sent."}})));
  // The token is stored before the relay is asked and is not withdrawn after its refusal.
  EXPECT_TRUE(user("olga")->reset_token.has_value()) << "the token stays valid for its hour";
  EXPECT_TRUE(smtp_.messages().empty()) << "no_such_owner is final: the till sends none of its own";
}

TEST_F(Recovery, OnlyOwnersAndAdminsOfThisStoreGetALink) {
  till_with_owner();
  // One account has the wrong role in the right store, the other the right role in the wrong
  // store, so each condition is tested by itself.
  auto cashier = add_user("carl", "whatever1", "cashier", cloud_till_.store);
  auto other = add_user("otto", "whatever1", "owner", "store-2");
  {
    orm::Session s = db();
    s.get<models::User>(orm::Value(cashier->uuid))->email = "carl@shop.test";
    s.get<models::User>(orm::Value(other->uuid))->email = "otto@shop.test";
    s.commit();
  }
  // The list goes on with an unknown address, a malformed one, an empty one and the owner's own
  // with a capital first letter, which counts as a different address. All of them get the sentence
  // a real request gets, so the page does not tell which accounts exist.
  for (const std::string& address : std::vector<std::string>{
           std::string("carl@shop.test"), std::string("otto@shop.test"), std::string("nobody@shop.test"),
           std::string("not-an-address"), std::string(), "O" + email_.substr(1)}) {
    EXPECT_EQ(flashes(ask(address)),
              (Json::array({{"info", "If that account exists, a reset link has been sent."}})))
        << address;
  }
  // The till had not even registered, so the refusal was made locally before the cloud was asked.
  EXPECT_FALSE(relay_reached()) << "nothing was relayed";
  EXPECT_FALSE(user("carl")->reset_token.has_value());
  EXPECT_FALSE(user("otto")->reset_token.has_value());
}

TEST_F(Recovery, AnExpiredLinkIsRefusedOnceThenUnknown) {
  till_with_owner();
  ask(email_);
  ASSERT_EQ(smtp_.messages().size(), 1u);
  const std::string path = link_path(without_cr(smtp_.messages()[0]["text"]));
  // The link lasts an hour; the test's clock is moved to one minute beyond it, so nothing has to
  // wait.
  now_ = models::utcnow() + std::chrono::minutes(61);
  // The first visit reports the expiry and removes the token, which is why the second visit no
  // longer knows the link.
  EXPECT_EQ(flashes(client().get(path)), (Json::array({{"danger", "Reset link expired."}})));
  EXPECT_EQ(flashes(client().get(path)), (Json::array({{"danger", "Invalid reset link."}})));
  EXPECT_FALSE(user("olga")->reset_token.has_value());
}

TEST_F(Recovery, TheCloudServiceMailsItsOwnLinkOnItsPublicAddress) {
  // The cloud service's accounts are the cloud's, read with the service key; its cache may not hold
  // the owner yet.
  online();
  const std::string address = unique("rita") + "@shop.test";
  const CloudOwner owner = cloud_owner("old-password");
  // The address is written straight into the cloud and the patch answers 204, so a mail can come
  // just from a lookup there and not from the local database.
  ASSERT_EQ(cloud::Caller::service().patch("user?uuid=eq." + owner.user, {{"email", address}}).status, 204);
  // IS_RENDER puts the application in the cloud service's role. The public address ends in a slash
  // here, and the link expected below has a single one at that place.
  app().settings().update({{"IS_RENDER", true},
                           {"RENDER_PORTAL_URL", "https://portal.example.test/"},
                           {"SUPABASE_SERVICE_ROLE_KEY", cloud::cloud_env().service_key}});
  web::RequestOptions o;
  o.form = {{"email", address}};
  // The request names another host than the configured one. The link has to be built from
  // RENDER_PORTAL_URL; taking it from the request would send the token to whatever host the
  // request named.
  auto r = client().post("http://attacker.example/auth/forgot_password", o);  // a forged Host
  EXPECT_EQ(flashes(r), (Json::array({{"info", "If that account exists, a reset link has been sent."}})));
  const auto mails = smtp_.messages();
  ASSERT_EQ(mails.size(), 1u);
  const std::string text = without_cr(mails[0]["text"]);
  EXPECT_NE(text.find("https://portal.example.test/auth/reset_password/"), std::string::npos) << text;
  EXPECT_EQ(text.find("attacker"), std::string::npos);
  EXPECT_EQ(text.find("inside your shop"), std::string::npos);
}

// The same setup with an SMTP peer started in its refusing mode, so the till's own sender fails at
// the server.
class RefusingMail : public Recovery {
 protected:
  RefusingMail() : Recovery(true) {}
};

TEST_F(RefusingMail, AFailedOwnMailShowsTheRelaysSentence) {
  // Both ways fail: the relay because the service has no mail account, the fall-back because the
  // peer refuses. The visitor sees the relay's reason, and the till's own failure goes to the log.
  till_with_owner(0);  // a cloud service without a mail account
  EXPECT_EQ(flashes(ask(email_)),
            (Json::array({{"danger",
                           "The server is not set up to send email right now. Try again later, or another "
                           "signed-in manager can set your password under Users."}})));
  bool logged = false;
  for (const auto& line : log_.lines())
    logged = logged || line.text.rfind("_send_reset_email FAILED for " + email_ + ": ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(RefusingMail, TheTestMailReportsTheServersRefusal) {
  till_with_owner();
  sign_in("olga", "old-password");
  // No body is sent, so the request does not name a recipient.
  auto r = client().post("/auth/api/test_email");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"].get<std::string>().rfind("SMTP error: ", 0), 0u) << r.body;
  // The server's error text is passed on to the browser, so the mail password must not be part of
  // it.
  EXPECT_EQ(r.body.find("mail-pass"), std::string::npos);
}

TEST_F(Recovery, TheOwnersTestMailGoesOutThroughTheTillsOwnSender) {
  till_with_owner();
  add_user("adam", "whatever1", "admin", cloud_till_.store);
  sign_in("adam", "whatever1");
  web::RequestOptions o;
  o.json = Json{{"email", "adam@shop.test"}};
  // An admin may ask for reset links but not for a test mail: the role is checked before anything
  // is sent, as the single mail counted at the end confirms.
  auto refused = client().post("/auth/api/test_email", o);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), (Json{{"success", false}, {"detail", "Owner only."}}));
  sign_out();
  sign_in("olga", "old-password");
  // An address of blanks counts as none given, and the mail goes to the signed-in owner's own
  // address.
  o.json = Json{{"email", "   "}};
  auto r = client().post("/auth/api/test_email", o);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(),
            (Json{{"success", true}, {"detail", "Test email sent to " + email_ + ". Check your inbox."}}));
  o.json = Json{{"email", "bad@address"}};
  // The address is refused before sending, so the peer still holds one message.
  EXPECT_EQ(client().post("/auth/api/test_email", o).status, 400);
  const auto mails = smtp_.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "Kovrinda \u2014 Test Email (SMTP Check)");
  EXPECT_EQ(mails[0]["text"].get<std::string>().rfind("This is a test email from Kovrinda.", 0), 0u);
}

TEST(Totp, RfcVectorsAndTheRecoveryCode) {
  // RFC 6238's SHA-1 vectors, as six digits.
  EXPECT_EQ(totp::code_at(RFC_SECRET, 59), "287082");
  // This code and the next begin with zeros, which have to be kept: formatting the number without
  // padding would give 81804.
  EXPECT_EQ(totp::code_at(RFC_SECRET, 1111111109), "081804");
  EXPECT_EQ(totp::code_at(RFC_SECRET, 1234567890), "005924");
  // This time does not fit into 32 bits, so a narrower type for the seconds would give another
  // code.
  EXPECT_EQ(totp::code_at(RFC_SECRET, 20000000000), "353130");
}

TEST_F(Recovery, AnAuthenticatorCodeIssuesAFifteenMinuteToken) {
  offline();
  const std::string secret = totp::random_base32_secret();
  // A cashier on purpose: unlike the mailed link, the authenticator road is not limited to owners
  // and admins.
  auto owner = add_user("tess", "old-password", "cashier", "store-1");
  auto blocked = add_user("bert", "old-password", "owner", "store-1", true, true);
  auto plain = add_user("pia", "old-password", "owner", "store-1");
  {
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(owner->uuid));
    u->email = "tess@shop.test";
    u->totp_secret = secret;
    u->totp_enabled = true;
    auto b = s.get<models::User>(orm::Value(blocked->uuid));
    // bert has a secret and 2FA switched on, so it is the state of his account that refuses him
    // and not his code.
    b->totp_secret = secret;
    b->totp_enabled = true;
    // A secret alone is not enough: totp_enabled stays unset for pia, as after a set-up that was
    // begun and not confirmed.
    s.get<models::User>(orm::Value(plain->uuid))->totp_secret = secret;
    s.commit();
  }
  now_ = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_seconds(std::chrono::seconds(1'800'000'010)));
  // 1,800,000,000 is a multiple of 30, so this moment lies 10 seconds into a time step.
  // Subtracting 30 therefore lands in the step just before.
  const std::int64_t t = 1'800'000'010;
  const auto post = [this](const std::string& who, const std::string& code) {
    web::RequestOptions o;
    o.form = {{"username", who}, {"totp_code", code}};
    return client().post("/auth/recover_totp", o);
  };
  // The code of the step before is refused, so there is no tolerance for a slow clock. A blank
  // inside the code is refused too, though blanks round it are trimmed further down. User names
  // are compared with their case.
  struct Case {
    std::string who, code, message;
  } refusals[] = {
      {"", "123456", "Username and Authenticator code are required."},
      {"tess", "", "Username and Authenticator code are required."},
      {"Tess", totp::code_at(secret, t), "Invalid username or TOTP code."},
      {"bert", totp::code_at(secret, t), "Invalid username or TOTP code."},
      {"pia", totp::code_at(secret, t), "2FA recovery is not enabled for this account."},
      {"tess", totp::code_at(secret, t - 30), "Invalid Authenticator code."},
      {"tess", totp::code_at(secret, t).substr(0, 3) + " " + totp::code_at(secret, t).substr(3),
       "Invalid Authenticator code."},
  };
  // Two of these rows are wrong codes for tess. Five would lock her and change the messages, so
  // take care when adding rows.
  for (const auto& c : refusals) {
    auto r = post(c.who, c.code);
    EXPECT_EQ(r.location(), "/auth/forgot_password") << c.who;
    EXPECT_EQ(flashes(r), (Json::array({{"danger", c.message}}))) << c.who;
  }
  EXPECT_FALSE(user("tess")->reset_token.has_value());

  // The user name field also takes the account's e-mail address.
  auto r = post(" tess@shop.test ", " " + totp::code_at(secret, t) + " ");
  ASSERT_EQ(r.location().rfind("/auth/reset_password/", 0), 0u) << r.location();
  const std::string path = r.location();
  EXPECT_EQ(flashes(r).front(), (Json{"success", "Authenticator code verified. Please set a new password."}));
  // 14 minutes after the code the link still opens; 2 more make 16, beyond the 15 it lasts.
  now_ = *now_ + std::chrono::minutes(14);
  EXPECT_EQ(client().get(path).status, 200);
  now_ = *now_ + std::chrono::minutes(2);
  EXPECT_EQ(flashes(client().get(path)), (Json::array({{"danger", "Reset link expired."}})));
}

// The recovery is open to anyone on the shop's network, and six digits fall to a few minutes of
// guessing: five wrong codes within 15 minutes lock the user out for 15 minutes, even the right code.
TEST_F(Recovery, WrongCodesLockTheRecoveryForAWhileEvenAcrossARestart) {
  kov::testing::LogCapture log("app");
  offline();
  const std::string secret = totp::random_base32_secret();
  auto owner = add_user("tess", "old-password", "owner", "store-1");
  {
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(owner->uuid));
    u->totp_secret = secret;
    u->totp_enabled = true;
    s.commit();
  }
  const std::int64_t start = 1'800'000'010;
  const auto at = [this, start](std::chrono::seconds later) {
    // Sets the clock to a distance from the start, not from the previous call, so the times below
    // can be read as one timeline.
    now_ = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::sys_seconds(std::chrono::seconds(start) + later));
  };
  const auto right = [this, &secret] {
    // Computed from the current clock at each call, so it has to be called after the clock was
    // moved; a code kept from before would belong to another step.
    return totp::code_at(secret,
                         std::chrono::duration_cast<std::chrono::seconds>(now_->time_since_epoch()).count());
  };
  // 000000 can by chance be the right code of a step, and then 111111 is used, so the result is
  // wrong at any time.
  const auto wrong = [&right] { return right() == "000000" ? std::string("111111") : std::string("000000"); };
  // The client is a parameter because the restarted till further down is asked through one of its
  // own.
  const auto post = [](web::TestClient& c, const std::string& code) {
    web::RequestOptions o;
    o.form = {{"username", "tess"}, {"totp_code", code}};
    return c.post("/auth/recover_totp", o);
  };
  // A flash is a pair of category and text; this takes the text of the first.
  const auto message = [this](const web::TestResponse& r) { return flashes(r)[0][1].get<std::string>(); };
  const std::string locked15 = "Too many wrong authenticator codes. Try again in 15 minutes.";

  // Four wrong codes, then the window of 15 minutes runs out: counting starts again.
  at(std::chrono::seconds(0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(message(post(client(), wrong())), "Invalid Authenticator code.");
  // Exactly 15 minutes after the first wrong code the old ones no longer count.
  at(std::chrono::minutes(15));
  // Had the first four still counted, the first code of this round would be the fifth and would
  // lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(message(post(client(), wrong())), "Invalid Authenticator code.");
  // The fifth within the window locks; the sixth is refused with the right code.
  EXPECT_EQ(message(post(client(), wrong())), locked15);
  const auto sixth = post(client(), right());
  EXPECT_EQ(sixth.location(), "/auth/forgot_password");
  EXPECT_EQ(message(sixth), locked15);
  // A right code during the lock must have no effect at all, so no token may have been issued
  // behind the refusal.
  EXPECT_FALSE(user("tess")->reset_token.has_value());

  // The count lives in the till's database: a restarted till still refuses.
  at(std::chrono::minutes(29) + std::chrono::seconds(30));
  {
    // A second application from the same options knows of the lock just what the database holds,
    // and its client shares no session with the first one.
    auto restarted = app::create_app(true, options_);
    web::TestClient visitor(*restarted);
    const auto r = post(visitor, right());
    EXPECT_EQ(r.location(), "/auth/forgot_password");
    EXPECT_EQ(kov::testing::flashes(visitor, r)[0][1],
              "Too many wrong authenticator codes. Try again in 1 minute.");
  }
  // One second after the lock has ended the right code is accepted again.
  at(std::chrono::minutes(30) + std::chrono::seconds(1));
  const auto accepted = post(client(), right());
  EXPECT_EQ(accepted.location().rfind("/auth/reset_password/", 0), 0u) << accepted.location();
  EXPECT_EQ(message(accepted), "Authenticator code verified. Please set a new password.");
  // The right code forgot the wrong ones: four more do not lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(message(post(client(), wrong())), "Invalid Authenticator code.");
  {
    orm::Session s = db();
    // The attempts belong to this till: the table is not synced, and none of its rows may have
    // been queued for the cloud.
    EXPECT_FALSE(models::is_syncable(models::TotpAttempt::orm_table()));
    EXPECT_EQ(s.query<models::OperationLog>().filter_by("table_name", orm::Value("totp_attempt")).count(), 0);
  }

  // Every refusal is logged, never with a code.
  int refusals = 0;
  for (const auto& line : log.lines()) {
    if (line.text.find("Authenticator recovery refused for user tess") == std::string::npos) continue;
    ++refusals;
    // A warning makes the refusals stand out from the ordinary lines of the log.
    EXPECT_EQ(line.level, spdlog::level::warn);
    EXPECT_EQ(line.text.find(right()), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(wrong()), std::string::npos) << line.text;
  }
  // In order: four before the window ran out, four after it, the fifth that locked, the right code
  // during the lock, the one at the restarted till and the last four, 15 in all. Refusals during a
  // lock are logged as well.
  EXPECT_EQ(refusals, 4 + 4 + 1 + 1 + 1 + 4) << "the restarted till logs to the same logger";
}

}  // namespace
}  // namespace kov::auth_testing
