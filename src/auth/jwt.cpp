/*
 * Relay tokens are issued as HS256 JWTs, and admin tokens are validated as EdDSA JWTs. GenerateJWT
 * builds the claims, encodes a fixed header and ordered claims JSON, and appends an HMAC-SHA-256
 * over the two. Admin validation has two halves. parseAdminToken does the key-independent work:
 * the size cap, segment split, header checks and claim decoding. verifyAdminToken does the key
 * length, Ed25519 signature, time and required-claim checks. IsValidAdminJWT parses once and tries
 * each key. The overloads taking `now` exist so tests can fix the clock.
 */
#include "auth/jwt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "auth/base64url.h"
#include "utilz/json_text.h"

namespace auth {
namespace {

using utilz::Error;
using json = nlohmann::json;

// GenerateJWT rejects shorter secrets. Its error message states the number 32 as literal text, so
// that message must change with this value.
constexpr size_t kMinSecretBytes = 32;
// Any other length is rejected in ed25519Verify before OpenSSL is called.
constexpr size_t kEd25519SignatureBytes = 64;
// This exact text is encoded as the first segment of every relay token, so its key order stays
// fixed.
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// The text of the oldest queued OpenSSL error (clearing the queue), or
// `fallback`.
Error openSSLError(std::string_view fallback) {
  // ERR_get_error pops the oldest queued error. The clear then drops any later ones so they cannot
  // surface in an unrelated call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(buf);
}

// The claims object: "relay_id", "permissions", then the registered claims that
// are set, in the order iss, sub, aud, exp, nbf, iat, jti.
std::string relayClaimsJSON(const RelayClaims &c) {
  // ordered_json keeps insertion order, so the same claims always yield the same bytes and
  // therefore the same signature.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["relay_id"] = c.RelayID;
  j["permissions"] = c.Permissions;
  // Unset times are left out. A set time is written as the count of its time point since the
  // epoch.
  auto time = [&](const char *key, const std::optional<NumericDate> &t) {
    if (t) j[key] = t->time_since_epoch().count();
  };
  // Empty string or list fields are omitted rather than written as empty values.
  if (!c.Issuer.empty()) j["iss"] = c.Issuer;
  if (!c.Subject.empty()) j["sub"] = c.Subject;
  if (!c.Audience.empty()) j["aud"] = c.Audience;
  time("exp", c.ExpiresAt);
  time("nbf", c.NotBefore);
  time("iat", c.IssuedAt);
  if (!c.ID.empty()) j["jti"] = c.ID;
  return utilz::CompactJSON(j);
}

// EVP_Q_mac is OpenSSL's one-shot MAC. A null return means failure and is turned into the queued
// OpenSSL error text.
utilz::Result<std::string> hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, sizeof mac,
                &macLen) == nullptr) {
    return openSSLError("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char *>(mac), macLen);
}

// A whole, case-sensitive string comparison: no prefixes, wildcards or case folding.
bool containsExactly(const std::vector<std::string> &list, std::string_view value) {
  return std::any_of(list.begin(), list.end(), [&](const std::string &s) { return s == value; });
}

// ---- admin token parsing ----

// "failed to parse admin JWT: <kind>: <what>[: <cause>]".
Error parseFailure(std::string_view kind, std::string_view what, const Error &cause = {}) {
  // Example: kind "token is malformed", what "could not base64 decode header" and a cause give
  // "failed to parse admin JWT: token is malformed: could not base64 decode header: <cause>".
  Error inner = cause ? Error::Wrap(what, cause) : Error::New(std::string(what));
  return Error::Wrap("failed to parse admin JWT", Error::Wrap(kind, inner));
}

Error malformed(std::string_view what, const Error &cause = {}) {
  return parseFailure("token is malformed", what, cause);
}

// Parses `text` as one JSON object; `part` names the segment in errors.
utilz::Result<json> decodeObject(std::string_view segment, std::string_view part) {
  // The strict decoder is used, so padded or standard-alphabet segments fail here.
  auto bytes = Base64URLDecode(segment);
  if (!bytes.ok()) return malformed(fmt::format("could not base64 decode {}", part), bytes.error());
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  json j = json::parse(bytes.value(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return malformed(fmt::format("could not JSON decode {}", part), Error::New("invalid JSON"));
  }
  // Valid JSON such as "[]" or "5" is still rejected because a claims or header object is
  // required.
  if (!j.is_object()) {
    return malformed(fmt::format("could not JSON decode {}", part),
                     Error::New("not a JSON object"));
  }
  return j;
}

Error claimTypeError(std::string_view key, std::string_view want) {
  return malformed("could not JSON decode claim",
                   Error::New(fmt::format("\"{}\" must be {}", key, want)));
}

// Reads an optional string member; null counts as absent.
Error readString(const json &obj, std::string_view key, std::string *out) {
  auto it = obj.find(key);
  // A missing or null member leaves *out untouched, so it keeps its default.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return claimTypeError(key, "a string");
  *out = it->get<std::string>();
  return {};
}

Error readStringList(const json &obj, std::string_view key, std::vector<std::string> *out,
                     bool allowSingleString) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Only "aud" allows this. A single string becomes a one-element list, while a lone string for
  // "permissions" is a type error.
  if (allowSingleString && it->is_string()) {
    out->assign(1, it->get<std::string>());
    return {};
  }
  std::string_view want = allowSingleString ? "a string or a list of strings" : "a list of strings";
  if (!it->is_array()) return claimTypeError(key, want);
  // The list is cleared before filling, so an earlier value is not merged in.
  out->clear();
  for (const json &e : *it) {
    if (!e.is_string()) return claimTypeError(key, want);
    out->push_back(e.get<std::string>());
  }
  return {};
}

// Reads an optional time member: a JSON number of seconds since the epoch, cut
// down to the whole second; values beyond the 64-bit range saturate.
Error readTime(const json &obj, std::string_view key, std::optional<NumericDate> *out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  int64_t secs = 0;
  // nlohmann parses non-negative integers as unsigned, and is_number_integer is also true for
  // them. This branch must therefore come first. Example: 18446744073709551615 becomes INT64_MAX.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    secs = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    secs = it->get<int64_t>();
  } else if (it->is_number_float()) {
    // floor rounds toward minus infinity: 1.9 becomes 1 and -0.5 becomes -1.
    double v = std::floor(it->get<double>());
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // INT64_MAX as a double rounds up to 2^63, so the bound is the exact 2^63. -2^63 itself
    // converts exactly and falls through to the cast.
    if (v >= kLimit) {
      secs = std::numeric_limits<int64_t>::max();
    } else if (v < -kLimit) {
      secs = std::numeric_limits<int64_t>::min();
    } else {
      secs = static_cast<int64_t>(v);
    }
  } else {
    return claimTypeError(key, "a number");
  }
  *out = NumericDate(std::chrono::seconds(secs));
  return {};
}

