// Enrolment with a one-time code by the page and by JSON, the reactivation of a revoked till, the
// initial synchronisation and deactivation, against the cloud's real enrolment function.
#include <filesystem>
#include <fstream>

#include "auth/auth_fixture.h"
#include "cloud_client/supabase_client.h"
#include "models/wire.h"
#include "models/logs.h"
#include "sync/engine/pull_progress.h"

namespace kov::auth_testing {
namespace {

using Enrolment = AuthTill;

// The query is appended to the path as it stands, so a caller passes its own question mark, as in
// "?revoked=1". Nothing is checked here: a success answers 302 and a refusal 200 with the form
// again, and each test states which it expects.
web::TestResponse enrol_page(web::TestClient& client, const std::string& code,
                             const std::string& query = "") {
  web::RequestOptions o;
  o.form = {{"activation_code", code}};
  return client.post("/auth/activate" + query, o);
}

// The body is sent as given, so a test can post an empty object or a JSON null as well as a code.
web::TestResponse enrol_json(web::TestClient& client, const Json& body) {
  web::RequestOptions o;
  o.json = body;
  return client.post("/auth/api/activate", o);
}

// Reads the cloud's row as the service caller, so the answer does not depend on the till's own
// key. A uuid without a row gives a null Json, which callers use to prove that no row was made; a
// caller that needs the row asserts is_object first, since fields cannot be read from null.
Json cloud_device(const std::string& uuid) {
  cloud::Reply r = cloud::Caller::service().get("device_registry" + cloud::query({{"uuid", "eq." + uuid}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.data().empty() ? Json() : r.data()[0];
}

// The till's device record has to exist before the code is posted, because enrolment without one
// is refused. After the request the same facts are read in three places that must agree: the
// cloud's row, the settings and the till's own record.
TEST_F(Enrolment, ACodeEnrolsTheTillOnceByThePage) {
  online();
  const CloudOwner owner = cloud_owner("owner-pass");
  const std::string device = own_device_record();
  const std::string code = cloud_code(owner);

  // The blanks around the code must not matter: it has to enrol as if it had been typed bare.
  auto r = enrol_page(client(), "  " + code + "  ");
  ASSERT_EQ(r.status, 302);
  // The store's uuid travels in the address because the loading page needs it: without the
  // parameter that page sends the browser back to /auth/activate.
  EXPECT_EQ(r.location(), "/auth/initial_sync?store_uuid=" + owner.store);
  EXPECT_EQ(flashes(r), (Json::array({{"success",
                                       "Device activated for High Street \u2014 Cloud Shop. Pulling store "
                                       "data\u2026"}})))
      << "the loading page shows it, then the sign-in page";

  const Json row = cloud_device(device);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["store_uuid"], owner.store);
  EXPECT_EQ(row["activation_status"], "active");
  web::Settings& settings = app().settings();
  EXPECT_EQ(settings.get_string("STORE_UUID"), owner.store);
  EXPECT_EQ(settings.get_string("BRANCH_UUID"), owner.branch);
  EXPECT_EQ(settings.get_string("DEVICE_KEY"), row["device_key"]) << "the key the cloud checks is the till's";
  orm::Session s = db();
  auto record = s.get<models::DeviceRegistry>(orm::Value(device));
  EXPECT_EQ(record->device_key, row["device_key"].get<std::string>());
  EXPECT_EQ(record->activation_status, "active");
  // The name is the branch's and the store's joined by a dash, the same text that the success
  // message shows.
  EXPECT_EQ(record->device_name, "High Street \u2014 Cloud Shop");
  EXPECT_EQ(s.get<models::Store>(orm::Value(owner.store))->name, "Cloud Shop");
  EXPECT_EQ(s.get<models::Branch>(orm::Value(owner.branch))->code, "HS");
  // Exactly one row: enrolment must neither leave the till without its settings row nor add a
  // second.
  EXPECT_EQ(s.query<models::Settings>().count(), 1);
  // The store and branch came from the cloud: sending this partial copy back would blank the columns the
  // till does not know (the store's owner, whose portal would lose it).
  for (const char* table : {"store", "branch"})
    EXPECT_EQ(s.query<models::OperationLog>().filter_by("table_name", orm::Value(std::string(table))).count(),
              0)
        << table;

  // The same code on a second till is spent.
  kov::testing::TestingTill other;
  auto second = online_app(other);
  // The second till gets a device record and a DEVICE_UUID by hand. Without them the page would
  // refuse it for the missing record, and the spent code would never be tried.
  auto other_device = std::make_shared<models::DeviceRegistry>();
  other_device->stable_identifier = "perm-second";
  {
    // The block closes this session before the second till serves its request. The record itself
    // lives on through the shared pointer, so its uuid can still be read below.
    orm::Session sd = second->extension<orm::Database>(app::DB_EXTENSION)->session();
    sd.add(other_device);
    sd.commit();
  }
  second->settings().set("DEVICE_UUID", other_device->uuid);
  web::TestClient second_client(*second);
  auto spent = enrol_page(second_client, code);
  EXPECT_EQ(spent.last_template().name, "auth/activate.html");
  // A spent code gets the same words as an expired or an unknown one, so the person typing it is
  // not told which of the three it was.
  EXPECT_EQ(spent.last_template().context["session"]["_flashes"],
            (Json::array({{"danger", "Invalid, expired, or already-used activation code."}})));
  EXPECT_FALSE(routes::auth::device_mode(second->settings()));
}

// A till whose data was wiped (deactivated, or its database lost) starts with a new device record of
// the same computer. Enrolled again, by the page or by JSON, in the same store, it takes up the store's
// record of that computer: one row per computer and store, whose key the till holds. In another store
// it is a new till of that store, and the first store's row stays as it was (a code speaks for its own
// store only). Either way the till's own record pushed afterwards is accepted, not refused for ever.
TEST_F(Enrolment, ATillEnrolledAgainAfterAWipeTakesUpTheCloudsRecordOfItsComputer) {
  online();
  // New for each run, because the cloud is searched by this identifier below and exactly one row
  // per store is expected; rows left by another run would spoil that count.
  const std::string identifier = "perm-" + cloud::new_uuid();
  // Plays the wipe: it clears the enrolment settings, deletes the device rows and adds one pending
  // record with a new uuid but the same stable_identifier. That identifier is all that ties the
  // new record to the cloud's older row. The returned uuid is the one the till would keep if
  // nothing were taken up.
  const auto new_record = [&] {
    // As start-up makes it after a wipe: the settings name no store when the record is made.
    app().settings().update({{"STORE_UUID", nullptr}, {"BRANCH_UUID", nullptr}, {"DEVICE_KEY", nullptr}});
    orm::Session s = db();
    s.execute("DELETE FROM device_registry");
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = identifier;
    device->device_name = "till-host";
    device->activation_status = "pending";
    s.add(device);
    s.commit();
    app().settings().set("DEVICE_UUID", device->uuid);
    return device->uuid;
  };
  // This first enrolment puts the row in the cloud that the cases below either take up or must
  // leave alone.
  const std::string first = new_record();
  const CloudOwner owner = cloud_owner("owner-pass");
  ASSERT_EQ(enrol_page(client(), cloud_code(owner)).status, 302);
  ASSERT_EQ(cloud_device(first)["stable_identifier"], identifier) << "the cloud keeps the computer's identifier";

  const CloudOwner elsewhere = cloud_owner("owner-pass");
  // The cases run in order on one till, each after a new wipe. In the first, a fresh uuid is
  // enrolled with the first owner's code and the till must end up as the record named by first,
  // with no cloud row for the fresh uuid. In the third, the code is another owner's, so the till
  // keeps its fresh uuid and first is untouched.
  const struct {
    const char* how;
    const CloudOwner* owner;
    bool taken_up;  // the store's row of the computer, else the till's fresh one
  } cases[] = {{"page, same store", &owner, true},
               {"json, same store", &owner, true},
               {"page, another store", &elsewhere, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Taken before the enrolment, so that the whole row can be compared afterwards; a change in a
    // single column would show.
    const Json first_row = cloud_device(first);
    const std::string fresh = new_record();
    // The uuid the till must answer to after this case; the cloud's row, the settings and the
    // local record are all checked against it.
    const std::string enrolled = c.taken_up ? first : fresh;
    const std::string code = cloud_code(*c.owner);
    // The label also picks the way of enrolling: one that starts with "page" posts the form, and
    // any other goes to the JSON endpoint. A reworded label can therefore change what its case
    // tests.
    if (std::string(c.how).starts_with("page")) {
      const auto r = enrol_page(client(), code);
      ASSERT_EQ(r.status, 302);
      ASSERT_EQ(r.location(), "/auth/initial_sync?store_uuid=" + c.owner->store) << flashes(r).dump();
    } else {
      const auto r = enrol_json(client(), {{"activation_code", code}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
    web::Settings& settings = app().settings();
    EXPECT_EQ(settings.get_string("DEVICE_UUID"), enrolled) << "the till is the store's record of its computer";
    EXPECT_EQ(settings.get_string("STORE_UUID"), c.owner->store);
    // The search is by computer and store, not by uuid, so a second row under an unexpected uuid
    // would be found as well.
    cloud::Reply rows = cloud::Caller::service().get(
        "device_registry" + cloud::query({{"stable_identifier", "eq." + identifier},
                                          {"store_uuid", "eq." + c.owner->store}}));
    ASSERT_EQ(rows.data().size(), 1u) << rows.body;
    EXPECT_EQ(rows.data()[0]["uuid"], enrolled);
    EXPECT_EQ(rows.data()[0]["device_key"], settings.get_string("DEVICE_KEY"));
    if (c.taken_up)
      EXPECT_TRUE(cloud_device(fresh).is_null()) << "no second row for the computer";
    else
      EXPECT_EQ(cloud_device(first), first_row) << "another store's row is not the code's to take";

    orm::Session s = db();
    // Taking up the cloud's record must replace the fresh local one, not sit beside it: two rows
    // would leave the till with two identities.
    EXPECT_EQ(s.query<models::DeviceRegistry>().count(), 1);
    auto record = s.get<models::DeviceRegistry>(orm::Value(enrolled));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->activation_status, "active");
    EXPECT_EQ(record->device_key, settings.get_string("DEVICE_KEY"));
    EXPECT_EQ(record->stable_identifier, identifier);

    // The till's record as its push sends it, with the till's own key: taken, not refused.
    cloud_client::SupabaseClientOptions client_options;
    // The client works from the till's own settings, so the push speaks with the key that this
    // enrolment has just stored; a key that differed from the cloud's would show here.
    client_options.settings = &settings;
    cloud_client::SupabaseClient till_client(std::nullopt, std::nullopt, client_options);
    const Json wire = models::wire::to_wire(s, *record).value();
    const Json answer = till_client.rpc_bulk_upsert(
        Json::array({{{"table", "device_registry"}, {"records", Json::array({wire})}}}));
    // The checks go from the outside in: no error for the whole call, one batch for the one table
    // sent, then the fate of the single record in it.
    EXPECT_TRUE(answer.value("errors", Json::array()).empty()) << answer.dump();
    ASSERT_EQ(answer["batches"].size(), 1u) << answer.dump();
    // Taken, or older than the cloud's copy (which the till then takes): either way no refusal.
    const Json& batch = answer["batches"][0];
    // A list the answer leaves out counts as empty. One record was sent, so the two sizes must add
    // up to 1: accepted gives 1 + 0, stale gives 0 + 1, and a record missing from both gives 0 and
    // fails.
    EXPECT_EQ(batch.value("accepted", Json::array()).size() + batch.value("stale", Json::array()).size(), 1u)
        << answer.dump();
  }
}

// A till enrolled in one store that is given another store's code (its owner moves it, through the
// page's flag for enrolling again) enrols there under a fresh record of that store, which it takes up;
// the first store's record stays as it was (a code speaks for its own store only).
TEST_F(Enrolment, ATillMovedToAnotherStoreEnrolsThereUnderARecordOfThatStore) {
  online();
  const CloudOwner first = cloud_owner("owner-pass"), second = cloud_owner("owner-pass");
  const std::string device = own_device_record();
  ASSERT_EQ(enrol_page(client(), cloud_code(first)).status, 302);
  // Kept for the comparison after the move, when this row must still read exactly as it does now.
  const Json first_row = cloud_device(device);
  ASSERT_EQ(first_row["store_uuid"], first.store);

  // The JSON endpoint answers an enrolled till with 409, so the move is made through the page.
  const auto r = enrol_page(client(), cloud_code(second), "?revoked=1");
  ASSERT_EQ(r.status, 302) << flashes(r).dump();
  EXPECT_EQ(r.location(), "/auth/initial_sync?store_uuid=" + second.store);
  web::Settings& settings = app().settings();
  // The new uuid cannot be known beforehand, as the fresh record is made during the request; the
  // settings are where the till says who it now is.
  const std::string moved = settings.get_string("DEVICE_UUID");
  EXPECT_NE(moved, device);
  EXPECT_EQ(settings.get_string("STORE_UUID"), second.store);
  EXPECT_EQ(settings.get_string("BRANCH_UUID"), second.branch);
  const Json row = cloud_device(moved);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["store_uuid"], second.store);
  EXPECT_EQ(row["device_key"], settings.get_string("DEVICE_KEY"));
  EXPECT_EQ(row["stable_identifier"], first_row["stable_identifier"]) << "the same computer";
  EXPECT_EQ(cloud_device(device), first_row);

  orm::Session s = db();
  // The record of the first store is gone from the till, though its row stays in the cloud.
  EXPECT_EQ(s.query<models::DeviceRegistry>().count(), 1);
  auto record = s.get<models::DeviceRegistry>(orm::Value(moved));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->store_uuid, second.store);
  EXPECT_EQ(record->device_key, settings.get_string("DEVICE_KEY"));
}

// Owner and codes are made once, before the loop, since they live in the cloud and outlast each
// case's app. The good code goes through two refusals and must still enrol the till at the end,
// which proves that neither refusal spent it.
TEST_F(Enrolment, RefusalsOfThePageWriteNothing) {
  const CloudOwner owner = cloud_owner("owner-pass");
  const std::string code = cloud_code(owner);
  // The -1 makes a code that has already run out by the time it is posted.
  const std::string expired = cloud_code(owner, -1);
  // Each case lacks just one thing. The blank, expired and unknown codes come with both a device
  // record and a cloud, so only the code can be the reason for the refusal; the other two use a
  // good code and take away the record or the connection.
  struct Case {
    const char* name;
    std::string code;
    bool with_device;
    bool with_cloud;
    const char* message;
  } cases[] = {
      {"blank", "   ", true, true, "Please enter your activation code."},
      {"no device record", code, false, true,
       "Device initialization failed. Please restart the application."},
      {"offline", code, true, false, "Internet connection is required to activate this device."},
      {"expired", expired, true, true, "Invalid, expired, or already-used activation code."},
      {"unknown", "ZZZZ-ZZZZ", true, true, "Invalid, expired, or already-used activation code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an app of its own: the second one relies on there being no device record,
    // although the first has just made one.
    app_.reset();
    if (c.with_cloud)
      online();
    else
      offline();
    if (c.with_device) own_device_record();
    auto r = enrol_page(client(), c.code);
    // The page refuses by showing the form again with a message, so the status is 200; only a
    // success redirects.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.last_template().name, "auth/activate.html");
    EXPECT_EQ(flashes(r), (Json::array({{"danger", c.message}})));
    EXPECT_FALSE(routes::auth::device_mode(app().settings()));
    orm::Session s = db();
    EXPECT_EQ(s.query<models::Store>().filter_by("uuid", orm::Value(owner.store)).count(), 0);
    // No log line may give away the start of the code. For "ZZZZ-ZZZZ" the text searched for is
    // "ZZZZ-", the first four characters and the hyphen; the blank code yields three blanks and a
    // hyphen.
    for (const auto& line : log_.lines())
      EXPECT_EQ(line.text.find(c.code.substr(0, 4) + "-"), std::string::npos);
  }
  // The code refused for the missing device record and the offline till was not spent.
  app_.reset();
  online();
  own_device_record();
  EXPECT_EQ(enrol_page(client(), code).status, 302);
}

// The refusals come first and share the code that later succeeds. It is sent as a form and then
// without a device record, and the 200 further down shows that neither attempt used it up.
TEST_F(Enrolment, TheJsonEndpointEnrolsOnceAndAnswersItsRefusals) {
  online();
  const CloudOwner owner = cloud_owner("owner-pass");
  const std::string code = cloud_code(owner);
  EXPECT_EQ(enrol_json(client(), Json::object()).json(),
            (Json{{"success", false}, {"error", "activation_code required"}}));
  EXPECT_EQ(enrol_json(client(), nullptr).status, 400);
  web::RequestOptions form;
  // The field and the code are both right here, so the 415 can only come from the body not being
  // JSON.
  form.form = {{"activation_code", code}};
  EXPECT_EQ(client().post("/auth/api/activate", form).status, 415);
  EXPECT_EQ(enrol_json(client(), {{"activation_code", code}}).json()["error"], "Device initialization failed")
      << "no record: refused before the code is spent";
  const std::string device = own_device_record();
  // Unlike the page, which shows its refusals with status 200, this endpoint puts them in the
  // status for the calling script.
  auto wrong = enrol_json(client(), {{"activation_code", "nope-nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "Invalid or expired code");

  auto r = enrol_json(client(), {{"activation_code", code}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["store_uuid"], owner.store);
  EXPECT_EQ(answer["branch_uuid"], owner.branch);
  EXPECT_EQ(answer["store_name"], "Cloud Shop");
  EXPECT_EQ(answer["branch_name"], "High Street");
  // The key is handed to the caller, kept in the settings and held by the cloud. All three must be
  // the same, or the cloud would not know the till by it.
  EXPECT_EQ(answer["device_key"], cloud_device(device)["device_key"]);
  EXPECT_EQ(app().settings().get_string("DEVICE_KEY"), answer["device_key"]);

  // A newly made code, so the 409 is about the till being enrolled and not about a code that was
  // already used.
  auto again = enrol_json(client(), {{"activation_code", cloud_code(owner)}});
  EXPECT_EQ(again.status, 409) << "an enrolled till is not moved by a second code";
  EXPECT_EQ(again.json()["error"], "Device already activated");

  offline();
  // Without a store the till no longer counts as enrolled, so the 409 does not answer first. The
  // code was spent above, yet the answer is 503 and not 401: with no connection the code is not
  // judged at all.
  app().settings().set("STORE_UUID", "");
  EXPECT_EQ(enrol_json(client(), {{"activation_code", code}}).status, 503);
}

TEST_F(Enrolment, ARevokedTillThatTheOwnerReactivatedComesBackOnItsNewBranch) {
  online();
  const CloudOwner owner = cloud_owner("owner-pass");
  const std::string device = own_device_record();
  ASSERT_EQ(flashes(enrol_page(client(), cloud_code(owner))).size(), 1u);
  // The owner revokes the till; the till learns it.
  ASSERT_EQ(
      cloud::Caller::service()
              .patch("device_registry" + cloud::query({{"uuid", "eq." + device}}),
                     {{"activation_status", "revoked"}, {"is_active", false}, {"revoked_reason", "lost"}})
              .status /
          100,
      2);
  {
    // No sync runs in this test, so the revocation the till would have learnt is written into its
    // record by hand, to match the cloud's row.
    orm::Session s = db();
    auto record = s.get<models::DeviceRegistry>(orm::Value(device));
    record->activation_status = "revoked";
    record->is_active = false;
    s.commit();
  }
  // Opening the page is what makes the till ask again. While the cloud still says revoked, the
  // visit ends at sign-in and the local record keeps its state.
  EXPECT_EQ(client().get("/auth/activate").location(), "/auth/login") << "still revoked: no change";
  EXPECT_EQ(db().get<models::DeviceRegistry>(orm::Value(device))->activation_status, "revoked");

  // The owner moves it to another branch and marks it active again.
  const std::string new_branch = cloud::new_uuid();
  // The branch is made before the device is pointed at it by the patch below.
  Json branch_row = {{"uuid", new_branch},
                     {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                     {"vector_clock", Json::object()},
                     {"store_uuid", owner.store},
                     {"name", "Market"},
                     {"code", "MK"}};
  ASSERT_EQ(cloud::Caller::service().post("branch", branch_row).status, 201);
  // Whole-number division by 100 accepts any success status: 200 and 204 both give 2, while 404
  // gives 4.
  ASSERT_EQ(
      cloud::Caller::service()
              .patch("device_registry" + cloud::query({{"uuid", "eq." + device}}),
                     {{"activation_status", "active"}, {"is_active", true}, {"branch_uuid", new_branch}})
              .status /
          100,
      2);
  // No code is posted: the visit alone brings the till back. The redirect is the same as for a
  // till that is still revoked, so the message and the record are what tell the two apart.
  auto r = client().get("/auth/activate");
  EXPECT_EQ(r.location(), "/auth/login");
  EXPECT_EQ(flashes(r), (Json::array({{"success", "Device reactivated! Loading your store data\u2026"}})));
  auto record = db().get<models::DeviceRegistry>(orm::Value(device));
  EXPECT_EQ(record->activation_status, "active");
  // The reactivating patch does not mention the reason "lost" that the revocation wrote, and the
  // till must hold no reason all the same.
  EXPECT_EQ(record->revoked_reason, std::nullopt);
  EXPECT_EQ(record->branch_uuid, new_branch) << "a restart keeps the new branch";
  EXPECT_EQ(app().settings().get_string("BRANCH_UUID"), new_branch);

  // Without the flag the same address redirected to sign-in; with it the form is shown and told of
  // the flag.
  EXPECT_EQ(client().get("/auth/activate?revoked=1").last_template().values, (Json{{"revoked", "1"}}))
      << "with the flag an enrolled till may enrol again";
}

// The cloud's answers scripted in the stand-in, for this till only (its device key, sent as a header).
TEST_F(Enrolment, GarbageAndRefusalsOfTheCloudGetTheirAnswersAndWriteNothing) {
  online();
  own_device_record();
  // A value no other till uses, since the scripted answers are matched by it.
  const std::string marker = "garbage-" + cloud::new_uuid();
  // The key has to be set before the first request: it goes out as the x-device-key header, and
  // without a match the real function would answer. It does not make the till count as enrolled,
  // as the device_mode check in the loop shows.
  app().settings().set("DEVICE_KEY", marker);
  // Worded so that it fits none of the known refusals, which leads to the general message. Its
  // first 20 characters, "something odd happen", are searched for in the answer below.
  const std::string long_text = "something odd happened in the database layer today, twice over";
  // The fields status and body are what the cloud sends; answer and error are what the till must
  // make of them. A known code in the message wins over other words in it: "INVALID_CODE after a
  // timeout" gives 401, not 503. BRANCH_NOT_FOUND gives 404, while the plain words "not found"
  // give 503. A device_key beside an empty data list still counts as missing.
  struct Case {
    int status;
    Json body;
    int answer;
    std::string error;
  } cases[] = {
      {200, Json::array(), 500, "Missing device key in response"},
      {200, {{"device_key", "k"}, {"data", Json::array()}}, 500, "Missing device key in response"},
      {200, {{"device_key", "k"}, {"store_uuid", "s-1"}}, 500, "Internal error"},
      {404, {{"message", "no such function"}}, 503, "RPC unavailable"},
      {400, {{"message", "INVALID_CODE after a timeout"}}, 401, "Invalid or expired code"},
      {400, {{"message", "BRANCH_NOT_FOUND"}}, 404, "Store/branch not found"},
      {400, {{"message", "the store was not found"}}, 503, "RPC unavailable"},
      {400, {{"message", long_text}}, 500,
       "Activation error: the activation could not be completed; please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // The body is scripted as text, which also allows an answer that is not an object, like the
    // one after the loop.
    Json answer = {{"method", "POST"},
                   {"path_prefix", "/rest/v1/rpc/activate_pos_device"},
                   {"status", c.status},
                   {"body", c.body.dump()},
                   {"match_headers", {{"x-device-key", marker}}}};
    ASSERT_EQ(cloud::control_post("/script", {{"answers", Json::array({answer})}}).status, 200);
    // The cloud never issued this code; what comes back is the scripted answer, whatever the code.
    auto r = enrol_json(client(), {{"activation_code", "ABCD-EFGH"}});
    EXPECT_EQ(r.status, c.answer);
    const std::string error = r.json()["error"];
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(long_text.substr(0, 20)), std::string::npos) << "the cloud's wording stays in the log";
    EXPECT_FALSE(routes::auth::device_mode(app().settings()));
    orm::Session s = db();
    // All stores are counted, so the case that names store "s-1" and then fails must not leave a
    // half-written store behind.
    EXPECT_EQ(s.query<models::Store>().count(), 0);
  }
  // This body is valid JSON, but a string where an object is expected. The page must take it as an
  // answer without a key and say so in its own words, not fail on reading it.
  Json garbage = {{"method", "POST"},
                  {"path_prefix", "/rest/v1/rpc/activate_pos_device"},
                  {"status", 200},
                  {"body", "\"just text\""},
                  {"match_headers", {{"x-device-key", marker}}}};
  ASSERT_EQ(cloud::control_post("/script", {{"answers", Json::array({garbage})}}).status, 200);
  EXPECT_EQ(flashes(enrol_page(client(), "ABCD-EFGH")),
            (Json::array({{"danger", "Activation response missing device key. Please try again."}})));
  // Takes this till's scripted answers out of the cloud again, so that none outlives the test.
  cloud::control_delete("/script" + cloud::query({{"x-device-key", marker}}));
}

using InitialSync = AuthTill;

// Three users are added but only one may be counted: "old" is marked deleted and "elsewhere"
// belongs to another store, which leaves "kim".
TEST_F(InitialSync, ThePageAndEndpointReportTheStoresData) {
  offline();
  enrol_locally();
  add_user("kim", "right-pass", "owner", "store-1");
  add_user("old", "right-pass", "cashier", "store-1");
  add_user("elsewhere", "right-pass", "cashier", "store-2");
  {
    orm::Session s = db();
    // The row stays in the table with its deleted mark, so the count has to look at the mark and
    // not just at the store.
    s.query<models::User>().filter_by("username", orm::Value("old")).one()->deleted = true;
    s.commit();
  }
  sign_in("kim", "right-pass");
  EXPECT_EQ(client().get("/auth/initial_sync").location(), "/auth/activate");
  auto page = client().get("/auth/initial_sync?store_uuid=store-1");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.last_template().values["store"]["name"], "Corner Shop");
  // An unknown store is not refused: the page still opens, with a null store.
  EXPECT_EQ(client().get("/auth/initial_sync?store_uuid=unknown").last_template().values["store"], nullptr);

  web::RequestOptions o;
  o.json = Json{{"store_uuid", "store-1"}};
  syncs_ = 0;
  auto r = client().post("/auth/api/initial_sync", o);
  ASSERT_EQ(r.status, 200);
  // The field success says that the request was handled, synced whether the pull ran; the first
  // can be true without the second. The total is the sum of the figures: 0 products + 1 user = 1.
  EXPECT_EQ(r.json(), (Json{{"success", true},
                            {"synced", false},
                            {"stats", {{"products", 0}, {"users", 1}}},
                            {"total_records", 1},
                            {"redirect", "/auth/login"}}));
  EXPECT_EQ(syncs_, 1);
  // From here the pull reports that it ran, and only the synced field follows it.
  sync_answer_ = true;
  EXPECT_EQ(client().post("/auth/api/initial_sync", o).json()["synced"], true);
  o.json = Json::object();
  EXPECT_EQ(client().post("/auth/api/initial_sync", o).json(),
            (Json{{"success", false}, {"error", "store_uuid required"}}));
}

// A body that is missing, not sent as JSON or not JSON at all gets each endpoint's JSON refusal, never a
// page: the scripts that call them read the answer as JSON.
TEST_F(InitialSync, TheJsonEndpointsRefuseABodyThatDoesNotReadInJson) {
  offline();
  enrol_locally();
  add_user("kim", "right-pass", "owner", "store-1");
  sign_in("kim", "right-pass");
  // The form's body carries both field names with values, so it is refused for its type and not
  // for a missing field. The list is valid JSON but has no fields to read.
  struct Case {
    const char* what;
    std::optional<std::string> body;
    std::string content_type;
  } cases[] = {
      {"no body", std::nullopt, ""},
      {"a form's body", "activation_code=x&store_uuid=store-1", "application/x-www-form-urlencoded"},
      {"JSON that does not read", "{\"store_uuid\": ", "application/json"},
      {"a JSON list", "[1, 2]", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::RequestOptions o;
    // The body and its type are set raw, because the json option could not produce a broken or
    // mistyped body.
    o.body = c.body;
    o.content_type = c.content_type;
    auto pull = client().post("/auth/api/initial_sync", o);
    EXPECT_EQ(pull.status, 400);
    EXPECT_EQ(pull.json(), (Json{{"success", false}, {"error", "store_uuid required"}}));
    auto enrol = client().post("/auth/api/activate", o);
    // The status may be either, as a wrong content type and an unreadable body are refused
    // differently. It may not be 409: this till is already enrolled, yet the body is judged first.
    EXPECT_TRUE(enrol.status == 400 || enrol.status == 415) << enrol.status;
    EXPECT_EQ(enrol.json()["success"], false);
  }
}

// Every till but a store's first is enrolled by someone who cannot sign in there yet: the browser that
// enrolled it still gets the loading page and its pull, until a pull has run; other browsers do not.
TEST_F(InitialSync, TheBrowserThatEnrolledTheTillSeesTheLoadingPageUntilThePullRan) {
  online();
  const CloudOwner owner = cloud_owner("owner-pass");
  own_device_record();
  auto enrolled = enrol_page(client(), cloud_code(owner));
  ASSERT_EQ(enrolled.status, 302);
  const std::string loading = enrolled.location();
  auto page = client().get(loading);
  ASSERT_EQ(page.status, 200) << page.location();
  EXPECT_EQ(page.last_template().name, "auth/initial_sync.html");
  EXPECT_EQ(page.last_template().values["store"]["name"], "Cloud Shop");

  web::RequestOptions pull;
  pull.json = Json{{"store_uuid", owner.store}};
  pull.headers = {{"Accept", "application/json"}};
  // A new client on the same app: it shares the till and its data but has none of the first one's
  // cookies. The page sends it to sign in, the endpoint answers 401.
  web::TestClient stranger(app());
  EXPECT_EQ(stranger.get(loading).location(), "/auth/login");
  EXPECT_EQ(stranger.post("/auth/api/initial_sync", pull).status, 401);

  // A pull that did not run (another cycle held the manager) leaves the page open for another try.
  syncs_ = 0;
  sync_answer_ = false;
  // The request itself succeeds with 200 although nothing was pulled, so a caller has to read
  // synced to know whether to try again.
  auto busy = client().post("/auth/api/initial_sync", pull);
  ASSERT_EQ(busy.status, 200) << busy.body;
  EXPECT_EQ(busy.json()["synced"], false);
  EXPECT_EQ(client().get(loading).status, 200);
  sync_answer_ = true;
  auto done = client().post("/auth/api/initial_sync", pull);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["redirect"], "/auth/login");
  // Two pulls: the busy one and the one that ran. The stranger's call came before the count was
  // set to zero.
  EXPECT_EQ(syncs_, 2);
  // With the pull done, the permission is used up and this browser is treated like the stranger
  // above.
  EXPECT_EQ(client().get(loading).location(), "/auth/login");
  EXPECT_EQ(client().post("/auth/api/initial_sync", pull).status, 401);
}

// Nobody signs in and no user is added: the enrolment by JSON alone must give this client the
// right to call the pull.
TEST_F(InitialSync, AClientEnrolledByJsonMayCallThePullItself) {
  online();
  const CloudOwner owner = cloud_owner("owner-pass");
  own_device_record();
  ASSERT_EQ(enrol_json(client(), Json{{"activation_code", cloud_code(owner)}}).status, 200);
  web::RequestOptions pull;
  pull.json = Json{{"store_uuid", owner.store}};
  sync_answer_ = true;
  auto r = client().post("/auth/api/initial_sync", pull);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["synced"], true);
}

TEST_F(InitialSync, TheProgressEndpointShowsTheAskedStoresPullAsItGoes) {
  offline();
  enrol_locally();
  add_user("kim", "right-pass", "owner", "store-1");
  sign_in("kim", "right-pass");
  const auto progress = [this](const std::string& store) {
    return client().get("/auth/api/initial_sync/progress?store_uuid=" + store).json();
  };
  // What the endpoint answers for a store about which it has no pull to report.
  const Json nothing = {{"running", false}, {"failed", false}, {"tables_done", 0},
                        {"tables_total", 0},  {"rows", 0},       {"table", ""}};
  {
    // The scope object is the running pull: the endpoint reports running while it lives, and its
    // end closes the report. The 26 is the number of tables to expect and comes back as
    // tables_total.
    sync::engine::PullProgressScope pull("store-1", 26);
    pull.table_started("store");
    sync::engine::note_pulled_rows(1);
    pull.table_done();
    pull.table_started("product");
    sync::engine::note_pulled_rows(1000);
    // Rows add up over the tables, 1 + 1000 = 1001, while tables_done counts finished tables only:
    // "store" is done and "product" has merely been started.
    EXPECT_EQ(progress("store-1"), (Json{{"running", true}, {"failed", false}, {"tables_done", 1},
                                         {"tables_total", 26}, {"rows", 1001}, {"table", "product"}}));
    EXPECT_EQ(progress("store-2"), nothing) << "another store's figures are never shown";
  }
  // After the scope ends the figures stay for a last look, and only running and the table name are
  // cleared. Ending with 1 of 26 tables done is not a failure in itself.
  EXPECT_EQ(progress("store-1"), (Json{{"running", false}, {"failed", false}, {"tables_done", 1},
                                       {"tables_total", 26}, {"rows", 1001}, {"table", ""}}));
  try {
    // The exception leaves through the scope, and that is what marks the pull as failed. It is
    // caught here so that the test can go on to read the report.
    sync::engine::PullProgressScope pull("store-1", 26);
    throw std::runtime_error("the cloud went away");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(progress("store-1")["failed"], true);
  sync::engine::note_pulled_rows(5);  // no pull running: counts nowhere
  // The second pull started from zero, so neither the 1001 rows of the first nor the 5 stray ones
  // appear.
  EXPECT_EQ(progress("store-1")["rows"], 0);
  EXPECT_EQ(client().get("/auth/api/initial_sync/progress").status, 400);
}

using Deactivation = AuthTill;

web::TestResponse deactivate(web::TestClient& client, const std::string& password, const std::string& word) {
  web::RequestOptions o;
  o.form = {{"password", password}, {"confirm_text", word}};
  return client.post("/auth/deactivate", o);
}

// The refusals run from the role to the password, the word and the unsent changes, and each leaves
// the till enrolled for the next. Only then comes the wipe, whose effects are checked in the
// settings, on disk and in the database.
TEST_F(Deactivation, RefusalsThenAWipeThatClearsTheTillsCredentials) {
  offline();
  enrol_locally();
  add_user("cash", "right-pass", "cashier", "store-1");
  add_user("own", "right-pass", "owner", "store-1");
  // The cashier gives the right password and the right word, so the role alone is the reason for
  // the refusal.
  sign_in("cash", "right-pass");
  EXPECT_EQ(flashes(deactivate(client(), "right-pass", "DEACTIVATE")),
            (Json::array({{"danger", "Only store owners can deactivate this device."}})));
  sign_out();
  // Every refusal comes back to the settings page, which holds the form.
  sign_in("own", "right-pass");
  // Each case has one thing wrong, either the password or the word. "DEACTIVATED" shows that the
  // whole word is compared and not just its beginning.
  const struct {
    const char* password;
    const char* word;
    Json flash;
  } refusals[] = {
      {"wrong", "DEACTIVATE", {"danger", "Incorrect password. Deactivation cancelled."}},
      {"", "DEACTIVATE", {"danger", "Incorrect password. Deactivation cancelled."}},
      {"right-pass", "DEACTIVATED", {"warning", "Please type \"DEACTIVATE\" to confirm."}},
      {"right-pass", "", {"warning", "Please type \"DEACTIVATE\" to confirm."}},
  };
  for (const auto& c : refusals) {
    auto r = deactivate(client(), c.password, c.word);
    EXPECT_EQ(r.location(), "/portal/settings") << c.password << " / " << c.word;
    EXPECT_EQ(flashes(r), Json::array({c.flash})) << c.password << " / " << c.word;
  }
  {
    // A change the cloud has not received yet: wiping the till now would lose it for good.
    orm::Session s = db();
    auto pending = std::make_shared<models::OperationLog>();
    pending->table_name = "product";
    pending->record_uuid = "p-1";
    pending->operation = "INSERT";
    pending->status = "PENDING";
    s.add(pending);
    s.commit();
  }
  // The word is accepted in small letters and with blanks around it, since the refusal that
  // follows is about the waiting change and not the word.
  auto waiting = deactivate(client(), "right-pass", " deactivate ");
  EXPECT_EQ(waiting.location(), "/portal/settings");
  EXPECT_EQ(
      flashes(waiting),
      (Json::array(
          {{"danger", "Deactivation cancelled: 1 change has not been synchronised yet. Sync first."}})));
  EXPECT_TRUE(routes::auth::device_mode(app().settings()));
  {
    // With the log emptied nothing is waiting any more, so the same request can go through.
    orm::Session s = db();
    s.query<models::OperationLog>().delete_all();
    s.commit();
  }
  // The file is written here so that its removal can be seen: the wipe has to clear what lies
  // beside the database too.
  const auto state = till_.dir.path() / "device_state.json";
  std::ofstream(state) << R"({"device_token":"t"})";
  auto r = deactivate(client(), "right-pass", " deactivate ");
  EXPECT_EQ(r.location(), "/auth/landing");
  EXPECT_EQ(
      flashes(r),
      (Json::array({{"success", "Device deactivated and local data wiped. You can now re-activate."}})));
  // DEVICE_UUID is not in this list because the wipe gives it a new value, which is checked
  // against the new record below.
  for (const char* name : {"STORE_UUID", "BRANCH_UUID", "DEVICE_KEY", "DEVICE_TOKEN"})
    EXPECT_EQ(app().settings().get(name), nullptr) << name;
  EXPECT_FALSE(std::filesystem::exists(state));
  {
    orm::Session s = db();
    EXPECT_EQ(s.query<models::User>().count(), 0);
    EXPECT_EQ(s.query<models::Store>().count(), 0);
    // The till's own record is made again, linked to nothing, as at start-up: enrolment needs it.
    const auto devices = s.query<models::DeviceRegistry>().all();
    // Asserted, as the lines below read the first element.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(app().settings().get("DEVICE_UUID"), devices[0]->uuid);
    EXPECT_EQ(devices[0]->store_uuid, std::nullopt);
    EXPECT_EQ(devices[0]->device_key, std::nullopt);
  }
  EXPECT_EQ(client().get("/auth/landing").status, 200) << "signed out, ready to enrol again";

  // Enrolled again at once, without a restart.
  online();
  const CloudOwner owner = cloud_owner("owner-pass");
  // No device record is made by hand this time: the enrolment has to work with the one the wipe
  // left.
  auto again = enrol_page(client(), cloud_code(owner));
  EXPECT_EQ(again.location(), "/auth/initial_sync?store_uuid=" + owner.store);
  EXPECT_EQ(app().settings().get_string("STORE_UUID"), owner.store);
  EXPECT_EQ(cloud_device(app().settings().get_string("DEVICE_UUID"))["activation_status"], "active");
}

}  // namespace
}  // namespace kov::auth_testing
