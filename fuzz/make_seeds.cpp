// Writes the seed corpora of the fuzz targets: `fuzz_make_seeds <corpus dir>` creates
// <dir>/<target>/seed-<n> files. Built with the fuzz targets (the envelope seeds use
// the fuzz build's key derivation); the output is committed under fuzz/corpus.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "auth/base64url.h"
#include <nlohmann/json.hpp>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/persist.h"
#include "bloc/somebody.h"
#include "certgen/certgen.h"
#include "config/config.h"
#include "crypto/envelope.h"
#include "fuzz/fuzz_key.h"
#include "orvane.pb.h"
#include "pngpack/chunk.h"
#include "relay_config/relay_config.pb.h"
#include "utilz/logz.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::vector<std::string>> seeds;

void add(const std::string& target, std::string bytes) { seeds[target].push_back(std::move(bytes)); }

template <typename T>
const T& must(const utilz::Result<T>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "make_seeds: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return r.value();
}

std::string jwt(const std::string& header, const std::string& claims) {
  const std::string input = auth::Base64URLEncode(header) + "." + auth::Base64URLEncode(claims);
  return input + "." + auth::Base64URLEncode(fuzzkey::Sign(input));
}

// ConsumeRandomLengthString's form: backslashes doubled, "\\E" ends the string.
std::string fdpString(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out + "\\E";
}

struct Call {
  int method;
  bool admin;
  std::string request;
};

