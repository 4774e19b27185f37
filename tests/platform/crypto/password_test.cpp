/*
 * Pins down how password hashes are written, checked and refused, in the stored form
 * method$salt$hex. Fixed texts computed elsewhere prove that the output matches byte for byte, and
 * cheap parameters keep the wider tables fast. Verification has three endings: a yes or no, an
 * error for a malformed text, and another for an unsupported digest or cost. The last group runs
 * check_password on top of this, with a replaceable verifier and a recording log, and requires
 * false and the expected log lines where the verifier throws.
 */
#include "platform/crypto/password.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kov::crypto {
namespace {

// Expected digests below were computed apart from this code, with another implementation of PBKDF2-HMAC
// and scrypt (memory limit 132·N·r·p), or taken from the test vectors of RFC 7914.

constexpr std::string_view kSalt = "Xq7Lm2Pz9Rt4Vb6N";
constexpr std::string_view kPassword = "p\xc3\xa4ssw\xc3\xb6rd";  // "pässwörd": hashed as its UTF-8 bytes
constexpr std::string_view kPbkdf2Hex = "4923e63e6babda4094215721b3899d3a94a52fb7668d804d689507b44c9b7ee0";
constexpr std::string_view kScryptHex =
    "31c9f36943fa93cf7f02629d45041dda154732d91e8ba412ebe381fe756346e7082ca0929846accbfe91044b2c137c3d897f14"
    "606562caad87c5b90668231e89";

std::string text(std::string_view method, std::string_view salt, std::string_view hex) {
  return std::string(method) + "$" + std::string(salt) + "$" + std::string(hex);
}

// Compares ASCII ranges, so the answer does not depend on the locale as std::isalnum would. An
// empty text passes, which is why the callers check the length as well.
bool alphanumeric(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The user record's scheme at its real cost: the exact text other tills and the cloud store.
TEST(PasswordHashDefaultCost, Pbkdf2TextIsByteCompatible) {
  const std::string expected = text("pbkdf2:sha256:1000000", kSalt, kPbkdf2Hex);
  // 21 characters of method, 16 of salt, 64 of hex and two separators make 103.
  EXPECT_EQ(expected.size(), 103u);
  EXPECT_EQ(hash_password_with_salt(kPassword, kPbkdf2Method, kSalt), expected);
  EXPECT_TRUE(verify_password_hash(expected, kPassword));
  EXPECT_FALSE(verify_password_hash(expected, "passwörd"));
  // A method without its parameters means SHA-256 and 1000000 iterations.
  EXPECT_TRUE(verify_password_hash(text("pbkdf2", kSalt, kPbkdf2Hex), kPassword));
}

// The default scheme at its real cost.
TEST(PasswordHashDefaultCost, ScryptTextIsByteCompatible) {
  const std::string expected = text("scrypt:32768:8:1", kSalt, kScryptHex);
  // 16 characters of method, 16 of salt, 128 for a 64-byte digest and two separators make 162.
  EXPECT_EQ(expected.size(), 162u);
  EXPECT_EQ(hash_password_with_salt(kPassword, kScryptMethod, kSalt), expected);
  EXPECT_TRUE(verify_password_hash(expected, kPassword));
  EXPECT_TRUE(verify_password_hash(text("scrypt", kSalt, kScryptHex), kPassword));
}

TEST(PasswordHashDefaultCost, GeneratesBothSchemesWithTheirDefaults) {
  const std::string pbkdf2 = generate_password_hash("hunter2", kPbkdf2Method);
  // Asserted first because the fixed offsets below rely on it: the prefix fills 0 to 21, the salt
  // 22 to 37, and the second separator sits at 38.
  ASSERT_EQ(pbkdf2.size(), 103u);
  EXPECT_EQ(pbkdf2.substr(0, 22), "pbkdf2:sha256:1000000$");
  EXPECT_TRUE(alphanumeric(pbkdf2.substr(22, 16)));
  EXPECT_EQ(pbkdf2[38], '$');
  EXPECT_TRUE(check_password_hash(pbkdf2, "hunter2"));

  const std::string scrypt = generate_password_hash("hunter2");
  ASSERT_EQ(scrypt.size(), 162u);
  EXPECT_EQ(scrypt.substr(0, 17), "scrypt:32768:8:1$");
  EXPECT_TRUE(check_password_hash(scrypt, "hunter2"));
}

struct KnownText {
  const char* name;
  std::string stored;
  std::string password;
};

// Low-cost texts of every accepted form, so the table stays fast.
std::vector<KnownText> known_texts() {
  // The hex length follows the digest: 40 characters for SHA-1, 64 for SHA-256 and SHA3-256, 128
  // for SHA-512 and scrypt. The two empty rows have nothing between the separators, so an empty
  // salt is valid when verifying, and so is an empty password.
  return {
      {"pbkdf2_sha256",
       "pbkdf2:sha256:1000$abcdefghijklmnop$c6a5a2d018318b69cd438412fd505718c5c15ef312286b2f0d5082de96968666",
       "secret"},
      {"pbkdf2_sha512",
       "pbkdf2:sha512:1000$abcdefghijklmnop$"
       "e56720e38b3e180e84b0ec8c4864c587f36bdec525d255bce0a08cf30fd4237cd6be494c1b"
       "95d4bfcf7db97a7371b553a764a065bb6af5aa9a6ceed429013f0a",
       "secret"},
      {"pbkdf2_sha1", "pbkdf2:sha1:1000$abcdefghijklmnop$d21799432cbd2ecfc4de9a7db33fd8691909eb28", "secret"},
      {"pbkdf2_sha3",
       "pbkdf2:sha3_256:1000$abcdefghijklmnop$"
       "5c25a6d09cbd308019e8534d03ec2dee4c8827cb9f8d0c76fcf80e4d83516e2a",
       "secret"},
      {"pbkdf2_empty", "pbkdf2:sha256:1000$$4fc58a21c100ce1835b8f9991d738b56965d14b24e1761fbdffc69ac5e0b667a",
       ""},
      // RFC 7914 section 11, cut to one SHA-256 digest.
      {"pbkdf2_rfc7914",
       "pbkdf2:sha256:1$salt$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc", "passwd"},
      {"scrypt_1024",
       "scrypt:1024:8:1$abcdefghijklmnop$"
       "69bac26ddc03f089bf10ffba3931f376982aa7376aec6a859b90634de044e8a9e7a3b90ab039"
       "f68d3124fa6857823854672e3daf4f77d9962693590182081a66",
       "secret"},
      {"scrypt_empty",
       "scrypt:1024:8:1$$"
       "225009a832a3041c158e2ab8913019a27674c604d704a38ad1c7b58401a88b213b2a374d65016b82231fc469caf5"
       "b02134c8f52941d185e4b1d51fab0996eb46",
       ""},
      // RFC 7914 section 12, second vector.
      {"scrypt_rfc7914",
       "scrypt:1024:8:16$NaCl$"
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff1092"
       "79d9830dac727afb94a83ee6d8360cbdfa2cc0640",
       "password"},
  };
}

TEST(PasswordHashVerify, AcceptsKnownTextsAndNothingElse) {
  for (const KnownText& k : known_texts()) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(verify_password_hash(k.stored, k.password));
    EXPECT_FALSE(verify_password_hash(k.stored, k.password + "x"));
    // A different salt or a changed digest must not verify.
    std::string other_salt = k.stored;
    // Goes in right behind the first separator; where the salt is empty, Z becomes the whole salt.
    other_salt.insert(other_salt.find('$') + 1, "Z");
    EXPECT_FALSE(verify_password_hash(other_salt, k.password));
    std::string changed = k.stored;
    // Picks a replacement that is sure to differ from the last digit: 0 becomes 1, anything else
    // becomes 0.
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(verify_password_hash(changed, k.password));
    // The digest is compared as stored text: upper-case hex or a trailing extra is another text.
    std::string upper = k.stored;
    // Starts at the last separator so that the method and the salt stay as they are.
    for (std::size_t i = upper.rfind('$'); i < upper.size(); ++i)
      upper[i] = static_cast<char>(std::toupper(upper[i]));
    // A digest made of decimal digits alone would be unchanged and would still verify.
    if (upper != k.stored) {
      EXPECT_FALSE(verify_password_hash(upper, k.password));
    }
    EXPECT_FALSE(verify_password_hash(k.stored + "$", k.password));
  }
}

TEST(PasswordHashVerify, RoundTripsGeneratedTexts) {
  for (std::string_view method :
       {"pbkdf2:sha256:1000", "pbkdf2:sha512:10", "scrypt:1024:8:1", "scrypt:256:4:2"}) {
    SCOPED_TRACE(std::string(method));
    // One password contains both separators on purpose: only its digest is stored, so they cannot
    // upset the splitting.
    for (std::string_view password : {"", "secret", "with $ and : inside", "p\xc3\xa4ss"}) {
      const std::string stored = generate_password_hash(password, method);
      EXPECT_TRUE(stored.starts_with(std::string(method) + "$"));
      EXPECT_TRUE(verify_password_hash(stored, password));
      EXPECT_FALSE(verify_password_hash(stored, std::string(password) + " "));
    }
  }
}

TEST(PasswordHashGenerate, SaltsAreFreshAlphanumericAndUnbiased) {
  // The user record's rule: the same password twice gives two texts, both verifying.
  const std::string a = generate_password_hash("same", "pbkdf2:sha256:1000");
  const std::string b = generate_password_hash("same", "pbkdf2:sha256:1000");
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password_hash(a, "same"));
  EXPECT_TRUE(verify_password_hash(b, "same"));

