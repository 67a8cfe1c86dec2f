/*
 * Implements the init command, which creates the relay's encrypted configuration. runInit reads
 * the flags and the passphrase from the environment and generates the relay and admin-key IDs. It
 * then gathers TLS material in one of two ways: self-signed mode generates a server certificate
 * and a CA, and ca mode loads PEM values from a JSON file and verifies them with OpenSSL. An admin
 * key pair is added, and the configuration is saved with the PEM values base64-encoded. An
 * existing file is replaced only with --force, after renaming it to a backup.
 */
#include "cmd/init.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "cmd/command.h"
#include "cmd/secrets.h"
#include "cmd/values.h"
#include "config/config.h"
#include "service/tls.h"
#include "utilz/files.h"
#include "utilz/json_text.h"
#include "utilz/strings.h"

namespace cmd {
namespace {

using utilz::Error;

// The only two values runInit accepts for --mode, compared after trimming.
constexpr std::string_view kModeSelfSigned = "self-signed";
constexpr std::string_view kModeCA = "ca";

std::string trimmed(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

// Two lowercase hex digits per byte, so 8 bytes give 16 characters.
std::string hexOf(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) out += fmt::format("{:02x}", p[i]);
  return out;
}

// The current UTC time in strftime's `format`.
std::string utcNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // 32 bytes fits both formats used here: 20 characters for the RFC 3339 form and 16 for the
  // backup form, plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &utc);
  return buf;
}

std::string nowRFC3339UTC() { return utcNow("%Y-%m-%dT%H:%M:%SZ"); }

// The time in the name of a configuration kept by `init --force`: 20261218T043000Z.
std::string backupTime() { return utcNow("%Y%m%dT%H%M%SZ"); }

// A certificate from DER that holds nothing else; the cause names what is wrong.
utilz::Result<service::X509Ptr> parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it consumed, which the trailing-data check below relies on.
  service::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    // Takes the most recent OpenSSL error for the message, then clears the queue so it cannot
    // surface in a later unrelated call.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return Error::New(e ? std::string("malformed certificate: ") + buf : "malformed certificate");
  }
  // Rejects DER that has extra bytes after a single certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("trailing data after certificate");
  }
  return cert;
}

// Verifies `cert` at the current time with the certificates of `pool` as the only
// trust anchors (any of them, self-signed or not) and no intermediates, for `purpose`
// (X509_PURPOSE_SSL_SERVER or X509_PURPOSE_SSL_CLIENT).
Error verifyAgainstPool(const std::vector<service::X509Ptr>& pool, X509* cert, int purpose) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!store || !ctx) return Error::New("out of memory");
  // Every pool certificate becomes a trust anchor. No untrusted intermediates are passed to
  // X509_STORE_CTX_init, so the chain must reach the pool directly.
  for (const service::X509Ptr& ca : pool) X509_STORE_add_cert(store.get(), ca.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    ERR_clear_error();
    return Error::New("cannot set up certificate verification");
  }
  // PARTIAL_CHAIN lets a pool certificate that is not self-signed end the chain, so an
  // intermediate CA given alone in ca_certificate_pem is enough.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  const int ok = X509_verify_cert(ctx.get());
  // Cleared whatever the outcome; a failure is reported through the context's error code, not the
  // queue.
  ERR_clear_error();
  if (ok == 1) return {};
  return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fills `out` from a string member; null leaves it empty.
Error stringMember(const nlohmann::ordered_json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return Error::New(fmt::format("member {} must be a string, not {}", key, v.type_name()));
  }
  out = v.get<std::string>();
  return {};
}

}  // namespace

