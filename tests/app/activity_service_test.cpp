// The activity log against a real encrypted database: identifiers filled from the signed-in user and the
// settings, rows written in a savepoint that leaves the caller's work alone, and the newest-first reader.
#include "services/users/activity.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/model_test_support.h"
#include "support/log_capture.h"

namespace kov::services::users {
namespace {

using nlohmann::json;
using testing::kBranch;
using testing::kDevice;
using testing::kStore;

// Each source an identifier can come from has its own value, so a wrong choice shows up as a
// different text in the stored row.
constexpr const char* kOtherStore = "44444444-4444-4444-8444-444444444444";
constexpr const char* kOtherBranch = "55555555-5555-4555-8555-555555555555";
constexpr const char* kUser = "66666666-6666-4666-8666-666666666666";
constexpr const char* kUserDevice = "77777777-7777-4777-8777-777777777777";
constexpr const char* kPassedDevice = "88888888-8888-4888-8888-888888888888";

// The fields are user, store, branch and device. The branch is kOtherBranch where the settings
// hold kBranch, and the device differs from kDevice, so a test can tell the signed-in user's
// values from the settings' values. The store is the same in both.
const SignedInUser kCashier{kUser, kStore, kOtherBranch, kUserDevice};

// Holds a second store, a second branch and a user besides the base rows, a logger whose lines
// land in sink_, and a way to look at the tables from another connection. Anything checked through
// that other connection must be committed first.
class ActivityServiceTest : public testing::ModelTest {
 protected:
  // The base set-up has to run first, because it provides the session used below. The store rows
  // are needed as well: a log row naming a store that does not exist is refused, as the failure
  // test shows. The commit ends the set-up's transaction, so a rollback inside a test cannot take
  // these rows away.
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    auto store = std::make_shared<models::Store>();
    store->uuid = kOtherStore;
    store->store_uuid = kOtherStore;
    store->name = "Other Shop";
    session().add(store);
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = kOtherBranch;
    branch->store_uuid = kStore;
    branch->name = "Annex";
    session().add(branch);
    auto user = std::make_shared<models::User>();
    user->uuid = kUser;
    user->username = "cashier";
    user->password_hash = "h";
    session().add(user);
    session().commit();
  }

  // Every call builds a new service on the one shared session, so its rows join the transaction
  // the test already has open. Without an argument nobody is signed in.
  ActivityService service(std::optional<SignedInUser> user = std::nullopt) {
    return ActivityService({&session(), {}, std::move(user), logger_});
  }

  // Rows of a table as another connection sees them: only committed work.
  std::int64_t committed_rows(const std::string& table) {
    auto other = open_session();
    return other->execute("SELECT COUNT(*) FROM " + orm::quote_identifier(table)).at(0).at(0).as_integer();
  }

  // Reads through a new session, so the row comes from the database and not from the objects
  // session() already holds. It finds committed rows only, hence the commit before each call.
  std::shared_ptr<models::ActivityLog> reread(const std::string& uuid) {
    reader_ = open_session();
    return reader_->get<models::ActivityLog>(uuid);
  }

