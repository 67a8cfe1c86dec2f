/*
 * Generates and reads keys and X.509 certificates with OpenSSL. It can make a self-signed server
 * TLS certificate whose alternative names always include localhost and both loopback addresses, a
 * self-signed CA, client certificates signed by a CA given as PEM, and Ed25519 admin key pairs
 * whose public half can be parsed back to raw bytes. A Profile fixes each kind's subject, lifetime
 * and extensions. buildCertificate fills and signs from a profile, and the PEM helpers encode the
 * result. Failures take the newest OpenSSL error from the thread's queue and wrap it with the
 * caller's context.
 */
#include "certgen/certgen.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

namespace certgen {
namespace {

using utilz::Error;

// OpenSSL plumbing.

struct X509Free {
  // Deleters for unique_ptr, so every OpenSSL object is freed on each early error return.
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct NamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct AkidFree {
  void operator()(AUTHORITY_KEYID* a) const { AUTHORITY_KEYID_free(a); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* d) const { OSSL_DECODER_CTX_free(d); }
};

// The most recent OpenSSL error of this thread (`fallback` when there is none);
// clears the queue.
Error opensslError(std::string_view fallback) {
  unsigned long code = 0;
  // Pops the whole queue and keeps the last code. The queue is then empty, so a stale error cannot
  // surface in a later call.
  for (unsigned long e; (e = ERR_get_error()) != 0;) code = e;
  if (code == 0) return Error::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(buf);
}

// Everything written to a memory BIO by `write`, or nothing when it fails.
template <typename WriteFn>
std::optional<std::string> toText(WriteFn write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The OpenSSL writers passed in return 1 on success. Any other value, or a failed BIO
  // allocation, yields nothing.
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers into the BIO's own buffer, so it is copied into the string before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

// The payload of the first PEM block in `text`, whatever its type, or nothing.
std::optional<std::string> firstPemBlock(std::string_view text) {
  // A read-only BIO over the caller's bytes. Nothing is copied until a block is found.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Cleared on both outcomes, so a failed search leaves no error behind for a later opensslError
  // to report.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

utilz::Result<X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return opensslError("malformed certificate");
  // The DER must be exactly one certificate. Bytes left after it fail the parse even though
  // d2i_X509 succeeded.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("trailing data after certificate");
  }
  return cert;
}

// Checks that `der` starts like an RFC 5915 ECPrivateKey: SEQUENCE { INTEGER 1,
// OCTET STRING, ... }. A PKCS #8 PrivateKeyInfo (INTEGER 0, then a SEQUENCE)
// fails.
Error checkSec1Layout(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  // Each call decodes one header and moves p to the start of its contents. Bit 0x80 of the result
  // marks a decoding error.
  const auto next = [&](int want_tag) {
    const int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    return (r & 0x80) == 0 && cls == V_ASN1_UNIVERSAL && tag == want_tag;
  };
  const Error not_sec1 = Error::New("not an EC private key in SEC 1 form");
  // After the SEQUENCE header p sits at its first element, so the INTEGER read next is the
  // version.
  if (!next(V_ASN1_SEQUENCE) || !next(V_ASN1_INTEGER)) return not_sec1;
  const unsigned char* version = p;
  const long version_len = len;
  // Skips the version's contents, since ASN1_get_object passes only the header.
  p += len;
  if (!next(V_ASN1_OCTET_STRING)) return not_sec1;
  // The layout is checked before the version. A PKCS #8 key therefore fails at the OCTET STRING
  // step and is reported as not SEC 1, not as version 0. A multi-byte version prints as -1.
  if (version_len != 1 || version[0] != 1) {
    return Error::New(
        fmt::format("unknown EC private key version {}", version_len == 1 ? version[0] : -1));
  }
  return {};
}

// An EC private key in its SEC 1 ("EC PRIVATE KEY") DER form; other forms are
// refused.
utilz::Result<KeyPtr> parseECPrivateKey(const std::string& der) {
  if (Error err = checkSec1Layout(der)) {
    // Drops whatever ASN1_get_object queued, because the returned error already says what failed.
    ERR_clear_error();
    return err;
  }
  EVP_PKEY* key = nullptr;
  // "type-specific" selects the SEC 1 structure for EC keys. The decoded key is written into `key`
  // only when decoding succeeds.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!dctx) return opensslError("no decoder for EC private keys");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    return opensslError("malformed EC private key");
  }
  return KeyPtr(key);
}

utilz::Result<KeyPtr> newKey(const char* type, const char* curve) {
  // Ed25519 needs no curve, so the call without a curve argument is used when `curve` is null.
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (key == nullptr) return opensslError("key generation failed");
  return KeyPtr(key);
}

// Subject alternative names.

// Addresses are raw bytes: 4 for IPv4 (IPv4-mapped IPv6 addresses included), 16
// for IPv6.
std::optional<std::string> parseIP(const std::string& text) {
  unsigned char buf[16];
  // IPv4 text is tried first. Its 4 bytes land at the start of buf.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) {
      return std::string(reinterpret_cast<char*>(buf + 12), 4);
    }
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// Linear scan that keeps insertion order. A value already present is skipped.
void appendUnique(std::vector<std::string>& list, const std::string& value) {
  for (const std::string& v : list) {
    if (v == value) return;
  }
  list.push_back(value);
}

void appendUniqueIP(std::vector<std::string>& list, const std::string& addr) {
  appendUnique(list, addr);  // addresses are already in one canonical byte form
}

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw bytes
};

AltNames serverAltNames(const std::vector<std::string>& sans) {
  AltNames names;
  for (const std::string& entry : sans) {
    if (std::optional<std::string> ip = parseIP(entry)) {
      names.ips.push_back(*ip);
    } else {
      names.dns.push_back(entry);
    }
  }
  appendUnique(names.dns, "localhost");
  // The literals always parse, so dereferencing the optional cannot meet an empty one.
  appendUniqueIP(names.ips, *parseIP("127.0.0.1"));
  appendUniqueIP(names.ips, *parseIP("::1"));
  return names;
}

Error addAltNames(X509* cert, const AltNames& names) {
  // GENERAL_NAMES_free frees the stack together with every name pushed onto it, so names added
  // before a failure are released too.
  std::unique_ptr<GENERAL_NAMES, NamesFree> gens(sk_GENERAL_NAME_new_null());
  if (!gens) return opensslError("cannot allocate names");
  const auto add = [&](int type, const std::string& value) -> bool {
    ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_STRING_free(s);
      return false;
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) {
      ASN1_STRING_free(s);
      return false;
    }
    // set0 hands `s` to `gen`. From here on only `gen` is freed if the push fails.
    GENERAL_NAME_set0_value(gen, type, s);
    if (sk_GENERAL_NAME_push(gens.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return false;
    }
    return true;
  };
  for (const std::string& dns : names.dns) {
    for (char c : dns) {
      // IA5String holds only 7-bit characters, so a name with any byte above 0x7f is refused
      // before anything is encoded.
      if (static_cast<unsigned char>(c) > 0x7f) {
        return Error::New(fmt::format("\"{}\" cannot be encoded as an IA5String", dns));
      }
    }
    if (!add(GEN_DNS, dns)) return opensslError("cannot add DNS name");
  }
  for (const std::string& ip : names.ips) {
    if (!add(GEN_IPADD, ip)) return opensslError("cannot add IP address");
  }
  // add1 encodes its own copy of the names. `gens` is still freed by its unique_ptr when this
  // function returns.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return opensslError("cannot add subject alternative names");
  }
  return {};
}

