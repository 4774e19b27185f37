// The push against the cloud stand-in on the real 27 tables: a day of trade reaches the cloud parents
// first and leaves the outbox empty, and the push survives the faults a till meets: 5xx, 429 with
// Retry-After, time-outs and dropped connections, and the process killed between the cloud's
// acceptance and the local stamp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "cloud/support.h"
#include "models/catalogue.h"
#include "platform/http/client.h"
#include "support/log_capture.h"
#include "sync/push_support.h"
#include "sync/shop_data.h"

namespace kov::sync::testing {
namespace {

namespace cloud = kov::cloud::testing;

// The real HTTP client with faults injected on the bulk-upsert calls: a connection that drops before
// the request leaves, or after the cloud has answered (the answer is lost), and time-outs cut short so
// that a delayed answer times out in a test.
class FaultyTransport : public http::Sender {
 public:
  enum class Drop { kNone, kBeforeSend, kAfterAnswer };
  std::atomic<int> drops{0};
  Drop drop = Drop::kNone;
  std::chrono::milliseconds read_timeout{0};

  http::Response send(const http::Request& request) override {
    const bool bulk = request.url.find("rpc/sync_bulk_upsert") != std::string::npos;
    http::Request r = request;
    if (read_timeout.count() > 0) r.timeouts = http::Timeouts{std::chrono::milliseconds(2000), read_timeout};
    if (bulk && drops > 0 && drop == Drop::kBeforeSend) {
      --drops;
      throw http::Error(http::Failure::ConnectFailed, "POST rpc/sync_bulk_upsert: connection refused");
    }
    http::Response answer = inner_.send(r);
    if (bulk && drops > 0 && drop == Drop::kAfterAnswer) {
      --drops;
      throw http::Error(http::Failure::Transport, "POST rpc/sync_bulk_upsert: connection reset by peer");
    }
    return answer;
  }

 private:
  http::Client inner_;
};

class StandInPush : public PushFixture {
 protected:
  void SetUp() override {
    PushFixture::SetUp();
    const std::string store = cloud::new_store();
    start(store, cloud::cloud_env().url, cloud::cloud_env().anon_key, cloud::device_key_of(store), transport,
          cloud::new_uuid());
  }
  void TearDown() override {
    cloud::control_delete("/script" + cloud::query({{"x-store-uuid", store_}}));
    PushFixture::TearDown();
  }

  void script(cloud::json answer) {
    answer["path_prefix"] = "/rest/v1/rpc/sync_bulk_upsert";
    answer["match_headers"] = {{"x-store-uuid", store_}};
    ASSERT_EQ(cloud::control_post("/script", {{"answers", cloud::json::array({answer})}}).status, 200);
  }

  // Every record of the store, locally and in the cloud, by table.
  std::map<std::string, std::size_t> local_rows() {
    std::map<std::string, std::size_t> out;
    for (const std::string& t : engine::table_order()) {
      auto n = session()
                   .execute("SELECT COUNT(*) FROM " + orm::quote_identifier(t) +
                                (t == "store" ? std::string(" WHERE uuid = :s") : " WHERE store_uuid = :s"),
                            {{"s", store_}})
                   .at(0)[0]
                   .as_integer();
      if (n) out[t] = static_cast<std::size_t>(n);
    }
    return out;
  }
  std::map<std::string, std::size_t> cloud_rows() {
    std::map<std::string, std::size_t> out;
    cloud::Caller till = cloud::Caller::anon(store_);
    for (const std::string& t : engine::table_order()) {
      if (t == "device_registry") continue;  // the stand-in's own enrolment row
      cloud::Reply r = till.get(t + cloud::query({{"select", "uuid"}, {"limit", "100000"}}));
      EXPECT_EQ(r.status, 200) << t << " " << r.body;
      std::set<std::string> uuids;
      for (const auto& row : r.data()) uuids.insert(row["uuid"].get<std::string>());
      EXPECT_EQ(uuids.size(), r.data().size()) << t << ": a record twice";
      if (!uuids.empty()) out[t] = uuids.size();
    }
    return out;
  }
  // What sync cycles do: complete and de-duplicate the queue, then push in rounds, at most 20; a cycle
  // whose cloud gave no answer ends, and the next one starts afresh.
  void drain() {
    engine::enqueue_unsynced(session(), store_, kov::testing::kDevice, branch_);
    engine::dedupe_pending(session(), store_);
    for (int round = 0; round < 20; ++round) {
      context_->cloud_unreachable = false;
      if (!push_all().has_more) return;
    }
  }
  void expect_all_in_cloud() {
    EXPECT_EQ(engine::pending_count(session(), store_), 0);
    EXPECT_EQ(session().execute("SELECT COUNT(*) FROM operation_log").at(0)[0].as_integer(), 0);
    EXPECT_EQ(cloud_rows(), local_rows());
  }

