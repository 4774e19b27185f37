// The cloud service's endpoints for tills, served by the real web server over the cloud stand-in with the
// real tables: device tokens issued, replaced and refused; the relay's mail through a real SMTP peer; its
// limits held by the cloud's counters, also under concurrent requests; bad input; nothing secret logged.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "cloud_service/password_reset.h"
#include "platform/crypto/crypto.h"
#include "platform/pg/pg.h"
#include "service/service_peer.h"
#include "support/log_capture.h"

namespace kov::service_testing {
namespace {

// The 43 is the length of 32 random bytes in unpadded URL-safe base64: 256 bits at six bits a
// character, rounded up.
std::string token43() { return crypto::token_urlsafe(32); }
// A reset link on a private shop address, with a fresh token per call. As ask() takes it as a
// default argument, two asks that name no link carry different ones.
std::string till_link() { return "http://192.168.1.20:8080/auth/reset_password/" + token43(); }

// The status stays 0 and the body null when no HTTP response came at all, so a dead connection
// matches none of the expected statuses.
struct Answer {
  int status = 0;
  json body;
};

// GoogleTest builds this fixture anew for each test, but the cloud behind cloud_env() does not
// belong to it. Tests therefore make their own stores, tills and addresses, so that rows and
// counters of one test do not meet another's.
class Service : public ::testing::Test {
 protected:
  // Opens a client of its own per call and changes no fixture state, which lets the concurrent
  // test call it from many threads at once.
  Answer post(const std::string& path, const std::string& body, const std::string& token = "") {
    httplib::Client client(service.url());
    client.set_read_timeout(20, 0);
    httplib::Headers headers;
    // An empty token leaves the header out altogether; it does not send a bare "Bearer ".
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto r = client.Post(path, headers, body, "application/json");
    if (!r) return {};
    // With exceptions off, a body that is not JSON becomes a discarded value, which is neither an
    // object nor equal to any expected answer.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Answer register_till(const CloudTill& t, const std::string& key = "") {
    return post("/api/device/register", json{{"store_uuid", t.store},
                                             {"device_id", t.device_uuid},
                                             {"device_key", key.empty() ? t.device_key : key},
                                             {"label", "Front till"}}
                                            .dump());
  }
  // Registers the till and hands back the new token, which ends the one issued before: call it
  // once per till unless replacement is the point. EXPECT is used because ASSERT needs a function
  // returning void. After a refusal with a JSON object the result is "", and ask() then sends no
  // token.
  std::string token_of(const CloudTill& t) {
    Answer a = register_till(t);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("device_token", "");
  }
  Answer ask(const std::string& token, const std::string& email, const std::string& link = till_link(),
             const std::string& name = "") {
    return post("/api/password_reset/send",
                json{{"email", email}, {"name", name}, {"reset_url", link}}.dump(), token);
  }
  static std::string address() { return "o" + cloud::new_uuid().substr(0, 12) + "@shop.test"; }

