// PEM text of OpenSSL objects, for tests that build their own certificates and keys.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace testsupport {

// What `write` puts into a memory BIO, as text.
template <typename Write>
std::string writtenPEM(Write write) {
  BIO* out = BIO_new(BIO_s_mem());
  write(out);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

inline std::string certificatePEM(X509* cert) {
  return writtenPEM([&](BIO* out) { PEM_write_bio_X509(out, cert); });
}

// PKCS #8, unencrypted.
inline std::string privateKeyPEM(EVP_PKEY* key) {
  return writtenPEM(
      [&](BIO* out) { PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace testsupport
