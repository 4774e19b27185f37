// The push against the stand-in when the cloud keeps another till's later copy over this till's
// pending edit: the till takes the cloud's copy and writes down the edit it lost, with both versions;
// when the two tills made the same edit there is nothing to write down. A copy that names a record
// this till does not hold yet waits for the pull, which takes it once that record is here.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/support.h"
#include "models/catalogue.h"
#include "models/conflict_notes.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "models/wire.h"
#include "platform/http/client.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_failures.h"
#include "sync/push_support.h"

namespace kov::sync::testing {
namespace {

namespace cloud = kov::cloud::testing;

class StaleNote : public PushFixture {
 protected:
  // This till pushes with a key of its own device; the other till is the store's first.
  void SetUp() override {
    PushFixture::SetUp();
    const std::string store = cloud::new_store();
    std::string device;
    const std::string key = cloud::seed_device(store, "active", true, false, &device);
    start(store, cloud::cloud_env().url, cloud::cloud_env().anon_key, key, std::make_shared<http::Client>(),
          cloud::new_uuid());
    settings().set("DEVICE_UUID", device);
    web_settings.update({{"DEVICE_UUID", device}});
    device_ = device;
    // Another till of the store, with a key of its own.
    other_till_ = std::make_unique<cloud::Caller>(cloud::Caller::with_key(cloud::cloud_env().anon_key, store_));
    other_till_->header("x-device-key", cloud::seed_device(store_, "active", true, false, &other_));
    clear_outbox();
  }
  std::string device_;
  std::unique_ptr<cloud::Caller> other_till_;
  std::string other_;  // its device
};

TEST_F(StaleNote, TheCloudsLaterCopyReplacesTheTillsEditAndTheLostEditIsNoted) {
  cloud::Caller& other_till = *other_till_;
  const std::string& other = other_;
  struct Case {
    const char* theirs;
    std::size_t notes;
  };
  for (const Case& c : {Case{"Hot drinks", 1}, Case{"Tea and coffee", 0}}) {
    SCOPED_TRACE(c.theirs);
    const auto added = add_category("Drinks");
    ASSERT_EQ(push("category").pushed, 1);
    // This till renames it; another till, which never saw that, renames it a moment later and its
    // push reaches the cloud first.
    session().expire_all();
    auto category = session().get<models::Category>(orm::Value(added->uuid));
    category->name = "Tea and coffee";
    session().commit();
    ASSERT_NE(outbox_row(category->uuid), nullptr);
    Json theirs = *models::wire::to_wire(session(), *category);
    theirs["name"] = c.theirs;
    theirs["last_updated"] =
        models::iso_timestamp(orm::format_timestamp(orm::utc_now() + std::chrono::seconds(2)));
    theirs["vector_clock"] = {{other, 1}};
    ASSERT_EQ(cloud::bulk_upsert(other_till, {{"category", Json::array({theirs})}})["errors"], Json::array());

    const engine::TablePushResult r = push("category");
    EXPECT_EQ(r.pushed, 0);  // the cloud kept its copy
    EXPECT_EQ(outbox_row(category->uuid), nullptr);
    session().expire_all();
    EXPECT_EQ(session().get<models::Category>(orm::Value(category->uuid))->name, c.theirs);

    const auto notes = session()
                           .query<models::ConflictLog>()
                           .where("record_uuid = :u", {{"u", category->uuid}})
                           .all();
    ASSERT_EQ(notes.size(), c.notes);
    if (notes.empty()) continue;
    EXPECT_EQ(notes[0]->resolution, models::conflicts::kRemoteWon);
    EXPECT_EQ(notes[0]->store_uuid, store_);
    const Json mine = Json::parse(notes[0]->local_data.value());
    const Json kept = Json::parse(notes[0]->remote_data.value());
    EXPECT_EQ(mine["values"]["name"], "Tea and coffee");
    EXPECT_EQ(mine["till"], device_);
    EXPECT_EQ(kept["values"]["name"], c.theirs);
    EXPECT_EQ(kept["till"], other);
  }
}

// The other till files the category under a parent of its own making, which this till has not
// pulled: the push settles this till's change all the same, keeps its own copy until the pull brings
// the parent, and the pull then takes the cloud's copy (and notes the lost edit).
TEST_F(StaleNote, ACloudCopyNamingARecordNotHereYetWaitsForThePullInsteadOfStoppingThePush) {
  cloud::Caller& other_till = *other_till_;
  const std::string& other = other_;
  struct Case {
    const char* what;
    bool same_name;
    std::size_t notes;
  };
  int n = 0;
  for (const Case& c : {Case{"another name", false, 1}, Case{"the same name", true, 0}}) {
    SCOPED_TRACE(c.what);
    const std::string mine = "Tea and coffee " + std::to_string(++n);
    const std::string theirs_name = c.same_name ? mine : "Hot drinks " + std::to_string(n);
    const auto added = add_category("Drinks " + std::to_string(n));
    ASSERT_EQ(push("category").pushed, 1);
    session().expire_all();
    auto category = session().get<models::Category>(orm::Value(added->uuid));
    category->name = mine;
    session().commit();
    Json parent = *models::wire::to_wire(session(), *category);
    parent["uuid"] = cloud::new_uuid();
    parent["name"] = "Beverages " + std::to_string(n);
    parent["vector_clock"] = {{other, 1}};
    Json theirs = *models::wire::to_wire(session(), *category);
    theirs["name"] = theirs_name;
    theirs["parent_uuid"] = parent["uuid"];
    theirs["last_updated"] =
        models::iso_timestamp(orm::format_timestamp(orm::utc_now() + std::chrono::seconds(2)));
    theirs["vector_clock"] = {{other, 1}};
    ASSERT_EQ(cloud::bulk_upsert(other_till, {{"category", Json::array({parent})}})["errors"], Json::array());
    ASSERT_EQ(cloud::bulk_upsert(other_till, {{"category", Json::array({theirs})}})["errors"], Json::array());

    const engine::TablePushResult r = push("category");
    EXPECT_EQ(r.pushed, 0);
    EXPECT_EQ(outbox_row(category->uuid), nullptr) << "the change is settled";
    session().expire_all();
    EXPECT_EQ(session().get<models::Category>(orm::Value(category->uuid))->name, mine) << "until the pull";
    bool remembered = false;
    for (const engine::RememberedRow& row : engine::remembered_pull_failures(session(), store_))
      remembered = remembered || (row.table_name == "category" && row.record_uuid == category->uuid);
    EXPECT_TRUE(remembered) << "the pull reads the cloud's copy again";
    session().commit();

    const engine::PullResult pulled =
        engine::pull_all(*client_, session(), store_, {&models::Category::orm_table()});
    EXPECT_EQ(pulled.failed, 0);
    session().expire_all();
    const auto now = session().get<models::Category>(orm::Value(category->uuid));
    EXPECT_EQ(now->name, theirs_name);
    EXPECT_EQ(now->parent_uuid.value_or(""), parent["uuid"].get<std::string>());
    EXPECT_EQ(session()
                  .query<models::ConflictLog>()
                  .where("record_uuid = :u", {{"u", category->uuid}})
                  .all()
                  .size(),
              c.notes);
  }
}

}  // namespace
}  // namespace kov::sync::testing