// Members are read in a fixed order, and the first type error is returned. Keys not listed here
// are ignored.
utilz::Result<AdminClaims> readAdminClaims(const json &obj) {
  AdminClaims c;
  Error err;
  // An Error tests true when set. The || chain stops at the first failing reader, leaving `err`
  // holding that failure.
  if ((err = readString(obj, "admin_key_id", &c.AdminKeyID)) ||
      (err = readString(obj, "relay_id", &c.RelayID)) ||
      (err = readStringList(obj, "permissions", &c.Permissions, false)) ||
      (err = readString(obj, "iss", &c.Issuer)) || (err = readString(obj, "sub", &c.Subject)) ||
      (err = readStringList(obj, "aud", &c.Audience, true)) ||
      (err = readTime(obj, "exp", &c.ExpiresAt)) || (err = readTime(obj, "nbf", &c.NotBefore)) ||
      (err = readTime(obj, "iat", &c.IssuedAt)) || (err = readString(obj, "jti", &c.ID))) {
    return err;
  }
  return c;
}

struct PKeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};

// A failure is reported as false rather than an Error. A key that OpenSSL refuses yields a null
// pkey and so false.
bool ed25519Verify(std::span<const uint8_t> key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 is one-shot in OpenSSL: no digest is given to the init call, and EVP_DigestVerify
  // takes the whole message.
  bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) == 1;
  // A failed verification can leave errors queued. Clearing them keeps a later openSSLError from
  // reporting them.
  ERR_clear_error();
  return ok;
}

// A token taken apart: everything but the key-dependent checks done.
struct ParsedAdminToken {
  // This view points into the caller's token text, so a ParsedAdminToken must not outlive that
  // text.
  std::string_view signingInput;  // header "." claims, as received
  std::string signature;
  AdminClaims claims;
};