  std::shared_ptr<FaultyTransport> transport = std::make_shared<FaultyTransport>();
};

TEST_F(StandInPush, ADayOfTradeReachesTheCloudParentsFirst) {
  add_trade(session(), store_, 30, 3, 5);
  drain();
  expect_all_in_cloud();
  // every table in one request: no record had to go the per-record way
  cloud::Reply r = cloud::control_get("/requests" + cloud::query({{"x-store-uuid", store_}}));
  std::size_t bulk_requests = 0;
  const cloud::json requests = r.data()["requests"];
  for (const auto& req : requests)
    if (req["path"] == "/rest/v1/rpc/sync_bulk_upsert" && req["headers"]["apikey"] == "anon") ++bulk_requests;
  EXPECT_EQ(bulk_requests, local_rows().size()) << "one request per table that had changes";
}

TEST_F(StandInPush, ServerErrorsAndRateLimitsAreWaitedOut) {
  add_trade(session(), store_, 2, 2, 2);
  script({{"status", 503}, {"body", {{"message", "unavailable"}}}});
  script({{"status", 429}, {"body", {{"message", "slow down"}}}, {"headers", {{"Retry-After", "7"}}}});
  drain();
  expect_all_in_cloud();
  bool waited = false;
  for (auto s : clock.sleeps()) waited = waited || s == std::chrono::seconds(7);
  EXPECT_TRUE(waited) << "the Retry-After of the 429 is honoured";
}

TEST_F(StandInPush, ATimedOutPushIsSentAgainAndStoredOnce) {
  add_trade(session(), store_, 2, 2, 2);
  transport->read_timeout = std::chrono::milliseconds(300);
  script({{"status", 0}, {"delay_ms", 900}});  // answers late, but stores the batch all the same
  drain();
  transport->read_timeout = std::chrono::milliseconds(0);
  expect_all_in_cloud();
}

TEST_F(StandInPush, DroppedConnectionsBeforeAndAfterTheAnswer) {
  add_trade(session(), store_, 2, 2, 2);
  transport->drop = FaultyTransport::Drop::kBeforeSend;
  transport->drops = 5;
  drain();
  transport->drop = FaultyTransport::Drop::kAfterAnswer;
  add_category("Tea");
  add_category("Rice");
  transport->drops = 5;
  drain();
  expect_all_in_cloud();
}

// The bulk-upsert requests the stand-in recorded for this store.
std::size_t bulk_requests(const std::string& store) {
  std::size_t n = 0;
  const cloud::json requests =
      cloud::control_get("/requests" + cloud::query({{"x-store-uuid", store}})).data()["requests"];
  for (const auto& req : requests) n += req["path"] == "/rest/v1/rpc/sync_bulk_upsert";
  return n;
}

// One failing push is the request's own three attempts on the wire, no more; its rows stay as they
// were, and the failure's text is the cloud's last answer, naming no count of attempts.
TEST_F(StandInPush, AFailingPushIsThreeRequestsAndChargesNothing) {
  clear_outbox();
  auto tea = add_category("Tea");
  for (int i = 0; i < 10; ++i) script({{"status", 503}, {"body", {{"message", "unavailable"}}}});
  const engine::PushAllResult result = push_all();
  EXPECT_EQ(bulk_requests(store_), 3u);
  EXPECT_EQ(result.pushed, 0);
  EXPECT_EQ(result.failure, R"(Server error 503: {"message":"unavailable"})");
  auto row = outbox_row(tea->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_FALSE(row->next_retry_at.has_value());
}

// A batch the cloud keeps failing with 5xx while the round's other batches go through is refused for
// what it holds: its rows are charged and wait; the others are in the cloud.
TEST_F(StandInPush, A5xxRecurringForOneBatchWhileOthersGoThroughChargesThatBatch) {
  auto tea = add_category("Tea");  // the store's and branch's rows are queued before it, store first
  for (int i = 0; i < 3; ++i) script({{"status", 503}, {"body", {{"message", "unavailable"}}}});
  const engine::PushAllResult result = push_all();
  EXPECT_EQ(bulk_requests(store_), 3u + 2u) << "the store's three attempts, then one per other table";
  ASSERT_EQ(outbox().size(), 1u);
  const auto row = outbox().front();
  EXPECT_EQ(row->table_name, "store");
  EXPECT_EQ(row->retry_count, 1);
  EXPECT_TRUE(row->next_retry_at.has_value());
  EXPECT_EQ(outbox_row(tea->uuid), nullptr);
  EXPECT_EQ(result.pushed, 2);
}

// A sale batch the cloud keeps failing with 5xx while the round's other batches go through: the sales
// are charged and wait out a back-off, and their lines wait with them, unsent and uncharged. Sent, each
// line would be refused for its missing sale, tried alone and charged a back-off of its own, and reach
// the other tills only after that one too. Once the sales are due they go with their lines.
TEST_F(StandInPush, ALineOfASaleWhoseBatchFailedWaitsUnchargedAndGoesWithIt) {
  const ShopData trade = add_trade(session(), store_, 3, 2, 2);
  engine::dedupe_pending(session(), store_);  // as a cycle does before its rounds
  context_->after_answer = [&](const std::string& table) {
    if (table != "product") return;
    for (int i = 0; i < 3; ++i) script({{"status", 503}, {"body", {{"message", "unavailable"}}}});
  };
  const engine::PushAllResult first = push_all();
  context_->after_answer = nullptr;
  EXPECT_EQ(first.held, 6) << "every line";
  for (const std::string& sale : trade.sales) {
    auto row = outbox_row(sale);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->retry_count, 1);
    EXPECT_TRUE(row->next_retry_at.has_value());
  }
  const auto lines_wait_uncharged = [&] {
    std::size_t lines = 0;
    for (const auto& row : outbox()) {
      if (row->table_name != "sale_item") continue;
      ++lines;
      EXPECT_EQ(row->retry_count, 0) << row->last_error.value_or("");
      EXPECT_FALSE(row->next_retry_at.has_value());
      EXPECT_FALSE(row->error_kind.has_value());
    }
    EXPECT_EQ(lines, 6u);
  };
  lines_wait_uncharged();
  cloud::Caller till = cloud::Caller::anon(store_);
  EXPECT_EQ(till.get("stock_movement" + cloud::query({{"select", "uuid"}})).data().size(), 6u)
      << "the movements name only products, which went";

  // Before the sales are due a round sends nothing: the lines still wait for them.
  const std::size_t sent = bulk_requests(store_);
  const engine::PushAllResult second = push_all();
  EXPECT_EQ(bulk_requests(store_), sent);
  EXPECT_EQ(second.held, 6);
  lines_wait_uncharged();

  clock.advance(engine::retry_delay(1));
  const engine::PushAllResult third = push_all();
  EXPECT_EQ(third.held, 0);
  EXPECT_FALSE(third.has_more);
  expect_all_in_cloud();
}

// A record the cloud refuses (here: it names another store) is charged alone, waits out its back-off
// between tries, and becomes a dead letter only at the limit; the records sent with it are stored.
TEST_F(StandInPush, ARefusedRecordIsChargedAloneUntilTheLimit) {
  clear_outbox();
  auto good = add_category("Tea");
  auto bad = add_category("Foreign");
  // Another store for the record to name: its own rows stay out of the outbox.
  const std::string other = cloud::new_uuid(), other_branch = cloud::new_uuid();
  add_tenant_rows(other, other_branch);
  session().execute("DELETE FROM operation_log WHERE record_uuid IN (:a, :b)",
                    {{"a", other}, {"b", other_branch}});
  session().execute("UPDATE store SET last_synced = last_updated WHERE uuid = :a", {{"a", other}});
  session().execute("UPDATE category SET store_uuid = :other WHERE uuid = :u",
                    {{"other", other}, {"u", bad->uuid}});
  session().commit();
  for (int charge = 1; charge <= engine::MAX_RETRY_ATTEMPTS; ++charge) {
    SCOPED_TRACE(charge);
    push_all();
    EXPECT_EQ(outbox_row(good->uuid), nullptr);
    auto row = outbox_row(bad->uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->retry_count, charge);
    EXPECT_EQ(row->status, charge < engine::MAX_RETRY_ATTEMPTS ? "PENDING" : "DEAD_LETTER");
    // not due yet: a push in between sends nothing
    const std::size_t sent = bulk_requests(store_);
    push_all();
    EXPECT_EQ(bulk_requests(store_), sent);
    clock.advance(engine::retry_delay(charge));
  }
  cloud::Caller till = cloud::Caller::anon(store_);
  EXPECT_EQ(till.get("category" + cloud::query({{"uuid", "eq." + good->uuid}})).data().size(), 1u);
  EXPECT_TRUE(till.get("category" + cloud::query({{"uuid", "eq." + bad->uuid}})).data().empty());
}

// A name with a NUL character, as an older till wrote it straight into its database. The cloud cannot
// store such a text and refuses the batch holding it, so the push does not send it: the rest of the
// table goes, the row waits with a reason a person can act on, the log tells of it once (not at every
// round), and once the record is edited it reaches the cloud.
TEST_F(StandInPush, ARecordHoldingANulIsHeldBackWithAReasonAndLoggedOnce) {
  clear_outbox();
  auto good = add_category("Tea");
  auto bad = add_category("Cola");
  const std::string nul_name("Cola\0Zero", 9);
  session().execute("UPDATE category SET name = :n WHERE uuid = :u", {{"n", nul_name}, {"u", bad->uuid}});
  session().commit();
  session().expire_all();

  // What the cloud does with it when sent: the batch is refused and nothing is stored.
  {
    auto record = session().get<models::Category>(orm::Value(bad->uuid));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->name, nul_name);
    const auto payload = engine::prepare_payload(session(), *record);
    ASSERT_TRUE(payload);
    cloud::Reply r = cloud::Caller::anon(store_).rpc(
        "sync_bulk_upsert",
        {{"payload", {{"batches", cloud::json::array({{{"table", "category"}, {"records", {*payload}}}})}}}});
    const bool refused = r.status >= 400 || !r.data().value("errors", cloud::json::array()).empty();
    EXPECT_TRUE(refused) << r.status << " " << r.body;
    EXPECT_TRUE(cloud::Caller::anon(store_)
                    .get("category" + cloud::query({{"uuid", "eq." + bad->uuid}}))
                    .data()
                    .empty());
    session().end_read_transaction();
  }