  // Must stay above logger_: members are initialized in the order of their declaration, and the
  // logger takes this sink.
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<spdlog::logger> logger_ = std::make_shared<spdlog::logger>("activity_test", sink_);
  // Owns the session of the latest reread() after that call has returned; the next reread()
  // replaces it.
  std::unique_ptr<orm::Session> reader_;
};

// ---- Identifiers -------------------------------------------------------------------------------------

TEST_F(ActivityServiceTest, FillsTheIdentifiersTheCallerLeavesOut) {
  // The first group of texts is what the caller passes, the want_ group is what the stored row
  // must hold. An empty optional in the second group means the column stays null.
  struct Case {
    const char* name;
    std::optional<SignedInUser> user;
    bool device_setting;
    OptText store, branch, user_uuid, device;
    OptText want_store, want_branch, want_user, want_device;
  };
  // A passed identifier comes first. After it, store, branch and user are taken from the signed-in
  // user, with the settings behind them for store and branch; there is no setting for the user, so
  // with nobody signed in it stays null. The device goes the other way: the setting beats the
  // user's own device, which fills in only when the setting is missing.
  const std::vector<Case> cases = {
      {"nobody signed in: the settings", std::nullopt, true, {}, {}, {}, {}, kStore, kBranch, {}, kDevice},
      {"empty texts count as not passed", std::nullopt, true, "", "", "", "", kStore, kBranch, {}, kDevice},
      {"signed in: the user, but the device setting first",
       kCashier,
       true,
       {},
       {},
       {},
       {},
       kStore,
       kOtherBranch,
       kUser,
       kDevice},
      {"signed in, no device setting: the user's device",
       kCashier,
       false,
       {},
       {},
       {},
       {},
       kStore,
       kOtherBranch,
       kUser,
       kUserDevice},
      {"passed identifiers win", kCashier, true, kOtherStore, kBranch, kUser, kPassedDevice, kOtherStore,
       kBranch, kUser, kPassedDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round, because settings outlive a case: the fourth case clears the device,
    // and the fifth needs it back.
    settings().set("DEVICE_UUID", c.device_setting ? OptText(kDevice) : std::nullopt);
    auto row = service(c.user).log_activity("sale_voided", nullptr, c.store, c.branch, c.user_uuid, c.device);
    ASSERT_NE(row, nullptr);
    session().commit();
    auto stored = reread(row->uuid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->action, "sale_voided");
    EXPECT_EQ(stored->store_uuid, c.want_store);
    EXPECT_EQ(stored->branch_uuid, c.want_branch);
    EXPECT_EQ(stored->user_uuid, c.want_user);
    EXPECT_EQ(stored->device_uuid, c.want_device);
    EXPECT_TRUE(stored->created_at.has_value());
  }
  // A successful write logs nothing; the sink has gathered the lines of all the cases.
  EXPECT_TRUE(sink_->lines().empty());
}

// Null metadata and an empty object both end up as an empty object, so readers of the column never
// meet a null from this path.
TEST_F(ActivityServiceTest, StoresTheMetadataOrAnEmptyMapping) {
  // nlohmann reads a list as an object when each of its elements is a pair starting with a string,
  // so the doubled braces around till and 2 give an object with one key, not an array.
  const std::vector<std::pair<json, json>> cases = {
      {nullptr, json::object()}, {json::object(), json::object()}, {{{"till", 2}}, {{"till", 2}}}};
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given.dump());
    auto row = service().log_activity("drawer_opened", given);
    ASSERT_NE(row, nullptr);
    session().commit();
    EXPECT_EQ(reread(row->uuid)->log_metadata, want);
  }
}

// ---- The caller's work -------------------------------------------------------------------------------

TEST_F(ActivityServiceTest, NeitherCommitsNorDiscardsTheCallersWork) {
  // Both rounds share one database, so the row committed in the first is still there in the
  // second. That is why the counts are taken anew and compared by difference.
  for (const bool caller_commits : {true, false}) {
    SCOPED_TRACE(caller_commits ? "caller commits" : "caller rolls back");
    const auto products_before = committed_rows("product");
    const auto logs_before = committed_rows("activity_logs");
    add_product(caller_commits ? "C1" : "R1");
    ASSERT_NE(service().log_activity("price_changed"), nullptr);
    // After the log call the transaction is still open and the other connection sees neither row.
    // A commit inside log_activity would fail all three checks.
    EXPECT_TRUE(session().in_transaction());
    EXPECT_EQ(committed_rows("product"), products_before);
    EXPECT_EQ(committed_rows("activity_logs"), logs_before);
    // On commit both tables grow by one; on rollback neither does, so the log row shares the fate
    // of the caller's product.
    const std::int64_t delta = caller_commits ? 1 : 0;
    if (caller_commits)
      session().commit();
    else
      session().rollback();
    EXPECT_EQ(committed_rows("product"), products_before + delta);
    EXPECT_EQ(committed_rows("activity_logs"), logs_before + delta);
  }
}

