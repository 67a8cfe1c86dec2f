#include "transport/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/timing.h"
#include "transport/test_client.h"
#include "transport/test_handlers.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using testing::callMethod;
using ::testing::HasSubstr;
using testing::plainChannel;
using testing::Probe;
using testing::registerTestMethods;
using testing::Reply;
using testing::StepCall;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMiB = 1024 * 1024;

// gRPC's C core reads a channel without calls only when its backup poller runs (every
// 5 s by default), so an idle client answers the server's PINGs that late. The
// keepalive test's timeouts are milliseconds: poll every 20 ms. Read once, when gRPC
// initialises, so it is set before main.
const bool kBackupPollSet = [] {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "20", 1);
  return true;
}();

class ServerTest : public ::testing::Test {
 protected:
  void start(ListenOptions options = {}) {
    registerTestMethods(server_, &probe_);
    utilz::Result<int> port = server_.Listen("127.0.0.1", 0, options);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = port.value();
    ASSERT_FALSE(server_.Start());
    channel_ = plainChannel(port_);
  }

  Probe probe_;  // outlives the server and its handlers
  Server server_{ServerOptions{.loops = 2}};
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServerTest, UnaryEchoRoundTrip) {
  start();
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "hello"},
      {"binary", std::string("\x00\x01\x02\xFF", 4)},
      {"a MiB, many frames", std::string(kMiB, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply =
        callMethod(channel_, "/test.Test/Echo", {c.request}, 20s, {{"x-initial", "first"}});
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    ASSERT_EQ(reply.messages.size(), 1u);
    EXPECT_EQ(reply.messages[0], c.request);
    EXPECT_EQ(reply.initial.count("x-initial"), 1u);
    EXPECT_EQ(reply.initial.find("x-initial")->second, "first");
    ASSERT_EQ(reply.trailing.count("x-trailer-bin"), 1u);
    EXPECT_EQ(reply.trailing.find("x-trailer-bin")->second, std::string("\x00\xFF\x01", 3));
  }
  std::lock_guard<std::mutex> lock(probe_.mu);
  EXPECT_THAT(probe_.peerAddress, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(probe_.peerCertificate, "");
}

TEST_F(ServerTest, ServerStreamDeliversEveryMessageInOrder) {
  start();
  for (int count : {0, 1, 500}) {
    SCOPED_TRACE(count);
    Reply reply = callMethod(channel_, "/test.Test/Count", {std::to_string(count)});
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    ASSERT_EQ(reply.messages.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(reply.messages[i], "message " + std::to_string(i));
  }
}

TEST_F(ServerTest, ClientStreamReadsEveryMessage) {
  start();
  std::vector<std::string> requests;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    requests.push_back(std::string(static_cast<size_t>(i * 100), static_cast<char>('a' + i % 26)));
    all += requests.back();
  }
  Reply reply = callMethod(channel_, "/test.Test/Collect", requests);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(reply.messages[0], "100:" + all);
}

TEST_F(ServerTest, StatusAndMessageRoundTrip) {
  start();
  struct Case {
    int code;
    std::string message;
  };
  const Case cases[] = {
      {kFailedPrecondition, "plain words"},
      {kInvalidArgument, "100% sure: \"quoted\", <tags> & more"},
      {kNotFound, "line one\nline two\ttabbed"},
      {kPermissionDenied, "na\xC3\xAFve caf\xC3\xA9 \xE2\x9C\x93"},
      {kUnavailable, "%41 is not an escape here"},
      {kInternal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Reply reply =
        callMethod(channel_, "/test.Test/Fail", {std::to_string(c.code) + " " + c.message});
    EXPECT_EQ(reply.status.error_code(), c.code);
    EXPECT_EQ(reply.status.error_message(), c.message);
    EXPECT_TRUE(reply.messages.empty());
  }
}

TEST_F(ServerTest, UnknownMethodIsUnimplemented) {
  start();
  Reply reply = callMethod(channel_, "/test.Test/Nobody", {"x"});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(reply.status.error_message(), HasSubstr("/test.Test/Nobody"));
  EXPECT_EQ(server_.RefusalCounts().unknownMethods, 1u);
}

TEST_F(ServerTest, DeadlineCancelsTheCallOnce) {
  start();
  const Clock::time_point before = Clock::now();
  Reply reply = callMethod(channel_, "/test.Test/Hang", {""}, 300ms);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels > 0; }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(probe_.mu);
  EXPECT_EQ(probe_.cancels, 1);
  // The handler saw the deadline the client's grpc-timeout set.
  EXPECT_GT(probe_.deadline, before);
  EXPECT_LE(probe_.deadline, before + 300ms + 50ms * testsupport::kSlowdown);
}

TEST_F(ServerTest, MessagesOverTheMaximumAreRefused) {
  start();
  // Exactly the maximum passes, one byte more does not.
  Reply atMax =
      callMethod(plainChannel(port_, 8 * kMiB), "/test.Test/Echo", {std::string(4 * kMiB, 'q')});
  ASSERT_TRUE(atMax.status.ok()) << atMax.status.error_message();
  EXPECT_EQ(atMax.messages.at(0).size(), 4 * kMiB);

  Reply over = callMethod(channel_, "/test.Test/Echo", {std::string(4 * kMiB + 1, 'q')});
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(over.status.error_message(), HasSubstr("received message larger than max"));

  // An answer over the maximum: the client would take it, the server does not send it.
  Reply huge = callMethod(plainChannel(port_, 8 * kMiB), "/test.Test/Huge", {""});
  EXPECT_EQ(huge.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(huge.status.error_message(), HasSubstr("sent message larger than max"));
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.refusedWrites == 1 && probe_.cancels == 1; }));
  EXPECT_EQ(server_.RefusalCounts().messagesTooLarge, 2u);
}

