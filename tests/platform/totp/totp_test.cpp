/*
 * These tests pin down a time-based one-time-password module through its public calls. They check
 * computed codes against published vectors, then the acceptance window of `verify`, then generated
 * secrets and the provisioning link. Times are passed in as plain seconds, so no result depends on
 * the clock of the machine. The tests share only the constant key.
 */
#include "platform/totp/totp.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace kov::totp {
namespace {

// The RFC 6238 SHA-1 key "12345678901234567890" in base32.
constexpr const char* RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TotpCode, MatchesRfc6238Sha1Vectors) {
  // The RFC lists 8-digit codes; a 6-digit code is their last six digits.
  const struct {
    std::int64_t time;
    const char* code;
  } vectors[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.time);
    EXPECT_EQ(code_at(RFC_SECRET, v.time), v.code);
  }
}

// Steps are 30 seconds long and start at multiples of 30: 30 and 59 both fall in step 1, while 60
// opens step 2.
TEST(TotpCode, SameCodeThroughoutAStep) {
  EXPECT_EQ(code_at(RFC_SECRET, 30), code_at(RFC_SECRET, 59));
  EXPECT_NE(code_at(RFC_SECRET, 59), code_at(RFC_SECRET, 60));
}

TEST(TotpCode, SecretIgnoresLetterCaseAndPadding) {
  EXPECT_EQ(code_at("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59), "287082");
  // "JBSWY3DPEHPK3PX" lacks padding; it must decode the same as with it.
  EXPECT_EQ(code_at("JBSWY3DPEHPK3PX", 59), code_at("JBSWY3DPEHPK3PX=", 59));
}

TEST(TotpCode, BadSecretIsRefusedWithoutEchoingIt) {
  // In order: no symbols at all, characters outside the alphabet, the digit 1 (base32 digits run
  // from 2 to 7), and padding after a group that is already full.
  for (const char* bad : {"", "NOT-BASE32!", "ABCDEFG1", "JBFHX9CSUMMI2IFV===="}) {
    SCOPED_TRACE(bad);
    try {
      code_at(bad, 59);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // An empty string is found at position 0 of every text, so the search below would fail for
      // it whatever the message says.
      if (*bad) {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
}

TEST(TotpVerify, WindowEdges) {
  // 287082 is the code of the step 30..59.
  const struct {
    std::int64_t time;
    // Counts the steps accepted on each side of the current one. With 1, the code of step 30..59
    // passes from 0 to 89; with 2, it still passes at 119 but not at 120.
    int window;
    bool ok;
  } cases[] = {
      {30, 0, true}, {59, 0, true},  {29, 0, false}, {60, 0, false}, {29, 1, true},  {60, 1, true},
      {89, 1, true}, {90, 1, false}, {0, 1, true},   {90, 2, true},  {119, 2, true}, {120, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "t=" << c.time << " window=" << c.window);
    EXPECT_EQ(verify(RFC_SECRET, "287082", c.time, c.window), c.ok);
  }
}

TEST(TotpVerify, RefusesMalformedCodes) {
  // At time 59 the plain code 287082 would be accepted, so each refusal here comes from the form
  // of the text. The last entry uses full-width digits, which are several bytes each in UTF-8.
  for (const char* code :
       {"", "28708", "2870820", " 287082", "287082 ", "287 082", "28708a", "２８７０８２"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(verify(RFC_SECRET, code, 59, 1));
  }
}

TEST(TotpVerify, BadSecretAndNegativeWindowThrow) {
  EXPECT_THROW(verify("!!", "287082", 59), std::invalid_argument);
  EXPECT_THROW(verify(RFC_SECRET, "287082", 59, -1), std::invalid_argument);
}

TEST(TotpSecret, Base32OfRequestedLengthUsingTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> secrets;
  for (int i = 0; i < 100; ++i) {
    std::string s = random_base32_secret();
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << s;
      seen.insert(c);
    }
    secrets.insert(s);
    // A generated secret must also be readable by `code_at`, not merely look like base32.
    EXPECT_NO_THROW(code_at(s, 0));
  }
  EXPECT_EQ(seen.size(), 32u);  // 3200 draws miss a symbol with a chance far below 1e-40
  EXPECT_EQ(secrets.size(), 100u);
  EXPECT_EQ(random_base32_secret(16).size(), 16u);
}

// An empty issuer drops both the label prefix with its colon and the `issuer` parameter.
// Separators inside a name are escaped, so the one bare colon in the label divides issuer from
// account; é becomes its two UTF-8 bytes, %C3%A9.
TEST(TotpUri, PercentEncodesLabelAndParameters) {
  const struct {
    const char* account;
    const char* issuer;
    const char* uri;
  } cases[] = {
      {"owner@shop.example", "Kovrinda",
       "otpauth://totp/Kovrinda:owner%40shop.example?secret=JBFHX9CSUMMI2IFV&issuer=Kovrinda"},
      {"ada lovelace", "My Shop",
       "otpauth://totp/My%20Shop:ada%20lovelace?secret=JBFHX9CSUMMI2IFV&issuer=My%20Shop"},
      {"a:b/c?d", "A&B=C", "otpauth://totp/A%26B%3DC:a%3Ab%2Fc%3Fd?secret=JBFHX9CSUMMI2IFV&issuer=A%26B%3DC"},
      {"Adé", "Kovrinda", "otpauth://totp/Kovrinda:Ad%C3%A9?secret=JBFHX9CSUMMI2IFV&issuer=Kovrinda"},
      {"bola_~.-1", "", "otpauth://totp/bola_~.-1?secret=JBFHX9CSUMMI2IFV"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provisioning_uri("JBFHX9CSUMMI2IFV", c.account, c.issuer), c.uri);
  }
}

}  // namespace
}  // namespace kov::totp
