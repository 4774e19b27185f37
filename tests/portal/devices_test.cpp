// Tills from the portal: enrolment codes (shape, lifetime, the digest the till computes, what is shown
// and what is never logged), the devices page, and revoking and reassigning a till (its cloud-service
// token included).
#include <regex>

#include "cloud_service/device_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/sys/testing.h"
#include "portal/portal_fixture.h"
#include "routes/auth/blueprint.h"
#include "routes/portal/blueprint.h"

namespace kov::portal_testing {
namespace {

TEST(EnrolmentCode, ThreeGroupsOfTheAlphabetFromEveryByte) {
  sys::TestRandom random;
  const std::regex shape("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$");
  std::set<char> seen;
  // 200 codes of 12 symbols make 2400 draws, about 75 for each symbol, which is ample for all of
  // them to appear.
  for (int i = 0; i < 200; ++i) {
    const std::string code = routes::portal::generate_activation_code(random);
    ASSERT_TRUE(std::regex_match(code, shape)) << code;
    for (char c : code) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 33u) << "all 32 symbols and the hyphen turn up";
}

TEST(EnrolmentCode, LifetimeFromTheForm) {
  // An absent or blank field means 60 minutes, and a number is brought into the range 15 to 1440:
  // 5 and -3 become 15, 2000 becomes 1440. An expected nullopt means the field is refused; "60m"
  // is, and not read as 60. The twenty-digit number exceeds 64 bits, yet it counts as too large
  // and not as malformed.
  const std::vector<std::pair<std::optional<std::string>, std::optional<int>>> cases = {
      {std::nullopt, 60},
      {"", 60},
      {"  ", 60},
      {"5", 15},
      {"15", 15},
      {"1440", 1440},
      {"2000", 1440},
      {"-3", 15},
      {" 90 ", 90},
      {"abc", std::nullopt},
      {"12.5", std::nullopt},
      {"60m", std::nullopt},
      {"99999999999999999999", 1440}};
  for (const auto& [field, expected] : cases)
    EXPECT_EQ(routes::portal::code_lifetime(field), expected) << field.value_or("<absent>");
}

TEST(EnrolmentCode, BranchCodeAsTypedOrFromTheName) {
  // A typed code is trimmed, upper-cased and cut to six characters with its hyphens kept, so "
  // ab-cd-ef " gives "AB-CD-". Without one, the letters and digits of the name are used: "Ikeja
  // Main" gives "IKEJAM", and a name with none gives an empty code. The last case shows that é is
  // upper-cased as a letter; CAFÉ9 is five characters though six bytes in UTF-8.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {{"", "Ikeja Main", "IKEJAM"},
                                                                                {" ab-cd-ef ", "x", "AB-CD-"},
                                                                                {" xyz ", "x", "XYZ"},
                                                                                {"", "!!!", ""},
                                                                                {"", "Café 9", "CAFÉ9"}};
  for (const auto& [typed, name, expected] : cases)
    EXPECT_EQ(routes::portal::branch_code(typed, name), expected) << typed << "/" << name;
}

class Devices : public PortalSite {
 protected:
  void SetUp() override {
    o = owner();
    // A fatal failure in SetUp keeps the test body from running, so each test can rely on client()
    // being signed in as this owner.
    ASSERT_EQ(sign_in(o.username).status, 302);
  }
  // Reads the rows from the cloud itself and not from a page, so a test sees what was really
  // written.
  Json codes_of_store() { return cloud_rows("device_activation", {{"store_uuid", "eq." + o.store}}); }
  // A till of the owner's store (or of `of`), as enrolment leaves it.
  std::string till(const std::string& name = "Front till", const Owner* of = nullptr) {
    // A null `of` stands for the fixture's own owner. The result is the uuid of the till, which
    // the addresses and registry look-ups below use.
    return enrolled_till(of ? *of : o, name);
  }
  Owner o;
};

TEST_F(Devices, ACodeIsShownOnceKeptInTheSessionAndStoredOnlyAsTheTillsDigest) {
  web::TestResponse r =
      post("/portal/devices/generate_code",
           {{"branch_uuid", " " + o.branch + " "}, {"expires_mins", ""}, {"device_label", "  "}});
  ASSERT_EQ(r.status, 302);
  const Json s = session();
  // The stored row has no readable code, so the session is where the test learns what the owner
  // was shown.
  const std::string code = s["last_activation_code"];
  EXPECT_EQ(s["last_activation_branch"], "High Street");
  EXPECT_EQ(s["last_activation_expires"], 60) << "a blank lifetime is an hour";

  const Json rows = codes_of_store();
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0];
  // The hyphens of a code sit at positions 4 and 9, so the pieces start at 0, 5 and 10. The
  // variants are the code as shown, with leading spaces, run together, and with spaces for
  // hyphens.
  for (const std::string& typed :
       {code, std::string("  ") + code, code.substr(0, 4) + code.substr(5, 4) + code.substr(10),
        code.substr(0, 4) + " " + code.substr(5, 4) + " " + code.substr(10)}) {
    std::string lower = typed;
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // hash_code belongs to the sign-in routes, while the stored digest was written by the portal.
    // The two must agree for every way of typing the code, or a till could not redeem it.
    EXPECT_EQ(routes::auth::hash_code(lower), row["activation_code_hash"]) << typed;
  }
  EXPECT_EQ(row["activation_code_prefix"], code.substr(0, 4));
  // The column may be missing or null, but the blanks typed into the form must not be stored as a
  // label.
  EXPECT_FALSE(row.contains("device_label") && !row["device_label"].is_null());
  const auto created = tz::parse_iso(row["created_at"].get<std::string>());
  const auto expires = tz::parse_iso(row["expires_at"].get<std::string>());
  ASSERT_TRUE(created && expires);
  // 60 minutes are 3600 seconds; the two seconds of tolerance allow for the stamps being taken at
  // slightly different moments.
  EXPECT_NEAR(std::chrono::duration<double>(*expires - *created).count(), 3600, 2);
  for (const auto& [column, value] : row.items()) EXPECT_NE(value, code) << column << " holds the code";

