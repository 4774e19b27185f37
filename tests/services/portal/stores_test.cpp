// The store operations on the cloud stand-in: a new store with its settings and default branch, and
// editing a store and its settings, each refusal leaving the cloud as it was.
#include "services/portal/stores.h"

#include <gtest/gtest.h>

#include <map>

#include "services/portal/cloud_fixture.h"

namespace kov::services::portal::testing {
namespace {

using Stores = PortalCloud;

// Answers every name with no value, which means the field was not posted. That differs from a
// posted blank, which can clear a stored value.
FormField no_fields() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

TEST_F(Stores, ANewStoreComesWithItsSettingsAndDefaultBranch) {
  const StoreOwner me{owner(), "owner_" + owner().substr(0, 8), "Olga Owner", "", "pbkdf2:sha256:1000$s$h"};
  // A name of blanks counts as no name.
  const CreateStoreOutcome blank = create_store(client(), stamps(), me, {"  ", "", "", "", ""}, nullptr);
  ASSERT_TRUE(blank.refused);
  EXPECT_EQ(blank.refused->message, "Business name is required.");

  std::string announced;
  const CreateStoreOutcome made =
      create_store(client(), stamps(), me, {" Second Shop ", " 1 Road ", "", "", "ab"},
                   [&](const std::string& uuid) { announced = uuid; });
  // The streamed text is evaluated only if the assertion fails, so the refusal is not read when
  // the store was created.
  ASSERT_TRUE(made.created) << made.refused->message << " " << made.refused->failure_detail.value_or("");
  const StoreCreated& store = *made.created;
  // The callback receives the same uuid that the outcome reports.
  EXPECT_EQ(announced, store.store_uuid);
  // No branch name was given, so the default one is used. The store name is quoted after trimming.
  EXPECT_EQ(store.message, "Store \"Second Shop\" created with branch \"Main Branch\".");
  EXPECT_EQ(store.event, "Store 'Second Shop' + branch 'Main Branch' created");
  EXPECT_FALSE(store.settings_error);
  const Json written = row("store", store.store_uuid);
  EXPECT_EQ(written["name"], "Second Shop");
  EXPECT_EQ(written["location"], "1 Road");
  EXPECT_EQ(written["owner_id"], owner());
  const Json branches = rows("branch", {{"store_uuid", "eq." + store.store_uuid}});
  ASSERT_EQ(branches.size(), 1u);
  // The code was typed as "ab" and is stored in capitals.
  EXPECT_EQ(branches[0]["code"], "AB");
  EXPECT_EQ(branches[0]["is_default"], true);
  const Json settings = rows("settings", {{"store_uuid", "eq." + store.store_uuid}});
  ASSERT_EQ(settings.size(), 1u);
  // The settings row starts with the store's trimmed name as its business name.
  EXPECT_EQ(settings[0]["business_name"], "Second Shop");
}

TEST_F(Stores, EditRenamesTheStoreAndWritesOnlyKnownSettings) {
  // The local row hides the fixture's method, hence the calls through this in the rest of the
  // test.
  const Json store = row("store", this->store());
  EXPECT_EQ(edit_store(client(), store, std::nullopt, " ", "", no_fields()).refusal().message,
            "Store name is required.");
  // The blank name stopped the edit before anything was written.
  EXPECT_EQ(row("store", this->store())["name"], "Cloud Shop");

  const auto edited = edit_store(client(), store, std::nullopt, " Renamed ", " ", no_fields());
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->change.event, "Store 'Renamed' updated");
  EXPECT_EQ(row("store", this->store())["name"], "Renamed");
  // A location of blanks only is stored as null, not as an empty string.
  EXPECT_EQ(row("store", this->store())["location"], nullptr);
}

TEST_F(Stores, SettingsKeepWhatWasTypedAndRefuseABadColour) {
  // One good field and one bad one in the same post show that they are judged separately: the
  // phone is saved although the colour is refused.
  const std::map<std::string, std::string> posted = {{"business_phone", "0123"}, {"nav_bar_color", "blue"}};
  // The map is captured by reference, so it has to outlive the form; both live until the end of
  // the test.
  const FormField form = [&posted](const std::string& name) -> std::optional<std::string> {
    auto it = posted.find(name);
    return it == posted.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Read before the save because the operation takes the current settings row as an argument. An
  // empty object stands for a store that has none.
  const Json before = rows("settings", {{"store_uuid", "eq." + store()}});
  // The page passes the store's row, or nothing for a store without one: then the row is made.
  const StoreEdited saved =
      save_store_settings(client(), stamps(), {{"uuid", store()}, {"name", "Cloud Shop"}},
                          before.empty() ? Json::object() : before[0], std::nullopt, "Town", form);
  EXPECT_EQ(saved.change.message, "Settings saved.");
  EXPECT_FALSE(saved.accepted);  // the colour is refused, the phone kept
  const Json cfg = rows("settings", {{"store_uuid", "eq." + store()}});
  // Whether the row was updated or made, there is one afterwards, not a second beside the first.
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0]["business_phone"], "0123");
  // Compared with the refused value only, since what the row held before depends on the fixture.
  EXPECT_NE(cfg[0]["nav_bar_color"], "blue");
  EXPECT_EQ(row("store", store())["location"], "Town");
  EXPECT_EQ(row("store", store())["name"], "Cloud Shop");  // none posted: the stored name stays
}

}  // namespace
}  // namespace kov::services::portal::testing