// A handlers input: the requests from the front, the method and admin bytes from the
// back (FuzzedDataProvider takes integers from the end).
std::string handlerCalls(const std::vector<Call>& calls) {
  std::string front, back;
  for (const Call& c : calls) {
    front += fdpString(c.request);
    back.insert(back.begin(), static_cast<char>(c.method));
    back.insert(back.begin(), static_cast<char>(c.admin ? 1 : 0));
  }
  return front + back;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus dir>\n");
    return 2;
  }
  utilz::LogLevel = utilz::kLogNone;

  // Admin tokens.
  const std::string header = R"({"alg":"EdDSA","typ":"JWT"})";
  add("admin_token", jwt(header, R"({"relay_id":"relay-fuzz","permissions":["admin"],"exp":1797327000})"));
  add("admin_token", jwt(header, R"({"relay_id":"relay-fuzz","permissions":["admin","x"],"nbf":1797320000,"iat":1})"));
  add("admin_token", jwt(R"({"alg":"HS256","typ":"JWT"})", R"({"relay_id":"r"})"));
  add("admin_token", "eyJhbGciOiJFZERTQSJ9.e30.AAAA");
  add("admin_token", "QUJD-_8");

  // Sealed envelopes.
  add("envelope", must(crypto::Encrypt("hello", "fuzz-passphrase-0123")));
  add("envelope", must(crypto::Encrypt(std::string(300, 'x'), "fuzz-passphrase-0123")));
  add("envelope", std::string(44, '\0'));

  // Configuration JSON.
  config::RelayConfig cfg = config::NewRelayConfig();
  add("config", config::MarshalConfig(cfg));
  cfg.relay_id = "relay-fuzz";
  cfg.relay_alias = "Home <&>";
  cfg.admin_public_keys = {{.id = "k1", .public_key_pem = "cGVt", .created_at = "2026-12-15T08:30:00Z"}};
  cfg.admin_cert_fingerprints = {"ab:cd", "ef"};
  cfg.global_share = true;
  add("config", config::MarshalConfig(cfg));
  add("config", R"({"VERSION": 2, "relay_id": "x", "x": [[[{}]]], "port": "1"})");
  add("config", "[[[[[[[[[[]]]]]]]]]]");

  // CA material for init.
  const certgen::CertAndKey ca = must(certgen::GenerateCA());
  const certgen::CertAndKey tls = must(certgen::GenerateSelfSignedTLS({"relay.example"}));
  auto key = certgen::GenerateP256Key();
  if (!key.ok()) return 1;
  certgen::KeyPtr clientKey = std::move(key).value();
  const std::string adminCert = must(certgen::SignClientCert(ca.cert_pem, ca.key_pem, clientKey.get(), "admin"));
  nlohmann::json caJSON = {{"ca_certificate_pem", ca.cert_pem},
                           {"server_certificate_pem", tls.cert_pem},
                           {"server_private_key_pem", tls.key_pem},
                           {"admin_certificates_pem", {adminCert}}};
  add("ca_material", caJSON.dump());
  add("ca_material", ca.cert_pem);
  add("ca_material", R"({"CA_Certificate_PEM": "x", "admin_certificates_pem": null})");

  // Snapshots.
  bloc::Init({});
  bloc::Config.NoRegistryDump = true;
  utilz::LogLevel = utilz::kLogNone;
  bloc::Config.RelayID = "relay-fuzz";
  bloc::ClientHelloTrusted("alice", "", "Home", {"chan-a", "chan-b"}, {{true, "Family"}, {false, ""}},
                           {{true, "fam"}, {false, ""}});
  bloc::ClientHelloTrusted("bob", "", "", {"chan-a"}, {}, {{false, ""}});
  bloc::CreateActivateSomebody("alice")->delivery->RestoreNumbers(5, 3);
  const auto at = std::chrono::system_clock::from_time_t(1797323400);
  add("snapshot", must(bloc::ExportStateBytes(at)).protobuf);
  bloc::resetSomebodysForTest();
  bloc::resetChannelsForTest();
  add("snapshot", must(bloc::ExportStateBytes(at)).protobuf);

  // Connection pictures.
  pngpack::Image img{.width = 2, .height = 2, .pixels = std::vector<uint8_t>(16, 0xff)};
  relay_config::RelayConnectionPackage pkg;
  pkg.set_host("127.0.0.1");
  pkg.set_port("19760");
  const std::string sealed = must(crypto::Encrypt(pkg.SerializeAsString(), "fuzz-share-password"));
  add("png_package", must(pngpack::InjectChunk(img, sealed)));
  add("png_package", must(pngpack::encodePNG(img)));

  // Durations, sizes and integers.
  for (const char* v : {"168h", "1h30m", "-1.5s", "250ms", "2\u00b5s", "0", "100MB", "3584KB",
                        " 42 ", "-9223372036854775808", "9223372036854775807", "1e3", ".5h"}) {
    add("values", v);
  }

  // Command lines (arguments separated by NUL).
  using namespace std::string_literals;
  for (const std::string& v :
       {"start\0--insecure\0-t\0token-0123456789abcdef\0-s\0127.0.0.1"s, "init\0--help"s,
        "export\0-o\0x.png\0--format=png"s, "--version"s, "help\0start"s, "completion\0bash"s,
        "start\0-dv\0--port=1\0--attach-ttl\0"s, "strat"s, "start\0--\0-x"s}) {
    add("command_line", v);
  }

  // Wire encoders: a message and a download chunk.
  add("delivery_wire", std::string("\x01\x07\0\0\0\x03\0\0\0", 9) + "payload-bytes");
  add("delivery_wire", std::string("\x00transfer-1\\E", 13) + std::string(40, 'd'));

  // Handlers: register (with the admin token), send, acknowledge, share a channel.
  messaging::RegisterRequest reg;
  reg.set_user_uuid("alice");
  reg.add_channel_subscriptions()->set_uuid("room");
  messaging::Message msg;
  msg.set_from_rly_user_id(1);
  msg.set_to_rly_chan_id(1);
  msg.set_data("hi");
  messaging::AckRequest ack;
  ack.set_rly_user_id(1);
  ack.set_last_seq(1);
  messaging::ShareChannelRequest share;
  share.set_uuid("u-1");
  share.set_data("blob");
  messaging::GetAttachmentRequest get;
  get.set_transfer_id("t");
  get.set_rly_user_id(1);
  add("handlers", handlerCalls({{0, true, reg.SerializeAsString()},
                                {1, false, msg.SerializeAsString()},
                                {3, false, ack.SerializeAsString()}}));
  add("handlers", handlerCalls({{0, true, reg.SerializeAsString()},
                                {6, false, share.SerializeAsString()},
                                {13, false, get.SerializeAsString()}}));

  for (const auto& [target, list] : seeds) {
    const fs::path dir = fs::path(argv[1]) / target;
    fs::create_directories(dir);
    for (size_t i = 0; i < list.size(); ++i) {
      std::ofstream(dir / ("seed-" + std::to_string(i)), std::ios::binary) << list[i];
    }
  }
  return 0;
}
