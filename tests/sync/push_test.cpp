// The table push over a scripted cloud: each answer class (accepted, stale, clock skew, table error,
// missing parent, fewer accepted than sent), failures counted up to the dead letter, tables in push
// order, and the change made while its push is in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "cloud_client/fakes.h"
#include "sync/push_support.h"

namespace kov::sync::testing {
namespace {

using cloud_client::testing::answer;
using cloud_client::testing::failure;
using cloud_client::testing::FakeTransport;

Json bulk_answer(const std::string& table, Json accepted, Json stale = Json::array(),
                 Json clock_skew = Json::array(), Json errors = Json::array()) {
  return {{"batches", Json::array({{{"table", table},
                                    {"accepted", std::move(accepted)},
                                    {"stale", std::move(stale)},
                                    {"clock_skew", std::move(clock_skew)}}})},
          {"errors", std::move(errors)}};
}

// The records of the bulk-upsert requests sent so far, one list per request.
std::vector<Json> bulk_upsert_batches(const FakeTransport& transport) {
  std::vector<Json> out;
  for (const auto& r : transport.sent())
    if (r.url.find("rpc/sync_bulk_upsert") != std::string::npos)
      out.push_back(Json::parse(r.body)["payload"]["batches"]);
  return out;
}

class TablePush : public PushFixture {
 protected:
  void SetUp() override {
    PushFixture::SetUp();
    start(kov::testing::kStore, "https://cloud.example", "anon-key", "device-key", transport);
    clear_outbox();
  }
  // A category whose pending row is an "UPDATE" one, the kind a later change renews.
  std::shared_ptr<models::Category> changed_category(const std::string& name) {
    auto c = add_category(name);
    c->description = "changed";
    session().commit();
    session().execute("DELETE FROM operation_log WHERE operation = 'INSERT'");
    session().commit();
    return c;
  }
  void reply(const Json& body) { transport->queue(answer(200, body.dump())); }
  std::vector<Json> sent_batches() { return bulk_upsert_batches(*transport); }

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

TEST_F(TablePush, AcceptedRecordsAreStampedWithWhatWasSentAndLeaveTheOutbox) {
  auto tea = add_category("Tea");
  auto rice = add_category("Rice");
  reply(bulk_answer("category", {tea->uuid, rice->uuid}));

  auto result = push("category");

  EXPECT_EQ(result.pushed, 2);
  EXPECT_EQ(result.remaining, 0);
  EXPECT_TRUE(outbox().empty());
  Json sent = sent_batches().at(0).at(0);
  EXPECT_EQ(sent["table"], "category");
  ASSERT_EQ(sent["records"].size(), 2u);
  EXPECT_FALSE(sent["records"][0].contains("last_synced"));
  EXPECT_EQ(stored("category", "last_synced", tea->uuid), stored("category", "last_updated", tea->uuid));
  // nothing of the push's own bookkeeping is queued again
  EXPECT_EQ(engine::pending_count(session(), store_), 0);
}

struct AnswerCase {
  const char* name;
  Json answer;   // for one category whose uuid replaces "$u"
  int attempts;  // answers the back-off asks for
  bool settled;  // the row is gone
  std::string status;
  std::string error_kind;
  std::string last_error;  // "" : not checked
  int retries = 1;         // counted failures afterwards
};

Json with_uuid(Json j, const std::string& uuid) {
  if (j.is_string() && j == "$u") return uuid;
  if (j.is_structured())
    for (auto& v : j) v = with_uuid(v, uuid);
  return j;
}

TEST_F(TablePush, EachAnswerClassSettlesTheRowAsItShould) {
  const Json none = Json::array();
  const std::vector<AnswerCase> cases = {
      // Held until the cloud's time reaches the stamp: no failure of the change, so not counted.
      {"clock skew", bulk_answer("category", none, none, {"$u"}), 1, false, "PENDING", "clock_skew",
       engine::kClockSkewMessage, 0},
      {"accepted and clock skew", bulk_answer("category", {"$u"}, none, {"$u"}), 1, true, "", "", ""},
      {"table error",
       bulk_answer("category", none, none, none, {{{"table", "category"}, {"error", "42501: denied"}}}), 1,
       false, "PENDING", "transport", "42501: denied"},
      {"no batch, no error",
       {{"batches", none}, {"errors", none}},
       1,
       false,
       "PENDING",
       "transport",
       "Not accepted"},
      {"another table's batch only", bulk_answer("product", {"$u"}), 1, false, "PENDING", "transport",
       "Not accepted"},
      // The cloud answered; what it said is of no use for the record, which is charged once (the
      // push no longer sends the request three more times on its own).
      {"not a mapping", none, 1, false, "PENDING", "transport", "sync_bulk_upsert unexpected type: array"},
      {"a part of the wrong shape", {{"batches", "x"}}, 1, false, "PENDING", "transport", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cat = add_category(std::string("Cat ") + c.name);
    for (int i = 0; i < c.attempts; ++i) reply(with_uuid(c.answer, cat->uuid));
    push("category");
    auto row = outbox_row(cat->uuid);
    if (c.settled) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->status, c.status);
      EXPECT_EQ(row->error_kind, c.error_kind);
      if (!c.last_error.empty()) {
        EXPECT_EQ(row->last_error, c.last_error);
      }
      EXPECT_EQ(row->retry_count, c.retries);
    }
    clear_outbox();
  }
}

TEST_F(TablePush, AnEmptyTableErrorLeavesTheRowsUntouched) {
  auto cat = add_category("Tea");
  reply(bulk_answer("category", Json::array(), Json::array(), Json::array(), {{{"table", "category"}}}));
  push("category");
  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_EQ(row->status, "PENDING");
}

TEST_F(TablePush, AStaleRecordTakesTheCloudsCopy) {
  auto cat = add_category("Tea");
  reply(bulk_answer("category", Json::array(), {cat->uuid}));
  Json copy = {{"uuid", cat->uuid},
               {"name", "Green tea"},
               {"store_uuid", store_},
               {"last_updated", "2030-01-02T03:04:05+00:00"}};
  transport->queue(answer(200, Json::array({copy}).dump()));

  auto result = push("category");

  EXPECT_EQ(result.pushed, 0);
  EXPECT_EQ(outbox_row(cat->uuid), nullptr);
  EXPECT_EQ(stored("category", "name", cat->uuid).as_text(), "Green tea");
  EXPECT_EQ(stored("category", "last_synced", cat->uuid).as_text(), "2030-01-02 03:04:05.000000+00:00");
  EXPECT_EQ(stored("category", "last_updated", cat->uuid).as_text(), "2030-01-02 03:04:05.000000+00:00");
  EXPECT_EQ(engine::pending_count(session(), store_), 0);
}

TEST_F(TablePush, AStaleRecordWhoseCopyCannotBeReadKeepsItsRowAndValues) {
  auto cat = add_category("Tea");
  reply(bulk_answer("category", Json::array(), {cat->uuid}));
  transport->queue(answer(200, "[]"));
  push("category");
  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->last_error, "Stale write acknowledged but server record could not be fetched");
  EXPECT_EQ(stored("category", "name", cat->uuid).as_text(), "Tea");
}

TEST_F(TablePush, AMissingParentSendsTheRecordsOneByOne) {
  auto a = add_category("A");
  auto b = add_category("B");
  const std::string fk = "23503: insert or update on table \"category\" violates foreign key constraint";
  reply(bulk_answer("category", Json::array(), Json::array(), Json::array(),
                    {{{"table", "category"}, {"error", fk}}}));
  reply(bulk_answer("category", {a->uuid}));  // a on its own: accepted
  reply(bulk_answer("category", Json::array(), Json::array(), Json::array(),
                    {{{"table", "category"}, {"error", fk}}}));

  auto result = push("category");

  EXPECT_EQ(result.pushed, 1);
  auto batches = sent_batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1][0]["records"].size(), 1u);
  EXPECT_EQ(outbox_row(a->uuid), nullptr);
  auto row = outbox_row(b->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->error_kind, "foreign_key");
  EXPECT_EQ(row->last_error, fk);
}