// Splits and decodes `tokenString`. Nothing is decoded from a token over
// kMaxAdminTokenBytes, and the claims are decoded only once the header names
// EdDSA, so a token of the wrong kind costs no more than its header.
utilz::Result<ParsedAdminToken> parseAdminToken(std::string_view tokenString) {
  // The size check comes before any splitting or decoding.
  if (tokenString.size() > kMaxAdminTokenBytes) {
    return malformed(fmt::format("token is larger than {} bytes", kMaxAdminTokenBytes));
  }
  // Segments: header "." claims "." signature.
  size_t dot1 = tokenString.find('.');
  // Example: "a.b.c" passes. "a.b" leaves dot2 at npos, and "a.b.c.d" has a third dot; both are
  // rejected.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : tokenString.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || tokenString.find('.', dot2 + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  std::string_view headerSeg = tokenString.substr(0, dot1);
  std::string_view claimsSeg = tokenString.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigSeg = tokenString.substr(dot2 + 1);

  auto header = decodeObject(headerSeg, "header");
  if (!header.ok()) return header.error();
  // A missing or non-string "alg" is reported as unverifiable, not malformed.
  auto alg = header.value().find("alg");
  if (alg == header.value().end() || !alg->is_string()) {
    return parseFailure("token is unverifiable", "signing method (alg) is unspecified");
  }
  // No header extension is understood, so a critical one makes the token
  // invalid.
  if (header.value().contains("crit")) {
    return parseFailure("token is unverifiable", "unsupported critical header parameter");
  }
  // get_ref avoids a copy. It is sound because is_string was checked above.
  const std::string &algName = alg->get_ref<const std::string &>();
  // A relay token, with "HS256", is rejected here as "unexpected signing method: HS256".
  if (algName != "EdDSA") {
    return parseFailure("token is unverifiable", "error while executing keyfunc",
                        Error::New(fmt::format("unexpected signing method: {}", algName)));
  }

  auto claimsObj = decodeObject(claimsSeg, "claim");
  if (!claimsObj.ok()) return claimsObj.error();
  auto claims = readAdminClaims(claimsObj.value());
  if (!claims.ok()) return claims.error();
  // The signature is decoded last. Its length is checked only in ed25519Verify.
  auto signature = Base64URLDecode(sigSeg);
  if (!signature.ok()) return malformed("could not base64 decode signature", signature.error());
  // The signature covers the segments exactly as received, with no re-encoding.
  return ParsedAdminToken{.signingInput = tokenString.substr(0, dot2),
                          .signature = std::move(signature).value(),
                          .claims = std::move(claims).value()};
}

// The key-dependent half of ValidateAdminJWT: signature, times, required claims.
utilz::Result<AdminClaims> verifyAdminToken(const ParsedAdminToken &token,
                                            std::span<const uint8_t> publicKey,
                                            std::chrono::system_clock::time_point now) {
  // Checking the key length here lets ValidateAdminJWT accept a span of any size and still refuse
  // keys of the wrong length.
  if (publicKey.size() != std::tuple_size_v<Ed25519PublicKey>) {
    return parseFailure("token signature is invalid", "key is invalid");
  }
  if (!ed25519Verify(publicKey, token.signingInput, token.signature)) {
    return parseFailure("token signature is invalid", "ed25519: verification error");
  }

  // Time claims, no leeway. Claims hold whole seconds, so comparing the whole
  // second of `now` gives the same answer as comparing `now` itself.
  const NumericDate nowSecs = std::chrono::floor<std::chrono::seconds>(now);
  // Example: with exp = 100, a `now` of 99.7 s floors to 99, and 99 < 100 is valid. A `now` of
  // 100.2 s floors to 100, which is expired. So the token is already expired during the exp second
  // itself.
  const AdminClaims &c = token.claims;
  std::string invalid;
  if (c.ExpiresAt && !(nowSecs < *c.ExpiresAt)) invalid = "token is expired";
  if (c.NotBefore && nowSecs < *c.NotBefore) {
    // When both times fail, the reasons are joined as "token is expired, token is not valid yet".
    invalid += invalid.empty() ? "token is not valid yet" : ", token is not valid yet";
  }
  if (!invalid.empty()) return parseFailure("token has invalid claims", invalid);

  // These plain, unwrapped errors are reached only after the signature and times pass.
  if (c.RelayID.empty()) return Error::New("admin JWT missing relay_id claim");
  if (c.Permissions.empty()) return Error::New("admin JWT missing permissions claim");
  return c;
}

}  // namespace

