// The server as an HTTP/2 peer sees it: frames, header blocks, flow control, limits,
// floods and the stop, checked with a client that shows every frame.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "transport/h2_frames.h"
#include "transport/h2_peer.h"
#include "transport/server.h"
#include "transport/test_handlers.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using testing::H2Peer;
using ::testing::HasSubstr;
using testing::Probe;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s * testsupport::kSlowdown;

class Http2Test : public ::testing::Test {
 protected:
  void start(ListenOptions options = {}) {
    testing::registerTestMethods(server_, &probe_);
    utilz::Result<int> port = server_.Listen("127.0.0.1", 0, options);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = port.value();
    ASSERT_FALSE(server_.Start());
  }

  // A peer that has sent its preface.
  std::unique_ptr<H2Peer> open() {
    auto peer = std::make_unique<H2Peer>(port_);
    EXPECT_TRUE(peer->connected());
    peer->Open();
    return peer;
  }

  // Sends one request and waits for the stream to close.
  H2Peer::Stream call(H2Peer& peer, const Metadata& fields, const std::string& body) {
    const int32_t id = peer.Request(fields, body);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(peer.PumpUntil([&] { return peer.stream(id).closed; }, kWait));
    return peer.stream(id);
  }

  Probe probe_;
  Server server_{ServerOptions{.loops = 2}};
  int port_ = 0;
};

bool endsStream(const H2Peer& peer, int32_t id, uint8_t type) {
  for (const auto& f : peer.frames()) {
    if (f.stream == id && f.type == type && (f.flags & NGHTTP2_FLAG_END_STREAM)) return true;
  }
  return false;
}

TEST_F(Http2Test, AnswersOnTheWire) {
  start();
  auto peer = open();

  // Headers, one DATA message, trailers.
  const int32_t echo =
      peer->Request(H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("ping"));
  ASSERT_TRUE(peer->PumpUntil([&] { return peer->stream(echo).closed; }, kWait));
  const H2Peer::Stream& e = peer->stream(echo);
  ASSERT_EQ(e.headerBlocks.size(), 2u);
  EXPECT_EQ(e.field(0, ":status"), "200");
  EXPECT_EQ(e.field(0, "content-type"), "application/grpc");
  EXPECT_EQ(e.field(0, "grpc-status"), "");
  EXPECT_EQ(e.data, H2Peer::Framed("ping"));
  EXPECT_EQ(e.field(1, "grpc-status"), "0");
  EXPECT_EQ(e.field(1, "grpc-message"), "");
  EXPECT_EQ(e.field(1, "x-trailer-bin"), "AP8B");  // base64 of 00 FF 01, unpadded
  EXPECT_TRUE(endsStream(*peer, echo, NGHTTP2_HEADERS));

  // An error before any message: one HEADERS frame that ends the stream, with the
  // status and the percent-encoded message.
  const int32_t fail = peer->Request(H2Peer::GrpcRequest("/test.Test/Fail"),
                                     H2Peer::Framed("9 100% done\nnext: caf\xC3\xA9"));
  ASSERT_TRUE(peer->PumpUntil([&] { return peer->stream(fail).closed; }, kWait));
  const H2Peer::Stream& f = peer->stream(fail);
  ASSERT_EQ(f.headerBlocks.size(), 1u);
  EXPECT_EQ(f.field(0, ":status"), "200");
  EXPECT_EQ(f.field(0, "content-type"), "application/grpc");
  EXPECT_EQ(f.field(0, "grpc-status"), "9");
  EXPECT_EQ(f.field(0, "grpc-message"), "100%25 done%0Anext: caf%C3%A9");
  EXPECT_EQ(f.data, "");
  EXPECT_TRUE(endsStream(*peer, fail, NGHTTP2_HEADERS));
}

