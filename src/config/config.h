// The relay configuration file: the record RelayConfig, its JSON form, where
// the file is looked for, the passphrase rule, and saving and loading it sealed
// in the passphrase envelope (crypto/envelope.h).
//
// JSON form: members in the order of the record below, two-space indentation,
// no trailing newline, strings escaped by utilz::QuoteJSON (<, > and & as
// \u003c, \u003e, \u0026). Members marked "omitted when empty" are left out
// when empty; an empty `admin_public_keys` is written as null. On reading,
// member names match regardless of ASCII letter case, unknown members are
// ignored, null and missing members leave the field at its zero value.
//
// The operations share no state; they run on the command's thread before any
// server work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace config {

inline constexpr std::string_view kDefaultConfigFile = "orv-relay.config";
inline constexpr std::string_view kEnvConfig = "ORV_CONFIG";
inline constexpr std::string_view kEnvPassphrase = "ORV_PASSPHRASE";
inline constexpr std::size_t kMinPassphraseLength = 12;
// Configuration files (and the --ca-json material) are never larger than this.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// An administrator's Ed25519 public key (element of
// RelayConfig::admin_public_keys). No member is omitted when empty.
struct AdminKey {
  std::string id;              // "adm-" and 16 lowercase hex digits
  std::string public_key_pem;  // base64 of the "PUBLIC KEY" PEM text (SubjectPublicKeyInfo)
  std::string created_at;      // UTC, RFC 3339 with whole seconds and "Z"

  bool operator==(const AdminKey&) const = default;
};

// Every *_pem member holds base64 (standard alphabet, padded) of a PEM text.
struct RelayConfig {
  int64_t version = 0;                               // format version; files must have >= 1
  std::string relay_id;                              // "relay-" and 16 lowercase hex digits
  std::string relay_alias;                           // omitted when empty
  std::string mode;                                  // "self-signed" or "ca"
  std::string tls_cert_pem;                          // server certificate chain
  std::string tls_key_pem;                           // server private key
  std::string ca_cert_pem;                           // omitted when empty; CA of client certs
  std::string ca_key_pem;                            // omitted when empty; "EC PRIVATE KEY"
  std::vector<AdminKey> admin_public_keys;           // null when empty
  std::string admin_private_key_pem;                 // omitted when empty; "PRIVATE KEY" PKCS #8
  std::vector<std::string> admin_cert_fingerprints;  // omitted when empty; SHA-256 hex
  std::string host;
  std::string port;
  bool global_share = false;
  bool global_share_only = false;
  std::string attachment_ttl;  // duration text, e.g. "168h0m0s" (see config/duration.h)
  int64_t attachment_max_bytes = 0;
  int64_t attachment_max_total_bytes = 0;
  int64_t attachment_max_concurrent = 0;
  int64_t attachment_chunk_bytes = 0;
  std::string persist_state;  // omitted when empty
  std::string notify_host;    // omitted when empty
  std::string notify_port;    // omitted when empty
  std::string jwt_secret;     // omitted when empty; a secret, never logged

  bool operator==(const RelayConfig&) const = default;
};

// A record with the defaults: version 1, mode "self-signed", host "0.0.0.0",
// port "19760", attachment_ttl "168h0m0s", attachment_max_bytes 25 MiB,
// attachment_max_total_bytes 500 MiB, attachment_max_concurrent 10,
// attachment_chunk_bytes 3584 KiB; all else empty.
RelayConfig NewRelayConfig();

// The JSON text of `cfg` (the file's plaintext).
std::string MarshalConfig(const RelayConfig& cfg);

// Reads a record from JSON text. Fails on malformed JSON (reported by line and
// column only, see utilz::JSONParseErrorText), a top-level value
// other than an object or null, or a member of the wrong type. Does not check
// the version.
utilz::Result<RelayConfig> ParseConfig(std::string_view json);

// Wipes the private keys and secrets of `cfg` from memory (crypto::Wipe), leaving
// those members empty: tls_key_pem, ca_key_pem, admin_private_key_pem, jwt_secret.
void WipeSecrets(RelayConfig& cfg);

// Serialises `cfg`, seals it under `passphrase` and writes it to `path` with
// permissions 0600. The envelope goes to a new file in the same folder that is
// flushed to disk and then renamed over `path`, so a failure leaves either the
// old file or the new one, never a truncated one. Errors: "failed to encrypt
// config: %w", "failed to write config file: %w"; nothing is written when
// sealing fails.
utilz::Error SaveConfig(const RelayConfig& cfg, const std::string& path,
                        std::string_view passphrase);

// Reads, opens and parses the file at `path` and checks its version; the
// decrypted text is wiped once parsed. Anything but a regular file of at most
// kMaxConfigFileBytes is refused before it is read (utilz::ReadRegularFile).
// Errors: "failed to read config file: %w", "failed to decrypt config: %w" (a
// wrong passphrase lands here), "failed to parse config JSON: %w", "unsupported
// config version: %d" (version < 1).
utilz::Result<RelayConfig> LoadConfig(const std::string& path, std::string_view passphrase);

// The file to use: `flag_path` as passed when it is not blank; else
// "orv-relay.config" when an entry of that name exists in the working
// directory; else $ORV_CONFIG when set and not empty; else "orv-relay.config".
std::string FindConfigPath(std::string_view flag_path);

struct ConfigFileLocation {
  std::string path;  // as FindConfigPath resolves it
  bool exists;       // a status query of `path` succeeded (a directory counts)
};
ConfigFileLocation ConfigFileExists(std::string_view flag_path);

enum class PassphraseLength {
  kAny,             // only non-blank
  kEnforceMinimum,  // at least kMinPassphraseLength bytes after trimming
};

// Checks the passphrase rule on `passphrase` trimmed of surrounding white
// space: "ORV_PASSPHRASE must be set" when blank, "ORV_PASSPHRASE must be at
// least 12 characters" when shorter (in bytes) and the minimum is enforced.
utilz::Error ValidatePassphrase(std::string_view passphrase, PassphraseLength rule);

}  // namespace config