TEST_F(TablePush, AnAnswerAcceptingFewerRecordsThanSentChargesTheRest) {
  auto a = add_category("A");
  auto b = add_category("B");
  reply(bulk_answer("category", {a->uuid}));
  push("category");
  EXPECT_EQ(outbox_row(a->uuid), nullptr);
  auto row = outbox_row(b->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->last_error, "Not accepted");
  // it waits out its back-off: not sent before it is due, then sent again
  ASSERT_TRUE(row->next_retry_at.has_value());
  const std::size_t sent = sent_batches().size();
  clock.advance(engine::retry_delay(1) - std::chrono::seconds(1));
  EXPECT_EQ(push("category").remaining, 1);
  EXPECT_EQ(sent_batches().size(), sent) << "a row not yet due is not sent";
  clock.advance(std::chrono::seconds(1));
  reply(bulk_answer("category", {b->uuid}));
  EXPECT_EQ(push("category").pushed, 1);
  EXPECT_TRUE(outbox().empty());
}

TEST_F(TablePush, FailuresAreCountedUntilTheRowIsADeadLetter) {
  auto cat = add_category("Tea");
  Json error = bulk_answer("category", Json::array(), Json::array(), Json::array(),
                           {{{"table", "category"}, {"error", "boom"}}});
  transport->always(answer(200, error.dump()));
  for (int i = 1; i <= engine::MAX_RETRY_ATTEMPTS; ++i) {
    auto result = push("category");
    auto row = outbox_row(cat->uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->retry_count, i);
    EXPECT_EQ(row->status, i < engine::MAX_RETRY_ATTEMPTS ? "PENDING" : "DEAD_LETTER");
    EXPECT_EQ(result.remaining, i < engine::MAX_RETRY_ATTEMPTS ? 1 : 0);
    EXPECT_EQ(row->next_retry_at.has_value(), i < engine::MAX_RETRY_ATTEMPTS);
    clock.advance(engine::retry_delay(i));
  }
  // a dead letter is never pushed again
  const auto sent = transport->count();
  push("category");
  EXPECT_EQ(transport->count(), sent);
}