TEST_F(Http2Test, RequestsThatAreNotGrpcAreRefused) {
  start();
  auto peer = open();
  struct Case {
    const char* name;
    Metadata fields;
    const char* httpStatus;
    const char* grpcStatus;
    const char* message;
  };
  const Case cases[] = {
      {"GET", H2Peer::GrpcRequest("/test.Test/Echo", {{":method", "GET"}}), "405", "12",
       "method GET is not allowed"},
      {"JSON", H2Peer::GrpcRequest("/test.Test/Echo", {{"content-type", "application/json"}}),
       "415", "13", "content type \"application/json\" is not a gRPC request"},
      {"bad grpc-timeout", H2Peer::GrpcRequest("/test.Test/Echo", {{"grpc-timeout", "1x"}}), "200",
       "13", "malformed grpc-timeout \"1x\""},
      {"unknown method", H2Peer::GrpcRequest("/test.Test/Nobody"), "200", "12",
       "unknown method /test.Test/Nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const H2Peer::Stream s = call(*peer, c.fields, H2Peer::Framed("x"));
    ASSERT_EQ(s.headerBlocks.size(), 1u);
    EXPECT_EQ(s.field(0, ":status"), c.httpStatus);
    EXPECT_EQ(s.field(0, "grpc-status"), c.grpcStatus);
    EXPECT_EQ(PercentDecode(s.field(0, "grpc-message")), c.message);
    EXPECT_EQ(s.data, "");
  }
  EXPECT_EQ(server_.RefusalCounts().badRequests, 3u);
  EXPECT_EQ(server_.RefusalCounts().unknownMethods, 1u);
  // Refusals end streams, not the connection.
  EXPECT_EQ(call(*peer, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("ok")).data,
            H2Peer::Framed("ok"));
}

// The peer never cancels: the server's own timer ends the call at its grpc-timeout.
TEST_F(Http2Test, ServerEndsTheCallAtItsGrpcTimeout) {
  start();
  auto peer = open();
  const Clock::time_point before = Clock::now();
  const H2Peer::Stream s =
      call(*peer, H2Peer::GrpcRequest("/test.Test/Hang", {{"grpc-timeout", "200m"}}),
           H2Peer::Framed(""));
  EXPECT_GE(Clock::now() - before, 190ms);
  ASSERT_EQ(s.headerBlocks.size(), 1u);
  EXPECT_EQ(s.field(0, "grpc-status"), "4");
  EXPECT_EQ(s.field(0, "grpc-message"), "deadline exceeded");
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 1; }));
  EXPECT_FALSE(s.resetCode.has_value());
}