  kov::testing::LogCapture log("sync");
  const auto lines_naming = [&](const std::string& uuid) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.text.find(uuid) != std::string::npos;
    return n;
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    push_all();
    EXPECT_EQ(outbox_row(good->uuid), nullptr) << "the rest of the table went";
    auto row = outbox_row(bad->uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, "PENDING");
    EXPECT_EQ(row->retry_count, round);
    EXPECT_EQ(row->error_kind, "invalid_text");
    EXPECT_EQ(row->last_error, engine::nul_text_reason({"name"}));
    EXPECT_EQ(lines_naming(bad->uuid), 1u);
    clock.advance(engine::retry_delay(round));
  }
  EXPECT_EQ(engine::nul_text_reason({"name"}),
            "Text cannot contain a NUL character, and this record's name holds one, which the cloud cannot "
            "store. Edit the record, remove the character (a form shows it as \xEF\xBF\xBD) and save it "
            "again.");
  cloud::Caller till = cloud::Caller::anon(store_);
  EXPECT_EQ(till.get("category" + cloud::query({{"uuid", "eq." + good->uuid}})).data().size(), 1u);
  EXPECT_TRUE(till.get("category" + cloud::query({{"uuid", "eq." + bad->uuid}})).data().empty());

  // Edited, it goes at the next round, and the held row leaves the outbox when it is next due.
  {
    auto record = session().get<models::Category>(orm::Value(bad->uuid));
    record->name = "Cola Zero";
    session().commit();
  }
  push_all();
  clock.advance(engine::retry_delay(3));
  push_all();
  EXPECT_EQ(outbox_row(bad->uuid), nullptr);
  const cloud::json stored = till.get("category" + cloud::query({{"uuid", "eq." + bad->uuid}})).data();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "Cola Zero");
}

