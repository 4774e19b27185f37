// Who owns a store is the cloud's to say: a store's till key cannot name another owner on its store row
// by any write path, cannot obtain a portal key in another owner's name, and reaches no row of another
// store; another store's uuid answers a read as a missing one, and a push of it is refused whatever its
// stamp.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "cloud/support.h"
#include "platform/crypto/crypto.h"

namespace kov::cloud::testing {
namespace {

// An owner registering with a first store and branch, through the publishable key alone.
Reply onboard(const std::string& owner, const std::string& store, const std::string& branch,
              const std::string& username) {
  return Caller::anon().rpc("onboard_new_owner", {{"p_user_uuid", owner},
                                                  {"p_store_uuid", store},
                                                  {"p_branch_uuid", branch},
                                                  {"p_username", username},
                                                  {"p_name", "Owner"},
                                                  {"p_email", ""},
                                                  {"p_password_hash", "pbkdf2:sha256:1000$s$00"},
                                                  {"p_store_name", "Shop"},
                                                  {"p_branch_name", "Main"},
                                                  {"p_branch_code", "MAIN"}});
}

// An owner who registered with a store of their own, a till of that store, and the store's rows an
// attacker would want: a product, a cashier with a password hash, a sale.
struct Victim {
  std::string owner = new_uuid(), store = new_uuid(), branch = new_uuid();
  std::string username = "victim-" + new_uuid().substr(0, 8);
  std::string portal_key, till_key, till_uuid;
  json product, cashier, sale;

