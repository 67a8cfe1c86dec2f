// The `init` command: creates the relay's identity (relay ID, TLS server certificate and
// key, client CA, Ed25519 admin key pair) and writes it into a new encrypted
// configuration file, in mode "self-signed" (everything made here) or "ca" (server
// certificate, key and CA brought by the operator in a JSON file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace cmd {

// The CA material file of `init --ca-json`. The PEM values are plain PEM texts, kept
// exactly as read.
struct externalCAConfig {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;
  std::string server_private_key_pem;
  std::vector<std::string> admin_certificates_pem;  // one certificate per entry
};

// Splits `text` at commas, trims each piece and drops empty pieces and repeats; the
// result keeps the order of first occurrence.
std::vector<std::string> parseSANs(std::string_view text);

// `prefix`, a hyphen and 8 secure random bytes as 16 lower-case hex digits.
utilz::Result<std::string> randomID(std::string_view prefix);

// The members of a --ca-json text (as loadExternalCAConfig reads them) into `cfg`; no
// member is required here. Errors: the JSON parser's, "expected a JSON object, not
// %s", and those of a member of the wrong type.
utilz::Error parseCAConfigJSON(const std::string& text, externalCAConfig& cfg);

// Reads the JSON object at `path` (member names match regardless of letter case; other
// members are ignored). Errors: "failed to read --ca-json file: %w", "failed to parse
// --ca-json file: %w", "ca_certificate_pem is required in --ca-json",
// "server_certificate_pem is required in --ca-json", "server_private_key_pem is required
// in --ca-json" (tested in that order; blank counts as missing).
utilz::Result<externalCAConfig> loadExternalCAConfig(const std::string& path);

// Checks that the server key belongs to the certificate and that the certificate
// verifies for server authentication, now, against the certificates of `caPEM` as the
// only trust anchors (no intermediates, no host name). Errors:
// "server_certificate_pem/server_private_key_pem mismatch: %w", "failed to parse
// ca_certificate_pem", "failed to parse server_certificate_pem", "failed to parse
// server certificate: %w", "server certificate is not trusted by provided CA: %w".
utilz::Error validateProvidedChain(std::string_view caPEM, std::string_view serverCertPEM,
                                   std::string_view serverKeyPEM);

// The SHA-256 fingerprints (64 lower-case hex digits of the DER) of the administrator
// certificates, in list order with duplicates; blank entries are skipped. Each
// certificate must verify, now and without intermediates, against the certificates of
// `caPEM` for client authentication, the use administrators make of it. An empty list
// gives an empty result without reading `caPEM`. Errors: "failed to parse
// ca_certificate_pem for admin certificate verification", "failed to parse
// admin_certificates_pem[%d]", "failed to parse admin certificate %d: %w", "admin
// certificate %d is not trusted by provided CA: %w" (%d: the index in the list, from 0).
utilz::Result<std::vector<std::string>> computeAdminCertFingerprints(
    const std::vector<std::string>& adminCertPEMs, std::string_view caPEM);

// The DER bytes of the first "CERTIFICATE" block of `pem` (blocks of other types are
// skipped), or nothing.
std::optional<std::string> pemDecodeFirstCertificate(std::string_view pem);

}  // namespace cmd
