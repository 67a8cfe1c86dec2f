/*
 * Tests both token paths against fixed inputs. Broker tokens from GenerateJWT are split,
 * base64url-decoded and compared byte for byte with the expected JSON, and their MAC is recomputed
 * with the test HMAC helper. Admin tokens are built by signing hand-written header and claims JSON
 * with test keys; each one is then given to ValidateAdminJWT, which must return an exact error
 * text, and to IsValidAdminJWT, which must accept or refuse it for kRelay. Almost every check
 * passes the fixed instant kNow, so the time outcomes do not depend on the wall clock.
 */
#include "auth/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/base64url.h"
#include "auth/test_tokens.h"

namespace auth {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using testing::SignEdDSA;
using testing::SignHS256;
using testing::TestKey;

// The expected claims JSON lists these permissions in this same order, because GenerateJWT keeps
// the order it is given.
const std::vector<std::string> kBrokerPermissions = {"send_notification", "get_token"};
// Exactly 32 bytes, the shortest secret GenerateJWT accepts; the table below shows that 31 bytes
// are refused.
const std::string kSecret32(32, 's');
// A whole epoch second, so the derived claims are easy to check: a 24 hour validity gives exp =
// 1700000000 + 86400 = 1700086400.
constexpr int64_t kT = 1'700'000'000;
const Clock::time_point kNow = Clock::time_point(seconds(kT));

// Cuts at every dot and keeps empty pieces, so a token with n dots always gives n + 1 parts:
// "a.b." gives "a", "b" and "".
std::vector<std::string> Split(const std::string &token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

// A decoding failure is recorded as a test failure here, so callers can compare the returned text
// directly.
std::string Decode(const std::string &segment) {
  auto r = Base64URLDecode(segment);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.value();
}

// ---- broker token ----

TEST(GenerateJWT, RefusesInvalidArgumentsInOrder) {
  struct Case {
    std::string relayID;
    std::vector<std::string> permissions;
    std::string secret;
    std::string err;
  } cases[] = {
      {"", {}, "", "relay ID cannot be empty"},
      {"relay-1", {}, "", "permissions cannot be empty"},
      {"relay-1", {"get_token"}, std::string(31, 's'), "JWT secret must be at least 32 bytes"},
      {"relay-1", {"get_token"}, "", "JWT secret must be at least 32 bytes"},
  };
  // The first case has all three arguments wrong, so only the order of the checks decides its
  // message; the last case shows that an empty secret fails the length check and not some other
  // check.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    auto r = GenerateJWT(c.relayID, c.permissions, c.secret, hours(24), kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(GenerateJWT, SignsWithA32ByteSecret) {
  // This overload reads the system clock, so only the shape of the token is checked, never its
  // times.
  auto r = GenerateJWT("relay-1", kBrokerPermissions, kSecret32, hours(24));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Split(r.value()).size(), 3u);
}

// now is kT + 0.999 s; cutting it down gives nbf = iat = 1700000000 and exp = 1700086400, where
// rounding would have given ...001 and ...401.
TEST(GenerateJWT, HeaderAndClaimsAreExact) {
  // A fraction of a second is cut off, not rounded.
  auto r = GenerateJWT("relay-0123456789abcdef", kBrokerPermissions, kSecret32, hours(24),
                       kNow + milliseconds(999));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto parts = Split(r.value());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Decode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  std::string claims = Decode(parts[1]);
  // The exact string fixes the member order (relay_id, permissions, iss, exp, nbf, iat), the
  // absence of whitespace and the absence of unset claims.
  EXPECT_EQ(claims, R"({"relay_id":"relay-0123456789abcdef","permissions":["send_notification",)"
                    R"("get_token"],"iss":"orv-notify-broker","exp":1700086400,"nbf":1700000000,)"
                    R"("iat":1700000000})");

  auto j = nlohmann::json::parse(claims);
  EXPECT_EQ(j["permissions"], nlohmann::json(kBrokerPermissions));
  EXPECT_EQ(j["nbf"], j["iat"]);
  EXPECT_EQ(j["exp"].get<int64_t>(), j["iat"].get<int64_t>() + 86400);
  for (const char *absent : {"sub", "aud", "jti"}) EXPECT_FALSE(j.contains(absent)) << absent;
}

TEST(GenerateJWT, SegmentsAreUnpaddedAndTheMacVerifiesIndependently) {
  auto r = GenerateJWT("relay-1", kBrokerPermissions, kSecret32, hours(24), kNow);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string &token = r.value();
  // No '=' anywhere in the token, so none of the three segments carries padding.
  EXPECT_EQ(token.find('='), std::string::npos);
  auto parts = Split(token);
  ASSERT_EQ(parts.size(), 3u);
  // 32 bytes are 256 bits; 43 base64url characters hold 258, so the unpadded MAC is 43 characters
  // long.
  EXPECT_EQ(parts[2].size(), 43u);  // 32 bytes, unpadded
  // The MAC covers the ASCII text "header.claims" exactly as it appears in the token, keyed with
  // the raw bytes of the secret.
  std::string mac = testing::HmacSHA256(kSecret32, parts[0] + "." + parts[1]);
  EXPECT_EQ(Decode(parts[2]), mac);
  // A different key gives a different MAC.
  EXPECT_NE(Decode(parts[2]), testing::HmacSHA256(std::string(32, 't'), parts[0] + "." + parts[1]));
}

TEST(GenerateJWT, EscapesTextsLikeTheRelaysJSON) {
  auto r =
      GenerateJWT("a<b>&\"\\\n\x01\xff\xe2\x80\xa8\xc3\xa9", {"p"}, kSecret32, seconds(1), kNow);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Decode(Split(r.value())[1]),
            R"({"relay_id":"a\u003cb\u003e\u0026\"\\\n\u0001\ufffd\u2028)"
            "\xc3\xa9"
            R"(","permissions":["p"],"iss":"orv-notify-broker","exp":1700000001,)"
            R"("nbf":1700000000,"iat":1700000000})");
}