// A 4xx is the cloud's refusal of what was sent, never retried by the request: with one record it is
// that record's, and a batch of several is sent again record by record, so that only the refused ones
// are charged.
TEST_F(TablePush, ARefusedRequestChargesOnlyTheRecordsTheCloudRefuses) {
  auto tea = add_category("Tea");
  transport->queue(answer(400, R"({"message":"bad request"})"));
  push("category");
  EXPECT_EQ(sent_batches().size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  auto row = outbox_row(tea->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->retry_count, 1);
  EXPECT_EQ(row->error_kind, "transport");
  EXPECT_EQ(row->last_error, R"(Client error 400: {"message":"bad request"})");
  clear_outbox();

  auto good = add_category("Good");
  auto bad = add_category("Bad");
  transport->queue(answer(400, R"({"message":"invalid input syntax"})"));  // the batch
  reply(bulk_answer("category", {good->uuid}));                            // Good on its own
  transport->queue(answer(400, R"({"message":"invalid input syntax"})"));  // Bad on its own
  EXPECT_EQ(push("category").pushed, 1);
  const auto batches = sent_batches();
  ASSERT_EQ(batches.size(), 4u);  // the first record's, then this batch and each record alone
  EXPECT_EQ(batches[1][0]["records"].size(), 2u);
  EXPECT_EQ(batches[2][0]["records"].size(), 1u);
  EXPECT_EQ(batches[3][0]["records"].size(), 1u);
  EXPECT_EQ(outbox_row(good->uuid), nullptr);
  ASSERT_NE(outbox_row(bad->uuid), nullptr);
  EXPECT_EQ(outbox_row(bad->uuid)->retry_count, 1);
}

// A failed request is judged by what the cloud answered (its status, and whether it named a missing
// parent), not by the words of its message.
TEST_F(TablePush, WhatAFailedRequestMeansFollowsTheCloudsAnswerNotItsWording) {
  const char* missing_parent = R"({"code":"23503","message":"violates foreign key constraint \"fk\""})";
  const char* speaks_of_keys = R"({"message":"Could not find a foreign key relationship"})";
  struct Case {
    const char* name;
    int records;
    int status;
    std::string body;
    std::size_t requests;  // bulk upserts sent
    int charged;           // counted failures on each row
    std::string kind;
  };
  const std::vector<Case> cases = {
      // A time-out answered as 408 is no answer: nothing is charged and the round stops.
      {"time-out", 2, 408, "too slow", 1, 0, ""},
      // A function the cloud lacks refuses the whole batch; sending each record alone cannot help.
      {"function not offered", 2, 404, "{}", 1, 1, "transport"},
      {"missing parent", 1, 409, missing_parent, 1, 1, "foreign_key"},
      {"refusal whose text names keys", 1, 400, speaks_of_keys, 1, 1, "transport"},
  };
  for (const Case& c : cases) {
    clear_outbox();
    context_->cloud_unreachable = false;  // the time-out case's cycle ends with it
    const std::size_t sent_before = sent_batches().size();
    std::vector<std::shared_ptr<models::Category>> made;
    for (int i = 0; i < c.records; ++i)
      made.push_back(add_category(std::string(c.name) + " " + std::to_string(i)));
    transport->always(answer(c.status, c.body));
    push("category");
    EXPECT_EQ(sent_batches().size() - sent_before, c.requests) << c.name;
    for (const auto& record : made) {
      auto row = outbox_row(record->uuid);
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(row->retry_count, c.charged) << c.name;
      EXPECT_EQ(row->error_kind.value_or(""), c.kind) << c.name;
    }
  }
}

// A table error of the bulk answer is judged by the SQL state the cloud sent with it, not by the words
// of its text: a value quoted in a refusal of another kind is no missing parent or clash.
TEST_F(TablePush, ATableErrorIsJudgedByItsSqlState) {
  struct Case {
    const char* name;
    Json error;
    std::size_t requests;  // bulk upserts sent
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"a refused value that quotes keys' states",
       {{"table", "category"},
        {"code", "22P02"},
        {"error", "22P02: invalid input syntax: \"23505 23503 foreign key\""}},
       1,
       "transport"},
      // Its own code says the parent is missing whatever the text: the record is sent again alone.
      {"a missing parent in other words",
       {{"table", "category"}, {"code", "23503"}, {"error", "parent absent"}},
       2,
       "foreign_key"},
  };
  for (const Case& c : cases) {
    clear_outbox();
    const std::size_t sent_before = sent_batches().size();
    auto record = add_category(c.name);
    transport->always(answer(
        200,
        bulk_answer("category", Json::array(), Json::array(), Json::array(), Json::array({c.error})).dump()));
    push("category");
    EXPECT_EQ(sent_batches().size() - sent_before, c.requests) << c.name;
    auto row = outbox_row(record->uuid);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->retry_count, 1) << c.name;
    EXPECT_EQ(row->error_kind.value_or(""), c.kind) << c.name;
    EXPECT_EQ(row->last_error.value_or(""), c.error["error"].get<std::string>()) << c.name;
  }
}