  // The devices page shows it; the event masks it; no log line carries it.
  web::TestResponse page = client().get(r.location());
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(code), std::string::npos);
  EXPECT_EQ(page.last_template().context["pending_codes"].size(), 1u);
  // Four of the twelve symbols are kept in the message, the same four as the stored prefix, and
  // the other eight are masked.
  EXPECT_EQ(log_messages(o.store), std::vector<std::string>{"Activation code " + code.substr(0, 4) +
                                                            "-XXXX-XXXX generated for branch 'High Street'"});
  for (const auto& line : log_.lines()) EXPECT_EQ(line.text.find(code), std::string::npos) << line.text;
}

TEST_F(Devices, RefusedCodeRequestsWriteNothing) {
  // The other owner's branch is a real one, so its refusal comes from the store it belongs to and
  // not from a missing row.
  const Owner other = owner("Other Shop");
  const std::string inactive = branch(o.store, "Sleepy", false);
  struct Case {
    web::MultiDict form;
    std::string message;
  };
  // The first case names a valid branch, so only the lifetime can be at fault. A foreign, an
  // inactive and a blank branch all get the same message, which does not tell the owner that
  // another store's branch exists.
  const std::vector<Case> cases = {
      {{{"branch_uuid", o.branch}, {"expires_mins", "abc"}}, "Invalid lifetime."},
      {{{"branch_uuid", other.branch}}, "Please select a valid active branch."},
      {{{"branch_uuid", inactive}}, "Please select a valid active branch."},
      {{{"branch_uuid", ""}}, "Please select a valid active branch."},
  };
  for (const Case& c : cases) {
    web::TestResponse r = post("/portal/devices/generate_code", c.form);
    EXPECT_EQ(flashes(r), Json::array({{"danger", c.message}})) << c.message;
  }
  EXPECT_TRUE(codes_of_store().empty());
  // A code for the foreign branch might have been filed under that branch's store, so both stores
  // are searched.
  EXPECT_TRUE(cloud_rows("device_activation", {{"store_uuid", "eq." + other.store}}).empty());
}

TEST_F(Devices, TillsOfOneNameAreToldApartByTheirIds) {
  // Enrolment names every till of a branch the same; the owner picks which to revoke by its id.
  const std::string front = till("Ikeja — Shop"), back = till("Ikeja — Shop");
  const web::TestResponse page = client().get("/portal/devices");
  ASSERT_EQ(page.status, 200);
  for (const std::string& id : {front, back}) {
    // Cuts the page down to the table row of one till. If the marker is missing, find returns npos
    // and substr throws, which fails the test.
    const std::string row = page.body.substr(page.body.find("data-device=\"" + id + "\""));
    const std::string cell = row.substr(0, row.find("</tr>"));
    // The full id also stands in the row's attribute, so the search includes the surrounding
    // markup to match only the text the owner can see.
    EXPECT_NE(cell.find(">" + id.substr(0, 8) + "</span>"), std::string::npos) << cell;
  }
}

