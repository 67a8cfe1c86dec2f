// The `export` command: seals a connection package for a client application (the
// relay's address and identity, the server and CA certificates, in mode "self-signed" a
// client certificate and key issued for this export, on request the administrator's
// key) under the share password, and writes it as a binary file, as one base64 line on
// standard output, or hidden in the connection picture (a PNG with an "oRVs" chunk).
//
// Inside the package certificates and keys are DER; the configuration file holds them as
// base64 of PEM texts, which the two helpers below convert.
#pragma once

#include <string>
#include <string_view>

#include "utilz/error.h"

namespace cmd {

// The DER of the certificate in the first PEM block of `text`, a configuration member
// holding base64 of a PEM certificate. Errors: "empty cert value", "base64 decode failed:
// %w", "invalid PEM certificate" (no block, or not a "CERTIFICATE"), "parse certificate
// failed: %w".
utilz::Result<std::string> pemCertBase64ToDER(std::string_view text);

// The PKCS #8 DER of the private key in the first PEM block of `text` (any block type),
// a configuration member holding base64 of a PEM PKCS #8 key. Errors: "admin private key
// is empty in config", "base64 decode failed: %w", "invalid PEM private key", "parse
// PKCS8 private key failed: %w", "marshal PKCS8 private key failed: %w".
utilz::Result<std::string> pemPrivateKeyBase64ToPKCS8DER(std::string_view text);

}  // namespace cmd