TEST_F(Http2Test, CompressedMessagesAreRefused) {
  start();
  auto peer = open();
  struct Case {
    const char* name;
    Metadata changes;
    char flag;
    const char* grpcStatus;
  };
  const Case cases[] = {
      {"compressed without an encoding", {}, 1, "13"},
      {"compressed with gzip", {{"grpc-encoding", "gzip"}}, 1, "12"},
      {"gzip announced, message plain", {{"grpc-encoding", "gzip"}}, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const H2Peer::Stream s = call(*peer, H2Peer::GrpcRequest("/test.Test/Echo", c.changes),
                                  H2Peer::Framed("zip", c.flag));
    ASSERT_FALSE(s.headerBlocks.empty());
    EXPECT_EQ(s.field(s.headerBlocks.size() - 1, "grpc-status"), c.grpcStatus);
  }
  EXPECT_EQ(server_.RefusalCounts().compressedMessages, 2u);
}

TEST_F(Http2Test, HeaderListOverTheLimitResetsTheStream) {
  start();
  auto peer = open();
  struct Case {
    size_t valueBytes;
    bool answered;
  };
  // The limit (16 KiB) counts name, value and 32 bytes for each field.
  const Case cases[] = {{15 * 1024, true}, {17 * 1024, false}, {100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueBytes);
    const H2Peer::Stream s = call(
        *peer, H2Peer::GrpcRequest("/test.Test/Echo", {{"x-big", std::string(c.valueBytes, 'b')}}),
        H2Peer::Framed("hi"));
    if (c.answered) {
      EXPECT_EQ(s.data, H2Peer::Framed("hi"));
      EXPECT_FALSE(s.resetCode.has_value());
    } else {
      EXPECT_EQ(s.resetCode, NGHTTP2_ENHANCE_YOUR_CALM);
      EXPECT_TRUE(s.headerBlocks.empty());
    }
  }
  EXPECT_FALSE(peer->closedByServer());
  EXPECT_EQ(server_.RefusalCounts().headerListTooLarge, 1u);
}

// A handler that does not read holds the peer back by the stream's window; once it
// reads (from a thread of its own), the rest flows.
TEST_F(Http2Test, AReaderThatLagsHoldsThePeerBack) {
  start();
  auto peer = open();
  std::string body;
  constexpr int kMessages = 100;
  for (int i = 0; i < kMessages; ++i) body += H2Peer::Framed(std::string(10 * 1024, 'r'));
  const int32_t id = peer->Request(H2Peer::GrpcRequest("/test.Test/Park"), body, false);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 1; }));
  peer->PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(nghttp2_session_get_stream_remote_window_size(peer->session(), id), 0);
  EXPECT_GT(nghttp2_session_get_remote_window_size(peer->session()), 0);

  std::shared_ptr<Call> parked;
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    parked = probe_.parked.at(0);
  }
  std::mutex mu;
  std::condition_variable cv;
  int read = 0;
  bool ended = false;
  std::function<void(std::optional<std::string>)> next = [&](std::optional<std::string> m) {
    std::lock_guard<std::mutex> lock(mu);
    if (!m) {
      ended = true;
    } else {
      ++read;
      parked->Read(next);
    }
    cv.notify_all();
  };
  parked->Read(next);
  peer->Send(id, "", true);
  // The peer's pump sends the rest as the windows open.
  ASSERT_TRUE(peer->PumpUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return ended;
      },
      kWait));
  EXPECT_EQ(read, kMessages);
  parked->Finish({kOk, ""});
  ASSERT_TRUE(peer->PumpUntil([&] { return peer->stream(id).closed; }, kWait));
  EXPECT_EQ(peer->stream(id).field(0, "grpc-status"), "0");
}

// HEADERS and RST_STREAM as fast as the peer can: nghttp2's reset limit ends that
// connection, every call it started is cancelled, and other clients are served.
TEST_F(Http2Test, RapidResetEndsThatConnectionOnly) {
  start();
  auto flooder = open();
  int sent = 0;
  // All 5000, whenever the server hangs up: stopping at the first sign of the close
  // could stop right at the budget, and a flooder does not stop anyway.
  for (; sent < 5000; ++sent) {
    const int32_t id = flooder->Request(H2Peer::GrpcRequest("/test.Test/Park"), "", false);
    if (id < 0) break;
    flooder->Reset(id);
    if (sent % 100 == 0) flooder->PumpUntil([] { return false; }, 0ms);
  }
  ASSERT_TRUE(flooder->PumpUntilClosed(kWait));
  const auto goaways = flooder->Goaways();
  ASSERT_FALSE(goaways.empty());
  EXPECT_NE(goaways.back().errorCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_GE(server_.RefusalCounts().protocolErrors, 1u);

  // Bounded: no more calls than the reset budget, and none of them is left open.
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == probe_.started; }));
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_LE(probe_.started, 1100);
    EXPECT_LT(probe_.started, sent);
  }

  auto other = open();
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(call(*other, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("fine")).data,
            H2Peer::Framed("fine"));
  EXPECT_LT(Clock::now() - before, 1s * testsupport::kSlowdown);
}