// A client that stops reading holds back a handler that writes each message once the
// previous one went out: no more goes out than its windows take, and nothing is cut.
// A handler that queues more than the stream's bound without waiting is cut there,
// while the server stays responsive.
TEST_F(ServerTest, ReaderThatStopsReadingHoldsWritesBackAndIsCutAtTheBound) {
  constexpr size_t kBound = 1 * kMiB;
  start(ListenOptions{.streamBufferBytes = kBound});
  {
    StepCall held(channel_, "/test.Test/Flood");
    ASSERT_TRUE(held.Write(""));
    ASSERT_TRUE(held.WritesDone());
    // What the client's windows take (64 KiB for the stream, more the client grants
    // as its library reads ahead), then nothing.
    ASSERT_TRUE(probe_.waitFor([&] { return probe_.acceptedBytes >= 32 * 1024; }));
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_LT(probe_.acceptedBytes, kBound);
    EXPECT_EQ(probe_.refusedWrites, 0);
    EXPECT_EQ(probe_.cancels, 0);
    held.Cancel();
  }
  // The write held back fails with the cancel.
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 1 && probe_.refusedWrites == 1; }));
  probe_.update([&] {
    probe_.acceptedBytes = 0;
    probe_.refusedWrites = 0;
  });

  StepCall call(channel_, "/test.Test/FloodAhead");
  ASSERT_TRUE(call.Write(""));
  ASSERT_TRUE(call.WritesDone());
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 2 && probe_.refusedWrites > 0; }));
  EXPECT_EQ(server_.RefusalCounts().streamBuffersFull, 1u);
  Reply cut = call.Finish();
  EXPECT_EQ(cut.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Every queued message is answered: what went out before the cut, and a refusal for
  // the rest.
  EXPECT_TRUE(probe_.waitFor([&] {
    return probe_.acceptedBytes / (64 * 1024) + static_cast<size_t>(probe_.refusedWrites) == 64;
  }));
  Reply other = callMethod(channel_, "/test.Test/Echo", {"still here"});
  ASSERT_TRUE(other.status.ok()) << other.status.error_message();
  EXPECT_EQ(other.messages.at(0), "still here");
}

// The connection's bound holds for its streams together: of two streams that queue
// 4 MiB each, within the stream's bound, the second is cut at the connection's 6 MiB and
// the first goes out whole.
TEST_F(ServerTest, StreamsOfAConnectionShareItsBound) {
  start(ListenOptions{.connectionBufferBytes = 6 * kMiB});
  StepCall first(channel_, "/test.Test/FloodAhead");
  ASSERT_TRUE(first.Write(""));
  ASSERT_TRUE(first.WritesDone());
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started >= 1; }));
  StepCall second(channel_, "/test.Test/FloodAhead");
  ASSERT_TRUE(second.Write(""));
  ASSERT_TRUE(second.WritesDone());
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.cancels == 1; }));
  EXPECT_EQ(server_.RefusalCounts().streamBuffersFull, 1u);
  EXPECT_EQ(second.Finish().status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  Reply whole = first.Finish();
  EXPECT_TRUE(whole.status.ok()) << whole.status.error_message();
  EXPECT_EQ(whole.messages.size(), 64u);
}

TEST_F(ServerTest, ShutdownWithOpenStreamsCompletes) {
  start();
  std::vector<std::unique_ptr<StepCall>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<StepCall>(channel_, "/test.Test/Hang"));
    ASSERT_TRUE(open.back()->Write(""));
    ASSERT_TRUE(open.back()->WritesDone());
  }
  // The handlers run once their requests are in.
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 3; }));

  const Clock::time_point before = Clock::now();
  server_.Shutdown(before + 300ms);
  EXPECT_LT(Clock::now() - before, 2s * testsupport::kSlowdown);
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_EQ(probe_.cancels, 3);
  }
  for (auto& call : open) {
    Reply reply = call->Finish();
    EXPECT_FALSE(reply.status.ok());
  }
  // A second stop returns at once.
  server_.Shutdown(Clock::now());
}

