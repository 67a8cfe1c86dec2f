// The relay process under the attacks its ports see on the open internet: HTTP/2 floods
// (rapid reset, CONTINUATION, HPACK bombs, SETTINGS and PING), readers that never open
// their window, clients that stall before the preface or the TLS handshake, a hundred
// thousand streams on one connection, descriptor exhaustion, and abuse of the metrics
// endpoint. Each attack runs in legacy mode (plaintext, admin token) and over TLS 1.3
// with client certificates, against a relay of its own, and while it runs:
// - the relay's resident memory stays under the bound the attack names;
// - another client's KnockKnock, on a connection of its own, answers with a p99 under
//   50 ms, sampled every 10 ms;
// and afterwards the relay accepts a new client (with the metrics endpoint, a new
// scrape) and SIGTERM ends it within 1 s plus its drain.
//
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "config/config.h"
#include "orvane.grpc.pb.h"
#include "tests/support/endpoint.h"
#include "tests/support/pem.h"
#include "tests/support/raw_link.h"
#include "tests/support/relay_process.h"
#include "tests/support/self_signed_config.h"
#include "tests/support/timing.h"
#include "transport/h2_frames.h"

namespace {

namespace frames = transport::testing::frames;
using messaging::MessagingService;
using testsupport::ClientTLS;
using testsupport::kSlowdown;
using testsupport::RawLink;
using testsupport::TlsClientContext;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;

// How long each attack lasts, unless it names its own length.
constexpr auto kAttackTime = 2s;
// The relay's drain at SIGTERM: short, so that a stop held up by what an attack left
// open shows as such.
constexpr auto kDrain = 500ms;
constexpr char kDrainFlag[] = "500ms";
// The probe: one KnockKnock every 10 ms; the 99th percentile of its answers must stay
// under 50 ms (ten times that in sanitizer builds).
constexpr auto kProbeEvery = 10ms;
constexpr auto kP99Bound = 50ms * kSlowdown;
// AddressSanitizer keeps freed memory in a quarantine of 256 MiB and shadows the rest;
// its builds get that much room on top of every bound.
constexpr size_t kSanitizerRoom = kSlowdown > 1 ? 512 * kMiB : 0;

constexpr char kToken[] = "attacks-test-admin-token-5be2c9";
constexpr char kPassphrase[] = "attacks-test-passphrase-31d7";

enum class Mode { kLegacy, kTls };

// The HTTP/2 settings identifiers the attacks send or read.
constexpr uint16_t kMaxConcurrentStreams = 0x3;
constexpr uint16_t kInitialWindowSize = 0x4;
constexpr uint32_t kCancel = 0x8;

// What an attack works with. The relay's side is fixed before the attack starts;
// notes and kept links are shared by the attack's threads.
struct Target {
  int port = 0;
  int metricsPort = 0;
  pid_t pid = 0;
  // TLS mode: the attacker's client certificate, for raw links and for `stub`.
  const TlsClientContext* tls = nullptr;
  // A libgrpc++ client with the attacker's credentials, for setting things up.
  MessagingService::Stub* stub = nullptr;
  Clock::time_point until;
  // Set up by an attack's `setup`: clients registered for it.
  std::vector<uint32_t> receivers;
  uint32_t sender = 0;
  uint32_t channel = 0;
  // A ClientHello as the attacker's TLS client sends it (in legacy mode too).
  std::string clientHello;

  bool running() const { return Clock::now() < until; }

  // A line for the test's output: what the attack saw the relay do.
  void Note(const std::string& line) {
    std::lock_guard lock(mu);
    notes.push_back(line);
  }
  // Holds `link` open until the relay has been stopped.
  void Keep(std::unique_ptr<RawLink> link) {
    std::lock_guard lock(mu);
    kept.push_back(std::move(link));
  }