// Certificates.

struct Profile {
  // The extension strings use OpenSSL's configuration syntax and are handed to
  // X509V3_EXT_nconf_nid as written.
  std::string_view organization;
  std::string_view common_name;
  std::chrono::hours validity;
  const char* key_usage;
  const char* ext_key_usage;  // or nullptr
  const char* basic_constraints;
  bool subject_key_id;        // set on CA certificates
  const AltNames* alt_names;  // or nullptr
};

// 87600 hours is 3650 days. The alternative names stay null here and are supplied per call by
// GenerateSelfSignedTLS.
const Profile kServerProfile{"Orvane Relay",
                             "orv-relay",
                             std::chrono::hours(87600),
                             "critical,digitalSignature,keyEncipherment",
                             "serverAuth",
                             "critical,CA:FALSE",
                             false,
                             nullptr};
// pathlen:1 lets this CA sign at most one level of intermediate CA below it. Its subject key
// identifier lets issued certificates name it.
const Profile kCAProfile{"Orvane Relay CA",
                         "orv-relay-ca",
                         std::chrono::hours(87600),
                         "critical,keyCertSign,cRLSign",
                         nullptr,
                         "critical,CA:TRUE,pathlen:1",
                         true,
                         nullptr};
// 8760 hours is 365 days. The common name is empty because SignClientCert supplies the client ID
// instead.
const Profile kClientProfile{"Orvane Client",
                             "",
                             std::chrono::hours(8760),
                             "critical,digitalSignature",
                             "clientAuth",
                             "critical,CA:FALSE",
                             false,
                             nullptr};

