// The authenticator set-up of owners and admins: a password confirmation opens the page once, the
// secret stays the same until it is switched off, the QR code carries the provisioning address, a
// code computed here enables it, and the password recovery then accepts a code of the app.
#include "platform/totp/totp.h"

#include <chrono>
#include <thread>

#include "owner/admin_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/qr/qr.h"

namespace kov::admin_testing {
namespace {

// Codes are computed from whole seconds since the epoch, so the fraction is dropped.
std::int64_t unix_seconds(orm::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Adds the two steps the tests share: opening the set-up page with a password, and posting a code.
// The first has to come before the second, since a code is refused as an invalid request while the
// user has no secret.
class TotpTill : public AdminTill {
 protected:
  // Confirms the password and opens the set-up page; the rendered page's values.
  Json open_setup(const std::string& actor, const std::string& password) {
    // The page view uses up the confirmation, so it is given anew on each call. A successful
    // confirmation leaves no message behind, and callers can compare the messages of their next
    // step exactly.
    const auto confirmed = as(actor).post("/user/profile/2fa/setup", form({{"password", password}}));
    EXPECT_EQ(confirmed.location(), "/user/profile/2fa/setup");
    const auto page = as(actor).get("/user/profile/2fa/setup");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.last_template().name, "user/2fa_setup.html");
    return page.last_template().values;
  }
  web::TestResponse verify(const std::string& actor, const std::string& code) {
    // The redirect tells the outcome: back to the set-up page for another try, or to the profile
    // after success or a lock.
    return as(actor).post("/user/profile/2fa/verify", form({{"code", code}}));
  }
};

TEST_F(TotpTill, OnlyOwnersAndAdminsGetThere) {
  as("cashier").get("/user/profile/2fa/setup");
  EXPECT_EQ(flashes(as("cashier")),
            Json::array({pair("danger", "2FA setup is restricted to Owners and Admins.")}));
  // The password is right, so the refusal can come only from the role.
  as("cashier").post("/user/profile/2fa/setup", form({{"password", "pass-cashier"}}));
  EXPECT_EQ(flashes(as("cashier")),
            Json::array({pair("danger", "2FA setup is restricted to Owners and Admins.")}));
  for (const char* url : {"/user/profile/2fa/verify", "/user/profile/2fa/disable"}) {
    // One form serves both addresses: verify reads the code, disable the password. Neither is
    // missing, which leaves the role as the reason.
    EXPECT_EQ(as("cashier").post(url, form({{"code", "123456"}, {"password", "pass-cashier"}})).location(),
              "/user/profile");
    EXPECT_EQ(flashes(as("cashier")), Json::array({pair("danger", "Permission denied.")}));
  }
  EXPECT_FALSE(stored_user(cashier_->uuid)->totp_secret);
}

TEST_F(TotpTill, OneConfirmationOpensThePageOnce) {
  as("admin").get("/user/profile/2fa/setup");
  EXPECT_EQ(flashes(as("admin")),
            Json::array({pair("warning", "Please confirm your password to setup 2FA.")}));
  for (const web::MultiDict& f : {web::MultiDict{{"password", "wrong"}}, web::MultiDict{}}) {
    as("admin").post("/user/profile/2fa/setup", form(f));
    EXPECT_EQ(flashes(as("admin")), Json::array({pair("danger", "Incorrect password.")}));
    // A failed confirmation must not open the page. This view adds a warning of its own, which the
    // next line reads away so that the following round finds a single message.
    EXPECT_EQ(as("admin").get("/user/profile/2fa/setup").status, 302);
    flashes(as("admin"));
  }
  const Json first = open_setup("admin", "pass-admin");
  const auto again = as("admin").get("/user/profile/2fa/setup");
  EXPECT_EQ(again.location(), "/user/profile");
  EXPECT_EQ(flashes(as("admin")),
            Json::array({pair("warning", "Please confirm your password to setup 2FA.")}));
  // The same secret and code every time until it is switched off.
  const Json second = open_setup("admin", "pass-admin");
  // All values of the page are compared, the QR picture included, so nothing in it may vary
  // between two views.
  EXPECT_EQ(first, second);
  const std::string secret = first["secret"];
  // 32 base32 characters of 5 bits each make a secret of 160 bits.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(stored_user(admin_->uuid)->totp_secret, secret);
  // The secret is stored as soon as the page is opened, but it counts for nothing until a code has
  // been verified.
  EXPECT_FALSE(stored_user(admin_->uuid)->totp_enabled.value_or(false));
}

TEST_F(TotpTill, TheQrCodeCarriesTheAccountsProvisioningAddress) {
  {
    // A blank and an at sign in the address show that the label is escaped, as %20 and %40. The
    // admin case expects the user name as its label.
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(owner_->uuid));
    u->email = "ada lovelace@shop.example";
    s.add(u);
    s.commit();
  }
  struct Case {
    const char* actor;
    std::string account;
  } cases[] = {{"owner", "ada%20lovelace%40shop.example"}, {"admin", "admin"}};
  for (const Case& c : cases) {
    const Json page = open_setup(c.actor, std::string("pass-") + c.actor);
    const std::string secret = page["secret"];
    const std::string address =
        "otpauth://totp/Kovrinda:" + c.account + "?secret=" + secret + "&issuer=Kovrinda";
    // The address builder is checked apart from the page, so a failure shows whether the text or
    // the drawing is wrong. Making one side a std::string compares the characters, not the
    // pointers.
    EXPECT_EQ(
        totp::provisioning_uri(
            secret, c.actor == std::string("owner") ? "ada lovelace@shop.example" : "admin", "Kovrinda"),
        address);
    // The pictures are compared byte for byte, so level, box size and border have to equal those
    // the page draws with.
    qr::Options drawing;
    drawing.level = qr::Level::M;
    drawing.box_size = 10;
    drawing.border = 4;
    const std::string png = crypto::base64_decode(page["qr_b64"].get<std::string>());
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png, qr::png(address, drawing));
  }
}

