// The user record: passwords in both stored text forms (with one fixed vector per scheme), the
// sign-in stamp, the permission questions and the pushed row.
#include <regex>

#include "model_test_support.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

using spdlog::level::level_enum;

// Fixed vectors, computed once with an independent PBKDF2-HMAC-SHA256 and scrypt over the password
// "correct horse" and the salt "Kv7rQ2mZx9Lp4TbW".
constexpr const char* kPbkdf2Vector =
    "pbkdf2:sha256:1000000$Kv7rQ2mZx9Lp4TbW$f3f2597687aec50b400226ca1e8f1452bd06d40082e3e318fb2614fa92e8426c";
// Adjacent literals join into one text, so the digest is 74 + 54 = 128 hex digits, or 64 bytes.
constexpr const char* kScryptVector =
    "scrypt:32768:8:1$Kv7rQ2mZx9Lp4TbW$"
    "cb813a0dbe8b1c835ecd102fee16a2aa3eb14123eeea8d83d1a41911475035ce197ac6d3ac"
    "32d6715a3f09b0c8b4cdefc6b1abfa1ad782200a830852414279ae";

// Builds a user in memory only; nullopt gives one without a password. The name "ada" recurs in the
// expected log lines and in the row test, so change them together.
models::User user_with(std::optional<std::string> hash) {
  models::User u;
  u.username = "ada";
  u.password_hash = std::move(hash);
  return u;
}

TEST(UserPassword, VerifiesTheFixedVectorOfEachScheme) {
  struct Case {
    const char* name;
    const char* stored;
    const char* password;
    bool matches;
  };
  // Each wrong password differs from the right one in a single letter, once by its case alone, so
  // a partial or case-blind comparison would fail here.
  const Case cases[] = {
      {"pbkdf2, right password", kPbkdf2Vector, "correct horse", true},
      {"pbkdf2, wrong password", kPbkdf2Vector, "correct horsf", false},
      {"scrypt, right password", kScryptVector, "correct horse", true},
      {"scrypt, wrong password", kScryptVector, "Correct horse", false},
  };
  // Opened before the checks so that it hears them all: a wrong password is an ordinary answer and
  // logs nothing.
  LogCapture log("app");
  for (const auto& c : cases) EXPECT_EQ(user_with(c.stored).check_password(c.password), c.matches) << c.name;
  EXPECT_TRUE(log.lines().empty());
}

TEST(UserPassword, SetPasswordWritesAFreshPbkdf2TextEachTime) {
  models::User u = user_with(std::nullopt);
  u.set_password("s3cret");
  // A copy, because the second set_password replaces the field and a reference would then compare
  // the text with itself.
  const std::string first = *u.password_hash;
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(pbkdf2:sha256:1000000\$[A-Za-z0-9]{16}\$[0-9a-f]{64})")))
      << first;
  // 21 for "pbkdf2:sha256:1000000", 16 for the salt, 64 for the digest and two "$" make 103.
  EXPECT_EQ(first.size(), 103u);
  EXPECT_TRUE(u.check_password("s3cret"));
  // The same password again, so that only the salt can make the two texts differ.
  u.set_password("s3cret");
  EXPECT_NE(*u.password_hash, first) << "a new salt each time";
  EXPECT_TRUE(u.check_password("s3cret"));
  EXPECT_FALSE(u.check_password("S3cret"));
}

TEST(UserPassword, UnreadableHashesAnswerFalseWithoutRevealingThem) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<LogCapture::Line> lines;
  };
  // A text with fewer than two "$" is refused silently. The others split into three parts and log
  // one line, which may name the user and the method but not the salt or digest.
  const Case cases[] = {
      {"no separator", std::string("plain-text-password"), {}},
      {"one separator", std::string("pbkdf2:sha256$abc"), {}},
      {"unknown scheme",
       std::string("md5$salt$abcdef"),
       {{level_enum::err, "Unexpected password check error for ada: Invalid hash method 'md5'."}}},
      {"digest this platform lacks",
       std::string("pbkdf2:nosuchdigest:1000$salt$abcd"),
       {{level_enum::warn,
         "User ada attempted login with unsupported hash format. Password migration may be required."}}},
      {"scrypt with two parameters",
       std::string("scrypt:1:2$salt$abcd"),
       {{level_enum::err, "Unexpected password check error for ada: 'scrypt' takes 3 arguments."}}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's lines out of the next. Comparing the whole list
    // also fails on an extra line.
    LogCapture log("app");
    EXPECT_FALSE(user_with(c.stored).check_password("pw")) << c.name;
    EXPECT_EQ(log.lines(), c.lines) << c.name;
  }
}