// PrintableString when every character allows it, UTF8String otherwise.
int nameStringType(std::string_view s) {
  for (char c : s) {
    // The ranges cover ' ( ) and + , - . /. Any other character, such as '_' or '@', switches the
    // whole value to UTF8String.
    const bool printable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || (c >= '\'' && c <= ')') ||
                           (c >= '+' && c <= '/') || c == ' ' || c == ':' || c == '=' || c == '?' ||
                           c == '*';
    if (!printable) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

Error addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // No configuration database is passed, so `value` must be complete in itself. `ctx` supplies the
  // certificates that "hash" reads from.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return opensslError(fmt::format("cannot add extension {}", OBJ_nid2sn(nid)));
  }
  return {};
}

// Fills and signs a certificate for `subject_key` with `profile`. `issuer` is
// null for a self-signed certificate; `signer` is the key that signs.
utilz::Result<X509Ptr> buildCertificate(const Profile& profile, std::string_view common_name,
                                        EVP_PKEY* subject_key, const BIGNUM* serial, X509* issuer,
                                        EVP_PKEY* signer) {
  X509Ptr cert(X509_new());
  if (!cert) return opensslError("cannot allocate certificate");
  X509* x = cert.get();
  const std::time_t now = std::time(nullptr);
  // The lifetime in seconds: 8760 hours gives 31,536,000 seconds after now.
  const std::time_t until =
      now + std::chrono::duration_cast<std::chrono::seconds>(profile.validity).count();

  X509_NAME* name = X509_get_subject_name(x);
  const auto addName = [&](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, nameStringType(value),
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The subject name is filled before the issuer name is set, because a self-signed certificate
  // copies its own subject as issuer. The chain stops at the first failure.
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) == nullptr ||
      ASN1_TIME_set(X509_getm_notBefore(x), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), until) == nullptr ||
      !addName(NID_organizationName, profile.organization) ||
      (!common_name.empty() && !addName(NID_commonName, common_name)) ||
      X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_set_pubkey(x, subject_key) != 1) {
    return opensslError("cannot fill certificate fields");
  }

  X509V3_CTX ctx;
  // The public key was set above. This order matters because the subject key identifier "hash" is
  // computed from the subject certificate's key.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  if (Error err = addExt(x, &ctx, NID_key_usage, profile.key_usage)) return err;
  if (profile.ext_key_usage != nullptr) {
    if (Error err = addExt(x, &ctx, NID_ext_key_usage, profile.ext_key_usage)) return err;
  }
  if (Error err = addExt(x, &ctx, NID_basic_constraints, profile.basic_constraints)) return err;
  if (profile.subject_key_id) {
    if (Error err = addExt(x, &ctx, NID_subject_key_identifier, "hash")) return err;
  }
  // An issued certificate names its issuer's key when the issuer says what it
  // is.
  if (issuer != nullptr) {
    // Only issuers that carry a subject key identifier get one named. The CA profile sets it, so
    // client certificates signed by a generated CA carry it.
    if (const ASN1_OCTET_STRING* issuer_id = X509_get0_subject_key_id(issuer)) {
      std::unique_ptr<AUTHORITY_KEYID, AkidFree> akid(AUTHORITY_KEYID_new());
      // The duplicated identifier belongs to akid and is freed with it.
      if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(issuer_id)) == nullptr ||
          X509_add1_ext_i2d(x, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) !=
              1) {
        return opensslError("cannot add authority key identifier");
      }
    }
  }
  if (profile.alt_names != nullptr) {
    if (Error err = addAltNames(x, *profile.alt_names)) return err;
  }

  // X509_sign returns the signature length, so anything up to 0 means failure.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) return opensslError("signing failed");
  return cert;
}

