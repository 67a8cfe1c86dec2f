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
#include "transport/h2_frames.h"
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
  using namespace std::string_literals;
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

  // The gRPC layer's parsing: the part first (0 deframing, 1 grpc-timeout, 2 percent,
  // 3 base64, 4 metadata, 5 content type). Deframing ends with eight piece sizes and
  // two bytes of maximum (4080 here).
  const std::string pieces = "\x00\x01\x04\x05\x06\x3f\x02\x03\xff\xff"s;
  add("grpc_wire", "\x00"s + "\x00\x00\x00\x00\x02hi"s + "\x01\x00\x00\x00\x00"s +
                       "\x00\x00\x00\x00\x05hel"s + pieces);
  add("grpc_wire", "\x00"s + "\x00\x7f\xff\xff\xff"s + "big" + pieces);
  for (const char* t : {"250m", "99999999H", "1x", "00000001n"}) add("grpc_wire", "\x01"s + t);
  add("grpc_wire", "\x02"s + "100% done\nnext: caf\xC3\xA9 %4a%zz");
  for (const char* t : {"AP8B", "Zg==", "Zm8=", "Z==="}) add("grpc_wire", "\x03"s + t);
  add("grpc_wire", "\x04"s + fdpString("X-Total-Count") + fdpString("3") + fdpString("trace") +
                       fdpString("\x01\xff") + fdpString("grpc-status") + fdpString("0") +
                       "\x00\x01\x00"s);
  add("grpc_wire", "\x05"s + "application/grpc+proto");

  // Whole HTTP/2 connections: a control byte (piece size / 16 in the low six bits, bit 6
  // the graceful stop after the first piece, bit 7 timers of a millisecond), then what
  // the peer sends.
  namespace f = transport::testing::frames;
  const std::string hello = std::string(f::kPreface) + f::Settings({}) + f::SettingsAck();
  auto request = [](uint32_t id, const std::string& path, const std::string& extra = "") {
    return f::Frame(f::kHeaders, f::kEndHeaders, id, f::RequestBlock(path, extra));
  };
  const std::string echo = request(1, "/test.Test/Echo") + f::GrpcData(1, "ping", f::kEndStream);
  add("http2_connection", "\x00"s + hello + echo + f::Ping("12345678"));
  add("http2_connection", "\x01"s + hello + echo);  // 16-byte pieces
  // A server stream of 5 messages of 512 bytes under a small window, opened bit by bit.
  add("http2_connection",
      "\x00"s + std::string(f::kPreface) + f::Settings({{0x4, 100}}) + f::SettingsAck() +
          request(1, "/test.Test/Stream") + f::GrpcData(1, "\x05\x02", f::kEndStream) +
          f::WindowUpdate(1, 1000) + f::WindowUpdate(0, 1000) + f::Settings({{0x4, 65535}}));
  // A stream too large for the stream's buffer behind a window of zero.
  add("http2_connection", "\x00"s + std::string(f::kPreface) + f::Settings({{0x4, 0}}) +
                              request(1, "/test.Test/Stream") +
                              f::GrpcData(1, "\x3f\x20", f::kEndStream));
  // A bidirectional stream in several DATA frames, a call that ends at its grpc-timeout,
  // and a failure with a message to encode.
  add("http2_connection",
      "\x02"s + hello + request(1, "/test.Test/Bidi") + f::GrpcData(1, "one", f::kNone) +
          f::GrpcData(1, "two", f::kNone) + f::Frame(f::kData, f::kEndStream, 1, "") +
          request(3, "/test.Test/Hang", f::Literal("grpc-timeout", "1n")) +
          f::GrpcData(3, "", f::kEndStream) + request(5, "/test.Test/Fail") +
          f::GrpcData(5, "\x09" "failed: 100%\n", f::kEndStream));
  // Requests that are not gRPC, or not taken: GET, JSON, a broken grpc-timeout, an
  // unknown method, a compressed message, a message over the maximum, two messages for
  // a single-request method, a body cut inside a message.
  {
    std::string bad = hello;
    bad += f::Frame(f::kHeaders, f::kEndHeaders | f::kEndStream, 1,
                    f::Indexed(2) + f::Indexed(6) + f::Literal(":path", "/test.Test/Echo") +
                        f::Literal(":authority", "x"));
    bad += f::Frame(f::kHeaders, f::kEndHeaders, 3,
                    f::Indexed(3) + f::Indexed(6) + f::Literal(":path", "/test.Test/Echo") +
                        f::Literal(":authority", "x") + f::Literal("content-type", "application/json"));
    bad += request(5, "/test.Test/Echo", f::Literal("grpc-timeout", "1x"));
    bad += request(7, "/test.Test/Nobody");
    bad += request(9, "/test.Test/Echo", f::Literal("grpc-encoding", "gzip")) +
           f::Frame(f::kData, f::kEndStream, 9, "\x01\x00\x00\x00\x01z"s);
    bad += request(11, "/test.Test/Echo") + f::Frame(f::kData, f::kNone, 11, "\x00\x00\x01\x00\x00"s);
    bad += request(13, "/test.Test/Echo") + f::GrpcData(13, "a", f::kNone) +
           f::GrpcData(13, "b", f::kEndStream);
    bad += request(15, "/test.Test/Echo") + f::Frame(f::kData, f::kEndStream, 15, "\x00\x00\x00"s);
    add("http2_connection", "\x00"s + bad);
  }
  // Rapid reset: calls opened and reset at once, past the reset budget.
  {
    std::string flood = hello;
    for (uint32_t id = 1; id < 2 * 40; id += 2) {
      flood += request(id, "/test.Test/Hang") + f::RstStream(id, 0x8);
    }
    add("http2_connection", "\x00"s + flood);
  }
  // A header block over HEADERS and three CONTINUATION frames, then a CONTINUATION
  // flood past the limit.
  {
    const std::string block = f::RequestBlock("/test.Test/Echo", f::Literal("x-a", "1"));
    const size_t q = block.size() / 4;
    std::string cont = hello + f::Frame(f::kHeaders, f::kNone, 1, block.substr(0, q)) +
                       f::Frame(f::kContinuation, f::kNone, 1, block.substr(q, q)) +
                       f::Frame(f::kContinuation, f::kNone, 1, block.substr(2 * q, q)) +
                       f::Frame(f::kContinuation, f::kEndHeaders, 1, block.substr(3 * q)) +
                       f::GrpcData(1, "cont", f::kEndStream);
    cont += f::Frame(f::kHeaders, f::kNone, 3, f::RequestBlock("/test.Test/Echo"));
    for (int i = 0; i < 20; ++i) cont += f::Frame(f::kContinuation, f::kNone, 3, f::Literal("x-b", "2"));
    add("http2_connection", "\x00"s + cont);
  }
  // A header list that expands past the limit from one dynamic-table entry.
  {
    std::string bomb = f::RequestBlock("/test.Test/Echo", f::Indexing("x-big", std::string(2000, 'b')));
    for (int i = 0; i < 10; ++i) bomb += f::Indexed(62);
    add("http2_connection", "\x00"s + hello + f::Frame(f::kHeaders, f::kEndHeaders, 1, bomb) +
                                f::GrpcData(1, "x", f::kEndStream) +
                                request(3, "/test.Test/Echo") + f::GrpcData(3, "after", f::kEndStream));
  }
  // More streams than allowed at once (16 in the fuzz build's options).
  {
    std::string many = hello;
    for (uint32_t id = 1; id < 2 * 20; id += 2) many += request(id, "/test.Test/Hang");
    add("http2_connection", "\x00"s + many);
  }
  // The graceful stop after the first piece (64 bytes), the drain PING answered, an
  // open call finishing, then the peer's own GOAWAY.
  add("http2_connection", "\x44"s + hello + request(1, "/test.Test/Bidi") +
                              f::GrpcData(1, "last", f::kNone) + f::Ping("orvdrain", f::kAck) +
                              f::Frame(f::kData, f::kEndStream, 1, "") + f::Goaway(0, 0));
  // Timers of a millisecond (bit 7): a call in four pieces with the loop running
  // between them, then the keepalive PING's ACK, or the stop with its PING answered.
  add("http2_connection", "\x82"s + hello + request(1, "/test.Test/Bidi") +
                              f::GrpcData(1, "tick", f::kNone) + f::Ping("orvalive", f::kAck) +
                              f::Frame(f::kData, f::kEndStream, 1, "") +
                              request(3, "/test.Test/Hang", f::Literal("grpc-timeout", "2m")) +
                              f::GrpcData(3, "", f::kEndStream));
  add("http2_connection", "\xC4"s + hello + request(1, "/test.Test/Echo") +
                              f::GrpcData(1, "x", f::kEndStream) + f::Ping("orvdrain", f::kAck));
  // Frames of a type nobody knows, PRIORITY, a keepalive ACK nobody asked for, a
  // WINDOW_UPDATE past 2^31-1, a PING flood.
  {
    std::string odd = hello + f::Frame(0xFA, 0, 0, "ext") +
                      f::Frame(0x2, 0, 1, "\x00\x00\x00\x00\x10"s) + echo +
                      f::Ping("orvalive", f::kAck);
    for (int i = 0; i < 10; ++i) odd += f::Ping("pingpong");
    odd += f::WindowUpdate(0, 0x7FFFFFFF) + f::WindowUpdate(0, 0x7FFFFFFF);
    add("http2_connection", "\x00"s + odd);
  }

  for (const auto& [target, list] : seeds) {
    const fs::path dir = fs::path(argv[1]) / target;
    fs::create_directories(dir);
    for (size_t i = 0; i < list.size(); ++i) {
      std::ofstream(dir / ("seed-" + std::to_string(i)), std::ios::binary) << list[i];
    }
  }
  return 0;
}
