/*
 * Reduces a legacy admin token to its bare text, picks it out of call metadata and checks it,
 * first as an admin JWT and then against the static token. A token taken from metadata goes
 * through the bearer rule twice: once on extraction and once in the check.
 */
#include "auth/token.h"

#include <openssl/crypto.h>

#include <cctype>

#include "utilz/strings.h"

namespace auth {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

std::string normalizeBearerToken(std::string_view token) {
  std::string_view t = utilz::TrimSpace(token);
  // Strictly longer, so at least one byte must follow the prefix: "Bearer x" (8 bytes) becomes
  // "x".
  if (t.size() > kBearerPrefix.size() &&
      utilz::EqualFoldASCII(t.substr(0, kBearerPrefix.size()), kBearerPrefix)) {
    t = utilz::TrimSpace(t.substr(kBearerPrefix.size()));
  }
  return std::string(t);
}

std::string extractTokenFromMetadata(std::span<const MetadataEntry> metadata) {
  // Keys form the outer loop, so any "authorization" entry, even a blank one, is returned before
  // "x-admin-token" is looked at.
  for (std::string_view key : {kAuthorizationKey, kAdminTokenKey}) {
    for (const auto &[k, v] : metadata) {
      if (utilz::EqualFoldASCII(k, key)) return normalizeAuthToken(v);
    }
  }
  return "";
}

bool ConstantTimeEqual(std::string_view presented, std::string_view secret) {
  const bool sameLength = presented.size() == secret.size();
  // With unequal lengths, presented is compared with itself, so secret is never read past its end;
  // sameLength still forces false.
  const std::string_view reference = sameLength ? secret : presented;
  const int diff = CRYPTO_memcmp(reference.data(), presented.data(), presented.size());
  return sameLength && diff == 0;
}

bool ValidateAdminAuthToken(std::string_view rawToken, const AdminAuthSettings &settings,
                            std::chrono::system_clock::time_point now) {
  const std::string token = normalizeBearerToken(rawToken);
  if (token.empty()) return false;
  if (IsValidAdminJWT(token, settings.adminPublicKeys, settings.relayID, now)) return true;
  if (settings.adminToken.empty()) return false;
  return ConstantTimeEqual(token, settings.adminToken);
}

bool ValidateAdminAuthToken(std::string_view rawToken, const AdminAuthSettings &settings) {
  return ValidateAdminAuthToken(rawToken, settings, std::chrono::system_clock::now());
}

}  // namespace auth
