#include "cmd/start_file_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <functional>
#include <sstream>

#include "auth/base64url.h"
#include "bloc/glob_cfg.h"
#include "certgen/certgen.h"
#include "cmd/root.h"
#include "cmd/start.h"
#include "cmd/version.h"
#include "config/config.h"
#include "tests/support/capture.h"

namespace cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassphrase[] = "start-file-mode-passphrase";

// A complete self-signed configuration, as init makes it.
struct Material {
  certgen::CertAndKey server = certgen::GenerateSelfSignedTLS({"relay.example"}).value();
  certgen::CertAndKey ca = certgen::GenerateCA().value();
  certgen::AdminKeypair admin = certgen::GenerateAdminKeypair().value();

  config::RelayConfig Config() const {
    config::RelayConfig cfg = config::NewRelayConfig();
    cfg.relay_id = "relay-0123456789abcdef";
    cfg.relay_alias = "Home";
    cfg.mode = "self-signed";
    cfg.host = " 127.0.0.1 ";
    cfg.port = " 4433 ";
    cfg.tls_cert_pem = auth::Base64StdEncode(server.cert_pem);
    cfg.tls_key_pem = auth::Base64StdEncode(server.key_pem);
    cfg.ca_cert_pem = auth::Base64StdEncode(ca.cert_pem);
    cfg.ca_key_pem = auth::Base64StdEncode(ca.key_pem);
    cfg.admin_public_keys = {{"adm-0000000000000001", auth::Base64StdEncode(admin.public_key_pem), "x"},
                             {"adm-0000000000000002", " ", "x"}};
    cfg.admin_private_key_pem = auth::Base64StdEncode(admin.private_key_pem);
    cfg.admin_cert_fingerprints = {"AB:CD", "ef01"};
    return cfg;
  }
};

const Material& material() {
  static const Material m;
  return m;
}

std::string savedConfig(const config::RelayConfig& cfg) {
  const std::string path =
      ::testing::TempDir() + "/start-file-mode-" + std::to_string(::getpid()) + ".config";
  EXPECT_FALSE(config::SaveConfig(cfg, path, kPassphrase));
  return path;
}

TEST(FileModeSettingsTest, ClientCertificatesFollowTheMode) {
  struct Case {
    const char* mode;
    bool require;
  };
  const Case cases[] = {
      {"self-signed", true}, {" ca ", true}, {"mtls", true}, {"tls", false}, {"CA", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    config::RelayConfig cfg = material().Config();
    cfg.mode = c.mode;
    if (!c.require) cfg.ca_cert_pem.clear();  // not needed there
    auto s = loadFileModeSettings(savedConfig(cfg), kPassphrase);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s.value().tlsMode, c.mode);
    EXPECT_EQ(s.value().host, "127.0.0.1");
    EXPECT_EQ(s.value().port, "4433");
    EXPECT_EQ(s.value().relayID, "relay-0123456789abcdef");
    EXPECT_EQ(s.value().relayAlias, "Home");
    EXPECT_EQ(s.value().tls.requireClientCert, c.require);
    EXPECT_EQ(s.value().tls.clientCAPEM, c.require ? material().ca.cert_pem : "");
    EXPECT_EQ(s.value().tls.certChainPEM, material().server.cert_pem);
    EXPECT_THAT(s.value().tls.privateKeyPEM, testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
    ASSERT_EQ(s.value().adminPublicKeys.size(), 1u);  // the blank entry is skipped
    EXPECT_EQ(s.value().adminPublicKeys[0],
              certgen::ParseEd25519PublicKey(material().admin.public_key_pem).value());
    EXPECT_THAT(s.value().adminCertFingerprints, ElementsAre("AB:CD", "ef01"));
  }
}

TEST(FileModeSettingsTest, BadMaterialNamesTheField) {
  const Material& m = material();
  const Material other;
  struct Case {
    std::function<void(config::RelayConfig&)> change;
    std::string want;  // the message starts with it
  };
  const Case cases[] = {
      {[](auto& c) { c.tls_cert_pem = "%%%"; },
       "Invalid TLS cert in config: illegal base64 data at input byte 0"},
      {[](auto& c) { c.tls_key_pem += "="; }, "Invalid TLS key in config: illegal base64 data"},
      {[&](auto& c) { c.tls_key_pem = auth::Base64StdEncode(other.server.key_pem); },
       "Failed to parse TLS keypair: private key does not match certificate"},
      {[](auto& c) { c.tls_cert_pem = auth::Base64StdEncode("no pem"); },
       "Failed to parse TLS keypair: no certificate found in certificate input"},
      {[](auto& c) { c.ca_cert_pem = "  "; }, "mTLS mode configured but CA cert is missing"},
      {[](auto& c) { c.ca_cert_pem = "!"; }, "Invalid CA cert in config: illegal base64 data"},
      {[&](auto& c) { c.ca_cert_pem = auth::Base64StdEncode(m.ca.key_pem); }, "Failed to append CA cert to pool"},
      {[](auto& c) { c.admin_public_keys[0].public_key_pem = "?"; },
       "Failed decoding admin public key adm-0000000000000001: illegal base64 data at input "
       "byte 0"},
      {[&](auto& c) { c.admin_public_keys[0].public_key_pem = auth::Base64StdEncode(m.server.cert_pem); },
       "Failed parsing admin public key adm-0000000000000001: failed to parse PKIX public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    config::RelayConfig cfg = m.Config();
    c.change(cfg);
    auto s = loadFileModeSettings(savedConfig(cfg), kPassphrase);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), testing::StartsWith(c.want));
    EXPECT_THAT(s.error().message(), Not(HasSubstr(kPassphrase)));
  }
  auto wrong = loadFileModeSettings(savedConfig(m.Config()), "another-passphrase");
  EXPECT_THAT(wrong.error().message(),
              testing::StartsWith("Failed to load config file: failed to decrypt config: "));
}

