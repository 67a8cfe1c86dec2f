#include "service/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "transport/tls.h"

namespace service {
namespace {

// The DER of a private key must not outlive its use: every copy is wiped.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
  ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
};

// The PEM blocks of `pem` in order, up to the end or the first malformed block.
std::vector<PemBlock> pemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back(
        {name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  ERR_clear_error();
  return blocks;
}

// A certificate from DER that must hold nothing else.
X509Ptr parseCertificateDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::string pemOf(const char* type, const unsigned char* der, size_t len) {
  // Secure memory BIO: its buffer is wiped when freed (this may be a private key).
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio || PEM_write_bio(bio.get(), type, "", der, static_cast<long>(len)) <= 0) return "";
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace

std::vector<X509Ptr> ParseCertificatePool(std::string_view pem) {
  std::vector<X509Ptr> pool;
  for (const PemBlock& b : pemBlocks(pem)) {
    if (b.type != "CERTIFICATE" || !b.headers.empty()) continue;
    if (X509Ptr cert = parseCertificateDER(b.der)) pool.push_back(std::move(cert));
  }
  return pool;
}

std::string EncodeCertificatesPEM(const std::vector<X509Ptr>& certs) {
  std::string out;
  for (const X509Ptr& cert : certs) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) continue;
    out += pemOf("CERTIFICATE", der, static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  return out;
}

utilz::Result<KeyPairPEM> LoadKeyPair(std::string_view certChainPEM, std::string_view keyPEM) {
  KeyPairPEM pair;
  X509Ptr leaf;
  for (const PemBlock& b : pemBlocks(certChainPEM)) {
    if (b.type != "CERTIFICATE") continue;
    if (!leaf) {
      leaf = parseCertificateDER(b.der);
      if (!leaf) {
        return utilz::Error::New("failed to parse certificate: malformed leaf certificate");
      }
    }
    pair.certChainPEM +=
        pemOf("CERTIFICATE", reinterpret_cast<const unsigned char*>(b.der.data()), b.der.size());
  }
  if (!leaf) return utilz::Error::New("no certificate found in certificate input");

  const PemBlock* keyBlock = nullptr;
  const std::vector<PemBlock> keyBlocks = pemBlocks(keyPEM);
  for (const PemBlock& b : keyBlocks) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) return utilz::Error::New("no private key found in key input");
  // Headers mean a legacy encrypted key; d2i_AutoPrivateKey reads PKCS #8, PKCS #1 and
  // SEC 1 and never prompts for a password.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyBlock->headers.empty()
          ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size()))
          : nullptr,
      EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return utilz::Error::New("failed to parse private key");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return utilz::Error::New("private key does not match certificate");
  }
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
  if (len <= 0) {
    ERR_clear_error();
    return utilz::Error::New("failed to parse private key");
  }
  pair.privateKeyPEM = pemOf("PRIVATE KEY", der, static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return pair;
}

std::string CertFingerprintOfDER(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string TicketSecretOfKey(std::string_view privateKeyPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())), BIO_free);
  if (!in) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return {};
  }
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string secret(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return secret;
}

}  // namespace service