// Matching is byte for byte: a change of case, a trailing space or an empty string never matches.
TEST(RelayClaims, HasPermissionIsExact) {
  RelayClaims c;
  c.Permissions = {"send_notification", "get_token"};
  EXPECT_TRUE(c.HasPermission("get_token"));
  EXPECT_FALSE(c.HasPermission("Get_Token"));
  EXPECT_FALSE(c.HasPermission("get_token "));
  EXPECT_FALSE(c.HasPermission(""));
}

// ---- admin token ----

const std::string kRelay = "relay-00000000000000aa";
// This header is 27 bytes, which encodes to exactly 36 characters with no padding; the
// padded-header case relies on this.
const std::string kEdHeader = R"({"alg":"EdDSA","typ":"JWT"})";

// extra is inserted verbatim after the permissions, so it must begin with a comma; permissions is
// raw JSON, so the cases can pass a string, null or [].
std::string AdminClaimsJSON(std::string extra = "", std::string permissions = R"(["admin"])",
                            std::string relay = "relay-00000000000000aa") {
  return R"({"admin_key_id":"k1","relay_id":")" + relay + R"(","permissions":)" + permissions +
         extra + "}";
}

// One row of the shared table: the same token gets both the exact ValidateAdminJWT result and the
// IsValidAdminJWT answer.
struct AdminCase {
  std::string name;
  std::string token;
  std::string err;        // ValidateAdminJWT's error, "" for success
  bool accepted = false;  // IsValidAdminJWT's answer for kRelay
};