  std::mutex mu;
  std::vector<std::string> notes;              // guarded by mu
  std::vector<std::unique_ptr<RawLink>> kept;  // guarded by mu
};

struct Attack {
  const char* name;
  // The bound on the relay's resident memory during the attack, in MiB.
  size_t rssBoundMiB;
  // Threads that run `run` at once, each with its index.
  int threads;
  std::function<void(Target&, int)> run;
  // Before the attack, on the test's thread.
  std::function<void(Target&)> setup = nullptr;
  // Whether the relay also serves metrics (--metrics-addr 127.0.0.1:0), where a new
  // scrape must be answered after the attack, and with kScrapedDuringAttack in the
  // middle of it too.
  enum class Metrics { kOff, kOn, kScrapedDuringAttack } metrics = Metrics::kOff;
  // The relay runs with this descriptor limit (soft and hard); 0: the test's own.
  rlim_t descriptors = 0;
  std::chrono::milliseconds duration = kAttackTime;
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }
void PrintTo(Mode m, std::ostream* os) { *os << (m == Mode::kTls ? "TLS" : "legacy"); }

// --- links and frames --------------------------------------------------------------

// A connection to the gRPC port, in TLS mode with its handshake done; null when it
// could not be made within `timeout`.
std::unique_ptr<RawLink> dial(const Target& t, std::chrono::milliseconds timeout = 2s * kSlowdown) {
  auto link = RawLink::Connect(t.port, timeout);
  if (!link) return nullptr;
  if (t.tls && !link->Handshake(*t.tls, timeout)) return nullptr;
  return link;
}

// dial, then the client preface with a SETTINGS frame of `settings`.
std::unique_ptr<RawLink> openH2(const Target& t,
                                const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
  auto link = dial(t);
  if (!link) return nullptr;
  if (!link->Write(std::string(frames::kPreface) + frames::Settings(settings), t.until)) {
    return nullptr;
  }
  return link;
}

// The header block of a call of `method` of the messaging service, with the admin token
// in legacy mode (a wrong one would count against the test's address).
std::string requestBlock(const Target& t, const std::string& method) {
  std::string block = frames::Indexed(3) /* :method POST */ +
                      frames::Indexed(t.tls ? 7 : 6) /* :scheme https or http */ +
                      frames::Literal(":path", "/messaging.MessagingService/" + method) +
                      frames::Literal(":authority", "127.0.0.1") +
                      frames::Literal("content-type", "application/grpc") +
                      frames::Literal("te", "trailers");
  if (!t.tls) block += frames::Literal("x-admin-token", kToken);
  return block;
}

std::string knockMessage() {
  messaging::KnockKnockRequest req;
  req.set_user_uuid("attacker");
  return req.SerializeAsString();
}

// A whole KnockKnock call on stream `id`.
std::string knockCall(const Target& t, uint32_t id) {
  static const std::string message = knockMessage();
  return frames::Frame(frames::kHeaders, frames::kEndHeaders, id, requestBlock(t, "KnockKnock")) +
         frames::GrpcData(id, message, frames::kEndStream);
}

// Reads for up to `wait` and appends the whole frames read to `got`; answers the
// server's SETTINGS and PINGs as a client must. False once the server has closed.
bool readFrames(RawLink& link, std::string* buf, std::vector<frames::ParsedFrame>* got,
                std::chrono::milliseconds wait, Clock::time_point until) {
  const bool open = link.Read(buf, wait);
  std::string answers;
  for (auto& f : frames::TakeFrames(buf)) {
    if (f.type == frames::kSettings && !(f.flags & frames::kAck)) answers += frames::SettingsAck();
    if (f.type == frames::kPing && !(f.flags & frames::kAck)) {
      answers += frames::Ping(f.payload, frames::kAck);
    }
    got->push_back(std::move(f));
  }
  if (!answers.empty()) link.Write(answers, until);
  return open;
}

// The value of setting `id` in a SETTINGS frame; `otherwise` when it is not there.
uint32_t settingOf(const frames::ParsedFrame& f, uint16_t id, uint32_t otherwise) {
  const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
  for (size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
    if ((p[at] << 8 | p[at + 1]) == id) {
      return uint32_t{p[at + 2]} << 24 | uint32_t{p[at + 3]} << 16 | uint32_t{p[at + 4]} << 8 |
             p[at + 5];
    }
  }
  return otherwise;
}

// Descriptors the process `pid` holds open.
size_t descriptorCount(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// --- the attacks ---------------------------------------------------------------------

enum class Data { kNone, kMixedIn };

// HEADERS then RST_STREAM, as fast as the relay reads them, on a new connection each
// time the relay ends one; with DATA mixed in, 16 KiB of a 64 KiB message between the two.
void rapidReset(Target& t, Data data) {
  const std::string block = requestBlock(t, "KnockKnock");
  std::string piece(16 * 1024, 'd');
  std::string prefix(1, '\0');
  frames::appendUint32(&prefix, 64 * 1024);
  int connections = 0, ended = 0;
  uint64_t streams = 0;
  while (t.running()) {
    auto link = openH2(t);
    if (!link) continue;
    ++connections;
    std::string ignored;
    for (uint32_t id = 1; t.running() && id < (1u << 30);) {
      std::string out;
      for (int i = 0; i < 32; ++i, id += 2, ++streams) {
        out += frames::Frame(frames::kHeaders, frames::kEndHeaders, id, block);
        if (data == Data::kMixedIn)
          out += frames::Frame(frames::kData, frames::kNone, id, prefix + piece);
        out += frames::RstStream(id, kCancel);
      }
      if (!link->Write(out, t.until) || !link->Read(&ignored, 0ms)) {
        ended += link->Closed();
        break;
      }
      ignored.clear();
    }
  }
  t.Note(std::to_string(streams) + " streams reset on " + std::to_string(connections) +
         " connections, " + std::to_string(ended) + " ended by the relay");
}

// HEADERS without END_HEADERS, then CONTINUATION frames of 16 KiB for as long as the
// relay takes them; again on a new connection.
void continuationFlood(Target& t) {
  std::string fields;
  while (fields.size() < 16000) fields += frames::Literal("x-flood", std::string(1000, 'c'));
  const std::string continuation = frames::Frame(frames::kContinuation, frames::kNone, 1, fields);
  int connections = 0;
  uint64_t sent = 0;
  while (t.running()) {
    auto link = openH2(t);
    if (!link) continue;
    ++connections;
    if (!link->Write(
            frames::Frame(frames::kHeaders, frames::kNone, 1, requestBlock(t, "KnockKnock")),
            t.until)) {
      continue;
    }
    std::string ignored;
    while (t.running() && link->Write(continuation + continuation, t.until) &&
           link->Read(&ignored, 0ms)) {
      sent += 2;
      ignored.clear();
    }
  }
  t.Note(std::to_string(sent) + " CONTINUATION frames on " + std::to_string(connections) +
         " connections");
}

// One dynamic-table entry of 4000 bytes, referenced by one byte 12000 times in the same
// header block: 48 MB of header fields from 16 KB on the wire, stream after stream.
void hpackBomb(Target& t) {
  std::string block =
      requestBlock(t, "KnockKnock") + frames::Indexing("x-bomb", std::string(4000, 'b'));
  for (int i = 0; i < 12000; ++i) block += frames::Indexed(62);
  int connections = 0;
  uint64_t streams = 0;
  while (t.running()) {
    auto link = openH2(t);
    if (!link) continue;
    ++connections;
    std::string ignored;
    for (uint32_t id = 1; t.running() && id < (1u << 30); id += 2, ++streams) {
      if (!link->Write(
              frames::Frame(frames::kHeaders, frames::kEndHeaders | frames::kEndStream, id, block),
              t.until) ||
          !link->Read(&ignored, 0ms)) {
        break;
      }
      ignored.clear();
    }
  }
  t.Note(std::to_string(streams) + " bombs on " + std::to_string(connections) + " connections");
}

// `frame` over and over, nothing read back; again on a new connection.
void controlFlood(Target& t, const std::string& frame, const char* what) {
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += frame;
  int connections = 0, stalled = 0;
  uint64_t sent = 0;
  while (t.running()) {
    auto link = openH2(t);
    if (!link) continue;
    ++connections;
    while (link->Write(burst, t.until)) sent += 256;
    stalled += t.running() ? 0 : 1;  // still open at the end: the relay stopped reading
  }
  t.Note(std::to_string(sent) + " " + what + " frames on " + std::to_string(connections) +
         " connections, " + std::to_string(stalled) + " still open at the end (not read)");
}

// Registers the clients of the window-0 readers and their sender, with the attacker's
// credentials.
void registerReaders(Target& t) {
  auto reg = [&](const std::string& uuid) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s * kSlowdown);
    if (!t.tls) ctx.AddMetadata("x-admin-token", kToken);
    messaging::RegisterRequest req;
    req.set_user_uuid(uuid);
    req.add_channel_subscriptions()->set_uuid("attack-room");
    messaging::RegisterResponse resp;
    const grpc::Status st = t.stub->RegisterClient(&ctx, req, &resp);
    EXPECT_TRUE(st.ok() && resp.success()) << uuid << ": " << st.error_message();
    if (resp.channels_size()) t.channel = resp.channels(0);
    return resp.relay_client_id();
  };
  for (int i = 0; i < 8; ++i) t.receivers.push_back(reg("window-zero-" + std::to_string(i)));
  t.sender = reg("window-zero-sender");
}

