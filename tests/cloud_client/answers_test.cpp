// The cloud's answer read once where it arrives: PostgREST's error body into its members, a bulk
// upsert's table error into its SQL state, and the callers' readers deciding on those members rather
// than on words around them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cloud_client/refusals.h"
#include "cloud_client/supabase_client.h"

namespace kov::cloud_client::testing {
namespace {

TEST(CloudAnswers, ABodyIsReadIntoItsMembers) {
  struct Case {
    const char* name;
    const char* body;
    bool read;
    const char* sql_state;
    const char* column;
    const char* constraint;
  } cases[] = {
      {"a missing parent",
       R"j({"code":"23503","message":"insert on \"sale\" violates foreign key constraint \"fk\""})j", true,
       "23503", "", ""},
      {"a unique key",
       R"j({"code":"23505","message":"duplicate key value violates unique constraint \"uq_user_email\""})j",
       true, "23505", "", "uq_user_email"},
      // The state sent decides over the words of the message.
      {"a function's refusal speaking of keys",
       R"j({"code":"P0001","message":"violates foreign key constraint, said the function"})j", true, "P0001",
       "", ""},
      // Without a state, PostgreSQL's own wording names it; the missing parent first.
      {"no state, PostgreSQL's words",
       R"j({"message":"duplicate key value violates unique constraint \"uq\""})j", true, "23505", "", "uq"},
      {"not JSON", "violates unique constraint and violates foreign key constraint", false, "23503", "", ""},
      {"PostgREST's own code is no SQL state",
       R"j({"code":"PGRST204","message":"Could not find the 'arrived_at' column of 'product' in the schema cache"})j",
       true, "", "arrived_at", ""},
      {"PostgreSQL's missing column",
       R"j({"code":"42703","message":"column product.arrived_at does not exist"})j", true, "42703",
       "arrived_at", ""},
      {"a column named only in passing",
       R"j({"code":"PGRST100","message":"failed to parse order (arrived_at.asc)"})j", true, "", "", ""},
      {"a JSON text, not an object", R"j("INVALID_CODE")j", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudAnswer a = CloudAnswer::of_body(c.body);
    EXPECT_EQ(a.read, c.read);
    EXPECT_EQ(a.sql_state, c.sql_state);
    EXPECT_EQ(a.column, c.column);
    EXPECT_EQ(a.constraint, c.constraint);
  }
}

TEST(CloudAnswers, AFunctionsMarkerIsAWordOfItsMessage) {
  const CloudAnswer a = CloudAnswer::of_body(
      R"j({"code":"P0001","message":"INVALID_CODE after a timeout","hint":"Username_Taken"})j");
  EXPECT_TRUE(a.has_marker("INVALID_CODE"));
  EXPECT_FALSE(a.has_marker("INVALID"));  // a word, not a part of one
  EXPECT_FALSE(a.has_marker("USERNAME_TAKEN"));
  EXPECT_TRUE(a.has_marker_any_case("USERNAME_TAKEN"));
}

