#include "cmd/start_file_mode.h"

#include <fmt/format.h>

#include <vector>

#include "certgen/certgen.h"
#include "config/config.h"
#include "crypto/wipe.h"
#include "service/tls.h"
#include "utilz/strings.h"

namespace cmd {
namespace {

using utilz::Error;

bool requiresClientCert(std::string_view mode) {
  return mode == "self-signed" || mode == "ca" || mode == "mtls";
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

utilz::Result<std::string> decodeBase64Std(std::string_view text) {
  // The characters that count, with their offsets in `text`.
  std::string chars;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    chars.push_back(text[i]);
    at.push_back(i);
  }
  auto illegal = [&](size_t k) {
    return Error::New(fmt::format("illegal base64 data at input byte {}", at[k]));
  };
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) return illegal(q);  // an incomplete group
    int v[4] = {0, 0, 0, 0};
    size_t data = 4;  // characters before the padding
    for (size_t j = 0; j < 4; j++) {
      const char c = chars[q + j];
      if (c == '=') {
        // Padding fills the end of the last group after at least two characters.
        if (j < 2 || q + 4 != chars.size()) return illegal(q + j);
        if (j == 2 && chars[q + 3] != '=') return illegal(q + 3);
        data = j;
        break;
      }
      v[j] = base64Value(c);
      if (v[j] < 0) return illegal(q + j);
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (data > 2) out.push_back(static_cast<char>(((v[1] & 0xf) << 4) | (v[2] >> 2)));
    if (data > 3) out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
  }
  return out;
}

utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase) {
  auto loaded = config::LoadConfig(path, passphrase);
  if (!loaded.ok()) return Error::Wrap("Failed to load config file", loaded.error());
  const config::RelayConfig& cfg = loaded.value();
  // Of the private keys, serving needs the TLS key only: the CA and admin keys are
  // wiped at once, the other secrets and the TLS key's intermediate copies on every
  // way out.
  struct WipeOnExit {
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

  auto certPEM = decodeBase64Std(cfg.tls_cert_pem);
  if (!certPEM.ok()) return Error::Wrap("Invalid TLS cert in config", certPEM.error());
  auto keyPEM = decodeBase64Std(cfg.tls_key_pem);
  if (!keyPEM.ok()) return Error::Wrap("Invalid TLS key in config", keyPEM.error());
  wipe.keyPEM = std::move(keyPEM.value());
  auto pair = service::LoadKeyPair(certPEM.value(), wipe.keyPEM);
  if (!pair.ok()) return Error::Wrap("Failed to parse TLS keypair", pair.error());
  s.tls.certChainPEM = std::move(pair.value().certChainPEM);
  s.tls.privateKeyPEM = std::move(pair.value().privateKeyPEM);

  if (requiresClientCert(utilz::TrimSpace(cfg.mode))) {
    if (utilz::TrimSpace(cfg.ca_cert_pem).empty()) {
      return Error::New("mTLS mode configured but CA cert is missing");
    }
    auto caPEM = decodeBase64Std(cfg.ca_cert_pem);
    if (!caPEM.ok()) return Error::Wrap("Invalid CA cert in config", caPEM.error());
    std::vector<service::X509Ptr> pool = service::ParseCertificatePool(caPEM.value());
    if (pool.empty()) return Error::New("Failed to append CA cert to pool");
    s.tls.clientCAPEM = service::EncodeCertificatesPEM(pool);
    s.tls.requireClientCert = true;
  }

  for (const config::AdminKey& key : cfg.admin_public_keys) {
    if (utilz::TrimSpace(key.public_key_pem).empty()) continue;
    auto pem = decodeBase64Std(key.public_key_pem);
    if (!pem.ok()) {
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
  s.adminCertFingerprints = cfg.admin_cert_fingerprints;
  return s;
}

}  // namespace cmd
