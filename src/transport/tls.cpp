#include "transport/tls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "utilz/logz.h"

namespace transport {
namespace {

constexpr std::string_view kTag = "transport";
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
constexpr unsigned char kSessionContext[] = "orv-relay";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioRead(BIO* bio, char* buf, size_t len, size_t* done) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(socketOf(bio), buf, len, 0);
    if (n > 0) {
      *done = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) return 0;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

int bioWrite(BIO* bio, const char* buf, size_t len, size_t* done) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(socketOf(bio), buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *done = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Written once, then only read.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport socket");
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kAlpnH2, sizeof kAlpnH2, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

utilz::Error setupFailure() {
  return utilz::Error::New("failed to set up TLS: " + TakeOpensslErrors());
}

enum class HandshakeRefusal { kNoCertificate, kBadCertificate, kProtocol, kOther, kCount };

struct HandshakeFailure {
  HandshakeRefusal reason;
  std::string words;
};

// Why the handshake of `ssl` failed, from the first of OpenSSL's reasons that tells.
HandshakeFailure classifyHandshakeFailure(SSL* ssl, int error) {
  std::string first;
  while (unsigned long e = ERR_get_error()) {
    const char* text = ERR_reason_error_string(e);
    if (first.empty()) first = text ? text : "unknown OpenSSL error";
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) continue;
    switch (ERR_GET_REASON(e)) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        ERR_clear_error();
        return {HandshakeRefusal::kNoCertificate, "the client sent no certificate"};
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        ERR_clear_error();
        const long result = SSL_get_verify_result(ssl);
        return {HandshakeRefusal::kBadCertificate,
                std::string("the client certificate did not verify: ") +
                    (result != X509_V_OK ? X509_verify_cert_error_string(result) : text)};
      }
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_VERSION_TOO_LOW:
      case SSL_R_NO_APPLICATION_PROTOCOL:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_SHARED_GROUPS:
      case SSL_R_NO_SUITABLE_KEY_SHARE:
      case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
      case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        ERR_clear_error();
        return {HandshakeRefusal::kProtocol, std::string("nothing agreed: ") + text};
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
        ERR_clear_error();
        return {HandshakeRefusal::kOther, std::string("not TLS: ") + text};
      default:
        break;
    }
  }
  if (!first.empty()) return {HandshakeRefusal::kOther, first};
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
    return {HandshakeRefusal::kOther, "the connection ended during the handshake"};
  }
  return {HandshakeRefusal::kOther, "unknown OpenSSL error"};
}

// The lines of each reason, shared by every listener of the process: the last line's
// time (steady clock, nanoseconds) and the failures not logged since.
struct HandshakeLog {
  std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> unlogged{0};
};
std::array<HandshakeLog, static_cast<size_t>(HandshakeRefusal::kCount)> handshakeLogs;
constexpr std::chrono::seconds kHandshakeLogInterval{1};

}  // namespace

void CountHandshakeFailure(SSL* ssl, int error, RefusalCounters& refusals,
                           const std::string& peer) {
  const HandshakeFailure failure = classifyHandshakeFailure(ssl, error);
  RefusalCounters::Add(refusals.tlsFailures);
  switch (failure.reason) {
    case HandshakeRefusal::kNoCertificate:
      RefusalCounters::Add(refusals.tlsNoCertificate);
      break;
    case HandshakeRefusal::kBadCertificate:
      RefusalCounters::Add(refusals.tlsBadCertificate);
      break;
    case HandshakeRefusal::kProtocol:
      RefusalCounters::Add(refusals.tlsProtocol);
      break;
    default:
      RefusalCounters::Add(refusals.tlsOther);
      break;
  }
  if (!utilz::DebugLinesOn()) return;
  // A peer decides how often its handshakes fail: the lines are limited, per reason.
  HandshakeLog& log = handshakeLogs[static_cast<size_t>(failure.reason)];
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = log.last.load(std::memory_order_relaxed);
  if (last != std::numeric_limits<int64_t>::min() &&
      now - last < std::chrono::nanoseconds(kHandshakeLogInterval).count()) {
    log.unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!log.last.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    log.unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t unlogged = log.unlogged.exchange(0, std::memory_order_relaxed);
  utilz::Logd(kTag, fmt::format("TLS handshake with {} refused: {}{}", peer, failure.words,
                                unlogged > 0 ? fmt::format(" (and {} more for this reason since "
                                                           "the last line)",
                                                           unlogged)
                                             : ""));
}

std::string TakeOpensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

utilz::Result<SslCtxPtr> NewServerContext(const TlsOptions& options) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return setupFailure();
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256") != 1) {
    return setupFailure();
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // A client keeps one session; a second ticket would be work nobody uses.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);

  BioPtr chain = memoryBio(options.certChainPEM);
  X509* leaf = chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!leaf) {
    ERR_clear_error();
    return utilz::Error::New("no certificate in the certificate chain");
  }
  const int usedLeaf = SSL_CTX_use_certificate(ctx.get(), leaf);
  X509_free(leaf);
  if (usedLeaf != 1) return setupFailure();
  while (X509* cert = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), cert) != 1) {
      X509_free(cert);
      return setupFailure();
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error

  BioPtr keyBio = memoryBio(options.privateKeyPEM);
  EVP_PKEY* key =
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) {
    ERR_clear_error();
    return utilz::Error::New("failed to parse private key");
  }
  const int usedKey = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (usedKey != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return utilz::Error::New("private key does not match certificate");
  }

  if (!options.clientCAPEM.empty()) {
    BioPtr cas = memoryBio(options.clientCAPEM);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    int count = 0;
    while (X509* ca = cas ? PEM_read_bio_X509(cas.get(), nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store, ca);
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca))) {
        sk_X509_NAME_push(names, name);
      }
      X509_free(ca);
      ++count;
    }
    ERR_clear_error();
    if (count == 0) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return utilz::Error::New("no CA certificate in the client CA bundle");
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions carry the verified client; they need a context to be resumed in.
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

SslPtr NewServerSsl(SSL_CTX* ctx, int fd) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return nullptr;
  BIO* bio = BIO_new(socketMethod());
  if (!bio) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_accept_state(ssl.get());
  return ssl;
}

std::string PeerCertificatePEM(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return "";
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace transport