// The stop: GOAWAY with 2^31-1 and a PING, the final GOAWAY naming the last stream once
// the PING is answered; the open stream still completes, then the connection closes.
TEST_F(Http2Test, StopSendsTwoGoawaysAndLetsOpenStreamsFinish) {
  start();
  auto peer = open();
  call(*peer, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("a"));
  const int32_t open =
      peer->Request(H2Peer::GrpcRequest("/test.Test/Collect"), H2Peer::Framed("x"), false);
  peer->PumpUntil([] { return false; }, 100ms);

  const Clock::time_point before = Clock::now();
  std::thread stopper([&] { server_.Shutdown(Clock::now() + kWait); });
  ASSERT_TRUE(peer->PumpUntil([&] { return peer->Goaways().size() >= 2; }, kWait));
  const auto goaways = peer->Goaways();
  EXPECT_EQ(goaways[0].goawayLastStream, 0x7FFFFFFF);
  EXPECT_EQ(goaways[0].errorCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(goaways[1].goawayLastStream, open);
  EXPECT_EQ(goaways[1].errorCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  bool pinged = false;
  for (const auto& f : peer->frames()) {
    if (f.type == NGHTTP2_PING && !(f.flags & NGHTTP2_FLAG_ACK)) pinged = true;
  }
  EXPECT_TRUE(pinged);

  peer->Send(open, H2Peer::Framed("y"), true);
  ASSERT_TRUE(peer->PumpUntil([&] { return peer->stream(open).closed; }, kWait));
  EXPECT_EQ(peer->stream(open).data, H2Peer::Framed("2:xy"));
  EXPECT_EQ(peer->stream(open).field(1, "grpc-status"), "0");
  EXPECT_TRUE(peer->PumpUntilClosed(kWait));
  stopper.join();
  EXPECT_LT(Clock::now() - before, kWait);
}

// A peer that lets no answer through (window 0) holds no stop: the answer its handler
// finished is reset after the final GOAWAY (a peer that reads gets its answer: see
// StopSendsTwoGoawaysAndLetsOpenStreamsFinish).
TEST_F(Http2Test, StopCutsAnswersThePeerDoesNotTake) {
  start();
  auto stuck = open();
  const nghttp2_settings_entry closed[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}};
  nghttp2_submit_settings(stuck->session(), NGHTTP2_FLAG_NONE, closed, 1);
  stuck->Flush();
  stuck->PumpUntil([] { return false; }, 100ms);
  const int32_t held = stuck->Request(H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("a"));
  stuck->PumpUntil([] { return false; }, 200ms);
  ASSERT_FALSE(stuck->stream(held).closed) << "the answer went out through a closed window";

  const Clock::time_point before = Clock::now();
  std::thread stopper([&] { server_.Shutdown(Clock::now() + kWait); });
  ASSERT_TRUE(stuck->PumpUntil([&] { return stuck->stream(held).closed; }, kWait));
  EXPECT_EQ(stuck->stream(held).resetCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(stuck->PumpUntilClosed(kWait));
  stopper.join();
  EXPECT_LT(Clock::now() - before, 2s * testsupport::kSlowdown);
}

TEST_F(Http2Test, IdleConnectionsAreClosed) {
  start({.idleTimeout = 200ms});
  auto idle = open();
  auto busy = open();
  const int32_t id =
      busy->Request(H2Peer::GrpcRequest("/test.Test/Collect"), H2Peer::Framed("x"), false);
  const Clock::time_point before = Clock::now();
  ASSERT_TRUE(idle->PumpUntilClosed(kWait));
  EXPECT_GE(Clock::now() - before, 150ms);
  ASSERT_EQ(idle->Goaways().size(), 1u);
  EXPECT_EQ(idle->Goaways()[0].errorCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));

  // A connection with an open stream is not idle; it is once the stream has ended.
  busy->PumpUntil([] { return false; }, 300ms);
  EXPECT_FALSE(busy->closedByServer());
  busy->Send(id, "", true);
  ASSERT_TRUE(busy->PumpUntil([&] { return busy->stream(id).closed; }, kWait));
  EXPECT_EQ(busy->stream(id).data, H2Peer::Framed("1:x"));
  EXPECT_TRUE(busy->PumpUntilClosed(kWait));
  EXPECT_EQ(server_.RefusalCounts().idleTimeouts, 2u);
}

// Waits until `pred` holds or `timeout` passes; the result of `pred`.
template <typename P>
bool waitUntil(P pred, std::chrono::milliseconds timeout = kWait) {
  const Clock::time_point until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A peer that stops answering (its process frozen, its network gone) is pinged once it
// has been quiet for the keepalive time and closed when the ACK does not come within
// the timeout; its call is cancelled.
TEST_F(Http2Test, KeepaliveClosesAPeerThatStopsAnsweringPings) {
  start({.keepaliveTime = 150ms, .keepaliveTimeout = 150ms});
  auto silent = open();
  // The request is the last the server reads from it: from here on the peer reads
  // nothing and answers nothing.
  const Clock::time_point quietFrom = Clock::now();
  silent->Request(H2Peer::GrpcRequest("/test.Test/Park"), "", false);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 1; }));
  ASSERT_TRUE(waitUntil([&] { return server_.RefusalCounts().keepaliveTimeouts == 1; }));
  EXPECT_GE(Clock::now() - quietFrom, 300ms);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 1; }));

  // What it finds when it reads again: the keepalive PING, then the end.
  EXPECT_TRUE(silent->PumpUntilClosed(kWait));
  ASSERT_EQ(silent->PingsReceived(), 1u);
  for (const auto& f : silent->frames()) {
    if (f.type == NGHTTP2_PING) {
      EXPECT_EQ(f.pingData, "orvalive");
    }
  }
  EXPECT_EQ(server_.RefusalCounts().tooManyPings, 0u);
}

