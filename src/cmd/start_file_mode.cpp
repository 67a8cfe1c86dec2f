/*
 * Loads the encrypted relay configuration with the passphrase and turns it into the settings
 * `start` serves with: trimmed host and port, the TLS key pair, an optional client-CA bundle and
 * the admin Ed25519 public keys. A scoped guard in the loader wipes secrets whatever path returns.
 * The modes self-signed, ca and mtls also demand a CA certificate and switch on client-certificate
 * checks.
 */
#include "cmd/start_file_mode.h"

#include <fmt/format.h>

#include <vector>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "config/config.h"
#include "crypto/wipe.h"
#include "service/tls.h"
#include "utilz/strings.h"

namespace cmd {
namespace {

using utilz::Error;

// Matches exactly, so the caller trims the mode first; "mtls " would otherwise not require client
// certificates.
bool requiresClientCert(std::string_view mode) {
  return mode == "self-signed" || mode == "ca" || mode == "mtls";
}

}  // namespace

utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase) {
  auto loaded = config::LoadConfig(path, passphrase);
  if (!loaded.ok()) return Error::Wrap("Failed to load config file", loaded.error());
  const config::RelayConfig& cfg = loaded.value();
  // Of the private keys, serving needs the TLS key only: the CA and admin keys are
  // wiped at once, the other secrets and the TLS key's intermediate copies on every
  // way out.
  struct WipeOnExit {
    // Refers into `loaded`, which is declared before the guard and therefore destroyed after it,
    // so the destructor never touches a dead object.
    config::RelayConfig& cfg;
    std::string keyPEM;
    ~WipeOnExit() {
      config::WipeSecrets(cfg);
      crypto::Wipe(keyPEM);
    }
  } wipe{loaded.value(), {}};
  crypto::Wipe(loaded.value().ca_key_pem);
  crypto::Wipe(loaded.value().admin_private_key_pem);

  FileModeSettings s;
  s.relayID = cfg.relay_id;
  s.relayAlias = cfg.relay_alias;
  s.tlsMode = cfg.mode;
  s.host = std::string(utilz::TrimSpace(cfg.host));
  s.port = std::string(utilz::TrimSpace(cfg.port));

  auto certPEM = auth::Base64StdDecode(cfg.tls_cert_pem);
  if (!certPEM.ok()) return Error::Wrap("Invalid TLS cert in config", certPEM.error());
  auto keyPEM = auth::Base64StdDecode(cfg.tls_key_pem);
  if (!keyPEM.ok()) return Error::Wrap("Invalid TLS key in config", keyPEM.error());
  // Moving the decoded key into the guard brings it under the exit wipe, so it is wiped even when
  // parsing the pair fails.
  wipe.keyPEM = std::move(keyPEM.value());
  auto pair = service::LoadKeyPair(certPEM.value(), wipe.keyPEM);
  if (!pair.ok()) return Error::Wrap("Failed to parse TLS keypair", pair.error());
  s.tls.certChainPEM = std::move(pair.value().certChainPEM);
  s.tls.privateKeyPEM = std::move(pair.value().privateKeyPEM);

  if (requiresClientCert(utilz::TrimSpace(cfg.mode))) {
    if (utilz::TrimSpace(cfg.ca_cert_pem).empty()) {
      return Error::New("mTLS mode configured but CA cert is missing");
    }
    auto caPEM = auth::Base64StdDecode(cfg.ca_cert_pem);
    if (!caPEM.ok()) return Error::Wrap("Invalid CA cert in config", caPEM.error());
    std::vector<service::X509Ptr> pool = service::ParseCertificatePool(caPEM.value());
    // An empty pool means the decoded text held no certificate that parsed.
    if (pool.empty()) return Error::New("Failed to append CA cert to pool");
    // Re-encoding the parsed pool passes on only the certificates that parsed, not the raw text.
    s.tls.clientCAPEM = service::EncodeCertificatesPEM(pool);
    s.tls.requireClientCert = true;
  }

  for (const config::AdminKey& key : cfg.admin_public_keys) {
    // Blank entries are skipped rather than rejected.
    if (utilz::TrimSpace(key.public_key_pem).empty()) continue;
    auto pem = auth::Base64StdDecode(key.public_key_pem);
    if (!pem.ok()) {
      // The key's id goes into the message so the faulty entry can be found.
      return Error::New(
          fmt::format("Failed decoding admin public key {}: {}", key.id, pem.error().message()));
    }
    auto parsed = certgen::ParseEd25519PublicKey(pem.value());
    if (!parsed.ok()) {
      return Error::New(
          fmt::format("Failed parsing admin public key {}: {}", key.id, parsed.error().message()));
    }
    s.adminPublicKeys.push_back(parsed.value());
  }
  // Copied as given, with no checks.
  s.adminCertFingerprints = cfg.admin_cert_fingerprints;
  return s;
}

}  // namespace cmd
