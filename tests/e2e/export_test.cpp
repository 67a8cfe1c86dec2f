// `orv-relay init`, `export` and `start` as processes: a client application that knows
// nothing but the exported package (address, server certificate, its own client
// certificate and key) registers with the relay over TLS; the PNG form of the package
// opens in two independent decoders and gives the package back from its chunk.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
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
#include "crypto/envelope.h"
#include "orvane.grpc.pb.h"
#include "pngpack/chunk.h"
#include "relay_config/relay_config.pb.h"
#include "tests/support/pem.h"
#include "tests/support/png.h"
#include "tests/support/receiver.h"
#include "tests/support/relay_process.h"


namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Every command run by runRelay gets this passphrase through ORV_PASSPHRASE. The start run gets it
// too, and it is the only variable start receives.
constexpr char kPassphrase[] = "export-e2e-passphrase-5c0";
// Passed to init and export as ORV_SHARE_PASSWORD. openPackage uses the same text to decrypt each
// exported envelope, whether it came from the base64 line or from the PNG chunk.
constexpr char kSharePassword[] = "told to the user by phone";

using testsupport::freePort;
using testsupport::slurp;
using testsupport::spawnInDir;
using testsupport::waitExit;

// Runs one command of the binary to its end; returns its exit status.
int runRelay(const std::filesystem::path& dir, const std::string& name,
             const std::vector<std::string>& args) {
  // Both variables go to every command. This keeps init and export in agreement on the passphrase
  // and the share password.
  const std::vector<std::string> env = {std::string("ORV_PASSPHRASE=") + kPassphrase,
                                        std::string("ORV_SHARE_PASSWORD=") + kSharePassword};
  // The test reads the command's output back from "<name>.stdout" and "<name>.stderr" in dir, e.g.
  // init.stderr after a failed init.
  pid_t pid = spawnInDir(dir, name, args, env);
  // A non-positive pid means the spawn failed. It is reported as -1, so the caller's ASSERT_EQ
  // against 0 fails instead of waiting on a process that does not exist.
  return pid > 0 ? waitExit(pid, 120s) : -1;
}

// Decodes standard base64. If decoding fails, the result is an empty string, so the failure shows
// up as a failed decrypt in openPackage rather than here.
std::string unbase64(const std::string& text) {
  auto bytes = auth::Base64StdDecode(text);
  return bytes.ok() ? bytes.value() : "";
}

// Decrypts the envelope with the share password and parses the plaintext as a
// RelayConnectionPackage. Both checks are non-fatal EXPECTs, so the test carries on and the later
// field comparisons report what differs.
relay_config::RelayConnectionPackage openPackage(const std::string& envelope) {
  relay_config::RelayConnectionPackage pkg;
  auto plain = crypto::Decrypt(envelope, kSharePassword);
  EXPECT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_TRUE(pkg.ParseFromString(plain.value()));
  return pkg;
}

// Turns the package's DER certificate into the PEM text that gRPC's SSL options take. A DER string
// that does not parse gives an empty string, which clientFromPackage then flags.
std::string certificatePEM(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return "";
  std::string pem = testsupport::certificatePEM(cert);
  X509_free(cert);
  return pem;
}

// The key is stored as PKCS#8 DER. It is parsed into an EVP_PKEY and written out as PEM. A failure
// at either step yields an empty string.
std::string pkcs8KeyPEM(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return "";
  std::string pem = testsupport::privateKeyPEM(key);
  EVP_PKEY_free(key);
  return pem;
}

// What a client application does with a package: trust the server certificate it
// carries, present the client certificate and key it carries, dial its host and port.
std::unique_ptr<messaging::MessagingService::Stub> clientFromPackage(
    const relay_config::RelayConnectionPackage& pkg) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = certificatePEM(pkg.server_certificate());
  opts.pem_cert_chain = certificatePEM(pkg.client_certificate());
  opts.pem_private_key = pkcs8KeyPEM(pkg.client_key());
  // All three PEM strings must be non-empty, or the channel would be built without the trust
  // anchor or the client identity that the package is supposed to supply.
  EXPECT_FALSE(opts.pem_root_certs.empty() || opts.pem_cert_chain.empty() ||
               opts.pem_private_key.empty());
  return messaging::MessagingService::NewStub(
      grpc::CreateChannel(pkg.host() + ":" + pkg.port(), grpc::SslCredentials(opts)));
}

