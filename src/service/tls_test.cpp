#include "service/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "certgen/certgen.h"
#include "tests/support/pem.h"

namespace service {
namespace {

using ::testing::StartsWith;

std::string pemOfKey(EVP_PKEY* key, const char* form) {
  BIO* out = BIO_new(BIO_s_mem());
  if (std::string(form) == "traditional") {
    PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else if (std::string(form) == "encrypted") {
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("secret"));
  } else {
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

// A self-signed certificate for `key`.
std::string selfSigned(EVP_PKEY* key, const EVP_MD* md) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, md);
  std::string pem = testsupport::certificatePEM(x);
  X509_free(x);
  return pem;
}

TEST(LoadKeyPairTest, KeyFormsAndFailures) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  certgen::CertAndKey ec = certgen::GenerateSelfSignedTLS({}).value();
  const std::string rsaCert = selfSigned(rsa, EVP_sha256());
  const std::string edCert = selfSigned(ed, nullptr);
  struct Case {
    const char* name;
    std::string cert, key;
    const char* err;
  };
  const Case cases[] = {
      {"RSA PKCS #1", rsaCert, pemOfKey(rsa, "traditional"), nullptr},
      {"RSA PKCS #8", rsaCert, pemOfKey(rsa, "pkcs8"), nullptr},
      {"ECDSA SEC 1", ec.cert_pem, ec.key_pem, nullptr},
      {"Ed25519 PKCS #8", "junk\n" + edCert + ec.cert_pem, pemOfKey(ed, "pkcs8"), nullptr},
      {"encrypted key", rsaCert, pemOfKey(rsa, "encrypted"), "failed to parse private key"},
      {"key of another certificate", rsaCert, ec.key_pem, "private key does not match certificate"},
      {"inputs switched", ec.key_pem, ec.cert_pem, "no certificate found in certificate input"},
      {"no key", ec.cert_pem, ec.cert_pem, "no private key found in key input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoadKeyPair(c.cert, c.key);
    if (c.err) {
      EXPECT_EQ(pair.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_THAT(pair.value().privateKeyPEM, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_THAT(pair.value().certChainPEM, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  }
  // Only the certificate blocks of the chain are kept, in order.
  auto chain = LoadKeyPair(edCert + ec.key_pem + ec.cert_pem, pemOfKey(ed, "pkcs8"));
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain.value().certChainPEM, edCert + ec.cert_pem);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ed);
}

TEST(CertificatePoolTest, SkipsWhatIsNotACertificate) {
  certgen::CertAndKey a = certgen::GenerateCA().value();
  certgen::CertAndKey b = certgen::GenerateCA().value();
  const std::string bogus = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto pool = ParseCertificatePool("noise\n" + a.cert_pem + a.key_pem + bogus + b.cert_pem);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(EncodeCertificatesPEM(pool), a.cert_pem + b.cert_pem);
  EXPECT_TRUE(ParseCertificatePool("no pem at all").empty());
  EXPECT_TRUE(ParseCertificatePool(a.key_pem).empty());
}

}  // namespace
}  // namespace service