bool RelayClaims::HasPermission(std::string_view permission) const {
  return containsExactly(Permissions, permission);
}

// Uses the same exact matching as the relay claims.
bool AdminClaims::HasPermission(std::string_view permission) const {
  return containsExactly(Permissions, permission);
}

utilz::Result<std::string> GenerateJWT(std::string_view relayID,
                                       const std::vector<std::string> &permissions,
                                       std::string_view secret,
                                       std::chrono::nanoseconds validityDuration) {
  // Reads the clock here; the overload below holds all the logic.
  return GenerateJWT(relayID, permissions, secret, validityDuration,
                     std::chrono::system_clock::now());
}

utilz::Result<std::string> GenerateJWT(std::string_view relayID,
                                       const std::vector<std::string> &permissions,
                                       std::string_view secret,
                                       std::chrono::nanoseconds validityDuration,
                                       std::chrono::system_clock::time_point now) {
  // Checks run in this order, and no claims are built until all pass.
  if (relayID.empty()) return Error::New("relay ID cannot be empty");
  if (permissions.empty()) return Error::New("permissions cannot be empty");
  if (secret.size() < kMinSecretBytes) return Error::New("JWT secret must be at least 32 bytes");

  using std::chrono::floor;
  using std::chrono::seconds;
  RelayClaims claims;
  claims.RelayID = std::string(relayID);
  claims.Permissions = permissions;
  claims.Issuer = std::string(kBrokerIssuer);
  // Example: now = 1000.9 s and validity = 1 h give exp = 4600, nbf = iat = 1000.
  claims.ExpiresAt = floor<seconds>(now + validityDuration);
  claims.NotBefore = floor<seconds>(now);
  claims.IssuedAt = claims.NotBefore;

  std::string signingInput = Base64URLEncode(kHS256Header);
  signingInput.push_back('.');
  signingInput += Base64URLEncode(relayClaimsJSON(claims));
  // The MAC covers the ASCII text header "." claims. Its raw bytes become the third segment.
  auto mac = hmacSHA256(secret, signingInput);
  if (!mac.ok()) return Error::Wrap("failed to sign JWT", mac.error());
  signingInput.push_back('.');
  signingInput += Base64URLEncode(mac.value());
  return signingInput;
}

utilz::Result<AdminClaims> ValidateAdminJWT(std::string_view tokenString,
                                            std::span<const uint8_t> publicKey) {
  return ValidateAdminJWT(tokenString, publicKey, std::chrono::system_clock::now());
}

utilz::Result<AdminClaims> ValidateAdminJWT(std::string_view tokenString,
                                            std::span<const uint8_t> publicKey,
                                            std::chrono::system_clock::time_point now) {
  // Only an empty key is caught before parsing. A key of any other wrong length fails after
  // parsing, in verifyAdminToken.
  if (publicKey.empty()) return Error::New("public key is empty");
  auto parsed = parseAdminToken(tokenString);
  if (!parsed.ok()) return parsed.error();
  return verifyAdminToken(parsed.value(), publicKey, now);
}

bool IsValidAdminJWT(std::string_view token, std::span<const Ed25519PublicKey> publicKeys,
                     std::string_view relayID, std::chrono::system_clock::time_point now) {
  if (publicKeys.empty()) return false;
  // Parsing does not depend on the key, so it is done once for all keys.
  auto parsed = parseAdminToken(token);
  if (!parsed.ok()) return false;
  for (const Ed25519PublicKey &key : publicKeys) {
    auto claims = verifyAdminToken(parsed.value(), key, now);
    // A key that does not verify, or whose times fail, just moves on to the next key.
    if (!claims.ok()) continue;
    const AdminClaims &c = claims.value();
    // An empty relayID argument accepts a token for any relay.
    if (!relayID.empty() && !c.RelayID.empty() && c.RelayID != relayID) continue;
    // A token that verifies but lacks kAdminPermission does not end the loop; the next key is
    // still tried.
    if (c.HasPermission(kAdminPermission)) return true;
  }
  return false;
}

}  // namespace auth