// Call methods from threads that are not the loop's, all at once: every message
// arrives, each thread's in its order.
TEST_F(ServerTest, WritesFromManyThreadsAtOnce) {
  start();
  StepCall call(channel_, "/test.Test/Park");
  ASSERT_TRUE(call.Write(""));
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 1; }));
  std::shared_ptr<Call> parked;
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    parked = probe_.parked.at(0);
  }
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::atomic<int> accepted{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        parked->Write(std::to_string(t) + ":" + std::to_string(i), [&](bool ok) {
          if (ok) accepted.fetch_add(1);
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  parked->Finish({kOk, ""});
  ASSERT_TRUE(call.WritesDone());
  Reply reply = call.Finish();
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(accepted.load(), kThreads * kEach);
  ASSERT_EQ(reply.messages.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : reply.messages) {
    const int t = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

// After the stop a call's methods still answer, at once and on the calling thread, as
// for a call that is gone.
TEST_F(ServerTest, CallsOutliveTheServer) {
  start();
  StepCall call(channel_, "/test.Test/Park");
  ASSERT_TRUE(call.Write(""));
  ASSERT_TRUE(probe_.waitFor([&] { return probe_.started == 1; }));
  std::shared_ptr<Call> parked;
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    parked = probe_.parked.at(0);
  }
  server_.Shutdown(Clock::now() + 100ms);
  {
    std::lock_guard<std::mutex> lock(probe_.mu);
    EXPECT_EQ(probe_.cancels, 1);
  }
  const std::thread::id self = std::this_thread::get_id();
  std::optional<bool> written;
  parked->Write("late", [&](bool ok) {
    EXPECT_EQ(std::this_thread::get_id(), self);
    written = ok;
  });
  EXPECT_EQ(written, false);
  bool endOfInput = false;
  parked->Read([&](std::optional<std::string> m) { endOfInput = !m.has_value(); });
  EXPECT_TRUE(endOfInput);
  bool cancelSeen = false;
  parked->OnCancel([&] { cancelSeen = true; });
  EXPECT_TRUE(cancelSeen);
  parked->Finish({kOk, ""});
  EXPECT_FALSE(call.Finish().status.ok());
}

// A gRPC C++ client with keepalive of its own, pinging with and without calls, and
// answering the server's keepalive PINGs: one connection throughout, never refused.
// (gRPC's C core reads an idle channel only on its backup poller, see above.)
TEST_F(ServerTest, AGrpcClientWithKeepaliveKeepsItsConnection) {
  start({.keepaliveTime = 100ms,
         .keepaliveTimeout = 500ms * testsupport::kSlowdown,
         .minPingInterval = 200ms});
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                           grpc::InsecureChannelCredentials(), args);
  auto peerOfAnEcho = [&] {
    Reply reply = callMethod(channel, "/test.Test/Echo", {"k"});
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    std::lock_guard<std::mutex> lock(probe_.mu);
    return probe_.peerAddress;
  };
  const std::string first = peerOfAnEcho();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(peerOfAnEcho(), first);  // the same client port: the same connection
  EXPECT_EQ(server_.RefusalCounts().keepaliveTimeouts, 0u);
  EXPECT_EQ(server_.RefusalCounts().tooManyPings, 0u);
  EXPECT_EQ(server_.RefusalCounts().protocolErrors, 0u);
}

TEST(ServerListenTest, FailuresInWords) {
  Server first(ServerOptions{.loops = 1});
  utilz::Result<int> port = first.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();

  Server second(ServerOptions{.loops = 1});
  utilz::Result<int> taken = second.Listen("127.0.0.1", port.value());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "failed to listen on 127.0.0.1:" +
                                         std::to_string(port.value()) + ": Address already in use");

  utilz::Result<int> unresolvable = second.Listen("no-such-host.invalid", 0);
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_THAT(unresolvable.error().message(),
              ::testing::StartsWith("failed to resolve host no-such-host.invalid: "));

  utilz::Result<int> badTLS = second.Listen("127.0.0.1", 0, {.tls = TlsOptions{}});
  ASSERT_FALSE(badTLS.ok());
  EXPECT_EQ(badTLS.error().message(),
            "invalid TLS material: no certificate in the certificate chain");

  ASSERT_FALSE(first.Start());
  EXPECT_EQ(first.Start().message(), "server already started");
  EXPECT_EQ(first.Listen("127.0.0.1", 0).error().message(), "server already started");
}

}  // namespace
}  // namespace transport
