/*
 * Tests the server's TLS in two ways. A gRPC client and a hand-built OpenSSL client connect to a
 * listening Server to check client-certificate verification, the TLS version and ALPN limits,
 * per-reason refusal counts and session resumption across restarts. TicketPeriodTest instead runs
 * NewServerContext with a settable clock over an in-memory BIO pair, to check which periods'
 * ticket keys are taken. Certificate material is generated once per suite and shared through
 * static pointers. The server counts refusals on its loops, which can be after the client has seen
 * the outcome, so the tests poll RefusalCounts until a deadline before asserting.
 */
#include "transport/tls.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certgen/certgen.h"
#include "tests/support/pem.h"
#include "transport/server.h"
#include "transport/test_client.h"

namespace transport {
namespace {

using testing::callMethod;
using testing::Reply;

// A CA, a server certificate and a client certificate issued by the CA.
struct Material {
  certgen::CertAndKey ca;
  certgen::CertAndKey server;
  std::string clientCert;
  std::string clientKey;

  // The server certificate is self-signed and not issued by `ca`, so clients trust it directly as
  // their root (see channel()). Only the client certificate chains to `ca`, and a second Make()
  // gives a CA that none of these certificates chain to.
  static Material Make() {
    Material m;
    m.ca = certgen::GenerateCA().value();
    m.server = certgen::GenerateSelfSignedTLS({}).value();
    certgen::KeyPtr key = certgen::GenerateP256Key().value();
    m.clientCert =
        certgen::SignClientCert(m.ca.cert_pem, m.ca.key_pem, key.get(), "client-7").value();
    m.clientKey = testsupport::privateKeyPEM(key.get());
    return m;
  }
};

class TlsServerTest : public ::testing::Test {
 protected:
  // Built once for all tests of the suite and freed in TearDownTestSuite; `other_` supplies a
  // client certificate from a CA the server is not given.
  static void SetUpTestSuite() {
    material_ = new Material(Material::Make());
    other_ = new Material(Material::Make());
  }
  static void TearDownTestSuite() {
    delete material_;
    delete other_;
  }

  // The Echo handler records the caller's certificate under mu_ because seenCertificate() reads it
  // from the test thread. Port 0 lets the system pick a free port, which is kept in port_. With
  // `requireClientCert` the server's client CA is material_'s CA, so a client certificate is asked
  // for and verified.
  void start(bool requireClientCert) {
    server_.Register("/test.Test/Echo", [this](std::shared_ptr<Call> call, std::string request) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        peerCertificate_ = call->PeerCertificatePEM();
      }
      call->Write(std::move(request), [](bool) {});
      call->Finish({kOk, ""});
    });
    TlsOptions tls{.certChainPEM = material_->server.cert_pem,
                   .privateKeyPEM = material_->server.key_pem};
    if (requireClientCert) tls.clientCAPEM = material_->ca.cert_pem;
    utilz::Result<int> port = server_.Listen("127.0.0.1", 0, {.tls = tls});
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = port.value();
    ASSERT_FALSE(server_.Start());
  }

  // The server's own self-signed certificate is the root the client trusts; empty `cert` and `key`
  // make a client that presents no certificate.
  std::shared_ptr<grpc::Channel> channel(const std::string& cert, const std::string& key) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = material_->server.cert_pem;
    options.pem_cert_chain = cert;
    options.pem_private_key = key;
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(options));
  }

  std::string seenCertificate() {
    std::lock_guard<std::mutex> lock(mu_);
    return peerCertificate_;
  }

  static Material* material_;
  static Material* other_;
  std::mutex mu_;
  std::string peerCertificate_;
  Server server_{ServerOptions{.loops = 2}};
  int port_ = 0;
};

Material* TlsServerTest::material_ = nullptr;
Material* TlsServerTest::other_ = nullptr;

// What OpenSSL's own client offers in a handshake.
struct Offer {
  int maxVersion = TLS1_3_VERSION;
  std::string alpn = std::string("\x02h2", 3);  // in wire form; empty: none offered
  std::string certPEM;                          // the client certificate and its key
  std::string keyPEM;
  SSL_SESSION* session = nullptr;  // to resume
  std::string plaintext;           // sent instead of a handshake
};

