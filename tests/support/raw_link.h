// A client connection to 127.0.0.1 (from 127.0.0.2) that writes and reads bytes as a test chooses, over
// plain TCP or TLS 1.3 (OpenSSL, ALPN h2, a client certificate): for peers that behave
// as no client library would (floods, half-sent prefaces, handshakes dripped byte by
// byte). The socket is non-blocking; every wait has a deadline, so a server that stops
// reading never holds the test. OpenSSL writes with write(2): a process with TLS links
// ignores SIGPIPE.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/endpoint.h"

namespace testsupport {

// The client side of TLS for raw links: TLS 1.3 only, ALPN "h2", the relay's certificate
// as the one trust anchor (verified), and a client certificate. Shared by the links
// made from it; built once, before they are.
class TlsClientContext {
 public:
  explicit TlsClientContext(const ClientTLS& tls) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ok_ = addRoot(tls.rootPEM) && useIdentity(tls.certPEM, tls.keyPEM);
  }
  ~TlsClientContext() { SSL_CTX_free(ctx_); }
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // False when the PEM material did not load.
  bool ok() const { return ok_; }
  SSL_CTX* get() const { return ctx_; }

  // The first flight a client of this context sends (its ClientHello), as bytes; also
  // from a context whose material did not load.
  std::string ClientHello() const {
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // wants to read the ServerHello, having written its hello
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(std::max(n, 0L)));
    SSL_free(ssl);
    return hello;
  }

 private:
  bool addRoot(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return false;
    const bool added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert) == 1;
    X509_free(cert);
    return added;
  }
  bool useIdentity(const std::string& certPEM, const std::string& keyPEM) {
    BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool used = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return used;
  }

  SSL_CTX* ctx_;
  bool ok_ = false;
};

// One connection. Not thread-safe: one thread uses a link at a time.
class RawLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:`port` from 127.0.0.2 within `timeout`; null when the
  // connection was not made in time or refused (a full accept queue shows as a
  // timeout). The links come from an address of their own, as an attacker's would,
  // so that the relay's limits per address meet them and not the well-behaved clients
  // on 127.0.0.1.
  static std::unique_ptr<RawLink> Connect(int port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto link = std::unique_ptr<RawLink>(new RawLink(fd));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return link;
    if (errno != EINPROGRESS || !link->wait(POLLOUT, Clock::now() + timeout)) return nullptr;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? std::move(link) : nullptr;
  }

  ~RawLink() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;

  // The TLS handshake as a client of `tls`, done within `timeout`; false when it failed
  // or the time ran out. From here on Write and Read go through TLS.
  bool Handshake(const TlsClientContext& tls, std::chrono::milliseconds timeout) {
    ssl_ = SSL_new(tls.get());
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    const auto until = Clock::now() + timeout;
    for (;;) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) return true;
      const int err = SSL_get_error(ssl_, rc);
      const short event = err == SSL_ERROR_WANT_READ    ? POLLIN
                          : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                        : 0;
      if (event == 0 || !wait(event, until)) {
        ERR_clear_error();
        closed_ = true;
        return false;
      }
    }
  }

  // Writes all of `bytes` unless `until` passes first or the connection ends; false then
  // (the link is of no further use, as a partly written TLS record cannot be dropped).
  bool Write(std::string_view bytes, Clock::time_point until) {
    while (!bytes.empty()) {
      if (closed_) return false;
      ssize_t n;
      short event = POLLOUT;
      if (ssl_) {
        const int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        n = rc;
        if (rc <= 0) {
          const int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_WANT_READ) {
            event = POLLIN;
          } else if (err != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            closed_ = true;
            return false;
          }
        }
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          closed_ = true;
          return false;
        }
      }
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (!wait(event, until)) return false;
    }
    return true;
  }

  // Appends what arrives within `wait` (at least one read's worth when there is any) to
  // `into`; false once the peer has closed or reset the connection.
  bool Read(std::string* into, std::chrono::milliseconds waitFor) {
    const auto until = Clock::now() + waitFor;
    char buf[16384];
    for (bool got = false;;) {
      if (closed_) return false;
      ssize_t n;
      short event = POLLIN;
      if (ssl_) {
        const int rc = SSL_read(ssl_, buf, sizeof buf);
        n = rc;
        if (rc <= 0) {
          const int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_WANT_WRITE) {
            event = POLLOUT;
          } else if (err != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            closed_ = true;
            return false;
          }
          n = -1;
        }
      } else {
        n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          closed_ = true;
          return false;
        }
      }
      if (n > 0) {
        into->append(buf, static_cast<size_t>(n));
        got = true;
        continue;  // take whatever else is already there
      }
      if (got || !wait(event, until)) return true;
    }
  }

  // Whether the server has closed or reset the connection, learnt without waiting.
  bool Closed() {
    std::string ignored;
    return !Read(&ignored, std::chrono::milliseconds(0));
  }

 private:
  explicit RawLink(int fd) : fd_(fd) {}

  bool wait(short event, Clock::time_point until) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) return false;
      pollfd p{fd_, event, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

}  // namespace testsupport