// A record of the till's own store that names another store's row (here a category uuid the other store
// holds in the cloud) is refused as one naming a row the cloud does not hold: charged as a record
// whose parent has not reached the cloud (whose words the sync page shows), a dead letter at the
// limit, and the other store's row stays as it was.
TEST_F(StandInPush, ARecordNamingAnotherStoresRowIsRefusedLikeAnyOther) {
  clear_outbox();
  const std::string other = cloud::new_store();
  const cloud::json theirs = cloud::tenant_row(other, {{"name", "Their shelf"}});
  ASSERT_EQ(cloud::bulk_upsert(cloud::Caller::anon(other), {{"store", cloud::json::array({cloud::store_row(other)})},
                                                            {"category", cloud::json::array({theirs})}})["errors"],
            cloud::json::array());
  // The till holds a category of that uuid as its own, already synchronised, and a product on it.
  auto shelf = std::make_shared<models::Category>();
  shelf->uuid = theirs["uuid"].get<std::string>();
  shelf->name = "Our shelf";
  session().add(shelf);
  session().commit();
  clear_outbox();
  auto product = std::make_shared<models::Product>();
  product->name = "Tea";
  product->sku = "TEA-1";
  product->cost_price = 1.0;
  product->selling_price = 2.0;
  product->category_uuid = shelf->uuid;
  session().add(product);
  session().commit();

  for (int charge = 1; charge <= engine::MAX_RETRY_ATTEMPTS; ++charge) {
    SCOPED_TRACE(charge);
    push_all();
    auto row = outbox_row(product->uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->retry_count, charge);
    EXPECT_EQ(row->status, charge < engine::MAX_RETRY_ATTEMPTS ? "PENDING" : "DEAD_LETTER");
    EXPECT_NE(row->last_error.value_or("").find("23503"), std::string::npos) << row->last_error.value_or("");
    EXPECT_EQ(row->error_kind, models::text_of(models::OutboxErrorKind::foreign_key));
    clock.advance(engine::retry_delay(charge));
  }
  EXPECT_TRUE(cloud::Caller::anon(store_).get("product" + cloud::query({{"uuid", "eq." + product->uuid}})).data().empty());
  const cloud::json kept =
      cloud::Caller::anon(other).get("category" + cloud::query({{"uuid", "eq." + shelf->uuid}})).data();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["name"], "Their shelf");
}