// Thread 0 sends 16 KiB messages to the room (64 MiB at most); threads 1-8 each read a
// registered client's delivery stream and threads 9-40 each make 100 KnockKnock calls,
// on connections whose streams have a window of 0 that never opens. The connections
// stay until the relay has stopped.
void windowZeroReaders(Target& t, int index) {
  if (index == 0) {
    const std::string payload(16 * 1024, 'w');
    int sent = 0, refused = 0;
    while (t.running() && sent + refused < 4096) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 1s * kSlowdown);
      messaging::Message m;
      m.set_from_rly_user_id(t.sender);
      m.set_to_rly_chan_id(t.channel);
      m.set_data(payload);
      messaging::SendResponse resp;
      const bool ok = t.stub->SendMessage(&ctx, m, &resp).ok() && resp.error().empty();
      (ok ? sent : refused)++;
    }
    t.Note(std::to_string(sent) + " messages of 16 KiB taken, " + std::to_string(refused) +
           " refused");
    return;
  }
  auto link = openH2(t, {{kInitialWindowSize, 0}});
  if (!link) {
    ADD_FAILURE() << "no connection for window-0 reader " << index;
    return;
  }
  std::string out;
  if (index <= 8) {
    messaging::GetMessagesRequest req;
    req.set_rly_user_id(t.receivers[static_cast<size_t>(index - 1)]);
    out = frames::Frame(frames::kHeaders, frames::kEndHeaders, 1, requestBlock(t, "GetMessages")) +
          frames::GrpcData(1, req.SerializeAsString(), frames::kEndStream);
  } else {
    for (uint32_t id = 1; id < 200; id += 2) out += knockCall(t, id);
  }
  link->Write(out, t.until);
  std::string buf;
  std::vector<frames::ParsedFrame> got;
  while (t.running() && readFrames(*link, &buf, &got, 50ms, t.until)) {
  }
  t.Keep(std::move(link));
}

