// TLS of the server's connections, on OpenSSL directly: TLS 1.3 only, ALPN "h2",
// optionally a client certificate verified against the given CAs.
//
// A connection's SSL reads and writes its socket itself (non-blocking, through a BIO
// that never raises SIGPIPE), so no TLS bytes are buffered outside OpenSSL, and
// OpenSSL's own buffers are released while a connection is idle.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "transport/limits.h"
#include "utilz/error.h"

namespace transport {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The period of a session ticket key derived from TlsOptions::ticketSecret: periods
// are counted from the Unix epoch, so servers agree on them across restarts. A ticket
// is taken for one to two periods, far longer than a session lives (OpenSSL's
// default, 2 h).
inline constexpr std::chrono::hours kTicketKeyPeriod{12};

// The wall clock the ticket keys' periods are read from; tests set their own.
using TicketClock = std::function<std::chrono::system_clock::time_point()>;

// The server context for `options` (`clock` null: the system clock). Errors: "no
// certificate in the certificate chain", "failed to parse private key", "private key
// does not match certificate", "no CA certificate in the client CA bundle", "ticket
// secret shorter than 32 bytes", "failed to set up TLS: %v".
utilz::Result<SslCtxPtr> NewServerContext(const TlsOptions& options, TicketClock clock = nullptr);

// A server-side SSL of `ctx` that reads and writes the non-blocking socket `fd`
// (which stays owned by the caller). Null when OpenSSL is out of memory.
SslPtr NewServerSsl(SSL_CTX* ctx, int fd);

// The peer's leaf certificate as PEM; empty when it sent none.
std::string PeerCertificatePEM(SSL* ssl);

// The SHA-256 digest of the peer's leaf certificate (DER) as 64 lower-case hex digits;
// empty without one.
std::string PeerCertificateSHA256(SSL* ssl);

// The reasons in OpenSSL's error queue of this thread, "; "-separated, and clears it.
std::string TakeOpensslErrors();

// Counts the failed handshake of `ssl` (SSL_get_error gave `error`) in `refusals`, in
// tlsFailures and by its reason, logs it in words with `peer` (Logd, at most one line a
// second per reason), and clears this thread's OpenSSL error queue.
void CountHandshakeFailure(SSL* ssl, int error, RefusalCounters& refusals, const std::string& peer);

}  // namespace transport
