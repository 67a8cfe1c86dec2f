// Configuration-file mode of `start`: turning the encrypted configuration file into
// the relay's identity, listen address and TLS material.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bloc/glob_cfg.h"
#include "service/server.h"
#include "utilz/error.h"

namespace cmd {

// What the configuration file contributes to start-up.
struct FileModeSettings {
  std::string relayID;
  std::string relayAlias;
  std::string tlsMode;  // the file's mode as stored
  std::string host;     // trimmed
  std::string port;     // trimmed
  // The server's chain and key; client certificates are required and verified against
  // clientCAPEM (the parsed CA pool) exactly when the trimmed mode is "self-signed",
  // "ca" or "mtls".
  service::TLSConfig tls;
  std::vector<bloc::Ed25519PublicKey> adminPublicKeys;
  std::vector<std::string> adminCertFingerprints;
};

// Opens the configuration at `path` with `passphrase` (trimmed) and builds the
// file-mode settings. On failure the error's message is the complete log line, one of
// "Failed to load config file: %v", "Invalid TLS cert in config: %v", "Invalid TLS key
// in config: %v", "Failed to parse TLS keypair: %v", "mTLS mode configured but CA cert
// is missing", "Invalid CA cert in config: %v", "Failed to append CA cert to pool",
// "Failed decoding admin public key %s: %v", "Failed parsing admin public key %s: %v"
// (%s: the key's id). No secret appears in these messages.
utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase);

}  // namespace cmd
