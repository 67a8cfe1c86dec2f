#include "certgen/certgen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <set>

namespace certgen {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr readCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr readPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

bool isCritical(X509* x, int nid) {
  const int idx = X509_get_ext_by_NID(x, nid, -1);
  return idx >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, idx)) == 1;
}

struct AltNameLists {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // text form
};

AltNameLists altNames(X509* x) {
  AltNameLists out;
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    int type = 0;
    auto* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
    const std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<std::size_t>(ASN1_STRING_length(s)));
    if (type == GEN_DNS) {
      out.dns.push_back(raw);
    } else if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
      out.ips.push_back(raw.size() == 4 ? text : std::string("[") + text + "]");
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

// Seconds from notBefore to notAfter, and notBefore as Unix time.
struct Validity {
  long long seconds;
  std::time_t not_before;
};

Validity validity(X509* x) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notBefore(x), &tm);
  return {days * 86400LL + secs, timegm(&tm)};
}

// Verifies `leaf` against `ca` as the only trust anchor for `purpose`.
bool verifies(X509* leaf, X509* ca, int purpose) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), ca);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

void expectCommonProfile(X509* x, const std::string& key_pem_type) {
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_NE(pub, nullptr);
  char curve[64] = {};
  EVP_PKEY_get_group_name(pub, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  (void)key_pem_type;
}

TEST(GenerateSelfSignedTLSTest, AlternativeNames) {
  struct Case {
    const char* name;
    std::vector<std::string> sans;
    std::vector<std::string> want_dns;
    std::vector<std::string> want_ips;
  };
  const Case cases[] = {
      {"empty", {}, {"localhost"}, {"127.0.0.1", "[::1]"}},
      {"nothing doubled",
       {"relay.example.org", "10.0.0.5", "localhost", "127.0.0.1"},
       {"relay.example.org", "localhost"},
       {"10.0.0.5", "127.0.0.1", "[::1]"}},
      {"any address", {"0.0.0.0"}, {"localhost"}, {"0.0.0.0", "127.0.0.1", "[::1]"}},
      {"mapped and IPv6 forms",
       {"::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "fd00::7"},
       {"localhost"},
       {"127.0.0.1", "[::1]", "[fd00::7]"}},
      {"names kept as written, not de-duplicated",
       {"Localhost", "a.example", "a.example", "1.2.3.4 ", "01.2.3.4"},
       {"Localhost", "a.example", "a.example", "1.2.3.4 ", "01.2.3.4", "localhost"},
       {"127.0.0.1", "[::1]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = GenerateSelfSignedTLS(c.sans);
    ASSERT_TRUE(made.ok()) << made.error().message();
    X509Ptr cert = readCert(made.value().cert_pem);
    ASSERT_TRUE(cert);
    AltNameLists got = altNames(cert.get());
    EXPECT_EQ(got.dns, c.want_dns);
    EXPECT_EQ(got.ips, c.want_ips);
  }
}

TEST(GenerateSelfSignedTLSTest, RefusesNonASCIIName) {
  auto made = GenerateSelfSignedTLS({"r\u00e9lay.example"});
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().message().starts_with("failed to create certificate: "))
      << made.error().message();
}

TEST(GenerateSelfSignedTLSTest, ServerProfile) {
  const std::time_t before = std::time(nullptr);
  auto made = GenerateSelfSignedTLS({"relay.example.org"});
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(made.value().key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  X509Ptr cert = readCert(made.value().cert_pem);
  ASSERT_TRUE(cert);
  X509* x = cert.get();
  expectCommonProfile(x, "EC PRIVATE KEY");

  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_organizationName), "Orvane Relay");
  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_commonName), "orv-relay");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  Validity v = validity(x);
  EXPECT_EQ(v.seconds, 3650LL * 86400);
  EXPECT_GE(v.not_before, before);
  EXPECT_LE(v.not_before, after);

  EXPECT_EQ(X509_get_key_usage(x), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_TRUE(isCritical(x, NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t{XKU_SSL_SERVER});
  EXPECT_TRUE(isCritical(x, NID_basic_constraints));
  EXPECT_EQ(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_check_ca(x), 0);

  KeyPtr key = readPrivateKey(made.value().key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
  EXPECT_EQ(X509_verify(x, key.get()), 1);
}

TEST(GenerateCATest, CAProfile) {
  auto made = GenerateCA();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(made.value().key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  X509Ptr cert = readCert(made.value().cert_pem);
  ASSERT_TRUE(cert);
  X509* x = cert.get();
  expectCommonProfile(x, "EC PRIVATE KEY");

  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_organizationName), "Orvane Relay CA");
  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_commonName), "orv-relay-ca");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(validity(x).seconds, 3650LL * 86400);
  EXPECT_EQ(X509_get_key_usage(x), uint32_t{KU_KEY_CERT_SIGN | KU_CRL_SIGN});
  EXPECT_EQ(X509_get_extended_key_usage(x), UINT32_MAX) << "no extended key usage";
  EXPECT_TRUE(isCritical(x, NID_basic_constraints));
  EXPECT_NE(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_get_pathlen(x), 1);
  EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), 0);

  KeyPtr key = readPrivateKey(made.value().key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
}

