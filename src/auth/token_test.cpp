/*
 * Table tests of the legacy admin-token helpers: the bearer rule, the choice of token from call
 * metadata, equality against a secret, and the full admin check using Ed25519-signed JWTs minted
 * by the test key helpers. The last test chains extraction and validation to show that the bearer
 * rule is applied at each step.
 */
#include "auth/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/test_tokens.h"

namespace auth {
namespace {

using Clock = std::chrono::system_clock;
// A fixed instant handed to ValidateAdminAuthToken as `now`, so the outcome does not follow the
// wall clock.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(NormalizeBearerToken, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  abc  ", "abc"},
      {"Bearer abc", "abc"},
      {"bEaReR   abc  ", "abc"},
      {"\n Bearer tok\r\n", "tok"},
      {"BEARER x", "x"},
      {"Bearer ", "Bearer"},  // trimmed to 6 bytes: no prefix left to drop
      {"Bearer  \t", "Bearer"},
      {"Bearerx", "Bearerx"},
      {"Bearer\tabc", "Bearer\tabc"},       // the prefix ends in a space, not a tab
      {"Bearer Bearer abc", "Bearer abc"},  // one prefix per pass
      {"Basic abc", "Basic abc"},
      {"abc Bearer def", "abc Bearer def"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeBearerToken(c.in), c.out);
    // The alias must give the same result on every case.
    EXPECT_EQ(normalizeAuthToken(c.in), c.out);
  }
}

TEST(ExtractTokenFromMetadata, Table) {
  struct Case {
    std::string name;
    std::vector<MetadataEntry> md;
    std::string want;
  } cases[] = {
      {"no metadata", {}, ""},
      {"unrelated keys", {{"user-agent", "grpc"}, {"te", "trailers"}}, ""},
      {"authorization", {{"authorization", "Bearer t1"}}, "t1"},
      {"x-admin-token", {{"x-admin-token", "  t2 "}}, "t2"},
      {"authorization wins whatever the order",
       {{"x-admin-token", "t2"}, {"authorization", "t1"}},
       "t1"},
      {"blank authorization hides x-admin-token",
       {{"authorization", "   "}, {"x-admin-token", "t2"}},
       ""},
      {"first value of a key", {{"authorization", "a"}, {"authorization", "b"}}, "a"},
      {"keys compared in lower case", {{"Authorization", "bearer t1"}}, "t1"},
      {"x-admin-token takes the bearer rule too", {{"X-Admin-Token", "Bearer t2"}}, "t2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractTokenFromMetadata(c.md), c.want);
  }
}

// The last cases cover two empty texts (equal) and bytes after an embedded NUL: the explicit
// length 3 keeps "a\0b" and "a\0c" distinct.
TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string presented, secret;
    bool equal;
  } cases[] = {
      {"s3cret-token", "s3cret-token", true},
      {"s3cret-tokeN", "s3cret-token", false},
      {"S3cret-token", "s3cret-token", false},
      {"s3cret", "s3cret-token", false},
      {"s3cret-token-and-more", "s3cret-token", false},
      {"", "s3cret-token", false},
      {"x", "", false},
      {"", "", true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.presented);
    EXPECT_EQ(ConstantTimeEqual(c.presented, c.secret), c.equal);
  }
}

TEST(ValidateAdminAuthToken, Table) {
  // Seeds 1 and 2 give two different key pairs. Only `key` signs the tokens, and it sits second in
  // `keys`, so the accepted JWT cases expect the search to go past a key that does not match.
  testing::TestKey key(1), other(2);
  const std::string relay = "relay-00000000000000aa";
  const std::string header = R"({"alg":"EdDSA","typ":"JWT"})";
  const std::string jwt =
      testing::SignEdDSA(header, R"({"relay_id":")" + relay + R"(","permissions":["admin"]})", key);
  const std::string userJWT =
      testing::SignEdDSA(header, R"({"relay_id":")" + relay + R"(","permissions":["user"]})", key);
  const std::vector<Ed25519PublicKey> keys = {other.publicKey(), key.publicKey()};
  const std::vector<Ed25519PublicKey> noKeys;
  const std::string staticToken = "static-admin-token-0123456789";

  struct Case {
    std::string name;
    std::string raw;
    // A pointer, so each case picks one of the two key lists declared above.
    const std::vector<Ed25519PublicKey> *keys;
    std::string adminToken;
    bool want;
  } cases[] = {
      {"static token", staticToken, &noKeys, staticToken, true},
      {"static token behind Bearer in any case", "bEARer " + staticToken, &keys, staticToken, true},
      {"static token with blanks", "\t" + staticToken + " \n", &noKeys, staticToken, true},
      {"wrong static token", staticToken + "x", &keys, staticToken, false},
      {"static token prefix", staticToken.substr(0, 5), &keys, staticToken, false},
      {"empty token", "", &keys, staticToken, false},
      {"blank token", "  ", &noKeys, "", false},
      {"nothing configured", staticToken, &noKeys, "", false},
      {"nothing configured, JWT", jwt, &noKeys, "", false},
      {"admin JWT", jwt, &keys, "", true},
      {"admin JWT behind Bearer", "Bearer " + jwt, &keys, staticToken, true},
      {"JWT without admin permission", userJWT, &keys, staticToken, false},
      {"second Bearer prefix is not dropped here", "Bearer Bearer " + staticToken, &noKeys,
       staticToken, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // relay and the key vectors outlive the call, as the views in the settings require.
    AdminAuthSettings settings{*c.keys, relay, c.adminToken};
    // In the case with two prefixes, one pass leaves "Bearer static-…", which differs from the
    // static token, so it is refused.
    EXPECT_EQ(ValidateAdminAuthToken(c.raw, settings, kNow), c.want);
  }
}

TEST(ValidateAdminAuthToken, MetadataTokenPassesTheBearerRuleTwice) {
  const std::string staticToken = "static-admin-token-0123456789";
  // extractTokenFromMetadata drops the first prefix and ValidateAdminAuthToken the second: "Bearer
  // Bearer T" becomes "Bearer T" and then "T".
  const std::string value = "Bearer Bearer " + staticToken;
  const std::vector<MetadataEntry> md = {{"authorization", value}};
  // No public keys, so only the static token can accept the result.
  AdminAuthSettings settings{{}, "relay-default", staticToken};
  EXPECT_TRUE(ValidateAdminAuthToken(extractTokenFromMetadata(md), settings, kNow));
}

}  // namespace
}  // namespace auth
