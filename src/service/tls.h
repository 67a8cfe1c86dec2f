// TLS material of the relay's server: the checks that turn PEM material into what the
// server is given.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace service {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate pool: every "CERTIFICATE" block of `pem` that parses, in order. Blocks
// of other types and certificates that do not parse are skipped; reading ends at the
// first malformed PEM block. Empty when nothing could be added.
std::vector<X509Ptr> ParseCertificatePool(std::string_view pem);

// `certs` as concatenated "CERTIFICATE" PEM blocks.
std::string EncodeCertificatesPEM(const std::vector<X509Ptr>& certs);

// The SHA-256 digest of a certificate's DER encoding as 64 lower-case hex digits:
// the form of administrator certificate fingerprints.
std::string CertFingerprintOfDER(std::string_view der);

// A server key pair in the form the server loads without surprises.
struct KeyPairPEM {
  std::string certChainPEM;   // every "CERTIFICATE" block of the input, leaf first
  std::string privateKeyPEM;  // "PRIVATE KEY" (PKCS #8)
};

// Builds a key pair from a certificate chain (leaf first; blocks of other types are
// skipped) and a private key: the first block whose type is "PRIVATE KEY" or ends in
// " PRIVATE KEY", an RSA, ECDSA or Ed25519 key in PKCS #1, SEC 1 or PKCS #8 form
// (encrypted keys are refused). Errors: "no certificate found in certificate input",
// "failed to parse certificate: %v", "no private key found in key input", "failed to
// parse private key", "private key does not match certificate".
utilz::Result<KeyPairPEM> LoadKeyPair(std::string_view certChainPEM, std::string_view keyPEM);

// The secret the relay's session tickets are sealed with: the DER encoding of the
// server's private key (PEM), from which the server derives a ticket key per period
// under a label of its own. Every start with the same key, and every relay holding it,
// takes the others' tickets; nothing new is stored. Empty when the key does not parse.
std::string TicketSecretOfKey(std::string_view privateKeyPEM);

}  // namespace service
