// The call chain in front of every handler: the global-share-only filter, the
// authentication of protected methods, and the logging of handler errors; and the
// caller-identity check of the handlers that name a relay client ID.
//
// The chain is an explicit wrapper that each handler runs through, keyed by the
// method's full path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/call.h"

namespace google::protobuf {
class Message;
}

namespace service {

inline constexpr std::string_view kServicePrefix = "/messaging.MessagingService/";

// The result of authenticating a call.
struct AuthInfo {
  std::string RelayID;
  std::string AdminKeyID;
  std::vector<std::string> Permissions;
  bool Authenticated = false;
  std::string AuthenticatedBy;
  std::string CertFingerprint;
};

// "/messaging.MessagingService/<name>".
std::string methodPath(std::string_view name);

bool requiresClientAuth(std::string_view method);
bool requiresAdminAuth(std::string_view method);
std::string requiredPermissionForMethod(std::string_view method);
bool hasPermission(const std::vector<std::string>& permissions, std::string_view required);

// SHA-256 of the certificate's DER, 64 lower-case hex digits; empty when the PEM
// does not hold a certificate.
std::string certFingerprintSHA256(std::string_view pem);
bool isAdminClientCert(std::string_view fingerprint);

inline bool IsOK(const transport::Status& status) { return status.code == transport::kOk; }

// The certificate path: succeeds in the client-certificate TLS modes when the peer
// presented a certificate (`pem`, its verified leaf certificate).
std::optional<AuthInfo> authenticateClientCertificate(std::string_view pem);
std::optional<AuthInfo> authenticateClientContext(const transport::Call& call);
// The legacy-token path: an admin JWT or the static admin token.
std::optional<AuthInfo> authenticateLegacyToken(std::string_view token);

std::string extractTokenFromMetadata(const transport::Call& call);
std::string extractTokenFromUnaryRequest(const google::protobuf::Message& request);

using UnaryBody = std::function<transport::Status(const std::optional<AuthInfo>& auth)>;

// Runs a unary call through RpcFilteringInterceptor, authUnaryInterceptor and
// errorLoggingUnaryInterceptor, then `body`; returns the call's final status.
// `body` receives the AuthInfo of the certificate path for every call in the
// certificate modes, and for the protected methods the AuthInfo that admitted them.
// A peer address with GuessLimiter::kMaxFailures failed legacy-token checks in the
// current minute is refused unchecked with the status of a wrong token.
transport::Status RunUnaryChain(const transport::Call& call, std::string_view method,
                                const google::protobuf::Message& request, const UnaryBody& body);

// authStreamInterceptor: the status refusing the stream, or OK with the AuthInfo
// (for unprotected methods, the certificate path's in the certificate modes and
// absent otherwise). Failed legacy-token checks count as in RunUnaryChain.
transport::Status AuthorizeStream(const transport::Call& call, std::string_view method,
                                  std::optional<AuthInfo>* auth);

// Forgets the failed legacy-token checks of every address (a server being built
// starts with a clean slate).
void ResetGuessLimiter();

// A relay client ID that is never handed out: the core answers for it exactly as
// for any unknown client.
inline constexpr uint32_t kNoClientID = 0;

// Caller identity. True when the call may act for relay client `clientID`:
// - always when the relay does not use client certificates (legacy mode trusts
//   every caller);
// - in the modes "self-signed", "ca" and "mtls", when the caller's certificate is an
//   admin certificate ("relay-admin"), or when `clientID` is bound to the caller's
//   certificate fingerprint (its latest RegisterClient was made with it).
// Otherwise false, after an error line with `method`, the client ID and the
// caller's fingerprint. Takes the registry lock and the client's mu briefly.
//
// A handler that names a client ID calls this before any core operation and, when
// refused, answers exactly as it answers for an unknown client: unary calls with
// their usual refusal text (ActingClientID does that by handing the core
// kNoClientID), streams with PermissionDenied.
bool AuthorizeClientID(const std::optional<AuthInfo>& auth, uint32_t clientID,
                       std::string_view method);

// Caller identity at registration. True when the call may register as the client
// with SUID `suid`, after binding it (AuthorizeClientID):
// - always when the relay does not use client certificates;
// - in the certificate modes, when the client is new or unbound (the caller's
//   certificate binds it) or bound to the caller's certificate. A registration from an
//   admin certificate is served too and leaves the client unbound, so that its next
//   registration binds it (how a client moves to a new certificate); an error line
//   names both fingerprints.
// Otherwise false, after an error line with the client ID and both fingerprints; the
// handler then answers as for a registration that failed. A new SUID is added to the
// registry here. Takes the registry lock and the client's mu briefly.
bool ClaimClient(const std::optional<AuthInfo>& auth, const std::string& suid);

// `clientID` when AuthorizeClientID allows it, else kNoClientID.
uint32_t ActingClientID(const std::optional<AuthInfo>& auth, uint32_t clientID,
                        std::string_view method);

// errorLoggingStreamInterceptor: logs a stream's final status unless it is OK,
// Canceled, Unavailable or DeadlineExceeded.
void LogStreamError(std::string_view method, const transport::Status& status);

// The status for a call whose deadline has passed: DeadlineExceeded; OK otherwise.
// Logs "Context already cancelled" under `tag` when it has passed.
transport::Status ContextCheck(const transport::Call& call, std::string_view tag);

}  // namespace service
