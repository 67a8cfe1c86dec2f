// The relay over TLS on 127.0.0.1: client certificates issued by the relay's CA
// authenticate without a token, other clients and TLS 1.2 are refused at the handshake,
// admin certificate fingerprints grant "relay-admin", and `init` followed by `start` (the
// built binary) serves.
#include "service/tls.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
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

#include "auth/base64url.h"
#include "bloc/glob_cfg.h"
#include "certgen/certgen.h"
#include "config/config.h"
#include "orvane.grpc.pb.h"
#include "service/interceptors.h"
#include "service/server.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/relay_process.h"
#include "transport/server.h"

namespace {

using messaging::MessagingService;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using testsupport::ClientIdentity;
using testsupport::issueClient;
using testsupport::tlsStub;

// No token and no channels are sent, so a success can only come from the client certificate that
// the stub presents.
grpc::Status registerWithoutToken(MessagingService::Stub* stub, messaging::RegisterResponse* resp) {
  return testsupport::tryRegister(stub, {.uuid = "alice", .channels = {}}, resp);
}

// Runs `command` through the shell and returns its exit status and combined output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  // Appending 2>&1 merges standard error into the captured text, so both streams land in out.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command. A command ended by a signal rather than by exiting yields -1,
  // the same as a popen failure.
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// command -v exits with status 0 only when it finds the tool.
bool haveOpenSSLTool() { return shell("command -v openssl").first == 0; }

// A TLS handshake by the openssl tool with the given protocol option ("-tls1_2",
// "-tls1_3"), presenting `id`'s certificate. Returns the exit status and output.
// With `linger`, the client stays two seconds after the handshake: long enough to read the
// session tickets that the server sends after it.
std::pair<int, std::string> handshake(int port, const std::string& protocol,
                                      const std::filesystem::path& dir, const ClientIdentity& id,
                                      bool linger = false) {
  const auto cert = dir / "s_client.crt";
  const auto key = dir / "s_client.key";
  // Both files sit at fixed names in dir and are overwritten on each call, so consecutive
  // handshakes in one directory each present the identity they were given.
  std::ofstream(cert) << id.certPEM;
  std::ofstream(key) << id.keyPEM;
  ::chmod(key.c_str(), 0600);
  // timeout 20 bounds a hung handshake. Without linger, standard input from /dev/null makes
  // s_client quit right after the handshake. With linger, the pipe from sleep 2 keeps its input
  // open for two seconds first.
  return shell(std::string(linger ? "sleep 2 | " : "") + "timeout 20 openssl s_client " +
               protocol + " -alpn h2 -connect 127.0.0.1:" + std::to_string(port) + " -cert " +
               cert.string() + " -key " + key.string() + (linger ? "" : " </dev/null"));
}

// Reports the permissions that the certificate path of authentication grants.
// A server whose KnockKnock answers with what authentication made of the caller.
void serveProbe(transport::Server& server) {
  // The reply takes the form AuthenticatedBy, a colon, then each permission after a space, for
  // example "mtls-cert: relay-client relay-admin". It is "none" when authentication yields
  // nothing.
  server.Register(service::methodPath("KnockKnock"),
                  [](std::shared_ptr<transport::Call> call, std::string) {
                    std::optional<service::AuthInfo> auth =
                        service::authenticateClientContext(*call);
                    std::string perms = auth ? auth->AuthenticatedBy + ":" : "none";
                    if (auth) {
                      for (const std::string& p : auth->Permissions) perms += " " + p;
                    }
                    messaging::KnockKnockResponse resp;
                    resp.set_message(perms);
                    // Write comes before Finish so that the single response precedes the OK
                    // status; the write's outcome is ignored.
                    call->Write(resp.SerializeAsString(), [](bool) {});
                    call->Finish({transport::kOk, ""});
                  });
}

class TLSTest : public testsupport::RelayFixture {
 protected:
  // Each test gets a fresh relay serving TLS with tls_, whose client CA is ca_.
  void SetUp() override { start({}, {.tls = tls_}); }