TEST_F(TotpTill, ACodeOfTheCurrentStepEnablesItAndSwitchingOffClearsIt) {
  verify("owner", "123456");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Invalid request.")}));
  const std::string secret = open_setup("owner", "pass-owner")["secret"];
  verify("owner", "");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Invalid request.")}));
  // Taking off 30 seconds always lands in the step before: second 100 is in step 3, second 70 in
  // step 2. That code is refused, so no earlier step is tolerated.
  const std::string previous = totp::code_at(secret, unix_seconds(now_) - 30);
  EXPECT_EQ(verify("owner", previous).location(), "/user/profile/2fa/setup");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Invalid code. Please try again.")}));
  EXPECT_FALSE(stored_user(owner_->uuid)->totp_enabled.value_or(false));

  EXPECT_EQ(verify("owner", totp::code_at(secret, unix_seconds(now_))).location(), "/user/profile");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "2FA enabled successfully.")}));
  EXPECT_TRUE(stored_user(owner_->uuid)->totp_enabled.value_or(false));
  EXPECT_EQ(as("owner").get("/user/profile").last_template().values["totp_enabled"], true);

  for (const web::MultiDict& f : {web::MultiDict{{"password", "wrong"}}, web::MultiDict{}}) {
    as("owner").post("/user/profile/2fa/disable", form(f));
    EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Incorrect password.")}));
    // A refused switch-off keeps the secret, so the app already set up goes on working.
    EXPECT_EQ(stored_user(owner_->uuid)->totp_secret, secret);
  }
  as("owner").post("/user/profile/2fa/disable", form({{"password", "pass-owner"}}));
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "2FA disabled.")}));
  EXPECT_FALSE(stored_user(owner_->uuid)->totp_enabled.value_or(true));
  // Null and an empty string both count as cleared.
  EXPECT_TRUE(stored_user(owner_->uuid)->totp_secret.value_or("").empty());
  // The next set-up draws a new secret, so the old entry in the app cannot be used again.
  EXPECT_NE(open_setup("owner", "pass-owner")["secret"], secret);
}

