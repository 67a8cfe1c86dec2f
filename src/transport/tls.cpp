/*
 * Builds the server side of TLS on OpenSSL and reports how handshakes go. NewServerContext makes
 * one SSL_CTX from the options: TLS 1.3 only, h2 as the only ALPN protocol, the certificate chain
 * and key, optional client certificate verification, and optional session tickets whose keys come
 * from a shared secret and the current time period. NewServerSsl then makes one SSL per accepted
 * socket over a custom BIO that calls recv and send on the descriptor directly.
 * CountHandshakeFailure sorts a failed handshake by its reason, counts it, and logs it under a
 * per-reason limit that is shared by the whole process. The ticket keys live in the context's
 * ex_data and are freed along with the context.
 */
#include "transport/tls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "utilz/logz.h"

namespace transport {
namespace {

constexpr std::string_view kTag = "transport";
// The ALPN wire format is a length byte followed by the name, so this list holds only "h2".
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
constexpr std::string_view kSessionContext = "orv-relay session";
constexpr std::string_view kTicketKeyLabel = "orv-relay session ticket key";
constexpr size_t kMinTicketSecret = 32;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// NewServerSsl stores the descriptor as an integer in the BIO's data pointer, and this turns it
// back into an int.
int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Retries when interrupted. EAGAIN sets the retry-read flag, which makes OpenSSL report
// SSL_ERROR_WANT_READ rather than a failure. A return of 0 with no retry flag means end of stream
// or a real error, and errno is left for the caller.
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
    // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE instead of raising
    // SIGPIPE.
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

// Writes go straight to the socket, so a flush has nothing to do and reports success. Every other
// control command answers 0, meaning unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Written once, then only read.
BIO_METHOD* socketMethod() {
  // A function-local static is initialised once, even when threads race to be first, so every SSL
  // shares one method table.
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

// The server's list is passed first, so the result is h2 only if the client offered it. Any other
// outcome sends a fatal alert and the handshake fails.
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

// Takes the whole OpenSSL error queue, which also leaves it empty for the next operation.
utilz::Error setupFailure() {
  return utilz::Error::New("failed to set up TLS: " + TakeOpensslErrors());
}

// What a context with a ticket secret derives its ticket keys from. Set once, then
// only read (by the handshakes of every loop); freed with the context.
struct TicketKeys {
  std::string secret;
  TicketClock clock;
  EVP_KDF* hkdf = nullptr;
  // Wipes the secret before the string releases its memory.
  ~TicketKeys() {
    OPENSSL_cleanse(secret.data(), secret.size());
    EVP_KDF_free(hkdf);
  }
};

// OpenSSL calls this when the owning SSL_CTX is freed, so each context deletes its own TicketKeys
// exactly once.
void freeTicketKeys(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TicketKeys*>(ptr);
}

int ticketKeysIndex() {
  // One index is allocated for the whole process and used by every context.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTicketKeys);
  return index;
}

// One period's key: its name in the ticket, AES-256-CBC's key and HMAC-SHA256's key.
struct TicketKey {
  unsigned char name[16];
  unsigned char aes[32];
  unsigned char hmac[32];
  // The callback creates these on the stack, so the whole key is wiped when each one goes out of
  // scope.
  ~TicketKey() { OPENSSL_cleanse(this, sizeof *this); }
};

int64_t ticketPeriod(std::chrono::system_clock::time_point t) {
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const int64_t period = std::chrono::seconds(kTicketKeyPeriod).count();
  // Floor division, so times before the epoch fall into negative periods. With a 3600 s period,
  // 7199 s gives 1 and -1 s gives (-1-3600+1)/3600 = -1, where plain truncation would give 0.
  return seconds >= 0 ? seconds / period : (seconds - period + 1) / period;
}

// HKDF-SHA256 of the secret, with the label and the period (8 bytes, big-endian) as
// its info.
bool deriveTicketKey(const TicketKeys& keys, int64_t period, TicketKey* out) {
  // The label is followed by the period as 8 big-endian bytes. Period 5 becomes 00 00 00 00 00 00
  // 00 05.
  unsigned char info[kTicketKeyLabel.size() + 8];
  std::memcpy(info, kTicketKeyLabel.data(), kTicketKeyLabel.size());
  for (int i = 0; i < 8; ++i) {
    info[kTicketKeyLabel.size() + static_cast<size_t>(i)] =
        static_cast<unsigned char>(static_cast<uint64_t>(period) >> (56 - 8 * i));
  }
  EVP_KDF_CTX* kdf = EVP_KDF_CTX_new(keys.hkdf);
  if (!kdf) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(keys.secret.data()),
                                        keys.secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
      OSSL_PARAM_construct_end()};
  // One 80-byte output is split in order: 16 bytes of name, 32 of AES key, 32 of HMAC key.
  unsigned char bytes[sizeof out->name + sizeof out->aes + sizeof out->hmac];
  const bool ok = EVP_KDF_derive(kdf, bytes, sizeof bytes, params) == 1;
  EVP_KDF_CTX_free(kdf);
  if (ok) {
    std::memcpy(out->name, bytes, sizeof out->name);
    std::memcpy(out->aes, bytes + sizeof out->name, sizeof out->aes);
    std::memcpy(out->hmac, bytes + sizeof out->name + sizeof out->aes, sizeof out->hmac);
  }
  // The raw output is wiped whether or not the derivation succeeded.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return ok;
}

bool initTicketCrypto(const TicketKey& key, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, bool encrypt) {
  // Sets the HMAC key and SHA-256 digest on the MAC context first, then starts the cipher in the
  // requested direction with the same IV.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac),
                                        sizeof key.hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return false;
  return encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) == 1
                 : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) == 1;
}

