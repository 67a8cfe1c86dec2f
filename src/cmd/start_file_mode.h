// Configuration-file mode of `start`: finding the encrypted configuration file,
// checking the passphrase, and turning the file into the relay's identity, listen
// address and TLS material.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bloc/glob_cfg.h"
#include "service/server.h"
#include "utilz/error.h"

namespace cmd {

inline constexpr std::string_view kDefaultConfigFile = "orv-relay.config";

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

struct ConfigFileProbe {
  std::string path;
  bool exists = false;
};

// Resolves the configuration path: `flagPath` as given when it is not blank; else
// "orv-relay.config" when the working directory has an entry of that name; else
// ORV_CONFIG when set and non-empty; else "orv-relay.config". `exists` tells whether the
// file system has an entry at the result.
ConfigFileProbe configFileExists(const std::string& flagPath);

// The passphrase rule with its minimum length: "%s must be set" when blank, "%s must be
// at least %d characters" under 12 bytes after trimming (both naming ORV_PASSPHRASE).
utilz::Error validatePassphrase(std::string_view passphrase);

// Opens the configuration at `path` with `passphrase` and builds the file-mode
// settings. On failure the error's message is the complete log line, starting with
// "Failed to load config file: " when the file cannot be read, opened or parsed.
utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase);

}  // namespace cmd
