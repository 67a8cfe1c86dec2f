// Preloaded into a server (LD_PRELOAD) for one measurement, never into a deployment:
// what an idle TLS connection would hold if the TLS layer of gRPC let OpenSSL release
// its record buffers between records (SSL_MODE_RELEASE_BUFFERS) and, with
// ORV_BENCH_BIO_BYTES=N, gave its BIO pair N bytes a side instead of OpenSSL's 17 KiB.
// gRPC 1.51 offers neither setting; see bench/README.md ("What holds the targets back").
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdlib>

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

size_t bioBytes() {
  static const size_t bytes = [] {
    const char* v = std::getenv("ORV_BENCH_BIO_BYTES");
    return v ? static_cast<size_t>(std::strtoul(v, nullptr, 10)) : 0;
  }();
  return bytes;
}

}  // namespace

extern "C" {

SSL* SSL_new(SSL_CTX* ctx) {
  static auto real = next<SSL* (*)(SSL_CTX*)>("SSL_new");
  SSL* ssl = real(ctx);
  if (ssl != nullptr && std::getenv("ORV_BENCH_KEEP_BUFFERS") == nullptr) {
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  }
  return ssl;
}

int BIO_new_bio_pair(BIO** bio1, size_t size1, BIO** bio2, size_t size2) {
  static auto real = next<int (*)(BIO**, size_t, BIO**, size_t)>("BIO_new_bio_pair");
  if (bioBytes() > 0) {
    if (size1 == 0) size1 = bioBytes();
    if (size2 == 0) size2 = bioBytes();
  }
  return real(bio1, size1, bio2, size2);
}

}  // extern "C"
