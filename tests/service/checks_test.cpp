// The relay's pure checks: reset links, shop-network hosts, addresses, uuids, tokens and address hashes.
#include <gtest/gtest.h>

#include <set>

#include "cloud_service/device_identity.h"
#include "cloud_service/password_reset.h"
#include "platform/crypto/crypto.h"

namespace kov::cloud_service {
namespace {

const std::string TOKEN43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Q";  // a till's own token length
std::string link(const std::string& host, const std::string& rest = "/auth/reset_password/" + TOKEN43) {
  return "http://" + host + rest;
}

TEST(ResetLink, AcceptsOnlyATillsResetPageOnTheShopNetwork) {
  ASSERT_EQ(TOKEN43.size(), 43u);
  const std::string path = "/auth/reset_password/" + TOKEN43;
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      // as a till builds it, and its harmless variants
      {"http://192.168.1.20:8080" + path, true},
      {"https://192.168.1.20:8080" + path, true},
      {"http://192.168.1.20" + path, true},
      {"HTTP://192.168.1.20:8080" + path, true},
      {"http://192.168.1.20:" + path, true},
      {"http://192.168.1.20:8080" + path + "?", true},
      {"http://192.168.1.20:8080" + path + "#", true},
      {"http://192.168.1.20:00080" + path, true},
      // schemes
      {"ftp://192.168.1.20" + path, false},
      {"//192.168.1.20" + path, false},
      {"192.168.1.20" + path, false},
      {"", false},
      // token length and alphabet, path as written
      {link("10.0.0.5", "/auth/reset_password/" + std::string(19, 'a')), false},
      {link("10.0.0.5", "/auth/reset_password/" + std::string(20, 'a')), true},
      {link("10.0.0.5", "/auth/reset_password/" + std::string(64, 'a')), true},
      {link("10.0.0.5", "/auth/reset_password/" + std::string(65, 'a')), false},
      {link("10.0.0.5", "/auth/reset_password/" + std::string(30, 'a') + ".b"), false},
      {link("10.0.0.5", "/auth/reset_password/" + std::string(30, 'a') + "%41"), false},
      {link("10.0.0.5", path + "/"), false},
      {link("10.0.0.5", "/Auth/reset_password/" + TOKEN43), false},
      {link("10.0.0.5", "/auth/reset_password/../reset_password/" + TOKEN43), false},
      {link("10.0.0.5", "/portal/x/" + TOKEN43), false},
      // query, fragment, user information
      {link("10.0.0.5", path + "?next=/x"), false},
      {link("10.0.0.5", path + "#x"), false},
      {"http://user@10.0.0.5" + path, false},
      {"http://user:pass@10.0.0.5" + path, false},
      {"http://@10.0.0.5" + path, false},
      {"http://evil.example@10.0.0.5" + path, false},
      // ports
      {"http://10.0.0.5:0" + path, false},
      {"http://10.0.0.5:65535" + path, true},
      {"http://10.0.0.5:65536" + path, false},
      {"http://10.0.0.5:80a" + path, false},
      {"http://10.0.0.5:-1" + path, false},
      // bracketed hosts
      {"http://[::1]:8080" + path, true},
      {"http://[fe80::1%25eth0]:8080" + path, true},
      {"http://[fe80::1%eth0]" + path, true},
      {"http://[FE80::1]" + path, true},
      {"http://[2606:4700::1111]" + path, false},
      {"http://[127.0.0.1]" + path, false},
      {"http://[::1" + path, false},
      {"http://::1]" + path, false},
      {"http://x[::1]" + path, false},
      {"http://[v1.fe]" + path, false},
      // host names
      {link("till.local"), true},
      {link("Till.LOCAL:8080"), true},
      {link("LOCALHOST:8080"), true},
      {link("local"), false},
      {link("till.lan"), false},
      {link("till"), false},
      {link("localhost."), false},
      {link("till.local.example.com"), false},
      {link("attacker.example"), false},
      // IPv4 forms
      {link("010.0.0.5"), false},
      {link("100.64.0.1"), false},
      {link("8.8.8.8"), false},
      {link("0.0.0.0"), true},
      {link("255.255.255.255"), true},
      {link("2130706433"), false},
      {link("0x7f.0.0.1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reset_link_is_a_till_reset_page(c.url), c.accepted) << c.url;
}

TEST(ResetLink, LengthIsCountedInCharactersBeforeSplitting) {
  // 300 characters can pass when the rest is right: pad the host's label instead of the token.
  std::string host = "a.local";
  std::string url = "http://" + host + "/auth/reset_password/" + std::string(64, 'b');
  while (url.size() < 300) url.insert(7, "a");
  ASSERT_EQ(url.size(), 300u);
  EXPECT_TRUE(reset_link_is_a_till_reset_page(url));
  EXPECT_FALSE(reset_link_is_a_till_reset_page(url.insert(7, "a")));
}

TEST(ShopNetwork, TellsLocalHostsFromPublicOnes) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", false},
      {"shop.local", true},
      {"local", false},
      {"shop.local.", false},
      {"", false},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"127.0.0.1", true},
      {"169.254.10.1", true},
      {"192.0.0.8", true},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.2.10", true},
      {"198.18.0.1", true},
      {"198.19.255.1", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"240.0.0.1", true},
      {"100.64.0.1", false},
      {"1.1.1.1", false},
      {"01.1.1.1", false},
      {"1.1.1", false},
      {"1.1.1.1.1", false},
      {"256.1.1.1", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"fe80::1%", false},
      {"fe80::1%a%b", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"2001:db8::1", true},
      {"2002::1", true},
      {"2001::1", true},
      {"2001:1::1", false},
      {"2001:1::3", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:20::1", false},
      {"2001:30::1", false},
      {"2606:4700::1111", false},
      {"64:ff9b:1::1", true},
      {"64:ff9b::1", false},
      {"100::1", true},
      {"3fff::1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:010.0.0.1", false},
      {"1::2::3", false},
      {"gggg::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_on_the_shop_network(c.host), c.local) << c.host;
}

TEST(Address, UsesTheTillsPatternOverTheWholeText) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"olga@shop.test", true},    {"a.b_c%d+e-f@x-y.z.co", true},
      {"olga.shop.test", false},   {"a@b@shop.test", false},
      {"olga@shop.t", false},      {"olga@shop.c0m", false},
      {"olga @shop.test", false},  {"\u00f6lga@shop.test", false},
      {"olga@shop.test\n", false}, {"", false},
      {"olga@shop_x.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_an_address(c.address), c.ok) << c.address;
}

TEST(AddressHash, NormalisesCaseAndSurroundingSpace) {
  EXPECT_EQ(email_hash("  Olga@Shop.Test \n"), email_hash("olga@shop.test"));
  EXPECT_EQ(email_hash("olga@shop.test"), crypto::sha256_hex("olga@shop.test"));
  EXPECT_EQ(email_hash(""), crypto::sha256_hex(""));
  EXPECT_NE(email_hash("olga@shop.test"), email_hash("olga@shop.tes"));
}

TEST(DeviceToken, Is64UrlSafeCharactersAndHashedAsGiven) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = generate_device_token();
    ASSERT_EQ(token.size(), 64u);
    for (char c : token)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(hash_device_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(hash_device_token(" t "), hash_device_token("t")) << "hashing does not trim";
}

TEST(Uuid, AcceptsOnlyThe8_4_4_4_12Form) {
  const std::string u = "123e4567-e89b-12d3-a456-426614174000";
  struct Case {
    Json value;
    bool ok;
  } cases[] = {
      {u, true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567-E89B-12d3-a456-426614174000", true},
      {" " + u + "\n", true},
      {"123e4567e89b12d3a456426614174000", false},
      {"{" + u + "}", false},
      {"urn:uuid:" + u, false},
      {u + "0", false},
      {u.substr(1), false},
      {nullptr, false},
      {12345, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.value), c.ok) << c.value.dump();
}

}  // namespace
}  // namespace kov::cloud_service