TEST(SignClientCertTest, ClientProfileAndPurpose) {
  auto ca = GenerateCA();
  ASSERT_TRUE(ca.ok());
  auto client_key = GenerateP256Key();
  ASSERT_TRUE(client_key.ok());

  const std::time_t before = std::time(nullptr);
  auto pem = SignClientCert(ca.value().cert_pem, ca.value().key_pem, client_key.value().get(),
                            "client-relay-0123456789abcdef");
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  X509Ptr cert = readCert(pem.value());
  X509Ptr ca_cert = readCert(ca.value().cert_pem);
  ASSERT_TRUE(cert && ca_cert);
  X509* x = cert.get();
  expectCommonProfile(x, "");

  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_organizationName), "Orvane Client");
  EXPECT_EQ(nameEntry(X509_get_subject_name(x), NID_commonName), "client-relay-0123456789abcdef");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(ca_cert.get())), 0);
  Validity v = validity(x);
  EXPECT_EQ(v.seconds, 365LL * 86400);
  EXPECT_GE(v.not_before, before);
  EXPECT_EQ(X509_get_key_usage(x), uint32_t{KU_DIGITAL_SIGNATURE});
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t{XKU_SSL_CLIENT});
  EXPECT_EQ(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
  EXPECT_TRUE(isCritical(x, NID_basic_constraints));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), client_key.value().get()), 1);

  EXPECT_TRUE(verifies(x, ca_cert.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(x, ca_cert.get(), X509_PURPOSE_SSL_SERVER));

  // Another CA does not vouch for it.
  auto other = GenerateCA();
  ASSERT_TRUE(other.ok());
  X509Ptr other_cert = readCert(other.value().cert_pem);
  EXPECT_FALSE(verifies(x, other_cert.get(), X509_PURPOSE_SSL_CLIENT));
}

TEST(SignClientCertTest, Refusals) {
  auto ca = GenerateCA();
  ASSERT_TRUE(ca.ok());
  auto client_key = GenerateP256Key();
  ASSERT_TRUE(client_key.ok());

  // The CA key in PKCS #8 form.
  KeyPtr ca_key = readPrivateKey(ca.value().key_pem);
  ASSERT_TRUE(ca_key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(bio.get(), ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const std::string pkcs8_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));
  ASSERT_TRUE(pkcs8_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  const std::string junk_block =
      "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cert_pem;
    std::string key_pem;
    std::string want;  // whole message, or its prefix when it ends in ": "
  };
  const Case cases[] = {
      {"no certificate block", "not pem", ca.value().key_pem,
       "failed to decode CA certificate PEM"},
      {"certificate does not parse", junk_block, ca.value().key_pem,
       "failed to parse CA certificate: "},
      {"no key block", ca.value().cert_pem, "", "failed to decode CA key PEM"},
      {"PKCS #8 key", ca.value().cert_pem, pkcs8_pem, "failed to parse CA key: "},
      {"key block of junk", ca.value().cert_pem, junk_block, "failed to parse CA key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = SignClientCert(c.cert_pem, c.key_pem, client_key.value().get(), "client-x");
    ASSERT_FALSE(pem.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(pem.error().message().starts_with(c.want)) << pem.error().message();
      EXPECT_TRUE(pem.error().cause());
    } else {
      EXPECT_EQ(pem.error().message(), c.want);
    }
  }
}

TEST(AdminKeypairTest, GeneratesAndParsesBack) {
  auto pair = GenerateAdminKeypair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_TRUE(pair.value().public_key_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pair.value().private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto raw = ParseEd25519PublicKey(pair.value().public_key_pem);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  KeyPtr priv = readPrivateKey(pair.value().private_key_pem);
  ASSERT_TRUE(priv);
  EXPECT_EQ(EVP_PKEY_get_base_id(priv.get()), EVP_PKEY_ED25519);
  Ed25519PublicKey from_private{};
  std::size_t len = from_private.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(priv.get(), from_private.data(), &len), 1);
  EXPECT_EQ(raw.value(), from_private);

  auto again = GenerateAdminKeypair();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value().public_key_pem, pair.value().public_key_pem);
}

TEST(ParseEd25519PublicKeyTest, Refusals) {
  auto p256 = GenerateP256Key();
  ASSERT_TRUE(p256.ok());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), p256.value().get()), 1);
  char* data = nullptr;
  const std::string p256_pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));

  struct Case {
    const char* name;
    std::string pem;
    std::string want;  // whole message, or its prefix when it ends in ": "
  };
  const Case cases[] = {
      {"P-256 key", p256_pem, "key is not Ed25519"},
      {"no block", "", "failed to decode PEM block"},
      {"junk block", "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n-----END PUBLIC KEY-----\n",
       "failed to parse PKIX public key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = ParseEd25519PublicKey(c.pem);
    ASSERT_FALSE(raw.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(raw.error().message().starts_with(c.want)) << raw.error().message();
    } else {
      EXPECT_EQ(raw.error().message(), c.want);
    }
  }
}

TEST(ClientKeyTest, P256KeyAsPKCS8) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto der = MarshalPKCS8PrivateKey(key.value().get());
  ASSERT_TRUE(der.ok()) << der.error().message();
  const auto* p = reinterpret_cast<const unsigned char*>(der.value().data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.value().size()));
  ASSERT_NE(info, nullptr) << "not PKCS #8";
  KeyPtr back(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.value().get()), 1);
}

TEST(RandomSerialNumberTest, BelowTwoTo128AndDistinct) {
  std::set<std::string> seen;
  int wide = 0;
  for (int i = 0; i < 200; ++i) {
    auto serial = randomSerialNumber();
    ASSERT_TRUE(serial.ok());
    EXPECT_LE(BN_num_bits(serial.value().get()), 128);
    EXPECT_FALSE(BN_is_negative(serial.value().get()));
    if (BN_num_bits(serial.value().get()) > 120) ++wide;
    char* hex = BN_bn2hex(serial.value().get());
    seen.insert(hex);
    OPENSSL_free(hex);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_GT(wide, 150) << "serials should spread over the whole 128-bit range";
}

}  // namespace
}  // namespace certgen