utilz::Result<std::string> certificatePem(X509* cert) {
  std::optional<std::string> pem = toText([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  if (!pem) return opensslError("cannot encode certificate");
  return *pem;
}

utilz::Result<std::string> ecPrivateKeyPem(EVP_PKEY* key) {
  std::optional<std::string> pem = toText([&](BIO* b) {
    // The traditional writer emits the SEC 1 "EC PRIVATE KEY" form, the only one parseECPrivateKey
    // accepts. A CA key from GenerateCA can therefore be read back by SignClientCert.
    return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!pem) return opensslError("cannot encode EC private key");
  return *pem;
}

struct SelfSignedErrors {
  std::string_view key;
  std::string_view cert;
  std::string_view marshal;
};

// One key is both subject and signer, and the null issuer makes the certificate self-signed. A
// serial error is passed on as is, since randomSerialNumber already adds its own context.
utilz::Result<CertAndKey> selfSigned(const Profile& profile, const SelfSignedErrors& texts) {
  utilz::Result<KeyPtr> key = newKey("EC", "P-256");
  if (!key.ok()) return Error::Wrap(texts.key, key.error());
  utilz::Result<BignumPtr> serial = randomSerialNumber();
  if (!serial.ok()) return serial.error();
  utilz::Result<X509Ptr> cert = buildCertificate(profile, profile.common_name, key.value().get(),
                                                 serial.value().get(), nullptr, key.value().get());
  if (!cert.ok()) return Error::Wrap(texts.cert, cert.error());
  utilz::Result<std::string> cert_pem = certificatePem(cert.value().get());
  if (!cert_pem.ok()) return Error::Wrap(texts.cert, cert_pem.error());
  utilz::Result<std::string> key_pem = ecPrivateKeyPem(key.value().get());
  if (!key_pem.ok()) return Error::Wrap(texts.marshal, key_pem.error());
  return CertAndKey{std::move(cert_pem).value(), std::move(key_pem).value()};
}

}  // namespace

utilz::Result<KeyPtr> GenerateP256Key() { return newKey("EC", "P-256"); }

utilz::Result<std::string> MarshalPKCS8PrivateKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* info = key != nullptr ? EVP_PKEY2PKCS8(key) : nullptr;
  // A null key or a failed conversion leaves len at -1 or less, which the check below reports.
  const int len = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return opensslError("cannot encode private key as PKCS #8");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  // The key bytes are wiped before the buffer is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

utilz::Result<BignumPtr> randomSerialNumber() {
  BignumPtr limit(BN_new());
  BignumPtr serial(BN_new());
  // Setting bit 128 makes limit 2^128, so the serial is drawn uniformly from [0, 2^128).
  if (!limit || !serial || BN_set_bit(limit.get(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1) {
    return Error::Wrap("failed to generate serial number",
                       opensslError("secure random source failed"));
  }
  return serial;
}

utilz::Result<CertAndKey> GenerateSelfSignedTLS(const std::vector<std::string>& sans) {
  const AltNames names = serverAltNames(sans);
  Profile profile = kServerProfile;
  // The profile points at the local `names`, which outlives the selfSigned call that reads it.
  profile.alt_names = &names;
  return selfSigned(profile, {"failed to generate ECDSA key", "failed to create certificate",
                              "failed to marshal private key"});
}

utilz::Result<CertAndKey> GenerateCA() {
  return selfSigned(kCAProfile, {"failed to generate CA key", "failed to create CA certificate",
                                 "failed to marshal CA key"});
}

utilz::Result<std::string> SignClientCert(std::string_view ca_cert_pem, std::string_view ca_key_pem,
                                          EVP_PKEY* client_public_key, std::string_view client_id) {
  // Only the first PEM block of each input is used; anything after it is ignored.
  std::optional<std::string> cert_der = firstPemBlock(ca_cert_pem);
  if (!cert_der) return Error::New("failed to decode CA certificate PEM");
  utilz::Result<X509Ptr> ca = parseCertificate(*cert_der);
  if (!ca.ok()) return Error::Wrap("failed to parse CA certificate", ca.error());

  std::optional<std::string> key_der = firstPemBlock(ca_key_pem);
  if (!key_der) return Error::New("failed to decode CA key PEM");
  utilz::Result<KeyPtr> ca_key = parseECPrivateKey(*key_der);
  // The decoded key bytes are wiped whether or not parsing succeeded.
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!ca_key.ok()) return Error::Wrap("failed to parse CA key", ca_key.error());

  utilz::Result<BignumPtr> serial = randomSerialNumber();
  if (!serial.ok()) return serial.error();
  // The key is checked only after a serial has been drawn, so a null key still costs one random
  // draw.
  if (client_public_key == nullptr) {
    return Error::Wrap("failed to sign client certificate", Error::New("no public key"));
  }
  utilz::Result<X509Ptr> cert =
      buildCertificate(kClientProfile, client_id, client_public_key, serial.value().get(),
                       ca.value().get(), ca_key.value().get());
  if (!cert.ok()) return Error::Wrap("failed to sign client certificate", cert.error());
  utilz::Result<std::string> pem = certificatePem(cert.value().get());
  if (!pem.ok()) return Error::Wrap("failed to sign client certificate", pem.error());
  return pem;
}

utilz::Result<AdminKeypair> GenerateAdminKeypair() {
  utilz::Result<KeyPtr> key = newKey("ED25519", nullptr);
  if (!key.ok()) return Error::Wrap("failed to generate Ed25519 keypair", key.error());
  EVP_PKEY* k = key.value().get();
  // PEM_write_bio_PrivateKey writes the PKCS #8 "PRIVATE KEY" form.
  std::optional<std::string> priv = toText([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!priv) {
    return Error::Wrap("failed to marshal Ed25519 private key",
                       opensslError("cannot encode private key"));
  }
  // The public half is written as a SubjectPublicKeyInfo "PUBLIC KEY" block, the form
  // ParseEd25519PublicKey reads back.
  std::optional<std::string> pub = toText([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k); });
  if (!pub) {
    return Error::Wrap("failed to marshal Ed25519 public key",
                       opensslError("cannot encode public key"));
  }
  return AdminKeypair{std::move(*pub), std::move(*priv)};
}

utilz::Result<Ed25519PublicKey> ParseEd25519PublicKey(std::string_view pem) {
  std::optional<std::string> der = firstPemBlock(pem);
  if (!der) return Error::New("failed to decode PEM block");
  const auto* begin = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* p = begin;
  // d2i_PUBKEY moves p past what it decoded. The check below uses that position to find trailing
  // bytes.
  KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    return Error::Wrap("failed to parse PKIX public key", opensslError("malformed public key"));
  }
  if (p != begin + der->size()) {
    return Error::Wrap("failed to parse PKIX public key",
                       Error::New("trailing data after public key"));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::New("key is not Ed25519");
  }
  Ed25519PublicKey raw{};
  std::size_t len = raw.size();
  // The raw key must fill Ed25519PublicKey exactly; a shorter length is refused.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) != 1 || len != raw.size()) {
    return Error::Wrap("failed to parse PKIX public key", opensslError("bad Ed25519 key"));
  }
  return raw;
}

}  // namespace certgen
