// The REST push and pull with back-off over a scripted transport: a missing parent ends a push at once,
// other failures are retried up to the attempt count and logged once more at the end.
#include "sync/rest_retry.h"

#include <gtest/gtest.h>

#include "cloud_client/fakes.h"
#include "support/log_capture.h"

namespace kov::sync::testing {
namespace {

using cloud_client::testing::answer;

// The deps only point at the clock and random source inherited from the base fixture, so each
// back-off pause is recorded on that clock and a test can count the pauses instead of sitting
// through them.
struct RestRetry : cloud_client::testing::CloudClientTest {
  kov::testing::LogCapture log{"sync.retry"};
  RetryDeps deps{&clock, &random};
};

TEST_F(RestRetry, AMissingParentFailsThePushAtOnce) {
  transport->always(
      answer(409, R"({"code":"23503","message":"insert violates foreign key constraint \"fk\""})"));
  // The message has to be checked as well as the type, hence the try block; FAIL() catches a push
  // that returns normally.
  try {
    push_with_retry(client(), "sale_item", {{{"uuid", "u1"}}}, 4, 1.0, deps);
    FAIL();
  } catch (const cloud_client::ForeignKeyViolationError& e) {
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the text has this prefix.
    EXPECT_EQ(std::string(e.what()).rfind("FK violation: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(transport->count(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RestRetry, OtherFailuresAreRetriedThenLogged) {
  transport->always(answer(400, R"({"message":"bad row"})"));
  EXPECT_THROW(push_with_retry(client(), "product", {{{"uuid", "u1"}}}, 4, 1.0, deps),
               cloud_client::APIClientError);
  // Four attempts leave three gaps between them: no pause follows the last failure.
  EXPECT_EQ(transport->count(), 4u);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text.rfind("Push to product failed after 4 attempts: ", 0), 0u) << lines.back().text;
}

TEST_F(RestRetry, APushSucceedingLateReturnsTheCloudsRows) {
  // The refusal is queued first and meets the first attempt; the second attempt gets the 201 and
  // its rows.
  transport->queue(answer(400, R"({"message":"x"})"));
  transport->queue(answer(201, R"([{"uuid":"u1"}])"));
  auto response = push_with_retry(client(), "product", {{{"uuid", "u1"}}}, 4, 1.0, deps);
  EXPECT_EQ(response.data, nlohmann::json::parse(R"([{"uuid":"u1"}])"));
  EXPECT_EQ(transport->last().method, "POST");
}

TEST_F(RestRetry, APullAsksForTheRowsThatMatch) {
  transport->always(answer(200, R"([{"uuid":"u1","name":"Tea"}])"));
  auto rows = pull_with_retry(client(), "product", {{"name", "Tea"}}, 3, 1.0, deps);
  EXPECT_EQ(rows.size(), 1u);
  // The filter name = Tea travels as one condition inside a single "and" parameter.
  EXPECT_EQ(cloud_client::testing::query_param(transport->last().url, "and"), "(name.eq.Tea)");
  // An attempt count of zero is refused as a bad argument.
  EXPECT_THROW(pull_with_retry(client(), "product", {}, 0, 1.0, deps), std::invalid_argument);
}

}  // namespace
}  // namespace kov::sync::testing