// A peer that answers the server's PINGs and pings no more often than the policy
// allows, with or without calls, keeps its connection.
TEST_F(Http2Test, AWellBehavedPeerIsLeftAlone) {
  // A generous timeout: answering late is not what this test is about.
  start({.keepaliveTime = 100ms,
         .keepaliveTimeout = 1000ms * testsupport::kSlowdown,
         .minPingInterval = 200ms});
  auto peer = open();
  const Clock::time_point until = Clock::now() + 1500ms;
  int calls = 0;
  while (Clock::now() < until && !peer->closedByServer()) {
    peer->PumpUntil([] { return false; }, 250ms);
    peer->Ping();
    // A call now and then; its answer clears the strikes, it is not needed for them.
    if (++calls % 3 == 0) {
      EXPECT_EQ(call(*peer, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("a")).data,
                H2Peer::Framed("a"));
    }
  }
  EXPECT_FALSE(peer->closedByServer());
  EXPECT_TRUE(peer->Goaways().empty());
  // The server pinged while the peer was quiet, and had every PING answered.
  EXPECT_GE(peer->PingsReceived(), 3u);
  EXPECT_EQ(server_.RefusalCounts().keepaliveTimeouts, 0u);
  EXPECT_EQ(server_.RefusalCounts().tooManyPings, 0u);
  EXPECT_EQ(call(*peer, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("b")).data,
            H2Peer::Framed("b"));
}

