// The two JSON Web Tokens of the relay (JWS compact form, RFC 7515 and 7519):
//
// - the broker token, HS256-signed by the relay itself with the broker secret
// and
//   carried on every notification broker call (GenerateJWT, RelayClaims);
// - the admin token, EdDSA (Ed25519, RFC 8037) signed by an administrator's key
// and
//   checked against the relay's admin public keys (ValidateAdminJWT,
//   AdminClaims).
//
// Everything here is a pure function of its arguments; the clock is a parameter
// of the overloads that take `now`, the others read the system clock once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace auth {

// A JWT time claim: whole seconds since the Unix epoch.
using NumericDate = std::chrono::sys_seconds;

// A raw Ed25519 public key.
using Ed25519PublicKey = std::array<uint8_t, 32>;

// Issuer of every broker token.
inline constexpr std::string_view kBrokerIssuer = "orv-notify-broker";
// Admin tokens longer than this are refused before anything is decoded.
inline constexpr size_t kMaxAdminTokenBytes = 8 << 10;
// The permission an admin token must carry to be accepted.
inline constexpr std::string_view kAdminPermission = "admin";

// The registered claims of RFC 7519. An empty text, an empty audience or an
// absent time means "unset"; unset claims are left out of the JSON. In JSON
// they sit at the top level of the claims object, in the order iss, sub, aud,
// exp, nbf, iat, jti.
struct RegisteredClaims {
  std::string Issuer;                    // "iss"
  std::string Subject;                   // "sub"
  std::vector<std::string> Audience;     // "aud"
  std::optional<NumericDate> ExpiresAt;  // "exp"
  std::optional<NumericDate> NotBefore;  // "nbf"
  std::optional<NumericDate> IssuedAt;   // "iat"
  std::string ID;                        // "jti"

  const std::vector<std::string> &GetAudience() const { return Audience; }
  std::optional<NumericDate> GetExpirationTime() const { return ExpiresAt; }
  std::optional<NumericDate> GetIssuedAt() const { return IssuedAt; }
  const std::string &GetIssuer() const { return Issuer; }
  std::optional<NumericDate> GetNotBefore() const { return NotBefore; }
  const std::string &GetSubject() const { return Subject; }
};

// Claims of the broker token. JSON member order: "relay_id", "permissions",
// then the registered claims.
struct RelayClaims : RegisteredClaims {
  std::string RelayID;                   // "relay_id"
  std::vector<std::string> Permissions;  // "permissions"

  // True when one element of Permissions equals `permission` byte for byte.
  bool HasPermission(std::string_view permission) const;
};

// Claims of an admin token.
struct AdminClaims : RegisteredClaims {
  std::string AdminKeyID;                // "admin_key_id", carried, never checked
  std::string RelayID;                   // "relay_id"
  std::vector<std::string> Permissions;  // "permissions"

  // True when one element of Permissions equals `permission` byte for byte.
  bool HasPermission(std::string_view permission) const;
};

// Signs a broker token: header {"alg":"HS256","typ":"JWT"}, claims "relay_id",
// "permissions" (in the order given), "iss" kBrokerIssuer, "exp" now +
// validity, "nbf" and "iat" now, each time cut down to the whole second;
// HMAC-SHA-256 with the bytes of `secret` as key. Returns the compact form.
//
// Errors, checked in this order: "relay ID cannot be empty", "permissions
// cannot be empty", "JWT secret must be at least 32 bytes"; a signing failure
// gives "failed to sign JWT: %w".
utilz::Result<std::string> GenerateJWT(std::string_view relayID,
                                       const std::vector<std::string> &permissions,
                                       std::string_view secret,
                                       std::chrono::nanoseconds validityDuration);
// As above with `now` as the current time.
utilz::Result<std::string> GenerateJWT(std::string_view relayID,
                                       const std::vector<std::string> &permissions,
                                       std::string_view secret,
                                       std::chrono::nanoseconds validityDuration,
                                       std::chrono::system_clock::time_point now);

// Parses `tokenString` (compact form, strict unpadded base64url segments) and
// verifies it against one raw Ed25519 public key. A token over
// kMaxAdminTokenBytes is malformed before any decoding. The header is decoded
// and checked first: its "alg" must be exactly "EdDSA", and the claims are not
// decoded otherwise; a present "exp" must lie after `now` and a present "nbf"
// must not lie after it, with no leeway; "iat", "iss", "sub", "aud" and "jti"
// are not checked. Claim members are matched by exact name; a known member of
// the wrong JSON type makes the token malformed. Does not check the relay ID
// against anything, nor the "admin" permission: see IsValidAdminJWT.
//
// Errors: "public key is empty"; "failed to parse admin JWT: %w" for every
// parse, signature or time failure (the cause names it, for example "token is
// malformed:
// ...", "token is unverifiable: error while executing keyfunc: unexpected
// signing method: HS256", "token signature is invalid: ...", "token has invalid
// claims: token is expired"); "admin JWT missing relay_id claim"; "admin JWT
// missing permissions claim".
utilz::Result<AdminClaims> ValidateAdminJWT(std::string_view tokenString,
                                            std::span<const uint8_t> publicKey);
// As above with `now` as the current time.
utilz::Result<AdminClaims> ValidateAdminJWT(std::string_view tokenString,
                                            std::span<const uint8_t> publicKey,
                                            std::chrono::system_clock::time_point now);

// True when `token` (already normalised, see normalizeBearerToken) is an admin
// token accepted by one of `publicKeys`, tried in order (the token is decoded
// once, whatever the number of keys): ValidateAdminJWT
// succeeds, the claims' relay ID equals `relayID` unless `relayID` is empty,
// and the permissions contain kAdminPermission. Errors are not reported: a
// refused token is just false.
bool IsValidAdminJWT(std::string_view token, std::span<const Ed25519PublicKey> publicKeys,
                     std::string_view relayID, std::chrono::system_clock::time_point now);

}  // namespace auth