  const std::string long_salt = generate_password_hash("x", "pbkdf2:sha256:1", 4000);
  // The method holds no '$', so the salt starts after the first one. Each of the 62 characters is
  // expected about 65 times in 4000 draws, so a missing one points to the drawing and not to
  // chance.
  const std::string salt = long_salt.substr(long_salt.find('$') + 1, 4000);
  ASSERT_EQ(salt.size(), 4000u);
  EXPECT_TRUE(alphanumeric(salt));
  // All 62 characters turn up in 4000 draws unless some can never be drawn.
  EXPECT_EQ(std::set<char>(salt.begin(), salt.end()).size(), 62u);

  // A new hash needs a salt, although stored texts with an empty one still verify.
  EXPECT_THROW(generate_password_hash("x", "pbkdf2:sha256:1", 0), std::invalid_argument);
  // A salt "a$b" would later be split into the salt "a" and a digest starting with "b$".
  EXPECT_THROW(hash_password_with_salt("x", "pbkdf2:sha256:1", "a$b"), std::invalid_argument);
}

// kFalse is a plain false, kMalformed a PasswordHashError with a fixed message, kUnsupported an
// UnsupportedHashError whose text is only searched for certain words.
enum class Outcome { kFalse, kMalformed, kUnsupported };

struct Refusal {
  std::string stored;
  Outcome outcome;
  std::string message;  // exact, for the malformed texts
};

