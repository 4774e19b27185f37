/*
 * Checks the hashing, encoding, random-token and comparison helpers against published vectors,
 * round trips and inputs they must refuse. The tests share no state, so their order does not
 * matter. Bad input to a decoder has to raise std::invalid_argument rather than yield partial
 * bytes.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

namespace kov::crypto {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Encoding, RoundTripsAndRefusals) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // Lengths 0 to 5 meet each base64 padding case, and 256 takes in every byte value.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    std::string bytes = all.substr(0, len);
    EXPECT_EQ(hex_decode(hex_encode(bytes)), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    // The same decoder also takes the URL-safe alphabet without padding.
    EXPECT_EQ(base64_decode(base64url_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The 16 bits split into 62, 63 and 60, which are '-', '_' and '8'; no '=' is added.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_THROW(hex_decode("abc"), std::invalid_argument);
  EXPECT_THROW(hex_decode("zz"), std::invalid_argument);
  EXPECT_THROW(base64_decode("a"), std::invalid_argument);
  EXPECT_THROW(base64_decode("ab!d"), std::invalid_argument);
}

TEST(PercentEncoding, KeepsUnreservedAndRefusesBadEscapes) {
  EXPECT_EQ(percent_encode("a b+c/~é"), "a%20b%2Bc%2F~%C3%A9");
  EXPECT_EQ(percent_encode("a/b", "/"), "a/b");
  EXPECT_EQ(percent_decode("a%20b+c"), "a b+c");
  EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
  for (const char* bad : {"%", "%4", "%zz", "ab%g1"}) {
    EXPECT_THROW(percent_decode(bad), std::invalid_argument) << bad;
  }
}

TEST(Random, TokensHaveTheirLengthAndDiffer) {
  EXPECT_EQ(token_hex(16).size(), 32u);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 without padding.
  EXPECT_EQ(token_urlsafe(32).size(), 43u);
  EXPECT_NE(token_hex(16), token_hex(16));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secrets"));
}

}  // namespace
}  // namespace kov::crypto