TEST_F(TablePush, ARateLimitWithoutRetryAfterBacksOffExponentiallyAndIsRetried) {
  struct Case {
    int rate_limited;  // 429 answers, without Retry-After, before the cloud accepts
    std::vector<double> pauses;
    bool pushed;  // within the request's three attempts
  };
  // The request core's attempts are the only retries: 2^attempt seconds between them, never the minute
  // that a missing Retry-After would otherwise stand for. Rate limited to the end, the round ends with
  // the row uncharged, and the next push sends it.
  const std::vector<Case> cases = {{1, {1}, true}, {2, {1, 2}, true}, {3, {1, 2}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate_limited);
    auto cat = add_category("Tea " + std::to_string(c.rate_limited));
    const std::size_t sent_before = sent_batches().size();
    const std::size_t slept_before = clock.sleeps().size();
    for (int i = 0; i < c.rate_limited; ++i)
      transport->queue(answer(429, R"({"message":"Too Many Requests"})"));
    reply(bulk_answer("category", {cat->uuid}));

    auto result = push("category");

    EXPECT_EQ(result.pushed, c.pushed ? 1 : 0);
    EXPECT_EQ(sent_batches().size() - sent_before, static_cast<std::size_t>(std::min(c.rate_limited + 1, 3)));
    std::vector<double> pauses;
    const auto sleeps = clock.sleeps();
    for (std::size_t i = slept_before; i < sleeps.size(); ++i)
      pauses.push_back(std::chrono::duration<double>(sleeps[i]).count());
    EXPECT_EQ(pauses, c.pauses);
    if (!c.pushed) {
      EXPECT_TRUE(context_->cloud_unreachable);
      ASSERT_NE(outbox_row(cat->uuid), nullptr);
      EXPECT_EQ(outbox_row(cat->uuid)->retry_count, 0) << "a rate limit is the cloud's, not the record's";
      context_->cloud_unreachable = false;
      EXPECT_EQ(push("category").pushed, 1);
    }
    EXPECT_EQ(outbox_row(cat->uuid), nullptr);
  }
}

TEST_F(TablePush, ARowWhoseRecordIsGoneIsChargedAndDoesNotBlockTheTable) {
  auto cat = add_category("Tea");
  session().execute("DELETE FROM category WHERE uuid = :u", {{"u", cat->uuid}});
  session().commit();
  push("category");
  EXPECT_TRUE(sent_batches().empty());
  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->last_error, "Record missing locally");
  EXPECT_EQ(row->error_kind, "serialization");
}

TEST_F(TablePush, TwoRowsOfOneRecordSendItOnceAndSettleTheLaterRow) {
  auto cat = add_category("Tea");
  cat->name = "Black tea";
  session().commit();  // a second, UPDATE row for the same record
  ASSERT_EQ(outbox().size(), 2u);
  reply(bulk_answer("category", {cat->uuid}));
  auto result = push("category");
  EXPECT_EQ(result.pushed, 1);
  EXPECT_EQ(sent_batches().at(0).at(0)["records"].size(), 1u);
  EXPECT_EQ(result.remaining, 1);  // the earlier row; the queue's de-duplication removes such rows
}

TEST_F(TablePush, AChangeMadeWhileThePushIsInFlightIsPushedAgain) {
  auto cat = changed_category("Tea");
  reply(bulk_answer("category", {cat->uuid}));
  context_->after_answer = [&](const std::string&) {
    auto till = open_session();  // a request of the till, on its own session
    auto mine = till->get<models::Category>(orm::Value(cat->uuid));
    mine->name = "Tea (renamed)";
    till->commit();
  };
  EXPECT_EQ(push("category").pushed, 1);
  context_->after_answer = nullptr;

  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr) << "the renewed outbox row must survive the acknowledgement";
  EXPECT_EQ(row->status, "PENDING");
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_LT(stored("category", "last_synced", cat->uuid).as_text(),
            stored("category", "last_updated", cat->uuid).as_text());

  reply(bulk_answer("category", {cat->uuid}));
  EXPECT_EQ(push("category").pushed, 1);
  EXPECT_EQ(sent_batches().back()[0]["records"][0]["name"], "Tea (renamed)");
  EXPECT_TRUE(outbox().empty());
}

TEST_F(TablePush, ALongLivedPushSessionReadsRowsAnotherSessionRewrote) {
  auto cat = changed_category("Tea");
  Json error = bulk_answer("category", Json::array(), Json::array(), Json::array(),
                           {{{"table", "category"}, {"error", "boom"}}});
  reply(error);
  push("category");  // this session now holds the row with its failure
  ASSERT_EQ(outbox_row(cat->uuid)->last_error, "boom");

  {  // a request renews the row: new time, error cleared
    auto till = open_session();
    auto mine = till->get<models::Category>(orm::Value(cat->uuid));
    mine->name = "Tea (renamed)";
    till->commit();
  }
  ASSERT_FALSE(outbox_row(cat->uuid)->last_error.has_value());

  reply(bulk_answer("category", Json::array(), Json::array(), Json::array(),
                    {{{"table", "category"}, {"error", "second"}}}));
  push("category");
  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->last_error, "second");
  EXPECT_EQ(row->retry_count, 2);
  EXPECT_EQ(sent_batches().back()[0]["records"][0]["name"], "Tea (renamed)");

  clock.advance(engine::retry_delay(2));
  reply(bulk_answer("category", {cat->uuid}));
  EXPECT_EQ(push("category").pushed, 1);
  EXPECT_TRUE(outbox().empty()) << "the renewed row is the one the push settles";
}