// Every tamper case reuses the segments p of one good token signed by key; other only signs the
// wrong-key case.
std::vector<AdminCase> AdminCases(const TestKey &key, const TestKey &other) {
  const std::string good = SignEdDSA(kEdHeader, AdminClaimsJSON(), key);
  const auto p = Split(good);
  // An iat 60 s before kT, added to the claims of the in-range case.
  const std::string times = ",\"iat\":" + std::to_string(kT - 60);
  auto withClaims = [&](const std::string &claims) { return SignEdDSA(kEdHeader, claims, key); };
  auto withHeader = [&](const std::string &header) {
    return SignEdDSA(header, AdminClaimsJSON(), key);
  };
  const std::string parse = "failed to parse admin JWT: ";
  const std::string malformed = parse + "token is malformed: ";
  const std::string claimType = malformed + "could not JSON decode claim: ";
  std::string badLastChar = p[2];
  // An Ed25519 signature is 64 bytes, so 86 characters that hold 516 bits; the last character's
  // low 4 bits must be zero. Both 'B' and 'C' set one of those bits, so the strict decoder refuses
  // at byte 85, the last character.
  badLastChar.back() = badLastChar.back() == 'B' ? 'C' : 'B';  // low 4 bits non-zero

  // Positions and limits in the errors follow from the segment sizes. A signature with '=' added
  // fails at byte 86, just past its 86 characters. A signature cut to 84 characters decodes
  // cleanly to 63 bytes, so only verification refuses it. exp equal to now already counts as
  // expired. The 8192-byte jti pushes the token past kMaxAdminTokenBytes.
  return {
      {"minimal", good, "", true},
      {"all time claims in range",
       withClaims(AdminClaimsJSON(",\"exp\":" + std::to_string(kT + 1) +
                                  ",\"nbf\":" + std::to_string(kT) + times +
                                  R"(,"iss":"x","sub":"y","aud":"z","jti":"j")")),
       "", true},
      {"audience list", withClaims(AdminClaimsJSON(R"(,"aud":["a","b"])")), "", true},
      {"fractional exp cut down",
       withClaims(AdminClaimsJSON(",\"exp\":" + std::to_string(kT + 1) + ".9")), "", true},
      {"expired", withClaims(AdminClaimsJSON(",\"exp\":" + std::to_string(kT - 1))),
       parse + "token has invalid claims: token is expired"},
      {"exp equals now", withClaims(AdminClaimsJSON(",\"exp\":" + std::to_string(kT))),
       parse + "token has invalid claims: token is expired"},
      {"not yet valid", withClaims(AdminClaimsJSON(",\"nbf\":" + std::to_string(kT + 1))),
       parse + "token has invalid claims: token is not valid yet"},
      {"expired and not yet valid",
       withClaims(AdminClaimsJSON(",\"exp\":1,\"nbf\":" + std::to_string(kT + 1))),
       parse + "token has invalid claims: token is expired, token is not valid "
               "yet"},
      {"iat in the future is not checked",
       withClaims(AdminClaimsJSON(",\"iat\":" + std::to_string(kT + 3600))), "", true},
      {"wrong key", SignEdDSA(kEdHeader, AdminClaimsJSON(), other),
       parse + "token signature is invalid: ed25519: verification error"},
      {"claims changed after signing",
       p[0] + "." + Base64URLEncode(AdminClaimsJSON("", R"(["admin","x"])")) + "." + p[2],
       parse + "token signature is invalid: ed25519: verification error"},
      {"other relay", withClaims(AdminClaimsJSON("", R"(["admin"])", "relay-00000000000000bb")), "",
       false},
      {"missing admin permission", withClaims(AdminClaimsJSON("", R"(["relay-admin"])")), "",
       false},
      {"admin permission in other case", withClaims(AdminClaimsJSON("", R"(["Admin"])")), "",
       false},
      {"no relay_id", withClaims(R"({"permissions":["admin"]})"),
       "admin JWT missing relay_id claim"},
      {"empty permissions", withClaims(AdminClaimsJSON("", "[]")),
       "admin JWT missing permissions claim"},
      {"null permissions", withClaims(AdminClaimsJSON("", "null")),
       "admin JWT missing permissions claim"},
      {"alg none", testing::SigningInput(R"({"alg":"none","typ":"JWT"})", AdminClaimsJSON()) + ".",
       parse + "token is unverifiable: error while executing keyfunc: "
               "unexpected signing "
               "method: none"},
      {"alg HS256 keyed with the public key",
       SignHS256(R"({"alg":"HS256","typ":"JWT"})", AdminClaimsJSON(),
                 std::string_view(reinterpret_cast<const char *>(key.publicKey().data()), 32)),
       parse + "token is unverifiable: error while executing keyfunc: "
               "unexpected signing "
               "method: HS256"},
      {"alg in other case", withHeader(R"({"alg":"eddsa","typ":"JWT"})"),
       parse + "token is unverifiable: error while executing keyfunc: "
               "unexpected signing "
               "method: eddsa"},
      {"alg missing", withHeader(R"({"typ":"JWT"})"),
       parse + "token is unverifiable: signing method (alg) is unspecified"},
      {"alg not a string", withHeader(R"({"alg":1})"),
       parse + "token is unverifiable: signing method (alg) is unspecified"},
      {"critical header", withHeader(R"({"alg":"EdDSA","crit":["exp"],"exp":1})"),
       parse + "token is unverifiable: unsupported critical header parameter"},
      {"typ absent is fine", withHeader(R"({"alg":"EdDSA"})"), "", true},
      {"two segments", p[0] + "." + p[1],
       malformed + "token contains an invalid number of segments"},
      {"four segments", good + ".", malformed + "token contains an invalid number of segments"},
      {"empty", "", malformed + "token contains an invalid number of segments"},
      {"standard alphabet in claims",
       p[0] + "." + p[1].substr(0, 4) + "+" + p[1].substr(5) + "." + p[2],
       malformed + "could not base64 decode claim: illegal base64 data at "
                   "input byte 4"},
      {"padding on signature", good + "==",
       malformed + "could not base64 decode signature: illegal base64 data at "
                   "input byte 86"},
      {"padding on header", Base64URLEncode(kEdHeader) + "=." + p[1] + "." + p[2],
       malformed + "could not base64 decode header: illegal base64 data at "
                   "input byte 36"},
      {"non-canonical signature", p[0] + "." + p[1] + "." + badLastChar,
       malformed + "could not base64 decode signature: illegal base64 data at "
                   "input byte 85"},
      {"short signature", p[0] + "." + p[1] + "." + p[2].substr(0, 84),
       parse + "token signature is invalid: ed25519: verification error"},
      {"header not JSON", Base64URLEncode("{alg") + "." + p[1] + "." + p[2],
       malformed + "could not JSON decode header: invalid JSON"},
      {"header not an object", withHeader(R"(["EdDSA"])"),
       malformed + "could not JSON decode header: not a JSON object"},
      {"claims not an object", withClaims(R"("admin")"),
       malformed + "could not JSON decode claim: not a JSON object"},
      {"permissions as a string", withClaims(AdminClaimsJSON("", R"("admin")")),
       claimType + R"("permissions" must be a list of strings)"},
      {"exp as a string", withClaims(AdminClaimsJSON(R"(,"exp":"9999999999")")),
       claimType + R"("exp" must be a number)"},
      {"relay_id as a number", withClaims(R"({"relay_id":7,"permissions":["admin"]})"),
       claimType + R"("relay_id" must be a string)"},
      {"far-future exp saturates", withClaims(AdminClaimsJSON(R"(,"exp":1e300)")), "", true},
      {"claims of a foreign algorithm are not decoded",
       Base64URLEncode(R"({"alg":"HS256"})") + "." + Base64URLEncode("[[[") + "." + p[2],
       parse + "token is unverifiable: error while executing keyfunc: "
               "unexpected signing method: HS256"},
      {"claims not decoded before the header is checked",
       Base64URLEncode(R"({"typ":"JWT"})") + "." + Base64URLEncode("[[[") + "." + p[2],
       parse + "token is unverifiable: signing method (alg) is unspecified"},
      {"a token over the size limit",
       p[0] + "." +
           Base64URLEncode(AdminClaimsJSON(R"(,"jti":")" + std::string(8192, 'j') + "\"")) + "." +
           p[2],
       malformed + "token is larger than 8192 bytes"},
  };
}