  Victim() {
    Reply made = onboard(owner, store, branch, username);
    EXPECT_EQ(made.status, 200) << made.body;
    portal_key = made.data().value("portal_key", "");
    till_key = seed_device(store, "active", true, false, &till_uuid);
    product = tenant_row(store, {{"name", "Tea"}, {"sku", "TEA"}, {"cost_price", 1}, {"selling_price", 2}});
    cashier = tenant_row(store, {{"username", "cashier-" + new_uuid().substr(0, 8)},
                                 {"password_hash", "pbkdf2:sha256:1000$s$11"},
                                 {"active", true},
                                 {"role", "cashier"}});
    sale = tenant_row(store, {{"user_uuid", cashier["uuid"]}, {"total", 2}});
    json answer = bulk_upsert(till(), {{"product", json::array({product})},
                                       {"user", json::array({cashier})},
                                       {"sale", json::array({sale})}});
    EXPECT_EQ(answer["errors"], json::array()) << answer.dump();
  }
  Caller till() const {
    return Caller::with_key(cloud_env().anon_key, store).header("x-device-key", till_key);
  }
};

json stored(const std::string& table, const std::string& uuid) {
  Reply r = Caller::service().get(table + query({{"uuid", "eq." + uuid}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 && r.data().size() == 1 ? r.data()[0] : json();
}

std::set<std::string> stores_owned_by(const std::string& owner) {
  Reply r = Caller::service().get("store" + query({{"select", "uuid"}, {"owner_id", "eq." + owner}}));
  EXPECT_EQ(r.status, 200) << r.body;
  std::set<std::string> out;
  for (const json& row : r.data()) out.insert(row["uuid"]);
  return out;
}

// The stores get_owner_context answers the caller for the owner (each with a fresh portal key).
std::map<std::string, std::string> keys_answered(const Caller& caller, const std::string& owner) {
  Reply r = Caller(caller).header("x-owner-uuid", owner).rpc("get_owner_context", {{"p_owner_uuid", owner}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> out;
  if (r.status == 200 && r.data().is_array())
    for (const json& row : r.data()) out[row.value("store_uuid", "")] = row.value("portal_key", "");
  return out;
}

Caller portal(const std::string& owner, const std::string& store, const std::string& key) {
  return Caller::with_key(cloud_env().anon_key, store)
      .header("x-device-key", key)
      .header("x-owner-uuid", owner);
}

// Every way a till writes its own store row, each carrying another owner's uuid.
TEST(StoreOwnership, NoWriteOfAStoresTillNamesAnotherOwner) {
  const Victim victim;
  const std::string attacker = new_store();
  const Caller till = Caller::anon(attacker);
  json row = store_row(attacker, iso_from_now(std::chrono::seconds(-5)));
  row.erase("device_uuid");  // a till's own field, which the REST surface would refuse
  row["owner_id"] = victim.owner;

  struct Write {
    const char* how;
    std::function<std::string()> send;  // what the cloud answered
  };
  const std::vector<Write> writes = {
      {"PATCH",
       [&] {
         return till.patch("store" + query({{"uuid", "eq." + attacker}}), {{"owner_id", victim.owner}}).body;
       }},
      {"merge upsert", [&] { return till.post("store", row, "resolution=merge-duplicates").body; }},
      {"sync_bulk_upsert",
       [&] {
         return bulk_upsert(till, {{"store", json::array({row})}}).dump();
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.how);
    const std::string answer = w.send();
    EXPECT_EQ(answer.find("\"code\""), std::string::npos) << "the write itself goes through: " << answer;
    EXPECT_TRUE(stored("store", attacker)["owner_id"].is_null()) << answer;
  }
  EXPECT_EQ(stores_owned_by(victim.owner), std::set<std::string>{victim.store});

  // a new store row carrying the owner is no way in either
  json other = store_row(new_uuid());
  other.erase("device_uuid");
  other["owner_id"] = victim.owner;
  Reply inserted = till.post("store", other);
  EXPECT_EQ(inserted.status, 403) << inserted.body;
  EXPECT_EQ(stores_owned_by(victim.owner), std::set<std::string>{victim.store});

  // and the till's own name, location and stamp still go through
  json renamed = store_row(attacker, iso_from_now(std::chrono::seconds(-1)));
  renamed["name"] = "Renamed";
  EXPECT_EQ(bulk_upsert(till, {{"store", json::array({renamed})}})["errors"], json::array());
  EXPECT_EQ(stored("store", attacker)["name"], "Renamed");
}

// The take-over as it was tried: the till names the victim as its store's owner, asks for the owner's
// portal keys, and with a key in the owner's name asks for the keys of the owner's other stores.
TEST(StoreOwnership, AStoresTillObtainsNoPortalKeyInAnotherOwnersName) {
  const Victim victim;
  const std::string attacker = new_store();
  Caller::anon(attacker).patch("store" + query({{"uuid", "eq." + attacker}}), {{"owner_id", victim.owner}});
  const std::map<std::string, std::string> keys = keys_answered(Caller::anon(attacker), victim.owner);
  EXPECT_TRUE(keys.empty());
  if (keys.count(attacker)) {
    const std::map<std::string, std::string> others =
        keys_answered(portal(victim.owner, attacker, keys.at(attacker)), victim.owner);
    EXPECT_EQ(others.count(victim.store), 0u) << "a key of the victim's own store";
    if (others.count(victim.store)) {
      Reply tills = portal(victim.owner, victim.store, others.at(victim.store)).get("device_registry");
      EXPECT_EQ(tills.data(), json::array()) << "the victim's till keys";
    }
  }
  // nor with the victim's store named: its till key proves nothing there
  EXPECT_TRUE(
      keys_answered(Caller::anon(attacker).header("x-store-uuid", victim.store), victim.owner).empty());
  // the victim's own till and portal key still obtain theirs
  EXPECT_EQ(keys_answered(victim.till(), victim.owner).count(victim.store), 1u);
  EXPECT_EQ(
      keys_answered(portal(victim.owner, victim.store, victim.portal_key), victim.owner).count(victim.store),
      1u);
}

// The portal key an attacker can hold: one for an admin of their own store, made by their own till.
TEST(StoreOwnership, AnAdminsPortalKeyReachesNoOtherOwnersStore) {
  const Victim victim;
  const std::string attacker = new_store();
  json admin = tenant_row(attacker, {{"username", "admin-" + new_uuid().substr(0, 8)},
                                     {"password_hash", "x"},
                                     {"active", true},
                                     {"role", "admin"}});
  ASSERT_EQ(bulk_upsert(Caller::anon(attacker), {{"user", json::array({admin})}})["errors"], json::array());
  const std::map<std::string, std::string> keys = keys_answered(Caller::anon(attacker), admin["uuid"]);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys.count(attacker), 1u);
  const Caller key = portal(admin["uuid"], attacker, keys.at(attacker));

  Reply patched = key.patch("store" + query({{"uuid", "eq." + attacker}}), {{"owner_id", victim.owner}});
  EXPECT_LT(patched.status, 500) << patched.body;
  EXPECT_TRUE(stored("store", attacker)["owner_id"].is_null());
  EXPECT_TRUE(keys_answered(key, victim.owner).empty());
  EXPECT_EQ(keys_answered(key, admin["uuid"]).size(), 1u);
  // a store the key creates is its owner's, whatever owner the row names
  json created = store_row(new_uuid());
  created.erase("device_uuid");
  created["owner_id"] = victim.owner;
  Reply made = key.post("store", created);
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(stored("store", created["uuid"]).value("owner_id", json()), admin["uuid"]);
  EXPECT_EQ(stores_owned_by(victim.owner), std::set<std::string>{victim.store});

  for (const char* table : {"store", "user", "device_registry", "branch", "product", "sale"}) {
    SCOPED_TRACE(table);
    const std::string column = std::string(table) == "store" ? "uuid" : "store_uuid";
    Reply r = key.get(std::string(table) + query({{column, "eq." + victim.store}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data(), json::array());
  }
  // the key names its own store only
  EXPECT_EQ(portal(admin["uuid"], victim.store, keys.at(attacker)).get("product").status, 401);
}

// A store's rows, read by another store's till, answer exactly as rows that do not exist.
TEST(StoreOwnership, AnotherStoresRowsAnswerAsMissingRows) {
  const Victim victim;
  const Caller till = Caller::anon(new_store());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"store", victim.store},          {"branch", victim.branch},           {"user", victim.owner},
      {"user", victim.cashier["uuid"]}, {"product", victim.product["uuid"]}, {"sale", victim.sale["uuid"]},
  };
  const httplib::Headers object = {{"Accept", "application/vnd.pgrst.object+json"}};
  const httplib::Headers counted = {{"Prefer", "count=exact"}};
  for (const auto& [table, uuid] : rows) {
    SCOPED_TRACE(table + " " + uuid);
    const std::string missing = new_uuid();
    const auto answers = [&](const std::string& id) {
      const std::string target = table + query({{"uuid", "eq." + id}});
      std::vector<std::string> out;
      for (const Reply& r :
           {till.get(target), till.send("GET", target, "", object), till.send("HEAD", target, "", counted),
            till.patch(target, {{"deleted", true}}, "return=representation")})
        out.push_back(std::to_string(r.status) + " " + r.header("Content-Range") + " " + r.body);
      return out;
    };
    EXPECT_EQ(answers(uuid), answers(missing));
  }
  EXPECT_EQ(stored("product", victim.product["uuid"])["deleted"], false);

  for (const json& store : {json(victim.store), json(nullptr)}) {
    for (const std::string& name : {victim.username, victim.cashier["username"].get<std::string>()}) {
      SCOPED_TRACE(name);
      Reply r = till.rpc("login_user_bootstrap", {{"p_username", name}, {"p_store_uuid", store}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.data(), json()) << r.body;
    }
  }
  // the figures of a store that is not the caller's are those of a store without rows
  Reply figures = till.rpc("portal_stock_figures", {{"p_store_uuid", victim.store}});
  Reply none = till.rpc("portal_stock_figures", {{"p_store_uuid", new_uuid()}});
  EXPECT_EQ(figures.status, 200);
  EXPECT_EQ(figures.body, none.body);
}

// A push naming another store's uuid is refused as a write outside the store, the same whether its
// stamp is older or newer than the stored row's, and the row stays as it was.
TEST(StoreOwnership, AnotherStoresUuidIsRefusedAtAnyStamp) {
  const Victim victim;
  const std::string attacker = new_store();
  const Caller till = Caller::anon(attacker);
  const std::string uuid = victim.product["uuid"];
  std::vector<json> answers;
  // the stored row's stamp lies between the two
  for (const std::string& stamp :
       {std::string("2020-01-01T00:00:00+00:00"), iso_from_now(std::chrono::seconds(-1))}) {
    SCOPED_TRACE(stamp);
    json row = victim.product;
    row["store_uuid"] = attacker;
    row["selling_price"] = 0.01;
    row["last_updated"] = stamp;
    json answer = bulk_upsert(till, {{"product", json::array({row})}});
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["errors"][0]["code"], "42501");
    EXPECT_EQ(answer["batches"][0]["stale"], json::array());
    answers.push_back(answer);

    for (const char* prefer : {"", "resolution=merge-duplicates", "resolution=ignore-duplicates"}) {
      SCOPED_TRACE(prefer);
      Reply r = till.post("product", row, prefer);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.data().value("code", ""), "42501");
    }
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(stored("product", uuid)["selling_price"], 2);
}

// A fresh enrolment code of the store's first branch, as the owner's portal issues it.
std::string enrolment_code(const Victim& shop) {
  const std::string code = "EN" + crypto::token_hex(6);
  Reply r = Caller::service().rpc("create_activation_code",
                                  {{"p_store_uuid", shop.store}, {"p_branch_uuid", shop.branch}, {"p_code", code}});
  EXPECT_EQ(r.status, 200) << r.body;
  return code;
}

// Enrolment as a till that holds no key yet calls it: the code's digest, the till's own uuid and its
// computer's identifier.
Reply enrol(const std::string& code, const std::string& device, const std::string& identifier) {
  std::string normal;
  for (char c : code) normal += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Caller::anon().rpc("activate_pos_device", {{"p_code_hash", crypto::sha256_hex(normal)},
                                                    {"p_device_uuid", device},
                                                    {"p_device_name", "Back office"},
                                                    {"p_stable_identifier", identifier}});
}

// An enrolment's answer without what differs for every till: its uuid and fresh key.
std::string answer_shape(const Reply& r) {
  json answer = r.data();
  if (answer.is_object()) answer.erase("device_key"), answer.erase("device_uuid");
  return std::to_string(r.status) + " " + answer.dump();
}

// A valid code proves its own store only: naming another store's till by its uuid or its computer's
// identifier takes up, renames, re-keys and moves nothing of it, and answers as for a till the cloud
// does not know: a row of the code's store, under a fresh uuid when the till's is held elsewhere (a till
// moving from one store to another). A store's own till is still taken up, by either.
TEST(StoreOwnership, AnEnrolmentCodeTakesUpNoOtherStoresTill) {
  const Victim victim, attacker;
  const json before = stored("device_registry", victim.till_uuid);
  ASSERT_TRUE(before.is_object());
  const std::string identifier = before["stable_identifier"];
  // what a till the cloud does not know gets: a fresh row of the code's store, or an unusable code
  const std::string enrolled = answer_shape(enrol(enrolment_code(attacker), new_uuid(), "perm-" + new_uuid()));
  const std::string unusable = answer_shape(enrol("NO-SUCH-CODE", new_uuid(), "perm-" + new_uuid()));
  ASSERT_EQ(enrolled.substr(0, 4), "200 ") << enrolled;

  // the attacker's till pushing a row under the victim's identifier is taken as any other
  json planted = tenant_row(attacker.store, {{"stable_identifier", identifier},
                                             {"device_name", "planted"},
                                             {"activation_status", "active"},
                                             {"is_active", true}});
  EXPECT_EQ(bulk_upsert(attacker.till(), {{"device_registry", json::array({planted})}})["errors"], json::array());
  EXPECT_EQ(stored("device_registry", victim.till_uuid), before);
  planted["stable_identifier"] = "perm-" + new_uuid();  // else the enrolments below would take it up
  planted["last_updated"] = iso_from_now(std::chrono::seconds(-1));
  ASSERT_EQ(bulk_upsert(attacker.till(), {{"device_registry", json::array({planted})}})["errors"], json::array());

  const std::string moved = new_uuid();
  struct Case {
    const char* name;
    std::string device, identifier;
    std::string enrolled_as;  // the row the till becomes; empty: a fresh uuid
  };
  const std::vector<Case> cases = {
      {"the victim's identifier", moved, identifier, moved},
      {"the victim's uuid", victim.till_uuid, "perm-" + new_uuid(), ""},
      // the code's store holds a row of this computer now: the one enrolled just above
      {"the victim's uuid and identifier", victim.till_uuid, identifier, moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = enrolment_code(attacker);
    const Reply r = enrol(code, c.device, c.identifier);
    EXPECT_EQ(answer_shape(r), enrolled);
    EXPECT_EQ(stored("device_registry", victim.till_uuid), before);
    const std::string device = r.data().value("device_uuid", "");
    if (c.enrolled_as.empty()) {
      EXPECT_NE(device, victim.till_uuid);
      EXPECT_EQ(device.size(), 36u) << device;
    } else {
      EXPECT_EQ(device, c.enrolled_as);
    }
    const json row = stored("device_registry", device);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row.value("store_uuid", ""), attacker.store);
    EXPECT_EQ(row.value("stable_identifier", ""), c.identifier);
    EXPECT_EQ(row.value("device_key", ""), r.data().value("device_key", ""));
    EXPECT_EQ(answer_shape(enrol(code, new_uuid(), "perm-" + new_uuid())), unusable) << "the code is spent";
  }
  // the victim's till still works in its store
  json product = victim.product;
  product["selling_price"] = 3;
  product["last_updated"] = iso_from_now(std::chrono::seconds(-1));
  EXPECT_EQ(bulk_upsert(victim.till(), {{"product", json::array({product})}})["errors"], json::array());
  EXPECT_EQ(stored("product", product["uuid"])["selling_price"], 3);

  // and the attacker's own till is taken up, after a wipe (a new uuid) or as itself
  const std::string own = stored("device_registry", attacker.till_uuid)["stable_identifier"];
  for (const std::string& device : {new_uuid(), attacker.till_uuid}) {
    SCOPED_TRACE(device);
    const Reply r = enrol(enrolment_code(attacker), device, own);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["device_uuid"], attacker.till_uuid);
    const json row = stored("device_registry", attacker.till_uuid);
    EXPECT_EQ(row["device_key"], r.data()["device_key"]);
    EXPECT_EQ(row["device_name"], "Back office");
    Reply rows = Caller::service().get("device_registry" + query({{"select", "uuid"}, {"stable_identifier", "eq." + own}}));
    EXPECT_EQ(rows.data(), (json::array({{{"uuid", attacker.till_uuid}}}))) << "no second row";
  }
}

// Onboarding is open to the publishable key: it makes no account under an identifier that a store
// already names as its owner, which would make the caller that store's owner.
TEST(StoreOwnership, OnboardingTakesNoIdentifierAStoreNamesAsItsOwner) {
  const std::string owner = new_uuid(), store = new_uuid();
  json row = store_row(store);
  row["owner_id"] = owner;  // an owner whose account the cloud does not hold (yet)
  ASSERT_EQ(bulk_upsert(Caller::service(), {{"store", json::array({row})}})["errors"], json::array());
  Reply r = onboard(owner, new_uuid(), new_uuid(), "claim-" + owner.substr(0, 8));
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("DUPLICATE"), std::string::npos) << r.body;
  EXPECT_EQ(stores_owned_by(owner), std::set<std::string>{store});
  EXPECT_EQ(stored("user", owner), json());
}

// An owner account is registered only for the service role or a portal key of that very user. Anyone
// else is refused alike, before anything is looked up: whether the uuid or the user name is held tells
// them nothing, and no account is made.
TEST(StoreOwnership, OnlyTheServiceRoleOrTheUsersOwnPortalKeyRegistersAnOwner) {
  const Victim victim, attacker;
  const auto registration = [](const Caller& caller, const std::string& user, const std::string& name) {
    return Caller(caller).rpc("register_owner", {{"p_user_uuid", user},
                                                 {"p_username", name},
                                                 {"p_name", "Mallory"},
                                                 {"p_password_hash", "pbkdf2:sha256:1000$chosen$00"}});
  };
  const std::string fresh = new_uuid(), fresh_name = "fresh-" + new_uuid().substr(0, 8);
  const std::vector<std::pair<std::string, Caller>> strangers = {
      {"the publishable key alone", Caller::anon()},
      {"another store's till", attacker.till()},
      {"the user's own store's till", victim.till()},
      {"another owner's portal key", portal(attacker.owner, attacker.store, attacker.portal_key)},
  };
  const std::vector<std::pair<std::string, std::string>> targets = {
      {fresh, fresh_name},               // nobody's
      {victim.owner, victim.username},   // an account the cloud holds
      {new_uuid(), victim.username},     // a name the cloud holds
      {"", ""},                          // nothing at all
  };
  for (const auto& [who, caller] : strangers) {
    for (const auto& [user, name] : targets) {
      SCOPED_TRACE(who + ", " + user + " " + name);
      const Reply r = registration(caller, user, name);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.data().value("code", ""), "42501");
      EXPECT_EQ(r.data().value("message", ""), "OWNER_NOT_FOUND");
    }
  }
  EXPECT_EQ(stored("user", fresh), json());
  EXPECT_EQ(stored("user", victim.owner).value("password_hash", ""), "pbkdf2:sha256:1000$s$00");

  // a portal key of the user itself, for a store it owns before its account reached the cloud
  const std::string store = new_uuid();
  json row = store_row(store);
  row["owner_id"] = fresh;
  ASSERT_EQ(bulk_upsert(Caller::service(), {{"store", json::array({row})}})["errors"], json::array());
  Reply key = Caller::service().rpc("issue_portal_key", {{"p_owner_uuid", fresh}, {"p_store_uuid", store}});
  ASSERT_EQ(key.status, 200) << key.body;
  const Caller own = portal(fresh, store, key.data().get<std::string>());
  Reply made = registration(own, fresh, fresh_name);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.data(), (json{{"user_uuid", fresh}, {"created", true}}));
  EXPECT_EQ(stored("user", fresh).value("role", ""), "owner");
  made = registration(own, fresh, fresh_name);
  EXPECT_EQ(made.data(), (json{{"user_uuid", fresh}, {"created", false}})) << made.body;

  // and the service role, for any user
  const std::string other = new_uuid();
  made = registration(Caller::service(), other, "other-" + other.substr(0, 8));
  EXPECT_EQ(made.data(), (json{{"user_uuid", other}, {"created", true}})) << made.body;
  made = registration(Caller::service(), new_uuid(), victim.username);
  EXPECT_NE(made.body.find("USERNAME_TAKEN"), std::string::npos) << made.body;
}

}  // namespace
}  // namespace kov::cloud::testing