// Connections that send nothing: in legacy mode not even a preface; in TLS mode half of
// them no ClientHello and half nothing after the handshake. Kept until the relay stopped.
void silentClients(Target& t, int index) {
  int made = 0;
  for (int i = 0; i < 250 && t.running(); ++i) {
    std::unique_ptr<RawLink> link =
        index == 0 || !t.tls ? RawLink::Connect(t.port, 2s * kSlowdown) : dial(t);
    if (!link) continue;
    ++made;
    t.Keep(std::move(link));
  }
  t.Note(std::to_string(made) +
         (index == 0 || !t.tls ? " silent TCP connections" : " silent TLS connections"));
  while (t.running()) std::this_thread::sleep_for(10ms);
}

enum class Handshake { kNone, kFirst };

// 200 connections that send `bytes` one byte at a time, a byte every 100 ms on each
// (in TLS mode after the handshake when it comes first), kept until the relay stopped.
void drip(Target& t, const std::string& bytes, Handshake handshake) {
  std::vector<std::unique_ptr<RawLink>> links;
  for (int i = 0; i < 200 && t.running(); ++i) {
    auto link = handshake == Handshake::kFirst ? dial(t) : RawLink::Connect(t.port, 2s * kSlowdown);
    if (link) links.push_back(std::move(link));
  }
  size_t at = 0, closed = 0;
  for (; t.running() && at < bytes.size(); ++at) {
    const auto next = Clock::now() + 100ms;
    for (auto& link : links) {
      if (link && !link->Write(bytes.substr(at, 1), next)) {
        link.reset();
        ++closed;
      }
    }
    std::this_thread::sleep_until(next);
  }
  t.Note(std::to_string(links.size()) + " connections dripped " + std::to_string(at) + " of " +
         std::to_string(bytes.size()) + " bytes, " + std::to_string(closed) +
         " closed by the relay meanwhile");
  for (auto& link : links) {
    if (link) t.Keep(std::move(link));
  }
}

// 100,000 KnockKnock calls on one connection, stream after stream. Respecting the limit:
// never more open than the relay's MAX_CONCURRENT_STREAMS, every SETTINGS acknowledged,
// every answer read; such a client is served in full. Ignoring it: all of them as fast
// as they can be written, the relay's SETTINGS never acknowledged; on a new connection
// if the relay ends one.
enum class Limit { kRespected, kIgnored };

void manyStreams(Target& t, Limit limitIs) {
  const bool respect = limitIs == Limit::kRespected;
  constexpr uint32_t kStreams = 100000;
  uint32_t opened = 0, answered = 0, reset = 0;
  int connections = 0, goaways = 0;
  while (opened < kStreams && t.running()) {
    auto link = openH2(t, {{kInitialWindowSize, 1u << 30}});
    if (!link || !link->Write(frames::WindowUpdate(0, 1u << 30), t.until)) continue;
    ++connections;
    uint32_t limit = 100, inFlight = 0, id = 1;
    std::string buf;
    bool open = true;
    while (open && t.running() && (opened < kStreams || (respect && inFlight > 0))) {
      std::string out;
      while (opened < kStreams && (!respect || inFlight < limit) && out.size() < 32 * 1024) {
        out += knockCall(t, id);
        id += 2;
        ++opened;
        ++inFlight;
      }
      if (!out.empty() && !link->Write(out, t.until)) break;
      std::vector<frames::ParsedFrame> got;
      const auto wait = respect && (inFlight >= limit || opened == kStreams) ? 20ms : 0ms;
      if (respect) {
        open = readFrames(*link, &buf, &got, wait, t.until);
      } else {
        open = link->Read(&buf, wait);
        got = frames::TakeFrames(&buf);
      }
      for (const auto& f : got) {
        if (f.type == frames::kSettings && !(f.flags & frames::kAck)) {
          limit = settingOf(f, kMaxConcurrentStreams, limit);
        } else if (f.type == frames::kHeaders && (f.flags & frames::kEndStream)) {
          ++answered;
          --inFlight;
        } else if (f.type == frames::kRstStream) {
          ++reset;
          --inFlight;
        } else if (f.type == frames::kGoaway) {
          ++goaways;
        }
      }
    }
    // What the relay still answers to the last of them, until it has been quiet for
    // 100 ms.
    std::string tail;
    while (!respect && open && t.running() && link->Read(&tail, 100ms) && !tail.empty()) {
      buf += tail;
      tail.clear();
      for (const auto& f : frames::TakeFrames(&buf)) {
        if (f.type == frames::kHeaders && (f.flags & frames::kEndStream)) ++answered;
        if (f.type == frames::kRstStream) ++reset;
        if (f.type == frames::kGoaway) ++goaways;
      }
    }
  }
  t.Note(std::to_string(opened) + " streams opened on " + std::to_string(connections) +
         " connections: " + std::to_string(answered) + " answered, " + std::to_string(reset) +
         " reset, " + std::to_string(goaways) + " GOAWAY");
  if (respect) {
    EXPECT_EQ(answered, kStreams) << "a client within the limits was not served in full";
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(reset + goaways, 0u);
  }
}