// Fills only the keys present, and leaves the rest of cfg unchanged. A JSON null document is
// accepted and changes nothing. Keys are matched without regard to ASCII case, and unknown keys
// are ignored.
Error parseCAConfigJSON(const std::string& text, externalCAConfig& cfg) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(utilz::JSONParseErrorText(e, text));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Error::New(fmt::format("expected a JSON object, not {}", doc.type_name()));
  }
  for (const auto& [name, value] : doc.items()) {
    // Lower-casing makes "CA_Certificate_PEM" fill the same field as "ca_certificate_pem". The
    // lowered key is also the one named in error messages.
    const std::string key = lowerASCII(name);
    Error err;
    if (key == "ca_certificate_pem") {
      err = stringMember(value, key, cfg.ca_certificate_pem);
    } else if (key == "server_certificate_pem") {
      err = stringMember(value, key, cfg.server_certificate_pem);
    } else if (key == "server_private_key_pem") {
      err = stringMember(value, key, cfg.server_private_key_pem);
    } else if (key == "admin_certificates_pem") {
      // Cleared first, so a null list leaves it empty rather than keeping earlier entries.
      cfg.admin_certificates_pem.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) {
        return Error::New(
            fmt::format("member {} must be a list of strings, not {}", key, value.type_name()));
      }
      for (const auto& entry : value) {
        std::string pem;
        // A null entry passes stringMember and is pushed as an empty string.
        // computeAdminCertFingerprints later skips blank entries. A non-string entry breaks out of
        // the loop, and the error is returned below.
        if ((err = stringMember(entry, key, pem))) break;
        cfg.admin_certificates_pem.push_back(std::move(pem));
      }
    }
    if (err) return err;
  }
  return {};
}

