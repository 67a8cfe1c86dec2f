/*
 * Implements the `export` command, which builds a client connection package from the encrypted
 * relay configuration, seals it under the share password and writes it out. runExport checks its
 * inputs in a fixed order: format, passphrase, share password, configuration, certificates, and
 * the admin key when requested. It then fills a RelayConnectionPackage protobuf, serializes and
 * encrypts it, and only then picks the output form. The two public converters and
 * issueClientCertificate turn the configuration's base64-of-PEM members into the DER the package
 * carries, using firstPEMBlock and opensslCause. defineExport declares the flags and is handed to
 * RegisterCommand during static initialization.
 */
#include "cmd/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "cmd/command.h"
#include "cmd/secrets.h"
#include "cmd/values.h"
#include "config/config.h"
#include "crypto/envelope.h"
#include "pngpack/chunk.h"
#include "pngpack/overlay.h"
#include "relay_config/relay_config.pb.h"
#include "utilz/strings.h"

namespace cmd {
namespace {

using utilz::Error;

// Error messages name this variable as written, e.g. "ORV_SHARE_PASSWORD must be set".
constexpr std::string_view kEnvSharePassword = "ORV_SHARE_PASSWORD";
// Joined with the relay ID to form the client certificate's common name, e.g. "relay-0123" gives
// "client-relay-0123".
constexpr std::string_view kClientIDPrefix = "client-";

// Returns an owned copy, so the result stays valid after the flag or environment string it came
// from is gone.
std::string trimmed(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

std::string lowerASCII(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which is undefined behaviour; after trimming, " BIN " becomes "bin".
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// OpenSSL's latest error text (the queue is cleared), or `fallback` when it has none.
Error opensslCause(std::string_view fallback) {
  // Peeks at the most recent entry and then empties the queue, so stale entries cannot surface as
  // the cause of a later, unrelated failure.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(fallback));
  char buf[256];
  // ERR_error_string_n truncates to fit the buffer and always NUL-terminates it.
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(buf);
}

// `type` is the PEM label (such as "CERTIFICATE") and `bytes` is the decoded body, which is the
// DER.
struct PEMBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block of `text`, whatever its type; text before it is skipped.
std::optional<PEMBlock> firstPEMBlock(std::string_view text) {
  // The memory BIO reads `text` in place; `text` only has to outlive the BIO, and it does, because
  // both live within this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PEMBlock> block;
  // PEM_read_bio skips any lines before the first BEGIN line. On success, OpenSSL allocates name,
  // header and data, and they are copied into the block here.
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    block = PEMBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The body is wiped as well as freed, because it can be a private key.
  if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
  // A failed read leaves an entry such as "no start line" on the error queue; clearing it keeps
  // opensslCause from reporting it later.
  ERR_clear_error();
  return block;
}

// Writes `data` to `path`, creating the file with permissions 0600 (owner only) or
// truncating an existing one.
Error writePrivateFile(const std::string& path, std::string_view data) {
  // The 0600 mode applies only when the file is created. An existing file is truncated but keeps
  // its mode, as the test with a 0640 file shows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  // write may store fewer bytes than asked for, so the loop continues from `done`; a write
  // interrupted by a signal (EINTR) is retried.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, because close can overwrite it.
      const int e = errno;
      ::close(fd);
      return Error::New(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // A failed close is reported too, since it can mean the data did not reach the file.
  if (::close(fd) != 0) return Error::New(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

// The variable's value, trimmed; "%s must be set" when that leaves nothing.
utilz::Result<std::string> requiredEnv(std::string_view name) {
  // An unset variable (getenv returns null) and one holding only whitespace both become empty and
  // produce the same "must be set" error.
  const char* v = std::getenv(std::string(name).c_str());
  std::string value = trimmed(v ? v : "");
  if (value.empty()) return Error::New(fmt::format("{} must be set", name));
  return value;
}

// A client certificate with common name "client-" + the relay ID, issued by the
// configuration's CA for a new P-256 key: fills client_certificate and client_key.
Error issueClientCertificate(const config::RelayConfig& cfg,
                             relay_config::RelayConnectionPackage& pkg) {
  // The configuration holds base64 of the PEM texts; SignClientCert takes the PEM texts
  // themselves.
  auto caCertPEM = auth::Base64StdDecode(cfg.ca_cert_pem);
  if (!caCertPEM.ok()) {
    return Error::Wrap("failed to decode CA cert for client cert signing", caCertPEM.error());
  }
  auto caKeyPEM = auth::Base64StdDecode(cfg.ca_key_pem);
  if (!caKeyPEM.ok()) {
    return Error::Wrap("failed to decode CA key for client cert signing", caKeyPEM.error());
  }
  // A new key is generated on every call, so repeated exports carry different client certificates
  // and keys.
  auto key = certgen::GenerateP256Key();
  if (!key.ok()) return Error::Wrap("failed to generate client key", key.error());
  auto certPEM = certgen::SignClientCert(caCertPEM.value(), caKeyPEM.value(), key.value().get(),
                                         std::string(kClientIDPrefix) + cfg.relay_id);
  if (!certPEM.ok()) return Error::Wrap("failed to sign client certificate", certPEM.error());
  // Only the DER body of the first PEM block goes into the package; its type is not checked here.
  std::optional<PEMBlock> cert = firstPEMBlock(certPEM.value());
  if (!cert) return Error::New("failed to decode client certificate PEM");
  auto keyDER = certgen::MarshalPKCS8PrivateKey(key.value().get());
  if (!keyDER.ok()) return Error::Wrap("failed to marshal client private key", keyDER.error());
  // Both fields are set only after every step has succeeded, so a failure leaves `pkg` with no
  // half-filled client credentials.
  pkg.set_client_certificate(cert->bytes);
  pkg.set_client_key(keyDER.value());
  return {};
}

// Shown under "Examples:" in the command's help, each line indented by two spaces.
constexpr const char* kExamples =
    "ORV_PASSPHRASE='sample-passphrase-2026' ORV_SHARE_PASSWORD='sample-share-password' "
    "orv-relay export -o client-pkg.bin\n"
    "ORV_PASSPHRASE='sample-passphrase-2026' ORV_SHARE_PASSWORD='sample-share-password' "
    "orv-relay export --format png -o client-pkg.png\n"
    "ORV_PASSPHRASE='sample-passphrase-2026' ORV_SHARE_PASSWORD='sample-share-password' "
    "orv-relay export --config ./orv-relay.config --host-override relay.example.com "
    "-o client-pkg.bin";

Error runExport(Command& self) {
  MakeNonDumpable();  // this command holds private keys
  const FlagSet& flags = self.Flags();
  const std::string& output = flags.GetString("output");

  // An empty --format is chosen from the output name, ignoring case: "pkg.PNG" gives png. An
  // explicit "bin" wins even over "pkg.png". The format is validated before any environment
  // variable is read.
  std::string format = lowerASCII(trimmed(flags.GetString("format")));
  if (format.empty()) format = lowerASCII(output).ends_with(".png") ? "png" : "bin";
  if (format != "bin" && format != "png") {
    return Error::New(
        fmt::format("unsupported format {}: must be \"bin\" or \"png\"", quoteText(format)));
  }

  // The passphrase is read before the share password, so with both unset only the passphrase error
  // appears.
  auto passphrase = requiredEnv(config::kEnvPassphrase);
  if (!passphrase.ok()) return passphrase.error();
  auto sharePassword = requiredEnv(kEnvSharePassword);
  if (!sharePassword.ok()) return sharePassword.error();
  // The package travels to the client's device: a short password is guessed offline.
  if (sharePassword.value().size() < config::kMinPassphraseLength) {
    // The length is in bytes after trimming, so "  eleven-char  " counts 11 and is rejected.
    return Error::New(fmt::format("{} must be at least {} characters", kEnvSharePassword,
                                  config::kMinPassphraseLength));
  }

  // An empty --config is passed through as empty, and FindConfigPath chooses the default path.
  const std::string path = config::FindConfigPath(trimmed(flags.GetString("config")));
  auto loaded = config::LoadConfig(path, passphrase.value());
  if (!loaded.ok()) return loaded.error();
  const config::RelayConfig& cfg = loaded.value();

  // The overrides are trimmed, so "   " or "" keeps the configuration's host or port, while "
  // relay.example.com " becomes "relay.example.com".
  const std::string hostOverride = trimmed(flags.GetString("host-override"));
  const std::string portOverride = trimmed(flags.GetString("port-override"));
  const std::string host = hostOverride.empty() ? cfg.host : hostOverride;
  const std::string port = portOverride.empty() ? cfg.port : portOverride;

  // The server certificate is required; an empty tls_cert_pem fails with "empty cert value".
  auto serverCert = pemCertBase64ToDER(cfg.tls_cert_pem);
  if (!serverCert.ok()) return Error::Wrap("invalid tls_cert_pem in config", serverCert.error());

  relay_config::RelayConnectionPackage pkg;
  pkg.set_version(static_cast<uint32_t>(cfg.version));
  pkg.set_relay_id(cfg.relay_id);
  pkg.set_host(host);
  pkg.set_port(port);
  pkg.set_relay_alias(cfg.relay_alias);
  pkg.set_server_certificate(serverCert.value());
  pkg.set_tls_mode(cfg.mode);

  // The CA certificate is optional and is converted only when present.
  if (!cfg.ca_cert_pem.empty()) {
    auto caCert = pemCertBase64ToDER(cfg.ca_cert_pem);
    if (!caCert.ok()) return Error::Wrap("invalid ca_cert_pem in config", caCert.error());
    pkg.set_ca_certificate(caCert.value());
  }

  // A client certificate is issued only in modes "self-signed" or "ca", and only when the
  // configuration stores a CA key.
  if ((cfg.mode == "self-signed" || cfg.mode == "ca") && !cfg.ca_key_pem.empty()) {
    if (Error err = issueClientCertificate(cfg, pkg)) return err;
  }

  if (flags.GetBool("admin")) {
    auto adminKey = pemPrivateKeyBase64ToPKCS8DER(cfg.admin_private_key_pem);
    if (!adminKey.ok()) return Error::Wrap("failed to include admin key", adminKey.error());
    pkg.set_admin_private_key(adminKey.value());
    // The key ID comes from the first entry in admin_public_keys; with an empty list the key is
    // still included, but without an ID.
    if (!cfg.admin_public_keys.empty()) pkg.set_admin_key_id(cfg.admin_public_keys.front().id);
  }

  std::string plain;
  if (!pkg.SerializeToString(&plain)) {
    return Error::Wrap("failed to marshal package protobuf",
                       Error::New("protobuf serialization failed"));
  }
  auto sealed = crypto::Encrypt(plain, sharePassword.value());
  // The plaintext holds the client's private key; do not leave it in freed memory.
  OPENSSL_cleanse(plain.data(), plain.size());
  // The result is checked only after the cleanse, so the plaintext is wiped on both the success
  // and the failure path.
  if (!sealed.ok()) return Error::Wrap("failed to encrypt exported package", sealed.error());

  std::ostream& out = self.Out();
  if (format == "png") {
    // This check runs only after sealing, so every configuration and password error is reported
    // before a missing PNG output name.
    if (utilz::TrimSpace(output).empty()) {
      return Error::New("PNG format requires an output file (-o)");
    }
    // Label fallback order: the trimmed --label, then the relay alias, then host:port after the
    // overrides.
    std::string label = trimmed(flags.GetString("label"));
    if (label.empty()) label = cfg.relay_alias;
    if (label.empty()) label = host + ":" + port;
    // The picture shows the overridden address; InjectChunk hides the sealed envelope inside it,
    // in the chunk the tests read back as "oRVs".
    auto picture = pngpack::CreateExportImage(host + ":" + port, label);
    if (!picture.ok()) return Error::Wrap("failed to create export image", picture.error());
    auto png = pngpack::InjectChunk(picture.value(), sealed.value());
    if (!png.ok()) return Error::Wrap("failed to inject payload into PNG", png.error());
    if (Error err = writePrivateFile(output, png.value())) {
      return Error::Wrap("failed to write PNG output", err);
    }
    out << fmt::format("export complete (png): {}\n", output);
  } else if (!utilz::TrimSpace(output).empty()) {
    if (Error err = writePrivateFile(output, sealed.value())) {
      return Error::Wrap("failed to write output", err);
    }
    out << fmt::format("export complete: {}\n", output);
  } else {
    out << auth::Base64StdEncode(sealed.value()) << "\n";
  }
  out.flush();
  return {};
}

void defineExport(Command& root) {
  Command& exp = root.AddCommand({
      .use = "export",
      .shortDesc = "export an encrypted binary package for client import.",
      .longDesc = "Export an encrypted binary package for client import.",
      .example = kExamples,
  });
  FlagSet& flags = exp.Flags();
  // A short name of 0 means the flag has only a long form.
  flags.String("config", 0, "", "config file path (default: ./orv-relay.config or ORV_CONFIG)");
  flags.String("output", 'o', "", "output file path (default: stdout as base64)");
  flags.Bool("admin", 0, false, "include admin private key in export package");
  flags.String("host-override", 0, "", "override host in exported package");
  flags.String("port-override", 0, "", "override port in exported package");
  flags.String("format", 0, "", "export format: bin (default) or png");
  flags.String("label", 0, "",
               "override stripe label text in PNG export (default: relay alias or host:port)");
  exp.SetRun(runExport);
}

// The initializer runs during static initialization, so defineExport is passed to RegisterCommand
// before main; the bool itself is not used.
const bool kExportRegistered = RegisterCommand(defineExport);

}  // namespace

utilz::Result<std::string> pemCertBase64ToDER(std::string_view text) {
  // Trimming is used only to detect an empty value; the untrimmed text is what gets decoded.
  if (utilz::TrimSpace(text).empty()) return Error::New("empty cert value");
  auto pem = auth::Base64StdDecode(text);
  if (!pem.ok()) return Error::Wrap("base64 decode failed", pem.error());
  std::optional<PEMBlock> block = firstPEMBlock(pem.value());
  // Only the first block is examined, so a key block placed before the certificate fails even
  // though a certificate follows.
  if (!block || block->type != "CERTIFICATE") return Error::New("invalid PEM certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
  // The parse serves only to validate the DER; the returned value is the block's bytes, not a
  // re-encoding.
  if (!cert) return Error::Wrap("parse certificate failed", opensslCause("malformed certificate"));
  X509_free(cert);
  // d2i_X509 advances `p` past what it consumed; if `p` stops short of the end, the block has
  // bytes after the certificate.
  if (p != reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size()) {
    return Error::Wrap("parse certificate failed", Error::New("trailing data"));
  }
  return std::move(block->bytes);
}

utilz::Result<std::string> pemPrivateKeyBase64ToPKCS8DER(std::string_view text) {
  // The block type is not checked. Any block whose body parses as PKCS #8 is accepted, and an "EC
  // PRIVATE KEY" (SEC1) body is not.
  if (utilz::TrimSpace(text).empty()) return Error::New("admin private key is empty in config");
  auto pem = auth::Base64StdDecode(text);
  if (!pem.ok()) return Error::Wrap("base64 decode failed", pem.error());
  std::optional<PEMBlock> block = firstPEMBlock(pem.value());
  // The decoded PEM holds the private key, so it is wiped as soon as the block has been extracted.
  OPENSSL_cleanse(pem.value().data(), pem.value().size());
  if (!block) return Error::New("invalid PEM private key");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->bytes.size()));
  // The key is decoded and then re-marshalled, so the result is PKCS #8 as produced by
  // MarshalPKCS8PrivateKey rather than the configuration's own bytes.
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (!key) {
    return Error::Wrap("parse PKCS8 private key failed", opensslCause("malformed PKCS #8 key"));
  }
  auto der = certgen::MarshalPKCS8PrivateKey(key);
  EVP_PKEY_free(key);
  if (!der.ok()) return Error::Wrap("marshal PKCS8 private key failed", der.error());
  return der;
}

}  // namespace cmd