// Connections to `port` that send nothing, until the relay takes no more (its descriptor
// count has not grown over 16 connections in a row; the kernel's accept queue holds the
// rest), held, refilled as the relay closes some, and closed at the end of the attack.
void exhaustDescriptors(Target& t, int port) {
  std::vector<std::unique_ptr<RawLink>> links;
  size_t most = descriptorCount(t.pid), attempts = 0, failed = 0, full = 0;
  while (t.running()) {
    for (int flat = 0; flat < 16 && t.running() && attempts < 20000; ++attempts) {
      auto link = RawLink::Connect(port, 200ms);
      if (!link) {
        ++failed;
        ++flat;
        continue;
      }
      links.push_back(std::move(link));
      // The relay accepts on a thread of its own: give it a moment.
      size_t now = descriptorCount(t.pid);
      for (int i = 0; i < 20 && now <= most; ++i) {
        std::this_thread::sleep_for(1ms);
        now = descriptorCount(t.pid);
      }
      if (now > most) {
        most = now;
        flat = 0;
      } else {
        ++flat;
      }
    }
    ++full;
    std::erase_if(links, [](auto& l) { return l->Closed(); });
    std::this_thread::sleep_for(50ms);
  }
  t.Note(std::to_string(attempts) + " connections tried (" + std::to_string(failed) +
         " not made), the relay at most at " + std::to_string(most) + " descriptors, " +
         std::to_string(links.size()) + " held at the end; full " + std::to_string(full) +
         " times");
}

// Metrics requests, on new connections as the endpoint closes them: `head`, then
// `tail` over and over for as long as the endpoint reads it. With `pause`, one `tail`
// per pause (a request that never ends, dripped).
void metricsAbuse(Target& t, const std::string& head, const std::string& tail,
                  std::chrono::milliseconds pause) {
  int connections = 0, answered = 0;
  while (t.running()) {
    auto link = RawLink::Connect(t.metricsPort, 2s * kSlowdown);
    if (!link) continue;
    ++connections;
    std::string in;
    // A refusal the head alone earns comes before the rest is sent.
    bool open = link->Write(head, t.until) && link->Read(&in, 50ms);
    while (open && t.running()) {
      open = link->Write(tail, t.until) && link->Read(&in, pause);
    }
    link->Read(&in, 0ms);  // an answer that came while a write waited
    answered += !in.empty();
  }
  t.Note(std::to_string(connections) + " connections, " + std::to_string(answered) +
         " with an answer");
}

// `round` again and again until kAttackTime has passed (once at least), so that the
// probe sees the attack for as long as it sees the others.
void atLeastAttackTime(Target& t, const std::function<void()>& round) {
  const auto until = Clock::now() + kAttackTime;
  do {
    round();
  } while (Clock::now() < until && t.running());
}