TEST_F(Devices, RevokeAndReassignChangeOnlyTheStoresOwnTills) {
  const std::string device = till();
  const Owner other = owner("Other Shop");
  // The target branch is inactive. Reassigning accepts it, although a request for an enrolment
  // code on such a branch is refused.
  const std::string second = branch(o.store, "Annex", false);

  web::TestResponse r = post("/portal/devices/" + device + "/revoke", {{"reason", " Lost "}});
  EXPECT_EQ(flashes(r), Json::array({{"warning", "Device \"Front till\" revoked."}}));
  Json row = cloud_row("device_registry", device);
  EXPECT_EQ(row["activation_status"], "revoked");
  EXPECT_EQ(row["is_active"], false);
  EXPECT_EQ(row["revoked_reason"], "Lost");
  EXPECT_FALSE(row["revoked_at"].is_null());
  // Because the key survives the revoke, the reassignment further down can put the same till back
  // to work without enrolling it again.
  EXPECT_EQ(row["device_key"], "dk-" + device) << "the credential stays";

  web::TestResponse page = client().get("/portal/devices");
  const Json listed = page.last_template().context["devices"];
  ASSERT_EQ(listed.size(), 1u) << "a revoked till is still listed";
  // The key is looked for twice, in the data handed to the template and in the finished page,
  // since either could carry it.
  EXPECT_FALSE(listed[0].contains("device_key")) << "no page carries a till's key";
  EXPECT_EQ(page.body.find("dk-" + device), std::string::npos);

  r = post("/portal/devices/" + device + "/reassign", {{"branch_uuid", other.branch}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Invalid branch."}}));
  r = post("/portal/devices/" + device + "/reassign", {{"branch_uuid", second}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Device reassigned to Annex."}}));
  row = cloud_row("device_registry", device);
  // Reassigning does more than move the till: it makes it active again and clears both the time
  // and the reason of the revoke.
  EXPECT_EQ(row["activation_status"], "active");
  EXPECT_EQ(row["is_active"], true);
  EXPECT_EQ(row["branch_uuid"], second);
  EXPECT_TRUE(row["revoked_at"].is_null());
  EXPECT_TRUE(row["revoked_reason"].is_null());

  flashes(post("/portal/devices/" + device + "/revoke"));
  EXPECT_EQ(cloud_row("device_registry", device)["revoked_reason"], "Revoked by owner") << "absent reason";
  // The third entry carries the default reason, so the log and the registry row record the same
  // text when the form sends none.
  EXPECT_EQ(
      log_messages(o.store),
      (std::vector<std::string>{"Device 'Front till' revoked: Lost", "Device 'Front till' → branch 'Annex'",
                                "Device 'Front till' revoked: Revoked by owner"}));

  // Another owner's till, whatever its uuid, is not found here.
  const std::string foreign = cloud::new_uuid();
  r = post("/portal/devices/" + foreign + "/revoke");
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Device not found."}}));
}

// The cloud service's token of a revoked till is marked and refused at once, even should the registry
// row turn active again by another road; putting the till back to work lifts the mark.
// The portal is the cloud service behind a TLS proxy: its pages are https, the requests it sees http.
TEST_F(Devices, ARevokeOrSignInFromAnotherSiteIsRefused) {
  const std::string device = till();
  struct Case {
    const char* name;
    web::Headers headers;
    bool served;
  };
  // The served case has to stay last, because it revokes the till and the refused cases expect to
  // find it active. The Referer case sends no Origin, so the check must fall back on it. The port
  // case shows that a matching host name is not enough.
  const std::vector<Case> cases = {
      {"another site", {{"Origin", "https://evil.example"}}, false},
      {"another site by Referer", {{"Referer", "https://evil.example/portal/devices"}}, false},
      {"an opaque origin", {{"Origin", "null"}}, false},
      {"another port of the host", {{"Origin", "https://localhost:8443"}}, false},
      {"the portal's own page", {{"Origin", "https://localhost"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::RequestOptions request;
    request.form = {{"reason", "Lost"}};
    request.headers = c.headers;
    // client() is signed in as the owner throughout, so the headers alone decide whether the
    // request is served.
    const web::TestResponse r = client().post("/portal/devices/" + device + "/revoke", request);
    const Json row = cloud_row("device_registry", device);
    if (c.served) {
      EXPECT_EQ(r.status, 302) << r.body;
      EXPECT_EQ(row["activation_status"], "revoked");
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_NE(r.body.find("This request came from another site and was refused."), std::string::npos);
      EXPECT_EQ(row["activation_status"], "active") << "nothing is written";
      EXPECT_TRUE(row["revoked_at"].is_null());
    }
  }

  // A new browser has no session yet. The refused sign-in must leave it without one, which the
  // redirect of the devices page shows; the same form from the portal's own origin then works, so
  // the header was the only obstacle.
  std::unique_ptr<web::TestClient> browser = another_browser();
  web::RequestOptions login;
  login.form = {{"username", o.username}, {"password", PASSWORD}};
  login.headers = {{"Origin", "https://evil.example"}};
  EXPECT_EQ(browser->post("/auth/login", login).status, 403);
  EXPECT_EQ(browser->get("/portal/devices").status, 302) << "not signed in";
  login.headers = {{"Origin", "https://localhost"}};
  EXPECT_EQ(browser->post("/auth/login", login).status, 302);
  EXPECT_EQ(browser->get("/portal/devices").status, 200);
}

TEST_F(Devices, RevokingMarksTheTillsServiceTokenAndReassigningLiftsIt) {
  const std::string device = till();
  const Owner other = owner("Other Shop");
  const std::string foreign_device = till("Their till", &other);
  // Registers a fresh token for a till with the service key. The cloud receives only the token's
  // hash, so the plain token is returned for the checks below. The device key follows the "dk-"
  // pattern of the fixture's tills.
  const auto register_token = [](const std::string& store, const std::string& uuid) {
    const std::string token = cloud_service::generate_device_token();
    cloud::Reply r = cloud::Caller::service().rpc("register_device_token",
                                                  {{"p_store_uuid", store},
                                                   {"p_device_id", uuid},
                                                   {"p_device_key", "dk-" + uuid},
                                                   {"p_token_hash", cloud_service::hash_device_token(token)}});
    EXPECT_EQ(r.data(), (Json{{"registered", true}})) << r.body;
    return token;
  };
  const std::string token = register_token(o.store, device);
  const std::string foreign_token = register_token(other.store, foreign_device);
  // The access holds a pointer to the settings of the running app, so it is only good while that
  // app lives.
  const cloud_service::AdminAccess access{&app().settings(), nullptr};
  // The second half of the result is the reason for a refusal; an empty one means the token is
  // accepted.
  const auto reason = [&](const std::string& t) { return cloud_service::resolve_device_token(access, t).second; };
  ASSERT_EQ(reason(token), "");

  flashes(post("/portal/devices/" + device + "/revoke"));
  // The mark is kept in the devices table, apart from the till's row in device_registry. That is
  // why the patch below can turn the registry row active and leave the mark standing.
  EXPECT_EQ(cloud_rows("devices", {{"device_id", "eq." + device}})[0]["revoked"], true);
  EXPECT_EQ(reason(token), "revoked_device");
  // the registry row made active again behind the portal's back: the mark alone still refuses
  cloud::Reply back = cloud::Caller::service().patch("device_registry" + cloud::query({{"uuid", "eq." + device}}),
                                                     {{"activation_status", "active"},
                                                      {"is_active", true},
                                                      {"revoked_at", nullptr}});
  ASSERT_LT(back.status, 300) << back.body;
  EXPECT_EQ(reason(token), "revoked_device");

  const std::string second = branch(o.store, "Annex", false);
  flashes(post("/portal/devices/" + device + "/reassign", {{"branch_uuid", second}}));
  EXPECT_EQ(cloud_rows("devices", {{"device_id", "eq." + device}})[0]["revoked"], false);
  // The same token is accepted again, so lifting the mark is enough and the till needs no new
  // registration.
  EXPECT_EQ(reason(token), "");

  // the owner's key marks no till of another store, and a till's own key marks none
  cloud::Reply by_till = cloud::Caller::anon().header("x-store-uuid", other.store)
                             .header("x-device-key", "dk-" + foreign_device)
                             .rpc("set_device_token_revoked", {{"p_device_id", foreign_device}});
  // The till presents its own store and its own key and names itself, and is still refused:
  // marking takes more than a till's credential.
  EXPECT_EQ(by_till.status, 403) << by_till.body;
  flashes(post("/portal/devices/" + foreign_device + "/revoke"));
  // Had the owner's revoke reached the other store's till, the reason here would be
  // "revoked_device", as it was for their own.
  EXPECT_EQ(reason(foreign_token), "");
}

}  // namespace
}  // namespace kov::portal_testing