// A TLS client on OpenSSL directly, connected and through its side of the handshake
// once built (connected()).
class RawTlsClient {
 public:
  // Failures leave ssl_ null or connected_ false instead of stopping the test. A failed connect
  // returns before any SSL is made, and a plaintext offer only sends its bytes, so the server
  // reads something that is not a ClientHello.
  RawTlsClient(int port, const Offer& offer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (!offer.plaintext.empty()) {
      (void)::send(fd_, offer.plaintext.data(), offer.plaintext.size(), MSG_NOSIGNAL);
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, offer.maxVersion);
    ssl_ = SSL_new(ctx_);
    if (!offer.alpn.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                          static_cast<unsigned>(offer.alpn.size()));
    }
    if (!offer.certPEM.empty()) {
      BIO* cert = BIO_new_mem_buf(offer.certPEM.data(), static_cast<int>(offer.certPEM.size()));
      BIO* key = BIO_new_mem_buf(offer.keyPEM.data(), static_cast<int>(offer.keyPEM.size()));
      X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
      // SSL_use_certificate and SSL_use_PrivateKey take their own references, so the parsed
      // certificate and key are freed right after.
      SSL_use_certificate(ssl_, x);
      SSL_use_PrivateKey(ssl_, k);
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cert);
      BIO_free(key);
    }
    if (offer.session) SSL_set_session(ssl_, offer.session);
    SSL_set_fd(ssl_, fd_);
    // The socket is blocking, so SSL_connect returns once the handshake has ended. With TLS 1.3 it
    // can succeed before the server has checked the client certificate, so connected_ alone does
    // not mean the server accepted. Clearing the error queue keeps a failure out of later OpenSSL
    // calls on this thread.
    connected_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~RawTlsClient() {
    if (ssl_) {
      // Without close_notify OpenSSL takes the session for a bad one: no resuming it.
      if (connected_) SSL_shutdown(ssl_);
      ERR_clear_error();
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() const { return ssl_; }
  // Reads until the server's first bytes (its HTTP/2 SETTINGS, which it sends after
  // its session ticket) or its close; true for bytes.
  bool ReadSome() {
    // Without an SSL (a plaintext offer or a failed connect) the raw socket is read, so a refused
    // plaintext client gets false once the server closes.
    if (!ssl_) {
      char buf[256];
      return ::recv(fd_, buf, sizeof buf, 0) > 0;
    }
    char buf[256];
    // SSL_read also processes the session ticket that comes before the server's first bytes, which
    // is why a read is needed before Session() gives a resumable session.
    const bool got = SSL_read(ssl_, buf, sizeof buf) > 0;
    ERR_clear_error();
    return got;
  }
  // The session to resume (null: none); the caller frees it.
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }
  // Meaningful only after a completed handshake: it tells whether the server took the offered
  // session.
  bool Resumed() const { return SSL_session_reused(ssl_) == 1; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// With the CA required, a certificate of material_'s CA passes and the handler sees exactly the
// PEM that was issued. No certificate, or one of other_'s CA, fails the handshake; gRPC reports
// that as UNAVAILABLE, and each failure adds one to tlsFailures.
TEST_F(TlsServerTest, RequiredClientCertificateIsVerifiedAndSeenByTheHandler) {
  start(true);
  Reply ok = callMethod(channel(material_->clientCert, material_->clientKey), "/test.Test/Echo",
                        {"over TLS"});
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.messages.at(0), "over TLS");
  EXPECT_EQ(seenCertificate(), material_->clientCert);

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case refused[] = {
      {"no client certificate", "", ""},
      {"a certificate of another CA", other_->clientCert, other_->clientKey},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply reply =
        callMethod(channel(c.cert, c.key), "/test.Test/Echo", {"x"}, std::chrono::seconds(5));
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // The client may see the refusal before the server's loop has counted it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s; the expectation below fails if the count never reaches 2.
  while (server_.RefusalCounts().tlsFailures < 2u && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(server_.RefusalCounts().tlsFailures, 2u);
}

// Each kind of client goes through RawTlsClient. A refusal must raise tlsFailures and exactly one
// reason counter by one, and the accepted certificate must move none of them.
TEST_F(TlsServerTest, RefusedHandshakesAreCountedByReason) {
  start(true);
  struct Case {
    const char* name;
    Offer offer;
    uint64_t Refusals::*counter;  // null: not refused
  };
  const Case cases[] = {
      {"a certificate of the CA",
       {.certPEM = material_->clientCert, .keyPEM = material_->clientKey},
       nullptr},
      {"no client certificate", {}, &Refusals::tlsNoCertificate},
      {"a certificate of another CA",
       {.certPEM = other_->clientCert, .keyPEM = other_->clientKey},
       &Refusals::tlsBadCertificate},
      {"TLS 1.2 only",
       {.maxVersion = TLS1_2_VERSION,
        .certPEM = material_->clientCert,
        .keyPEM = material_->clientKey},
       &Refusals::tlsProtocol},
      {"http/1.1 only",
       {.alpn = std::string("\x08http/1.1", 9),
        .certPEM = material_->clientCert,
        .keyPEM = material_->clientKey},
       &Refusals::tlsProtocol},
      {"HTTP/2 without TLS",
       {.plaintext = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
       &Refusals::tlsOther},
  };
  // Every reason counter is checked after each case, so a refusal counted under the wrong reason
  // fails twice: once at its own counter and once at the one it landed in.
  const std::vector<uint64_t Refusals::*> reasons = {&Refusals::tlsNoCertificate,
                                                     &Refusals::tlsBadCertificate,
                                                     &Refusals::tlsProtocol, &Refusals::tlsOther};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusals before = server_.RefusalCounts();
    {
      // The client is destroyed, closing its socket, before the counts after the case are read.
      RawTlsClient client(port_, c.offer);
      // A TLS 1.3 client is through before the server has seen its certificate: the
      // server's answer is its SETTINGS, or the close.
      EXPECT_EQ(client.ReadSome(), c.counter == nullptr);
    }
    Refusals after = server_.RefusalCounts();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits only when a refusal is expected; in the accepted case the counts must simply stay as
    // they were.
    while (c.counter && after.tlsFailures == before.tlsFailures &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      after = server_.RefusalCounts();
    }
    // Example: for "TLS 1.2 only", tlsFailures and tlsProtocol each rise by one, while
    // tlsNoCertificate, tlsBadCertificate and tlsOther stay unchanged.
    EXPECT_EQ(after.tlsFailures, before.tlsFailures + (c.counter ? 1 : 0));
    for (auto reason : reasons) {
      EXPECT_EQ(after.*reason, before.*reason + (reason == c.counter ? 1 : 0));
    }
  }
}

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef-first";
constexpr std::string_view kOtherSecret = "0123456789abcdef0123456789abcdef-other";

// A restart is a new server given the same material: sessions resume with the same
// ticket secret, not with another or without one, and never where clients are
// verified against other CAs (the session would skip that verification).
TEST_F(TlsServerTest, SessionsResumeAfterARestartWithTheSameSecret) {
  // Starts `server` on a free port with the shared server certificate, `clientCAPEM` as the CAs it
  // verifies clients against (material_'s CA by default) and `secret` as the ticket secret. When
  // Listen fails it records a failure and returns 0.
  auto serve = [&](Server& server, std::string_view secret,
                   const std::string& clientCAPEM = material_->ca.cert_pem) {
    TlsOptions tls{.certChainPEM = material_->server.cert_pem,
                   .privateKeyPEM = material_->server.key_pem,
                   .clientCAPEM = clientCAPEM,
                   .ticketSecret = std::string(secret)};
    utilz::Result<int> port = server.Listen("127.0.0.1", 0, {.tls = tls});
    EXPECT_TRUE(port.ok()) << port.error().message();
    EXPECT_FALSE(server.Start());
    return port.ok() ? port.value() : 0;
  };
  const Offer fresh{.certPEM = material_->clientCert, .keyPEM = material_->clientKey};
  // Owned by the test from Session() until the SSL_SESSION_free at the end, and offered again in
  // every case.
  SSL_SESSION* session = nullptr;
  {
    // The first server and its client go out of scope before any restart, so the client has sent
    // close_notify and its session stays resumable.
    Server first(ServerOptions{.loops = 1});
    RawTlsClient client(serve(first, kSecret), fresh);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.ReadSome());  // the ticket came before the server's SETTINGS
    EXPECT_FALSE(client.Resumed());
    session = client.Session();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(SSL_SESSION_is_resumable(session), 1);
  }
  struct Case {
    const char* name;
    std::string_view secret;
    std::string clientCAPEM;
    bool resumes;
  };
  const Case cases[] = {
      {"the same secret", kSecret, material_->ca.cert_pem, true},
      {"another secret", kOtherSecret, material_->ca.cert_pem, false},
      {"no secret", "", material_->ca.cert_pem, false},
      {"the same secret, clients of another CA", kSecret, other_->ca.cert_pem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Server for each case stands for a restart: only the options passed to serve() carry
    // over from `first`.
    Server restarted(ServerOptions{.loops = 1});
    Offer resume = fresh;
    resume.session = session;
    RawTlsClient client(serve(restarted, c.secret, c.clientCAPEM), resume);
    ASSERT_TRUE(client.connected());
    // With other_'s CA the session is not resumed, so the full handshake asks for the client
    // certificate again and refuses it. Nothing is served, and one tlsBadCertificate refusal is
    // counted.
    const bool verifies = c.clientCAPEM == material_->ca.cert_pem;
    EXPECT_EQ(client.ReadSome(), verifies);  // served unless the full handshake refused it
    EXPECT_EQ(client.Resumed(), c.resumes);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the count only in that refused case; elsewhere the loop condition is false at
    // once.
    while (!verifies && restarted.RefusalCounts().tlsBadCertificate == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(restarted.RefusalCounts().tlsFailures, verifies ? 0u : 1u);
  }
  SSL_SESSION_free(session);
}

// Handshakes in memory with a context whose ticket keys read `now`.
class TicketPeriodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { material_ = new Material(Material::Make()); }
  static void TearDownTestSuite() { delete material_; }

  // Each context reads the time through the lambda, so assigning now_ moves every later handshake
  // into another ticket key period without waiting.
  SslCtxPtr context(std::string_view secret) {
    utilz::Result<SslCtxPtr> ctx = NewServerContext({.certChainPEM = material_->server.cert_pem,
                                                     .privateKeyPEM = material_->server.key_pem,
                                                     .ticketSecret = std::string(secret)},
                                                    [this] { return now_; });
    EXPECT_TRUE(ctx.ok()) << ctx.error().message();
    return ctx.ok() ? std::move(ctx).value() : nullptr;
  }

  struct Result {
    bool resumed = false;
    SSL_SESSION* ticket = nullptr;  // the session the server's ticket gave; the caller frees it
  };
  // A whole handshake (resuming `session` unless null) and the ticket after it.
  static Result handshake(SSL_CTX* server, SSL_SESSION* session) {
    // A plain client context presents no certificate, and the server context here has no client
    // CA, so resumption turns on the ticket alone.
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    SSL* client = SSL_new(clientCtx);
    SSL* srv = SSL_new(server);
    BIO* a = nullptr;
    BIO* b = nullptr;
    // The BIO pair carries bytes between the two SSLs in memory. Each side gets "want read" until
    // the other has written, so the loop below alternates them.
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client, a, a);
    SSL_set_bio(srv, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(srv);
    if (session) SSL_set_session(client, session);
    bool clientDone = false;
    bool serverDone = false;
    // At most 20 rounds, so a handshake that stalls ends the loop and fails the expectation below
    // instead of hanging.
    for (int i = 0; i < 20 && !(clientDone && serverDone); ++i) {
      clientDone = clientDone || SSL_do_handshake(client) == 1;
      serverDone = serverDone || SSL_do_handshake(srv) == 1;
    }
    Result r;
    EXPECT_TRUE(clientDone && serverDone);
    char byte;
    // No application data comes, so the read fails, but it first processes the server's
    // NewSessionTicket; the session fetched next therefore carries that ticket.
    EXPECT_LE(SSL_read(client, &byte, 1), 0);  // takes the ticket; nothing else comes
    r.resumed = SSL_session_reused(client) == 1;
    r.ticket = SSL_get1_session(client);
    SSL_shutdown(client);  // without it the session could not be resumed
    ERR_clear_error();
    SSL_free(srv);
    SSL_free(client);
    SSL_CTX_free(clientCtx);
    return r;
  }

  static Material* material_;
  // A whole number of 12-hour periods after the epoch (350400 h / 12 = 29200), so `issued` opens a
  // period, and adding one or two periods lands exactly at the next periods' starts.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 40));
};

Material* TicketPeriodTest::material_ = nullptr;

// A ticket issued in period P is taken in P and P+1: 12 h later it resumes, 24 h later it does
// not, and a context with another secret never takes it.
TEST_F(TicketPeriodTest, TheCurrentAndThePreviousPeriodsKeysAreTaken) {
  SslCtxPtr ctx = context(kSecret);
  SslCtxPtr other = context(kOtherSecret);
  ASSERT_TRUE(ctx && other);
  Result first = handshake(ctx.get(), nullptr);
  ASSERT_FALSE(first.resumed);
  ASSERT_NE(first.ticket, nullptr);

  struct Case {
    const char* name;
    std::chrono::hours later;
    SSL_CTX* server;
    bool resumes;
  };
  const Case cases[] = {
      {"in the same period", std::chrono::hours(0), ctx.get(), true},
      {"another secret", std::chrono::hours(0), other.get(), false},
      {"in the next period", kTicketKeyPeriod, ctx.get(), true},
      {"two periods on", 2 * kTicketKeyPeriod, ctx.get(), false},
  };
  const auto issued = now_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = issued + c.later;
    Result r = handshake(c.server, first.ticket);
    EXPECT_EQ(r.resumed, c.resumes);
    SSL_SESSION_free(r.ticket);
  }

  // A ticket taken in the next period comes back renewed, under that period's key: it
  // resumes a period further on.
  now_ = issued + kTicketKeyPeriod;
  // Resuming at +12 h gives a new ticket under the key of period P+1. At +24 h that is the
  // previous period, so the renewed ticket is still taken where the first one no longer is.
  Result renewed = handshake(ctx.get(), first.ticket);
  ASSERT_TRUE(renewed.resumed);
  now_ = issued + 2 * kTicketKeyPeriod;
  Result later = handshake(ctx.get(), renewed.ticket);
  EXPECT_TRUE(later.resumed);
  SSL_SESSION_free(later.ticket);
  SSL_SESSION_free(renewed.ticket);
  SSL_SESSION_free(first.ticket);
}

// With no client CA the server asks for no certificate, so a client without one is served and the
// handler's PeerCertificatePEM is empty.
TEST_F(TlsServerTest, WithoutClientCAsNoCertificateIsAsked) {
  start(false);
  Reply reply = callMethod(channel("", ""), "/test.Test/Echo", {"anonymous"});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages.at(0), "anonymous");
  EXPECT_EQ(seenCertificate(), "");
}

// The handshake as OpenSSL's own client sees it: TLS 1.3 only, ALPN h2 only.
TEST_F(TlsServerTest, OnlyTls13WithH2) {
  start(false);
  struct Case {
    const char* name;
    int maxVersion;
    std::string alpn;  // in wire form; empty: none offered
    bool connects;
  };
  // A client offering no ALPN still connects, with no protocol selected; offering only another
  // protocol, or capping the version at TLS 1.2, fails the handshake.
  const Case cases[] = {
      {"TLS 1.3 with h2", TLS1_3_VERSION, std::string("\x02h2", 3), true},
      {"TLS 1.3 without ALPN", TLS1_3_VERSION, "", true},
      {"TLS 1.3 with http/1.1 only", TLS1_3_VERSION, std::string("\x08http/1.1", 9), false},
      {"TLS 1.2", TLS1_2_VERSION, std::string("\x02h2", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
    SSL* ssl = SSL_new(ctx);
    if (!c.alpn.empty()) {
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(c.alpn.data()),
                          static_cast<unsigned>(c.alpn.size()));
    }
    SSL_set_fd(ssl, fd);
    const bool connected = SSL_connect(ssl) == 1;
    EXPECT_EQ(connected, c.connects);
    if (connected) {
      EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &len);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), c.alpn.empty() ? "" : "h2");
    }
    // Clears a refused handshake's errors so they do not show up in later cases' OpenSSL calls on
    // this thread.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
}

