// Legacy admin tokens as they arrive on a call: extraction from call metadata,
// normalisation, and the check against the admin public keys and the static
// admin token. Pure text functions; the RPC layer supplies the metadata and
// settings.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jwt.h"

namespace auth {

// Metadata keys that carry a token, in order of precedence.
inline constexpr std::string_view kAuthorizationKey = "authorization";
inline constexpr std::string_view kAdminTokenKey = "x-admin-token";

// Trims white space from both ends; when the rest is longer than 7 bytes and
// begins with "Bearer " in any mix of case, drops those 7 bytes and trims
// again. An empty or all-blank input gives "".
std::string normalizeBearerToken(std::string_view token);
// The same rule, under the name the call-authentication path uses.
inline std::string normalizeAuthToken(std::string_view raw) { return normalizeBearerToken(raw); }

// One incoming metadata entry (key, value), in the order received.
using MetadataEntry = std::pair<std::string_view, std::string_view>;

// The token carried by a call's metadata, "" when none. When "authorization"
// has a value, the result is normalizeAuthToken of its first value, even when
// that is empty ("x-admin-token" is then not consulted); otherwise the same for
// the first value of "x-admin-token". Keys are compared in lower case.
std::string extractTokenFromMetadata(std::span<const MetadataEntry> metadata);

// True exactly when `presented` equals `secret`. The time taken depends only on
// the length of `presented`: equal lengths compare every byte with
// CRYPTO_memcmp, and unequal lengths run the same comparison on `presented`
// against itself, so neither where the texts differ nor whether their lengths
// match shows in the timing.
bool ConstantTimeEqual(std::string_view presented, std::string_view secret);

// What a legacy token is checked against. The views must outlive the call.
struct AdminAuthSettings {
  std::span<const Ed25519PublicKey> adminPublicKeys;  // tried in order
  std::string_view relayID;     // the relay's ID; empty accepts any "relay_id"
  std::string_view adminToken;  // the static admin token; empty accepts none
};

// The legacy-token check: normalizeBearerToken(rawToken), "" gives false; then
// true when the token is an admin JWT accepted by IsValidAdminJWT, else when
// the static admin token is set and equals the token (ConstantTimeEqual). Never
// logs.
bool ValidateAdminAuthToken(std::string_view rawToken, const AdminAuthSettings &settings,
                            std::chrono::system_clock::time_point now);
// As above at the current time.
bool ValidateAdminAuthToken(std::string_view rawToken, const AdminAuthSettings &settings);

}  // namespace auth