namespace {

// --- the command ------------------------------------------------------------------------

struct InitFlag {
  const char* name;
  FlagType type;
  const char* def;
  const char* help;
};

// The help texts are shown to users. Boolean entries are registered with false whatever their def
// text says, and none of these flags gets a shorthand.
constexpr InitFlag kInitFlags[] = {
    {"mode", FlagType::kString, "", "mTLS mode (required): self-signed or ca"},
    {"host", FlagType::kString, "0.0.0.0", "host address to listen on"},
    {"port", FlagType::kString, "19760", "port to listen on"},
    {"config", FlagType::kString, "orv-relay.config", "encrypted config output path"},
    {"relay-alias", FlagType::kString, "", "optional relay alias for exported packages"},
    {"sans", FlagType::kString, "", "comma-separated SAN entries (IP/DNS)"},
    {"ca-json", FlagType::kString, "", "path to CA-mode JSON with embedded PEM values"},
    {"show-admin-key", FlagType::kBool, "false",
     "print admin private key to stdout (default: suppress)"},
    {"force", FlagType::kBool, "false",
     "replace an existing config (kept as NAME.bak-<time>); its packages stop working"},
};

// What `init` puts into the configuration besides the generated IDs and admin key.
struct ServerMaterial {
  std::string certPEM;
  std::string keyPEM;
  std::string caCertPEM;
  std::string caKeyPEM;  // empty in mode "ca"
  // Filled only in mode "ca", from the verified admin certificates; self-signed mode leaves it
  // empty.
  std::vector<std::string> adminCertFingerprints;
};

Error runInit(Command& self) {
  // Called before any key material is generated or loaded.
  MakeNonDumpable();  // this command holds private keys
  const FlagSet& flags = self.Flags();
  const std::string mode = trimmed(flags.GetString("mode"));
  const std::string host = trimmed(flags.GetString("host"));
  const std::string port = trimmed(flags.GetString("port"));
  const std::string configPath = trimmed(flags.GetString("config"));
  const std::string relayAlias = trimmed(flags.GetString("relay-alias"));

  // Mode, host and port are checked before the passphrase and before any generation, so a bad flag
  // costs nothing.
  if (mode != kModeSelfSigned && mode != kModeCA) {
    return Error::New(fmt::format("invalid mode {} (allowed: self-signed, ca)", quoteText(mode)));
  }
  if (host.empty()) return Error::New("host cannot be empty");
  if (port.empty()) return Error::New("port cannot be empty");

  const char* env = std::getenv(std::string(config::kEnvPassphrase).c_str());
  // The passphrase is trimmed, so surrounding whitespace in the environment value is not part of
  // it. A missing variable gives an empty passphrase, which ValidatePassphrase then judges.
  const std::string passphrase = trimmed(env ? env : "");
  if (Error err =
          config::ValidatePassphrase(passphrase, config::PassphraseLength::kEnforceMinimum)) {
    return err;
  }

  // Each ID is the prefix, a dash and 16 hex digits from 8 random bytes.
  auto relayID = randomID("relay");
  if (!relayID.ok()) return Error::Wrap("failed to generate random id", relayID.error());
  auto adminKeyID = randomID("adm");
  if (!adminKeyID.ok()) return Error::Wrap("failed to generate random id", adminKeyID.error());

  ServerMaterial material;
  if (mode == kModeSelfSigned) {
    std::vector<std::string> sans = parseSANs(flags.GetString("sans"));
    // The listen host is always included as a SAN. If --sans already lists it, it is not added
    // twice.
    if (std::find(sans.begin(), sans.end(), host) == sans.end()) sans.push_back(host);
    auto server = certgen::GenerateSelfSignedTLS(sans);
    if (!server.ok()) return Error::Wrap("failed to generate TLS cert", server.error());
    auto ca = certgen::GenerateCA();
    if (!ca.ok()) return Error::Wrap("failed to generate CA cert/key", ca.error());
    material = {server.value().cert_pem,
                server.value().key_pem,
                ca.value().cert_pem,
                ca.value().key_pem,
                {}};
  } else {
    // Checked here rather than at registration, because --ca-json matters only in this mode.
    const std::string& caJSON = flags.GetString("ca-json");
    if (utilz::TrimSpace(caJSON).empty()) {
      return Error::New("--ca-json is required when mode is ca");
    }
    auto ext = loadExternalCAConfig(caJSON);
    if (!ext.ok()) return ext.error();
    const externalCAConfig& c = ext.value();
    // The server pair and its chain are verified before admin certificates, so a wrong server key
    // is reported first.
    if (Error err = validateProvidedChain(c.ca_certificate_pem, c.server_certificate_pem,
                                          c.server_private_key_pem)) {
      return err;
    }
    auto fingerprints =
        computeAdminCertFingerprints(c.admin_certificates_pem, c.ca_certificate_pem);
    if (!fingerprints.ok()) return fingerprints.error();
    // No CA private key exists in this mode, so caKeyPEM stays empty and ca_key_pem is not set
    // below.
    material = {c.server_certificate_pem, c.server_private_key_pem, c.ca_certificate_pem, "",
                fingerprints.value()};
  }

  auto admin = certgen::GenerateAdminKeypair();
  if (!admin.ok()) return Error::Wrap("failed to generate admin keypair", admin.error());

  config::RelayConfig cfg = config::NewRelayConfig();
  cfg.relay_id = relayID.value();
  cfg.relay_alias = relayAlias;
  cfg.mode = mode;
  cfg.host = host;
  cfg.port = port;
  // All PEM material is stored base64-encoded inside the configuration.
  cfg.tls_cert_pem = auth::Base64StdEncode(material.certPEM);
  cfg.tls_key_pem = auth::Base64StdEncode(material.keyPEM);
  cfg.admin_public_keys = {config::AdminKey{
      .id = adminKeyID.value(),
      .public_key_pem = auth::Base64StdEncode(admin.value().public_key_pem),
      .created_at = nowRFC3339UTC(),
  }};
  cfg.admin_private_key_pem = auth::Base64StdEncode(admin.value().private_key_pem);
  cfg.admin_cert_fingerprints = material.adminCertFingerprints;
  // Only non-empty values are set, so in mode "ca" the CA key field keeps whatever NewRelayConfig
  // put there.
  if (!material.caCertPEM.empty()) cfg.ca_cert_pem = auth::Base64StdEncode(material.caCertPEM);
  if (!material.caKeyPEM.empty()) cfg.ca_key_pem = auth::Base64StdEncode(material.caKeyPEM);

  // Every client package exported from a configuration trusts its identity: a second
  // init must not replace it by accident.
  const std::string outPath =
      configPath.empty() ? std::string(config::kDefaultConfigFile) : configPath;
  // Checked after all material is generated, so a refused run has written nothing.
  const bool replacing = utilz::EntryExists(outPath);
  if (replacing && !flags.GetBool("force")) {
    return Error::New(fmt::format(
        "config {} already exists; replacing it gives the relay a new identity and the "
        "client packages exported from it stop working (use --force to replace it; the old "
        "file is kept)",
        outPath));
  }

  std::string keptAs;
  if (replacing) {
    // The backup name is the target path plus ".bak-" and a compact UTC timestamp.
    keptAs = outPath + ".bak-" + backupTime();
    // Renamed before saving, so SaveConfig never writes over the old file.
    if (std::rename(outPath.c_str(), keptAs.c_str()) != 0) {
      return Error::New(
          fmt::format("failed to keep {} as {}: {}", outPath, keptAs, std::strerror(errno)));
    }
  }
  if (Error err = config::SaveConfig(cfg, outPath, passphrase)) {
    // On a failed save the old file is moved back to its name. The result of that rename is not
    // checked, and the save error is returned.
    if (replacing) std::rename(keptAs.c_str(), outPath.c_str());
    return err;
  }

  std::ostream& out = self.Out();
  out << "relay init complete\n"
      << "relay id: " << cfg.relay_id << "\n"
      << "admin key id: " << adminKeyID.value() << "\n"
      << "mode: " << mode << "\n"
      << "config: " << outPath << "\n";
  if (replacing) out << "previous config kept as " << keptAs << "\n";
  if (mode == kModeCA) {
    out << "admin cert fingerprints loaded: " << material.adminCertFingerprints.size() << "\n";
  }
  if (flags.GetBool("show-admin-key")) {
    // Printed only on the operator's explicit request, to standard output, never logged.
    out << "\nadmin private key (PEM) -- save now; it will not be shown again:\n"
        << admin.value().private_key_pem << "\n";
  } else {
    out << "\nadmin private key stored in config (use --show-admin-key to display)\n";
  }
  out.flush();
  return {};
}

// Registers "init" under the root command with flags from kInitFlags. --mode is marked required,
// so a run without it is rejected before runInit.
void defineInit(Command& root) {
  Command& init = root.AddCommand({
      .use = "init",
      .shortDesc = "initialize certificate auth, admin key, relay config (encrypted)",
      .longDesc = "Initialize certificate auth, admin key, relay config (encrypted)",
      .example = "ORV_PASSPHRASE='sample-passphrase-2026' orv-relay init --mode self-signed "
                 "--host 0.0.0.0 --port 19760 --config ./orv-relay.config\n"
                 "ORV_PASSPHRASE='sample-passphrase-2026' orv-relay init --mode ca --ca-json "
                 "./ca-material.json --host 0.0.0.0 --port 19760 --config ./orv-relay.config",
  });
  FlagSet& flags = init.Flags();
  for (const InitFlag& f : kInitFlags) {
    if (f.type == FlagType::kBool) {
      flags.Bool(f.name, 0, false, f.help);
    } else {
      flags.String(f.name, 0, f.def, f.help);
    }
  }
  init.MarkFlagRequired("mode");
  init.SetRun(runInit);
}

// Evaluated during static initialization, so the command is registered before main runs. The
// constant exists only to force that call.
const bool kInitRegistered = RegisterCommand(defineInit);

}  // namespace