// Pings faster than the minimum interval: the first is free, two strikes are
// tolerated, the third ends the connection with ENHANCE_YOUR_CALM "too_many_pings" and
// cancels its calls. HEADERS or DATA from the server start the count afresh.
TEST_F(Http2Test, APingFloodIsRefused) {
  start();  // the relay's policy: 25 s between PINGs without data, two strikes
  auto peer = open();
  const int32_t parked = peer->Request(H2Peer::GrpcRequest("/test.Test/Park"), "", false);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 1; }));
  for (int i = 0; i < 3; ++i) peer->Ping();
  peer->PumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(peer->closedByServer());
  // An answer from the server clears the strikes: three more are tolerated again.
  EXPECT_EQ(call(*peer, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("a")).data,
            H2Peer::Framed("a"));
  for (int i = 0; i < 3; ++i) peer->Ping();
  peer->PumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(peer->closedByServer());
  EXPECT_EQ(server_.RefusalCounts().tooManyPings, 0u);

  peer->Ping();
  ASSERT_TRUE(peer->PumpUntilClosed(kWait));
  const auto goaways = peer->Goaways();
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(goaways[0].errorCode, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(goaways[0].goawayDebug, "too_many_pings");
  EXPECT_GE(goaways[0].goawayLastStream, parked);
  EXPECT_EQ(server_.RefusalCounts().tooManyPings, 1u);
  EXPECT_EQ(server_.RefusalCounts().protocolErrors, 1u);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 1; }));

  // A flood in one burst ends the same way, and other peers are served.
  auto flooder = open();
  for (int i = 0; i < 100; ++i) flooder->Ping();
  ASSERT_TRUE(flooder->PumpUntilClosed(kWait));
  ASSERT_FALSE(flooder->Goaways().empty());
  EXPECT_EQ(flooder->Goaways().back().goawayDebug, "too_many_pings");
  EXPECT_EQ(server_.RefusalCounts().tooManyPings, 2u);
  auto other = open();
  EXPECT_EQ(call(*other, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("c")).data,
            H2Peer::Framed("c"));
}

// The resident memory of this process (server and test alike), from /proc/self/statm.
size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

namespace frames = testing::frames;

// What a raw peer (one that writes its frames itself) has received: every frame, in
// order, taken from the bytes read so far.
struct RawFrames {
  std::vector<frames::ParsedFrame> all;
  void take(H2Peer& peer) {
    for (auto& f : frames::TakeFrames(&peer.raw())) all.push_back(std::move(f));
  }
  size_t count(uint8_t type, uint32_t code) const {
    size_t n = 0;
    for (const auto& f : all) {
      if (f.type == type && f.errorCode() == code) ++n;
    }
    return n;
  }
};

// What the server may keep of input that it refuses: a few MiB of allocator noise, more
// with the sanitizers' bookkeeping.
constexpr size_t kMemoryBound = size_t{8} * 1024 * 1024 * (testsupport::kSlowdown > 1 ? 8 : 1);

std::string openPark(uint32_t id) {
  return frames::Frame(frames::kHeaders, frames::kEndHeaders, id,
                       frames::RequestBlock("/test.Test/Park"));
}

std::string echoCall(uint32_t id, std::string_view message) {
  return frames::Frame(frames::kHeaders, frames::kEndHeaders, id,
                       frames::RequestBlock("/test.Test/Echo")) +
         frames::GrpcData(id, message, frames::kEndStream);
}

// The DATA the server sent on `stream`.
std::string dataOf(const RawFrames& got, uint32_t stream) {
  std::string out;
  for (const auto& f : got.all) {
    if (f.type == frames::kData && f.stream == stream) out += f.payload;
  }
  return out;
}