  // Members initialise in declaration order, so serverCert_ and ca_ must stay above tls_, which is
  // built from their PEM strings.
  certgen::CertAndKey serverCert_ = certgen::GenerateSelfSignedTLS({}).value();
  certgen::CertAndKey ca_ = certgen::GenerateCA().value();
  service::TLSConfig tls_{serverCert_.cert_pem, serverCert_.key_pem, ca_.cert_pem, true};
};

TEST_F(TLSTest, ClientCertificateFromTheRelaysCARegistersWithoutToken) {
  const ClientIdentity alice = issueClient(ca_, "alice-device");
  auto stub = tlsStub(port_, serverCert_.cert_pem, &alice);
  messaging::RegisterResponse resp;
  grpc::Status st = registerWithoutToken(stub.get(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.success());
  // The id is 1 because this is the first client registered with the relay that SetUp started for
  // this test.
  EXPECT_EQ(resp.relay_client_id(), 1u);

  grpc::ClientContext ctx;
  messaging::KnockKnockRequest req;
  messaging::KnockKnockResponse knock;
  // After registering by certificate, a further call on the same stub must also succeed.
  EXPECT_TRUE(stub->KnockKnock(&ctx, req, &knock).ok());
}

TEST_F(TLSTest, ClientsWithoutAVerifiedCertificateCannotConnect) {
  const certgen::CertAndKey otherCA = certgen::GenerateCA().value();
  const ClientIdentity stranger = issueClient(otherCA, "stranger");
  // The relay's own server certificate is not issued by its CA either.
  const ClientIdentity serverAsClient = {serverCert_.cert_pem, serverCert_.key_pem};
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
    auto stub = tlsStub(port_, serverCert_.cert_pem, c.id);
    messaging::RegisterResponse resp;
    grpc::Status st = registerWithoutToken(stub.get(), &resp);
    // Each refusal happens during the TLS handshake, so gRPC reports UNAVAILABLE for a channel it
    // could not open, not a status returned by a handler.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_FALSE(resp.success());
  }
  EXPECT_TRUE(bloc::Config.TLSMode == "self-signed");
}

TEST_F(TLSTest, OnlyTLS13IsOfferedWithOneSessionTicket) {
  if (!haveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
  const testsupport::ScratchDir dir("tls-test");
  const ClientIdentity alice = issueClient(ca_, "alice-device");
  // Under -tls1_2 the handshake must fail: s_client exits nonzero and reports no negotiated
  // protocol or cipher.
  auto [status12, out12] = handshake(port_, "-tls1_2", dir.path(), alice);
  EXPECT_NE(status12, 0) << out12;
  EXPECT_THAT(out12, HasSubstr("New, (NONE), Cipher is (NONE)"));
  // Lingering for two seconds lets the tickets that the server sends after the handshake reach the
  // client before it quits.
  auto [status13, out13] = handshake(port_, "-tls1_3", dir.path(), alice, true);
  EXPECT_THAT(out13, HasSubstr("New, TLSv1.3, Cipher is "));
  // OpenSSL's default is two tickets; a client keeps one session for the relay.
  const std::string ticket = "Post-Handshake New Session Ticket arrived";
  size_t tickets = 0;
  // Each search resumes one character past the previous hit, so every occurrence is counted once;
  // exactly one is required.
  for (size_t at = out13.find(ticket); at != std::string::npos; at = out13.find(ticket, at + 1)) {
    ++tickets;
  }
  EXPECT_EQ(tickets, 1u) << out13;
}

TEST_F(TLSTest, AdminCertificateFingerprintGrantsRelayAdmin) {
  const ClientIdentity admin = issueClient(ca_, "admin-device");
  const ClientIdentity user = issueClient(ca_, "user-device");
  std::string fp = service::certFingerprintSHA256(admin.certPEM);
  // SHA-256 is 32 bytes, written as 64 hex digits with two per byte.
  ASSERT_EQ(fp.size(), 64u);
  // Configured in upper case with colons between the bytes.
  std::string colons;
  // For a digest starting "ab12", the configured form becomes "AB:12:...". The match below then
  // shows that the comparison ignores case and colons.
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) colons += ":";
    colons += fp.substr(i, 2);
  }
  for (char& c : colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This writes the process-wide configuration that authentication reads. The empty first entry
  // must match nothing, which the rejected user certificate checks.
  bloc::Config.AdminCertFingerprints = {"", colons};
  EXPECT_TRUE(service::isAdminClientCert(fp));
  EXPECT_FALSE(service::isAdminClientCert(service::certFingerprintSHA256(user.certPEM)));

  // A separate transport server with one loop serves only the probe. It uses the same TLS material
  // as the relay, so a stub trusting serverCert_ can connect to it.
  transport::Server probeServer(transport::ServerOptions{.loops = 1});
  serveProbe(probeServer);
  // Port 0 lets the system choose a free port, which Listen returns in the result.
  utilz::Result<int> probePort = probeServer.Listen(
      "127.0.0.1", 0,
      {.tls = transport::TlsOptions{tls_.certChainPEM, tls_.privateKeyPEM, tls_.clientCAPEM}});
  ASSERT_TRUE(probePort.ok()) << probePort.error().message();
  // The test treats a false result from Start as success, meaning the server is running.
  ASSERT_FALSE(probeServer.Start());
  struct Case {
    const ClientIdentity* id;
    const char* want;
  };
  // Both certificates come from ca_, so both get relay-client. Only the one whose fingerprint is
  // configured also gets relay-admin.
  const Case cases[] = {
      {&admin, "mtls-cert: relay-client relay-admin"},
      {&user, "mtls-cert: relay-client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto stub = tlsStub(probePort.value(), serverCert_.cert_pem, c.id);
    grpc::ClientContext ctx;
    messaging::KnockKnockRequest req;
    messaging::KnockKnockResponse resp;
    ASSERT_TRUE(stub->KnockKnock(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.message(), c.want);
  }
  // Shutdown gets a one-second deadline.
  probeServer.Shutdown(std::chrono::steady_clock::now() + 1s);
}

// --- the built binary ------------------------------------------------------------------

using testsupport::freePort;
using testsupport::slurp;
using testsupport::spawnInDir;
using testsupport::waitExit;

TEST(TLSProcessTest, InitThenStartServesOverTLS) {
  const testsupport::ScratchDir scratch("tls-test");
  const std::filesystem::path& dir = scratch.path();
  const std::string passphrase = "process-test-passphrase-7b1";
  // The passphrase is wrapped in spaces in the environment, while LoadConfig below gets it bare.
  // The configuration therefore loads only if init and start both trim it.
  const std::string passEnv = "ORV_PASSPHRASE= " + passphrase + " ";
  const int port = freePort();
  ASSERT_NE(port, 0);

  pid_t init = spawnInDir(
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
  // The configuration file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  pid_t relay = spawnInDir(dir, "start", {"start"}, {passEnv, "HOST=10.255.255.1"});
  ASSERT_GT(relay, 0);
  const std::string ready = "Server starting on 127.0.0.1:" + std::to_string(port);
  // Startup counts as done once the "Server starting" line appears in start.stdout; on a timeout,
  // start's stderr is shown.
  ASSERT_TRUE(testsupport::waitForFileText(dir / "start.stdout", ready, relay, 60s))
      << slurp(dir / "start.stderr");

  // A client with a certificate from the configuration's CA, as an export would issue it.
  auto cfg = config::LoadConfig(configPath.string(), passphrase);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The configuration holds each PEM base64-encoded. A decoding failure yields an empty string, so
  // a later issuance or connection fails instead of the test stopping here.
  auto unbase64 = [](const std::string& b64) {
    auto pem = auth::Base64StdDecode(b64);
    return pem.ok() ? pem.value() : std::string();
  };
  const certgen::CertAndKey ca = {unbase64(cfg.value().ca_cert_pem),
                                  unbase64(cfg.value().ca_key_pem)};
  const ClientIdentity client = issueClient(ca, "client-1");
  auto stub = tlsStub(port, unbase64(cfg.value().tls_cert_pem), &client);
  messaging::RegisterResponse resp;
  grpc::Status rs = registerWithoutToken(stub.get(), &resp);
  EXPECT_TRUE(rs.ok()) << rs.error_message();
  EXPECT_TRUE(resp.success());
  // A stub that presents no certificate must be refused at the handshake, just as in the fixture's
  // tests.
  auto anonymous = tlsStub(port, unbase64(cfg.value().tls_cert_pem), nullptr);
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
  // Checks the passphrase, the PEM key marker and each key in its stored base64 form, against both
  // the start log and init's output.
  for (const std::string& secret : {passphrase, std::string("PRIVATE KEY"), cfg.value().tls_key_pem,
                                    cfg.value().ca_key_pem, cfg.value().admin_private_key_pem}) {
    EXPECT_THAT(log + initOut, Not(HasSubstr(secret)));
  }
}

}  // namespace