TEST_F(TablePush, PushAllGoesParentsFirstAndReportsWhatIsLeft) {
  auto cat = add_category("Tea");
  auto product = add_product("TEA-1");
  product->category_uuid = cat->uuid;
  session().commit();
  transport->always(answer(200, bulk_answer("none", Json::array()).dump()));
  transport->queue(answer(200, bulk_answer("category", {cat->uuid}).dump()));
  transport->queue(answer(200, bulk_answer("product", {product->uuid}).dump()));

  auto result = push_all();

  auto batches = sent_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0][0]["table"], "category");
  EXPECT_EQ(batches[1][0]["table"], "product");
  EXPECT_FALSE(batches[1][0]["records"][0].contains("stock"));
  EXPECT_EQ(result.to_json(), (nlohmann::ordered_json{{"pushed", 2}, {"remaining", 0}, {"has_more", false}}));
}

TEST_F(TablePush, PushAllPagesThroughATableByTheLimit) {
  std::vector<std::string> uuids;
  for (int i = 0; i < 5; ++i) uuids.push_back(add_category("C" + std::to_string(i))->uuid);
  transport->always(answer(200, bulk_answer("category", uuids).dump()));
  auto first = push_all(3);
  EXPECT_EQ(first.pushed, 3);
  EXPECT_EQ(first.remaining, 2);
  EXPECT_TRUE(first.has_more);
  auto second = push_all(3);
  EXPECT_EQ(second.pushed, 2);
  EXPECT_FALSE(second.has_more);
}

// An outage is not a failure of the data: a round in which every batch got only 5xx charges nobody
// and stops asking after a few batches; a batch that got only 5xx while the round's other batches went
// through is refused for what it holds, and its rows are charged once.
TEST_F(TablePush, ServerErrorsChargeABatchOnlyWhenAnotherBatchOfTheRoundGoesThrough) {
  auto cat = add_category("Tea");
  auto product = add_product("TEA-1");
  clear_outbox();
  const std::vector<std::pair<std::string, std::string>> records = {
      {"store", store_}, {"branch", branch_}, {"category", cat->uuid}, {"product", product->uuid}};
  auto queue_all = [&] {
    for (const auto& [table, uuid] : records) {
      auto op = std::make_shared<models::OperationLog>();
      op->table_name = table;
      op->record_uuid = uuid;
      op->operation = "UPDATE";
      op->status = "PENDING";
      op->store_uuid = store_;
      session().add(op);
      session().commit();
    }
  };
  const std::string down = R"({"message":"down"})";

  queue_all();
  transport->always(answer(503, down));
  auto outage = push_all();
  EXPECT_EQ(sent_batches().size(), 3u * engine::kMaxServerFailuresWithoutAnswer)
      << "three attempts per batch, then the round stops asking";
  EXPECT_EQ(outage.pushed, 0);
  EXPECT_EQ(outage.settled, 0);
  EXPECT_EQ(outage.failure, "Server error 503: " + down);
  for (const auto& op : outbox()) {
    EXPECT_EQ(op->retry_count, 0) << *op->table_name;
    EXPECT_FALSE(op->next_retry_at.has_value());
  }
  clear_outbox();

  queue_all();
  transport->queue(answer(200, bulk_answer("store", {store_}).dump()));
  transport->queue(answer(200, bulk_answer("branch", {branch_}).dump()));
  for (int i = 0; i < 3; ++i) transport->queue(answer(503, down));
  transport->queue(answer(200, bulk_answer("product", {product->uuid}).dump()));
  auto partial = push_all();
  EXPECT_EQ(partial.pushed, 3);
  ASSERT_EQ(outbox().size(), 1u);
  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->retry_count, 1);
  EXPECT_EQ(row->error_kind, "transport");
  EXPECT_EQ(row->last_error, "Server error 503: " + down);
  EXPECT_TRUE(row->next_retry_at.has_value());
}

// A batch of the client's largest size holds more keys than SQLite binds to one statement: it is
// read, stamped and settled whole all the same.
TEST_F(TablePush, ABatchLargerThanOneStatementBindsIsPushedWhole) {
  constexpr int kRecords = 1001;
  std::vector<std::shared_ptr<models::Category>> categories;
  for (int i = 0; i < kRecords; ++i) {
    categories.push_back(std::make_shared<models::Category>());
    categories.back()->name = "C" + std::to_string(i);
    session().add(categories.back());
  }
  session().commit();  // one transaction: the keys are given at the flush
  Json uuids = Json::array();
  for (const auto& c : categories) uuids.push_back(c->uuid);
  reply(bulk_answer("category", uuids));

  auto result = push("category", kRecords);

  EXPECT_EQ(result.pushed, kRecords);
  EXPECT_EQ(sent_batches().at(0).at(0)["records"].size(), static_cast<std::size_t>(kRecords));
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(
      session()
          .execute("SELECT COUNT(*) FROM category WHERE last_synced IS NULL OR last_synced <> last_updated")
          .at(0)[0]
          .as_integer(),
      0);
}

// Runs a step of the test on the thread that sends a table's bulk-upsert request, before the script
// answers it.
class SteppedTransport : public http::Sender {
 public:
  explicit SteppedTransport(std::shared_ptr<FakeTransport> inner) : inner_(std::move(inner)) {}
  std::map<std::string, std::function<void()>> before_answer;  // by table