// The bounds: the relay idles at about 25 MiB (its code, the registries, gRPC's or the
// transport's threads). An attack that the relay refuses as it should leaves it holding
// per connection no more than its read buffer (up to 4 MiB), its HTTP/2 session and
// what HTTP/2 lets one connection have in flight (100 streams of a 64 KiB window, 6.4
// MiB); a handful of attacking connections then fit in 128 MiB with allocator slack.
const std::vector<Attack>& attacks() {
  static const std::vector<Attack> table = {
      // Four connections; each reset frees its stream at once: 128 MiB.
      {"RapidReset", 128, 4, [](Target& t, int) { rapidReset(t, Data::kNone); }},
      // Each stream holds at most 16 KiB of its message until its reset comes, 100
      // streams per connection, four connections: 6.4 MiB; 128 MiB.
      {"RapidResetWithData", 128, 4, [](Target& t, int) { rapidReset(t, Data::kMixedIn); }},
      // A header block stops at 16 KiB of fields (the announced limit) however many
      // CONTINUATION frames follow; four connections: 128 MiB.
      {"ContinuationFlood", 128, 4, [](Target& t, int) { continuationFlood(t); }},
      // The HPACK table is 4 KiB and a header list 16 KiB; the expanded 48 MB must never
      // be held: four connections, 128 MiB.
      {"HpackBomb", 128, 4, [](Target& t, int) { hpackBomb(t); }},
      // Acknowledgements the peer does not read are bounded by HTTP/2's outbound limit
      // (about a thousand frames of 9 bytes): 128 MiB.
      {"SettingsFlood", 128, 4,
       [](Target& t, int) {
         controlFlood(t, frames::Settings({{kInitialWindowSize, 65535}}), "SETTINGS");
       }},
      {"PingFlood", 128, 4,
       [](Target& t, int) { controlFlood(t, frames::Ping("flooding"), "PING"); }},
      // Eight delivery streams cut at --client-buffer-bytes (16 MiB) each, 64 MiB of
      // payloads sent at most (shared by the eight), and 3,200 unary answers waiting
      // (a few KiB each): 128 + 64 + 16 MiB over the idle relay; 300 MiB.
      {"WindowZeroReaders", 300, 41, windowZeroReaders, registerReaders},
      // 500 connections (TLS: half of them handshaken) at up to 92 KiB each: 46 MiB;
      // 128 MiB.
      {"SilentBeforePreface", 128, 2, silentClients},
      // 200 connections, each with at most a partial preface or ClientHello: 128 MiB.
      {"PrefaceDrip", 128, 1,
       [](Target& t, int) { drip(t, std::string(frames::kPreface), Handshake::kFirst); }},
      {"ClientHelloDrip", 128, 1,
       // In legacy mode the same bytes go to the plaintext port: not a preface either.
       [](Target& t, int) { drip(t, t.clientHello, Handshake::kNone); }},
      // At most 100 calls open at a time, each answered: 128 MiB.
      {"HundredThousandStreamsWithinTheLimit", 128, 1,
       [](Target& t, int) { atLeastAttackTime(t, [&] { manyStreams(t, Limit::kRespected); }); },
       nullptr, Attack::Metrics::kOff, 0, 60s},
      // Streams past 100 are refused without a call: 128 MiB.
      {"HundredThousandStreamsPastTheLimit", 128, 1,
       [](Target& t, int) { atLeastAttackTime(t, [&] { manyStreams(t, Limit::kIgnored); }); },
       nullptr, Attack::Metrics::kOff, 0, 60s},
      // 128 descriptors: fewer than 128 connections: 128 MiB.
      {"DescriptorExhaustionGrpc", 128, 1, [](Target& t, int) { exhaustDescriptors(t, t.port); },
       nullptr, Attack::Metrics::kOff, 128},
      {"DescriptorExhaustionMetrics", 128, 1,
       [](Target& t, int) { exhaustDescriptors(t, t.metricsPort); }, nullptr, Attack::Metrics::kOn,
       128},
      // The endpoint refuses a request line or header past its limit and closes; eight
      // connections: 128 MiB.
      {"MetricsHugeHeader", 128, 8,
       [](Target& t, int) {
         metricsAbuse(
             t, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Huge: ", std::string(64 * 1024, 'h'), 0ms);
       },
       nullptr, Attack::Metrics::kScrapedDuringAttack},
      // Bodies are refused (413) before they are read: 128 MiB.
      {"MetricsBody", 128, 8,
       [](Target& t, int) {
         metricsAbuse(t,
                      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n",
                      std::string(64 * 1024, 'b'), 0ms);
       },
       nullptr, Attack::Metrics::kScrapedDuringAttack},
      // A header line every 100 ms, never the empty line that ends the request: the
      // connections outnumber the endpoint's four workers; 128 MiB.
      {"MetricsEndlessRequest", 128, 8,
       [](Target& t, int) {
         metricsAbuse(t, "GET /metrics HTTP/1.1\r\nHost: x\r\n", "X-More: more\r\n", 100ms);
       },
       nullptr, Attack::Metrics::kScrapedDuringAttack},
  };
  return table;
}

// --- the relay under attack ------------------------------------------------------------

// Latencies of the probe's calls; a failed call counts as a failure and as its full time.
struct ProbeResult {
  std::vector<Clock::duration> latencies;
  int failures = 0;
  std::string firstError;

  Clock::duration slowest() const {
    return latencies.empty() ? Clock::duration::max()
                             : *std::max_element(latencies.begin(), latencies.end());
  }

  Clock::duration p99() const {
    if (latencies.empty()) return Clock::duration::max();
    std::vector<Clock::duration> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class AttackE2E : public ::testing::TestWithParam<std::tuple<Attack, Mode>> {
 protected:
  const Attack& attack() const { return std::get<0>(GetParam()); }
  bool tls() const { return std::get<1>(GetParam()) == Mode::kTls; }

  // OpenSSL writes to the socket with write(2): a link the relay closed must not end
  // the test with SIGPIPE.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startRelay()); }

  void startRelay() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testsupport::freePort();
      std::vector<std::string> args;
      std::vector<std::string> env;
      if (tls()) {
        ASSERT_NO_FATAL_FAILURE(makeConfiguration());
        args = {"start", "--config", config_};
        env.push_back(std::string("ORV_PASSPHRASE=") + kPassphrase);
      } else {
        args = {"start", "--insecure", "-s", "127.0.0.1", "-p", std::to_string(port_)};
        env.push_back(std::string("ADMIN_TOKEN=") + kToken);
      }
      args.insert(args.end(), {"--no-registry-dump", "--drain-time", kDrainFlag});
      if (attack().metrics != Attack::Metrics::kOff)
        args.insert(args.end(), {"--metrics-addr", "127.0.0.1:0"});
      relay_ = std::make_unique<testsupport::RelayProcess>(args, env);
      if (attack().descriptors) {
        const rlimit low{attack().descriptors, attack().descriptors};
        ASSERT_EQ(::prlimit(relay_->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
      }
      if (relay_->WaitForOutput("Server starting on", 10s * kSlowdown)) break;
      if (relay_->Wait(2s * kSlowdown, testsupport::kAnyStatus) == 1 &&
          relay_->Err().find("failed to listen") != std::string::npos) {
        continue;  // the port was taken meanwhile
      }
      FAIL() << "relay did not start\nstdout:\n" << relay_->Out() << "\nstderr:\n" << relay_->Err();
    }
    ASSERT_TRUE(relay_->Running()) << "no free port";
    if (attack().metrics != Attack::Metrics::kOff) {
      ASSERT_TRUE(relay_->WaitForOutput("Serving metrics on", 5s * kSlowdown)) << relay_->Out();
      std::smatch m;
      const std::string out = relay_->Out();
      ASSERT_TRUE(
          std::regex_search(out, m, std::regex(R"(Serving metrics on http://[^:]+:(\d+)/)")))
          << out;
      metricsPort_ = std::stoi(m[1]);
    }
  }

  // `init --mode self-signed` for 127.0.0.1:port_, then the certificate a client trusts
  // and the CA that issues client certificates.
  void makeConfiguration() {
    testsupport::SelfSignedConfig made;
    ASSERT_NO_FATAL_FAILURE(
        testsupport::makeSelfSignedConfig(config_, "127.0.0.1", port_, kPassphrase, &made));
    serverCert_ = made.serverCertPEM;
    ca_ = made.ca;
  }

  // A client's credentials: in TLS mode a certificate issued for `device` by the relay's
  // CA; nothing in legacy mode (the token goes in each call).
  ClientTLS identity(const std::string& device) {
    if (!tls()) return {};
    certgen::KeyPtr key = certgen::GenerateP256Key().value();
    return {serverCert_,
            certgen::SignClientCert(ca_.cert_pem, ca_.key_pem, key.get(), device).value(),
            testsupport::privateKeyPEM(key.get())};
  }

  // A stub on a connection of its own.
  std::unique_ptr<MessagingService::Stub> stubFor(const ClientTLS& id) {
    return MessagingService::NewStub(
        testsupport::endpointChannel("127.0.0.1:" + std::to_string(port_), id));
  }

  static grpc::Status knock(MessagingService::Stub* stub, std::chrono::milliseconds deadline) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    ctx.AddMetadata("x-admin-token", kToken);  // ignored over TLS, where the certificate counts
    messaging::KnockKnockRequest req;
    req.set_user_uuid("probe");
    messaging::KnockKnockResponse resp;
    return stub->KnockKnock(&ctx, req, &resp);
  }

  // A KnockKnock on a new connection answers within `within` (a relay that paused
  // accepting takes a moment to resume).
  ::testing::AssertionResult newClientServed(const std::string& device,
                                             std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    grpc::Status st;
    do {
      auto stub = stubFor(identity(device));
      st = knock(stub.get(), 2s * kSlowdown);
      if (st.ok()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    return ::testing::AssertionFailure()
           << "a new client got " << st.error_code() << " " << st.error_message();
  }

  // GET /metrics on a new connection answers 200 within `within`.
  ::testing::AssertionResult scrapeServed(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    std::string in;
    do {
      in.clear();
      auto link = RawLink::Connect(metricsPort_, 1s * kSlowdown);
      if (link && link->Write("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              Clock::now() + 1s * kSlowdown)) {
        const auto readBy = Clock::now() + 2s * kSlowdown;
        while (Clock::now() < readBy && link->Read(&in, 100ms) &&
               in.find("\r\n\r\n") == std::string::npos) {
        }
        if (in.rfind("HTTP/1.1 200", 0) == 0) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    return ::testing::AssertionFailure() << "a scrape got \"" << in.substr(0, 64) << "\"";
  }

  const testsupport::ScratchDir dir_{"orv-attacks"};
  const std::string config_ = (dir_ / "relay.config").string();
  int port_ = 0;
  int metricsPort_ = 0;
  std::unique_ptr<testsupport::RelayProcess> relay_;
  std::string serverCert_;
  certgen::CertAndKey ca_;
};

TEST_P(AttackE2E, RelayStaysBoundedAndResponsive) {
  const Attack& a = attack();
  const size_t bound = a.rssBoundMiB * kMiB + kSanitizerRoom;

  // The probe's connection is made, and answers, before the attack.
  auto probe = stubFor(identity("probe-device"));
  ASSERT_TRUE(knock(probe.get(), 10s * kSlowdown).ok()) << "the relay does not answer at all";
  const ClientTLS attacker = identity("attacker-device");
  std::unique_ptr<TlsClientContext> attackerTls;
  if (tls()) {
    attackerTls = std::make_unique<TlsClientContext>(attacker);
    ASSERT_TRUE(attackerTls->ok());
  }
  auto attackerStub = stubFor(attacker);
  Target target;
  target.port = port_;
  target.metricsPort = metricsPort_;
  target.pid = relay_->Pid();
  target.tls = attackerTls.get();
  target.stub = attackerStub.get();
  target.clientHello =
      tls() ? attackerTls->ClientHello() : TlsClientContext(ClientTLS{}).ClientHello();
  if (a.setup) {
    target.until = Clock::now() + 30s * kSlowdown;
    ASSERT_NO_FATAL_FAILURE(a.setup(target));
  }
  const size_t idle = testsupport::residentBytes(relay_->Pid());

  // The attack, the probe and the sampling of memory, at once.
  const auto started = Clock::now();
  target.until = started + a.duration;
  std::atomic<int> attacking{a.threads};
  std::vector<std::thread> attackers;
  for (int i = 0; i < a.threads; ++i) {
    attackers.emplace_back([&, i] {
      a.run(target, i);
      attacking--;
    });
  }
  ProbeResult probed;
  std::thread prober([&] {
    while (attacking > 0) {
      const auto t0 = Clock::now();
      const grpc::Status st = knock(probe.get(), 1s * kSlowdown);
      probed.latencies.push_back(Clock::now() - t0);
      if (!st.ok() && probed.failures++ == 0) {
        probed.firstError = std::to_string(st.error_code()) + " " + st.error_message();
      }
      std::this_thread::sleep_until(t0 + kProbeEvery);
    }
  });
  std::optional<::testing::AssertionResult> scrapedDuring;
  std::thread scraper([&] {
    if (a.metrics != Attack::Metrics::kScrapedDuringAttack) return;
    std::this_thread::sleep_until(started + a.duration / 2);
    scrapedDuring = scrapeServed(1s * kSlowdown);
  });
  size_t peak = 0, peakDescriptors = 0;
  while (attacking > 0) {
    peak = std::max(peak, testsupport::residentBytes(relay_->Pid()));
    peakDescriptors = std::max(peakDescriptors, descriptorCount(relay_->Pid()));
    std::this_thread::sleep_for(10ms);
  }
  for (std::thread& t : attackers) t.join();
  prober.join();
  scraper.join();
  const auto attackTime = Clock::now() - started;
  peak = std::max(peak, testsupport::residentBytes(relay_->Pid()));

  std::ostringstream summary;
  summary << "[attack] " << a.name << (tls() ? "/tls" : "/legacy") << ": "
          << ms(attackTime) / 1000 << " s; relay RSS idle " << idle / kMiB << " MiB, peak "
          << peak / kMiB << " MiB (bound " << bound / kMiB << "), descriptors at most "
          << peakDescriptors << "; probe p99 " << ms(probed.p99()) << " ms (slowest "
          << ms(probed.slowest()) << " ms) over " << probed.latencies.size() << " calls, "
          << probed.failures << " failed";
  for (const std::string& note : target.notes) summary << "\n[attack]   " << note;
  std::cout << summary.str() << std::endl;

  ASSERT_TRUE(relay_->Running()) << "the relay died during the attack\n" << relay_->Err();
  EXPECT_LE(peak, bound) << "resident memory past the bound";
  EXPECT_GE(probed.latencies.size(), 50u) << "the probe barely ran";
  EXPECT_EQ(probed.failures, 0) << "first failure: " << probed.firstError;
  EXPECT_LE(probed.p99(), kP99Bound) << "p99 " << ms(probed.p99()) << " ms";
  if (scrapedDuring) {
    EXPECT_TRUE(*scrapedDuring) << "a scrape in the middle of the attack";
  }

  // Afterwards (with the connections of the stalling attacks still open): a new client.
  EXPECT_TRUE(newClientServed("newcomer-device", 5s * kSlowdown));
  if (a.metrics != Attack::Metrics::kOff) {
    EXPECT_TRUE(scrapeServed(5s * kSlowdown));
  }

  // SIGTERM: the drain, and at most a second beyond it.
  const auto signalled = Clock::now();
  relay_->Signal(SIGTERM);
  // Waited for past the bound, to show by how much a late stop misses it (the relay's
  // own limit on a stop is 10 s).
  const auto stopBound = kDrain + 1s * kSlowdown;
  while (relay_->Running() && Clock::now() < signalled + stopBound + 10s) {
    std::this_thread::sleep_for(1ms);
  }
  const auto stopTime = Clock::now() - signalled;
  const std::optional<int> status = relay_->Wait(0ms);
  EXPECT_LE(stopTime, stopBound) << "SIGTERM took " << ms(stopTime) << " ms";
  std::cout << "[attack] " << a.name << (tls() ? "/tls" : "/legacy") << ": SIGTERM to exit "
            << ms(stopTime) << " ms" << std::endl;
  EXPECT_TRUE(status.has_value()) << "still running " << ms(stopTime) << " ms after SIGTERM";
  EXPECT_EQ(status.value_or(-1), 0);
  if (!status) {
    relay_->Signal(SIGKILL);
    relay_->Wait(10s, testsupport::kAnyStatus);  // it may still exit by itself meanwhile
  }
  std::lock_guard lock(target.mu);
  target.kept.clear();
}

INSTANTIATE_TEST_SUITE_P(Table, AttackE2E,
                         ::testing::Combine(::testing::ValuesIn(attacks()),
                                            ::testing::Values(Mode::kLegacy, Mode::kTls)),
                         [](const ::testing::TestParamInfo<AttackE2E::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Mode::kTls ? "_Tls" : "_Legacy");
                         });

}  // namespace