TEST_F(TotpTill, FiveWrongCodesLockTheVerificationForFifteenMinutes) {
  const std::string secret = open_setup("owner", "pass-owner")["secret"];
  // Computed at each call, because the test moves the clock and a code belongs to one step.
  const auto right = [&] { return totp::code_at(secret, unix_seconds(now_)); };
  // Should the right code happen to be all zeros, another one is taken. The clock stands still
  // during the five tries, so the choice stays wrong.
  const std::string wrong = right() == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(verify("owner", wrong).location(), "/user/profile/2fa/setup");
    EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Invalid code. Please try again.")}));
  }
  // The fifth wrong code sets the lock and leads to the profile, no longer back to the set-up
  // page.
  EXPECT_EQ(verify("owner", wrong).location(), "/user/profile");
  const Json locked =
      Json::array({pair("danger", "Too many wrong authenticator codes. Try again in 15 minutes.")});
  EXPECT_EQ(flashes(as("owner")), locked);
  // 10 of the 15 minutes pass, so the message has to count down to 5.
  now_ += std::chrono::minutes(10);
  EXPECT_EQ(verify("owner", right()).location(), "/user/profile");
  EXPECT_EQ(flashes(as("owner")),
            Json::array({pair("danger", "Too many wrong authenticator codes. Try again in 5 minutes.")}));
  EXPECT_FALSE(stored_user(owner_->uuid)->totp_enabled.value_or(false)) << "the right code is refused too";
  // Another user is not touched by the owner's lock.
  const std::string admin_secret = open_setup("admin", "pass-admin")["secret"];
  EXPECT_EQ(verify("admin", totp::code_at(admin_secret, unix_seconds(now_))).location(), "/user/profile");
  EXPECT_TRUE(stored_user(admin_->uuid)->totp_enabled.value_or(false));

  // 10 and 5 minutes add up to exactly 15, and at that moment the lock is already over. The secret
  // from before the lock still holds.
  now_ += std::chrono::minutes(5);
  EXPECT_EQ(verify("owner", right()).location(), "/user/profile");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "2FA enabled successfully.")}));
  EXPECT_TRUE(stored_user(owner_->uuid)->totp_enabled.value_or(false));
}

TEST_F(TotpTill, TheEnabledAppRecoversAForgottenPassword) {
  // The set-up runs on the real clock here, as the recovery page does.
  now_ = orm::utc_now();
  const std::string secret = open_setup("admin", "pass-admin")["secret"];
  // Gives 1 to 30: at second 100 the remainder is 10, so 20 seconds are left.
  const auto step_left = [] { return 30 - unix_seconds(orm::utc_now()) % 30; };
  // With under 3 seconds left the step could turn between computing a code and its check. With 2
  // left it sleeps 3 and lands about one second into the next step.
  if (step_left() < 3) std::this_thread::sleep_for(std::chrono::seconds(step_left() + 1));
  // The sleep may have moved the real clock on, so the test clock is set again.
  now_ = orm::utc_now();
  ASSERT_EQ(verify("admin", totp::code_at(secret, unix_seconds(now_))).location(), "/user/profile");
  web::TestClient visitor(app());
  // Enabling took time too, so the margin is measured again before the code for the recovery is
  // computed.
  if (step_left() < 3) std::this_thread::sleep_for(std::chrono::seconds(step_left() + 1));
  const auto r = visitor.post(
      "/auth/recover_totp",
      form({{"username", "admin"}, {"totp_code", totp::code_at(secret, unix_seconds(orm::utc_now()))}}));
  // Only the start of the path is compared, which is enough to show that the code led on to the
  // password reset.
  EXPECT_NE(r.location().find("/auth/reset_password/"), std::string::npos) << r.location();
}

}  // namespace
}  // namespace kov::admin_testing