TEST(AdminJWT, AcceptRefuseTable) {
  TestKey key(1), other(2);
  // Only key is listed, so the wrong-key case is refused by both functions.
  const std::vector<Ed25519PublicKey> keys = {key.publicKey()};
  for (const auto &c : AdminCases(key, other)) {
    SCOPED_TRACE(c.name);
    auto r = ValidateAdminJWT(c.token, key.publicKey(), kNow);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
    // Rows with an empty err can still be refused here, for another relay or a missing "admin"
    // permission, which ValidateAdminJWT does not check.
    EXPECT_EQ(IsValidAdminJWT(c.token, keys, kRelay, kNow), c.accepted);
  }
}

// exp 1700003600.5 is cut down to 1700003600, nbf 1699999999 is not after kT, and a single-string
// "aud" comes back as a one-element list. iat and sub are absent, so they read as unset: empty
// optional and empty text.
TEST(AdminJWT, ReturnsTheClaims) {
  TestKey key(1);
  auto r = ValidateAdminJWT(
      SignEdDSA(kEdHeader,
                AdminClaimsJSON(R"(,"exp":1700003600.5,"nbf":1699999999,"iss":"ops","aud":"r")",
                                R"(["admin","relay-admin"])"),
                key),
      key.publicKey(), kNow);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const AdminClaims &c = r.value();
  EXPECT_EQ(c.AdminKeyID, "k1");
  EXPECT_EQ(c.RelayID, kRelay);
  EXPECT_THAT(c.Permissions, ::testing::ElementsAre("admin", "relay-admin"));
  EXPECT_TRUE(c.HasPermission("admin"));
  EXPECT_EQ(c.GetExpirationTime(), NumericDate(seconds(1700003600)));
  EXPECT_EQ(c.GetNotBefore(), NumericDate(seconds(1699999999)));
  EXPECT_FALSE(c.GetIssuedAt().has_value());
  EXPECT_EQ(c.GetIssuer(), "ops");
  EXPECT_THAT(c.GetAudience(), ::testing::ElementsAre("r"));
  EXPECT_EQ(c.GetSubject(), "");
}