// A product stocked on the till while a round is under way (here: committed after the round read its
// products, before it reads the movements) is pushed with its opening movement in the next round. Sent
// without its product, the movement would be refused for the missing parent and wait out a back-off,
// and the other tills would show the product with no stock for that long.
TEST_F(StandInPush, AProductStockedDuringARoundGoesWithItsMovementInTheNext) {
  add_category("Tea");  // a batch before the products: the round lands it after reading them
  const auto stocked = [&](const std::string& name) {
    auto till = open_session();  // a request of the till, on its own session
    auto p = std::make_shared<models::Product>();
    p->name = name;
    p->sku = "SKU-" + name;
    p->cost_price = 1.0;
    p->selling_price = 2.0;
    till->add(p);
    till->flush();
    models::MovementRef ref;
    ref.reference_type = "product_creation";
    p->add_stock_movement(*till, 500.0, "initial", ref);
    till->commit();
    return p->uuid;
  };
  stocked("Green");
  std::string late;
  context_->after_answer = [&](const std::string& table) {
    if (table == "category" && late.empty()) late = stocked("Black");
  };
  push_all();
  context_->after_answer = nullptr;
  ASSERT_FALSE(late.empty());
  for (const auto& row : outbox()) {
    SCOPED_TRACE(row->table_name.value_or("") + " " + row->record_uuid.value_or(""));
    EXPECT_EQ(row->retry_count, 0) << row->last_error.value_or("");
    EXPECT_FALSE(row->next_retry_at.has_value());
  }
  push_all();  // the next round, no time later
  expect_all_in_cloud();
}

TEST_F(StandInPush, AProcessKilledBetweenAcceptanceAndStampPushesAgainAndTheCloudKeepsOneCopy) {
  add_trade(session(), store_, 5, 2, 3);
  const auto queued = engine::pending_count(session(), store_);
  ASSERT_GT(queued, 0);
  session().end_read_transaction();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto own = open_session();
      auto client =
          std::make_unique<cloud_client::SupabaseClient>(cloud::cloud_env().url, cloud::cloud_env().anon_key,
                                                     client_options(std::make_shared<http::Client>()));
      engine::PushContext context{*client, {&clock, &random}, [](const std::string& table) {
                                    if (table == "sale_item") ::raise(SIGKILL);
                                  }};
      engine::push_all(*own, context, store_);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // the sale items are in the cloud but still queued here
  auto items = session().execute("SELECT uuid FROM sale_item WHERE store_uuid = :s", {{"s", store_}});
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(cloud_rows()["sale_item"], items.size());
  EXPECT_GT(engine::pending_count(session(), store_), 0);
  EXPECT_EQ(session()
                .execute("SELECT COUNT(*) FROM operation_log WHERE table_name = 'sale_item'")
                .at(0)[0]
                .as_integer(),
            static_cast<std::int64_t>(items.size()));

  drain();
  expect_all_in_cloud();
}

}  // namespace
}  // namespace kov::sync::testing
