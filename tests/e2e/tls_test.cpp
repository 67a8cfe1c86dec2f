// The relay over TLS on 127.0.0.1: client certificates issued by the relay's CA
// authenticate without a token, other clients and TLS 1.2 are refused at the handshake,
// admin certificate fingerprints grant "relay-admin", and `init` followed by `start` (the
// built binary) serves.
#include "service/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bloc/glob_cfg.h"
#include "certgen/certgen.h"
#include "config/config.h"
#include "orvane.grpc.pb.h"
#include "service/handlers.h"
#include "service/interceptors.h"
#include "service/server.h"
#include "tests/support/capture.h"
#include "tests/support/pem.h"
#include "tests/support/relay_process.h"
#include "utilz/logz.h"

namespace {

using messaging::MessagingService;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct ClientIdentity {
  std::string certPEM;
  std::string keyPEM;
};

using testsupport::privateKeyPEM;

// A client certificate and key issued by `ca`.
ClientIdentity issueClient(const certgen::CertAndKey& ca, const std::string& id) {
  certgen::KeyPtr key = certgen::GenerateP256Key().value();
  return {certgen::SignClientCert(ca.cert_pem, ca.key_pem, key.get(), id).value(),
          privateKeyPEM(key.get())};
}

std::unique_ptr<MessagingService::Stub> tlsClient(int port, const std::string& serverCertPEM,
                                                  const ClientIdentity* id) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = serverCertPEM;
  if (id) {
    opts.pem_cert_chain = id->certPEM;
    opts.pem_private_key = id->keyPEM;
  }
  return MessagingService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(opts)));
}

grpc::Status registerWithoutToken(MessagingService::Stub* stub, messaging::RegisterResponse* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  messaging::RegisterRequest req;
  req.set_user_uuid("alice");
  return stub->RegisterClient(&ctx, req, resp);
}

// Runs `command` through the shell and returns its exit status and combined output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool haveOpenSSLTool() { return shell("command -v openssl").first == 0; }

// A TLS handshake by the openssl tool with the given protocol option ("-tls1_2",
// "-tls1_3"), presenting `id`'s certificate. Returns the exit status and output.
std::pair<int, std::string> handshake(int port, const std::string& protocol,
                                      const std::filesystem::path& dir, const ClientIdentity& id) {
  const auto cert = dir / "s_client.crt";
  const auto key = dir / "s_client.key";
  std::ofstream(cert) << id.certPEM;
  std::ofstream(key) << id.keyPEM;
  ::chmod(key.c_str(), 0600);
  return shell("timeout 20 openssl s_client " + protocol +
               " -alpn h2 -connect 127.0.0.1:" + std::to_string(port) + " -cert " + cert.string() +
               " -key " + key.string() + " </dev/null");
}