// A peer that opens streams past the announced 100 before it has acknowledged the
// SETTINGS (as any client may, for a round trip) has each extra stream refused with
// REFUSED_STREAM and no call started, in bounded memory; its 100 calls go on, and a
// slot freed serves a new call. A peer that had acknowledged them breaks the limit it
// agreed to: nghttp2 ends that connection with GOAWAY PROTOCOL_ERROR (RFC 9113, 5.4.1
// lets a stream error be treated as a connection error) and its calls are cancelled.
TEST_F(Http2Test, StreamsPastTheLimitAreRefusedInBoundedMemory) {
  start();
  H2Peer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.SendRaw(std::string(frames::kPreface) + frames::Settings({}));
  std::string first;
  for (uint32_t id = 1; id < 200; id += 2) first += openPark(id);
  peer.SendRaw(first);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 100; }));

  RawFrames got;
  constexpr size_t kExtra = 20000;
  const size_t before = residentBytes();
  uint32_t id = 201;
  for (size_t batch = 0; batch < kExtra / 100; ++batch) {
    std::string more;
    for (int i = 0; i < 100; ++i, id += 2) more += openPark(id);
    peer.SendRaw(more);
    peer.PumpUntil([] { return false; }, 0ms);
    got.take(peer);
  }
  ASSERT_TRUE(peer.PumpUntil(
      [&] {
        got.take(peer);
        return got.count(frames::kRstStream, NGHTTP2_REFUSED_STREAM) == kExtra;
      },
      kWait));
  const size_t after = residentBytes();
  EXPECT_LT(after > before ? after - before : 0, kMemoryBound);
  EXPECT_FALSE(peer.closedByServer());
  EXPECT_EQ(got.count(frames::kGoaway, NGHTTP2_PROTOCOL_ERROR), 0u);
  EXPECT_EQ(server_.RefusalCounts().refusedStreams, kExtra);
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_EQ(probe_.started, 100);
  }

  // One parked call ends: its slot serves the next call.
  peer.SendRaw(frames::RstStream(1, NGHTTP2_CANCEL));
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 1; }));
  peer.SendRaw(echoCall(id, "ok"));
  ASSERT_TRUE(peer.PumpUntil(
      [&] {
        got.take(peer);
        return dataOf(got, id) == H2Peer::Framed("ok");
      },
      kWait));

  // A peer that acknowledged the SETTINGS and still opens a 101st stream.
  H2Peer agreed(port_);
  ASSERT_TRUE(agreed.connected());
  std::string all = std::string(frames::kPreface) + frames::Settings({}) + frames::SettingsAck();
  for (uint32_t i = 1; i < 2 * 101; i += 2) all += openPark(i);
  agreed.SendRaw(all);
  ASSERT_TRUE(agreed.PumpUntilClosed(kWait));
  RawFrames ended;
  ended.take(agreed);
  EXPECT_EQ(ended.count(frames::kGoaway, NGHTTP2_PROTOCOL_ERROR), 1u);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started - probe_.cancels == 99; }));
}

