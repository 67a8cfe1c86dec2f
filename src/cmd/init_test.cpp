#include "cmd/init.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "cmd/root.h"
#include "config/config.h"
#include "service/interceptors.h"
#include "service/tls.h"
#include "tests/support/pem.h"

namespace cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPassphrase[] = "init-test-passphrase";

std::string errorLine(const std::string& msg) {
  return "\n\x1b[31m[Error]\x1b[0m " + msg + "\r\n\r\n";
}

std::string decoded(const std::string& b64) {
  auto r = auth::Base64StdDecode(b64);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.value();
}

// A certificate for `key` issued by `issuer` (self-signed when null) with the given
// extended key usage ("serverAuth", "clientAuth") or none.
std::string issue(const certgen::CertAndKey* issuer, EVP_PKEY* key, const char* cn, const char* eku,
                  bool isCA = false) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  service::X509Ptr issuerCert;
  certgen::KeyPtr issuerKey;
  if (issuer) {
    issuerCert = std::move(service::ParseCertificatePool(issuer->cert_pem).front());
    BIO* b = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
    issuerKey.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(x, name);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuerCert.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (isCA) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (eku) add(NID_ext_key_usage, eku);
  if (!isCA) add(NID_subject_alt_name, "DNS:localhost");
  X509_sign(x, issuer ? issuerKey.get() : key, EVP_sha256());
  std::string pem = testsupport::certificatePEM(x);
  X509_free(x);
  return pem;
}

using testsupport::privateKeyPEM;

// Outside CA material: a CA, a server certificate and key it issued, and two
// administrator client certificates.
struct CAMaterial {
  certgen::CertAndKey ca;
  std::string serverCert, serverKey;
  std::string admin1, admin2;
};

CAMaterial makeCAMaterial() {
  CAMaterial m;
  m.ca = certgen::GenerateCA().value();
  certgen::KeyPtr serverKey = certgen::GenerateP256Key().value();
  m.serverCert = issue(&m.ca, serverKey.get(), "relay.example", "serverAuth");
  m.serverKey = privateKeyPEM(serverKey.get());
  certgen::KeyPtr k1 = certgen::GenerateP256Key().value();
  certgen::KeyPtr k2 = certgen::GenerateP256Key().value();
  m.admin1 = certgen::SignClientCert(m.ca.cert_pem, m.ca.key_pem, k1.get(), "admin-1").value();
  m.admin2 = issue(&m.ca, k2.get(), "admin-2", nullptr);  // no extended key usage at all
  return m;
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("init-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    setenv("ORV_PASSPHRASE", kPassphrase, 1);
    unsetenv("ORV_CONFIG");
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
    unsetenv("ORV_PASSPHRASE");
    unsetenv("ORV_CONFIG");
  }

  int init(std::vector<std::string> args) {
    args.insert(args.begin(), "init");
    auto root = NewRootCommand();
    out.str("");
    err.str("");
    return cmd::Run(*root, args, out, err);
  }

  config::RelayConfig load(const std::string& path) {
    auto cfg = config::LoadConfig(path, kPassphrase);
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.value();
  }

  std::string writeJSON(const nlohmann::json& doc) {
    const std::string path = (dir_ / "ca-material.json").string();
    std::ofstream(path) << doc.dump();
    return path;
  }

  std::filesystem::path dir_, oldCwd_;
  std::ostringstream out, err;
};

