// A connection without a socket (the fuzzing seam): bytes in, frames out, calls served
// on a loop that the test runs itself.
#include "transport/connection.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/event_loop.h"
#include "transport/h2_frames.h"

namespace transport {
namespace {

namespace f = testing::frames;

// The frames of `bytes`, which must hold whole frames only.
std::vector<f::ParsedFrame> splitFrames(std::string bytes) {
  // TakeFrames removes whole frames from the front of `bytes`; anything left over is a partial
  // frame, so the check fails if the connection's output stopped in the middle of a frame.
  std::vector<f::ParsedFrame> out = f::TakeFrames(&bytes);
  EXPECT_TRUE(bytes.empty());
  return out;
}

// Decodes header blocks in order, as the peer's HPACK decoder would.
class Inflater {
 public:
  // One inflater keeps one HPACK dynamic table, so every header block the connection sends must go
  // through the same Inflater in the order sent, or indexed fields decode wrongly.
  Inflater() { nghttp2_hd_inflate_new(&inflater_); }
  ~Inflater() { nghttp2_hd_inflate_del(inflater_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::map<std::string, std::string> Fields(const std::string& block) {
    std::map<std::string, std::string> out;
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The final argument marks `in` as the whole block; each call emits at most one field and
      // returns how many bytes it took, which can be zero.
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      EXPECT_GE(n, 0);
      if (n < 0) return out;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        out[std::string(reinterpret_cast<const char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      // Stops the loop when nothing was consumed and no input is left, instead of spinning on a
      // block that ends without a FINAL flag.
      if (n == 0 && left == 0) break;
    }
    // Ends this block's decoding state so the next block starts cleanly while the dynamic table
    // carries over.
    nghttp2_hd_inflate_end_headers(inflater_);
    return out;
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

class MemoryConnectionTest : public ::testing::Test {
 protected:
  MemoryConnectionTest() {
    // The handler echoes the request as its one answer message and finishes with OK; calls_ counts
    // how many calls reached it.
    methods_["/test.Test/Echo"] = {[this](std::shared_ptr<Call> call, std::string request) {
                                     ++calls_;
                                     call->Write(std::move(request), [](bool) {});
                                     call->Finish({kOk, ""});
                                   },
                                   Requests::kOne};
    context_ = {.options = {}, .tls = nullptr, .methods = &methods_, .refusals = &refusals_};
    conn_ = std::make_shared<Connection>(
        loop_, context_, [this](std::string_view bytes) { out_.append(bytes); },
        [this](Connection*) { closed_ = true; });
  }
  ~MemoryConnectionTest() override {
    // Closes the connection and cancels any call still running, then runs what that posted so it
    // completes before the fixture's members are destroyed.
    conn_->Abort();
    runReady();
  }

  void runReady() {
    // restart is needed because poll returning with no work leaves the context stopped; poll runs
    // only handlers that are ready and never waits on pending timers.
    loop_->Context().restart();
    loop_->Context().poll();
  }

  MethodTable methods_;
  RefusalCounters refusals_;
  ListenerContext context_;
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  std::shared_ptr<Connection> conn_;
  std::string out_;
  bool closed_ = false;
  int calls_ = 0;
};

TEST_F(MemoryConnectionTest, ServesACallFedAsBytes) {
  conn_->Start();
  runReady();
  // The server speaks first: its SETTINGS.
  std::vector<f::ParsedFrame> frames = splitFrames(out_);
  // Before the peer has sent anything, the only frame out is the server's SETTINGS.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, f::kSettings);
  out_.clear();

  // The request arrives in pieces of 7 bytes, the loop running between them.
  const std::string peer = std::string(f::kPreface) + f::Settings({}) + f::SettingsAck() +
                           f::Frame(f::kHeaders, f::kEndHeaders, 1, f::RequestBlock("/test.Test/Echo")) +
                           f::GrpcData(1, "ping", f::kEndStream);
  // Pieces of 7 bytes split the preface and every 9-byte frame header across Feeds, so the session
  // must keep partial input between them; the last piece may be shorter.
  for (size_t at = 0; at < peer.size(); at += 7) {
    conn_->Feed(std::string_view(peer).substr(at, 7));
    runReady();
  }
  EXPECT_EQ(calls_, 1);
  frames = splitFrames(out_);
  Inflater inflater;
  std::vector<std::map<std::string, std::string>> blocks;
  std::string data;
  bool ended = false;
  for (const f::ParsedFrame& fr : frames) {
    if (fr.type == f::kHeaders && fr.stream == 1) {
      blocks.push_back(inflater.Fields(fr.payload));
      ended = ended || (fr.flags & f::kEndStream);
    } else if (fr.type == f::kData && fr.stream == 1) {
      data += fr.payload;
    }
  }
  // Two blocks on stream 1: the response headers, then the trailers that end the stream.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0][":status"], "200");
  EXPECT_EQ(blocks[0]["content-type"], "application/grpc");
  EXPECT_EQ(blocks[1]["grpc-status"], "0");
  // A gRPC message is 1 flag byte (0: uncompressed), a 4-byte big-endian length (4), then the 4
  // bytes of "ping": 9 bytes in all.
  EXPECT_EQ(data, std::string("\0\0\0\0\x04ping", 9));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(closed_);
}

TEST_F(MemoryConnectionTest, ABrokenPeerClosesItAndFeedThenDoesNothing) {
  conn_->Start();
  runReady();
  // An HTTP/1.1 request where the preface should be fails the session, which closes the connection
  // and counts exactly one protocol error.
  conn_->Feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  runReady();
  EXPECT_TRUE(closed_);
  EXPECT_EQ(refusals_.Snapshot().protocolErrors, 1u);
  out_.clear();
  conn_->Feed(std::string(f::kPreface) + f::Settings({}));
  runReady();
  EXPECT_EQ(out_, "");
  EXPECT_EQ(calls_, 0);
}

// A flood nghttp2 stops at (CONTINUATION frames past the limit) ends the connection
// with a GOAWAY that says so, before any call starts.
TEST_F(MemoryConnectionTest, AContinuationFloodGetsGoawayEnhanceYourCalm) {
  conn_->Start();
  runReady();
  std::string peer = std::string(f::kPreface) + f::Settings({}) + f::SettingsAck() +
                     f::Frame(f::kHeaders, f::kNone, 1, f::RequestBlock("/test.Test/Echo"));
  // No frame carries END_HEADERS, so the header block never completes and no call can start from
  // it.
  for (int i = 0; i < 100; ++i) peer += f::Frame(f::kContinuation, f::kNone, 1, f::Literal("x", "1"));
  // Drops the server's SETTINGS so the frames parsed below are only those answering this input.
  out_.clear();
  conn_->Feed(peer);
  runReady();
  EXPECT_TRUE(closed_);
  EXPECT_EQ(calls_, 0);
  std::vector<f::ParsedFrame> goaways;
  for (auto& fr : splitFrames(out_)) {
    if (fr.type == f::kGoaway) goaways.push_back(fr);
  }
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(goaways[0].errorCode(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(refusals_.Snapshot().protocolErrors, 1u);
}

}  // namespace
}  // namespace transport