  http::Response send(const http::Request& request) override {
    if (request.url.find("rpc/sync_bulk_upsert") != std::string::npos) {
      auto step = before_answer.find(Json::parse(request.body)["payload"]["batches"][0]["table"]);
      if (step != before_answer.end() && step->second) step->second();
    }
    return inner_->send(request);
  }

 private:
  std::shared_ptr<FakeTransport> inner_;
};

// A round asks the cloud for one batch while it settles the one before. To show it, a till request
// holds the database's write lock from the category call on, so that the category batch cannot settle
// until the product call has been sent; the product call then lets go and waits for the settling.
class OverlappedPush : public PushFixture {
 protected:
  void SetUp() override {
    PushFixture::SetUp();
    start(kov::testing::kStore, "https://cloud.example", "anon-key", "device-key", stepped);
    clear_outbox();
    stepped->before_answer["category"] = [this] {
      lock_holder = open_session();
      ASSERT_TRUE(lock_holder->begin_write());
    };
    stepped->before_answer["product"] = [this] {
      if (!lock_holder) return;  // a later attempt of the same call
      asked_before_settled = category_rows() > 0;
      lock_holder.reset();  // rolls back: the push may write again
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (category_rows() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      settled_while_asked = category_rows() == 0;
      if (while_asked) while_asked();
    };
  }
  std::int64_t category_rows() {
    auto other = open_session();
    return other->execute("SELECT COUNT(*) FROM operation_log WHERE table_name = 'category'")
        .at(0)[0]
        .as_integer();
  }
  std::vector<Json> sent_batches() { return bulk_upsert_batches(*transport); }

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<SteppedTransport> stepped = std::make_shared<SteppedTransport>(transport);
  std::unique_ptr<orm::Session> lock_holder;
  std::atomic<bool> asked_before_settled = false, settled_while_asked = false;
  std::function<void()> while_asked;  // after the category batch settled, before the product answer
};

// Whatever becomes of the second call, the first batch's settling stands, and the second batch's rows
// fare as a failure of their own batch: kept pending and uncharged when the cloud gave no answer,
// charged once when it failed or refused the batch.
TEST_F(OverlappedPush, TheNextCallFailingWhileABatchSettlesLeavesThatBatchSettled) {
  struct Case {
    const char* name;
    FakeTransport::Outcome product_answer;  // to every attempt
    int retry_count;
    std::string last_error;
  };
  const std::string down = R"({"message":"down"})";
  const std::vector<Case> cases = {
      {"no answer", failure(http::Failure::ConnectFailed, "POST rpc/sync_bulk_upsert: refused"), 0, ""},
      {"only 5xx", answer(503, down), 1, "Server error 503: " + down},
      {"refused", answer(400, R"({"message":"bad row"})"), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cat = add_category(std::string("Tea ") + c.name);
    auto product = add_product(std::string("TEA-") + c.name);
    session().commit();
    transport->always(c.product_answer);
    transport->queue(answer(200, bulk_answer("category", {cat->uuid}).dump()));
    context_->cloud_unreachable = false;

    auto result = push_all();

    EXPECT_TRUE(asked_before_settled) << "the product batch is asked before the category batch settles";
    EXPECT_TRUE(settled_while_asked) << "and the category batch settles while the product call waits";
    EXPECT_EQ(result.pushed, 1);
    EXPECT_EQ(outbox_row(cat->uuid), nullptr);
    EXPECT_EQ(stored("category", "last_synced", cat->uuid), stored("category", "last_updated", cat->uuid));
    auto row = outbox_row(product->uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, "PENDING");
    EXPECT_EQ(row->retry_count, c.retry_count);
    if (!c.last_error.empty()) {
      EXPECT_EQ(row->last_error, c.last_error);
    }
    EXPECT_TRUE(stored("product", "last_synced", product->uuid).is_null());
    clear_outbox();
  }
}

// A product changed by the till after its payload was built, while its call is on its way and the
// batch before settles: the answer settles the older change only; the newer one stays queued and is
// sent at the next round.
TEST_F(OverlappedPush, ARecordChangedBetweenBuildAndSettleStaysPendingForItsNewerValue) {
  auto cat = add_category("Tea");
  auto product = add_product("TEA-1");
  session().commit();
  while_asked = [&] {
    auto till = open_session();  // a request of the till, on its own session
    auto mine = till->get<models::Product>(orm::Value(product->uuid));
    mine->name = "Green tea";
    till->commit();
  };
  transport->queue(answer(200, bulk_answer("category", {cat->uuid}).dump()));
  transport->queue(answer(200, bulk_answer("product", {product->uuid}).dump()));

  auto first = push_all();

  EXPECT_TRUE(asked_before_settled);
  EXPECT_TRUE(settled_while_asked);
  EXPECT_EQ(first.pushed, 2);
  EXPECT_EQ(outbox_row(cat->uuid), nullptr);
  auto row = outbox_row(product->uuid);
  ASSERT_NE(row, nullptr) << "the newer change must outlive the answer to the older one";
  EXPECT_EQ(row->status, "PENDING");
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_LT(stored("product", "last_synced", product->uuid).as_text(),
            stored("product", "last_updated", product->uuid).as_text());

  transport->queue(answer(200, bulk_answer("product", {product->uuid}).dump()));
  auto second = push_all();
  EXPECT_EQ(second.pushed, 1);
  EXPECT_EQ(sent_batches().back()[0]["records"][0]["name"], "Green tea");
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(stored("product", "last_synced", product->uuid),
            stored("product", "last_updated", product->uuid));
}

TEST(PushPrimitives, ForeignKeyTexts) {
  EXPECT_TRUE(engine::is_fk_error("ERROR 23503"));
  EXPECT_TRUE(engine::is_fk_error("violates Foreign Key constraint"));
  EXPECT_TRUE(engine::is_fk_error("FOREIGN KEY"));
  EXPECT_FALSE(engine::is_fk_error("foreignkey"));
  EXPECT_FALSE(engine::is_fk_error("FK violation"));
}

TEST(PushPrimitives, TableOrderIsTheSynchronisedOrder) {
  const auto& order = engine::table_order();
  ASSERT_EQ(order.size(), 27u);
  EXPECT_EQ(order.front(), "store");
  EXPECT_EQ(order.back(), "record_merge");
  for (const auto& t : order) EXPECT_NE(engine::model_by_table(t), nullptr) << t;
  EXPECT_EQ(engine::model_by_table("operation_log"), nullptr);
}

TEST(PushPrimitives, RecordFailureCountsAndDeadLetters) {
  models::OperationLog op;
  op.status = "PENDING";
  op.retry_count = 8;
  engine::record_failure(op, std::string(600, 'x'));
  EXPECT_EQ(op.retry_count, 9);
  EXPECT_EQ(op.status, "PENDING");
  EXPECT_EQ(op.last_error->size(), 500u);
  EXPECT_TRUE(op.attempted_at.has_value());
  engine::record_failure(op, "");
  EXPECT_EQ(op.status, "DEAD_LETTER");
  EXPECT_EQ(op.last_error, "");

  // A clock-skew refusal is no failure of the change: it waits, uncounted, at least a minute.
  models::OperationLog skewed;
  skewed.status = "PENDING";
  const orm::Timestamp refused_at = orm::Timestamp(std::chrono::hours(24 * 365 * 50));
  engine::record_failure(skewed, "ahead", models::OutboxErrorKind::clock_skew, refused_at);
  EXPECT_EQ(skewed.retry_count, 0);
  EXPECT_EQ(skewed.status, "PENDING");
  EXPECT_EQ(skewed.error_kind, "clock_skew");
  EXPECT_EQ(skewed.next_retry_at, refused_at + engine::kClockHoldRecheck);

  // a row that stays pending waits 30 s, doubling with every charge, at most an hour
  models::OperationLog waiting;
  const orm::Timestamp at = orm::Timestamp(std::chrono::hours(24 * 365 * 50));
  engine::record_failure(waiting, "refused", models::OutboxErrorKind::transport, at);
  EXPECT_EQ(waiting.next_retry_at, at + std::chrono::seconds(30));
  EXPECT_EQ(waiting.attempted_at, at);
  const std::vector<std::pair<int, std::chrono::seconds>> delays = {{1, std::chrono::seconds(30)},
                                                                    {2, std::chrono::seconds(60)},
                                                                    {8, std::chrono::seconds(3600)},
                                                                    {9, std::chrono::seconds(3600)}};
  for (const auto& [count, delay] : delays) EXPECT_EQ(engine::retry_delay(count), delay) << count;

  models::OperationLog wide;
  engine::record_failure(wide, std::string(499, 'a') + "\xC3\xA9\xC3\xA9");  // characters, not bytes
  EXPECT_EQ(*wide.last_error, std::string(499, 'a') + "\xC3\xA9");
}

TEST(PushPrimitives, AClockHoldLastsUntilTheStampIsNoLongerAheadOfTheCloud) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const orm::Timestamp now = orm::Timestamp(hours(24 * 365 * 50));
  struct Case {
    const char* name;
    std::chrono::microseconds stamp_ahead;  // of `now`, on the till's clock
    std::optional<double> offset;           // the till's clock minus the cloud's
    std::chrono::microseconds last_try;     // from `now`
    std::chrono::microseconds due;          // from `now`
  };
  // The cloud takes a stamp up to 300 s ahead of its own clock; the hold ends 5 s past that.
  const std::vector<Case> cases = {
      {"clock put right, stamp 10 min ahead", minutes(10), 0.0, {}, seconds(305)},
      {"offset unknown counts as in step", minutes(10), std::nullopt, {}, seconds(305)},
      {"a day ahead waits a day", hours(24), 0.0, {}, hours(24) - seconds(295)},
      {"till still 100 s ahead", minutes(10), 100.0, {}, seconds(405)},
      {"till 60 s behind", minutes(10), -60.0, {}, seconds(245)},
      {"estimate already passed: a minute after the try", minutes(2), 0.0, {}, seconds(60)},
      {"tried 50 s ago, estimate passed", minutes(1), 0.0, -seconds(50), seconds(10)},
      // The till's clock was put back a day after the try: the try's time no longer counts.
      {"last try in the future", minutes(1), 0.0, hours(24), seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::clock_hold_until(now + c.stamp_ahead, c.offset, now, now + c.last_try), now + c.due);
  }
}

// The record's stamp, 10 minutes ahead of the push's clock, as when a sale was made on a till whose clock
// ran ahead and the clock was put right since.
class ClockHeldPush : public TablePush {
 protected:
  std::shared_ptr<models::Category> ahead_category(const std::string& name, std::chrono::minutes ahead) {
    auto c = add_category(name);
    stamp = till_now() + ahead;
    session().execute("UPDATE category SET last_updated = :t WHERE uuid = :u",
                      {{"t", orm::format_timestamp(stamp)}, {"u", c->uuid}});
    session().commit();
    return c;
  }
  std::int64_t reschedule(std::optional<double> offset) {
    auto s = open_session();
    return engine::reschedule_clock_holds(*s, store_, offset, engine::push_now(*context_));
  }
  orm::Timestamp till_now() { return engine::push_now(*context_); }
  orm::Timestamp stamp;
};

TEST_F(ClockHeldPush, ARefusedChangeWaitsUncountedUntilItsTimeAndIsThenSent) {
  auto cat = ahead_category("Tea", std::chrono::minutes(10));
  context_->clock_offset_seconds = 0.0;
  reply(bulk_answer("category", Json::array(), Json::array(), {cat->uuid}));
  push("category");

  auto row = outbox_row(cat->uuid);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, "PENDING");
  EXPECT_EQ(row->error_kind, "clock_skew");
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_EQ(row->last_error, engine::kClockSkewMessage);
  EXPECT_EQ(row->next_retry_at, stamp - std::chrono::seconds(295));
  {
    // The scan for unsynchronised records gives it no second row.
    auto s = open_session();
    EXPECT_EQ(engine::enqueue_unsynced(*s, store_, kov::testing::kDevice, branch_), 0);
  }
  EXPECT_EQ(outbox().size(), 1u);