  // Member order matters. The log capture comes first so that it is there while the service
  // starts, and the SMTP peer must exist before its port is passed on. Destruction runs backwards,
  // so the server stops before the peer and the capture go.
  kov::testing::LogCapture log{"app"};
  auth_testing::SmtpPeer smtp;
  CloudServicePeer service{smtp.port()};
};

TEST_F(Service, ATokenIsIssuedForAnEnrolledTillAndReplacedByTheNextOne) {
  const CloudTill till = enrolled_till();
  const std::string first = token_of(till);
  ASSERT_EQ(first.size(), 64u);
  // The cloud keeps only the token's digest, on the till's one row.
  cloud::Reply rows = cloud::Caller::service().get("devices?device_id=eq." + till.device_uuid);
  ASSERT_EQ(rows.status, 200) << rows.body;
  ASSERT_EQ(rows.data().size(), 1u);
  EXPECT_EQ(rows.data()[0]["token_hash"], crypto::sha256_hex(first));
  EXPECT_EQ(rows.data()[0]["store_uuid"], till.store);
  // Searches the raw reply and not one field, so the plain token turning up in any column would
  // fail here.
  EXPECT_EQ(rows.body.find(first), std::string::npos);

  const std::string email = address();
  cloud_user(till.store, email, "owner");
  // Shows that the first token works before it is replaced; the 401 further down is then due to
  // the second registration.
  const Answer first_ask = ask(first, email);
  EXPECT_EQ(first_ask.status, 200) << first_ask.body.dump();

  const std::string second = token_of(till);
  EXPECT_NE(second, first);
  Answer stale = ask(first, email);
  EXPECT_EQ(stale.status, 401);
  // The error is unknown_device and not revoked_device: the row now holds the second token's
  // digest, so the first matches nothing.
  EXPECT_EQ(stale.body, (json{{"error", "unknown_device"}}));
  EXPECT_EQ(ask(second, email).body["sent"], true);
  EXPECT_EQ(cloud::Caller::service().get("devices?device_id=eq." + till.device_uuid).data().size(), 1u);
}

TEST_F(Service, RegistrationNeedsTheTillsActiveKeyInItsStore) {
  const CloudTill till = enrolled_till();
  const CloudTill other = enrolled_till();
  // The table separates two answers: 403 for a well-formed request whose store, till and key do
  // not belong together, 400 for input that cannot be read as a registration. The deeply nested
  // case has balanced brackets, and must get an ordinary 400; a server brought down by it would
  // show as status 0.
  struct Case {
    std::string what, body;
    int status;
  } cases[] = {
      {"wrong key",
       json{{"store_uuid", till.store}, {"device_id", till.device_uuid}, {"device_key", "dk-wrong"}}.dump(),
       403},
      {"another store's key",
       json{{"store_uuid", till.store}, {"device_id", till.device_uuid}, {"device_key", other.device_key}}
           .dump(),
       403},
      {"another store",
       json{{"store_uuid", other.store}, {"device_id", till.device_uuid}, {"device_key", till.device_key}}
           .dump(),
       403},
      {"no key", json{{"store_uuid", till.store}, {"device_id", till.device_uuid}}.dump(), 400},
      {"store not a uuid",
       json{{"store_uuid", "store-1"}, {"device_id", till.device_uuid}, {"device_key", till.device_key}}
           .dump(),
       400},
      {"key not a text",
       json{{"store_uuid", till.store}, {"device_id", till.device_uuid}, {"device_key", 5}}.dump(), 400},
      {"an array", "[1]", 400},
      {"broken JSON", "{\"store_uuid\":", 400},
      {"no body", "", 400},
      {"nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']'), 400},
  };
  for (const auto& c : cases) {
    Answer a = post("/api/device/register", c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_TRUE(a.body.is_object() && a.body.contains("error") && !a.body.contains("device_token")) << c.what;
  }
  // Each triple departs from an enrolled till in one respect: the active flag, the status, or the
  // revoked mark. One departure is enough for a 403. The first element spells out the tuple type
  // for the other two.
  for (const auto& [status, active, revoked] :
       {std::tuple{"active", false, false}, {"pending", true, false}, {"active", true, true}}) {
    const CloudTill inactive = enrolled_till(cloud::new_store(), status, active, revoked);
    EXPECT_EQ(register_till(inactive).status, 403) << status << active << revoked;
  }
  // None of the refused attempts above, made in this till's name, may have left a token row
  // behind.
  EXPECT_TRUE(cloud::Caller::service().get("devices?device_id=eq." + till.device_uuid).data().empty());
}

TEST_F(Service, ARevokedSuspendedOrUnknownTokenNoLongerResolves) {
  const CloudTill till = enrolled_till();
  const std::string token = token_of(till);
  const std::string email = address();
  cloud_user(till.store, email, "owner");
  ASSERT_EQ(ask(token, email).status, 200);

  // The portal suspends the till in the registry.
  ASSERT_EQ(cloud::Caller::service()
                    .patch("device_registry?uuid=eq." + till.device_uuid, {{"is_active", false}})
                    .status /
                100,
            2);
  // The token row was not touched, only the registry row, so a 401 here means that the registry is
  // consulted on every ask and not just at registration.
  Answer suspended = ask(token, email);
  EXPECT_EQ(suspended.status, 401);
  EXPECT_EQ(suspended.body, (json{{"error", "revoked_device"}}));
  EXPECT_EQ(register_till(till).status, 403) << "a suspended till gets no new token either";

  // A second till is needed because the first is already suspended. This one stays active in the
  // registry, so the mark on its token row must be enough by itself.
  const CloudTill marked = enrolled_till();
  const std::string marked_token = token_of(marked);
  {
    // `revoked` on the token row: only the operators set it, straight in the database.
    const std::string dsn = cloud::cloud_env().pg_dsn;
    pg::PgConnection admin(dsn);
    admin.exec("UPDATE public.devices SET revoked = true WHERE device_id = $1", {marked.device_uuid});
  }
  EXPECT_EQ(ask(marked_token, email).body, (json{{"error", "revoked_device"}}));
  EXPECT_EQ(register_till(marked).status, 403) << "re-registering does not lift the mark";

  // A bare "Bearer " and another scheme count as no token at all. The last case has the length of
  // a real token, 64 characters, but belongs to no till.
  struct Case {
    std::string header;
    std::string error;
  } cases[] = {{"", "missing_device_token"},
               {"Bearer ", "missing_device_token"},
               {"Basic abc", "missing_device_token"},
               {"Bearer " + std::string(64, 'x'), "unknown_device"}};
  for (const auto& c : cases) {
    // post() cannot be used here: it puts "Bearer " before the token itself, while these cases
    // need the header exactly as written.
    httplib::Client client(service.url());
    httplib::Headers headers;
    if (!c.header.empty()) headers.emplace("Authorization", c.header);
    auto r =
        client.Post("/api/password_reset/send", headers, json{{"email", email}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << c.header;
    EXPECT_EQ(json::parse(r->body), (json{{"error", c.error}})) << c.header;
  }
}

TEST_F(Service, TheRelayMailsAnOwnerOfTheTillsOwnStoreOnly) {
  const CloudTill till = enrolled_till();
  const CloudTill other = enrolled_till();
  const std::string token = token_of(till);
  const std::string owner = address(), admin = address(), cashier = address(), blocked = address(),
                    deleted = address(), elsewhere = address();
  cloud_user(till.store, owner, "owner", "Olga Owner");
  // The stored name is empty, so that the greeting further down has to come from the name the till
  // sends, "Ada".
  cloud_user(till.store, admin, "admin", "");
  cloud_user(till.store, cashier, "cashier");
  cloud_user(till.store, blocked, "owner", "B", true);
  cloud_user(till.store, deleted, "admin", "D", false, true);
  cloud_user(other.store, elsewhere, "owner");

  const std::string link = till_link();
  std::string upper = owner;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer a = ask(token, "  " + upper + " ", "  " + link + " ");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, (json{{"sent", true}, {"reason", ""}}));
  auto mails = smtp.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], owner) << "the normalised address";
  EXPECT_EQ(mails[0]["subject"], "Kovrinda \u2014 Password Reset Request");
  std::string text = mails[0]["text"];
  // Mail lines end in CRLF; without the carriage returns the greeting can be compared with a plain
  // newline.
  std::erase(text, '\r');
  EXPECT_EQ(text.rfind("Hi Olga Owner,\n", 0), 0u) << text;
  EXPECT_NE(text.find(link), std::string::npos) << "the link as the till sent it";
  EXPECT_EQ(text.find("inside your shop"), std::string::npos) << "the cloud form of the mail";

  EXPECT_EQ(ask(token, admin, till_link(), "Ada").body["sent"], true);
  EXPECT_EQ(smtp.messages().back()["text"].get<std::string>().rfind("Hi Ada,", 0), 0u);
  // Another till of the store, so that the device's hourly allowance covers these five.
  const std::string second_token = token_of(enrolled_till(till.store));
  // Cashier, blocked, deleted, another store's owner and an unknown address get the same answer,
  // so the till cannot tell which it was. These asks count too: the first till has spent two of
  // its five, and five more would end in device_limit.
  for (const std::string& refused : {cashier, blocked, deleted, elsewhere, address()}) {
    Answer r = ask(second_token, refused);
    EXPECT_EQ(r.status, 200) << refused;
    EXPECT_EQ(r.body, (json{{"sent", false}, {"reason", "no_such_owner"}})) << refused;
  }
  EXPECT_EQ(smtp.messages().size(), 2u);

  struct Bad {
    std::string email, link;
    int status;
    std::string reason;
  } bad[] = {{"not-an-address", till_link(), 400, "bad_email"},
             {"", till_link(), 400, "bad_email"},
             {owner, "https://attacker.example/auth/reset_password/" + token43(), 400, "bad_reset_url"},
             {owner, till_link() + "?x=1", 400, "bad_reset_url"},
             {owner, "http://100.64.0.1/auth/reset_password/" + token43(), 400, "bad_reset_url"}};
  for (const auto& b : bad) {
    Answer r = ask(token, b.email, b.link);
    EXPECT_EQ(r.status, b.status) << b.email << " " << b.link;
    EXPECT_EQ(r.body, (json{{"sent", false}, {"reason", b.reason}}));
  }
  // The token is valid, so the 400 is about the body.
  for (const char* body : {"[1]", "\"text\"", "{broken", ""}) {
    Answer r = post("/api/password_reset/send", body, token);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.body.contains("error")) << body;
  }
  EXPECT_EQ(smtp.messages().size(), 2u);

  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(till.device_key), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(link), std::string::npos) << line.text;
    // The path alone is searched for as well, which catches the other links of this test and not
    // just the first.
    EXPECT_EQ(line.text.find("/auth/reset_password/"), std::string::npos) << line.text;
  }
}