TEST(UserRoles, PermissionQuestionsFollowRoleActiveAndBlocked) {
  struct Case {
    const char* role;
    bool active, blocked;
    bool manage_store;  // can_manage_store and can_approve_users
    bool admin_role;    // can_manage_users, can_create_admins, can_access_admin_tools
  };
  // The two answers part on inactive rows: an inactive owner loses the store questions but keeps
  // the admin ones, while blocked turns both off.
  const Case cases[] = {
      {"owner", true, false, true, true},     {"owner", true, true, false, false},
      {"owner", false, false, false, true},   {"admin", true, false, false, true},
      {"admin", true, true, false, false},    {"admin", false, false, false, true},
      {"manager", true, false, false, false}, {"cashier", true, false, false, false},
      {"user", true, false, false, false},
  };
  for (const auto& c : cases) {
    models::User u;
    u.role = c.role;
    u.active = c.active;
    u.blocked = c.blocked;
    SCOPED_TRACE(std::string(c.role) + (c.active ? " active" : " inactive") + (c.blocked ? " blocked" : ""));
    EXPECT_EQ(u.can_manage_store(), c.manage_store);
    EXPECT_EQ(u.can_approve_users(), c.manage_store);
    EXPECT_EQ(u.can_manage_users(), c.admin_role);
    EXPECT_EQ(u.can_create_admins(), c.admin_role);
    EXPECT_EQ(u.can_access_admin_tools(), c.admin_role);
  }
  // Active but with no role assigned, so being active grants nothing by itself.
  models::User no_role;
  no_role.active = true;
  EXPECT_FALSE(no_role.can_manage_users());
}

TEST(UserRoles, SameStoreNeedsOneNonEmptyStore) {
  struct Case {
    std::optional<std::string> a, b;
    bool same;
  };
  // Two absent stores, or two empty ones, compare equal as plain optionals; these rows require
  // false for them all the same.
  const Case cases[] = {
      {"s-1", "s-1", true},         {"s-1", "s-2", false}, {std::nullopt, std::nullopt, false},
      {"s-1", std::nullopt, false}, {"", "", false},
  };
  for (const auto& c : cases) {
    models::User a, b;
    a.store_uuid = c.a;
    b.store_uuid = c.b;
    EXPECT_EQ(a.in_same_store(b), c.same) << c.a.value_or("<none>") << " / " << c.b.value_or("<none>");
  }
}

using UserRecord = ModelTest;

TEST_F(UserRecord, RowLeavesOutTheResetTokenAndIdIsTheUuid) {
  add_tenant_rows();
  auto u = std::make_shared<models::User>(user_with(kPbkdf2Vector));
  u->role = "owner";
  // Both token fields hold values, so their absence from the row cannot come from skipping nulls.
  u->reset_token = "token";
  u->reset_token_expires = models::utcnow();
  session().add(u);
  session().commit();
  const auto row = u->to_dict();
  EXPECT_FALSE(row.contains("reset_token"));
  EXPECT_FALSE(row.contains("reset_token_expires"));
  EXPECT_FALSE(row.contains("can_manage_users"));
  EXPECT_EQ(row["username"], "ada");
  EXPECT_EQ(row["uuid"], u->uuid);
  EXPECT_EQ(u->get_id(), u->uuid);
}

TEST_F(UserRecord, LastLoginCommitsWhatElseIsPending) {
  add_tenant_rows();
  auto u = std::make_shared<models::User>(user_with(kPbkdf2Vector));
  session().add(u);
  session().commit();
  auto supplier = std::make_shared<models::Supplier>();
  supplier->name = "Acme";
  // Left uncommitted on purpose: only the commit inside update_last_login can write this supplier.
  session().add(supplier);
  u->update_last_login(session());
  ASSERT_TRUE(u->last_login);
  // A second session reads what reached the database, not what the first one still holds in
  // memory.
  auto other = open_session();
  EXPECT_FALSE(
      other->execute("SELECT last_login FROM \"user\" WHERE uuid = :u", {{"u", u->uuid}})[0][0].is_null());
  EXPECT_EQ(other->execute("SELECT COUNT(*) FROM supplier")[0][0].as_integer(), 1);
}

}  // namespace
}  // namespace kov::testing
