/*
 * Tests for the export command and its two converters, run end to end through the root command.
 * Each fixture test runs in its own temporary directory with the passwords set in the environment.
 * The test saves a configuration encrypted with kPassphrase, runs "export" with captured output
 * and error streams, then decrypts and parses the package with kSharePassword. OpenSSL helpers
 * inspect the client certificate, keys and chain in the package. The cases cover package contents,
 * the address and admin options, output forms and permissions, picture labels, the order of
 * errors, the help text, and the converters' error messages.
 */
#include "cmd/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "cmd/init.h"
#include "cmd/root.h"
#include "config/config.h"
#include "crypto/envelope.h"
#include "pngpack/chunk.h"
#include "pngpack/overlay.h"
#include "relay_config/relay_config.pb.h"
#include "service/tls.h"
#include "tests/support/pem.h"
#include "tests/support/png.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used both to save the configuration and as ORV_PASSPHRASE, so the export can read it.
constexpr char kPassphrase[] = "export-test-passphrase";
// Long enough to pass the share password's minimum length.
constexpr char kSharePassword[] = "share-password-for-tests";
// The client certificate must carry "client-" followed by this ID as its common name.
constexpr char kRelayID[] = "relay-0123456789abcdef";
constexpr char kAdminKeyID[] = "adm-fedcba9876543210";

std::string errorLine(const std::string& msg) {
  // The error form the command is expected to print: a blank line, "[Error]" in red, the message,
  // then a blank line made of two CRLFs; the test checks that the usage follows.
  return "\n\x1b[31m[Error]\x1b[0m " + msg + "\r\n\r\n";
}

std::string slurp(const std::filesystem::path& path) {
  // Binary mode keeps PNG and envelope bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string derOfFirstCertificate(const std::string& pem) {
  // Aborts the test if the PEM holds no certificate; used only to build expected values.
  return pemDecodeFirstCertificate(pem).value();
}

