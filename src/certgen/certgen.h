// The relay's own key material: a self-signed TLS server certificate, a private
// CA that issues client certificates, client certificates signed by it, and the
// administrator's Ed25519 key pair.
//
// Elliptic-curve keys are ECDSA P-256; certificates are X.509 v3 signed with
// ECDSA-with-SHA256, with a random serial below 2^128 and valid from the moment
// of creation. Outputs are PEM texts: "CERTIFICATE", "EC PRIVATE KEY" (SEC 1
// with the named curve and the public key), "PRIVATE KEY" (PKCS #8) and "PUBLIC
// KEY" (SubjectPublicKeyInfo).
//
// Profiles:
//   server  O=Orvane Relay, CN=orv-relay; self-signed; valid 87600 h; digital signature and
//           key encipherment; server authentication; not a CA; alternative names below
//   CA      O=Orvane Relay CA, CN=orv-relay-ca; self-signed; valid 87600 h; certificate and
//           CRL signing; a CA with path length 1
//   client  O=Orvane Client, CN=the client ID; issued by the CA; valid 8760 h; digital
//           signature; client authentication; not a CA
//
// Every operation returns all of its outputs or an error. No state; any thread.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace certgen {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct BignumFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

struct CertAndKey {
  std::string cert_pem;  // "CERTIFICATE"
  std::string key_pem;   // "EC PRIVATE KEY"
};

struct AdminKeypair {
  std::string public_key_pem;   // "PUBLIC KEY"
  std::string private_key_pem;  // "PRIVATE KEY"
};

using Ed25519PublicKey = std::array<uint8_t, 32>;

// The self-signed server certificate and its key. Subject alternative names:
// each entry of `sans` that is an IPv4 or IPv6 address becomes an IP entry,
// every other entry a DNS entry kept as written, in the given order; then
// "localhost", 127.0.0.1 and ::1 are added unless already present (an IPv4
// address equals its IPv4-mapped IPv6 form). Errors: "failed to generate ECDSA
// key: %w", "failed to generate serial number: %w", "failed to create
// certificate: %w" (also for a DNS name that is not ASCII), "failed to marshal
// private key: %w".
utilz::Result<CertAndKey> GenerateSelfSignedTLS(const std::vector<std::string>& sans);

// The private CA certificate and its key. Errors: "failed to generate CA key:
// %w", "failed to generate serial number: %w", "failed to create CA
// certificate: %w", "failed to marshal CA key: %w".
utilz::Result<CertAndKey> GenerateCA();

// A client certificate for `client_public_key` with common name `client_id`,
// issued and signed by the CA. The first PEM block of each text is used
// whatever its type; the CA key must be an "EC PRIVATE KEY" structure (PKCS #8
// is refused). Errors: "failed to decode CA certificate PEM", "failed to parse
// CA certificate: %w", "failed to decode CA key PEM", "failed to parse CA key:
// %w", "failed to generate serial number: %w", "failed to sign client
// certificate: %w".
utilz::Result<std::string> SignClientCert(std::string_view ca_cert_pem, std::string_view ca_key_pem,
                                          EVP_PKEY* client_public_key, std::string_view client_id);

// A fresh Ed25519 key pair, public key first. Errors: "failed to generate
// Ed25519 keypair: %w", "failed to marshal Ed25519 private key: %w", "failed to
// marshal Ed25519 public key: %w".
utilz::Result<AdminKeypair> GenerateAdminKeypair();

// The raw key of the SubjectPublicKeyInfo in the first PEM block of `pem` (its
// type is not tested). Errors: "failed to decode PEM block", "failed to parse
// PKIX public key: %w", "key is not Ed25519".
utilz::Result<Ed25519PublicKey> ParseEd25519PublicKey(std::string_view pem);

// A new ECDSA P-256 key pair from the secure random source, for a client
// certificate. The error is the library's cause alone; callers add their own
// context.
utilz::Result<KeyPtr> GenerateP256Key();

// `key`'s private key as PKCS #8 DER. The error is the library's cause alone.
utilz::Result<std::string> MarshalPKCS8PrivateKey(EVP_PKEY* key);

// A uniformly random integer in [0, 2^128). Error: "failed to generate serial
// number: %w".
utilz::Result<BignumPtr> randomSerialNumber();

}  // namespace certgen