TEST(CloudAnswers, ATableErrorIsReadIntoItsSqlState) {
  struct Case {
    const char* name;
    Json entry;
    const char* sql_state;
    const char* constraint;
  } cases[] = {
      {"its own code",
       {{"table", "t"},
        {"code", "23505"},
        {"error", "23505: duplicate key value violates unique constraint \"uq_user_email\""}},
       "23505",
       "uq_user_email"},
      // A value quoted in the text is no state: a uuid holding "23505" or "23503" changes nothing.
      {"the code over the words",
       {{"table", "t"},
        {"code", "22P02"},
        {"error", "22P02: invalid input syntax for type uuid: \"a23505-23503\""}},
       "22P02",
       ""},
      {"no code, the state heading the text",
       {{"table", "t"}, {"error", "23503: insert or update violates it"}},
       "23503",
       ""},
      {"no code, no state, a missing parent's words",
       {{"table", "t"}, {"error", "violates Foreign Key constraint"}},
       "23503",
       ""},
      {"no code, nothing said", {{"table", "t"}, {"error", "boom"}}, "", ""},
      {"no text", {{"table", "t"}, {"error", nullptr}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e =
        table_error(Json{{"errors", Json::array({Json{{"table", "other"}, {"error", "x"}}, c.entry})}}, "t");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->sql_state, c.sql_state);
    EXPECT_EQ(e->constraint, c.constraint);
    EXPECT_EQ(e->text, c.entry["error"].is_string() ? c.entry["error"].get<std::string>() : "");
  }
  EXPECT_FALSE(table_error(Json{{"errors", Json::array()}}, "t").has_value());
  EXPECT_FALSE(table_error(Json::array(), "t").has_value());
  EXPECT_THROW(table_error(Json{{"errors", "x"}}, "t"), std::runtime_error);
  EXPECT_THROW(table_error(Json{{"errors", {1}}}, "t"), std::runtime_error);
  EXPECT_THROW(table_error(Json{{"errors", {{{"table", "t"}, {"error", 3}}}}}, "t"), std::runtime_error);
}

// A refusal that carries the cloud's answer is read by its members: its status, its marker, its SQL
// state; the words a call's rules name are looked for in the answer, never in the client's own text.
TEST(CloudAnswers, TheReadersDecideOnTheAnswersMembers) {
  const auto refusal = [](int status, const char* body) {
    return APIClientError("Client error " + std::to_string(status) + ": " + body, CloudFailureKind::kRefused,
                          status, CloudAnswer::of_body(body));
  };
  // A uuid that holds "404" is no missing service.
  EXPECT_EQ(activation_failure(refusal(400, R"j({"code":"P0001","message":"no code for a1404b"})j")),
            ActivationFailure::kOther);
  EXPECT_EQ(activation_failure(refusal(404, R"j({"message":"gone"})j")),
            ActivationFailure::kServiceUnavailable);
  EXPECT_EQ(activation_failure(refusal(400, R"j({"message":"STORE_NOT_FOUND: s-1"})j")),
            ActivationFailure::kStoreOrBranchNotFound);
  // The marker is a word: a longer word holding it is not it.
  EXPECT_EQ(activation_failure(refusal(400, R"j({"message":"NOT_INVALID_CODE"})j")),
            ActivationFailure::kOther);
  EXPECT_EQ(store_write_failure(refusal(409, R"j({"code":"23505","message":"duplicate"})j")),
            StoreWriteFailure::kDuplicate);
  EXPECT_EQ(store_write_failure(refusal(409, R"j({"code":"42501","message":"OWNER_NOT_FOUND"})j")),
            StoreWriteFailure::kOwnerNotFound);
  EXPECT_EQ(onboarding_failure(refusal(400, R"j({"code":"P0001","message":"email_taken"})j")),
            OnboardingFailure::kDuplicate);
  EXPECT_EQ(owner_registration_failure(refusal(400, R"j({"code":"P0001","message":"EMAIL_TAKEN"})j")),
            OwnerRegistrationFailure::kOther);
  // A server failure whose answer says the database cannot be reached keeps the probe's verdict.
  EXPECT_EQ(probe_failure(APIServerError(
                "Server error 503: ...", 503,
                CloudAnswer::of_body(R"j({"code":"PGRST000","message":"Database connection error"})j"))),
            ProbeFailure::kNoConnection);
}

// A new user's row is refused for its name only by the unique key on it, as the cloud answers it; a
// text that names the key without the answer's members is not read.
TEST(CloudAnswers, AUserRowIsTakenForItsNameOnlyByTheUniqueKeyOnTheName) {
  const std::string names_username = R"(duplicate key value violates unique constraint \"uq_user_username\")";
  struct Case {
    const char* name;
    int status;
    std::string body;
    UserWriteFailure expected;
  } cases[] = {
      {"the name's key", 409, R"({"code":"23505","message":")" + names_username + R"("})",
       UserWriteFailure::kUsernameTaken},
      {"the e-mail's key", 409,
       R"({"code":"23505","message":"duplicate key value violates unique constraint \"uq_user_email\""})",
       UserWriteFailure::kOther},
      {"another state", 409, R"({"code":"23503","message":")" + names_username + R"("})",
       UserWriteFailure::kOther},
      {"another status", 400, R"({"code":"23505","message":")" + names_username + R"("})",
       UserWriteFailure::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_write_failure(APIClientError("Client error", CloudFailureKind::kRefused, c.status,
                                                CloudAnswer::of_body(c.body))),
              c.expected);
  }
  EXPECT_EQ(user_write_failure(std::runtime_error(names_username)), UserWriteFailure::kOther);
}

}  // namespace
}  // namespace kov::cloud_client::testing