  // Not due yet: a push sends nothing.
  const std::size_t sent = sent_batches().size();
  push("category");
  EXPECT_EQ(sent_batches().size(), sent);

  // Its time has come: sent by itself and accepted.
  clock.advance(std::chrono::seconds(306));
  reply(bulk_answer("category", {cat->uuid}));
  EXPECT_EQ(push("category").pushed, 1);
  EXPECT_EQ(outbox_row(cat->uuid), nullptr);
}

TEST_F(ClockHeldPush, EachCycleWorksTheWaitOutAfreshFromTheOffsetMeasuredThen) {
  auto cat = ahead_category("Tea", std::chrono::minutes(10));
  context_->clock_offset_seconds = 0.0;
  reply(bulk_answer("category", Json::array(), Json::array(), {cat->uuid}));
  push("category");
  const auto first_due = *outbox_row(cat->uuid)->next_retry_at;

  // The same offset changes nothing; the till's clock found 100 s ahead moves the due time with it.
  EXPECT_EQ(reschedule(0.0), 0);
  EXPECT_EQ(reschedule(100.0), 1);
  EXPECT_EQ(outbox_row(cat->uuid)->next_retry_at, first_due + std::chrono::seconds(100));

  // The clock put back a day after the try: the try's time is brought back to now, and the wait
  // still ends when the stamp stops being ahead, not a day later.
  session().execute("UPDATE operation_log SET attempted_at = :t",
                    {{"t", orm::Value(orm::format_timestamp(till_now() + std::chrono::hours(24)))}});
  session().commit();
  EXPECT_EQ(reschedule(0.0), 1);
  EXPECT_EQ(outbox_row(cat->uuid)->next_retry_at, first_due);
  EXPECT_EQ(outbox_row(cat->uuid)->attempted_at, till_now());
}