// Each case leaves out or spoils one part of otherwise valid material and must fail with exactly
// its message. The final call shows that a matching certificate, key and CA bundle succeed.
TEST(TlsContextTest, MaterialFailuresInWords) {
  const Material m = Material::Make();
  struct Case {
    const char* name;
    TlsOptions options;
    const char* error;
  };
  // The CA's key parses but does not belong to the server certificate, 31 bytes is one short of
  // the 32-byte minimum, and text without a PEM block yields no CA certificate.
  const Case cases[] = {
      {"no certificate",
       {.privateKeyPEM = m.server.key_pem},
       "no certificate in the certificate chain"},
      {"no key", {.certChainPEM = m.server.cert_pem}, "failed to parse private key"},
      {"another key",
       {.certChainPEM = m.server.cert_pem, .privateKeyPEM = m.ca.key_pem},
       "private key does not match certificate"},
      {"a short ticket secret",
       {.certChainPEM = m.server.cert_pem,
        .privateKeyPEM = m.server.key_pem,
        .ticketSecret = std::string(31, 's')},
       "ticket secret shorter than 32 bytes"},
      {"a CA bundle without certificates",
       {.certChainPEM = m.server.cert_pem,
        .privateKeyPEM = m.server.key_pem,
        .clientCAPEM = "not PEM"},
       "no CA certificate in the client CA bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utilz::Result<SslCtxPtr> ctx = NewServerContext(c.options);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().message(), c.error);
  }
  EXPECT_TRUE(NewServerContext({.certChainPEM = m.server.cert_pem,
                                .privateKeyPEM = m.server.key_pem,
                                .clientCAPEM = m.ca.cert_pem})
                  .ok());
}

}  // namespace
}  // namespace transport