// The ending depends on what is wrong with the text. Fewer than two '$' is a quiet false; an
// unknown method, a wrong number of parameters or an invalid one is malformed; an unknown digest
// or too high a cost is unsupported.
TEST(PasswordHashVerify, RefusesMalformedAndCostlyTextsWithoutComputing) {
  // Large numbers fall on both sides: 184467440737095516160 is ten times 2^64 and counts as no
  // number at all, while 4611686018427387904 is 2^62, a power of two that is read and refused for
  // its cost. Two factors of 9999999999999999999 each fit an unsigned 64-bit integer, but their
  // product does not. For scrypt:16:1:1 the allowance is 132·16 = 2112 bytes; the main table takes
  // 128·16 = 2048, and the 64 left are less than one 128-byte block.
  const std::vector<Refusal> cases = {
      {"", Outcome::kFalse, ""},
      {"plaintext", Outcome::kFalse, ""},
      {"pbkdf2:sha256:1000$SECRETSALT", Outcome::kFalse, ""},
      {"md5$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid hash method 'md5'."},
      {"argon2:1:2$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid hash method 'argon2:1:2'."},
      {"Scrypt$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid hash method 'Scrypt'."},
      {"scrypt:1024:8$SECRETSALT$deadbeef", Outcome::kMalformed, "'scrypt' takes 3 arguments."},
      {"scrypt:1024:8:1:1$SECRETSALT$deadbeef", Outcome::kMalformed, "'scrypt' takes 3 arguments."},
      {"scrypt:$SECRETSALT$deadbeef", Outcome::kMalformed, "'scrypt' takes 3 arguments."},
      {"scrypt:abc:8:1$SECRETSALT$deadbeef", Outcome::kMalformed, "'scrypt' takes 3 arguments."},
      {"scrypt:-1024:8:1$SECRETSALT$deadbeef", Outcome::kMalformed, "'scrypt' takes 3 arguments."},
      {"scrypt:184467440737095516160:8:1$SECRETSALT$deadbeef", Outcome::kMalformed,
       "'scrypt' takes 3 arguments."},
      {"pbkdf2:sha256:1000:1$SECRETSALT$deadbeef", Outcome::kMalformed, "'pbkdf2' takes 2 arguments."},
      {"pbkdf2:sha256:0$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid pbkdf2 iteration count."},
      {"pbkdf2:sha256:many$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid pbkdf2 iteration count."},
      {"scrypt:1000:8:1$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid scrypt parameters."},
      {"scrypt:1:8:1$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid scrypt parameters."},
      {"scrypt:1024:0:1$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid scrypt parameters."},
      {"scrypt:1024:8:0$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid scrypt parameters."},
      // 132·N·r·p is too small for the scheme's own working memory at so low an N.
      {"scrypt:16:1:1$SECRETSALT$deadbeef", Outcome::kMalformed, "Invalid scrypt parameters."},
      {"pbkdf2:nosuchdigest:1000$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"pbkdf2:shake128:1000$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"pbkdf2::1000$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      // Costs far above the defaults are refused before any work (these would take minutes or GBs).
      {"pbkdf2:sha256:10000001$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"pbkdf2:sha256:9223372036854775807$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"scrypt:1048576:8:1$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"scrypt:32768:8:64$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"scrypt:4611686018427387904:8:1$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
      {"scrypt:1024:9999999999999999999:9999999999999999999$SECRETSALT$deadbeef", Outcome::kUnsupported, ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.stored);
    // Answers false for every row, while verify_password_hash below tells the failures apart.
    EXPECT_FALSE(check_password_hash(c.stored, "secret"));
    switch (c.outcome) {
      case Outcome::kFalse:
        EXPECT_FALSE(verify_password_hash(c.stored, "secret"));
        break;
      case Outcome::kMalformed:
        // A try block rather than EXPECT_THROW, so that the message can be read; returning
        // normally reaches ADD_FAILURE.
        try {
          verify_password_hash(c.stored, "secret");
          ADD_FAILURE() << "no error";
        } catch (const PasswordHashError& e) {
          EXPECT_EQ(std::string(e.what()), c.message);
        }
        break;
      case Outcome::kUnsupported:
        try {
          verify_password_hash(c.stored, "secret");
          ADD_FAILURE() << "no error";
        } catch (const UnsupportedHashError& e) {
          // The wording matters beyond this test: check_password goes by words in the message too,
          // as the foreign error further down shows.
          const std::string what = e.what();
          EXPECT_TRUE(what.find("unsupported") != std::string::npos ||
                      what.find("scrypt") != std::string::npos)
              << what;
          EXPECT_EQ(what.find("SECRETSALT"), std::string::npos);
          EXPECT_EQ(what.find("deadbeef"), std::string::npos);
        }
        break;
    }
  }
  // Generation refuses the same methods.
  EXPECT_THROW(generate_password_hash("x", "md5"), PasswordHashError);
  EXPECT_THROW(generate_password_hash("x", "scrypt:1048576:8:1"), UnsupportedHashError);
}

// Records what check_password writes, level and text.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Never cleared, so a later comparison in the same test sees the lines of earlier calls too.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  // The payload is a view that need not outlive this call, so it is copied. It is the bare text,
  // without time or logger name.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Gives each test a new sink and logger, so comparing lines() with a list covers the whole log of
// that test and also proves that nothing more was written.
class CheckPassword : public ::testing::Test {
 protected:
  using Lines = std::vector<std::pair<spdlog::level::level_enum, std::string>>;

  // The user name is fixed, which is why the expected lines name alice. A test may hand in another
  // verifier to imitate a platform or a failure.
  bool check(const std::optional<std::string>& stored, std::string_view password,
             const PasswordVerifier& verify = verify_password_hash) {
    return check_password(log_, "alice", stored, password, verify);
  }
  const Lines& lines() const { return sink_->lines; }

  // Has to be declared before log_, because members are built in this order and log_ takes the
  // sink.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  spdlog::logger log_{"password-test", sink_};
};

constexpr const char* kUnsupportedLine =
    "User alice attempted login with unsupported hash format. Password migration may be required.";
constexpr const char* kScryptLine =
    "User alice has scrypt hash but system doesn't support it. Run password migration or use temporary "
    "password "
    "from migration.";

TEST_F(CheckPassword, AnswersMatchesQuietly) {
  const std::string stored =
      "pbkdf2:sha256:1000$abcdefghijklmnop$c6a5a2d018318b69cd438412fd505718c5c15ef312286b2f0d"
      "5082de96968666";
  EXPECT_TRUE(check(stored, "secret"));
  EXPECT_FALSE(check(stored, "Secret"));
  // Texts with fewer than two "$", the empty one included, answer false without a line.
  EXPECT_FALSE(check(std::string(), "secret"));
  EXPECT_FALSE(check(std::string("secret"), "secret"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(CheckPassword, MissingHashIsAnUnexpectedFailureNotAnError) {
  // No hash at all differs from an empty one: the empty text is a quiet false, the missing one is
  // logged as an error.
  EXPECT_FALSE(check(std::nullopt, "secret"));
  EXPECT_EQ(lines(), (Lines{{spdlog::level::err,
                             "Unexpected password check error for alice: no password hash is "
                             "stored"}}));
}

TEST_F(CheckPassword, UnknownOrMalformedMethodAnswersFalseWithTheUnexpectedLine) {
  EXPECT_FALSE(check(std::string("md5$abc$def"), "secret"));
  // A malformed scrypt text is a bad row, not a platform without scrypt.
  EXPECT_FALSE(check(std::string("scrypt:1024:8$abc$def"), "secret"));
  // The second message contains the word scrypt, yet leads to neither the unsupported nor the
  // scrypt line, so that word alone must not decide.
  EXPECT_EQ(
      lines(),
      (Lines{
          {spdlog::level::err, "Unexpected password check error for alice: Invalid hash method 'md5'."},
          {spdlog::level::err, "Unexpected password check error for alice: 'scrypt' takes 3 arguments."},
      }));
}

TEST_F(CheckPassword, UnsupportedDigestLeavesTheWarningOnly) {
  EXPECT_FALSE(check(std::string("pbkdf2:nosuchdigest:1000$abc$def"), "secret"));
  EXPECT_EQ(lines(), (Lines{{spdlog::level::warn, kUnsupportedLine}}));
}

TEST_F(CheckPassword, ScryptOnAPlatformWithoutItLeavesWarningAndError) {
  const PasswordVerifier no_scrypt = [](std::string_view stored, std::string_view password) -> bool {
    if (stored.starts_with("scrypt")) throw UnsupportedHashError("scrypt is unsupported on this platform");
    return verify_password_hash(stored, password);
  };
  // Hash and password belong together, so the false comes only from the verifier's throw.
  const std::string stored = text("scrypt:32768:8:1", kSalt, kScryptHex);
  EXPECT_FALSE(check(stored, kPassword, no_scrypt));
  EXPECT_EQ(lines(), (Lines{{spdlog::level::warn, kUnsupportedLine}, {spdlog::level::err, kScryptLine}}));

  // Another facility's error naming scrypt takes the same path; a cost beyond the limits does too.
  const PasswordVerifier foreign = [](std::string_view, std::string_view) -> bool {
    // A plain std::runtime_error, so the warning cannot depend on the exception's type.
    throw std::runtime_error("Unsupported: no SCRYPT here");
  };
  EXPECT_FALSE(check(std::string("scrypt$a$b"), "x", foreign));
  EXPECT_FALSE(check(std::string("scrypt:1048576:8:1$a$b"), "x"));
  // The list covers all three calls: two lines from the first, one from the foreign error and two
  // from the cost of 1048576. The foreign error leaves the warning alone, although its message has
  // SCRYPT in capitals and the stored text starts with scrypt.
  EXPECT_EQ(lines(), (Lines{{spdlog::level::warn, kUnsupportedLine},
                            {spdlog::level::err, kScryptLine},
                            {spdlog::level::warn, kUnsupportedLine},
                            {spdlog::level::warn, kUnsupportedLine},
                            {spdlog::level::err, kScryptLine}}));
}

TEST_F(CheckPassword, NeverThrowsAndNeverLogsThePasswordOrTheHash) {
  // An int is not a std::exception, so only a catch-all can stop it, and there is no message to
  // log beyond "unknown error".
  const PasswordVerifier odd = [](std::string_view, std::string_view) -> bool { throw 42; };
  const PasswordVerifier failing = [](std::string_view, std::string_view) -> bool {
    throw std::runtime_error("disk on fire");
  };
  EXPECT_FALSE(check(std::string("pbkdf2:sha256:1$SALTVALUE$abcdef0123"), "hunter2", odd));
  EXPECT_FALSE(check(std::string("pbkdf2:sha256:1$SALTVALUE$abcdef0123"), "hunter2", failing));
  EXPECT_FALSE(check(std::string("nope:1$SALTVALUE$abcdef0123"), "hunter2"));
  EXPECT_FALSE(check(std::string("pbkdf2:sha256:99999999999$SALTVALUE$abcdef0123"), "hunter2"));
  // One line for each of the four calls; asserted because the next lines index into the list.
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_EQ(lines()[0].second, "Unexpected password check error for alice: unknown error");
  EXPECT_EQ(lines()[1].second, "Unexpected password check error for alice: disk on fire");
  for (const auto& [level, line] : lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("SALTVALUE"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcdef0123"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kov::crypto