std::filesystem::path scratchDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("tls-test-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Reports the permissions that the certificate path of authentication grants.
class ProbeService final : public MessagingService::CallbackService {
  grpc::ServerUnaryReactor* KnockKnock(grpc::CallbackServerContext* ctx,
                                       const messaging::KnockKnockRequest*,
                                       messaging::KnockKnockResponse* resp) override {
    std::optional<service::AuthInfo> auth = service::authenticateClientContext(*ctx);
    std::string perms = auth ? auth->AuthenticatedBy + ":" : "none";
    if (auth) {
      for (const std::string& p : auth->Permissions) perms += " " + p;
    }
    resp->set_message(perms);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service::RestrictToTLS13());
    bloc::ResetForTest();
    {
      testsupport::StdoutCapture quiet;
      bloc::Init({});
    }
    utilz::LogLevel = utilz::kLogNone;
    bloc::Config.TLSMode = "self-signed";
    tls_ = {server_.cert_pem, server_.key_pem, ca_.cert_pem, true};
    server = service::BuildServer("127.0.0.1:0", tls_, &service_, &port);
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
    bloc::ResetForTest();
  }

  certgen::CertAndKey server_ = certgen::GenerateSelfSignedTLS({}).value();
  certgen::CertAndKey ca_ = certgen::GenerateCA().value();
  service::TLSConfig tls_;
  service::ServerService service_;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

TEST_F(TLSTest, ClientCertificateFromTheRelaysCARegistersWithoutToken) {
  const ClientIdentity alice = issueClient(ca_, "alice-device");
  auto stub = tlsClient(port, server_.cert_pem, &alice);
  messaging::RegisterResponse resp;
  grpc::Status st = registerWithoutToken(stub.get(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.success());
  EXPECT_EQ(resp.relay_client_id(), 1u);

  grpc::ClientContext ctx;
  messaging::KnockKnockRequest req;
  messaging::KnockKnockResponse knock;
  EXPECT_TRUE(stub->KnockKnock(&ctx, req, &knock).ok());
}

TEST_F(TLSTest, ClientsWithoutAVerifiedCertificateCannotConnect) {
  const certgen::CertAndKey otherCA = certgen::GenerateCA().value();
  const ClientIdentity stranger = issueClient(otherCA, "stranger");
  // The relay's own server certificate is not issued by its CA either.
  const ClientIdentity serverAsClient = {server_.cert_pem, server_.key_pem};
  struct Case {
    const char* name;
    const ClientIdentity* id;
  };
  const Case cases[] = {
      {"no certificate", nullptr},
      {"certificate from another CA", &stranger},
      {"self-signed certificate", &serverAsClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = tlsClient(port, server_.cert_pem, c.id);
    messaging::RegisterResponse resp;
    grpc::Status st = registerWithoutToken(stub.get(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_FALSE(resp.success());
  }
  EXPECT_TRUE(bloc::Config.TLSMode == "self-signed");
}

TEST_F(TLSTest, OnlyTLS13IsOffered) {
  if (!haveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
  const auto dir = scratchDir("handshake");
  const ClientIdentity alice = issueClient(ca_, "alice-device");
  auto [status12, out12] = handshake(port, "-tls1_2", dir, alice);
  EXPECT_NE(status12, 0) << out12;
  EXPECT_THAT(out12, HasSubstr("New, (NONE), Cipher is (NONE)"));
  auto [status13, out13] = handshake(port, "-tls1_3", dir, alice);
  EXPECT_THAT(out13, HasSubstr("New, TLSv1.3, Cipher is "));
  std::filesystem::remove_all(dir);
}

TEST_F(TLSTest, AdminCertificateFingerprintGrantsRelayAdmin) {
  const ClientIdentity admin = issueClient(ca_, "admin-device");
  const ClientIdentity user = issueClient(ca_, "user-device");
  std::string fp = service::certFingerprintSHA256(admin.certPEM);
  ASSERT_EQ(fp.size(), 64u);
  // Configured in upper case with colons between the bytes.
  std::string colons;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) colons += ":";
    colons += fp.substr(i, 2);
  }
  for (char& c : colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bloc::Config.AdminCertFingerprints = {"", colons};
  EXPECT_TRUE(service::isAdminClientCert(fp));
  EXPECT_FALSE(service::isAdminClientCert(service::certFingerprintSHA256(user.certPEM)));

  ProbeService probe;
  int probePort = 0;
  auto probeServer = service::BuildServer("127.0.0.1:0", tls_, &probe, &probePort);
  ASSERT_NE(probeServer, nullptr);
  struct Case {
    const ClientIdentity* id;
    const char* want;
  };
  const Case cases[] = {
      {&admin, "mtls-cert: relay-client relay-admin"},
      {&user, "mtls-cert: relay-client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto stub = tlsClient(probePort, server_.cert_pem, c.id);
    grpc::ClientContext ctx;
    messaging::KnockKnockRequest req;
    messaging::KnockKnockResponse resp;
    ASSERT_TRUE(stub->KnockKnock(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.message(), c.want);
  }
  probeServer->Shutdown(std::chrono::system_clock::now() + 1s);
}

// --- the built binary ------------------------------------------------------------------

using testsupport::freePort;
using testsupport::waitExit;

std::string slurp(const std::filesystem::path& path) { return testsupport::slurp(path.string()); }

pid_t spawnRelay(const std::filesystem::path& dir, const std::string& name,
                 const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return testsupport::spawnInDir(dir.string(), name, args, env);
}

TEST(TLSProcessTest, InitThenStartServesOverTLS) {
  const auto dir = scratchDir("process");
  const std::string passphrase = "process-test-passphrase-7b1";
  const std::string passEnv = "ORV_PASSPHRASE= " + passphrase + " ";
  const int port = freePort();
  ASSERT_NE(port, 0);

  pid_t init = spawnRelay(
      dir, "init",
      {"init", "--mode", "self-signed", "--host", "127.0.0.1", "--port", std::to_string(port)},
      {passEnv});
  ASSERT_EQ(waitExit(init, 120s), 0) << slurp(dir / "init.stderr");
  const std::string initOut = slurp(dir / "init.stdout");
  EXPECT_THAT(initOut, HasSubstr("relay init complete\n"));
  EXPECT_THAT(initOut, Not(HasSubstr("PRIVATE KEY")));
  const auto configPath = dir / "orv-relay.config";
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  pid_t relay = spawnRelay(dir, "start", {"start"}, {passEnv, "HOST=10.255.255.1"});
  ASSERT_GT(relay, 0);
  const std::string ready = "Server starting on 127.0.0.1:" + std::to_string(port);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (slurp(dir / "start.stdout").find(ready) == std::string::npos &&
         std::chrono::steady_clock::now() < until && ::waitpid(relay, nullptr, WNOHANG) == 0) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_THAT(slurp(dir / "start.stdout"), HasSubstr(ready)) << slurp(dir / "start.stderr");

  // A client with a certificate from the configuration's CA, as an export would issue it.
  auto cfg = config::LoadConfig(configPath.string(), passphrase);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto unbase64 = [](const std::string& b64) {
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '\0') out.pop_back();  // padding
    return out;
  };
  const certgen::CertAndKey ca = {unbase64(cfg.value().ca_cert_pem),
                                  unbase64(cfg.value().ca_key_pem)};
  const ClientIdentity client = issueClient(ca, "client-1");
  auto stub = tlsClient(port, unbase64(cfg.value().tls_cert_pem), &client);
  messaging::RegisterResponse resp;
  grpc::Status rs = registerWithoutToken(stub.get(), &resp);
  EXPECT_TRUE(rs.ok()) << rs.error_message();
  EXPECT_TRUE(resp.success());
  auto anonymous = tlsClient(port, unbase64(cfg.value().tls_cert_pem), nullptr);
  messaging::RegisterResponse refused;
  EXPECT_EQ(registerWithoutToken(anonymous.get(), &refused).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  if (haveOpenSSLTool()) {
    auto [status12, out12] = handshake(port, "-tls1_2", dir, client);
    EXPECT_NE(status12, 0) << out12;
    EXPECT_THAT(out12, HasSubstr("New, (NONE), Cipher is (NONE)"));
  }

  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(waitExit(relay, 30s), 0);
  const std::string log = slurp(dir / "start.stdout") + slurp(dir / "start.stderr");
  EXPECT_THAT(log, HasSubstr("[P][CMD] Secure config mode enabled (self-signed)\n"));
  EXPECT_THAT(log, HasSubstr("|  host: |127.0.0.1:" + std::to_string(port) + "|"));
  EXPECT_THAT(log, HasSubstr("TLS enabled\n"));
  for (const std::string& secret : {passphrase, std::string("PRIVATE KEY"), cfg.value().tls_key_pem,
                                    cfg.value().ca_key_pem, cfg.value().admin_private_key_pem}) {
    EXPECT_THAT(log + initOut, Not(HasSubstr(secret)));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