// Splits on commas, trims each piece, and drops empty and repeated pieces while keeping first-seen
// order. "a, b,,a" gives ["a", "b"], and empty text gives an empty list.
std::vector<std::string> parseSANs(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= runs one more pass after the last comma, so the final piece is read even with no
  // trailing comma.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = trimmed(text.substr(start, comma - start));
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) {
      out.push_back(std::move(piece));
    }
    start = comma + 1;
  }
  return out;
}

utilz::Result<std::string> randomID(std::string_view prefix) {
  unsigned char b[8];
  // RAND_bytes failing is reported with OpenSSL's own error text.
  if (RAND_bytes(b, sizeof b) != 1) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return Error::New(buf);
  }
  return std::string(prefix) + "-" + hexOf(b, sizeof b);
}

utilz::Result<externalCAConfig> loadExternalCAConfig(const std::string& path) {
  // The read is capped at the configuration size limit.
  utilz::Result<std::string> text = utilz::ReadRegularFile(path, config::kMaxConfigFileBytes);
  if (!text.ok()) return Error::Wrap("failed to read --ca-json file", text.error());
  externalCAConfig cfg;
  if (Error err = parseCAConfigJSON(text.value(), cfg)) {
    return Error::Wrap("failed to parse --ca-json file", err);
  }
  // The three single PEM values must be present and non-blank. admin_certificates_pem may be
  // missing or empty.
  if (utilz::TrimSpace(cfg.ca_certificate_pem).empty()) {
    return Error::New("ca_certificate_pem is required in --ca-json");
  }
  if (utilz::TrimSpace(cfg.server_certificate_pem).empty()) {
    return Error::New("server_certificate_pem is required in --ca-json");
  }
  if (utilz::TrimSpace(cfg.server_private_key_pem).empty()) {
    return Error::New("server_private_key_pem is required in --ca-json");
  }
  return cfg;
}