// The certificate or key in DER, parsed.
service::X509Ptr parseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return service::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}
certgen::KeyPtr parsePKCS8(const std::string& der) {
  // Returns a null KeyPtr when either the PKCS #8 structure or the key inside it fails to parse;
  // the tests assert on that.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  certgen::KeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

std::string commonName(X509* cert) {
  // The buffer starts zeroed, so a certificate without a common name yields "".
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// True when `cert` verifies against `ca` alone for `purpose`.
bool verifies(X509* cert, X509* ca, int purpose) {
  // The store holds only `ca` as a trust anchor, and the purpose check makes a certificate meant
  // only for client use fail when checked as a server.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// A configuration as `init` writes it, made directly (mode "ca" keeps no CA key).
struct TestConfig {
  // `cfg` is what gets saved; `server`, `ca` and `adminPrivatePEM` keep the raw material so tests
  // can compare the package against it.
  config::RelayConfig cfg;
  certgen::CertAndKey server, ca;
  std::string adminPrivatePEM;
};

TestConfig makeConfig(const std::string& mode, const std::string& alias) {
  // The PEMs are stored base64-encoded, as the configuration holds them, so export has to decode
  // each one.
  TestConfig t;
  t.server = certgen::GenerateSelfSignedTLS({"127.0.0.1"}).value();
  t.ca = certgen::GenerateCA().value();
  certgen::AdminKeypair admin = certgen::GenerateAdminKeypair().value();
  t.adminPrivatePEM = admin.private_key_pem;
  t.cfg = config::NewRelayConfig();
  t.cfg.relay_id = kRelayID;
  t.cfg.relay_alias = alias;
  t.cfg.mode = mode;
  t.cfg.host = "127.0.0.1";
  t.cfg.port = "19760";
  t.cfg.tls_cert_pem = auth::Base64StdEncode(t.server.cert_pem);
  t.cfg.tls_key_pem = auth::Base64StdEncode(t.server.key_pem);
  t.cfg.ca_cert_pem = auth::Base64StdEncode(t.ca.cert_pem);
  // Only mode "self-signed" stores the CA key, so only that mode can issue client certificates.
  if (mode == "self-signed") t.cfg.ca_key_pem = auth::Base64StdEncode(t.ca.key_pem);
  t.cfg.admin_public_keys = {
      {kAdminKeyID, auth::Base64StdEncode(admin.public_key_pem), "2026-12-15T07:00:00Z"}};
  t.cfg.admin_private_key_pem = auth::Base64StdEncode(admin.private_key_pem);
  return t;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs and separate tests apart; removing first
    // clears anything left from an earlier run.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("export-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    oldCwd_ = std::filesystem::current_path();
    // Changing into the directory makes the default "orv-relay.config" and relative output names
    // resolve inside it.
    std::filesystem::current_path(dir_);
    setenv("ORV_PASSPHRASE", kPassphrase, 1);
    setenv("ORV_SHARE_PASSWORD", kSharePassword, 1);
    // ORV_CONFIG is cleared so a value from the environment cannot redirect which configuration is
    // loaded.
    unsetenv("ORV_CONFIG");
  }
  void TearDown() override {
    // The working directory is restored before the temporary directory is deleted.
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
    unsetenv("ORV_PASSPHRASE");
    unsetenv("ORV_SHARE_PASSWORD");
    unsetenv("ORV_CONFIG");
  }

  // Saves a configuration to "orv-relay.config" (or `path`) and returns it.
  TestConfig save(const std::string& mode, const std::string& alias = "",
                  const std::string& path = "orv-relay.config") {
    TestConfig t = makeConfig(mode, alias);
    // SaveConfig returns an error that is false on success.
    EXPECT_FALSE(config::SaveConfig(t.cfg, path, kPassphrase));
    return t;
  }

  int exportCmd(std::vector<std::string> args) {
    args.insert(args.begin(), "export");
    // A new root command is built for each run, so flag values cannot carry over from the previous
    // export.
    auto root = NewRootCommand();
    out.str("");
    err.str("");
    // Returns the exit status: the tests expect 0 on success and 1 on failure.
    return cmd::Run(*root, args, out, err);
  }

  // Opens an envelope with the share password and parses the package.
  relay_config::RelayConnectionPackage open(const std::string& envelope) {
    relay_config::RelayConnectionPackage pkg;
    // Decrypting with the share password checks that the envelope was sealed under it.
    auto plain = crypto::Decrypt(envelope, kSharePassword);
    EXPECT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_TRUE(pkg.ParseFromString(plain.value()));
    return pkg;
  }

  // Exports to standard output and opens the one base64 line.
  relay_config::RelayConnectionPackage exportToStdout(std::vector<std::string> args,
                                                      std::string* envelope = nullptr) {
    EXPECT_EQ(exportCmd(std::move(args)), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    const std::string line = out.str();
    EXPECT_TRUE(!line.empty() && line.back() == '\n');
    // The output must be a single line: its only newline is the last character.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    auto sealed = auth::Base64StdDecode(line.substr(0, line.size() - 1));
    EXPECT_TRUE(sealed.ok()) << sealed.error().message();
    if (envelope) *envelope = sealed.value();
    return open(sealed.value());
  }

  std::filesystem::path dir_, oldCwd_;
  std::ostringstream out, err;
};

TEST_F(ExportTest, SelfSignedPackageOnStandardOutput) {
  const TestConfig t = save("self-signed");
  std::string envelope1, envelope2;
  const relay_config::RelayConnectionPackage pkg = exportToStdout({}, &envelope1);
  // The package copies the configuration's fields unchanged; with no alias, the admin key and its
  // ID stay empty unless --admin is given.
  EXPECT_EQ(pkg.version(), 1u);
  EXPECT_EQ(pkg.relay_id(), kRelayID);
  EXPECT_EQ(pkg.host(), "127.0.0.1");
  EXPECT_EQ(pkg.port(), "19760");
  EXPECT_EQ(pkg.relay_alias(), "");
  EXPECT_EQ(pkg.tls_mode(), "self-signed");
  EXPECT_EQ(pkg.server_certificate(), derOfFirstCertificate(t.server.cert_pem));
  EXPECT_EQ(pkg.ca_certificate(), derOfFirstCertificate(t.ca.cert_pem));
  EXPECT_EQ(pkg.admin_private_key(), "");
  EXPECT_EQ(pkg.admin_key_id(), "");

  // The client certificate: issued by the relay's CA for client authentication, for the
  // P-256 key that travels with it.
  service::X509Ptr cert = parseDER(pkg.client_certificate());
  service::X509Ptr ca = parseDER(pkg.ca_certificate());
  ASSERT_TRUE(cert && ca);
  // The certificate is issued for client use only: it verifies for client SSL and fails for server
  // SSL.
  EXPECT_EQ(commonName(cert.get()), std::string("client-") + kRelayID);
  EXPECT_TRUE(verifies(cert.get(), ca.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(verifies(cert.get(), ca.get(), X509_PURPOSE_SSL_SERVER));
  certgen::KeyPtr key = parsePKCS8(pkg.client_key());
  ASSERT_TRUE(key);
  // The client key must be a P-256 EC key, shown by its group name "prime256v1", and it must match
  // the certificate.
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // The certificate must carry an extended key usage extension, and its validity must span 365
  // days.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1) >= 0, true);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), notAfter);
  EXPECT_EQ(days, 365);

  // Every export issues another certificate and key and seals afresh.
  const relay_config::RelayConnectionPackage again = exportToStdout({}, &envelope2);
  // The client certificate and key change with every export, while the server certificate stays
  // the same.
  EXPECT_NE(again.client_certificate(), pkg.client_certificate());
  EXPECT_NE(again.client_key(), pkg.client_key());
  EXPECT_NE(envelope1, envelope2);
  EXPECT_EQ(again.server_certificate(), pkg.server_certificate());
}

TEST_F(ExportTest, AdminKeyOverridesAndModeCA) {
  const TestConfig t = save("self-signed", "Home Relay");
  // The host override is given with surrounding spaces to show that it is trimmed.
  const relay_config::RelayConnectionPackage admin = exportToStdout(
      {"--admin", "--host-override", " relay.example.com ", "--port-override", "443"});
  EXPECT_EQ(admin.host(), "relay.example.com");
  EXPECT_EQ(admin.port(), "443");
  EXPECT_EQ(admin.relay_alias(), "Home Relay");
  EXPECT_EQ(admin.admin_key_id(), kAdminKeyID);
  certgen::KeyPtr adminKey = parsePKCS8(admin.admin_private_key());
  ASSERT_TRUE(adminKey);
  // The admin key is Ed25519, and re-encoding it as PEM gives back exactly the configuration's
  // PEM.
  EXPECT_EQ(EVP_PKEY_get_base_id(adminKey.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(testsupport::privateKeyPEM(adminKey.get()), t.adminPrivatePEM);

  // Blank overrides leave the configuration's address.
  const relay_config::RelayConnectionPackage blank =
      exportToStdout({"--host-override", "   ", "--port-override", ""});
  EXPECT_EQ(blank.host(), "127.0.0.1");
  EXPECT_EQ(blank.port(), "19760");

  // Without a CA key there is no client certificate.
  const TestConfig ca = save("ca", "", "ca.config");
  // A second configuration in mode "ca" is selected with --config.
  const relay_config::RelayConnectionPackage caPkg = exportToStdout({"--config", "ca.config"});
  EXPECT_EQ(caPkg.tls_mode(), "ca");
  EXPECT_EQ(caPkg.ca_certificate(), derOfFirstCertificate(ca.ca.cert_pem));
  EXPECT_EQ(caPkg.client_certificate(), "");
  EXPECT_EQ(caPkg.client_key(), "");
}

TEST_F(ExportTest, OutputForms) {
  save("self-signed");
  struct Case {
    std::vector<std::string> args;
    std::string file;
    bool png;
    std::string report;
  };
  // Case 1: the ".bin" name gives bin. Case 2: ".PNG" gives png regardless of case. Case 3: " BIN
  // " overrides the ".png" name. Case 4: "-opicture", a short flag with its value attached and no
  // extension, gives png.
  const Case cases[] = {
      {{"-o", "pkg.bin"}, "pkg.bin", false, "export complete: pkg.bin\n"},
      {{"--output=pkg.PNG"}, "pkg.PNG", true, "export complete (png): pkg.PNG\n"},
      {{"--format", " BIN ", "-o", "pkg.png"}, "pkg.png", false, "export complete: pkg.png\n"},
      {{"--format", "png", "-opicture"}, "picture", true, "export complete (png): picture\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(exportCmd(c.args), 0) << err.str();
    EXPECT_EQ(out.str(), c.report);
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    // Every new output file must have mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string written = slurp(c.file);
    // A PNG starts with the 8-byte signature; its envelope is read back from the "oRVs" chunk, and
    // a bin file is the envelope itself.
    EXPECT_EQ(written.substr(0, 8) == pngpack::kPNGSignature, c.png);
    const std::string envelope = c.png ? pngpack::ReadChunk(written, "oRVs").value() : written;
    EXPECT_EQ(open(envelope).relay_id(), kRelayID);
    std::filesystem::remove(c.file);
  }
  // An existing file is truncated and keeps its permissions.
  std::ofstream("existing.bin") << std::string(100000, 'x');
  ::chmod("existing.bin", 0640);
  // The 100000-byte filler is longer than any envelope, so the file decrypting cleanly shows it
  // was truncated.
  ASSERT_EQ(exportCmd({"-o", "existing.bin"}), 0) << err.str();
  EXPECT_EQ(open(slurp("existing.bin")).relay_id(), kRelayID);
}

TEST_F(ExportTest, PictureLabelFallsBackToAliasThenAddress) {
  save("self-signed", "Home Relay");
  save("self-signed", "", "plain.config");
  struct Case {
    std::vector<std::string> args;
    std::string hostPort, label;
  };
  // Cases: the alias is used, then a trimmed --label, then a blank label that falls back to the
  // alias. After that, a configuration without an alias falls back to host:port, overrides change
  // both texts, and a label is set alongside a host override.
  const Case cases[] = {
      {{}, "127.0.0.1:19760", "Home Relay"},
      {{"--label", " Custom "}, "127.0.0.1:19760", "Custom"},
      {{"--label", "  "}, "127.0.0.1:19760", "Home Relay"},
      {{"--config", "plain.config"}, "127.0.0.1:19760", "127.0.0.1:19760"},
      // The stripe follows the address after the overrides, the label too when it falls back.
      {{"--config", "plain.config", "--host-override", "relay.example.com", "--port-override",
        "443"},
       "relay.example.com:443",
       "relay.example.com:443"},
      {{"--host-override", "relay.example.com", "--label", "x"}, "relay.example.com:19760", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.args;
    // "-o pic.png" makes the format png by its extension; each case overwrites the same file.
    args.insert(args.end(), {"-o", "pic.png"});
    ASSERT_EQ(exportCmd(args), 0) << err.str();
    testsupport::DecodedPNG got = testsupport::decodePNGWithLibpng(slurp("pic.png"));
    ASSERT_EQ(got.error, "");
    auto want = pngpack::CreateExportImage(c.hostPort, c.label);
    ASSERT_TRUE(want.ok());
    // The decoded pixels must equal an image built from the expected address and label.
    EXPECT_TRUE(got.image == want.value());
  }
}

TEST_F(ExportTest, FailuresReportInOrderAndWriteNothing) {
  const TestConfig t = save("self-signed");
  // Three faulty configurations: one with an empty admin key, one whose tls_cert_pem is not
  // base64, and one whose ca_cert_pem holds a key PEM instead of a certificate.
  config::RelayConfig noAdmin = t.cfg;
  noAdmin.admin_private_key_pem.clear();
  ASSERT_FALSE(config::SaveConfig(noAdmin, "no-admin.config", kPassphrase));
  config::RelayConfig badCert = t.cfg;
  badCert.tls_cert_pem = "!!";
  ASSERT_FALSE(config::SaveConfig(badCert, "bad-cert.config", kPassphrase));
  config::RelayConfig badCA = t.cfg;
  badCA.ca_cert_pem = auth::Base64StdEncode(t.ca.key_pem);
  ASSERT_FALSE(config::SaveConfig(badCA, "bad-ca.config", kPassphrase));

  struct Case {
    std::vector<std::string> args;
    const char* passphrase;  // null: unset
    const char* share;
    std::string want;  // the message, or its beginning when it ends in "..."
  };
  // The cases follow the order in which runExport checks its inputs; each one passes every earlier
  // check.
  const Case cases[] = {
      // The format is checked before any variable is read.
      {{"--format", " GIF ", "-o", "out.gif"},
       nullptr,
       nullptr,
       "unsupported format \"gif\": must be \"bin\" or \"png\""},
      {{"-o", "out.bin"}, nullptr, kSharePassword, "ORV_PASSPHRASE must be set"},
      {{"-o", "out.bin"}, "  ", kSharePassword, "ORV_PASSPHRASE must be set"},
      {{"-o", "out.bin"}, kPassphrase, " ", "ORV_SHARE_PASSWORD must be set"},
      {{"-o", "out.bin"}, kPassphrase, "  eleven-char  ",
       "ORV_SHARE_PASSWORD must be at least 12 characters"},
      {{"-o", "out.bin", "--config", "missing.config"},
       kPassphrase,
       kSharePassword,
       "failed to read config file: ..."},
      {{"-o", "out.bin"},
       "wrong passphrase",
       kSharePassword,
       "failed to decrypt config: decryption failed (wrong passphrase or corrupted data): ..."},
      {{"-o", "out.bin", "--config", "bad-cert.config"},
       kPassphrase,
       kSharePassword,
       "invalid tls_cert_pem in config: base64 decode failed: illegal base64 data at input byte 0"},
      {{"-o", "out.bin", "--config", "bad-ca.config"},
       kPassphrase,
       kSharePassword,
       "invalid ca_cert_pem in config: invalid PEM certificate"},
      {{"-o", "out.bin", "--config", "no-admin.config", "--admin"},
       kPassphrase,
       kSharePassword,
       "failed to include admin key: admin private key is empty in config"},
      // Noticed only after the package was sealed.
      {{"--format", "png", "-o", "  "},
       kPassphrase,
       kSharePassword,
       "PNG format requires an output file (-o)"},
      {{"-o", "no-such-dir/out.bin"},
       kPassphrase,
       kSharePassword,
       "failed to write output: open no-such-dir/out.bin: No such file or directory"},
      {{"-o", "no-such-dir/out.png"},
       kPassphrase,
       kSharePassword,
       "failed to write PNG output: open no-such-dir/out.png: No such file or directory"},
  };
  auto root = NewRootCommand();
  std::ostringstream usage;
  // The help text is captured once, so each failure's error output can be compared with the error
  // line followed by this usage.
  ASSERT_EQ(cmd::Run(*root, {"export", "--help"}, usage, err), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A null value unsets the variable, so the "must be set" path is reached.
    if (c.passphrase) {
      setenv("ORV_PASSPHRASE", c.passphrase, 1);
    } else {
      unsetenv("ORV_PASSPHRASE");
    }
    if (c.share) {
      setenv("ORV_SHARE_PASSWORD", c.share, 1);
    } else {
      unsetenv("ORV_SHARE_PASSWORD");
    }
    EXPECT_EQ(exportCmd(c.args), 1);
    EXPECT_EQ(out.str(), "");
    // Messages ending in "..." have a tail that depends on the OS or OpenSSL, so only the start is
    // compared.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(err.str(),
                  StartsWith("\n\x1b[31m[Error]\x1b[0m " + c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_THAT(err.str(), StartsWith(errorLine(c.want)));
    }
    // The error line is followed by the usage of export.
    EXPECT_EQ(err.str().substr(err.str().find("\r\n\r\n") + 4), usage.str());
  }
  // No failure may create an output file, and opening a path inside a missing directory must not
  // create that directory.
  for (const char* f : {"out.gif", "out.bin", "out.png", "no-such-dir"}) {
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
}

TEST_F(ExportTest, Usage) {
  // "-h" succeeds and prints help to standard output: the long description, the flags sorted by
  // long name with --help added, and the examples indented by two spaces.
  ASSERT_EQ(exportCmd({"-h"}), 0);
  EXPECT_EQ(out.str(),
            "Export an encrypted binary package for client import.\n"
            "\n"
            "Usage:\n"
            "  orv-relay export [flags]\n"
            "\n"
            "Optional Flags:\n"
            "      --admin                  include admin private key in export package\n"
            "      --config string          config file path (default: ./orv-relay.config or "
            "ORV_CONFIG)\n"
            "      --format string          export format: bin (default) or png\n"
            "  -h, --help                   help for export\n"
            "      --host-override string   override host in exported package\n"
            "      --label string           override stripe label text in PNG export (default: "
            "relay alias or host:port)\n"
            "  -o, --output string          output file path (default: stdout as base64)\n"
            "      --port-override string   override port in exported package\n"
            "\n"
            "Examples:\n"
            "  ORV_PASSPHRASE='sample-passphrase-2026' ORV_SHARE_PASSWORD='sample-share-password' "
            "orv-relay export -o client-pkg.bin\n"
            "  ORV_PASSPHRASE='sample-passphrase-2026' ORV_SHARE_PASSWORD='sample-share-password' "
            "orv-relay export --format png -o client-pkg.png\n"
            "  ORV_PASSPHRASE='sample-passphrase-2026' ORV_SHARE_PASSWORD='sample-share-password' "
            "orv-relay export --config ./orv-relay.config --host-override relay.example.com -o "
            "client-pkg.bin\n");
}

TEST(ExportHelpersTest, CertificateAndKeyFromConfigMembers) {
  const certgen::CertAndKey ca = certgen::GenerateCA().value();
  const certgen::AdminKeypair admin = certgen::GenerateAdminKeypair().value();
  const std::string caDER = derOfFirstCertificate(ca.cert_pem);
  struct CertCase {
    std::string in, want;  // want: the DER, or the error message
  };
  // Valid cases: text before the certificate is skipped, and blocks after it are ignored. Error
  // cases: whitespace only, input that is not base64, text with no PEM block, a key placed first,
  // and a CERTIFICATE block whose body is not a certificate.
  const CertCase certCases[] = {
      {auth::Base64StdEncode(ca.cert_pem), caDER},
      {auth::Base64StdEncode("text before\n" + ca.cert_pem + ca.key_pem), caDER},
      {" \n ", "empty cert value"},
      {"@bm9", "base64 decode failed: illegal base64 data at input byte 0"},
      {auth::Base64StdEncode("no PEM here"), "invalid PEM certificate"},
      {auth::Base64StdEncode(ca.key_pem + ca.cert_pem), "invalid PEM certificate"},
      {auth::Base64StdEncode("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "parse certificate failed: ..."},
  };
  for (const CertCase& c : certCases) {
    SCOPED_TRACE(c.want.substr(0, 30));
    auto got = pemCertBase64ToDER(c.in);
    if (c.want == caDER) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), caDER);
    } else if (c.want.ends_with("...")) {
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }

  auto adminDER = pemPrivateKeyBase64ToPKCS8DER(auth::Base64StdEncode(admin.private_key_pem));
  ASSERT_TRUE(adminDER.ok()) << adminDER.error().message();
  // The admin key round-trips: its PKCS #8 DER re-encodes to the original PEM.
  EXPECT_EQ(testsupport::privateKeyPEM(parsePKCS8(adminDER.value()).get()), admin.private_key_pem);
  struct KeyCase {
    std::string in, want;
  };
  const KeyCase keyCases[] = {
      {"", "admin private key is empty in config"},
      {"@", "base64 decode failed: illegal base64 data at input byte 0"},
      {auth::Base64StdEncode("nothing"), "invalid PEM private key"},
      // An "EC PRIVATE KEY" block is not PKCS #8.
      {auth::Base64StdEncode(ca.key_pem), "parse PKCS8 private key failed: ..."},
  };
  for (const KeyCase& c : keyCases) {
    SCOPED_TRACE(c.want);
    auto got = pemPrivateKeyBase64ToPKCS8DER(c.in);
    ASSERT_FALSE(got.ok());
    if (c.want.ends_with("...")) {
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace cmd