TEST_F(Service, EachLimitRefusesWithItsReason) {
  const CloudTill till = enrolled_till();
  const std::string token = token_of(till);
  // Per address: three asks an hour, whoever the address belongs to.
  const std::string owner = address();
  cloud_user(till.store, owner, "owner");
  std::vector<int> statuses;
  // Even rounds put a space before the address, odd ones do not. Both spellings must fall on one
  // counter, or the fourth ask would still pass.
  for (int i = 0; i < 4; ++i) statuses.push_back(ask(token, i % 2 ? owner : " " + owner).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429}));
  EXPECT_EQ(ask(token, owner).body, (json{{"sent", false}, {"reason", "address_limit"}}));
  EXPECT_EQ(smtp.messages().size(), 3u);
  // Per device: five asks an hour; the refused ones above did not count, the sent ones did.
  EXPECT_EQ(ask(token, address()).body["reason"], "no_such_owner");
  EXPECT_EQ(ask(token, address()).body["reason"], "no_such_owner");
  // Three sent and two without an owner make five, so this sixth ask is over the device's limit.
  // The address is new, which rules out address_limit as the reason.
  Answer limited = ask(token, address());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, (json{{"sent", false}, {"reason", "device_limit"}}));
  // Input refused before the counters costs nothing: a fresh till is not limited by the one above.
  const CloudTill fresh = enrolled_till(till.store);
  EXPECT_EQ(ask(token_of(fresh), address()).body["reason"], "no_such_owner");

  // The day's total counts every store; the function takes the limits it is given.
  const auto call = [](const std::string& device, int total) {
    // Store, device and address hash are new on each call, so their own counters start empty and
    // the total alone decides.
    return cloud::Caller::service()
        .rpc("password_reset_allowed", {{"p_store_uuid", cloud::new_uuid()},
                                        {"p_device_id", device},
                                        {"p_email_hash", crypto::sha256_hex(cloud::new_uuid())},
                                        {"p_device_per_hour", 5},
                                        {"p_email_per_hour", 3},
                                        {"p_total_per_day", total}})
        .data();
  };
  EXPECT_EQ(call(cloud::new_uuid(), 1'000'000), (json{{"allowed", true}, {"reason", ""}}));
  // A total of 1 is already used up by the asks counted earlier in this test, although they came
  // from another store.
  EXPECT_EQ(call(cloud::new_uuid(), 1), (json{{"allowed", false}, {"reason", "daily_limit"}}));
  // A limit of zero is refused as not configured; it does not mean "no limit".
  EXPECT_EQ(call(cloud::new_uuid(), 0), (json{{"allowed", false}, {"reason", "limits_unconfigured"}}));

  // Only the service role reaches the counters and the tokens.
  cloud::Reply anon =
      cloud::Caller::anon(till.store).rpc("password_reset_allowed", {{"p_store_uuid", till.store}});
  EXPECT_NE(anon.status, 200) << anon.body;
  EXPECT_NE(cloud::Caller::anon(till.store).get("devices").status, 200);
  // The key is the till's real one and the digest has the right length, so the arguments
  // themselves give no ground for refusal.
  EXPECT_NE(cloud::Caller::anon(till.store)
                .rpc("register_device_token", {{"p_store_uuid", till.store},
                                               {"p_device_id", till.device_uuid},
                                               {"p_device_key", till.device_key},
                                               {"p_token_hash", std::string(64, 'a')}})
                .status,
            200);
}