// The token is valid on the half-open range [kT, kT + 10). The millisecond offsets show that now
// is compared at full precision and not cut to the second: 1 ms before nbf is refused, and 1 ms
// before exp is accepted.
TEST(AdminJWT, TimeClaimsHaveNoLeeway) {
  TestKey key(1);
  std::string token = SignEdDSA(
      kEdHeader,
      AdminClaimsJSON(",\"nbf\":" + std::to_string(kT) + ",\"exp\":" + std::to_string(kT + 10)),
      key);
  struct Case {
    Clock::time_point now;
    bool ok;
  } cases[] = {
      {kNow - milliseconds(1), false},               // before nbf
      {kNow, true},                                  // at nbf
      {kNow + seconds(10) - milliseconds(1), true},  // just before exp
      {kNow + seconds(10), false},                   // at exp
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.now.time_since_epoch().count());
    EXPECT_EQ(ValidateAdminJWT(token, key.publicKey(), c.now).ok(), c.ok);
  }
}

// An empty span has its own error, but a 31-byte key passes that check and fails later as an
// invalid key inside the wrapped parse error.
TEST(AdminJWT, PublicKeyMustBePresentAndWhole) {
  TestKey key(1);
  std::string token = SignEdDSA(kEdHeader, AdminClaimsJSON(), key);
  auto empty = ValidateAdminJWT(token, std::span<const uint8_t>(), kNow);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "public key is empty");
  auto shortKey = ValidateAdminJWT(token, std::span(key.publicKey()).first(31), kNow);
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().message(),
            "failed to parse admin JWT: token signature is invalid: key is invalid");
}