// `start` in configuration-file mode, with the serving steps observed instead of run.
TEST(FileModeSettingsTest, StartTakesIdentityAndTLSFromTheFile) {
  const std::string path = savedConfig(material().Config());
  setenv("ORV_PASSPHRASE", (std::string(" ") + kPassphrase + " ").c_str(), 1);
  setenv("HOST", "10.9.9.9", 1);
  bloc::ResetForTest();
  std::optional<service::TLSConfig> served;
  std::string servedAddr;
  StartSteps steps;
  int dumpableWhileServing = -1;
  steps.serve = [&](const std::string& host, const std::string& port,
                    const std::optional<service::TLSConfig>& tls, const service::ServeOptions&,
                    const std::function<utilz::Error()>& prepare) {
    servedAddr = host + ":" + port;
    served = tls;
    dumpableWhileServing = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    return prepare();
  };
  SetStartSteps(steps);
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  auto root = NewRootCommand();
  std::ostringstream out, err;
  testsupport::StdoutCapture capture;
  const int status =
      cmd::Run(*root, {"start", "--config", path, "-t", "admin-secret-value"}, out, err);
  const std::vector<std::string> log = capture.Lines();
  SetStartSteps(DefaultStartSteps());
  unsetenv("ORV_PASSPHRASE");
  unsetenv("HOST");

  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  ASSERT_EQ(status, 0) << err.str();
  // The process holds the server's private key: no core file, no reading its memory.
  EXPECT_EQ(dumpableWhileServing, 0);
  EXPECT_THAT(log, ElementsAre("[P][CMD] Config file mode detected; ADMIN_TOKEN is ignored",
                               "[P][CMD] Using encrypted config file: " + path,
                               "[P][CMD] Secure config mode enabled (self-signed)",
                               "[P][CMD] ver: |" + std::string(Version()) +
                                   "|  host: |127.0.0.1:4433|  adminToken: ||",
                               "[P][Config] Log level set to Production"));
  EXPECT_EQ(servedAddr, "127.0.0.1:4433");
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->requireClientCert);
  EXPECT_EQ(bloc::Config.AdminToken, "");
  EXPECT_EQ(bloc::Config.RelayID, "relay-0123456789abcdef");
  EXPECT_EQ(bloc::Config.RelayAlias, "Home");
  EXPECT_EQ(bloc::Config.TLSMode, "self-signed");
  EXPECT_EQ(bloc::Config.CACertPool, material().ca.cert_pem);
  EXPECT_EQ(bloc::Config.TLSCert.CertChainPEM, material().server.cert_pem);
  EXPECT_EQ(bloc::Config.AdminPublicKeys.size(), 1u);
  EXPECT_THAT(bloc::Config.AdminCertFingerprints, ElementsAre("AB:CD", "ef01"));
  for (const std::string& line : log) {
    EXPECT_THAT(line, Not(HasSubstr(kPassphrase)));
    EXPECT_THAT(line, Not(HasSubstr("admin-secret-value")));
    EXPECT_THAT(line, Not(HasSubstr("PRIVATE KEY")));
  }
  bloc::ResetForTest();
}

}  // namespace
}  // namespace cmd
