// The cloud client's reads over a scripted transport: keyset pages, page walks, reads by uuid, the
// sign-in lookups, the connection probes and the table push.
#include <gtest/gtest.h>

#include "cloud_client/fakes.h"

namespace kov::cloud_client::testing {
namespace {

using http::Failure;

// All rows share one last_updated, so the uuid alone tells them apart and a cursor between them
// has to use it. start moves the numbering on: rows_of(2, 2) gives u2 and u3, a page that follows
// rows_of(2).
Json rows_of(int count, int start = 0) {
  Json rows = Json::array();
  for (int i = start; i < start + count; ++i) {
    rows.push_back({{"uuid", "u" + std::to_string(i)}, {"last_updated", "2024-05-01T10:00:00+00:00"}});
  }
  return rows;
}

// --- Keyset pages --------------------------------------------------------------------------------------

TEST_F(CloudClientTest, PageSizeIsHeldWithinOneAndAThousand) {
  // The size is clamped and not refused: 0 and -5 are sent as 1, 5000 as 1000, and the values in
  // between go out unchanged.
  for (const auto& [size, sent] : std::vector<std::pair<long long, std::string>>{
           {0, "1"}, {-5, "1"}, {5000, "1000"}, {300, "300"}, {200, "200"}}) {
    client().get_changes_page("product", std::nullopt, std::nullopt, std::nullopt, size);
    EXPECT_EQ(query_param(transport->last().url, "limit"), sent) << size;
  }
  // The order has to name the same two columns as the cursor. With last_updated alone, rows of
  // equal time could change places between requests and be skipped or read twice.
  EXPECT_EQ(query_param(transport->last().url, "order"), "last_updated.asc,uuid.asc");
  EXPECT_EQ(query_param(transport->last().url, "select"), "*");
}

TEST_F(CloudClientTest, PageConditionsComeInTenantKeysetBranchOrder) {
  const std::string t = "2024-05-01T10:00:00.5+00:00";
  client().get_changes_page("sale", t, "u9", "b2");
  // The row after the cursor has a later time, or the same time and a greater uuid. The branch
  // condition also admits rows that have no branch, so records shared by the whole store are not
  // lost to a branch's till.
  EXPECT_EQ(query_param(transport->last().url, "and"),
            "(store_uuid.eq.store-1,last_updated.gte.\"" + t + "\",or(last_updated.gt.\"" + t +
                "\",and(last_updated.eq.\"" + t +
                "\",uuid.gt.u9)),or(branch_uuid.eq.b2,branch_uuid.is.null))");
  // The plus of the offset is encoded, so that it is not read as a blank.
  EXPECT_NE(transport->last().url.find("%2B00%3A00"), std::string::npos);
  // A time without a uuid makes no cursor here, and product gets no branch condition although one
  // is passed, so the tenant condition stands alone.
  client().get_changes_page("product", t, std::nullopt, "b2");
  EXPECT_EQ(query_param(transport->last().url, "and"), "(store_uuid.eq.store-1)");
  // A store row is its own tenant, so this table is filtered by uuid and not by store_uuid.
  client().get_changes_page("store");
  EXPECT_EQ(query_param(transport->last().url, "and"), "(uuid.eq.store-1)");
}

TEST_F(CloudClientTest, PageRaisesInsteadOfReturningAnEmptyPage) {
  // Without a store there is no tenant condition to send, so the call has to fail before it
  // reaches the transport.
  settings.erase("STORE_UUID");
  try {
    client().get_changes_page("sale");
    FAIL();
  } catch (const APIClientError& error) {
    EXPECT_STREQ(error.what(), "No store_uuid for sale");
  }
  EXPECT_EQ(transport->count(), 0u);
  settings.set("STORE_UUID", "store-1");
  // A 200 whose body is a mapping, or is empty, is no page. Read as an empty one, it would tell
  // the caller that there are no more changes.
  for (const char* body : {"{}", ""}) {
    transport->always(answer(200, body));
    try {
      client().get_changes_page("sale");
      FAIL();
    } catch (const APIClientError& error) {
      EXPECT_STREQ(error.what(), "Unexpected pull response for sale");
    }
  }
  // A 5xx to every attempt is the server's failure, passed on as such (no transport layer of its own
  // turns it into a connection failure any more).
  transport->always(answer(500, "down"));
  EXPECT_THROW(client().get_changes_page("sale"), APIServerError);
  // A real empty list is a valid page, and the same client goes on working after the failures
  // above.
  transport->always(answer(200, "[]"));
  EXPECT_EQ(client().get_changes_page("sale"), Json::array());
}

// --- Page walks ----------------------------------------------------------------------------------------

TEST_F(CloudClientTest, WalkAddsTheKeysetToTheCallersGroup) {
  // Two rows fill a page of size 2, so the walk has to ask again; the empty second page ends it.
  transport->queue(answer(200, rows_of(2).dump()));
  transport->queue(answer(200, "[]"));
  Json rows = client().fetch_all_pages("sale", {{"select", "*"}, {"and", "(store_uuid.eq.S)"}}, 2);
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_EQ(transport->count(), 2u);
  // The cursor comes from the last row of the first page, u1 and its time. The caller's own
  // condition stays in front within the same group, so the second page is still limited to store
  // S.
  EXPECT_EQ(query_param(transport->sent()[1].url, "and"),
            "(store_uuid.eq.S,last_updated.gte.\"2024-05-01T10:00:00+00:00\",or(last_updated.gt."
            "\"2024-05-01T10:00:00+00:00\",and(last_updated.eq.\"2024-05-01T10:00:00+00:00\",uuid.gt.u1)))");
  transport->queue(answer(200, rows_of(2).dump()));
  transport->queue(answer(200, "[]"));
  client().fetch_all_pages("sale", {{"select", "*"}}, 2);
  // With no group from the caller, the walk makes one that begins with the cursor. rfind at
  // position 0 returning 0 is a test of the beginning.
  EXPECT_EQ(query_param(transport->last().url, "and").rfind("(last_updated.gte.", 0), 0u);
}

TEST_F(CloudClientTest, WalkStopsWhenRowsLackTheCursor) {
  // The page is full, so the walk would go on, but no cursor can be made from rows without
  // last_updated. Asking again without one would fetch the same page, so it stops and returns the
  // two rows it has.
  transport->always(answer(200, R"([{"uuid":"a"},{"uuid":"b"}])"));
  EXPECT_EQ(client().fetch_all_pages("sale", {{"select", "uuid"}}, 2).size(), 2u);
  EXPECT_EQ(transport->count(), 1u);
  EXPECT_TRUE(logged("_fetch_all_pages [sale]: missing last_updated/uuid on row \u2014 stopping pagination"));
}

TEST_F(CloudClientTest, WalkThatFailsPartWayRaisesInsteadOfReturningPartialRows) {
  transport->queue(answer(200, rows_of(2).dump()));
  transport->queue(answer(200, rows_of(2, 2).dump()));
  // The first two pages are full, so a third request is made, and that one fails. The four rows
  // already read are given up, because a caller could take a short list for the whole table.
  transport->queue(answer(400, "bad"));
  EXPECT_THROW(client().fetch_all_pages("sale", {{"select", "*"}}, 2), APIClientError);
  // Pages are numbered from 0 in the log, so the third request is page 2.
  EXPECT_EQ(log_texts(spdlog::level::err),
            (std::vector<std::string>{"Page 2 fetch failed [sale]: Client error 400: bad"}));
}

TEST_F(CloudClientTest, WalkCapIsLoggedAsAnError) {
  // Each answer is a full page of 3, so nothing but the cap of 4 pages ends the walk: 4 times 3
  // gives 12 rows. The same three rows come back each time and are all kept, so the walk does not
  // remove duplicates.
  transport->always(answer(200, rows_of(3).dump()));
  EXPECT_EQ(client().fetch_all_pages("sale", {{"select", "*"}}, 3, 4).size(), 12u);
  EXPECT_EQ(transport->count(), 4u);
  std::vector<std::string> errors = log_texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // Just the beginning of the line is compared, which leaves the advice after it free to change.
  EXPECT_EQ(errors[0].rfind("_fetch_all_pages [sale]: hit max_pages=4 limit (12 records so far).", 0), 0u);
}

TEST_F(CloudClientTest, StoreUsersArePagedByKeyset) {
  transport->always(answer(200, "[]"));
  // The store comes from the argument and not from the settings: S is sent although the fixture is
  // enrolled as store-1.
  EXPECT_EQ(client().fetch_store_users("S"), Json::array());
  EXPECT_EQ(query_param(transport->last().url, "store_uuid"), "eq.S");
  EXPECT_EQ(query_param(transport->last().url, "order"), "last_updated.asc,uuid.asc");
  EXPECT_EQ(query_param(transport->last().url, "limit"), "1000");
}

// --- Reads by uuid -------------------------------------------------------------------------------------

TEST_F(CloudClientTest, ReadsByUuidInSlicesOfFifty) {
  std::vector<std::string> uuids;
  // 120 uuids make slices of 50, 50 and 20, each a request of its own.
  for (int i = 0; i < 120; ++i) uuids.push_back("u" + std::to_string(i));
  client().fetch_records_by_uuids("sale", uuids);
  ASSERT_EQ(transport->count(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : transport->sent()) {
    std::string list = query_param(request.url, "uuid");
    // The uuids stand in one comma-separated list, so their number is the commas plus one.
    sizes.push_back(static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1);
    EXPECT_EQ(query_param(request.url, "store_uuid"), "eq.store-1");
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(query_param(transport->sent()[2].url, "uuid").rfind("in.(u100,u101,", 0), 0u);

  // Store rows are read without a store_uuid filter; query_param gives "" for the absent
  // parameter.
  client().fetch_records_by_uuids("store", {"s"});
  EXPECT_EQ(query_param(transport->last().url, "store_uuid"), "");
  const std::size_t before = transport->count();
  // No uuids means no request, and the answer is an empty list straight away.
  EXPECT_EQ(client().fetch_records_by_uuids("sale", {}), Json::array());
  EXPECT_EQ(transport->count(), before);
}

TEST_F(CloudClientTest, ReadByUuidThatFailsRaisesInsteadOfAnsweringNoRows) {
  // The 120 uuids are all equal and still make three slices, so duplicates are not merged first.
  // Were they merged, a single request would do and the queued 400 would never be reached.
  std::vector<std::string> uuids(120, "u");
  transport->queue(answer(200, rows_of(1).dump()));
  transport->queue(answer(200, rows_of(1).dump()));
  transport->queue(answer(400, "bad"));
  // The rows of the two good slices are not returned, since a uuid missing from the result would
  // read as a record the cloud does not have.
  EXPECT_THROW(client().fetch_records_by_uuids("sale", uuids), APIClientError);
  EXPECT_TRUE(logged("fetch_records_by_uuids failed [sale]: Client error 400: bad"));
}

TEST_F(CloudClientTest, FetchPageTakesItsStoreAndWrapsFailures) {
  // A default Timestamp is the epoch and is sent as a real cursor time, not treated as an absent
  // one.
  client().fetch_page("sale", std::string("S"), tz::Timestamp{}, std::string("u1"));
  EXPECT_NE(query_param(transport->last().url, "and").find("\"1970-01-01T00:00:00+00:00\""),
            std::string::npos);
  transport->always(failure(Failure::ConnectFailed, "GET x: refused"));
  try {
    client().fetch_page("sale", std::string("S"));
    FAIL();
  } catch (const APIClientError& error) {
    // The refused connection is tried four times, and the final error is then wrapped with the
    // table's name. It arrives as an APIClientError, so a caller can handle it with the other
    // failures of a read.
    EXPECT_EQ(
        std::string(error.what()).rfind("fetch_page failed for sale: Request failed after 4 attempts", 0),
        0u);
  }
}

TEST_F(CloudClientTest, StoreWideReadsWithoutAStoreSendNothing) {
  // These three reads log and answer an empty list where get_changes_page raises for the same
  // missing store, so a caller has to look at the log to tell this from a table without rows.
  settings.erase("STORE_UUID");
  EXPECT_EQ(client().get_changes_since("sale", "t"), Json::array());
  EXPECT_EQ(client().get_all_store_records("sale"), Json::array());
  EXPECT_EQ(client().fetch_table_index("sale"), Json::array());
  EXPECT_EQ(transport->count(), 0u);
  EXPECT_TRUE(logged("No store_uuid \u2014 cannot filter sale. Skipping."));
  EXPECT_TRUE(logged("No store_uuid \u2014 cannot get sale."));
  EXPECT_TRUE(logged("No store_uuid \u2014 cannot index sale."));
}

TEST_F(CloudClientTest, ChangesSinceIncludeTheirTimeAndBranch) {
  transport->always(answer(200, rows_of(1).dump()));
  EXPECT_EQ(client().get_changes_since("sale", "2024-05-01T10:00:00+00:00", "b").size(), 1u);
  // The time bound is inclusive and has no uuid beside it, so a row changed at exactly that time
  // comes back again. Callers must be able to take the same row twice.
  EXPECT_EQ(query_param(transport->last().url, "and"),
            "(store_uuid.eq.store-1,last_updated.gte.\"2024-05-01T10:00:00+00:00\","
            "or(branch_uuid.eq.b,branch_uuid.is.null))");
  EXPECT_TRUE(logged("Pulled 1 sale records for store store-1"));
  client().fetch_table_index("sale");
  // The index asks for just the two columns needed to compare versions, not whole rows.
  EXPECT_EQ(query_param(transport->last().url, "select"), "uuid,last_updated");
}

// --- Sign-in lookups -----------------------------------------------------------------------------------

struct AnswerCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  std::string body;
  // nullopt means that no user was found. An empty mapping is a row that is present but has no
  // fields, and the two must not be mixed up.
  std::optional<Json> row;
};

class BootstrapAnswers : public CloudClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BootstrapAnswers, GiveTheRowOfTheFirstFittingForm) {
  transport->always(answer(200, GetParam().body));
  EXPECT_EQ(client().fetch_login_user("ada", std::string("S")), GetParam().row);
  EXPECT_EQ(transport->count(), 1u);  // a list or mapping answer never falls back to the table
}

const Json kUser = {{"uuid", "u"}, {"username", "ada"}};

// A row may come bare, in a list, or under "data" in either form. An empty list or one holding
// text gives no user, while an empty body counts as an empty mapping.
INSTANTIATE_TEST_SUITE_P(
    Forms, BootstrapAnswers,
    ::testing::Values(AnswerCase{"EmptyList", "[]", std::nullopt},
                      AnswerCase{"ListOfText", R"(["x"])", std::nullopt},
                      AnswerCase{"List", "[" + kUser.dump() + "]", kUser},
                      AnswerCase{"DataList", R"({"data":[)" + kUser.dump() + "]}", kUser},
                      AnswerCase{"DataEmptyList", R"({"data":[]})", std::nullopt},
                      AnswerCase{"DataRow", R"({"data":)" + kUser.dump() + "}", kUser},
                      AnswerCase{"Row", kUser.dump(), kUser}, AnswerCase{"EmptyBody", "", Json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudClientTest, MissingBootstrapFallsBackToTheStoresTable) {
  // The 404 says the function is not offered, so the lookup goes on to the user table. It is not
  // retried, or the retry would have used up the answer queued for the table.
  transport->queue(answer(404, "{}"));
  transport->queue(answer(200, "[" + kUser.dump() + "]"));
  EXPECT_EQ(client().fetch_login_user("ada", std::string("S")), kUser);
  EXPECT_TRUE(logged("login_user_bootstrap RPC unavailable: RPC not found: rpc/login_user_bootstrap"));
  EXPECT_EQ(path_of(transport->last().url), "/rest/v1/user");
  EXPECT_EQ(query_param(transport->last().url, "store_uuid"), "eq.S");
  EXPECT_EQ(query_param(transport->last().url, "username"), "eq.ada");

  transport->queue(answer(404, "{}"));
  transport->queue(answer(200, "[]"));
  // The name carries an '&' and a filter of its own. Left unencoded, it would end the username
  // early and add a second deleted parameter to the query; encoded, it comes back whole and the
  // lookup's own deleted filter stands.
  EXPECT_EQ(client().fetch_login_user("bo b&deleted=eq.true"), std::nullopt);
  EXPECT_EQ(query_param(transport->last().url, "username"), "eq.bo b&deleted=eq.true");
  EXPECT_EQ(query_param(transport->last().url, "deleted"), "eq.false");
}

TEST_F(CloudClientTest, VerifyLoginSendsThePasswordOnlyInTheBodyAndNeverLogsIt) {
  // A 200 with an empty body counts as an answer, an empty mapping, and not as a refused login.
  transport->always(answer(200, ""));
  EXPECT_EQ(client().verify_login_user("ada", "pa55", std::nullopt), Json::object());
  const Json body = Json::parse(transport->last().body);
  EXPECT_EQ(body["p_password"], "pa55");
  // An absent store is sent as an explicit null.
  EXPECT_TRUE(body["p_store_uuid"].is_null());
  EXPECT_EQ(transport->last().url.find("pa55"), std::string::npos);

  // The server repeats the password in its error text, so passing that text straight to the log
  // would write it out.
  transport->always(answer(400, "invalid input: pa55"));
  EXPECT_EQ(client().verify_login_user("ada", "pa55"), std::nullopt);
  // The logger keeps every level down to trace, so this covers debug lines as well as warnings.
  for (const auto& line : sink->lines()) EXPECT_EQ(line.text.find("pa55"), std::string::npos) << line.text;
  // Just the password is replaced; the rest of the server's message stays readable.
  EXPECT_TRUE(logged("verify_login_user RPC unavailable: Client error 400: invalid input: ***"));
}

TEST_F(CloudClientTest, LookupsTurnFailuresIntoAbsentValues) {
  // One 400 ends each lookup with nullopt or an empty list. The value alone does not tell a failed
  // lookup from a user or store that does not exist; the log line does.
  transport->always(answer(400, "bad"));
  EXPECT_EQ(client().fetch_store_by_uuid("S"), std::nullopt);
  EXPECT_EQ(client().fetch_user_by_username("S", "ada"), std::nullopt);
  EXPECT_EQ(client().fetch_store_users("S"), Json::array());
  EXPECT_TRUE(logged("fetch_store_by_uuid failed: Client error 400: bad"));
  EXPECT_TRUE(logged("fetch_user_by_username failed: Client error 400: bad"));
  EXPECT_TRUE(logged("fetch_store_users failed: Client error 400: bad"));
}

// --- Probes --------------------------------------------------------------------------------------------

TEST_F(CloudClientTest, ProbesHealthThenRestRootWithTheKeyOnly) {
  // A good health answer settles the matter, so the REST root is not asked and one request is
  // counted.
  transport->always(answer(200, "{}"));
  EXPECT_TRUE(client().validate_connection(3));
  ASSERT_EQ(transport->count(), 1u);
  const http::Request probe = transport->last();
  EXPECT_EQ(probe.url, "https://cloud.example/auth/v1/health");
  // The argument sets the read timeout alone; the connect timeout is 5 seconds although 3 was
  // passed.
  EXPECT_EQ(probe.timeouts->connect, std::chrono::seconds(5));
  EXPECT_EQ(probe.timeouts->read, std::chrono::seconds(3));
  // The probe goes out without the store's and device's headers, so it tests the address and the
  // key and not the till's enrolment.
  for (const char* absent : {"x-store-uuid", "x-device-key", "Content-Type", "Prefer"}) {
    EXPECT_FALSE(probe.headers.contains(absent)) << absent;
  }
  EXPECT_EQ(probe.headers.get("apikey"), "anon-key");

  // A health path that is not there does not mean the cloud is down, so the REST root gets the
  // final word.
  transport->queue(answer(404, ""));
  transport->queue(answer(200, ""));
  EXPECT_TRUE(client().validate_connection());
  EXPECT_EQ(transport->last().url, "https://cloud.example/rest/v1/");
  EXPECT_TRUE(logged("Probe GET https://cloud.example/auth/v1/health \u2192 404"));
}

TEST_F(CloudClientTest, ProbesFailWithOneLineEach) {
  // The 401 is given to both probes, and each logs one warning, which makes two.
  transport->always(answer(401, ""));
  EXPECT_FALSE(client().validate_connection());
  EXPECT_EQ(log_texts(spdlog::level::warn).size(), 2u);
  transport->always(failure(Failure::ConnectFailed, "GET https://cloud.example/auth/v1/health: refused"));
  // The transport keeps its requests for the whole test, so the two from above have to be
  // subtracted.
  const std::size_t before = transport->count();
  EXPECT_FALSE(client().validate_connection());
  EXPECT_EQ(transport->count() - before, 4u);  // the session's retries, then no REST probe
  EXPECT_TRUE(logged("Connection validation failed: GET https://cloud.example/auth/v1/health: refused"));
}

TEST_F(CloudClientTest, TableAccessReportsWhatItCouldRead) {
  // The first answer serves the check that the table can be read; the second holds the rows that
  // record_count counts, here 5.
  transport->queue(answer(200, "[]"));
  transport->queue(answer(200, rows_of(5).dump()));
  Json ok = client().test_table_access("sale");
  // can_write stays false even though both reads succeed, so it must not be read as a refusal by
  // the cloud.
  EXPECT_EQ(ok, (Json{{"table", "sale"},
                      {"accessible", true},
                      {"can_read", true},
                      {"can_write", false},
                      {"record_count", 5},
                      {"error", nullptr}}));
  transport->always(failure(Failure::ConnectFailed, "GET x: refused"));
  Json down = client().test_table_access("sale");
  EXPECT_EQ(down["accessible"], false);
  EXPECT_EQ(down["record_count"], 0);
  // This check gives up after 2 attempts where fetch_page makes 4. The failure is returned in the
  // result and not raised.
  EXPECT_EQ(down["error"], "Request failed after 2 attempts: GET x: refused");
}

// --- Table push ----------------------------------------------------------------------------------------

TEST_F(CloudClientTest, PushBlocksOtherStoresAndFillsItsOwn) {
  transport->always(answer(201, R"([{"uuid":"a"}])"));
  const std::string lu = "2024-05-01T10:00:00+00:00";
  // One record is good but lacks a store, one belongs to another store, one has an empty uuid and
  // one is no mapping. Only the first may be sent.
  Json records = Json::array({{{"uuid", "a"}, {"last_updated", lu}},
                              {{"uuid", "b"}, {"last_updated", lu}, {"store_uuid", "other"}},
                              {{"uuid", ""}},
                              "not a record"});
  Json result = client().push_changes("product", records);
  EXPECT_EQ(result, Json::parse(R"([{"uuid":"a"}])"));
  // The caller's own array is changed: the missing store is filled in there as well as in the body
  // sent.
  EXPECT_EQ(records[0]["store_uuid"], "store-1");
  EXPECT_TRUE(logged("SECURITY: blocked cross-store push product:b (other \u2260 store-1)"));
  // The blocked cross-store record is among the 3 filtered, beside the empty uuid and the text.
  EXPECT_TRUE(logged("Pushing 1 product records (filtered 3 invalid)"));
  EXPECT_EQ(path_of(transport->last().url), "/rest/v1/product");
  EXPECT_EQ(query_param(transport->last().url, "on_conflict"), "uuid");
  EXPECT_EQ(Json::parse(transport->last().body).size(), 1u);
}

TEST_F(CloudClientTest, PushInBatchesGoesOnAfterAFailedBatch) {
  Json records = Json::array();
  // Five records in batches of 2 make batches of 2, 2 and 1.
  for (int i = 0; i < 5; ++i) records.push_back({{"uuid", "u" + std::to_string(i)}, {"last_updated", "t"}});
  transport->queue(answer(201, R"([{"uuid":"u0"},{"uuid":"u1"}])"));
  // The 409 is not retried, so the next queued answer goes to the third batch.
  transport->queue(answer(409, "duplicate key value violates unique constraint"));
  transport->queue(answer(201, R"([{"uuid":"u4"}])"));
  Json result = client().push_changes("product", records, 2);
  // The rows of the good batches are joined, 2 and 1. The result gives no sign that u2 and u3 were
  // not stored; the log line for batch 2 does.
  EXPECT_EQ(result.size(), 3u);
  EXPECT_TRUE(logged("Batch 1/3 pushed for product"));
  EXPECT_TRUE(
      logged("Batch 2 failed [product]: Client error 409: duplicate key value violates unique constraint"));
  EXPECT_TRUE(logged("Batch 3/3 pushed for product"));
}

TEST_F(CloudClientTest, PushOutcomesWithoutSending) {
  Json none = Json::array();
  // The three outcomes differ in kind: true when there is nothing to push, an empty list when the
  // push failed, false when there is no store. A caller that tests just for false misses the
  // second.
  EXPECT_EQ(client().push_changes("product", none), true);
  Json one = Json::array({{{"uuid", "a"}, {"last_updated", "t"}}});
  // A batch size of 0 could not divide the records into batches, so it is refused before a request
  // is made.
  EXPECT_EQ(client().push_changes("product", one, 0), Json::array());
  EXPECT_TRUE(logged("push_changes failed [product]: batch_size must be at least 1"));
  settings.erase("STORE_UUID");
  EXPECT_EQ(client().push_changes("product", one), false);
  EXPECT_TRUE(logged("No store_uuid \u2014 cannot push product"));
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(CloudClientTest, IndividualPushCountsTheRecordsSent) {
  // Each record has a request of its own, so the refused b does not keep c from being sent.
  transport->queue(answer(201, ""));
  transport->queue(answer(400, "bad"));
  transport->queue(answer(201, ""));
  Json records = Json::array({{{"uuid", "a"}, {"last_updated", "t"}},
                              {{"uuid", "b"}, {"last_updated", "t"}},
                              {{"uuid", "c"}, {"last_updated", "t"}}});
  // Good sends are counted, not returned rows: return=minimal leaves the answers empty, and two of
  // the three succeed.
  EXPECT_EQ(client().push_individual_records("product", records), 2);
  EXPECT_EQ(transport->last().headers.get("Prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_TRUE(logged("Individual push failed [product]: Client error 400: bad"));
}

}  // namespace
}  // namespace kov::cloud_client::testing
