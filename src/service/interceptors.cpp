/*
 * Authenticates and authorizes the relay's gRPC calls, and ties relay client IDs to caller
 * certificates. A call is first identified by the peer-certificate fingerprint the transport
 * supplies, which counts only in the TLS modes "self-signed", "ca" and "mtls". For the methods
 * listed in protectedClientMethods or protectedAdminMethods, a caller without that identity may
 * present a legacy token instead. The token comes from metadata or, for unary calls, from the
 * request, and is checked behind one process-wide GuessLimiter keyed by peer host. authorize then
 * turns the resulting AuthInfo into a status, and handlers pass that AuthInfo on to ClaimClient,
 * which binds a client to the fingerprint, and to AuthorizeClientID or ActingClientID, which check
 * that binding.
 */
#include "service/interceptors.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "auth/token.h"
#include "bloc/glob_cfg.h"
#include "bloc/somebody.h"
#include "orvane.pb.h"
#include "service/guess_limiter.h"
#include "service/tls.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/strings.h"

namespace service {

namespace {

// Full method paths, compared byte for byte by requiresClientAuth; authorize requires
// "relay-client" from callers of these.
const std::array<std::string, 2> protectedClientMethods = {
    "/messaging.MessagingService/RegisterClient", "/messaging.MessagingService/KnockKnock"};
// With no entries, requiresAdminAuth is false for every method, so requiredPermissionForMethod
// returns an empty string and authorize never demands "relay-admin" through it.
const std::array<std::string, 0> protectedAdminMethods = {};

// Created on first use with thread-safe static initialization and shared by the unary path, the
// stream path and ResetGuessLimiter, so failures counted on one path block the other too.
GuessLimiter& guessLimiter() {
  static GuessLimiter limiter;
  return limiter;
}

// The legacy-token path of both authenticators, behind the guess limiter: an
// address with too many recent failures is refused without a check, with the
// status of a wrong token.
std::optional<AuthInfo> authenticateLegacyTokenLimited(const transport::Call& call,
                                                       const std::string& token, bool* blocked) {
  // Failures are keyed by HostOfAddress of the peer address, so every call yielding the same host
  // shares one count.
  const std::string address = HostOfAddress(call.PeerAddress());
  *blocked = guessLimiter().Blocked(address);
  // A blocked call is counted as a refusal in the metrics, but it is not recorded as a further
  // failure and its token is never validated.
  if (*blocked) {
    utilz::metrics::Get().adminTokenRefusals.Add();
    return std::nullopt;
  }
  std::optional<AuthInfo> info = authenticateLegacyToken(token);
  // Only a failed check is recorded here; a success does not touch the limiter.
  if (!info) {
    utilz::metrics::Get().adminTokenRefusals.Add();
    guessLimiter().RecordFailure(address);
  }
  return info;
}

// Trimmed, then compared case-sensitively: " mtls " counts, "MTLS" does not. Any other value, the
// empty string included, means no client certificates.
bool tlsModeRequiresClientCert(std::string_view mode) {
  mode = utilz::TrimSpace(mode);
  return mode == "self-signed" || mode == "ca" || mode == "mtls";
}

// Drops colons and lower-cases, so " AB:cd:01 " and "abcd01" compare equal; any other character,
// inner white space included, is kept.
std::string normalizeFingerprint(std::string_view fp) {
  std::string out;
  for (char c : utilz::TrimSpace(fp)) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Every AuthInfo built here is marked authenticated for this relay's RelayID, with AdminKeyID left
// empty.
AuthInfo authInfo(std::vector<std::string> permissions, std::string by, std::string fingerprint) {
  return AuthInfo{.RelayID = bloc::Config.RelayID,
                  .Permissions = std::move(permissions),
                  .Authenticated = true,
                  .AuthenticatedBy = std::move(by),
                  .CertFingerprint = std::move(fingerprint)};
}

// Returned both for a missing or wrong token and for a blocked address, so the caller sees the
// same code and text either way.
const transport::Status kInvalidToken{transport::kUnauthenticated, "invalid auth token"};

// Steps 4-6 of both authenticators: the refusal, or OK.
transport::Status authorize(const std::optional<AuthInfo>& info, std::string_view method,
                            std::string_view kind) {
  // Checks run in order: no identity gives Unauthenticated; then a protected client method without
  // "relay-client", then a missing method permission, each give PermissionDenied. `kind` is "" or
  // "stream " and lands just before "RPC" in the log line.
  if (!info) {
    utilz::Loge("AUTH", fmt::format("Unauthorized {}RPC call: {}", kind, method));
    return kInvalidToken;
  }
  if (requiresClientAuth(method) && !hasPermission(info->Permissions, "relay-client")) {
    utilz::Loge("AUTH", fmt::format("Missing client permission for {}RPC call: {}", kind, method));
    return {transport::kPermissionDenied, "missing required permission"};
  }
  if (std::string need = requiredPermissionForMethod(method);
      !need.empty() && !hasPermission(info->Permissions, need)) {
    utilz::Loge("AUTH", fmt::format("Missing permission for {}RPC call: {}", kind, method));
    return {transport::kPermissionDenied, "missing required permission"};
  }
  return {};
}

}  // namespace

// For example, methodPath("KnockKnock") gives "/messaging.MessagingService/KnockKnock", one of the
// protected client methods.
std::string methodPath(std::string_view name) {
  return std::string(kServicePrefix) + std::string(name);
}

bool requiresClientAuth(std::string_view method) {
  return std::find(protectedClientMethods.begin(), protectedClientMethods.end(), method) !=
         protectedClientMethods.end();
}

bool requiresAdminAuth(std::string_view method) {
  return std::find(protectedAdminMethods.begin(), protectedAdminMethods.end(), method) !=
         protectedAdminMethods.end();
}

std::string requiredPermissionForMethod(std::string_view method) {
  return requiresAdminAuth(method) ? "relay-admin" : "";
}

// Exact, case-sensitive match against any entry; duplicate entries change nothing.
bool hasPermission(const std::vector<std::string>& permissions, std::string_view required) {
  return std::find(permissions.begin(), permissions.end(), required) != permissions.end();
}

// PEM_read_bio_X509 reads the first certificate in the text. Any failure along the way yields an
// empty string, which the callers treat as no identity.
std::string certFingerprintSHA256(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the DER buffer itself, which is why it is released with
  // OPENSSL_free below.
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return "";
  std::string fingerprint = CertFingerprintOfDER(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fingerprint;
}

bool isAdminClientCert(std::string_view fingerprint) {
  // An empty caller fingerprint never matches, and configured entries that normalize to empty are
  // skipped. Both sides are normalized, so a colon-separated upper-case entry matches a plain
  // lower-case digest.
  if (fingerprint.empty()) return false;
  std::string fp = normalizeFingerprint(fingerprint);
  for (const std::string& entry : bloc::Config.AdminCertFingerprints) {
    std::string e = normalizeFingerprint(entry);
    if (!e.empty() && e == fp) return true;
  }
  return false;
}

namespace {

// The certificate path for a certificate known by its fingerprint.
std::optional<AuthInfo> authenticateFingerprint(std::string fp) {
  // `fp` is taken by value so it can be moved into the AuthInfo. Every certificate gets
  // "relay-client"; only one listed in AdminCertFingerprints also gets "relay-admin".
  if (!tlsModeRequiresClientCert(bloc::Config.TLSMode) || fp.empty()) return std::nullopt;
  std::vector<std::string> perms = {"relay-client"};
  if (isAdminClientCert(fp)) perms.push_back("relay-admin");
  return authInfo(std::move(perms), "mtls-cert", std::move(fp));
}

}  // namespace

std::optional<AuthInfo> authenticateClientCertificate(std::string_view pem) {
  if (!tlsModeRequiresClientCert(bloc::Config.TLSMode)) return std::nullopt;
  // An empty or unparsable PEM yields an empty fingerprint and therefore no identity.
  if (pem.empty()) return std::nullopt;
  return authenticateFingerprint(certFingerprintSHA256(pem));
}

std::optional<AuthInfo> authenticateLegacyToken(std::string_view token) {
  // A valid token yields both permissions but no fingerprint. ClaimClient therefore refuses it in
  // the certificate modes, while AuthorizeClientID admits it through "relay-admin".
  token = utilz::TrimSpace(token);
  if (token.empty()) return std::nullopt;
  auth::AdminAuthSettings settings{.adminPublicKeys = bloc::Config.AdminPublicKeys,
                                   .relayID = bloc::Config.RelayID,
                                   .adminToken = bloc::Config.AdminToken};
  if (!auth::ValidateAdminAuthToken(token, settings)) return std::nullopt;
  return authInfo({"relay-client", "relay-admin"}, "legacy-token", "");
}

std::optional<AuthInfo> authenticateClientContext(const transport::Call& call) {
  // The transport digests the certificate once per connection, not per call.
  return authenticateFingerprint(call.PeerCertificateSHA256());
}

// Metadata pairs are copied into auth::MetadataEntry values so that auth::extractTokenFromMetadata
// can pick the token.
std::string extractTokenFromMetadata(const transport::Call& call) {
  std::vector<auth::MetadataEntry> entries;
  for (const auto& [k, v] : call.RequestMetadata()) entries.emplace_back(k, v);
  return auth::extractTokenFromMetadata(entries);
}

std::string extractTokenFromUnaryRequest(const google::protobuf::Message& request) {
  // Only KnockKnock and Register requests carry a token field; any other message gives an empty
  // string, which authenticateLegacyToken refuses.
  if (auto* kk = dynamic_cast<const messaging::KnockKnockRequest*>(&request)) {
    return auth::normalizeAuthToken(kk->token());
  }
  if (auto* reg = dynamic_cast<const messaging::RegisterRequest*>(&request)) {
    return auth::normalizeAuthToken(reg->auth_token());
  }
  return "";
}

transport::Status RunUnaryChain(const transport::Call& call, std::string_view method,
                                const google::protobuf::Message& request, const UnaryBody& body) {
  // RpcFilteringInterceptor
  if (bloc::Config.GlobalShareOnly && method != "/messaging.MessagingService/ShareChannel" &&
      method != "/messaging.MessagingService/GetChannel") {
    utilz::Logd("RPCFilter", "RPC method {} not allowed in global-share-only mode", method);
    // The filter runs before authentication, so calls refused here never reach the guess limiter.
    return {transport::kUnimplemented, "unsupported"};
  }
  // authUnaryInterceptor. In the certificate modes every call carries the caller's
  // certificate identity; the protected methods also accept a legacy token.
  std::optional<AuthInfo> info = authenticateClientContext(call);
  // The certificate identity is looked up for every call. Only protected methods fall back to a
  // token, taken from metadata first and from the request body when metadata has none.
  if (requiresClientAuth(method) || requiresAdminAuth(method)) {
    if (!info) {
      std::string token = extractTokenFromMetadata(call);
      if (token.empty()) token = extractTokenFromUnaryRequest(request);
      bool blocked = false;
      info = authenticateLegacyTokenLimited(call, token, &blocked);
      // A blocked address returns before authorize, so no Unauthorized line is logged for it.
      if (blocked) return kInvalidToken;
    }
    if (transport::Status refused = authorize(info, method, ""); !IsOK(refused)) return refused;
  }
  // errorLoggingUnaryInterceptor
  transport::Status status = body(info);
  // For unprotected methods `body` still receives the certificate identity or nullopt. Every
  // non-OK handler status is logged and then returned unchanged.
  if (!IsOK(status)) {
    utilz::Loge("ERR", fmt::format("gRPC error in {}: {}", method, status.message));
  }
  return status;
}

transport::Status AuthorizeStream(const transport::Call& call, std::string_view method,
                                  std::optional<AuthInfo>* auth) {
  *auth = authenticateClientContext(call);
  // Unprotected methods keep the certificate identity in *auth and are admitted.
  if (!requiresClientAuth(method) && !requiresAdminAuth(method)) return {};
  // The identity is moved out and *auth cleared, so a refused stream always leaves *auth empty;
  // only an admitted stream gets it back below.
  std::optional<AuthInfo> info = std::move(*auth);
  auth->reset();
  if (!info) {
    bool blocked = false;
    // A stream has no request message at this point, so only metadata can carry the token.
    info = authenticateLegacyTokenLimited(call, extractTokenFromMetadata(call), &blocked);
    if (blocked) return kInvalidToken;
  }
  transport::Status refused = authorize(info, method, "stream ");
  if (IsOK(refused)) *auth = std::move(info);
  return refused;
}

void ResetGuessLimiter() { guessLimiter().Reset(); }

bool AuthorizeClientID(const std::optional<AuthInfo>& auth, uint32_t clientID,
                       std::string_view method) {
  // Checks run in order: without certificate modes every caller is admitted; any holder of
  // "relay-admin", legacy token included, is admitted; otherwise the registered client must be
  // bound to the caller's fingerprint. A client that does not exist is refused like an unbound
  // one.
  if (!tlsModeRequiresClientCert(bloc::Config.TLSMode)) return true;
  if (auth && hasPermission(auth->Permissions, "relay-admin")) return true;
  const std::string fingerprint = auth ? auth->CertFingerprint : "";
  if (!fingerprint.empty()) {
    if (bloc::SomebodyPtr s = bloc::GetSomebody(clientID); s && s->IsBoundTo(fingerprint)) {
      return true;
    }
  }
  utilz::Loge("AUTH",
              fmt::format("Refused {}: client {} is not bound to the caller's certificate {}",
                          method, clientID, fingerprint.empty() ? "<none>" : fingerprint));
  return false;
}

bool ClaimClient(const std::optional<AuthInfo>& auth, const std::string& suid) {
  if (!tlsModeRequiresClientCert(bloc::Config.TLSMode)) return true;
  const std::string fingerprint = auth ? auth->CertFingerprint : "";
  if (fingerprint.empty()) return false;  // the certificate path admits every call here
  const bool admin = hasPermission(auth->Permissions, "relay-admin");
  // The client is fetched or created before the claim, and `previous` receives the fingerprint it
  // was bound to, for the log lines.
  bloc::SomebodyPtr s = bloc::CreateActivateSomebody(suid);
  std::string previous;
  switch (s->ClaimCertificate(fingerprint,
                              admin ? bloc::Somebody::Caller::kAdmin
                                    : bloc::Somebody::Caller::kClient,
                              &previous)) {
    case bloc::Somebody::Claim::kBound:
      utilz::Logd("RegisterClient", "Client {} bound to certificate {}", s->ID, fingerprint);
      return true;
    case bloc::Somebody::Claim::kKept:
      return true;
    // Logged with Logp rather than as an error, because the call is served.
    case bloc::Somebody::Claim::kReleased:
      utilz::Logp("AUTH",
                  fmt::format("Admin certificate {} released client {} from certificate {}; its "
                              "next registration binds it",
                              fingerprint, s->ID, previous));
      return true;
    case bloc::Somebody::Claim::kRefused:
      // Only kRefused leaves the switch, reaching the error line below and false.
      break;
  }
  utilz::Loge("AUTH", fmt::format("Refused RegisterClient: client {} is bound to certificate {}, "
                                  "not to the caller's certificate {}",
                                  s->ID, previous, fingerprint));
  return false;
}

uint32_t ActingClientID(const std::optional<AuthInfo>& auth, uint32_t clientID,
                        std::string_view method) {
  // Runs AuthorizeClientID, logging included, once per call; a refusal replaces the ID instead of
  // failing the call.
  return AuthorizeClientID(auth, clientID, method) ? clientID : kNoClientID;
}

void LogStreamError(std::string_view method, const transport::Status& status) {
  if (status.code == transport::kOk || status.code == transport::kCancelled ||
      status.code == transport::kUnavailable || status.code == transport::kDeadlineExceeded) {
    return;
  }
  utilz::Loge("ERR", fmt::format("gRPC stream error in {}: {}", method, status.message));
}

transport::Status ContextCheck(const transport::Call& call, std::string_view tag) {
  // A deadline exactly equal to now already counts as passed.
  if (call.Deadline() > std::chrono::steady_clock::now()) return {};
  utilz::Logd(tag, "Context already cancelled");
  return {transport::kDeadlineExceeded, "context deadline exceeded"};
}

}  // namespace service