// CONTINUATION frames past the limit (8) after one HEADERS frame end the connection
// before any call starts, however many the peer sends. (The GOAWAY that says why may
// not reach this peer: the close finds its flood unread, and the kernel answers that
// with a reset.)
TEST_F(Http2Test, AContinuationFloodEndsTheConnection) {
  start();
  H2Peer peer(port_);
  ASSERT_TRUE(peer.connected());
  std::string flood = std::string(frames::kPreface) + frames::Settings({}) +
                      frames::SettingsAck() +
                      frames::Frame(frames::kHeaders, frames::kNone, 1,
                                    frames::RequestBlock("/test.Test/Park"));
  for (int i = 0; i < 10000; ++i) {
    flood += frames::Frame(frames::kContinuation, frames::kNone, 1, frames::Literal("x-c", "1"));
  }
  const size_t before = residentBytes();
  peer.SendRaw(flood);
  ASSERT_TRUE(peer.PumpUntilClosed(kWait));
  const size_t after = residentBytes();
  EXPECT_LT(after > before ? after - before : 0, kMemoryBound);
  RawFrames got;
  got.take(peer);
  for (const auto& f : got.all) {
    if (f.type == frames::kGoaway) {
      EXPECT_EQ(f.errorCode(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    }
  }
  EXPECT_EQ(server_.RefusalCounts().protocolErrors, 1u);
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_EQ(probe_.started, 0);
  }
  auto other = open();
  EXPECT_EQ(call(*other, H2Peer::GrpcRequest("/test.Test/Echo"), H2Peer::Framed("fine")).data,
            H2Peer::Framed("fine"));
}

// An HPACK bomb: one dynamic-table entry of 4000 bytes referenced by one byte each,
// 12000 times a header block: 48 MB of header fields from 16 KB on the wire, for 100
// streams. Each stream is reset once its list passes the limit, memory stays bounded,
// and the connection (its HPACK state intact) serves a call afterwards.
TEST_F(Http2Test, AnExpandingHeaderBlockIsResetInBoundedMemory) {
  start();
  H2Peer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.SendRaw(std::string(frames::kPreface) + frames::Settings({}) + frames::SettingsAck());
  std::string bomb = frames::RequestBlock("/test.Test/Park") +
                     frames::Indexing("x-bomb", std::string(4000, 'b'));
  for (int i = 0; i < 12000; ++i) bomb += frames::Indexed(62);
  ASSERT_LE(bomb.size(), 16384u);  // one frame of the default maximum size

  RawFrames got;
  constexpr uint32_t kStreams = 100;
  const size_t before = residentBytes();
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
    peer.SendRaw(frames::Frame(frames::kHeaders, frames::kEndHeaders, id, bomb));
    peer.PumpUntil([] { return false; }, 0ms);
    got.take(peer);
  }
  ASSERT_TRUE(peer.PumpUntil(
      [&] {
        got.take(peer);
        return got.count(frames::kRstStream, NGHTTP2_ENHANCE_YOUR_CALM) == kStreams;
      },
      kWait));
  const size_t after = residentBytes();
  EXPECT_LT(after > before ? after - before : 0, kMemoryBound);
  EXPECT_EQ(server_.RefusalCounts().headerListTooLarge, kStreams);
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_EQ(probe_.started, 0);
  }
  EXPECT_FALSE(peer.closedByServer());
  peer.SendRaw(echoCall(2 * kStreams + 1, "ok"));
  ASSERT_TRUE(peer.PumpUntil(
      [&] {
        got.take(peer);
        return dataOf(got, 2 * kStreams + 1) == H2Peer::Framed("ok");
      },
      kWait));
}

TEST_F(Http2Test, ASlowOrWrongPrefaceIsClosed) {
  start({.handshakeTimeout = 200ms});
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t Refusals::*counter;
  };
  const Case cases[] = {
      {"nothing", "", &Refusals::handshakeTimeouts},
      {"half a preface", "PRI * HTTP/2.0\r\n", &Refusals::handshakeTimeouts},
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", &Refusals::protocolErrors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t was = server_.RefusalCounts().*c.counter;
    H2Peer peer(port_);
    ASSERT_TRUE(peer.connected());
    peer.SendRaw(c.bytes);
    EXPECT_TRUE(peer.PumpUntilClosed(kWait));
    EXPECT_EQ(server_.RefusalCounts().*c.counter, was + 1);
  }
}

// Out of descriptors: accept fails with EMFILE, accepting pauses and resumes by itself,
// and the connections that waited in the backlog are served once descriptors are back.
TEST_F(Http2Test, AcceptPausesWhileOutOfDescriptorsAndResumes) {
  start();
  constexpr int kClients = 3;
  int clients[kClients];
  for (int& fd : clients) fd = ::socket(AF_INET, SOCK_STREAM, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: a limit there leaves none.
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // At least two pauses: accepting came back after the first and failed again.
  const Clock::time_point until = Clock::now() + kWait;
  while (server_.RefusalCounts().acceptPauses < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(server_.RefusalCounts().acceptPauses, 2u);

  // Each waiting client is served: its preface is answered with the server's SETTINGS.
  const std::string preface =
      std::string(NGHTTP2_CLIENT_MAGIC) + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  for (int fd : clients) {
    ASSERT_EQ(::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(preface.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    unsigned char header[9];
    ASSERT_EQ(::recv(fd, header, sizeof header, MSG_WAITALL), 9);
    EXPECT_EQ(header[3], NGHTTP2_SETTINGS);
    ::close(fd);
  }
}

}  // namespace
}  // namespace transport