// The keys are tried in order until one verifies. An empty key list always refuses. An empty
// relayID skips the relay comparison but still needs a valid signature and the admin permission.
TEST(AdminJWT, TriesEveryKeyAndHonoursAnEmptyRelayID) {
  TestKey key(1), other(2), third(3);
  std::string token = SignEdDSA(kEdHeader, AdminClaimsJSON(), key);
  std::string foreign =
      SignEdDSA(kEdHeader, AdminClaimsJSON("", R"(["admin"])", "relay-elsewhere"), key);
  struct Case {
    std::string name;
    std::string token;
    std::vector<Ed25519PublicKey> keys;
    std::string relayID;
    bool accepted;
  } cases[] = {
      {"second key signs", token, {other.publicKey(), key.publicKey()}, kRelay, true},
      {"no key signs", token, {other.publicKey(), third.publicKey()}, kRelay, false},
      {"no keys", token, {}, kRelay, false},
      {"relay ID unset accepts any relay", foreign, {key.publicKey()}, "", true},
      {"relay ID set refuses other relay", foreign, {key.publicKey()}, kRelay, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidAdminJWT(c.token, c.keys, c.relayID, kNow), c.accepted);
  }
}

// A huge token of unclosed brackets, checked against several keys, must be refused
// without decoding it: the child process that checks it has little address space
// to spare and is charged for its CPU time.
TEST(AdminJWT, OversizedTokenCostsNeitherTimeNorMemory) {
  // 3 MiB of '[' encode to exactly 4 MiB of base64url characters, and the remaining segments take
  // the token past that size.
  const std::string huge = Base64URLEncode(std::string(3 << 20, '[')) + ".e30.AAAA";
  ASSERT_GT(huge.size(), size_t{4} << 20);
  TestKey k1(1), k2(2), k3(3), k4(4);
  const std::vector<Ed25519PublicKey> keys = {k1.publicKey(), k2.publicKey(), k3.publicKey(),
                                              k4.publicKey()};
  // Forking confines the address-space limit, and the CPU accounting, to the child, so the test
  // process itself keeps running with no limit.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit as{};
    ::getrlimit(RLIMIT_AS, &as);
    // Room for what is already mapped plus 64 MiB, far below one decoding's cost.
    std::ifstream statm("/proc/self/statm");
    // The first field of statm is the total program size in pages; the limit becomes that size
    // plus 64 MiB.
    size_t pages = 0;
    statm >> pages;
    as.rlim_cur = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + (size_t{64} << 20);
    ::setrlimit(RLIMIT_AS, &as);
    // An allocation failure under the limit surfaces as an exception and exits with 2; acceptance
    // exits with 1; a refusal of the token exits with 0.
    try {
      // Both entry points are exercised, IsValidAdminJWT with four keys, so the size check must
      // come before decoding in each of them.
      const bool accepted = IsValidAdminJWT(huge, keys, kRelay, kNow) ||
                            ValidateAdminJWT(huge, k1.publicKey(), kNow).ok();
      ::_exit(accepted ? 1 : 0);
    } catch (...) {
      ::_exit(2);  // out of memory
    }
  }
  int status = 0;
  rusage usage{};
  // wait4 returns the child's own resource usage, which holds the CPU time measured below.
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the check died (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the token was accepted, 2: out of memory";
  // User plus system CPU time of the child, in seconds.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // The limit is a quarter of a second, which a single decoding of the 4 MiB token is expected to
  // exceed.
  EXPECT_LT(cpu, 0.25) << "seconds of CPU for one oversized token";
}

}  // namespace
}  // namespace auth