// Returns 64 lowercase hex characters. Each snprintf writes two digits plus the terminator into
// the three-byte buffer.
std::string sha256Hex(const std::vector<uint8_t>& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  std::string hex;
  char byte[3];
  for (unsigned char b : d) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

TEST(ExportProcessTest, ClientFromThePackageAloneRegistersOverTLS) {
  const testsupport::ScratchDir scratch("export-e2e");
  const std::filesystem::path& dir = scratch.path();
  // freePort reports failure as 0, which the next assertion catches before any command is run.
  const int port = freePort();
  ASSERT_NE(port, 0);

  ASSERT_EQ(runRelay(dir, "init",
                     {"init", "--mode", "self-signed", "--host", "127.0.0.1", "--port",
                      std::to_string(port), "--relay-alias", "E2E Relay"}),
            0)
      << slurp(dir / "init.stderr");
  const std::string initOut = slurp(dir / "init.stdout");
  // The relay ID sits after the ten-character marker "relay id: " and is 22 characters long:
  // "relay-" (6) plus 16 hex digits, as the regex below requires.
  const std::string relayID = initOut.substr(initOut.find("relay id: ") + 10, 22);
  ASSERT_THAT(relayID, MatchesRegex("relay-[0-9a-f]{16}"));

  // One base64 line on standard output.
  ASSERT_EQ(runRelay(dir, "export-b64", {"export"}), 0) << slurp(dir / "export-b64.stderr");
  const std::string line = slurp(dir / "export-b64.stdout");
  // The first newline is also the last character, so export prints exactly one line.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const relay_config::RelayConnectionPackage pkg = openPackage(unbase64(line));
  // Each package field must echo what init was given, along with format version 1 and a CA
  // certificate.
  EXPECT_EQ(pkg.version(), 1u);
  EXPECT_EQ(pkg.relay_id(), relayID);
  EXPECT_EQ(pkg.host(), "127.0.0.1");
  EXPECT_EQ(pkg.port(), std::to_string(port));
  EXPECT_EQ(pkg.relay_alias(), "E2E Relay");
  EXPECT_EQ(pkg.tls_mode(), "self-signed");
  EXPECT_FALSE(pkg.ca_certificate().empty());

  // The picture: a PNG any decoder reads, with the package in its chunk.
  ASSERT_EQ(runRelay(dir, "export-png", {"export", "-o", "client.png"}), 0)
      << slurp(dir / "export-png.stderr");
  EXPECT_EQ(slurp(dir / "export-png.stdout"), "export complete (png): client.png\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "client.png").c_str(), &st), 0);
  // Only the owner may read or write the picture file, because it carries the client key.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string png = slurp(dir / "client.png");
  testsupport::DecodedPNG lib = testsupport::decodePNGWithLibpng(png);
  ASSERT_EQ(lib.error, "");
  EXPECT_EQ(lib.image.width, 500);
  EXPECT_EQ(lib.image.height, 500);
  // A second, independent decoder checks the same file. Its RGBA hash must equal the hash of
  // libpng's pixels, so the two decoders agree pixel for pixel.
  testsupport::PythonDecoded py =
      testsupport::decodePNGWithPython(ORV_PNG_DECODE_PY, (dir / "client.png").string());
  ASSERT_TRUE(py.ok) << py.output;
  EXPECT_EQ(py.report["rgba_sha256"], sha256Hex(lib.image.pixels));
  std::vector<std::string> types = py.report["chunks"];
  // At least four chunks are expected: IHDR first, image data in the middle, then oRVs and IEND as
  // the last two.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_THAT(std::vector<std::string>(types.end() - 2, types.end()), ElementsAre("oRVs", "IEND"));
  // The chunk holds the encrypted envelope as it is, with no base64 layer, so it goes straight to
  // openPackage.
  auto sealed = pngpack::ReadChunk(png, "oRVs");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  const relay_config::RelayConnectionPackage fromPicture = openPackage(sealed.value());
  EXPECT_EQ(fromPicture.relay_id(), relayID);
  // Each export issues a fresh client certificate, so the certificates in the two packages differ
  // even though the relay is the same.
  EXPECT_NE(fromPicture.client_certificate(), pkg.client_certificate());

  pid_t relay = spawnInDir(dir, "start", {"start"}, {std::string("ORV_PASSPHRASE=") + kPassphrase});
  ASSERT_GT(relay, 0);
  // Waits for the listening line on start.stdout before dialing. On a timeout, start's stderr is
  // attached to the failure.
  const std::string ready = "Server starting on 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testsupport::waitForFileText(dir / "start.stdout", ready, relay, 60s))
      << slurp(dir / "start.stderr");

  // Both packages' certificates are accepted: each export issued its own.
  int user = 0;
  // SCOPED_TRACE captures user before the designated initializer increments it. The base64 package
  // therefore traces as 0 and registers "user-0", and the picture package traces as 1 and
  // registers "user-1".
  for (const auto* p : {&pkg, &fromPicture}) {
    SCOPED_TRACE(user);
    auto stub = clientFromPackage(*p);
    testsupport::registerClient(stub.get(),
                                {.uuid = "user-" + std::to_string(user++), .channels = {}});
  }

  // Without the package's client certificate the handshake is refused.
  grpc::SslCredentialsOptions opts;
  // Only the server certificate is trusted here and no client certificate is presented. The relay
  // refuses the handshake, which gRPC reports as UNAVAILABLE.
  opts.pem_root_certs = certificatePEM(pkg.server_certificate());
  auto stranger = messaging::MessagingService::NewStub(
      grpc::CreateChannel(pkg.host() + ":" + pkg.port(), grpc::SslCredentials(opts)));
  messaging::RegisterResponse resp;
  EXPECT_EQ(testsupport::tryRegister(stranger.get(), {.uuid = "stranger", .channels = {}}, &resp)
                .error_code(),
            grpc::StatusCode::UNAVAILABLE);

  // SIGTERM must bring start down cleanly, with exit status 0 within 30 seconds.
  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(waitExit(relay, 30s), 0);
}

}  // namespace