TEST_F(ClockHeldPush, ChangesGivenUpForTheClockEarlierAreQueuedAgainAsOne) {
  auto cat = ahead_category("Tea", std::chrono::minutes(10));
  // What an older till left: a dead letter per cycle, each with the old advice.
  session().execute("DELETE FROM operation_log");
  for (int i = 0; i < 3; ++i) {
    auto op = std::make_shared<models::OperationLog>();
    op->table_name = "category";
    op->record_uuid = cat->uuid;
    op->operation = "INSERT";
    op->timestamp = till_now() + std::chrono::seconds(i);
    op->status = "DEAD_LETTER";
    op->store_uuid = store_;
    op->error_kind = "clock_skew";
    op->last_error = "... then re-save this record.";
    op->retry_count = 1;
    session().add(op);
  }
  session().commit();
  {
    auto s = open_session();
    EXPECT_EQ(engine::revive_clock_skew_dead_letters(*s, store_), 3);
    engine::dedupe_pending(*s, store_);
  }
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->status, "PENDING");
  EXPECT_EQ(rows[0]->last_error, engine::kClockSkewMessage);
  EXPECT_EQ(rows[0]->retry_count, 0) << "the refusal for the clock is no longer counted";
  EXPECT_EQ(reschedule(0.0), 1);
  EXPECT_EQ(outbox_row(cat->uuid)->next_retry_at, stamp - std::chrono::seconds(295));
}

}  // namespace
}  // namespace kov::sync::testing