// The server runs 16 threads, so asks for one address overlap. A counter that was read first and
// raised later could let a fourth mail through.
TEST_F(Service, FiftyConcurrentAsksSendNoMoreThanTheLimit) {
  const CloudTill till = enrolled_till();
  const std::string token = token_of(till);
  const std::string owner = address();
  cloud_user(till.store, owner, "owner");
  std::atomic<int> sent{0}, limited{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      Answer a = ask(token, owner);
      // The status is tested first, so the body is looked into only after a 200.
      if (a.status == 200 && a.body["sent"] == true) {
        ++sent;
      } else if (a.status == 429) {
        ++limited;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), cloud_service::ADDRESS_PER_HOUR);
  // With three asks an hour per address, 47 of the 50 are refused. The address limit is reached
  // before the device's five.
  EXPECT_EQ(limited.load(), 50 - cloud_service::ADDRESS_PER_HOUR);
  // Timeouts, lost connections and server errors land in this counter, so none of them can pass
  // for a refusal.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(smtp.messages().size(), static_cast<std::size_t>(cloud_service::ADDRESS_PER_HOUR));
}

class ServiceWithoutMail : public ::testing::Test {
 protected:
  // Port 0 leaves the mail settings out, so the service runs without a mail account.
  CloudServicePeer service{0};
};

TEST_F(ServiceWithoutMail, RefusesBeforeCountingAnything) {
  const CloudTill till = enrolled_till();
  httplib::Client client(service.url());
  auto reg = client.Post(
      "/api/device/register",
      json{{"store_uuid", till.store}, {"device_id", till.device_uuid}, {"device_key", till.device_key}}
          .dump(),
      "application/json");
  ASSERT_TRUE(reg);
  const std::string token = json::parse(reg->body)["device_token"];
  // One ask more than the device allowance, all for one address. If they were counted, 429 would
  // appear from the fourth on; instead all of them get 503. The address has no user row either, so
  // the answer comes before the owner is looked up.
  for (int i = 0; i < cloud_service::DEVICE_PER_HOUR + 1; ++i) {
    auto r =
        client.Post("/api/password_reset/send", {{"Authorization", "Bearer " + token}},
                    json{{"email", "olga@shop.test"}, {"reset_url", till_link()}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // Compares the text itself, which also fixes the order of the keys; a comparison of parsed
    // JSON would not notice it.
    EXPECT_EQ(r->body, R"({"sent":false,"reason":"mail_unconfigured"})");
  }
}

}  // namespace
}  // namespace kov::service_testing