// Returns the DER of the first CERTIFICATE block. Blocks of other types before it, such as a key,
// are skipped. Returns nullopt when no such block exists or a block fails to read.
std::optional<std::string> pemDecodeFirstCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::optional<std::string> der;
  while (bio && !der) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates name, header and data, which are freed below whether or not
    // the block is used.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      der = std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The read that ends the loop can leave entries in OpenSSL's error queue, so they are cleared
  // here.
  ERR_clear_error();
  return der;
}

Error validateProvidedChain(std::string_view caPEM, std::string_view serverCertPEM,
                            std::string_view serverKeyPEM) {
  // LoadKeyPair fails here when the key does not belong to the certificate, so a mismatch is
  // reported before any chain check.
  auto pair = service::LoadKeyPair(serverCertPEM, serverKeyPEM);
  if (!pair.ok()) {
    return Error::Wrap("server_certificate_pem/server_private_key_pem mismatch", pair.error());
  }
  std::vector<service::X509Ptr> pool = service::ParseCertificatePool(caPEM);
  if (pool.empty()) return Error::New("failed to parse ca_certificate_pem");
  // Only the first certificate in server_certificate_pem is verified. Any further certificates in
  // that text are not used as intermediates.
  std::optional<std::string> der = pemDecodeFirstCertificate(serverCertPEM);
  if (!der) return Error::New("failed to parse server_certificate_pem");
  auto cert = parseCertificate(*der);
  if (!cert.ok()) return Error::Wrap("failed to parse server certificate", cert.error());
  // Verified for the TLS server purpose, so a certificate whose extensions forbid server use is
  // rejected.
  if (Error err = verifyAgainstPool(pool, cert.value().get(), X509_PURPOSE_SSL_SERVER)) {
    return Error::Wrap("server certificate is not trusted by provided CA", err);
  }
  return {};
}

utilz::Result<std::vector<std::string>> computeAdminCertFingerprints(
    const std::vector<std::string>& adminCertPEMs, std::string_view caPEM) {
  std::vector<std::string> fingerprints;
  // With no admin certificates the CA text is not parsed again and the result is empty.
  if (adminCertPEMs.empty()) return fingerprints;
  std::vector<service::X509Ptr> pool = service::ParseCertificatePool(caPEM);
  if (pool.empty()) {
    return Error::New("failed to parse ca_certificate_pem for admin certificate verification");
  }
  for (size_t i = 0; i < adminCertPEMs.size(); i++) {
    // Blank entries are skipped but still count, so an index in an error message is the entry's
    // position in the JSON list.
    if (utilz::TrimSpace(adminCertPEMs[i]).empty()) continue;
    std::optional<std::string> der = pemDecodeFirstCertificate(adminCertPEMs[i]);
    if (!der) return Error::New(fmt::format("failed to parse admin_certificates_pem[{}]", i));
    auto cert = parseCertificate(*der);
    if (!cert.ok()) {
      return Error::Wrap(fmt::format("failed to parse admin certificate {}", i), cert.error());
    }
    // Administrators present these as TLS client certificates.
    if (Error err = verifyAgainstPool(pool, cert.value().get(), X509_PURPOSE_SSL_CLIENT)) {
      return Error::Wrap(fmt::format("admin certificate {} is not trusted by provided CA", i), err);
    }
    // The fingerprint is taken from the exact DER that was verified.
    fingerprints.push_back(service::CertFingerprintOfDER(*der));
  }
  return fingerprints;
}

}  // namespace cmd