// OpenSSL's ticket key callback: seals with the current period's key; opens with the
// current or the previous period's (and then asks for a ticket under the current one).
// A ticket it cannot open means a full handshake; a failure to seal, no ticket.
int ticketKeyCallback(SSL* ssl, unsigned char keyName[16], unsigned char iv[EVP_MAX_IV_LENGTH],
                      EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypt) {
  const auto* keys =
      static_cast<const TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketKeysIndex()));
  // Returns 0 (no ticket) when the context holds no keys. The callback is installed only after the
  // keys are stored.
  if (!keys) return 0;
  // An injected clock, when present, replaces the system clock so tests can move between periods.
  const int64_t now = ticketPeriod(keys->clock ? keys->clock() : std::chrono::system_clock::now());
  TicketKey key;
  if (encrypt) {
    // Each new ticket gets a fresh random IV, 16 bytes for AES-256-CBC.
    const int ivLength = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
    if (!deriveTicketKey(*keys, now, &key) || RAND_bytes(iv, ivLength) != 1 ||
        !initTicketCrypto(key, iv, cipher, mac, true)) {
      // The queue is cleared so this failure does not show up later as the reason for an unrelated
      // handshake error.
      ERR_clear_error();
      return 0;
    }
    std::memcpy(keyName, key.name, sizeof key.name);
    return 1;
  }
  // Tries the current period, then the previous one. Key names are compared in constant time.
  // Returning 1 accepts the ticket; 2 accepts it and asks OpenSSL to issue a new ticket under the
  // current key.
  for (const int64_t period : {now, now - 1}) {
    if (!deriveTicketKey(*keys, period, &key)) break;
    if (CRYPTO_memcmp(keyName, key.name, sizeof key.name) != 0) continue;
    if (!initTicketCrypto(key, iv, cipher, mac, false)) break;
    return period == now ? 1 : 2;
  }
  ERR_clear_error();
  return 0;
}

// Sessions resume only where they were verified the same way: the session ID context
// is the digest of the client CA bundle (empty: none asked for).
bool setSessionContext(SSL_CTX* ctx, const std::string& clientCAPEM) {
  // The input is the label, a NUL byte, then the CA bundle. With no CA bundle it is the label and
  // the NUL alone. A SHA-256 digest is 32 bytes, which fits SSL_MAX_SID_CTX_LENGTH.
  std::string input(kSessionContext);
  input.push_back('\0');
  input += clientCAPEM;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  return EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
         length <= SSL_MAX_SID_CTX_LENGTH &&
         SSL_CTX_set_session_id_context(ctx, digest, length) == 1;
}

// kCount is not a reason; it only sizes handshakeLogs.
enum class HandshakeRefusal { kNoCertificate, kBadCertificate, kProtocol, kOther, kCount };

struct HandshakeFailure {
  HandshakeRefusal reason;
  std::string words;
};

// Why the handshake of `ssl` failed, from the first of OpenSSL's reasons that tells.
HandshakeFailure classifyHandshakeFailure(SSL* ssl, int error) {
  // The first reason text is kept as a fallback. Errors from other libraries are skipped when
  // sorting. Once a reason matches, the rest of the queue is discarded.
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
        // The verify result names the exact certificate problem. If it reads X509_V_OK, the SSL
        // reason text is used instead.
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
  // An empty queue with SYSCALL or ZERO_RETURN means the peer went away before the handshake
  // finished.
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
    return {HandshakeRefusal::kOther, "the connection ended during the handshake"};
  }
  return {HandshakeRefusal::kOther, "unknown OpenSSL error"};
}