// A log row that cannot be written must cost the caller nothing: the call returns null instead of
// throwing, logs one error, and leaves the product written earlier in the same transaction ready
// to commit.
TEST_F(ActivityServiceTest, AFailedWriteRollsBackOnlyTheLogRow) {
  // With a null missing_setting the settings stay complete, and the failure comes from the passed
  // store instead.
  struct Case {
    const char* name;
    const char* missing_setting;
    OptText store;
  };
  const std::vector<Case> cases = {
      {"no store: a till that is not enrolled", "STORE_UUID", std::nullopt},
      {"no device", "DEVICE_UUID", std::nullopt},
      {"a store that does not exist", nullptr, "99999999-9999-4999-8999-999999999999"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller's uncommitted work: a new row written while the till was fully set up.
    const auto products_before = committed_rows("product");
    auto product = add_product("F" + std::to_string(++n));
    // Sends the product to the database before log_activity runs, so it lies outside what that
    // call rolls back. Left pending, it would not show that earlier writes of the transaction
    // survive.
    session().flush();
    // Remembered so that the end of the round can restore it. The second case needs the store
    // setting again, or it would fail for the first case's reason.
    const OptText kept_setting = c.missing_setting ? models::tenant_setting(c.missing_setting) : OptText();
    if (c.missing_setting) settings().set(c.missing_setting, std::nullopt);
    EXPECT_EQ(service().log_activity("stock_counted", {{"n", 1}}, c.store), nullptr);
    // The sink is never emptied, so after case n it holds n lines: exactly one for each failure,
    // the newest at the back.
    ASSERT_EQ(sink_->lines().size(), static_cast<std::size_t>(n));
    const auto line = sink_->lines().back();
    EXPECT_EQ(line.level, spdlog::level::err);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check. The next line asks for a longer text, so that the cause must follow the prefix
    // without its wording being fixed.
    EXPECT_EQ(line.text.rfind("Failed to log activity 'stock_counted': ", 0), 0u) << line.text;
    EXPECT_GT(line.text.size(), std::string("Failed to log activity 'stock_counted': ").size());
    // The product is still attached to the session and still uncommitted, so the failed write has
    // neither reset the session nor ended the transaction.
    EXPECT_TRUE(session().contains(*product));
    EXPECT_EQ(committed_rows("product"), products_before);
    session().commit();
    // An absolute zero works here, unlike the product count, because no case ever writes a log
    // row.
    EXPECT_EQ(committed_rows("activity_logs"), 0);
    EXPECT_EQ(stored("product", "name", product->uuid), orm::Value(*product->name));
    if (c.missing_setting) settings().set(c.missing_setting, kept_setting);
  }
}

// ---- The writers of fixed actions --------------------------------------------------------------------

TEST_F(ActivityServiceTest, ConvenienceOperationsWriteTheirActionsAndDetails) {
  // The call is a function so that each case can use a different operation with its own arguments;
  // details is the whole metadata expected, defaults included.
  struct Case {
    const char* action;
    std::function<std::shared_ptr<models::ActivityLog>(ActivityService&)> call;
    json details;
    OptText want_store, want_branch, want_user, want_device;
  };
  // Nobody is signed in, so a user appears only where the operation is given one: login and
  // logout. Device activation uses its arguments as the row's own device, branch and store, and
  // repeats only the first two in the details. The inventory case leaves out name and reason and
  // gets an empty name and manual_adjustment.
  const std::vector<Case> cases = {
      {"user_login",
       [](ActivityService& s) { return s.log_user_login(kUser, kStore); },
       {{"user_uuid", kUser}},
       kStore,
       kBranch,
       kUser,
       kDevice},
      {"user_logout",
       [](ActivityService& s) { return s.log_user_logout(kUser); },
       {{"user_uuid", kUser}},
       kStore,
       kBranch,
       kUser,
       kDevice},
      {"stock_transfer",
       [](ActivityService& s) {
         // The extra metadata is laid over the operation's own details: quantity 4.5 is replaced
         // by 9, and note is added.
         return s.log_stock_transfer("p-1", 4.5, kBranch, kOtherBranch, "Rice",
                                     {{"quantity", 9}, {"note", "urgent"}});
       },
       {{"product_uuid", "p-1"},
        {"product_name", "Rice"},
        {"quantity", 9},
        {"from_branch_uuid", kBranch},
        {"to_branch_uuid", kOtherBranch},
        {"note", "urgent"}},
       kStore,
       kBranch,
       {},
       kDevice},
      {"device_activation",
       [](ActivityService& s) { return s.log_device_activation(kPassedDevice, kOtherBranch, kOtherStore); },
       {{"device_uuid", kPassedDevice}, {"branch_uuid", kOtherBranch}},
       kOtherStore,
       kOtherBranch,
       {},
       kPassedDevice},
      {"sale_created",
       [](ActivityService& s) { return s.log_sale_created("s-1", 120.5, 3); },
       {{"sale_uuid", "s-1"}, {"total_amount", 120.5}, {"item_count", 3}},
       kStore,
       kBranch,
       {},
       kDevice},
      {"inventory_adjustment",
       [](ActivityService& s) { return s.log_inventory_adjustment("p-2", -2.0); },
       {{"product_uuid", "p-2"},
        {"product_name", ""},
        {"quantity_adjusted", -2.0},
        {"reason", "manual_adjustment"}},
       kStore,
       kBranch,
       {},
       kDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A named object, because the case functions take a non-const reference, which cannot bind to
    // a temporary.
    auto s = service();
    auto row = c.call(s);
    ASSERT_NE(row, nullptr);
    session().commit();
    auto stored = reread(row->uuid);
    EXPECT_EQ(stored->action, c.action);
    EXPECT_EQ(stored->log_metadata, c.details);
    EXPECT_EQ(stored->store_uuid, c.want_store);
    EXPECT_EQ(stored->branch_uuid, c.want_branch);
    EXPECT_EQ(stored->user_uuid, c.want_user);
    EXPECT_EQ(stored->device_uuid, c.want_device);
  }
  EXPECT_TRUE(sink_->lines().empty());
}

// Metadata of the wrong kind is a mistake in the calling code, so it throws, unlike a failed
// write, which is logged and returns null.
TEST_F(ActivityServiceTest, MetadataThatIsNotAMappingIsATypeError) {
  for (const json& bad : {json::array({1}), json("note"), json(3)}) {
    SCOPED_TRACE(bad.dump());
    auto s = service();
    EXPECT_THROW(s.log_sale_created("s-1", 1.0, 1, bad), std::invalid_argument);
    EXPECT_THROW(s.log_stock_transfer("p", 1.0, kBranch, kOtherBranch, "", bad), std::invalid_argument);
  }
  // Commits whatever the session holds, so a row added before the exception would be counted
  // below.
  session().commit();
  EXPECT_EQ(committed_rows("activity_logs"), 0);
}

// ---- Reading -----------------------------------------------------------------------------------------

TEST_F(ActivityServiceTest, ReadsAStoresRowsNewestFirst) {
  // An hour back, so that even the latest offset used here, 600 seconds, is still in the past.
  const auto base = orm::utc_now() - std::chrono::hours(1);
  // Builds rows directly instead of through the service, because the test must choose created_at
  // and deleted_at itself. Rows one second apart have a definite order.
  auto add = [&](const char* store, const char* action, OptText user, const char* branch, int second,
                 bool deleted = false) {
    auto row = std::make_shared<models::ActivityLog>();
    row->store_uuid = store;
    row->branch_uuid = branch;
    row->user_uuid = std::move(user);
    row->action = action;
    row->created_at = base + std::chrono::seconds(second);
    if (deleted) row->deleted_at = base;
    session().add(row);
    return row;
  };
  std::vector<std::shared_ptr<models::ActivityLog>> kept;  // the store's visible rows, oldest first
  // 101 rows, one more than the reader returns by default. The index decides the contents: odd
  // ones are logins, multiples of 3 carry the user, multiples of 5 the other branch. The filters
  // below are stated in the same terms.
  for (int i = 0; i < 101; ++i)
    kept.push_back(add(kStore, i % 2 ? "user_login" : "sale_created", i % 3 ? OptText() : OptText(kUser),
                       i % 5 ? kBranch : kOtherBranch, i));
  // This deleted row and the other store's row after it are newer than all visible ones, so either
  // would come first in the result if it were let through.
  add(kStore, "user_login", kUser, kBranch, 500, true);
  add(kOtherStore, "user_login", kUser, kBranch, 600);
  session().commit();

  auto s = service();
  const auto all = s.get_activity_log(kStore);
  ASSERT_EQ(all.size(), 100u);
  // The result runs from kept[100] down to kept[1]; the oldest row, kept[0], is the one the
  // default limit cuts off.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->uuid, kept[kept.size() - 1 - i]->uuid);

  struct Case {
    const char* name;
    std::int64_t limit;
    OptText action, user, branch;
    std::function<bool(int)> keeps;  // by the index of the row
  };
  // A limit of 1000 exceeds the 101 rows, so only the filter removes any. Filters combine: odd,
  // divisible by 3 and divisible by 5 leaves 15, 45 and 75. An empty action counts as no filter.
  // Limit 3 keeps the newest: 100, 99 and 98.
  const std::vector<Case> cases = {
      {"empty action filter", 1000, "", {}, {}, [](int) { return true; }},
      {"action", 1000, "user_login", {}, {}, [](int i) { return i % 2 == 1; }},
      {"user", 1000, {}, kUser, {}, [](int i) { return i % 3 == 0; }},
      {"branch", 1000, {}, {}, kOtherBranch, [](int i) { return i % 5 == 0; }},
      {"all three", 1000, "user_login", kUser, kOtherBranch, [](int i) { return i % 30 == 15; }},
      {"limit", 3, {}, {}, {}, [](int i) { return i >= 98; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    // Counts down so that the expected list is newest first; the comparison then checks the order
    // as well as the selection.
    for (int i = 100; i >= 0; --i)
      if (c.keeps(i)) want.push_back(kept[static_cast<std::size_t>(i)]->uuid);
    std::vector<std::string> got;
    for (const auto& r : s.get_activity_log(kStore, c.limit, c.action, c.user, c.branch))
      got.push_back(r->uuid);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(s.get_activity_log("00000000-0000-4000-8000-000000000000").empty());
}

}  // namespace
}  // namespace kov::services::users
