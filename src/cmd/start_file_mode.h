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
  service::TLSConfig tls;
  std::vector<bloc::Ed25519PublicKey> adminPublicKeys;
  std::vector<std::string> adminCertFingerprints;
};

// Opens the configuration at `path` with `passphrase` (trimmed) and builds the
// file-mode settings. On failure the error's message is the complete log line:
// "Failed to load config file: %v" when the file cannot be read, opened, parsed or
// turned into TLS settings by this build.
utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase);

}  // namespace cmd