// The lines of each reason, shared by every listener of the process: the last line's
// time (steady clock, nanoseconds) and the failures not logged since.
struct HandshakeLog {
  // The minimum value marks "never logged", so the first failure of each reason is always written
  // out.
  std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> unlogged{0};
};
std::array<HandshakeLog, static_cast<size_t>(HandshakeRefusal::kCount)> handshakeLogs;
constexpr std::chrono::seconds kHandshakeLogInterval{1};

}  // namespace

void CountHandshakeFailure(SSL* ssl, int error, RefusalCounters& refusals,
                           const std::string& peer) {
  // Every failure is counted, both in the total and under one reason, before any decision about
  // logging.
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
  // The first failure of a reason writes a line. Later ones within 1 s of that line only add to
  // unlogged. With five failures in the 0.3 s after a line, the next line written at least 1 s
  // later ends with "(and 5 more ...)".
  int64_t last = log.last.load(std::memory_order_relaxed);
  if (last != std::numeric_limits<int64_t>::min() &&
      now - last < std::chrono::nanoseconds(kHandshakeLogInterval).count()) {
    log.unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // When threads race, only the one whose compare-exchange succeeds writes the line. The others
  // count as unlogged.
  if (!log.last.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    log.unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reads the count and resets it in one step, so a failure counted at the same moment is carried
  // to the next line rather than lost.
  const uint64_t unlogged = log.unlogged.exchange(0, std::memory_order_relaxed);
  utilz::Logd(kTag, fmt::format("TLS handshake with {} refused: {}{}", peer, failure.words,
                                unlogged > 0 ? fmt::format(" (and {} more for this reason since "
                                                           "the last line)",
                                                           unlogged)
                                             : ""));
}

// Joins every queued error with "; " and empties the queue. A fallback text stands in when the
// queue is empty.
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

utilz::Result<SslCtxPtr> NewServerContext(const TlsOptions& options, TicketClock clock) {
  // Starts with an empty error queue so that setupFailure reports only this call's errors.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return setupFailure();
  // Only TLS 1.3 is accepted, with X25519 and P-256 as the only key exchange groups.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256") != 1) {
    return setupFailure();
  }
  // Partial writes and a moving write buffer let a retried SSL_write continue from a different
  // buffer address. Buffers are released while a connection is idle.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // A client keeps one session; a second ticket would be work nobody uses.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);

  BioPtr chain = memoryBio(options.certChainPEM);
  // The first PEM certificate is the leaf; any that follow form the chain.
  X509* leaf = chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!leaf) {
    ERR_clear_error();
    return utilz::Error::New("no certificate in the certificate chain");
  }
  // SSL_CTX_use_certificate takes its own reference, so ours is freed. add0_chain_cert takes
  // ownership on success, so a chain certificate is freed only when adding it fails.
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
  // The key is checked against the certificate, so a mismatched pair fails here rather than at the
  // first handshake.
  const int usedKey = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (usedKey != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return utilz::Error::New("private key does not match certificate");
  }

  // Each CA is added to the verification store, and its subject goes into the list of acceptable
  // issuers sent to clients. The context takes ownership of that list.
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
    // A client that sends no certificate, or one that does not verify against these CAs, fails the
    // handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Resumed sessions carry the verified client; they need a context to be resumed in.
  if (!setSessionContext(ctx.get(), options.clientCAPEM)) return setupFailure();

  // With no secret, no callback is installed and OpenSSL issues tickets under its own keys for
  // this context.
  if (!options.ticketSecret.empty()) {
    if (options.ticketSecret.size() < kMinTicketSecret) {
      return utilz::Error::New("ticket secret shorter than 32 bytes");
    }
    // The unique_ptr frees the keys if any step fails. Once set_ex_data succeeds, the context owns
    // them and freeTicketKeys deletes them.
    auto keys = std::make_unique<TicketKeys>();
    keys->secret = options.ticketSecret;
    keys->clock = std::move(clock);
    keys->hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!keys->hkdf || ticketKeysIndex() < 0 ||
        SSL_CTX_set_ex_data(ctx.get(), ticketKeysIndex(), keys.get()) != 1) {
      return setupFailure();
    }
    keys.release();  // the context's now
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx.get(), ticketKeyCallback);
  }
  return ctx;
}

// One BIO serves both reading and writing, and the SSL takes ownership of it. The descriptor is
// not owned and is never closed here. The SSL starts as the server side of the handshake.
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

// Returns an empty string when the peer presented no certificate. The memory BIO's data is not
// NUL-terminated, so the length it reports is used.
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

// Lowercase hex of the SHA-256 digest of the peer's certificate: 32 bytes become 64 characters.
// Empty when there is no certificate or hashing fails.
std::string PeerCertificateSHA256(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, so the byte 0xA5 becomes "a5".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace transport