// The alternative names of the certificate in `pem`, IPs as text, in certificate order.
std::vector<std::string> altNames(const std::string& pem) {
  std::vector<std::string> names;
  auto pool = service::ParseCertificatePool(pem);
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(pool.front().get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(gn->d.iPAddress->length == 4 ? AF_INET : AF_INET6, gn->d.iPAddress->data, text,
                sizeof text);
      names.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

TEST_F(InitTest, SelfSignedWritesTheConfigurationAndReports) {
  setenv("ORV_CONFIG", (dir_ / "elsewhere.config").c_str(), 1);  // not consulted by init
  ASSERT_EQ(init({"--mode", " self-signed "}), 0) << err.str();
  const std::string path = "orv-relay.config";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.config"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  config::RelayConfig cfg = load(path);
  EXPECT_THAT(cfg.relay_id, MatchesRegex("relay-[0-9a-f]{16}"));
  EXPECT_EQ(cfg.mode, "self-signed");
  EXPECT_EQ(cfg.host, "0.0.0.0");
  EXPECT_EQ(cfg.port, "19760");
  EXPECT_EQ(cfg.relay_alias, "");
  EXPECT_EQ(cfg.version, 1);
  EXPECT_EQ(cfg.attachment_ttl, "168h0m0s");
  EXPECT_TRUE(cfg.admin_cert_fingerprints.empty());

  const std::string cert = decoded(cfg.tls_cert_pem);
  EXPECT_THAT(altNames(cert), ElementsAre("localhost", "0.0.0.0", "127.0.0.1", "::1"));
  EXPECT_TRUE(service::LoadKeyPair(cert, decoded(cfg.tls_key_pem)).ok());
  EXPECT_THAT(decoded(cfg.ca_cert_pem), StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(decoded(cfg.ca_key_pem), StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));

  ASSERT_EQ(cfg.admin_public_keys.size(), 1u);
  const config::AdminKey& key = cfg.admin_public_keys[0];
  EXPECT_THAT(key.id, MatchesRegex("adm-[0-9a-f]{16}"));
  EXPECT_THAT(key.created_at, MatchesRegex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z"));
  EXPECT_TRUE(certgen::ParseEd25519PublicKey(decoded(key.public_key_pem)).ok());
  const std::string adminKey = decoded(cfg.admin_private_key_pem);
  EXPECT_THAT(adminKey, StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  EXPECT_EQ(out.str(),
            "relay init complete\n"
            "relay id: " +
                cfg.relay_id +
                "\n"
                "admin key id: " +
                key.id +
                "\n"
                "mode: self-signed\n"
                "config: orv-relay.config\n"
                "\n"
                "admin private key stored in config (use --show-admin-key to display)\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(InitTest, ShowAdminKeyPrintsThePrivateKeyAfterTheReport) {
  ASSERT_EQ(init({"--mode=self-signed", "--config", " out.config ", "--host", "relay.example",
                  "--port", "443", "--relay-alias", " Home ", "--sans",
                  "n.example, 10.1.2.3 ,n.example,", "--show-admin-key"}),
            0)
      << err.str();
  config::RelayConfig cfg = load("out.config");
  EXPECT_EQ(cfg.relay_alias, "Home");
  EXPECT_EQ(cfg.host, "relay.example");
  EXPECT_EQ(cfg.port, "443");
  EXPECT_THAT(
      altNames(decoded(cfg.tls_cert_pem)),
      ElementsAre("n.example", "relay.example", "localhost", "10.1.2.3", "127.0.0.1", "::1"));
  const std::string adminKey = decoded(cfg.admin_private_key_pem);
  const std::string tail =
      "config: out.config\n"
      "\n"
      "admin private key (PEM) -- save now; it will not be shown again:\n" +
      adminKey + "\n";
  ASSERT_GE(out.str().size(), tail.size());
  EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
}

TEST(InitHelpersTest, ParseSANs) {
  EXPECT_THAT(parseSANs(" n.example, 10.1.2.3 ,n.example,, "),
              ElementsAre("n.example", "10.1.2.3"));
  EXPECT_THAT(parseSANs(""), ElementsAre());
  EXPECT_THAT(randomID("relay").value(), MatchesRegex("relay-[0-9a-f]{16}"));
  EXPECT_NE(randomID("adm").value(), randomID("adm").value());
}

// A second init in the same place keeps the identity clients trust unless told
// otherwise; with --force the old file stays beside the new one and the output says where.
TEST_F(InitTest, ASecondInitKeepsTheIdentityUnlessForced) {
  ASSERT_EQ(init({"--mode", "self-signed"}), 0) << err.str();
  const std::string first = load("orv-relay.config").relay_id;

  EXPECT_EQ(init({"--mode", "self-signed"}), 1);
  EXPECT_THAT(err.str(),
              StartsWith(errorLine("config orv-relay.config already exists; replacing it gives "
                                   "the relay a new identity and the client packages exported "
                                   "from it stop working (use --force to replace it; the old "
                                   "file is kept)")));
  EXPECT_EQ(load("orv-relay.config").relay_id, first);

  ASSERT_EQ(init({"--mode", "self-signed", "--force"}), 0) << err.str();
  EXPECT_NE(load("orv-relay.config").relay_id, first);
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("orv-relay.config.bak-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(load(kept[0]).relay_id, first);
  EXPECT_THAT(out.str(), HasSubstr("previous config kept as orv-relay.config.bak-"));
}

TEST_F(InitTest, FailuresWriteNothing) {
  std::ofstream("orv-relay.config") << "previous";
  struct Case {
    std::vector<std::string> args;
    const char* passphrase;  // null: unset
    std::string want;
  };
  const Case cases[] = {
      {{}, kPassphrase, "required flag(s) \"mode\" not set"},
      {{"--mode", "CA"}, kPassphrase, "invalid mode \"CA\" (allowed: self-signed, ca)"},
      {{"--mode", "mtls"}, kPassphrase, "invalid mode \"mtls\" (allowed: self-signed, ca)"},
      {{"--mode", "ca", "--host", "  "}, kPassphrase, "host cannot be empty"},
      {{"--mode", "ca", "--port="}, kPassphrase, "port cannot be empty"},
      {{"--mode", "self-signed"}, nullptr, "ORV_PASSPHRASE must be set"},
      {{"--mode", "self-signed"},
       "  eleven-char  ",
       "ORV_PASSPHRASE must be at least 12 characters"},
      {{"--mode", "ca", "--sans", "x"}, kPassphrase, "--ca-json is required when mode is ca"},
      {{"--mode", "ca", "--ca-json", "missing.json"},
       kPassphrase,
       "failed to read --ca-json file: open missing.json: no such file or directory"},
      {{"--mode", "ca", "--ca-json", "/dev/zero"},
       kPassphrase,
       "failed to read --ca-json file: read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.passphrase) {
      setenv("ORV_PASSPHRASE", c.passphrase, 1);
    } else {
      unsetenv("ORV_PASSPHRASE");
    }
    EXPECT_EQ(init(c.args), 1);
    EXPECT_THAT(err.str(), StartsWith(errorLine(c.want) + "Initialize certificate auth, admin key, "
                                                          "relay config (encrypted)\n\nUsage:\n"));
    EXPECT_EQ(out.str(), "");
    std::ifstream in("orv-relay.config");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "previous");
  }
}

TEST_F(InitTest, CAModeStoresTheOperatorsMaterial) {
  const CAMaterial m = makeCAMaterial();
  // Member names match regardless of case; other members are ignored.
  const std::string path =
      writeJSON({{"CA_Certificate_PEM", m.ca.cert_pem},
                 {"server_certificate_pem", m.serverCert},
                 {"SERVER_PRIVATE_KEY_PEM", m.serverKey},
                 {"admin_certificates_pem", {m.admin1, " ", m.admin2, m.admin1}},
                 {"comment", 42}});
  ASSERT_EQ(init({"--mode", "ca", "--ca-json", path, "--sans", "ignored.example"}), 0) << err.str();
  config::RelayConfig cfg = load("orv-relay.config");
  EXPECT_EQ(cfg.mode, "ca");
  EXPECT_EQ(decoded(cfg.tls_cert_pem), m.serverCert);
  EXPECT_EQ(decoded(cfg.tls_key_pem), m.serverKey);
  EXPECT_EQ(decoded(cfg.ca_cert_pem), m.ca.cert_pem);
  EXPECT_EQ(cfg.ca_key_pem, "");
  const std::string fp1 = service::certFingerprintSHA256(m.admin1);
  const std::string fp2 = service::certFingerprintSHA256(m.admin2);
  EXPECT_THAT(fp1, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(cfg.admin_cert_fingerprints, ElementsAre(fp1, fp2, fp1));
  EXPECT_THAT(out.str(),
              HasSubstr("\nmode: ca\nconfig: orv-relay.config\n"
                        "admin cert fingerprints loaded: 3\n\nadmin private key stored"));
  EXPECT_THAT(out.str(), Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(InitTest, CAModeRejectsBadMaterial) {
  const CAMaterial m = makeCAMaterial();
  const CAMaterial other = makeCAMaterial();
  certgen::KeyPtr k = certgen::GenerateP256Key().value();
  // Administrators present client certificates: one made for servers only is refused.
  const std::string serverOnlyAdmin = issue(&m.ca, k.get(), "admin-s", "serverAuth");

  struct Case {
    nlohmann::json doc;
    std::string want;  // the error starts with it
  };
  const nlohmann::json good = {{"ca_certificate_pem", m.ca.cert_pem},
                               {"server_certificate_pem", m.serverCert},
                               {"server_private_key_pem", m.serverKey}};
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json d = good;
    d[key] = std::move(value);
    return d;
  };
  const Case cases[] = {
      {with("ca_certificate_pem", " \n"), "ca_certificate_pem is required in --ca-json"},
      {nlohmann::json{{"ca_certificate_pem", "x"}},
       "server_certificate_pem is required in --ca-json"},
      {with("server_private_key_pem", nullptr), "server_private_key_pem is required in --ca-json"},
      {with("server_certificate_pem", 7), "failed to parse --ca-json file: "},
      {with("server_private_key_pem", other.serverKey),
       "server_certificate_pem/server_private_key_pem mismatch: private key does not match "
       "certificate"},
      {with("ca_certificate_pem", "not pem"), "failed to parse ca_certificate_pem"},
      {with("ca_certificate_pem", other.ca.cert_pem),
       "server certificate is not trusted by provided CA: "},
      {with("admin_certificates_pem", {m.admin1, "  ", "garbage"}),
       "failed to parse admin_certificates_pem[2]"},
      {with("admin_certificates_pem", {other.admin1}),
       "admin certificate 0 is not trusted by "
       "provided CA: "},
      {with("admin_certificates_pem", {m.admin1, serverOnlyAdmin}),
       "admin certificate 1 is not trusted by provided CA: unsuitable certificate purpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_EQ(init({"--mode", "ca", "--ca-json", writeJSON(c.doc)}), 1);
    EXPECT_THAT(err.str(), StartsWith("\n\x1b[31m[Error]\x1b[0m " + c.want));
    EXPECT_FALSE(std::filesystem::exists("orv-relay.config"));
  }
  // A bad escape after the key: the error names the place, never the key material.
  const std::string key = "TUlJRXZRSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2N3Z2dTakFnRUFBb0lC";
  std::ofstream("bad.json") << "{\"server_private_key_pem\": \"" << key << "\\q\"}";
  EXPECT_EQ(init({"--mode", "ca", "--ca-json", "bad.json"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("[Error]\x1b[0m failed to parse --ca-json file: invalid JSON at "
                                   "line 1, column 94\r\n"));
  EXPECT_THAT(err.str(), Not(HasSubstr(key.substr(0, 8))));
}

TEST(InitHelpersTest, AdminFingerprintsOfAnEmptyListNeedNoCA) {
  auto r = computeAdminCertFingerprints({}, "not a CA");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  auto bad = computeAdminCertFingerprints({"x"}, "not a CA");
  EXPECT_EQ(bad.error().message(),
            "failed to parse ca_certificate_pem for admin certificate verification");
}

}  // namespace
}  // namespace cmd
